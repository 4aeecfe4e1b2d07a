// SPDX-License-Identifier: Apache-2.0
// Threading: one mutex (mutex_) guards every field that more than one thread touches; see the
// header for which. Lock order: mutex_ is a leaf. It is never held while writing to the socket
// (the writer swaps the buffer out first) nor while a done function runs (the completion thread
// moves the finished entries out first).
#include "engine/AsyncPublisher.h"

#include "engine/Deadline.h"
#include "util/helper.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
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

void fillError(QuelvarException *exception, const char *code, const std::string &message) {
    initializeQuelvarException(exception);
    strncpy0(exception->errorCode, code, sizeof exception->errorCode);
    strncpy0(exception->message, message.c_str(), sizeof exception->message);
}

struct StackSink {
    char *at;
    void put(const char *bytes, size_t len) {
        std::memcpy(at, bytes, len);
        at += len;
    }
};

// The pieces of one publish frame and its exact size, known before a byte is copied: an oversized
// message costs no memory and a length near SIZE_MAX no overflow.
struct PublishFrame {
    const char *id, *method, *session, *qos, *key, *content;
    size_t idLen, methodLen, sessionLen, qosLen, keyLen, contentLen;
    char lenText[24], payloadText[24];
    size_t lenDigits, payloadDigits;
    size_t total;     // SIZE_MAX past the limit
    size_t rest = 0;  // the bytes from the payload length on; 0 past the limit
    size_t limit_ = 0;

    PublishFrame(const char *requestId, const char *secretSessionId, const MsgUnit *unit, bool oneway,
                 size_t limit) {
        id = requestId;
        method = oneway ? "publishOneway" : "publish";
        session = secretSessionId != nullptr ? secretSessionId : "";
        qos = unit->qos != nullptr ? unit->qos : "";
        key = unit->key != nullptr ? unit->key : "";
        content = unit->content;
        contentLen = unit->content != nullptr ? unit->contentLen : 0;
        idLen = std::strlen(id);
        methodLen = std::strlen(method);
        sessionLen = std::strlen(session);
        total = SIZE_MAX;
        lenDigits = payloadDigits = 0;
        qosLen = keyLen = 0;
        if (contentLen > limit) return;
        qosLen = std::strlen(qos);
        keyLen = std::strlen(key);
        if (qosLen > limit || keyLen > limit) return;
        lenDigits = decimal(contentLen, lenText);
        const size_t payload = qosLen + keyLen + lenDigits + 3 + contentLen;
        payloadDigits = decimal(payload, payloadText);
        rest = payloadDigits + 1 + payload;
        limit_ = limit;
        setId(requestId);
    }

    // Another request id of the same message: only the id is measured again.
    void setId(const char *requestId) {
        id = requestId;
        idLen = std::strlen(id);
        if (rest == 0) return;  // already past the limit
        total = 16 + idLen + 1 + methodLen + 1 + sessionLen + 1 + rest;
        if (total > limit_) total = SIZE_MAX;
    }

    // The frame up to its content.
    template <typename Sink>
    void putHeader(Sink &sink) const {
        // The total length right-aligned in ten characters, then the frame's flags and type.
        char head[16];
        std::memset(head, ' ', 10);
        std::memset(head + 10, '\0', 6);
        char digits[24];
        const size_t totalDigits = decimal(total, digits);
        if (totalDigits <= 10) std::memcpy(head + 10 - totalDigits, digits, totalDigits);
        head[12] = static_cast<char>(MSG_TYPE_INVOKE);
        head[15] = '1';
        static const char zero = '\0';
        sink.put(head, sizeof head);
        sink.put(id, idLen);
        sink.put(&zero, 1);
        sink.put(method, methodLen);
        sink.put(&zero, 1);
        sink.put(session, sessionLen);
        sink.put(&zero, 1);
        sink.put(payloadText, payloadDigits);
        sink.put(&zero, 1);
        sink.put(qos, qosLen);
        sink.put(&zero, 1);
        sink.put(key, keyLen);
        sink.put(&zero, 1);
        sink.put(lenText, lenDigits);
        sink.put(&zero, 1);
    }

    // Writes the frame through sink.put(bytes, len), in order. Short headers are put together on
    // the stack first: two copies into the sink instead of fifteen.
    template <typename Sink>
    void encode(Sink &sink) const {
        char scratch[512];
        const size_t headerLen = total - contentLen;
        if (headerLen <= sizeof scratch) {
            StackSink stack{scratch};
            putHeader(stack);
            sink.put(scratch, headerLen);
        } else {
            putHeader(sink);
        }
        sink.put(content, contentLen);
    }
};

