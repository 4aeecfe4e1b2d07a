// SPDX-License-Identifier: Apache-2.0
// What the full client tells the connection beyond its public record: which hooks and write
// function are its own. While the connection's members still point at them, the connection
// neither copies the payload for the pre-send hook (the owner's hook does not read it) nor
// flattens header and payload into one buffer: it hands the pieces to the owner's vectored
// write. An application that installs hooks or write functions of its own gets the documented
// contract as before. Defined in QuelvarConnectionUnparsed.cpp. Internal: not installed, not
// exported.
#ifndef QUELVAR_CLIENT_CONNECTIONLINK_H
#define QUELVAR_CLIENT_CONNECTIONLINK_H

#include "QuelvarConnectionUnparsed.h"

#include <sys/types.h>
#include <sys/uio.h>

namespace qvengine {

// Writes one whole message given as iovcnt pieces to fd; the result as QuelvarWriteToSocketFunc.
typedef ssize_t (*VectorWriteFunc)(void *userP, int fd, const struct iovec *iov, int iovcnt);

// Call before the connection sends; ownWrite is the function installed in writeToSocket whose
// vectored form ownWriteV is (same user pointer).
void attachOwner(QuelvarConnectionUnparsed *conn, QuelvarConnectionUnparsedPreSendEvent ownPreSend,
                 QuelvarWriteToSocketFunc ownWrite, VectorWriteFunc ownWriteV);

}  // namespace qvengine

#endif  // QUELVAR_CLIENT_CONNECTIONLINK_H
