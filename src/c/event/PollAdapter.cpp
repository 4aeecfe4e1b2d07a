// SPDX-License-Identifier: Apache-2.0
#include "adapters/poll.h"

#include <poll.h>

#include <cerrno>
#include <climits>

// One turn of an event loop on poll: waits until the socket is ready or the client's next due time
// comes, then lets the client process what happened. Returns 1 when socket events were passed on,
// 0 when there were none or a signal interrupted the wait, and -1 for a null client or a failed
// poll.
extern "C" int quelvarEventClientRunOnce(QuelvarEventClient *c, long maxWaitMillis) {
    if (c == nullptr) return -1;
    const int fd = quelvarEventClientFd(c);
    const long due = quelvarEventClientTimeoutMillis(c);
    // The shorter wait counts, and a negative value sets no limit: due 200 with maxWaitMillis 1000
    // waits 200, due -1 waits 1000.
    long wait = due < 0             ? maxWaitMillis
                : maxWaitMillis < 0 ? due
                                    : (due < maxWaitMillis ? due : maxWaitMillis);
    if (fd < 0 && due < 0) return 0;  // nothing can happen: waiting would only hang
    if (wait > INT_MAX) wait = INT_MAX;
    const int interest = quelvarEventClientInterest(c);
    struct pollfd p;
    p.fd = fd;
    p.events = static_cast<short>(((interest & QUELVAR_EVENT_READ) != 0 ? POLLIN : 0) |
                                  ((interest & QUELVAR_EVENT_WRITE) != 0 ? POLLOUT : 0));
    p.revents = 0;
    const int n = poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(wait));
    if (n < 0) {
        if (errno != EINTR) return -1;
        return 0;
    }
    int events = 0;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) events |= QUELVAR_EVENT_READ;
    if ((p.revents & POLLOUT) != 0) events |= QUELVAR_EVENT_WRITE;
    // A failed connect shows as an error: the client reads the reason on either side.
    if ((p.revents & (POLLERR | POLLHUP)) != 0) events |= interest;
    quelvarEventClientProcess(c, events);
    return events != 0 ? 1 : 0;
}