struct VectorSink {
    std::vector<char> &out;
    void put(const char *bytes, size_t len) { out.insert(out.end(), bytes, bytes + len); }
};

}  // namespace

void appendPublishFrame(std::vector<char> &out, const char *requestId, const char *secretSessionId,
                        const MsgUnit *unit, bool oneway) {
    const PublishFrame frame(requestId, secretSessionId, unit, oneway, SIZE_MAX / 4);
    VectorSink sink{out};
    frame.encode(sink);
}

// A batch thread is not run ahead of the thread that wakes it. On a busy CPU the publishing thread
// goes on filling the buffer and the reader goes on reading answers, and the writer then sends a
// whole turn's frames and the completion thread makes a whole turn's done calls in one go,
// instead of a few per thread switch. Where the policy cannot be set the thread runs as before.
void runAsBatchThread() {
    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

std::shared_ptr<AsyncPublisher> AsyncPublisher::create(const Settings &settings, WriteFn write) {
    return std::shared_ptr<AsyncPublisher>(new AsyncPublisher(settings, std::move(write)));
}

namespace {
constexpr size_t kBlockBytes = 64 * 1024;
}  // namespace

// The free blocks cover the bytes that may wait to be written: a stream at that bound takes no
// memory from the system after its first round, and an idle writer gives it all back.
AsyncPublisher::AsyncPublisher(const Settings &settings, WriteFn write)
    : settings_(settings),
      write_(std::move(write)),
      pool_(kBlockBytes, settings.maxPendingBytes / kBlockBytes + 2) {
    struct timespec res;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0)
        coarseStep_ = std::chrono::nanoseconds(res.tv_nsec);
    else
        coarseStep_ = Clock::duration(-1);
}

// A full clock read per message costs more than the rest of the bookkeeping; the coarse clock is
// the same clock read from a variable the kernel updates each tick, so adding one tick keeps the
// deadline from ever falling before the exact one (it may fire up to a tick late).
AsyncPublisher::Clock::time_point AsyncPublisher::answerDeadline() const {
    if (settings_.responseTimeoutMillis <= 0) return Clock::time_point::max();
    const auto timeout = std::chrono::milliseconds(settings_.responseTimeoutMillis);
    struct timespec ts;
    if (coarseStep_.count() < 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        return Clock::now() + timeout;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
               std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))) +
           coarseStep_ + timeout;
}

void AsyncPublisher::failEntry(Entry &e, const char *errorCode, const char *message) {
    e.state = 2;
    try {
        e.failure.reset(new Failure{errorCode, message});
    } catch (...) {
        e.failure.reset();
    }
}

AsyncPublisher::~AsyncPublisher() {
    // The threads hold a reference: none runs any more.
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (timerFd_ >= 0) ::close(timerFd_);
}

int AsyncPublisher::threadCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return (writerRunning_ ? 1 : 0) + (completerRunning_ ? 1 : 0);
}

bool AsyncPublisher::startThreadsLocked(bool completerToo, QuelvarException *exception) {
    if (writerRunning_ && (completerRunning_ || !completerToo)) return true;
    std::shared_ptr<AsyncPublisher> self = shared_from_this();
    if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (timerFd_ < 0) timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (wakeFd_ < 0 || timerFd_ < 0) {
        fillError(exception, QUELVAR_ERR_TOO_MANY_THREADS, "No descriptor left for the asynchronous writer");
        return false;
    }
    if (!writerRunning_) {
        try {
            std::thread([self] { self->writerMain(); }).detach();
        } catch (...) {
            fillError(exception, QUELVAR_ERR_TOO_MANY_THREADS,
                      "Creating the asynchronous writer thread failed");
            return false;
        }
        writerRunning_ = true;
    }
    if (completerToo && !completerRunning_) {
        try {
            std::thread([self] { self->completerMain(); }).detach();
        } catch (...) {
            fillError(exception, QUELVAR_ERR_TOO_MANY_THREADS,
                      "Creating the asynchronous completion thread failed");
            return false;
        }
        completerRunning_ = true;
    }
    return true;
}

bool AsyncPublisher::roomLocked(size_t frameEstimate) const {
    if (pending_.size() + unwrittenOneways_ >= settings_.maxPending) return false;
    // One message larger than the bound still passes when nothing else waits to be written.
    const size_t unwritten = buffer_.size() + writingBytes_;
    return unwritten == 0 || unwritten + frameEstimate <= settings_.maxPendingBytes;
}

