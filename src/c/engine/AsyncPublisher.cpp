// SPDX-License-Identifier: Apache-2.0
// Threading: one mutex (mutex_) guards every field that more than one thread touches; see the
// header for which. Lock order: mutex_ is a leaf. It is never held while writing to the socket
// (the writer swaps the buffer out first) nor while a done function runs (the completion thread
// moves the finished entries out first).
#include "engine/AsyncPublisher.h"

#include "engine/Deadline.h"
#include "util/helper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace qvengine {

namespace {

// Decimal digits of value into buf (at least 20 bytes), no terminator; returns their count. The
// frames of a stream are built with these instead of snprintf, which costs more than the rest of
// the encoding together.
size_t decimal(unsigned long long value, char *buf) {
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
    return n;
}

// Appends len bytes and a terminating zero byte.
void appendBytes(std::vector<char> &out, const char *bytes, size_t len, bool terminate) {
    const size_t at = out.size();
    out.resize(at + len + (terminate ? 1 : 0));
    if (len > 0) std::memcpy(out.data() + at, bytes, len);
    if (terminate) out[at + len] = '\0';
}

void appendText(std::vector<char> &out, const char *text, size_t len) {
    appendBytes(out, text, len, true);
}

void appendNumber(std::vector<char> &out, unsigned long long value) {
    char digits[24];
    appendBytes(out, digits, decimal(value, digits), true);
}

void fillError(QuelvarException *exception, const char *code, const std::string &message) {
    initializeQuelvarException(exception);
    strncpy0(exception->errorCode, code, sizeof exception->errorCode);
    strncpy0(exception->message, message.c_str(), sizeof exception->message);
}

}  // namespace

void appendPublishFrame(std::vector<char> &out, const char *requestId, const char *secretSessionId,
                        const MsgUnit *unit, bool oneway) {
    const size_t contentLen = unit->content != nullptr ? unit->contentLen : 0;
    const char *qos = unit->qos != nullptr ? unit->qos : "";
    const char *key = unit->key != nullptr ? unit->key : "";
    const char *session = secretSessionId != nullptr ? secretSessionId : "";
    const char *method = oneway ? "publishOneway" : "publish";
    const size_t qosLen = std::strlen(qos);
    const size_t keyLen = std::strlen(key);
    char lenText[24];
    const size_t lenDigits = decimal(contentLen, lenText);
    const size_t payload = qosLen + keyLen + lenDigits + 3 + contentLen;

    const size_t start = out.size();
    out.resize(start + 16, '\0');
    out[start + 12] = static_cast<char>(MSG_TYPE_INVOKE);
    out[start + 15] = '1';
    appendText(out, requestId, std::strlen(requestId));
    appendText(out, method, std::strlen(method));
    appendText(out, session, std::strlen(session));
    appendNumber(out, payload);
    appendText(out, qos, qosLen);
    appendText(out, key, keyLen);
    appendText(out, lenText, lenDigits);
    appendBytes(out, unit->content, contentLen, false);
    // The total length, right-aligned in ten characters.
    char total[24];
    const size_t totalDigits = decimal(out.size() - start, total);
    char *field = out.data() + start;
    std::memset(field, ' ', 10);
    if (totalDigits <= 10) std::memcpy(field + 10 - totalDigits, total, totalDigits);
}

// The bytes appendPublishFrame writes for the unit, or SIZE_MAX past `limit`: the size is known
// before anything is copied, so an oversized message costs no memory and a length near SIZE_MAX
// no overflow.
static size_t publishFrameSize(const char *requestId, const char *secretSessionId, const MsgUnit *unit,
                               bool oneway, size_t limit) {
    const size_t contentLen = unit->content != nullptr ? unit->contentLen : 0;
    if (contentLen > limit) return SIZE_MAX;
    const size_t qosLen = unit->qos != nullptr ? std::strlen(unit->qos) : 0;
    const size_t keyLen = unit->key != nullptr ? std::strlen(unit->key) : 0;
    if (qosLen > limit || keyLen > limit) return SIZE_MAX;
    char digits[24];
    const size_t payload = qosLen + keyLen + decimal(contentLen, digits) + 3 + contentLen;
    const size_t header =
        16 + std::strlen(requestId) + 1 + std::strlen(oneway ? "publishOneway" : "publish") + 1 +
        (secretSessionId != nullptr ? std::strlen(secretSessionId) : 0) + 1 + decimal(payload, digits) + 1;
    return header + payload;
}

std::shared_ptr<AsyncPublisher> AsyncPublisher::create(const Settings &settings, WriteFn write) {
    return std::shared_ptr<AsyncPublisher>(new AsyncPublisher(settings, std::move(write)));
}

