// SPDX-License-Identifier: Apache-2.0
// publishAsync's answer side: matching the broker's answers to the waiting messages, their
// expiry, and the calls of the done functions (by the completion thread, or by a flush that reads
// the answers itself). The threading rules of AsyncPublisher.cpp hold here too: mutex_ guards
// every shared field and is never held while a done function runs.
#include "engine/AsyncPublisher.h"

#include "util/helper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qvengine {

namespace {

// The publisher whose done functions this thread is calling now, if any.
thread_local const void *tlsDeliverer = nullptr;

}  // namespace

bool AsyncPublisher::insideDoneFunction() const {
    return tlsDeliverer == this;
}

AsyncPublisher::Entry *AsyncPublisher::findLocked(const char *requestId) {
    if (!isAsyncId(requestId) || pending_.empty()) return nullptr;
    // Digits only: the ids are this module's own, "a" and a decimal sequence number.
    const char *p = requestId + 1;
    if (*p == '\0') return nullptr;
    uint64_t seq = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || seq > (UINT64_MAX - 9) / 10) return nullptr;
        seq = seq * 10 + static_cast<uint64_t>(*p - '0');
    }
    // The answers come in the order of the ids: the one expected next is a counter away.
    const uint64_t first = pending_.front().seq;
    if (seq < first || seq - first >= pending_.size()) return nullptr;
    Entry &e = pending_[static_cast<size_t>(seq - first)];
    return e.state == 0 ? &e : nullptr;
}

void AsyncPublisher::answeredLocked() {
    const uint64_t first = pending_.empty() ? nextSeq_ : pending_.front().seq;
    if (answeredUpTo_ < first) answeredUpTo_ = first;
    while (answeredUpTo_ < nextSeq_ && pending_[static_cast<size_t>(answeredUpTo_ - first)].state != 0)
        ++answeredUpTo_;
    for (FlushWait *w : flushWaits_)
        if (w->seqTarget <= answeredUpTo_) w->waiter->post();
}

bool AsyncPublisher::flushDeliversLocked(uint64_t seq) const {
    for (const FlushWait *w : flushWaits_)
        if (seq < w->seqTarget) return true;
    return false;
}

bool AsyncPublisher::take(SocketDataHolder *holder) {
    if (!isAsyncId(holder->requestId)) return false;
    const bool isException = holder->type == MSG_TYPE_EXCEPTION;
    QuelvarException remote;
    // The reader's own copy of the return QoS becomes the done function's: no copy, and the
    // completion thread frees it. Terminated when the broker sent no terminator.
    std::unique_ptr<char, FreeDeleter> answer;
    bool noMemory = false;
    try {
        if (isException) {
            convertToQuelvarException(&holder->blob, &remote, false);
        } else if (holder->blob.data != nullptr) {
            if (std::memchr(holder->blob.data, '\0', holder->blob.dataLen) != nullptr) {
                answer.reset(holder->blob.data);
                holder->blob.data = nullptr;
                holder->blob.dataLen = 0;
            } else {
                answer.reset(static_cast<char *>(std::malloc(holder->blob.dataLen + 1)));
                if (answer == nullptr) throw std::bad_alloc();
                std::memcpy(answer.get(), holder->blob.data, holder->blob.dataLen);
                answer.get()[holder->blob.dataLen] = '\0';
            }
        }
    } catch (...) {
        noMemory = true;
    }
    freeBlobHolderContent(&holder->blob);
    std::unique_lock<std::mutex> lock(mutex_);
    Entry *e = findLocked(holder->requestId);
    if (e == nullptr) return true;  // late (timed out) or unknown: nobody waits for it any more
    if (noMemory) {
        e->state = 2;
        e->failure.reset();  // reported as out of memory: short texts, no allocation
    } else if (isException) {
        failEntry(*e, remote.errorCode, remote.message);
        if (!holder->local) e->state = 3;  // the broker's refusal, not a failure on this side
    } else {
        e->answer = std::move(answer);
        e->state = 1;
    }
    // A flush that waits for this answer hands it to its done function itself.
    const bool wake = completerIdle_ && e == &pending_.front() && !flushDeliversLocked(e->seq);
    answeredLocked();
    lock.unlock();
    // Outside the lock: the completion thread would only wait for it once woken.
    if (wake) completerWake_.notify_one();
    return true;
}