bool AsyncPublisher::publish(const char *secretSessionId, const MsgUnit *unit, PublishDoneFp done,
                             void *doneUserData, QuelvarException *exception) {
    const bool oneway = done == nullptr;
    const size_t limit = std::min<size_t>(settings_.maxMessageSize, QUELVAR_MAX_MSG_LEN);
    // Checked before the wait, with the shortest request id: the exact size below only adds the
    // few bytes of the real id. The size also measures the message against the bytes that may
    // wait to be written.
    PublishFrame frame("a0", secretSessionId, unit, oneway, limit);
    const size_t estimate = frame.total;
    if (estimate > limit) {
        fillError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                  "The message of publishAsync() is too large to send");
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!admitLocked(estimate, oneway, "publishAsync()", lock, exception)) return false;
    char id[24] = {'a', '0', '\0'};
    if (!oneway) id[1 + decimal(nextSeq_, id + 1)] = '\0';
    frame.setId(id);
    if (frame.total > limit) {
        fillError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                  "The message of publishAsync() is too large to send");
        return false;
    }
    const size_t before = buffer_.size();
    try {
        if (!oneway) {
            Entry e;
            e.seq = nextSeq_;
            e.done = done;
            e.userData = doneUserData;
            e.deadline = answerDeadline();
            pending_.push_back(std::move(e));
        }
    } catch (...) {
        fillError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                  "No memory to take over the message of publishAsync()");
        return false;
    }
    if (!buffer_.reserve(frame.total, pool_)) {
        if (!oneway) pending_.pop_back();
        fillError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                  "No memory to take over the message of publishAsync()");
        return false;
    }
    // Straight into the blocks: the content's one copy.
    frame.encode(buffer_);
    // An idle completion thread waits without a deadline while nothing is pending.
    if (!oneway && pending_.size() == 1 && completerIdle_) completerWake_.notify_one();
    if (!oneway) ++nextSeq_;
    addedLocked(before, oneway);
    return true;
}

bool AsyncPublisher::admitLocked(size_t frameEstimate, bool oneway, const char *caller,
                                 std::unique_lock<std::mutex> &lock, QuelvarException *exception) {
    if (dead_) {
        fillError(exception, QUELVAR_ERR_NO_CONNECTION,
                  std::string("Not connected to quelvar, ") + caller + " failed");
        return false;
    }
    if (!startThreadsLocked(!oneway, exception)) return false;
    // Room: beyond the caps, wait for answers (or writes) up to the response time-out; never inside
    // a done function, whose thread is the one that makes room.
    if (!insideDoneFunction()) {
        const bool bounded = settings_.responseTimeoutMillis > 0;
        Clock::time_point until{};
        bool waited = false;
        while (!dead_ && !roomLocked(frameEstimate)) {
            if (!waited) until = deadlineAfter(bounded ? settings_.responseTimeoutMillis : 0);
            waited = true;
            flushAsked_ = true;  // room comes sooner when the buffer goes out now
            wakeWriterLocked();
            ++progressWaiters_;
            ++roomWaiters_;
            std::cv_status st = std::cv_status::no_timeout;
            if (bounded)
                st = waitUntil(progress_, lock, until);
            else
                progress_.wait(lock);
            --roomWaiters_;
            --progressWaiters_;
            if (st == std::cv_status::timeout && !dead_ && !roomLocked(frameEstimate)) {
                fillError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                          std::string(caller) + " found no room among " +
                              std::to_string(settings_.maxPending) + " pending messages and " +
                              std::to_string(settings_.maxPendingBytes) + " pending bytes within " +
                              std::to_string(settings_.responseTimeoutMillis) + " millis");
                return false;
            }
        }
    }
    if (dead_) {
        fillError(exception, QUELVAR_ERR_NO_CONNECTION,
                  std::string("Not connected to quelvar, ") + caller + " failed");
        return false;
    }
    return true;
}

void AsyncPublisher::addedLocked(size_t before, bool oneway) {
    if (oneway) {
        ++bufferOneways_;
        ++unwrittenOneways_;
    }
    ++accepted_;
    bufferEnd_ = accepted_;
    if (before == 0) {
        firstAt_ = Clock::now();
        // A sleeping writer is woken by the kernel once the delay has passed: no thread switch now
        // (a flush coming first writes the frame itself).
        if (writerSleeping_) armWriterTimerLocked();
    } else if (before < settings_.flushBytes && buffer_.size() >= settings_.flushBytes) {
        wakeWriterLocked();
    }
}