AsyncPublisher::AsyncPublisher(const Settings &settings, WriteFn write)
    : settings_(settings), write_(std::move(write)) {}

AsyncPublisher::~AsyncPublisher() {
    // stop() joined or detached both threads; a detached one holds a reference, so this runs
    // only once it has ended.
    if (writer_.joinable()) writer_.detach();
    if (completer_.joinable()) completer_.detach();
}

bool AsyncPublisher::onCompleterThread() const {
    return started_ && completer_.get_id() == std::this_thread::get_id();
}

bool AsyncPublisher::startThreadsLocked(QuelvarException *exception) {
    if (started_) return true;
    std::shared_ptr<AsyncPublisher> self = shared_from_this();
    try {
        writer_ = std::thread([self] { self->writerMain(); });
    } catch (const std::system_error &) {
        fillError(exception, QUELVAR_ERR_TOO_MANY_THREADS, "Creating the asynchronous writer thread failed");
        return false;
    }
    try {
        completer_ = std::thread([self] { self->completerMain(); });
    } catch (const std::system_error &) {
        stopping_ = true;
        writerWake_.notify_all();
        std::thread writer = std::move(writer_);
        mutex_.unlock();
        writer.join();
        mutex_.lock();
        stopping_ = false;
        fillError(exception, QUELVAR_ERR_TOO_MANY_THREADS,
                  "Creating the asynchronous completion thread failed");
        return false;
    }
    started_ = true;
    return true;
}

bool AsyncPublisher::publish(const char *secretSessionId, const MsgUnit *unit, PublishDoneFp done,
                             void *doneUserData, QuelvarException *exception) {
    const bool oneway = done == nullptr;
    const size_t limit = std::min<size_t>(settings_.maxMessageSize, QUELVAR_MAX_MSG_LEN);
    // Checked before the wait and the copy, with the shortest request id: the exact check after
    // the copy below only decides the few bytes that the real id adds.
    if (publishFrameSize("a0", secretSessionId, unit, oneway, limit) > limit) {
        fillError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                  "The message of publishAsync() is too large to send");
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!startThreadsLocked(exception)) return false;
    // Room: beyond the cap, wait for answers (or writes) up to the response time-out; never on
    // the completion thread, which is the one that makes room.
    if (!onCompleterThread()) {
        const bool bounded = settings_.responseTimeoutMillis > 0;
        const Clock::time_point until = deadlineAfter(bounded ? settings_.responseTimeoutMillis : 0);
        while (!dead_ && pending_.size() + unwrittenOneways_ >= settings_.maxPending) {
            flushAsked_ = true;  // room comes sooner when the buffer goes out now
            writerWake_.notify_one();
            ++progressWaiters_;
            std::cv_status st = std::cv_status::no_timeout;
            if (bounded)
                st = waitUntil(progress_, lock, until);
            else
                progress_.wait(lock);
            --progressWaiters_;
            if (st == std::cv_status::timeout &&
                pending_.size() + unwrittenOneways_ >= settings_.maxPending) {
                fillError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                          "publishAsync() found no room among " + std::to_string(settings_.maxPending) +
                              " pending messages within " + std::to_string(settings_.responseTimeoutMillis) +
                              " millis");
                return false;
            }
        }
    }
    if (dead_) {
        fillError(exception, QUELVAR_ERR_NO_CONNECTION, "Not connected to quelvar, publishAsync() failed");
        return false;
    }
    char id[24] = {'a', '0', '\0'};
    if (!oneway) id[1 + decimal(nextSeq_, id + 1)] = '\0';
    const bool wasEmpty = buffer_.empty();
    const size_t before = buffer_.size();
    try {
        appendPublishFrame(buffer_, id, secretSessionId, unit, oneway);
        if (!oneway) {
            const Clock::time_point deadline = settings_.responseTimeoutMillis > 0
                                                   ? deadlineAfter(settings_.responseTimeoutMillis)
                                                   : Clock::time_point::max();
            pending_.push_back(Entry{nextSeq_, done, doneUserData, deadline, 0, {}, {}, {}});
            // An idle completion thread waits without a deadline while nothing is pending.
            if (pending_.size() == 1 && completerIdle_) completerWake_.notify_one();
        }
    } catch (...) {
        buffer_.resize(before);
        fillError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                  "No memory to take over the message of publishAsync()");
        return false;
    }
    if (buffer_.size() - before > std::min<size_t>(settings_.maxMessageSize, QUELVAR_MAX_MSG_LEN)) {
        buffer_.resize(before);
        if (!oneway) pending_.pop_back();
        fillError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                  "The message of publishAsync() is too large to send");
        return false;
    }
    if (!oneway) ++nextSeq_;
    if (oneway) {
        ++bufferOneways_;
        ++unwrittenOneways_;
    }
    ++accepted_;
    bufferEnd_ = accepted_;
    if (wasEmpty) {
        firstAt_ = Clock::now();
        writerWake_.notify_one();  // starts the flush delay
    } else if (before < settings_.flushBytes && buffer_.size() >= settings_.flushBytes) {
        writerWake_.notify_one();
    }
    return true;
}

