// SPDX-License-Identifier: Apache-2.0
// Compression hooks of the socket stream. No compression library is built in: the initialisers
// refuse, so the connection never switches to compressed mode.
#include "socket/quelvarZlib.h"

#include <cstdio>

extern "C" {

int quelvar_initZlibWriter(QuelvarZlibWriteBuffers *zlibWriteBufP) {
    (void)zlibWriteBufP;
    std::fprintf(stderr, "No support for zlib is compiled, try with -DQUELVAR_ZLIB=1\n");
    return -1;
}

ssize_t quelvar_writenCompressed(QuelvarZlibWriteBuffers *zlibWriteBufP, const int fd, const char *ptr,
                                 const size_t nbytes) {
    (void)zlibWriteBufP;
    (void)fd;
    (void)ptr;
    (void)nbytes;
    return 0;
}

int quelvar_endZlibWriter(QuelvarZlibWriteBuffers *zlibWriteBufP) {
    (void)zlibWriteBufP;
    return -1;
}

int quelvar_initZlibReader(QuelvarZlibReadBuffers *zlibReadBufP) {
    (void)zlibReadBufP;
    return -1;
}

ssize_t quelvar_readnCompressed(QuelvarZlibReadBuffers *zlibReadBufP, int fd, char *ptr, size_t nbytes,
                                QuelvarNumReadFunc fpNumRead, void *userP2) {
    (void)zlibReadBufP;
    (void)fd;
    (void)ptr;
    (void)nbytes;
    (void)fpNumRead;
    (void)userP2;
    return 0;
}

int quelvar_endZlibReader(QuelvarZlibReadBuffers *zlibReadBufP) {
    (void)zlibReadBufP;
    return -1;
}

}  // extern "C"
