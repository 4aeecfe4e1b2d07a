// SPDX-License-Identifier: Apache-2.0
#include "engine/Transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Channel.h"
#include "engine/quelvarTls.h"

namespace qvengine {

namespace {

// A TLS record holds at most 16 KB: smaller pieces are gathered up to that, so that a header and
// its payload travel in one record instead of one each; larger ones go out from where they are.
constexpr size_t kRecord = 16 * 1024;

ssize_t secureWriteAllOrThrow(Channel *channel, const struct iovec *iov, int iovcnt) {
    qvtls::Session *tls = channel->tls();
    std::lock_guard<std::mutex> lock(channel->tlsWriteMutex());
    thread_local std::string gather;
    gather.clear();
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        const char *base = static_cast<const char *>(iov[i].iov_base);
        const size_t len = iov[i].iov_len;
        total += len;
        if (len >= kRecord) {
            if (!gather.empty() && !tls->writeAll(gather.data(), gather.size())) return -1;
            gather.clear();
            if (!tls->writeAll(base, len)) return -1;
            continue;
        }
        gather.append(base, len);
        if (gather.size() >= kRecord) {
            if (!tls->writeAll(gather.data(), gather.size())) return -1;
            gather.clear();
        }
    }
    if (!gather.empty() && !tls->writeAll(gather.data(), gather.size())) return -1;
    if (gather.capacity() > 4 * kRecord) std::string().swap(gather);
    return static_cast<ssize_t>(total);
}

// Callers hold locks and sit below the C boundary: running out of memory is a failed write.
ssize_t secureWriteAll(Channel *channel, const struct iovec *iov, int iovcnt) {
    try {
        return secureWriteAllOrThrow(channel, iov, iovcnt);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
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
        if (secured->tls()->hasBuffered()) return 1;
    }
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    const int rc = ::poll(&pfd, 1, timeoutMs);
    if (rc < 0) return errno == EINTR ? -1 : 1;
    return rc > 0 ? 1 : 0;
}

ssize_t writeAll(int fd, const struct iovec *iov, int iovcnt) {
    if (std::shared_ptr<Channel> secured = Channel::findSecured(fd))
        return secureWriteAll(secured.get(), iov, iovcnt);
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    // The pieces still to send; a partial send moves the start.
    struct iovec local[8];
    std::vector<struct iovec> heap;
    struct iovec *left = local;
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
        msg.msg_iov = left;
        msg.msg_iovlen = static_cast<size_t>(count < IOV_MAX ? count : IOV_MAX);
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        sent += static_cast<size_t>(n);
        size_t done = static_cast<size_t>(n);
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
