// SPDX-License-Identifier: Apache-2.0
#include "engine/Transport.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace qvengine {

ssize_t writeAll(int fd, const struct iovec *iov, int iovcnt) {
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