bool AsyncPublisher::enqueue(const struct iovec *pieces, int count, QuelvarException *exception) {
    size_t len = 0;
    for (int i = 0; i < count; ++i) len += pieces[i].iov_len;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!admitLocked(len, true, "publishOneway()", lock, exception)) return false;
    const size_t before = buffer_.size();
    if (!buffer_.reserve(len, pool_)) {
        fillError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                  "No memory to take over the message of publishOneway()");
        return false;
    }
    for (int i = 0; i < count; ++i)
        buffer_.put(static_cast<const char *>(pieces[i].iov_base), pieces[i].iov_len);
    addedLocked(before, true);
    return true;
}

void AsyncPublisher::writeOrAskLocked(std::unique_lock<std::mutex> &lock) {
    if (!writing_ && !buffer_.empty()) {
        // Nobody writes now: this thread does, without waking the writer.
        writing_ = true;
        writeOutLocked(lock);
        writing_ = false;
        if (!buffer_.empty()) wakeWriterLocked();  // frames that came meanwhile
    } else {
        flushAsked_ = true;
        wakeWriterLocked();
    }
}

bool AsyncPublisher::writeAccepted(long timeoutMillis) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = accepted_;
    if (written_ >= target) return true;
    writeOrAskLocked(lock);
    const bool bounded = timeoutMillis > 0;
    const Clock::time_point until = deadlineAfter(bounded ? timeoutMillis : 0);
    ++progressWaiters_;
    bool ok = true;
    while (written_ < target) {
        if (!bounded) {
            progress_.wait(lock);
        } else if (waitUntil(progress_, lock, until) == std::cv_status::timeout) {
            ok = written_ >= target;
            break;
        }
    }
    --progressWaiters_;
    return ok;
}

size_t AsyncPublisher::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() + unwrittenOneways_;
}

void AsyncPublisher::writeOutLocked(std::unique_lock<std::mutex> &lock) {
    out_.swap(buffer_);
    writingBytes_ = out_.size();
    const size_t oneways = bufferOneways_;
    const uint64_t end = bufferEnd_;
    bufferOneways_ = 0;
    flushAsked_ = false;
    lock.unlock();
    bool ok = false;
    try {
        outIov_.clear();
        out_.gather(outIov_);
        ok = write_(outIov_.data(), static_cast<int>(outIov_.size()));
    } catch (...) {
        ok = false;
    }
    lock.lock();
    out_.recycle(pool_);
    writingBytes_ = 0;
    unwrittenOneways_ -= oneways;
    written_ = std::max(written_, end);
    if (!ok) {
        ++drops_;
        dropUnwrittenLocked();
        failWaitingLocked(QUELVAR_ERR_NO_CONNECTION,
                          "Lost connection to quelvar while writing publishAsync()");
        dead_ = true;
    }
    if (progressWaiters_ > 0) progress_.notify_all();
}

