// SPDX-License-Identifier: Apache-2.0
#include "engine/Transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Channel.h"
#include "engine/quelvarTls.h"

namespace qvengine {

// Moves bytes over a broker socket, through the TLS session when its channel has one and with
// plain system calls otherwise. The functions that take only a descriptor look the secured channel
// up by its number and have no time limit, except for waitReadable; those that take a channel ask
// it directly. Writes end in plainWriteAll or secureWriteAll. Bounded plain calls try the socket
// first without blocking, and poll only for the time left until a deadline fixed at the start, so
// retries do not extend the limit.
ssize_t plainWriteAll(int fd, const struct iovec *iov, int iovcnt, int timeoutMs);

namespace {

// A TLS record holds at most 16 KB: smaller pieces are gathered up to that, so that a header and
// its payload travel in one record instead of one each; larger ones go out from where they are.
constexpr size_t kRecord = 16 * 1024;

ssize_t secureWriteAllOrThrow(Channel *channel, const struct iovec *iov, int iovcnt, int timeoutMs) {
    qvtls::Session *tls = channel->tls();
    // Held for the whole message, since the pieces go out in several session writes and another
    // writer's bytes must not land between them.
    std::lock_guard<std::mutex> lock(channel->tlsWriteMutex());
    const qvtls::Deadline deadline(timeoutMs);
    // Kept per thread to reuse its memory. It is cleared first because a write that failed earlier
    // returns with its bytes still inside.
    thread_local std::string gather;
    gather.clear();
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        const char *base = static_cast<const char *>(iov[i].iov_base);
        const size_t len = iov[i].iov_len;
        total += len;
        if (len >= kRecord) {
            // What was gathered comes earlier in the message, so it has to leave before the large
            // piece does.
            if (!gather.empty() && !tls->writeAll(gather.data(), gather.size(), deadline)) return -1;
            gather.clear();
            if (!tls->writeAll(base, len, deadline)) return -1;
            continue;
        }
        gather.append(base, len);
        // A header of 100 bytes and a payload of 16000 stay below 16384 and leave together after
        // the loop; with a payload of 16300 the sum is 16400 and is written here.
        if (gather.size() >= kRecord) {
            if (!tls->writeAll(gather.data(), gather.size(), deadline)) return -1;
            gather.clear();
        }
    }
    if (!gather.empty() && !tls->writeAll(gather.data(), gather.size(), deadline)) return -1;
    if (gather.capacity() > 4 * kRecord) std::string().swap(gather);
    return static_cast<ssize_t>(total);
}

// Callers hold locks and sit below the C boundary: running out of memory is a failed write.
ssize_t secureWriteAll(Channel *channel, const struct iovec *iov, int iovcnt, int timeoutMs = -1) {
    try {
        return secureWriteAllOrThrow(channel, iov, iovcnt, timeoutMs);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

ssize_t secureReceive(qvtls::Session *tls, void *buf, size_t size, int timeoutMs) {
    try {
        return tls->read(buf, size, qvtls::Deadline(timeoutMs));
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

// Waits up to timeoutMs for the wanted event; 1 ready (or failed: the call tells), 0 timed out,
// -1 interrupted.
int waitFor(int fd, short events, int timeoutMs) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
    const int rc = ::poll(&pfd, 1, timeoutMs);
    // An error other than a signal counts as ready, so that the caller's next system call runs and
    // reports it.
    if (rc < 0) return errno == EINTR ? -1 : 1;
    return rc > 0 ? 1 : 0;
}

}  // namespace

ssize_t receive(int fd, void *buf, size_t size) {
    if (std::shared_ptr<Channel> secured = Channel::findSecured(fd)) {
        try {
            return secured->tls()->read(buf, size);
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
    }
    ssize_t n;
    do {
        n = ::recv(fd, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

int waitReadable(int fd, int timeoutMs) {
    if (std::shared_ptr<Channel> secured = Channel::findSecured(fd)) {
        // Bytes the session has already taken off the socket no longer make it readable: poll
        // could wait for data that is already here.
        if (secured->tls()->hasBuffered()) return 1;
    }
    return waitFor(fd, POLLIN, timeoutMs);
}

int waitReadable(const Channel &channel, int fd, int timeoutMs) {
    if (qvtls::Session *tls = channel.tls()) {
        if (tls->hasBuffered()) return 1;
    }
    return waitFor(fd, POLLIN, timeoutMs);
}

ssize_t receive(const Channel &channel, int fd, void *buf, size_t size, int timeoutMs) {
    if (qvtls::Session *tls = channel.tls()) return secureReceive(tls, buf, size, timeoutMs);
    // No limit: the socket itself blocks, which saves the clock reads and the poll.
    if (timeoutMs < 0) {
        ssize_t n;
        do {
            n = ::recv(fd, buf, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    // Bytes that are there are taken at once; only a socket with nothing to read waits in poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const ssize_t n = ::recv(fd, buf, size, MSG_DONTWAIT);
        // Data, the end of the stream (0) and real errors return at once; only an empty socket or
        // a signal goes on.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        if (errno == EINTR) continue;
        // The rest is recomputed each round: with a limit of 500 ms, a poll interrupted after 200
        // ms is followed by one of about 300. Less than a whole millisecond counts as timed out,
        // and a limit of 0 means a single attempt.
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || waitFor(fd, POLLIN, static_cast<int>(std::min<long long>(left, INT_MAX))) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

ssize_t writeAll(Channel &channel, int fd, const struct iovec *iov, int iovcnt, int timeoutMs) {
    if (channel.tls() != nullptr) return secureWriteAll(&channel, iov, iovcnt, timeoutMs);
    return plainWriteAll(fd, iov, iovcnt, timeoutMs);
}

ssize_t writeAll(int fd, const struct iovec *iov, int iovcnt) {
    if (std::shared_ptr<Channel> secured = Channel::findSecured(fd))
        return secureWriteAll(secured.get(), iov, iovcnt);
    return plainWriteAll(fd, iov, iovcnt, -1);
}

// Returns the full total or the failing result, not how much went out before a failure: after -1
// part of the message may already be in the stream. With nothing to send it returns 0 without a
// system call.
ssize_t plainWriteAll(int fd, const struct iovec *iov, int iovcnt, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    // The pieces still to send; a partial send moves the start.
    struct iovec local[8];
    std::vector<struct iovec> heap;
    struct iovec *left = local;
    // The caller's array is const and a partial send changes entries, so a copy is worked on; up
    // to 8 pieces need no allocation.
    if (iovcnt > 8) {
        heap.assign(iov, iov + iovcnt);
        left = heap.data();
    } else {
        std::memcpy(local, iov, sizeof(struct iovec) * static_cast<size_t>(iovcnt));
    }
    int count = iovcnt;
    size_t sent = 0;
    while (sent < total) {
        struct msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        // One sendmsg takes at most IOV_MAX pieces; the others follow in later rounds.
        msg.msg_iov = left;
        msg.msg_iovlen = static_cast<size_t>(count < IOV_MAX ? count : IOV_MAX);
        // With a bound the send does not block: a full socket waits in poll for what is left.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (timeoutMs >= 0 ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && timeoutMs >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Inside this block left is the time in milliseconds and hides the pointer to the
            // pieces.
            const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count();
            if (left <= 0 ||
                waitFor(fd, POLLOUT, static_cast<int>(std::min<long long>(left, INT_MAX))) == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        if (n <= 0) return n;
        sent += static_cast<size_t>(n);
        size_t done = static_cast<size_t>(n);
        // Skips what was sent completely, then trims the piece cut in the middle. With pieces of
        // 10 and 100 bytes and 30 sent, the first is dropped, and the second starts 20 bytes
        // further with 80 left. The test of count keeps the loop from reading past the last piece.
        while (count > 0 && done >= left->iov_len) {
            done -= left->iov_len;
            ++left;
            --count;
        }
        if (count > 0) {
            left->iov_base = static_cast<char *>(left->iov_base) + done;
            left->iov_len -= done;
        }
    }
    return static_cast<ssize_t>(total);
}

}  // namespace qvengine
