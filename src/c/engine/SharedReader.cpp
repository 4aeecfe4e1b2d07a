// SPDX-License-Identifier: Apache-2.0
#include "engine/SharedReader.h"

#include "engine/Statistics.h"
#include "engine/Transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvengine {

namespace {

// How long the role stays free before the callback thread takes it back: the gap between two
// calls of an application thread is far shorter, so a thread that calls again and again keeps
// reading its own answers, while an idle client is read by the callback thread within a tick.
constexpr std::chrono::milliseconds kIdleTick{1};
constexpr size_t kReadAhead = 64 * 1024;
constexpr size_t kLargestReceive = 256 * 1024;

int millisUntil(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000LL +
                         (deadline->tv_nsec - now.tv_nsec) / 1000000L;
    if (ms <= 0) return 0;
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void clearItemHolder(SocketDataHolder *holder) {
    std::memset(holder, 0, sizeof *holder);
}

}  // namespace

SharedReader::~SharedReader() {
    for (Item &item : queue_) freeBlobHolderContent(&item.holder.blob);
}

bool SharedReader::tryTakeRole() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (roleBusy_ || toCallback_ || ended_ || stopped_ || !queue_.empty()) return false;
    roleBusy_ = true;
    ++leads_;
    return true;
}

void SharedReader::releaseRole(bool toCallbackThread) {
    // Whole messages left in the buffer are the callback thread's to take at once.
    if (decoder_.buffered() > 0) toCallbackThread = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        roleBusy_ = false;
        if (toCallbackThread) toCallback_ = true;
    }
    if (toCallbackThread) changed_.notify_all();
}

void SharedReader::queueForCallbackThread(Item *item) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!item->success) ended_ = true;
        try {
            queue_.push_back(*item);
        } catch (...) {
            freeBlobHolderContent(&item->holder.blob);  // dropped, as a message without memory is
            clearItemHolder(&item->holder);
            throw;
        }
        clearItemHolder(&item->holder);  // the payload belongs to the queued copy
    }
    changed_.notify_all();
}

void SharedReader::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

SharedReader::ReadResult SharedReader::readOne(Item *item, const struct timespec *deadline) {
    clearItemHolder(&item->holder);
    initializeQuelvarException(&item->exception);
    item->success = false;
    for (;;) {
        const FrameDecoder::Result r = decoder_.next(&item->holder, &item->exception, debug_);
        if (r == FrameDecoder::Result::Frame) {
            item->success = true;
            const char type = item->holder.type;
            return type == MSG_TYPE_RESPONSE || type == MSG_TYPE_EXCEPTION ? ReadResult::Response
                                                                           : ReadResult::Other;
        }
        if (r == FrameDecoder::Result::Malformed) {
            item->success = true;
            return ReadResult::Other;
        }
        if (r == FrameDecoder::Result::Lost) {
            // Nothing after it can be read: the callback thread ends the connection with the
            // reason, as after the end of the stream.
            item->success = false;
            return ReadResult::Other;
        }
        ssize_t n = -1;
        {
            ChannelUse use(channel_.get());
            if (use.fd() >= 0) {
                if (deadline != nullptr) {
                    const int ready = waitReadable(use.fd(), millisUntil(deadline));
                    if (ready == 0) return ReadResult::TimedOut;
                    if (ready < 0) continue;
                }
                const size_t missing = decoder_.missing();
                const size_t want = std::min(std::max(missing, kReadAhead), kLargestReceive);
                size_t room = 0;
                char *to = decoder_.reserve(want, &room);
                // The deadline holds down to the system call, also inside a cut TLS record.
                n = receive(*channel_, use.fd(), to, room, deadline != nullptr ? millisUntil(deadline) : -1);
                if (n < 0 && errno == ETIMEDOUT) return ReadResult::TimedOut;
                if (n > 0) {
                    decoder_.commit(static_cast<size_t>(n));
                    if (bytesReceived_ != nullptr && statisticsCounting())
                        bytesReceived_->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                }
            }
        }
        if (n > 0) continue;
        // The end of the stream (or a failed read, or a closed channel). One that cuts a frame
        // comes with the reason, as a lost frame boundary does.
        decoder_.finish(&item->exception, debug_);
        return ReadResult::Other;
    }
}

bool SharedReader::next(SocketDataHolder *holder, QuelvarException *exception, const bool *stopFlag) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopped_ || (stopFlag != nullptr && __atomic_load_n(stopFlag, __ATOMIC_SEQ_CST))) return false;
        if (!queue_.empty()) {
            Item item = queue_.front();
            queue_.pop_front();
            lock.unlock();
            *holder = item.holder;
            *exception = item.exception;
            return item.success;
        }
        if (ended_) return false;
        if (!roleBusy_ && (toCallback_ || idleTicks_ > 0)) {
            roleBusy_ = true;
            toCallback_ = false;
            lock.unlock();
            Item item;
            ReadResult r = ReadResult::Other;
            try {
                r = readOne(&item, nullptr);
            } catch (...) {
                // No memory for the bytes that arrive: the stream cannot be followed any more, so
                // it ends here, and every waiting request is told so.
                freeBlobHolderContent(&item.holder.blob);
                clearItemHolder(&item.holder);
                item.success = false;
                r = ReadResult::Other;
            }
            // A response is handed over before the role is free again: whoever takes the role next
            // must find every response read so far delivered, or it would wait on the socket for
            // an answer that is already here.
            if (r == ReadResult::Response) router_->route(&item.holder);
            lock.lock();
            roleBusy_ = false;
            if (!item.success) ended_ = true;
            // After a call of the broker the next message is probably one too: read on. After a
            // response an application thread is active and reads its next answer itself.
            if (r != ReadResult::Response || decoder_.buffered() > 0) toCallback_ = true;
            // Other requests still wait: nobody else reads for them now, so read on.
            if (waiting_ != nullptr && waiting_->load() > 0) toCallback_ = true;
            idleTicks_ = 0;
            if (r == ReadResult::Response) continue;
            lock.unlock();
            if (stopFlag != nullptr && __atomic_load_n(stopFlag, __ATOMIC_SEQ_CST)) {
                freeBlobHolderContent(&item.holder.blob);
                return false;
            }
            *holder = item.holder;
            *exception = item.exception;
            return item.success;
        }
        const unsigned long seen = leads_;
        changed_.wait_for(lock, kIdleTick);
        if (leads_ == seen && !roleBusy_)
            ++idleTicks_;
        else
            idleTicks_ = 0;
    }
}

}  // namespace qvengine