bool AsyncPublisher::flush(long timeoutMillis, QuelvarException *exception) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = accepted_;
    const uint64_t seqTarget = nextSeq_;
    const uint64_t drops = drops_;
    const bool answersToo = !insideDoneFunction();
    const bool bounded = timeoutMillis > 0;
    const Clock::time_point until = deadlineAfter(bounded ? timeoutMillis : 0);
    auto done = [&] { return written_ >= target && (!answersToo || deliveredSeq_ >= seqTarget); };
    if (written_ < target) writeOrAskLocked(lock);
    if (answersToo && settings_.awaitAnswers && written_ >= target && answeredUpTo_ < seqTarget && !dead_) {
        // The answers are read here while no other thread reads them: no thread switch for them.
        Waiter waiter;
        FlushWait wait{seqTarget, &waiter};
        flushWaits_.push_back(&wait);
        // Read no longer than the first unanswered message may wait for its answer: once it is
        // overdue, only the completion thread's expiry moves the flush on, and its post cannot
        // wake a reader that sleeps in the socket's poll. The wait below takes over from there.
        Clock::time_point readUntil = bounded ? until : Clock::time_point::max();
        const uint64_t first = pending_.empty() ? nextSeq_ : pending_.front().seq;
        if (answeredUpTo_ >= first && answeredUpTo_ - first < pending_.size())
            readUntil = std::min(readUntil, pending_[static_cast<size_t>(answeredUpTo_ - first)].deadline);
        lock.unlock();
        struct timespec deadline;
        const bool readBounded = readUntil != Clock::time_point::max();
        if (readBounded) {
            // The clock is CLOCK_MONOTONIC, as the reader's deadline is.
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(readUntil.time_since_epoch()).count();
            deadline.tv_sec = static_cast<time_t>(ns / 1000000000LL);
            deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
        }
        try {
            settings_.awaitAnswers(&waiter, readBounded ? &deadline : nullptr);
        } catch (...) {
        }
        lock.lock();
        // Posts happen under mutex_: once this is erased, nobody touches the waiter any more.
        flushWaits_.erase(std::find(flushWaits_.begin(), flushWaits_.end(), &wait));
    }
    ++progressWaiters_;
    bool ok = true;
    std::vector<Entry> ready;
    while (!done()) {
        // Answers that are in and that no other thread is handing out go to their done functions
        // here, in order, without a switch to the completion thread and back.
        if (answersToo && !delivering_ && !pending_.empty() && pending_.front().state != 0 &&
            deliverLocked(lock, ready) > 0)
            continue;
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

void AsyncPublisher::failWaitingLocked(const char *errorCode, const char *message) {
    for (size_t i = 0; i < pending_.size(); ++i)
        if (pending_[i].state == 0) failEntry(pending_[i], errorCode, message);
    answeredLocked();
    completerWake_.notify_one();
}

void AsyncPublisher::dropUnwrittenLocked() {
    if (buffer_.empty()) return;
    buffer_.recycle(pool_);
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
    std::unique_lock<std::mutex> lock(mutex_);
    dead_ = true;
    stopping_ = true;
    dropUnwrittenLocked();
    failWaitingLocked(QUELVAR_ERR_NO_CONNECTION, "The client was freed before the broker answered");
    wakeWriterLocked();
    completerWake_.notify_all();
    progress_.notify_all();
    // From a done function the completion thread may wait for this one: it ends on its own once
    // the function has returned.
    const bool self = insideDoneFunction();
    threadsGone_.wait(lock, [&] { return !writerRunning_ && (self || !completerRunning_); });
}

void AsyncPublisher::wakeWriterLocked() {
    if (!writerSleeping_) return;  // an awake writer looks at the state before it sleeps again
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void AsyncPublisher::armWriterTimerLocked() {
    if (settings_.flushDelayMillis <= 0) return wakeWriterLocked();
    struct itimerspec when;
    std::memset(&when, 0, sizeof when);
    when.it_value.tv_sec = static_cast<time_t>(settings_.flushDelayMillis / 1000);
    when.it_value.tv_nsec = static_cast<long>(settings_.flushDelayMillis % 1000) * 1000000L;
    if (timerfd_settime(timerFd_, 0, &when, nullptr) != 0) wakeWriterLocked();
}

void AsyncPublisher::writerMain() {
    runAsBatchThread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool frames = !buffer_.empty();
        int timeoutMs = -1;
        if (frames && !writing_) {
            const Clock::time_point due = firstAt_ + std::chrono::milliseconds(settings_.flushDelayMillis);
            const Clock::time_point now = Clock::now();
            if (stopping_ || flushAsked_ || buffer_.size() >= settings_.flushBytes || now >= due) {
                writing_ = true;
                writeOutLocked(lock);
                writing_ = false;
                continue;
            }
            timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
        } else if (!frames) {
            if (stopping_ && !writing_) break;
            flushAsked_ = false;
            // Also while a flush writes on its own thread: that one wakes nobody when it is done.
            if (settings_.idleMillis > 0)
                timeoutMs = static_cast<int>(std::min<long>(settings_.idleMillis, 1000000L));
        }
        writerSleeping_ = true;
        lock.unlock();
        struct pollfd fds[2];
        fds[0].fd = wakeFd_;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = timerFd_;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        const int n = ::poll(fds, 2, timeoutMs);
        uint64_t count;
        if (n > 0 && fds[0].revents != 0) (void)!::read(wakeFd_, &count, sizeof count);
        if (n > 0 && fds[1].revents != 0) (void)!::read(timerFd_, &count, sizeof count);
        lock.lock();
        writerSleeping_ = false;
        // Nothing for the idle time-out: the next publish starts a writer again.
        if (n == 0 && !frames && buffer_.empty() && !writing_ && !stopping_) break;
    }
    pool_.release();
    writerRunning_ = false;
    threadsGone_.notify_all();
}

}  // namespace qvengine
