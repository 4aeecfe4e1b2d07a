// SPDX-License-Identifier: Apache-2.0
/**
 * @file adapters/libuv.h
 * @brief runs an event client (QuelvarEventClient.h) on a libuv loop. Header only: include it in
 * one source file of a program that links libuv (Debian: libuv1-dev) and the library.
 *
 *     uv_loop_t *loop = uv_default_loop();
 *     QuelvarEventClient *c = quelvarEventClientCreate(argc, argv, &ex);
 *     if (quelvarLibuvAttach(c, loop) != 0) ...;
 *     quelvarEventClientConnect(c, qos, onUpdate, NULL, onLogin, NULL, &ex);
 *     uv_run(loop, UV_RUN_DEFAULT);   // returns once the client is freed and nothing else runs
 *
 * The adapter keeps one poll handle on the client's descriptor, started for the client's interest,
 * and one timer for its timeout, and follows both after every call of the client. Freeing the
 * client closes both handles: the loop then holds nothing of the client.
 *
 * Threads: the loop's thread only, like the client. Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_ADAPTERS_LIBUV_H
#define QUELVAR_ADAPTERS_LIBUV_H

#include "../QuelvarEventClient.h"

#include <stdio.h>
#include <stdlib.h>
#include <uv.h>

QUELVAR_EXTERN_C_BEGIN

/** What the libuv adapter keeps for one client; its own, released when the client is freed. */
typedef struct QuelvarLibuvAdapterStruct {
    QuelvarEventClient *client; /**< the client */
    uv_loop_t *loop;            /**< the loop */
    uv_poll_t *poll;            /**< on the client's descriptor; NULL while there is none */
    int fd;                     /**< the descriptor poll watches, -1 for none */
    int interest;               /**< the QUELVAR_EVENT_* bits poll is started for */
    uv_timer_t *timer;          /**< for the client's timeout */
} QuelvarLibuvAdapter;

/** Releases a handle's memory once libuv has closed it.
 * @param handle the handle */
static inline void quelvarLibuvFreeHandle(uv_handle_t *handle) {
    free(handle);
}

/** The poll handle's callback: lets the client process what happened.
 * @param poll the handle
 * @param status negative on a socket error
 * @param events UV_READABLE, UV_WRITABLE, UV_DISCONNECT */
static inline void quelvarLibuvOnPoll(uv_poll_t *poll, int status, int events) {
    QuelvarLibuvAdapter *a = (QuelvarLibuvAdapter *)poll->data;
    int ready = 0;
    if (status < 0) {
        /* libuv has stopped the handle: the client reads the reason itself, and the next watch
           call starts the handle again for what the client then wants. */
        ready = a->interest;
        a->interest = 0;
    }
    if ((events & (UV_READABLE | UV_DISCONNECT)) != 0) ready |= QUELVAR_EVENT_READ;
    if ((events & UV_WRITABLE) != 0) ready |= QUELVAR_EVENT_WRITE;
    quelvarEventClientProcess(a->client, ready); /* may free the client, and with it a */
}

/** The timer's callback.
 * @param timer the handle */
static inline void quelvarLibuvOnTimer(uv_timer_t *timer) {
    QuelvarLibuvAdapter *a = (QuelvarLibuvAdapter *)timer->data;
    quelvarEventClientProcess(a->client, 0);
}

/** Stops and closes the poll handle, if any.
 * @param a the adapter */
static inline void quelvarLibuvDropPoll(QuelvarLibuvAdapter *a) {
    if (a->poll == NULL) return;
    uv_poll_stop(a->poll);
    uv_close((uv_handle_t *)a->poll, quelvarLibuvFreeHandle);
    a->poll = NULL;
    a->fd = -1;
    a->interest = 0;
}

/** The client's watch function (QuelvarEventWatchFp).
 * @param userData the adapter
 * @param fd the descriptor, -1 for none
 * @param interest QUELVAR_EVENT_* bits
 * @param timeoutMillis -1 for none */
static inline void quelvarLibuvWatch(void *userData, int fd, int interest, long timeoutMillis) {
    QuelvarLibuvAdapter *a = (QuelvarLibuvAdapter *)userData;
    if (fd != a->fd) {
        quelvarLibuvDropPoll(a);
        if (fd >= 0) {
            a->poll = (uv_poll_t *)malloc(sizeof(uv_poll_t));
            if (a->poll == NULL || uv_poll_init_socket(a->loop, a->poll, fd) != 0) {
                free(a->poll);
                a->poll = NULL;
                fprintf(stderr, "quelvarLibuvAttach: cannot watch descriptor %d\n", fd);
            } else {
                a->poll->data = a;
                a->fd = fd;
            }
        }
    }
    if (a->poll != NULL && interest != a->interest) {
        const int uvEvents = ((interest & QUELVAR_EVENT_READ) != 0 ? UV_READABLE | UV_DISCONNECT : 0) |
                             ((interest & QUELVAR_EVENT_WRITE) != 0 ? UV_WRITABLE : 0);
        a->interest = interest;
        if (uvEvents != 0)
            uv_poll_start(a->poll, uvEvents, quelvarLibuvOnPoll);
        else
            uv_poll_stop(a->poll);
    }
    if (timeoutMillis < 0)
        uv_timer_stop(a->timer);
    else
        uv_timer_start(a->timer, quelvarLibuvOnTimer, (uint64_t)timeoutMillis, 0);
}

/** The client's detach function (QuelvarEventDetachFp): closes both handles.
 * @param userData the adapter */
static inline void quelvarLibuvDetach(void *userData) {
    QuelvarLibuvAdapter *a = (QuelvarLibuvAdapter *)userData;
    quelvarLibuvDropPoll(a);
    uv_timer_stop(a->timer);
    uv_close((uv_handle_t *)a->timer, quelvarLibuvFreeHandle);
    free(a);
}

/** Runs the client on the loop until the client is freed.
 * @param c the client
 * @param loop the libuv loop
 * @return 0 on success; -1 with the reason on standard error (no memory, a loop already attached) */
static inline int quelvarLibuvAttach(QuelvarEventClient *c, uv_loop_t *loop) {
    QuelvarException ex;
    QuelvarLibuvAdapter *a = (QuelvarLibuvAdapter *)calloc(1, sizeof(QuelvarLibuvAdapter));
    if (c == NULL || loop == NULL || a == NULL) {
        fprintf(stderr, "quelvarLibuvAttach: %s\n", a == NULL ? "out of memory" : "no client or no loop");
        free(a);
        return -1;
    }
    a->client = c;
    a->loop = loop;
    a->fd = -1;
    a->timer = (uv_timer_t *)malloc(sizeof(uv_timer_t));
    if (a->timer == NULL || uv_timer_init(loop, a->timer) != 0) {
        fprintf(stderr, "quelvarLibuvAttach: cannot make a timer\n");
        free(a->timer);
        free(a);
        return -1;
    }
    a->timer->data = a;
    if (!quelvarEventClientWatch(c, quelvarLibuvWatch, quelvarLibuvDetach, a, &ex)) {
        fprintf(stderr, "quelvarLibuvAttach: %s\n", ex.message);
        uv_close((uv_handle_t *)a->timer, quelvarLibuvFreeHandle);
        free(a);
        return -1;
    }
    return 0;
}

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_ADAPTERS_LIBUV_H */
