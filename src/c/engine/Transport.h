// SPDX-License-Identifier: Apache-2.0
// Byte I/O on a broker socket descriptor, the one place where the library's own write and read
// paths touch the system calls. A transport other than plain TCP (TLS, say) replaces these two
// functions for its channel; everything above them deals in whole frames. Internal: not
// installed, not exported.
//
// A socket whose channel carries a TLS session (Channel::secure) is written and read through the
// session by the same functions, so every path of the library encrypts without knowing it.
//
// Threads: stateless; the caller serialises writes (and reads) of one socket.
#ifndef QUELVAR_ENGINE_TRANSPORT_H
#define QUELVAR_ENGINE_TRANSPORT_H

#include <sys/types.h>
#include <sys/uio.h>

namespace qvengine {

// Sends all iovcnt pieces (one datagram on UDP) with as few system calls as the socket allows,
// never raising SIGPIPE and resuming after a signal. Returns the total, or the failing send's
// result (-1 or 0) when the socket failed, as writen does.
ssize_t writeAll(int fd, const struct iovec *iov, int iovcnt);
// As recv(fd, buf, size, 0), resuming after a signal: bytes read, 0 at the end of the stream, -1.
ssize_t receive(int fd, void *buf, size_t size);
// Waits up to timeoutMs (-1: no limit) until fd has bytes to read: 1 ready (or failed, the read
// tells), 0 timed out, -1 interrupted. Bytes already inside a TLS session count as ready.
int waitReadable(int fd, int timeoutMs);

class Channel;

// The same on the channel the caller holds a use of (fd is that use's descriptor): the channel's
// own transport, its TLS session or plain TCP, with no look-up by descriptor number. timeoutMs
// bounds the call down to the system call (-1: no limit, and no poll before the system call):
// on time-out receive returns -1 and writeAll -1, with errno ETIMEDOUT, also when a TLS record
// stays cut in the middle or a TLS write cannot go on.
ssize_t receive(const Channel &channel, int fd, void *buf, size_t size, int timeoutMs);
ssize_t writeAll(Channel &channel, int fd, const struct iovec *iov, int iovcnt, int timeoutMs);
int waitReadable(const Channel &channel, int fd, int timeoutMs);

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_TRANSPORT_H
