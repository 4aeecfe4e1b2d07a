// SPDX-License-Identifier: Apache-2.0
// Role changes, in short (all under mutex_):
// - a caller takes a free role (holder_ None): the socket's interest is disarmed first, so its own
//   answer does not wake the callback thread;
// - a caller that finds the role taken queues itself as a candidate and sleeps on its waiter until
//   its answer is posted or the role is offered to it;
// - whoever gives the role up offers it to the first candidate still waiting; with none, and with
//   nothing buffered, the callback thread is the watcher again (interest armed while it sleeps);
// - the callback thread reads only when the armed interest fired while nobody held the role, or
//   when bytes are already buffered.
#include "engine/SharedReader.h"

#include "engine/LogDeferral.h"
#include "engine/Statistics.h"
#include "engine/Transport.h"
#include "engine/quelvarTls.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace qvengine {

namespace {

constexpr size_t kReadAhead = 64 * 1024;
constexpr size_t kLargestReceive = 256 * 1024;
// The eventfd's event; the socket's carries the number of the arming that reported it (from 1 on).
constexpr uint64_t kWakeEvent = 0;

int millisUntil(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000LL +
                         (deadline->tv_nsec - now.tv_nsec + 999999L) / 1000000L;
    if (ms <= 0) return 0;
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// A message whose dispatch may post a waiting caller: a malformed one that names a request, or the
// end of the stream.
bool postsWaiters(const SocketDataHolder &holder, const QuelvarException &exception, bool success) {
    (void)holder;
    return !success || exception.errorCode[0] != '\0';
}

void clearItemHolder(SocketDataHolder *holder) {
    std::memset(holder, 0, sizeof *holder);
}

}  // namespace

std::unique_ptr<SharedReader> SharedReader::create(std::shared_ptr<Channel> channel, ResponseRouter *router,
                                                   bool debug, size_t maxMessageSize,
                                                   std::atomic<uint64_t> *bytesReceived) {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return nullptr;
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = wakeFd >= 0;
    if (ok) {
        struct epoll_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeEvent;
        ok = epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) == 0;
    }
    if (ok) {
        // Registered without interest: the callback thread arms it when it is the watcher.
        ChannelUse use(channel.get());
        struct epoll_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.events = EPOLLONESHOT;
        ev.data.u64 = kWakeEvent + 1;
        ok = use.fd() >= 0 && epoll_ctl(epollFd, EPOLL_CTL_ADD, use.fd(), &ev) == 0;
    }
    std::unique_ptr<SharedReader> reader;
    if (ok)
        reader.reset(new (std::nothrow) SharedReader(std::move(channel), router, debug, maxMessageSize,
                                                     bytesReceived, epollFd, wakeFd));
    if (reader == nullptr) {
        if (wakeFd >= 0) ::close(wakeFd);
        ::close(epollFd);
    }
    return reader;
}

SharedReader::SharedReader(std::shared_ptr<Channel> channel, ResponseRouter *router, bool debug,
                           size_t maxMessageSize, std::atomic<uint64_t> *bytesReceived, int epollFd,
                           int wakeFd)
    : channel_(std::move(channel)),
      router_(router),
      debug_(debug),
      decoder_(maxMessageSize),
      bytesReceived_(bytesReceived),
      epollFd_(epollFd),
      wakeFd_(wakeFd) {
    // The callback thread sleeps in epoll_wait holding a use of the channel, and its socket
    // interest may be disarmed then: the close wakes it through the eventfd, or it would wait for
    // that use for ever.
    if (channel_) channel_->setCloseWakeFd(wakeFd_);
}

SharedReader::~SharedReader() {
    for (Item &item : queue_) freeBlobHolderContent(&item.holder.blob);
    if (channel_) channel_->setCloseWakeFd(-1);
    ::close(wakeFd_);
    ::close(epollFd_);
}

void SharedReader::wakeCallback() {
    const uint64_t one = 1;
    // A full counter already wakes the callback thread; nothing else can fail here.
    (void)!::write(wakeFd_, &one, sizeof one);
}

void SharedReader::setInterestLocked(bool armed) {
    if (armed_ == armed) return;
    ChannelUse use(channel_.get());
    if (use.fd() < 0) return;  // closed: the callback thread learns of it from the read
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.events = armed ? (EPOLLIN | EPOLLONESHOT) : EPOLLONESHOT;
    if (armed) ++armings_;
    ev.data.u64 = armings_;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, use.fd(), &ev) == 0) armed_ = armed;
}

