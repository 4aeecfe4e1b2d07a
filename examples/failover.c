// SPDX-License-Identifier: Apache-2.0
/*
 * failover: the fail-safe client with a list of brokers. It logs in to the first broker that
 * answers; when that one goes away it moves on to the next one of the list by itself, and the
 * program publishes there.
 *
 *   failover -dispatch/connection/servers HOST:PORT,HOST:PORT [-setting value ...]
 *
 * Stop the broker it logged in to while it waits: the listener prints the move.
 */
#define _POSIX_C_SOURCE 200809L
#include "QuelvarAccess.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int logins = 0; /* guarded by lock */

/* On the thread that noticed the change (this one or the timer thread), no library lock held.
 * With a list of brokers, the record of a login names the broker: "Logged in to broker H:P". */
static void onState(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState, QuelvarException *ex,
                    void *userData) {
    (void)xa;
    (void)userData;
    pthread_mutex_lock(&lock);
    printf("%s -> %s %s\n", connectionStateToStr(oldState), connectionStateToStr(newState),
           ex != NULL ? (ex->errorCode[0] != '\0' ? ex->errorCode : ex->message) : "");
    fflush(stdout);
    if (newState == QVCONSTATE_LOGGEDINALIVE) logins++;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

int main(int argc, char **argv) {
    /* The caller's settings first (the first one found wins), then quick pings and polls. */
    const char *defaults[] = {"-dispatch/connection/pingInterval", "200", "-dispatch/connection/delay",
                              "200"};
    const int n = (int)(sizeof defaults / sizeof defaults[0]);
    const char **settings = (const char **)calloc((size_t)(argc + n + 1), sizeof(char *));
    if (settings == NULL) return 1;
    for (int i = 0; i < argc; i++) settings[i] = argv[i];
    for (int i = 0; i < n; i++) settings[argc + i] = defaults[i];
    QuelvarAccess *xa = getQuelvarAccess(argc + n, settings);
    if (xa == NULL) {
        free(settings);
        return 1;
    }
    xa->registerConnectionListener(xa, onState, NULL);
    int rc = 1;
    QuelvarException ex;
    ConnectQos *login = createQuelvarQos("<qos/>"); /* no credentials: the broker decides */
    ConnectReturnQos *connected = xa->connect(xa, login, NULL, &ex);
    freeQuelvarQos(login);
    if (connected == NULL) {
        fprintf(stderr, "connect failed: [%s] %s\n", ex.errorCode, ex.message);
        goto done;
    }
    freeQuelvarReturnQos(connected);

    /* Wait (at most 60 s) for the second login: the client's own doing, on its timer thread. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&lock);
    while (logins < 2 && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    const int moved = logins >= 2;
    pthread_mutex_unlock(&lock);
    if (!moved) {
        fprintf(stderr, "no second login within 60 s\n");
        goto done;
    }

    MsgUnit msg;
    memset(&msg, 0, sizeof msg);
    msg.key = "<key oid='example.failover'/>";
    msg.content = "after the move";
    msg.contentLen = strlen(msg.content);
    msg.qos = "<qos/>";
    PublishReturnQos *published = xa->publish(xa, &msg, &ex);
    if (published == NULL) {
        fprintf(stderr, "publish failed: [%s] %s\n", ex.errorCode, ex.message);
        goto done;
    }
    freeQuelvarReturnQos(published);
    printf("published after the move\n");
    rc = 0;
    if (!xa->disconnect(xa, NULL, &ex))
        fprintf(stderr, "disconnect failed: [%s] %s\n", ex.errorCode, ex.message);
done:
    freeQuelvarAccess(xa);
    free(settings);
    return rc;
}
