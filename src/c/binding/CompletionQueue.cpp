// SPDX-License-Identifier: Apache-2.0
// Outcomes of publishAsync collected for foreign callers that take them in batches
// (QuelvarUnmanaged.h). A runtime such as Python pays a lock and an argument conversion for
// every call into it; one take per batch instead of one done call per message is what makes a
// stream affordable there.
//
// Threads: done functions push on the full client's completion thread; any thread takes. Every
// field of Queue below is guarded by its mutex; `reached` is an atomic so that a flush can read it
// without the lock. No foreign code runs in this file.
#include "QuelvarUnmanaged.h"

#include "QuelvarAccess.h"

#include "binding/FlatException.h"
#include "engine/Diagnostics.h"
#include "util/helper.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

struct QuelvarUnmanagedCompletionQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<uint64_t> tokens;  // mutex
    std::vector<uint8_t> failed;   // mutex
    std::string texts;             // mutex
    bool closed = false;           // mutex
    int takers = 0;                // mutex: takers waiting; a push wakes only when there is one
    std::atomic<uint64_t> reached{0};
};

namespace {

using qvengine::setError;

// The one message's way back: which queue, under which token. Freed by the done function, which
// the full client calls exactly once per accepted message.
struct Ticket {
    QuelvarUnmanagedCompletionQueue *queue;
    uint64_t token;
};

// failure: 0 none, 1 on this side, 2 the broker's error answer (the flag the taker sees).
void push(QuelvarUnmanagedCompletionQueue *q, uint64_t token, uint8_t failure, const char *a, const char *b) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        const size_t la = a != nullptr ? std::strlen(a) : 0,
                     lb = failure && b != nullptr ? std::strlen(b) : 0;
        try {
            q->tokens.reserve(q->tokens.size() + 1);
            q->failed.reserve(q->failed.size() + 1);
            q->texts.reserve(q->texts.size() + 1);
        } catch (const std::bad_alloc &) {
            // Not even a token fits: nothing can be recorded, and the process is about to fail anyway.
            return;
        }
        bool withTexts = true;
        try {
            q->texts.reserve(q->texts.size() + la + lb + 2);
        } catch (const std::bad_alloc &) {
            withTexts = false;  // the outcome still arrives, as a failure without texts
        }
        q->tokens.push_back(token);
        q->failed.push_back(withTexts ? failure : 1);
        if (withTexts) {
            q->texts.append(a != nullptr ? a : "", la);
            if (failure) {
                q->texts.push_back('\n');
                q->texts.append(b != nullptr ? b : "", lb);
            }
        }
        q->texts.push_back('\0');
        q->reached.fetch_add(1);
        // A taker waits only while the queue is empty, so only the first outcome of a batch wakes.
        wake = q->takers > 0 && q->tokens.size() == 1;
    }
    if (wake) q->arrived.notify_all();
}

void queuedDone(void *userData, const char *returnQos, const QuelvarException *exception) {
    Ticket *t = static_cast<Ticket *>(userData);
    if (exception != nullptr)
        push(t->queue, t->token, exception->remote != 0 ? 2 : 1, exception->errorCode, exception->message);
    else
        push(t->queue, t->token, 0, returnQos, nullptr);
    delete t;
}

// The fail-safe client's done function hands its answer as a record.
void failsafeQueuedDone(void *userData, PublishReturnQos *returnQos, const QuelvarException *exception) {
    queuedDone(userData, returnQos != nullptr ? returnQos->returnQos : nullptr, exception);
}

// Why this thread's last lean publish was refused (quelvarUnmanagedTakeRefusal): one per thread,
// so no caller reads another's.
thread_local QuelvarException lastRefusal{};

// Takes the message over (true) or says why not in exception; a refused message never reaches queue.
// Publish(unit, done or NULL, ticket) is the client's publishAsync.
template <typename Publish>
bool publishQueued(bool haveClient, const char *key, const char *content, int64_t contentSize,
                   const char *qos, QuelvarUnmanagedCompletionQueue *queue, uint64_t token,
                   QuelvarException *exception, Publish &&publish) {
    if (!haveClient || key == nullptr || contentSize < 0 || (content == nullptr && contentSize > 0)) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                 "[%.100s:%d] Please provide a client object, a key and content of a valid size to "
                 "publishQueued()",
                 __FILE__, __LINE__);
        return false;
    }
    bool accepted = false;
    Ticket *ticket = nullptr;
    try {
        if (queue != nullptr) ticket = new Ticket{queue, token};
        MsgUnit unit;
        std::memset(&unit, 0, sizeof unit);
        unit.key = key;
        unit.content = content;
        unit.contentLen = static_cast<size_t>(contentSize);
        unit.qos = qos != nullptr ? qos : "<qos/>";
        accepted = publish(&unit, ticket);
    } catch (const std::bad_alloc &) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] Out of memory in publishQueued()",
                 __FILE__, __LINE__);
    } catch (...) {
        setError(exception, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Unexpected failure in publishQueued()",
                 __FILE__, __LINE__);
    }
    if (!accepted) delete ticket;  // not taken over: the done function never runs
    return accepted;
}

bool publishUnparsed(QuelvarAccessUnparsed *xa, const char *key, const char *content, int64_t contentSize,
                     const char *qos, QuelvarUnmanagedCompletionQueue *queue, uint64_t token,
                     QuelvarException *exception) {
    return publishQueued(xa != nullptr, key, content, contentSize, qos, queue, token, exception,
                         [xa, exception](MsgUnit *unit, Ticket *ticket) {
                             return xa->publishAsync(xa, unit, ticket != nullptr ? queuedDone : nullptr,
                                                     ticket, exception);
                         });
}