size_t AsyncPublisher::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() + unwrittenOneways_;
}

bool AsyncPublisher::flush(long timeoutMillis, QuelvarException *exception) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = accepted_;
    const uint64_t seqTarget = nextSeq_;
    const uint64_t drops = drops_;
    const bool answersToo = !onCompleterThread();
    const bool bounded = timeoutMillis > 0;
    const Clock::time_point until = deadlineAfter(bounded ? timeoutMillis : 0);
    auto done = [&] { return written_ >= target && (!answersToo || deliveredSeq_ >= seqTarget); };
    if (!done()) {
        flushAsked_ = true;
        writerWake_.notify_one();
    }
    ++progressWaiters_;
    bool ok = true;
    while (!done()) {
        if (!bounded) {
            progress_.wait(lock);
        } else if (waitUntil(progress_, lock, until) == std::cv_status::timeout && !done()) {
            ok = false;
            break;
        }
    }
    --progressWaiters_;
    if (!ok) {
        fillError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                  "flush() timed out after " + std::to_string(timeoutMillis) + " millis");
        return false;
    }
    if (drops_ != drops) {
        fillError(exception, QUELVAR_ERR_NO_CONNECTION,
                  "flush(): the connection to quelvar was lost before every message was written");
        return false;
    }
    return true;
}

AsyncPublisher::Entry *AsyncPublisher::findLocked(const char *requestId) {
    if (!isAsyncId(requestId) || pending_.empty()) return nullptr;
    char *end = nullptr;
    const unsigned long long seq = std::strtoull(requestId + 1, &end, 10);
    if (end == requestId + 1 || *end != '\0') return nullptr;
    const uint64_t first = pending_.front().seq;
    if (seq < first || seq - first >= pending_.size()) return nullptr;
    Entry &e = pending_[static_cast<size_t>(seq - first)];
    return e.state == 0 ? &e : nullptr;
}

bool AsyncPublisher::take(SocketDataHolder *holder) {
    if (!isAsyncId(holder->requestId)) return false;
    std::string qos;
    QuelvarException remote;
    const bool isException = holder->type == MSG_TYPE_EXCEPTION;
    try {
        if (isException) {
            convertToQuelvarException(&holder->blob, &remote, false);
        } else if (holder->blob.data != nullptr) {
            qos.assign(holder->blob.data, strnlen(holder->blob.data, holder->blob.dataLen));
        }
    } catch (...) {
        freeBlobHolderContent(&holder->blob);
        std::lock_guard<std::mutex> lock(mutex_);
        Entry *e = findLocked(holder->requestId);
        if (e != nullptr) {
            e->state = 2;
            e->errorCode = QUELVAR_ERR_OUT_OF_MEMORY;  // short texts: no allocation
        }
        if (completerIdle_) completerWake_.notify_one();
        return true;
    }
    freeBlobHolderContent(&holder->blob);
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *e = findLocked(holder->requestId);
    if (e == nullptr) return true;  // late (timed out) or unknown: nobody waits for it any more
    try {
        if (isException) {
            e->errorCode = remote.errorCode;
            e->message = remote.message;
            e->state = 2;
        } else {
            e->qos.swap(qos);
            e->state = 1;
        }
    } catch (...) {
        e->state = 2;
    }
    if (completerIdle_ && e == &pending_.front()) completerWake_.notify_one();
    return true;
}