bool AsyncPublisher::takeUnusable(const char *requestId, const QuelvarException *why) {
    if (!isAsyncId(requestId)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *e = findLocked(requestId);
    if (e == nullptr) return true;
    failEntry(*e, why->errorCode, why->message);
    answeredLocked();
    if (completerIdle_) completerWake_.notify_one();
    return true;
}

size_t AsyncPublisher::deliverLocked(std::unique_lock<std::mutex> &lock, std::vector<Entry> &ready) {
    if (delivering_) return 0;  // another thread calls done functions: order comes first
    const Clock::time_point now = Clock::now();
    bool timedOut = false;
    while (!pending_.empty()) {
        Entry &front = pending_.front();
        if (front.state == 0 && front.deadline <= now) {
            timedOut = true;
            char text[160];
            snprintf(text, sizeof text, "No answer to publishAsync() with requestId=a%llu within %ld millis",
                     static_cast<unsigned long long>(front.seq), settings_.responseTimeoutMillis);
            failEntry(front, QUELVAR_ERR_RESPONSE_TIMEOUT, text);
        }
        if (front.state == 0) break;
        try {
            if (ready.size() == ready.capacity()) ready.reserve(ready.size() * 2 + 64);
        } catch (...) {
            break;  // no memory for the batch: the ones taken go first, the rest in the next round
        }
        ready.push_back(pending_.take_front());  // within the capacity: cannot throw
    }
    if (timedOut) answeredLocked();
    if (ready.empty()) {
        // Only once nothing is left to call: a flush may count everything as delivered then.
        if (pending_.empty()) deliveredSeq_ = std::max(deliveredSeq_, nextSeq_);
        return 0;
    }
    delivering_ = true;
    lock.unlock();
    const void *outer = tlsDeliverer;
    tlsDeliverer = this;
    for (Entry &e : ready) {
        // A done function written in C++ that throws must not end the process.
        try {
            if (e.state == 1) {
                e.done(e.userData, e.answer != nullptr ? e.answer.get() : "", nullptr);
            } else {
                QuelvarException ex;
                initializeQuelvarException(&ex);
                const char *code = e.failure == nullptr           ? QUELVAR_ERR_OUT_OF_MEMORY
                                   : e.failure->errorCode.empty() ? QUELVAR_ERR_INTERNAL
                                                                  : e.failure->errorCode.c_str();
                strncpy0(ex.errorCode, code, sizeof ex.errorCode);
                if (e.failure != nullptr) strncpy0(ex.message, e.failure->message.c_str(), sizeof ex.message);
                ex.remote = e.state == 3 ? 1 : 0;
                e.done(e.userData, nullptr, &ex);
            }
        } catch (...) {
        }
    }
    tlsDeliverer = outer;
    const size_t n = ready.size();
    const uint64_t last = ready.back().seq;
    ready.clear();
    lock.lock();
    delivering_ = false;
    // Answers that came meanwhile found the role taken: the completion thread hands them out.
    if (completerIdle_ && !pending_.empty() && pending_.front().state != 0) completerWake_.notify_one();
    deliveredSeq_ = std::max(deliveredSeq_, last + 1);
    if (pending_.empty()) deliveredSeq_ = std::max(deliveredSeq_, nextSeq_);
    // A caller waiting for room is woken once a quarter of the places are free, not for every
    // few answers: one wake-up for many messages. A flush waits for its own target.
    const size_t lowWater = settings_.maxPending - std::max<size_t>(1, settings_.maxPending / 4);
    if (progressWaiters_ > roomWaiters_ ||
        (roomWaiters_ > 0 && pending_.size() + unwrittenOneways_ <= lowWater))
        progress_.notify_all();
    return n;
}

void AsyncPublisher::completerMain() {
    runAsBatchThread();
    std::vector<Entry> ready;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (deliverLocked(lock, ready) > 0) continue;
        if (progressWaiters_ > 0) progress_.notify_all();
        if (stopping_ && pending_.empty()) break;
        completerIdle_ = true;
        bool idle = false;
        if (!pending_.empty() && pending_.front().deadline != Clock::time_point::max()) {
            // A copy: the ring may move its slots while this thread waits. No later than the idle
            // time-out either: a flush may hand out every message meanwhile without waking this thread.
            Clock::time_point deadline = pending_.front().deadline;
            if (settings_.idleMillis > 0)
                deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(settings_.idleMillis));
            idle = completerWake_.wait_until(lock, deadline) == std::cv_status::timeout;
        } else if (settings_.idleMillis <= 0) {
            completerWake_.wait(lock);
        } else {  // also with messages pending: a flush may hand them all out without waking this thread
            idle = completerWake_.wait_for(lock, std::chrono::milliseconds(settings_.idleMillis)) ==
                   std::cv_status::timeout;
        }
        completerIdle_ = false;
        // Nothing for the idle time-out: the next publish that asks for an answer starts it again.
        if (idle && pending_.empty() && !stopping_) break;
    }
    pending_.release();
    completerRunning_ = false;
    threadsGone_.notify_all();
}
}  // namespace qvengine