// The lean forms' result: 1, or 0 with the refusal kept for the calling thread.
int32_t leanResult(bool accepted, const QuelvarException &local) {
    if (accepted) return 1;
    lastRefusal = local;
    return 0;
}

// A copy of what has arrived, in memory the caller frees; the queue keeps its buffers for reuse.
QuelvarUnmanagedCompletions *takeLocked(QuelvarUnmanagedCompletionQueue *q) {
    const size_t n = q->tokens.size();
    auto *batch =
        static_cast<QuelvarUnmanagedCompletions *>(std::calloc(1, sizeof(QuelvarUnmanagedCompletions)));
    if (batch == nullptr) return nullptr;
    batch->tokens = static_cast<uint64_t *>(std::malloc(n * sizeof(uint64_t)));
    batch->failed = static_cast<uint8_t *>(std::malloc(n));
    batch->texts = static_cast<char *>(std::malloc(q->texts.size()));
    if (batch->tokens == nullptr || batch->failed == nullptr || batch->texts == nullptr) {
        quelvarUnmanagedFreeCompletions(batch);
        return nullptr;
    }
    std::memcpy(batch->tokens, q->tokens.data(), n * sizeof(uint64_t));
    std::memcpy(batch->failed, q->failed.data(), n);
    std::memcpy(batch->texts, q->texts.data(), q->texts.size());
    batch->count = static_cast<int32_t>(n);
    batch->textsSize = static_cast<int64_t>(q->texts.size());
    q->tokens.clear();
    q->failed.clear();
    q->texts.clear();
    return batch;
}

}  // namespace

extern "C" {

QuelvarUnmanagedCompletionQueue *quelvarUnmanagedCompletionQueueCreate(void) {
    return new (std::nothrow) QuelvarUnmanagedCompletionQueue();
}

bool quelvarUnmanagedPublishQueued(QuelvarAccessUnparsed *xa, const char *key, const char *content,
                                   int64_t contentSize, const char *qos,
                                   QuelvarUnmanagedCompletionQueue *queue, uint64_t token,
                                   QuelvarUnmanagedException *exception) {
    if (exception == nullptr) return false;
    QuelvarException local;
    initializeQuelvarException(&local);
    const bool accepted = publishUnparsed(xa, key, content, contentSize, qos, queue, token, &local);
    if (!accepted) qvbinding::convertException(local, exception);
    return accepted;
}

int32_t quelvarUnmanagedPublishQueuedLean(QuelvarAccessUnparsed *xa, const char *key, const char *content,
                                          int32_t contentSize, const char *qos,
                                          QuelvarUnmanagedCompletionQueue *queue, uint32_t token) {
    QuelvarException local;
    initializeQuelvarException(&local);
    return leanResult(publishUnparsed(xa, key, content, contentSize, qos, queue, token, &local), local);
}

int32_t quelvarUnmanagedFailsafePublishQueued(QuelvarAccess *xa, const char *key, const char *content,
                                              int32_t contentSize, const char *qos,
                                              QuelvarUnmanagedCompletionQueue *queue, uint32_t token) {
    QuelvarException local;
    initializeQuelvarException(&local);
    const bool accepted =
        publishQueued(xa != nullptr, key, content, contentSize, qos, queue, token, &local,
                      [xa, &local](MsgUnit *unit, Ticket *ticket) {
                          return xa->publishAsync(xa, unit, ticket != nullptr ? failsafeQueuedDone : nullptr,
                                                  ticket, &local);
                      });
    return leanResult(accepted, local);
}

bool quelvarUnmanagedTakeRefusal(QuelvarUnmanagedException *exception) {
    if (exception == nullptr) return false;
    qvbinding::convertException(lastRefusal, exception);
    initializeQuelvarException(&lastRefusal);
    return true;
}

int32_t quelvarUnmanagedCompletionQueueTake(QuelvarUnmanagedCompletionQueue *queue, int64_t timeoutMillis,
                                            QuelvarUnmanagedCompletions **batch) {
    if (queue == nullptr || batch == nullptr) return -1;
    std::unique_lock<std::mutex> lock(queue->mutex);
    auto ready = [queue] { return !queue->tokens.empty() || queue->closed; };
    if (!ready() && timeoutMillis != 0) {
        ++queue->takers;
        if (timeoutMillis < 0) {
            queue->arrived.wait(lock, ready);
        } else {
            // Saturates: a wait longer than the clock can add is a wait without limit.
            const auto now = std::chrono::steady_clock::now();
            const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::time_point::max() - now);
            if (timeoutMillis >= room.count())
                queue->arrived.wait(lock, ready);
            else
                queue->arrived.wait_until(lock, now + std::chrono::milliseconds(timeoutMillis), ready);
        }
        --queue->takers;
    }
    if (queue->tokens.empty()) return queue->closed ? -1 : 0;
    QuelvarUnmanagedCompletions *taken = takeLocked(queue);
    if (taken == nullptr) return 0;  // out of memory: the outcomes stay for the next take
    *batch = taken;
    return taken->count;
}

uint64_t quelvarUnmanagedCompletionQueueReached(QuelvarUnmanagedCompletionQueue *queue) {
    return queue != nullptr ? queue->reached.load() : 0;
}

void quelvarUnmanagedFreeCompletions(QuelvarUnmanagedCompletions *batch) {
    if (batch == nullptr) return;
    std::free(batch->tokens);
    std::free(batch->failed);
    std::free(batch->texts);
    std::free(batch);
}

void quelvarUnmanagedCompletionQueueClose(QuelvarUnmanagedCompletionQueue *queue) {
    if (queue == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->closed = true;
    }
    queue->arrived.notify_all();
}

void quelvarUnmanagedCompletionQueueFree(QuelvarUnmanagedCompletionQueue *queue) {
    delete queue;
}

}  // extern "C"
