// SPDX-License-Identifier: Apache-2.0
/**
 * @file quelvarZlib.h
 * @brief the hooks where compression of the socket stream plugs in.
 *
 * This library is built without compression: the initialisers report failure (-1), which the
 * connection turns into a configuration error, so compressed mode is never entered; the transfer
 * functions move nothing and return 0.
 *
 * Ownership: the buffer records belong to the caller; nothing is allocated here.
 * NULL: every hook accepts a NULL buffer record.
 * Threads: stateless; any thread.
 */
#ifndef QUELVAR_SOCKET_QUELVARZLIB_H
#define QUELVAR_SOCKET_QUELVARZLIB_H

#include "../util/basicDefs.h"

#include <stddef.h>
#include <sys/types.h>

QUELVAR_EXTERN_C_BEGIN

/** State of a compressing writer (this build has no compression: only the debug flag). */
typedef struct QuelvarZlibWriteBuffersStruct {
    int debug;             /**< 1 when the owner's log level is DUMP */
} QuelvarZlibWriteBuffers; /**< see QuelvarZlibWriteBuffersStruct */

/** State of a decompressing reader (this build has no compression: only the debug flag). */
typedef struct QuelvarZlibReadBuffersStruct {
    int debug;            /**< 1 when the owner's log level is DUMP */
} QuelvarZlibReadBuffers; /**< see QuelvarZlibReadBuffersStruct */

/** Starts a compressing writer; this build has none.
 * @param zlibWriteBufP the writer's state
 * @return -1, after printing "No support for zlib is compiled, ..." on standard error */
QUELVAR_API int quelvar_initZlibWriter(QuelvarZlibWriteBuffers *zlibWriteBufP);
/** Writes compressed bytes; this build has no compression and writes nothing.
 * @param zlibWriteBufP the writer's state
 * @param fd the socket
 * @param ptr the bytes
 * @param nbytes number of bytes
 * @return 0 */
QUELVAR_API ssize_t quelvar_writenCompressed(QuelvarZlibWriteBuffers *zlibWriteBufP, const int fd,
                                             const char *ptr, const size_t nbytes);
/** Ends a compressing writer.
 * @param zlibWriteBufP the writer's state
 * @return -1 (no compression in this build) */
QUELVAR_API int quelvar_endZlibWriter(QuelvarZlibWriteBuffers *zlibWriteBufP);
/** Starts a decompressing reader; this build has none.
 * @param zlibReadBufP the reader's state
 * @return -1, after a line on standard error */
QUELVAR_API int quelvar_initZlibReader(QuelvarZlibReadBuffers *zlibReadBufP);
/** Reads decompressed bytes; this build has no compression and reads nothing.
 * @param zlibReadBufP the reader's state
 * @param fd the socket
 * @param ptr the buffer
 * @param nbytes bytes wanted
 * @param fpNumRead progress callback, may be NULL
 * @param userP2 passed to fpNumRead
 * @return 0 */
QUELVAR_API ssize_t quelvar_readnCompressed(QuelvarZlibReadBuffers *zlibReadBufP, int fd, char *ptr,
                                            size_t nbytes, QuelvarNumReadFunc fpNumRead, void *userP2);
/** Ends a decompressing reader.
 * @param zlibReadBufP the reader's state
 * @return -1 (no compression in this build) */
QUELVAR_API int quelvar_endZlibReader(QuelvarZlibReadBuffers *zlibReadBufP);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_SOCKET_QUELVARZLIB_H */
