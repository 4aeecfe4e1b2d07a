// SPDX-License-Identifier: Apache-2.0
/**
 * @file adapters/libevent.h
 * @brief runs an event client (QuelvarEventClient.h) on a libevent base. Header only: include it
 * in one source file of a program that links libevent (Debian: libevent-dev) and the library.
 *
 *     struct event_base *base = event_base_new();
 *     QuelvarEventClient *c = quelvarEventClientCreate(argc, argv, &ex);
 *     if (quelvarLibeventAttach(c, base) != 0) ...;
 *     quelvarEventClientConnect(c, qos, onUpdate, NULL, onLogin, NULL, &ex);
 *     event_base_dispatch(base);
 *
 * The adapter keeps one event on the client's descriptor for its interest and one timer event
 * for its timeout, and follows both after every call of the client. Freeing the client frees both.
 *
 * Threads: the base's thread only, like the client. Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_ADAPTERS_LIBEVENT_H
#define QUELVAR_ADAPTERS_LIBEVENT_H

#include "../QuelvarEventClient.h"

#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>

QUELVAR_EXTERN_C_BEGIN

/** What the libevent adapter keeps for one client; its own, released when the client is freed. */
typedef struct QuelvarLibeventAdapterStruct {
    QuelvarEventClient *client; /**< the client */
    struct event_base *base;    /**< the base */
    struct event *io;           /**< on the client's descriptor; NULL while there is none */
    int fd;                     /**< the descriptor io watches, -1 for none */
    int interest;               /**< the QUELVAR_EVENT_* bits io waits for */
    struct event *timer;        /**< for the client's timeout */
} QuelvarLibeventAdapter;

/** The descriptor event's callback.
 * @param fd the descriptor
 * @param what EV_READ, EV_WRITE
 * @param arg the adapter */
static inline void quelvarLibeventOnIo(evutil_socket_t fd, short what, void *arg) {
    QuelvarLibeventAdapter *a = (QuelvarLibeventAdapter *)arg;
    (void)fd;
    quelvarEventClientProcess(a->client, ((what & EV_READ) != 0 ? QUELVAR_EVENT_READ : 0) |
                                             ((what & EV_WRITE) != 0 ? QUELVAR_EVENT_WRITE : 0));
}

/** The timer's callback.
 * @param fd unused
 * @param what unused
 * @param arg the adapter */
static inline void quelvarLibeventOnTimer(evutil_socket_t fd, short what, void *arg) {
    (void)fd;
    (void)what;
    quelvarEventClientProcess(((QuelvarLibeventAdapter *)arg)->client, 0);
}

/** The client's watch function (QuelvarEventWatchFp).
 * @param userData the adapter
 * @param fd the descriptor, -1 for none
 * @param interest QUELVAR_EVENT_* bits
 * @param timeoutMillis -1 for none */
static inline void quelvarLibeventWatch(void *userData, int fd, int interest, long timeoutMillis) {
    QuelvarLibeventAdapter *a = (QuelvarLibeventAdapter *)userData;
    if (fd != a->fd || interest != a->interest) {
        if (a->io != NULL) event_free(a->io);
        a->io = NULL;
        a->fd = fd;
        a->interest = interest;
        if (fd >= 0 && interest != 0) {
            const short what = (short)(((interest & QUELVAR_EVENT_READ) != 0 ? EV_READ : 0) |
                                       ((interest & QUELVAR_EVENT_WRITE) != 0 ? EV_WRITE : 0) | EV_PERSIST);
            a->io = event_new(a->base, fd, what, quelvarLibeventOnIo, a);
            if (a->io == NULL || event_add(a->io, NULL) != 0)
                fprintf(stderr, "quelvarLibeventAttach: cannot watch descriptor %d\n", fd);
        }
    }
    if (timeoutMillis < 0) {
        evtimer_del(a->timer);
    } else {
        struct timeval tv;
        tv.tv_sec = timeoutMillis / 1000;
        tv.tv_usec = (timeoutMillis % 1000) * 1000;
        evtimer_add(a->timer, &tv);
    }
}

/** The client's detach function (QuelvarEventDetachFp): frees both events.
 * @param userData the adapter */
static inline void quelvarLibeventDetach(void *userData) {
    QuelvarLibeventAdapter *a = (QuelvarLibeventAdapter *)userData;
    if (a->io != NULL) event_free(a->io);
    event_free(a->timer);
    free(a);
}

/** Runs the client on the base until the client is freed.
 * @param c the client
 * @param base the libevent base
 * @return 0 on success; -1 with the reason on standard error (no memory, a loop already attached) */
static inline int quelvarLibeventAttach(QuelvarEventClient *c, struct event_base *base) {
    QuelvarException ex;
    QuelvarLibeventAdapter *a = (QuelvarLibeventAdapter *)calloc(1, sizeof(QuelvarLibeventAdapter));
    if (c == NULL || base == NULL || a == NULL) {
        fprintf(stderr, "quelvarLibeventAttach: %s\n", a == NULL ? "out of memory" : "no client or no base");
        free(a);
        return -1;
    }
    a->client = c;
    a->base = base;
    a->fd = -1;
    a->timer = evtimer_new(base, quelvarLibeventOnTimer, a);
    if (a->timer == NULL) {
        fprintf(stderr, "quelvarLibeventAttach: cannot make a timer\n");
        free(a);
        return -1;
    }
    if (!quelvarEventClientWatch(c, quelvarLibeventWatch, quelvarLibeventDetach, a, &ex)) {
        fprintf(stderr, "quelvarLibeventAttach: %s\n", ex.message);
        event_free(a->timer);
        free(a);
        return -1;
    }
    return 0;
}

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_ADAPTERS_LIBEVENT_H */