bool SharedReader::bytesBuffered() {
    if (decoder_.buffered() > 0) return true;
    qvtls::Session *tls = channel_->tls();
    return tls != nullptr && tls->hasBuffered();
}

SharedReader::Candidate *SharedReader::heirLocked() {
    while (!candidates_.empty()) {
        Candidate *c = candidates_.front();
        candidates_.erase(candidates_.begin());
        if (!c->waiter->posted()) return c;  // one that has its answer wakes by the post
    }
    return nullptr;
}

bool SharedReader::roleFreeLocked() const {
    return holder_ == Holder::None && !callbackMustRead_ && postingDispatches_ == 0 && !ended_ && !stopped_;
}

void SharedReader::revokeClaimLocked() {
    claimant_ = nullptr;
    holder_ = Holder::Caller;
    announced_.fetch_add(1);
}

void SharedReader::announceAndClaim(Waiter *waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!roleFreeLocked() || blockedWrites_.load() != 0) {
        announced_.fetch_add(1);
        return;
    }
    holder_ = Holder::Claimed;
    claimant_ = waiter;
    socketFired_ = false;  // whatever the event reported, the claimant reads it
    deferred_ = false;
    setInterestLocked(false);
}

bool SharedReader::offerLocked(int **wake) {
    Candidate *c = heirLocked();
    if (c == nullptr) return false;
    c->offered = true;
    holder_ = Holder::Caller;
    // Marked under the lock: the candidate (and the waiter it may keep on its stack) cannot go
    // away before it has seen the offer. Woken after it (Waiter::markOffered).
    *wake = c->waiter->markOffered();
    return true;
}

void SharedReader::releaseRole() {
    // Read by the holder before the role is free: the decoder is the holder's.
    const bool buffered = bytesBuffered();
    bool wake = false;
    int *heir = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holder_ = Holder::None;
        if (buffered && !ended_) {
            // Bytes wait where no event reports them (the start of a message, or messages after
            // one whose dispatch may post a caller): a caller still waiting reads on from them
            // when it may wait in recv, else the callback thread reads them at once (and hands
            // the role on after each message).
            if (postingDispatches_ > 0 || !offerLocked(&heir)) {
                callbackMustRead_ = true;
                wake = callbackWaiting_;
            }
        } else if (ended_ || postingDispatches_ > 0) {
            // The callback thread hands the role on once its dispatch has posted whom it posts.
        } else if (!offerLocked(&heir) && callbackWaiting_) {
            setInterestLocked(true);
        }
    }
    Waiter::wake(heir);
    if (wake) wakeCallback();
}

void SharedReader::queueForCallbackThread(Item *item) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!item->success) ended_ = true;
        try {
            queue_.push_back(*item);
            if (postsWaiters(item->holder, item->exception, item->success)) ++postingDispatches_;
        } catch (...) {
            freeBlobHolderContent(&item->holder.blob);  // dropped, as a message without memory is
            clearItemHolder(&item->holder);
            throw;
        }
        clearItemHolder(&item->holder);  // the payload belongs to the queued copy
        wake = callbackWaiting_;
    }
    if (wake) wakeCallback();
}

void SharedReader::arrived(Waiter *waiter) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (waiter != nullptr && holder_ == Holder::Claimed && claimant_ == waiter) {
            claimant_ = nullptr;
            holder_ = Holder::Caller;  // given up like a role that was read with
            lock.unlock();
            releaseRole();
            return;
        }
    }
    if (announced_.fetch_sub(1) != 1) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake = deferred_ && callbackWaiting_;
    }
    if (wake) wakeCallback();  // the event it left to the caller is its own again
}

void SharedReader::writeBlocks(bool blocked) {
    if (!blocked) {
        blockedWrites_.fetch_sub(1);
        return;
    }
    blockedWrites_.fetch_add(1);
    bool wake;
    bool revoked = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A claimant that has not started reading (perhaps this very writer) must not keep the
        // role while the write waits: somebody has to read meanwhile.
        if (holder_ == Holder::Claimed) {
            revokeClaimLocked();
            revoked = true;
        }
        wake = deferred_ && callbackWaiting_;
    }
    if (revoked) releaseRole();
    if (wake) wakeCallback();
}

