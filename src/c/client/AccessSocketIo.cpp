// SPDX-License-Identifier: Apache-2.0
// AccessSocketIo.cpp: the full client's socket functions: writes through the socket's channel,
// concurrent writers combined into one system call, and the callback thread's read-ahead.
// The lifetime and descriptor rules of the object are in AccessInternal.h.

#include "client/AccessInternal.h"

#include <poll.h>

#include <chrono>
#include <climits>

namespace qvaccess {

// ---- Socket functions (user pointer: the access object) ----

// The channel of a number that the connection or the callback server names; null for a number
// that is not one of this object's sockets.
qvengine::Channel *channelFor(const Internal *in, int fd) {
    if (fd < 0) return nullptr;
    if (fd == in->connTcpFd) return in->tcp.get();
    if (fd == in->connUdpFd) return in->udp.get();
    return nullptr;
}

template <typename WriteFn>
ssize_t lockedWrite(Access *xa, int fd, WriteFn &&write) {
    Internal *in = xa->internalP;
    const int lockRc = pthread_mutex_lock(&xa->writenMutex);
    ssize_t written = -1;
    qvengine::ChannelUse use(channelFor(in, fd));
    if (!in->peerClosed.load() && use.fd() > -1) {
        written = write(use.fd());
        // The connection shuts itself down on -1; later writers must not reach the socket at all.
        if (written < 0) in->peerClosed.store(true);
        if (written > 0) countBytes(in->stats->bytesSent, static_cast<uint64_t>(written));
    }
    const int unlockRc = lockRc == 0 ? pthread_mutex_unlock(&xa->writenMutex) : 0;
    if (lockRc != 0) XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_lock(writenMutex) returned %d.", lockRc);
    if (unlockRc != 0)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_unlock(writenMutex) returned %d.", unlockRc);
    return written;
}

template <typename ReadFn>
ssize_t lockedRead(Access *xa, size_t nbytes, ReadFn &&read) {
    const int lockRc = pthread_mutex_lock(&xa->readnMutex);
    const ssize_t got = read();
    const int unlockRc = lockRc == 0 ? pthread_mutex_unlock(&xa->readnMutex) : 0;
    if (lockRc != 0) XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_lock(readnMutex) returned %d.", lockRc);
    if (unlockRc != 0)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_unlock(readnMutex) returned %d.", unlockRc);
    // A short read means the stream ended or failed: no answer can arrive any more.
    if (got < static_cast<ssize_t>(nbytes)) xa->internalP->peerClosed.store(true);
    return got;
}

using Clock = std::chrono::steady_clock;

// When a write of the application's thread must be out: a broker that stops reading holds a
// blocking call no longer than an answer may take. max(): no limit (the default time-out).
Clock::time_point writeDeadline(const Access *xa) {
    const long timeout = xa->responseTimeout;
    if (timeout <= 0 || timeout >= INT_MAX) return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(timeout);
}

// The milliseconds left until deadline, at least 1; 0 for max() (no limit).
long millisUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return 0;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<long>(std::max(1LL, std::min<long long>(left, LONG_MAX)));
}

// Waits until the socket takes bytes again or the deadline passes (false).
bool awaitRoom(int fd, Clock::time_point deadline) {
    for (;;) {
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0) return true;  // room, or a failure that the next send reports
        if (n < 0 && errno != EINTR) return true;
    }
}

