/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A program that defines its own writen and readn, functions the library also exports, must not
 * have them called by the library: the library's calls to its own functions bind inside it. The
 * blocking connection logs in to a small peer on a free port; the peer must receive the login,
 * and neither of this program's functions may have been called.
 */
#define _POSIX_C_SOURCE 200809L
#include "QuelvarConnectionUnparsed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static volatile int ownWritenCalls;
static volatile int ownReadnCalls;

ssize_t writen(const int fd, const char *ptr, const size_t nbytes) {
    (void)fd;
    (void)ptr;
    (void)nbytes;
    ++ownWritenCalls;
    return -1;
}

ssize_t readn(const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead, void *userP2) {
    (void)fd;
    (void)ptr;
    (void)nbytes;
    (void)fpNumRead;
    (void)userP2;
    ++ownReadnCalls;
    return -1;
}

static int listener = -1;
static long peerBytes;

/* Accepts one connection, reads what the library sends until a pause, then hangs up. */
static void *peer(void *unused) {
    char buf[4096];
    struct timeval wait = {2, 0};
    int fd = accept(listener, NULL, NULL);
    ssize_t n;
    (void)unused;
    if (fd < 0) return NULL;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        peerBytes += n;
        wait.tv_sec = 0;
        wait.tv_usec = 200000;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    close(fd);
    return NULL;
}

int main(void) {
    struct sockaddr_in addr = {0};
    socklen_t len = sizeof addr;
    char port[16];
    const char *argv[] = {"OwnWritenTest", "-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                          "-dispatch/connection/plugin/socket/port", port, "-logLevel", "ERROR"};
    QuelvarConnectionUnparsed *conn;
    QuelvarException ex;
    pthread_t thread;
    char *ret;

    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&addr, &len) != 0) {
        perror("listener");
        return 1;
    }
    snprintf(port, sizeof port, "%d", ntohs(addr.sin_port));
    if (pthread_create(&thread, NULL, peer, NULL) != 0) return 1;

    conn = getQuelvarConnectionUnparsed((int)(sizeof argv / sizeof argv[0]), argv);
    if (conn == NULL) return 1;
    ret = conn->connect(conn, "<qos><session name='own-writen'/></qos>", &ex); /* the peer hangs up */
    quelvarFree(ret);
    pthread_join(thread, NULL);
    freeQuelvarConnectionUnparsed(&conn);
    close(listener);

    printf("peer received %ld bytes; own writen called %d times, own readn %d times\n", peerBytes,
           ownWritenCalls, ownReadnCalls);
    if (peerBytes <= 0) {
        printf("FAIL: the library sent nothing (connect said [%s] %s)\n", ex.errorCode, ex.message);
        return 1;
    }
    return ownWritenCalls == 0 && ownReadnCalls == 0 ? 0 : 1;
}
