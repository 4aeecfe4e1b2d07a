/*
 * quelvarZlib.h: the hooks where compression of the socket stream plugs in.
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

typedef struct QuelvarZlibWriteBuffersStruct {
    int debug; /* 1 when the owner's log level is DUMP */
} QuelvarZlibWriteBuffers;

typedef struct QuelvarZlibReadBuffersStruct {
    int debug; /* 1 when the owner's log level is DUMP */
} QuelvarZlibReadBuffers;

/* Prints "No support for zlib is compiled, ..." on standard error and returns -1. */
QUELVAR_API int quelvar_initZlibWriter(QuelvarZlibWriteBuffers *zlibWriteBufP);
QUELVAR_API ssize_t quelvar_writenCompressed(QuelvarZlibWriteBuffers *zlibWriteBufP, const int fd,
                                             const char *ptr, const size_t nbytes);
QUELVAR_API int quelvar_endZlibWriter(QuelvarZlibWriteBuffers *zlibWriteBufP);
QUELVAR_API int quelvar_initZlibReader(QuelvarZlibReadBuffers *zlibReadBufP);
QUELVAR_API ssize_t quelvar_readnCompressed(QuelvarZlibReadBuffers *zlibReadBufP, int fd, char *ptr,
                                            size_t nbytes, QuelvarNumReadFunc fpNumRead, void *userP2);
QUELVAR_API int quelvar_endZlibReader(QuelvarZlibReadBuffers *zlibReadBufP);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_SOCKET_QUELVARZLIB_H */