bool AsyncPublisher::takeUnusable(const char *requestId, const QuelvarException *why) {
    if (!isAsyncId(requestId)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry *e = findLocked(requestId);
    if (e == nullptr) return true;
    try {
        e->errorCode = why->errorCode;
        e->message = why->message;
    } catch (...) {
    }
    e->state = 2;
    if (completerIdle_) completerWake_.notify_one();
    return true;
}

void AsyncPublisher::failWaitingLocked(const char *errorCode, const char *message) {
    for (Entry &e : pending_) {
        if (e.state != 0) continue;
        e.state = 2;
        try {
            e.errorCode = errorCode;
            e.message = message;
        } catch (...) {
        }
    }
    completerWake_.notify_one();
}

void AsyncPublisher::dropUnwrittenLocked() {
    if (buffer_.empty()) return;
    buffer_.clear();
    unwrittenOneways_ -= bufferOneways_;
    bufferOneways_ = 0;
    written_ = bufferEnd_;
    ++drops_;
    progress_.notify_all();
}

void AsyncPublisher::connectionLost(const char *errorCode, const char *message) {
    std::lock_guard<std::mutex> lock(mutex_);
    dead_ = true;
    dropUnwrittenLocked();
    failWaitingLocked(errorCode, message);
    progress_.notify_all();
}

void AsyncPublisher::connectionLost(const char *cause) {
    std::string message = "Lost connection to quelvar, no answer can arrive for publishAsync()";
    try {
        if (cause != nullptr) message += std::string(": ") + cause;
    } catch (...) {
    }
    connectionLost(QUELVAR_ERR_NO_CONNECTION, message.c_str());
}

void AsyncPublisher::stop() {
    std::thread writer;
    std::thread completer;
    bool self = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dead_ = true;
        stopping_ = true;
        dropUnwrittenLocked();
        failWaitingLocked(QUELVAR_ERR_NO_CONNECTION, "The client was freed before the broker answered");
        writerWake_.notify_all();
        completerWake_.notify_all();
        progress_.notify_all();
        self = onCompleterThread();
        writer = std::move(writer_);
        completer = std::move(completer_);
    }
    if (writer.joinable()) writer.join();
    if (completer.joinable()) {
        if (self)
            completer.detach();  // a done function frees the client: the thread ends after it returns
        else
            completer.join();
    }
}

void AsyncPublisher::writerMain() {
    std::vector<char> out;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (buffer_.empty()) {
            if (stopping_) break;
            flushAsked_ = false;
            writerWake_.wait(lock);
            continue;
        }
        const Clock::time_point due = firstAt_ + std::chrono::milliseconds(settings_.flushDelayMillis);
        if (!stopping_ && !flushAsked_ && buffer_.size() < settings_.flushBytes && Clock::now() < due) {
            writerWake_.wait_until(lock, due);
            continue;
        }
        out.swap(buffer_);
        buffer_.clear();
        const size_t oneways = bufferOneways_;
        const uint64_t end = bufferEnd_;
        bufferOneways_ = 0;
        flushAsked_ = false;
        lock.unlock();
        bool ok = false;
        try {
            ok = write_(out.data(), out.size());
        } catch (...) {
            ok = false;
        }
        lock.lock();
        unwrittenOneways_ -= oneways;
        written_ = std::max(written_, end);
        if (!ok) {
            if (!stopping_) dead_ = true;
            ++drops_;
            dropUnwrittenLocked();
            failWaitingLocked(QUELVAR_ERR_NO_CONNECTION,
                              "Lost connection to quelvar while writing publishAsync()");
            dead_ = true;
        }
        if (progressWaiters_ > 0) progress_.notify_all();
        // Keeps a moderate buffer for the next round instead of the largest one ever written.
        if (out.capacity() > 4 * settings_.flushBytes) std::vector<char>().swap(out);
        out.clear();
    }
}

void AsyncPublisher::completerMain() {
    std::vector<Entry> ready;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        while (!pending_.empty()) {
            Entry &front = pending_.front();
            if (front.state == 0 && front.deadline <= now) {
                front.state = 2;
                try {
                    front.errorCode = QUELVAR_ERR_RESPONSE_TIMEOUT;
                    front.message = "No answer to publishAsync() with requestId=a" +
                                    std::to_string(front.seq) + " within " +
                                    std::to_string(settings_.responseTimeoutMillis) + " millis";
                } catch (...) {
                }
            }
            if (front.state == 0) break;
            ready.push_back(std::move(front));
            pending_.pop_front();
        }
        if (!ready.empty()) {
            lock.unlock();
            for (Entry &e : ready) {
                // A done function written in C++ that throws must not end the process.
                try {
                    if (e.state == 1) {
                        e.done(e.userData, e.qos.c_str(), nullptr);
                    } else {
                        QuelvarException ex;
                        fillError(&ex, e.errorCode.empty() ? QUELVAR_ERR_INTERNAL : e.errorCode.c_str(),
                                  e.message);
                        e.done(e.userData, nullptr, &ex);
                    }
                } catch (...) {
                }
            }
            const uint64_t last = ready.back().seq;
            ready.clear();
            lock.lock();
            deliveredSeq_ = std::max(deliveredSeq_, last + 1);
            if (progressWaiters_ > 0) progress_.notify_all();
            continue;
        }
        if (pending_.empty()) deliveredSeq_ = std::max(deliveredSeq_, nextSeq_);
        if (progressWaiters_ > 0) progress_.notify_all();
        if (stopping_ && pending_.empty()) break;
        completerIdle_ = true;
        if (pending_.empty() || pending_.front().deadline == Clock::time_point::max())
            completerWake_.wait(lock);
        else
            completerWake_.wait_until(lock, pending_.front().deadline);
        completerIdle_ = false;
    }
}

}  // namespace qvengine