// Writes a batch of whole messages to the TCP socket with as few system calls as possible and
// stores each message's result: its length, or -1 when the socket failed before it was out (with
// timedOut set when the socket took no bytes within the write bound).
void writeBatch(Access *xa, const std::vector<PendingWrite *> &batch) {
    Internal *in = xa->internalP;
    // The batch must be out by the earliest deadline of its messages, if any has one.
    Clock::time_point deadline = Clock::time_point::max();
    for (const PendingWrite *w : batch) deadline = std::min(deadline, w->deadline);
    int boundMs = -1;
    if (deadline != Clock::time_point::max()) {
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        boundMs = static_cast<int>(std::max(0LL, std::min<long long>(left, INT_MAX)));
    }
    const int lockRc = pthread_mutex_lock(&xa->writenMutex);
    qvengine::ChannelUse use(in->tcp.get());
    bool failed = in->peerClosed.load() || use.fd() < 0;
    bool timedOut = false;
    size_t first = 0;   // first message not yet completely written
    int piece = 0;      // its first piece not yet completely written
    size_t offset = 0;  // bytes of that piece already written
    if (!failed && in->tcp->tls() != nullptr) {
        // Through the TLS session: the whole batch, gathered into records, goes out or fails.
        ssize_t sent = -1;
        try {
            std::vector<struct iovec> all;
            for (PendingWrite *w : batch) all.insert(all.end(), w->iov, w->iov + w->iovcnt);
            sent = qvengine::writeAll(*in->tcp, use.fd(), all.data(), static_cast<int>(all.size()), boundMs);
            timedOut = sent < 0 && errno == ETIMEDOUT;
        } catch (...) {  // out of memory: nothing was written, the lock must still be released
        }
        if (sent < 0) {
            failed = true;
        } else {
            countBytes(in->stats->bytesSent, static_cast<uint64_t>(sent));
            for (PendingWrite *w : batch) w->result = static_cast<ssize_t>(w->len);
            first = batch.size();
        }
    }
    bool blocked = false;  // this batch told the reader that it waits for room
    while (!failed && first < batch.size()) {
        struct iovec iov[64];
        int count = 0;
        for (size_t m = first; m < batch.size() && count < 64; ++m) {
            for (int p = m == first ? piece : 0; p < batch[m]->iovcnt && count < 64; ++p) {
                const size_t skip = m == first && p == piece ? offset : 0;
                if (batch[m]->iov[p].iov_len == skip) continue;
                iov[count].iov_base = static_cast<char *>(batch[m]->iov[p].iov_base) + skip;
                iov[count].iov_len = batch[m]->iov[p].iov_len - skip;
                ++count;
            }
        }
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // The first try does not wait: a write that has to wait for room first tells the reader,
        // which then reads whatever arrives meanwhile (the broker may wait for that). With a
        // bound, no send waits: a full socket waits in poll for what is left of the bound.
        const bool tryFirst = !blocked && in->reader != nullptr;
        const bool dontWait = tryFirst || boundMs >= 0;
        ssize_t sent =
            count > 0 ? ::sendmsg(use.fd(), &msg, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0)) : 0;
        if (dontWait && sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!blocked && in->reader != nullptr) {
                blocked = true;
                in->reader->writeBlocks(true);
            }
            if (boundMs >= 0 && !awaitRoom(use.fd(), deadline)) {
                failed = true;
                timedOut = true;
                break;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0 && count > 0) {
            failed = true;
            break;
        }
        if (sent > 0) countBytes(in->stats->bytesSent, static_cast<uint64_t>(sent));
        // Move past what went out: whole pieces, whole messages, then the part of a piece.
        size_t left = static_cast<size_t>(sent);
        while (first < batch.size()) {
            PendingWrite *w = batch[first];
            while (piece < w->iovcnt && left >= w->iov[piece].iov_len - offset) {
                left -= w->iov[piece].iov_len - offset;
                ++piece;
                offset = 0;
            }
            if (piece < w->iovcnt) {
                offset += left;
                break;
            }
            w->result = static_cast<ssize_t>(w->len);
            ++first;
            piece = 0;
            offset = 0;
        }
    }
    if (blocked) in->reader->writeBlocks(false);
    if (failed) {
        // The connection shuts itself down on -1; later writers must not reach the socket at all.
        // A message cut by the bound cannot be finished either: the stream would be misread.
        in->peerClosed.store(true);
        for (size_t i = first; i < batch.size(); ++i) {
            batch[i]->result = -1;
            batch[i]->timedOut = timedOut;
        }
    }
    const int unlockRc = lockRc == 0 ? pthread_mutex_unlock(&xa->writenMutex) : 0;
    if (lockRc != 0) XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_lock(writenMutex) returned %d.", lockRc);
    if (unlockRc != 0)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_unlock(writenMutex) returned %d.", unlockRc);
}

// Threads that write to the TCP socket at the same time queue their messages; whichever finds no
// writer at work writes the queue in one go (its own message included) and wakes the others. A
// busy socket thus costs one system call for many messages, and each message still goes out
// whole and in the order the threads handed them in. The pieces of a message are sent from where
// they are: a publish's content is never copied on its way to the socket.
// A message with a deadline that is still queued when the deadline passes behind a writer that
// cannot get on is taken back and fails (ETIMEDOUT); once in a batch, the batch honours it.
ssize_t combinedTcpWrite(Access *xa, const struct iovec *iov, int iovcnt, Clock::time_point deadline) {
    Internal *in = xa->internalP;
    size_t len = 0;
    for (int i = 0; i < iovcnt; ++i) len += iov[i].iov_len;
    PendingWrite me{iov, iovcnt, len, -1, false, false, deadline};
    std::unique_lock<std::mutex> lock(in->writeQueueMutex);
    in->writeQueue.push_back(&me);
    while (!me.done) {
        if (in->combining) {
            if (deadline == Clock::time_point::max()) {
                in->writeDone.wait(lock);
            } else if (in->writeDone.wait_until(lock, deadline) == std::cv_status::timeout && !me.done) {
                auto queued = std::find(in->writeQueue.begin(), in->writeQueue.end(), &me);
                if (queued != in->writeQueue.end()) {
                    in->writeQueue.erase(queued);
                    errno = ETIMEDOUT;
                    return -1;
                }
            }
            continue;
        }
        in->combining = true;
        std::vector<PendingWrite *> &batch = in->writing;
        batch.swap(in->writeQueue);
        lock.unlock();
        writeBatch(xa, batch);
        lock.lock();
        for (PendingWrite *w : batch) w->done = true;
        batch.clear();
        in->combining = false;
        in->writeDone.notify_all();  // the next writer with a queued message takes over
    }
    if (me.timedOut) errno = ETIMEDOUT;  // the batch may have been written by another thread
    return me.result;
}