void SharedReader::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wakeCallback();
}

SharedReader::ReadResult SharedReader::readOne(Item *item, const struct timespec *deadline, bool drainOnly) {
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
        if (drainOnly) return ReadResult::Drained;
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

bool SharedReader::readAsHolder(Waiter *waiter, const struct timespec *deadline) {
    try {
        // Once its answer is in, the holder still hands over the answers that came with it in the
        // same receive: their owners need not wait for the next holder to take the role.
        bool drain = false;
        for (;;) {
            if (!drain && waiter->posted()) drain = true;
            Item item;
            const ReadResult r = readOne(&item, deadline, drain);
            if (r == ReadResult::Drained) return false;
            if (r == ReadResult::TimedOut) return true;
            if (r == ReadResult::Response) {
                router_->route(&item.holder);
                continue;
            }
            // Its dispatch may post this very thread: it must not wait in recv meanwhile.
            const bool posts = postsWaiters(item.holder, item.exception, item.success);
            queueForCallbackThread(&item);
            if (posts) return false;
        }
    } catch (...) {
        // Out of memory while reading or queueing: the callback thread takes over the reading
        // (and reports what it cannot read); this thread waits to be handed its answer.
        std::lock_guard<std::mutex> lock(mutex_);
        callbackMustRead_ = true;
    }
    wakeCallback();
    return false;
}

bool SharedReader::await(Waiter *waiter, const struct timespec *deadline, bool announced) {
    Candidate me{waiter, false};
    for (;;) {
        if (announced && waiter->posted()) {
            announced = false;
            arrived(waiter);
        }
        if (waiter->posted()) return true;
        bool lead = false;
        bool wakeDeferred = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool ownClaim = announced && holder_ == Holder::Claimed && claimant_ == waiter;
            if (announced && !ownClaim) {
                // From here on this caller reads (or waits as a candidate): nothing is left to it.
                if (announced_.fetch_sub(1) == 1 && deferred_ && callbackWaiting_) wakeDeferred = true;
            }
            announced = false;
            if (ownClaim) {
                // The interest has been disarmed since before the write.
                claimant_ = nullptr;
                holder_ = ended_ || stopped_ ? Holder::None : Holder::Caller;  // None: nobody reads any more
                lead = holder_ == Holder::Caller;
            } else if (me.offered) {
                me.offered = false;
                lead = true;  // holder_ is already this caller's
            } else if (holder_ == Holder::Claimed && !ended_ && !stopped_) {
                // Another caller's claim, not yet read with: this caller is here first and reads
                // (the claimant's answer too, should it come first).
                revokeClaimLocked();
                lead = true;
            } else if (roleFreeLocked()) {
                holder_ = Holder::Caller;
                socketFired_ = false;  // whatever the event reported, this thread reads it now
                deferred_ = false;
                wakeDeferred = false;
                setInterestLocked(false);
                lead = true;
            } else if (!ended_ && !stopped_) {
                candidates_.push_back(&me);
            }
        }
        if (wakeDeferred) wakeCallback();
        if (lead) {
            bool timedOut;
            {
                LogDeferral deferral;
                timedOut = readAsHolder(waiter, deadline);
                releaseRole();
            }
            if (waiter->posted()) return true;
            if (timedOut) return false;
            continue;
        }
        const bool woke = waiter->wait(deadline);
        waiter->takeOffer();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!me.offered) {
                auto it = std::find(candidates_.begin(), candidates_.end(), &me);
                if (it != candidates_.end()) candidates_.erase(it);
            }
        }
        if (woke || me.offered) continue;
        // The deadline: a role handed over in the same moment is given up again.
        if (waiter->posted()) return true;
        return false;
    }
}

bool SharedReader::next(SocketDataHolder *holder, QuelvarException *exception, const bool *stopFlag) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (dispatchedPosting_) {
        // The listen loop has dispatched the message returned last: whomever it posted is posted.
        dispatchedPosting_ = false;
        --postingDispatches_;
        if (postingDispatches_ == 0 && holder_ == Holder::None && !ended_) {
            int *heir = nullptr;
            offerLocked(&heir);
            lock.unlock();
            Waiter::wake(heir);
            lock.lock();
        }
    }
    for (;;) {
        if (stopped_ || (stopFlag != nullptr && __atomic_load_n(stopFlag, __ATOMIC_SEQ_CST))) return false;
        if (!queue_.empty()) {
            Item item = queue_.front();
            queue_.pop_front();
            if (postsWaiters(item.holder, item.exception, item.success)) dispatchedPosting_ = true;
            lock.unlock();
            *holder = item.holder;
            *exception = item.exception;
            return item.success;
        }
        if (ended_) return false;
        // An answer that fires the event while its caller is still on its way to the role (its
        // write has just woken the broker) is the caller's to read: no hand-over, no thread switch.
        // Never while a write waits for room, which may need this side to read first.
        deferred_ = !callbackMustRead_ && socketFired_ && holder_ == Holder::None && announced_.load() > 0 &&
                    blockedWrites_.load() == 0;
        if (holder_ == Holder::None && !deferred_ && (callbackMustRead_ || socketFired_)) {
            const bool mustRead = callbackMustRead_;
            holder_ = Holder::Callback;
            callbackMustRead_ = socketFired_ = false;
            lock.unlock();
            Item item;
            clearItemHolder(&item.holder);
            item.success = true;
            ReadResult r = ReadResult::TimedOut;
            int *heir = nullptr;
            {
                LogDeferral deferral;
                // An event for bytes that a caller has read since finds nothing: watch again
                // instead of blocking in recv while holding the role.
                bool read = mustRead;
                if (!read) {
                    ChannelUse use(channel_.get());
                    read = use.fd() < 0 || waitReadable(use.fd(), 0) != 0;
                }
                if (read) {
                    try {
                        r = readOne(&item, nullptr);
                    } catch (...) {
                        // No memory for the bytes that arrive: the stream cannot be followed any
                        // more, so it ends here, and every waiting request is told so.
                        freeBlobHolderContent(&item.holder.blob);
                        clearItemHolder(&item.holder);
                        item.success = false;
                        r = ReadResult::Other;
                    }
                }
                // A response is handed over before the role is free again: whoever takes the role
                // next must find every response read so far delivered.
                if (r == ReadResult::Response) router_->route(&item.holder);
                const bool buffered = bytesBuffered();
                lock.lock();
                holder_ = Holder::None;
                if (!item.success) ended_ = true;
                const bool posting =
                    r == ReadResult::Other && postsWaiters(item.holder, item.exception, item.success);
                if (posting) {
                    ++postingDispatches_;
                    dispatchedPosting_ = true;
                }
                if (buffered && !ended_) {
                    callbackMustRead_ = true;
                } else if (posting) {
                    // Callers wait until the dispatch has posted whom it posts.
                } else {
                    offerLocked(&heir);
                }
                lock.unlock();
                Waiter::wake(heir);
            }
            if (r != ReadResult::Other) {
                lock.lock();
                continue;
            }
            if (stopFlag != nullptr && __atomic_load_n(stopFlag, __ATOMIC_SEQ_CST)) {
                freeBlobHolderContent(&item.holder.blob);
                return false;
            }
            *holder = item.holder;
            *exception = item.exception;
            return item.success;
        }
        // Nothing to do: sleep until the socket (when nobody holds the role) or the eventfd says so.
        const bool nobodyReads = holder_ == Holder::None;
        if (nobodyReads && !deferred_) setInterestLocked(true);
        callbackWaiting_ = true;
        lock.unlock();
        struct epoll_event events[2];
        int n;
        bool closed;
        {
            // The use holds the descriptor open while this thread waits on it: the channel's close
            // shuts the socket down first, whose event (or the end of the stream a caller reads and
            // queues) wakes this thread, and closes only once it is awake.
            ChannelUse use(channel_.get());
            closed = use.fd() < 0;
            // Closed while a caller reads: that caller queues the end of the stream.
            n = closed && nobodyReads ? 0 : epoll_wait(epollFd_, events, 2, -1);
        }
        bool drain = false;
        lock.lock();
        callbackWaiting_ = false;
        if (closed && holder_ == Holder::None) callbackMustRead_ = true;  // the read reports the end
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeEvent) {
                drain = true;
            } else if (events[i].data.u64 == armings_) {
                armed_ = false;  // one-shot: reported once, then disarmed
                if (holder_ == Holder::None) socketFired_ = true;
            }
            // An event of an earlier arming: a caller has read since and armed the interest
            // again, which stays armed (and fires anew for bytes still unread).
        }
        if (drain) {
            uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
    }
}

}  // namespace qvengine