// True for a frame that invokes a method of the broker (its type byte follows the length field
// and the flags).
bool isRequest(const struct iovec *iov, int iovcnt) {
    return iovcnt > 0 && iov[0].iov_len > 12 &&
           static_cast<const char *>(iov[0].iov_base)[12] == MSG_TYPE_INVOKE;
}

bool writeQueueBuffer(Access *xa, const struct iovec *iov, int iovcnt) {
    size_t len = 0;
    for (int i = 0; i < iovcnt; ++i) len += iov[i].iov_len;
    try {
        // No deadline of its own: its messages time out by their answers, its callers by room.
        return combinedTcpWrite(xa, iov, iovcnt, Clock::time_point::max()) == static_cast<ssize_t>(len);
    } catch (...) {
        return false;  // out of memory for the queue: the buffer was not written
    }
}

// The vectored write of this object (qvengine::attachOwner): one message in pieces.
ssize_t writevPlain(void *userP, const int fd, const struct iovec *iov, int iovcnt) {
    Access *xa = static_cast<Access *>(userP);
    Internal *in = xa->internalP;
    qvengine::Channel *channel = channelFor(in, fd);
    if (channel != nullptr && channel == in->tcp.get()) {
        // A request goes out behind the frames queued before it (publishOneway, publishAsync);
        // answers to the broker (pings, updates) keep no order with them and wait for nobody.
        const Clock::time_point deadline = writeDeadline(xa);
        if (in->async != nullptr && isRequest(iov, iovcnt) &&
            !in->async->writeAccepted(millisUntil(deadline))) {
            errno = ETIMEDOUT;
            return -1;
        }
        try {
            return combinedTcpWrite(xa, iov, iovcnt, deadline);
        } catch (...) {
            return -1;  // out of memory for the queue: the message was not written
        }
    }
    // Datagrams (one message each) and refused descriptors.
    return lockedWrite(xa, fd, [&](int udpTarget) { return qvengine::writeAll(udpTarget, iov, iovcnt); });
}

ssize_t writenPlain(void *userP, const int fd, const char *ptr, const size_t nbytes) {
    struct iovec iov;
    iov.iov_base = const_cast<char *>(ptr);
    iov.iov_len = nbytes;
    if (nbytes == 0)
        return lockedWrite(static_cast<Access *>(userP), fd,
                           [&](int target) { return writen(target, ptr, nbytes); });
    return writevPlain(userP, fd, &iov, 1);
}

constexpr size_t kReadAhead = 64 * 1024;

// A receive through the socket's own channel (its TLS session or plain TCP), without a look-up
// by descriptor number; a number that is none of this object's sockets is read as it is.
ssize_t receiveOn(Internal *in, int fd, void *buf, size_t size) {
    if (const qvengine::Channel *channel = channelFor(in, fd))
        return qvengine::receive(*channel, fd, buf, size, -1);
    return qvengine::receive(fd, buf, size);
}

// readn through the read-ahead buffer: the same result and progress reports, fewer receives.
ssize_t bufferedReadn(Internal *in, int fd, char *ptr, size_t nbytes, QuelvarNumReadFunc fpNumRead,
                      void *userP2) {
    if (fd != in->readFd) {  // buffered bytes belong to the previous socket
        in->readFd = fd;
        in->readPos = in->readEnd = 0;
    }
    if (in->readBuf.size() < kReadAhead) in->readBuf.resize(kReadAhead);
    const bool progress = fpNumRead != nullptr && nbytes > 10;
    if (progress) fpNumRead(userP2, 0, nbytes);
    size_t got = 0;
    while (got < nbytes) {
        if (in->readPos < in->readEnd) {
            const size_t take = std::min(nbytes - got, in->readEnd - in->readPos);
            std::memcpy(ptr + got, in->readBuf.data() + in->readPos, take);
            in->readPos += take;
            got += take;
        } else if (nbytes - got >= kReadAhead) {  // a large body goes straight to its buffer
            const ssize_t n = receiveOn(in, fd, ptr + got, nbytes - got);
            if (n <= 0) break;
            countBytes(in->stats->bytesReceived, static_cast<uint64_t>(n));
            got += static_cast<size_t>(n);
        } else {
            const ssize_t n = receiveOn(in, fd, in->readBuf.data(), in->readBuf.size());
            if (n <= 0) break;
            countBytes(in->stats->bytesReceived, static_cast<uint64_t>(n));
            in->readPos = 0;
            in->readEnd = static_cast<size_t>(n);
            continue;
        }
        if (progress) fpNumRead(userP2, got, nbytes);
    }
    return static_cast<ssize_t>(got);
}

ssize_t readnPlain(void *userP, const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead,
                   void *userP2) {
    Access *xa = static_cast<Access *>(userP);
    return lockedRead(xa, nbytes,
                      [&]() { return bufferedReadn(xa->internalP, fd, ptr, nbytes, fpNumRead, userP2); });
}

}  // namespace qvaccess
