/* SPDX-License-Identifier: Apache-2.0 */
/*
 * failsafe_subscriber: subscribes to one topic through the fail-safe client and prints every
 * update and every change of the connection state. Restart the broker while it runs: the client
 * logs in again by itself and, with -dispatch/connection/resubscribe true (which this program
 * sets unless the command line says otherwise), subscribes again before it reports the new login,
 * so the updates keep coming without any code of its own.
 *
 *   failsafe_subscriber [count] [-setting value ...]
 *
 * count: number of updates to wait for (default: until Ctrl-C). It subscribes to the oid
 * "failsafe.demo". Settings, for example:
 *   -dispatch/connection/plugin/socket/hostname 127.0.0.1 -dispatch/connection/plugin/socket/port 7607
 *   -dispatch/connection/pingInterval 500 -dispatch/connection/delay 200 -logLevel ERROR
 */
#define _POSIX_C_SOURCE 200809L
#include "QuelvarAccess.h"
#include "QuelvarQos.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile sig_atomic_t stopRequested = 0;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static long updates = 0; /* guarded by lock */

static void onSignal(int sig) {
    (void)sig;
    stopRequested = 1;
}

/* Runs on the thread that noticed the change: this one, or the client's timer thread. The record
 * belongs to a QuelvarConnectionChange, which tells a first login from a later one. */
static void onState(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState, QuelvarException *exception,
                    void *userData) {
    const QuelvarConnectionChange *change = (const QuelvarConnectionChange *)exception;
    (void)xa;
    (void)userData;
    printf("[state] %s -> %s%s%s\n", connectionStateToStr(oldState), connectionStateToStr(newState),
           change->loginAfterLoss ? " (again)" : "", exception->errorCode[0] != '\0' ? " error" : "");
    fflush(stdout);
}

/* Runs on a library thread; userData is the current client object (not used here). */
static bool onUpdate(MsgUnitArr *arr, void *userData, QuelvarException *exception) {
    (void)userData;
    (void)exception;
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < arr->len; ++i) {
        printf("[update] %.*s\n", (int)arr->msgUnitArr[i].contentLen, arr->msgUnitArr[i].content);
        ++updates;
    }
    fflush(stdout);
    pthread_cond_signal(&arrived);
    pthread_mutex_unlock(&lock);
    return true;
}

int main(int argc, char **argv) {
    long count = -1; /* forever */
    int first = 1;
    if (argc > 1 && argv[1][0] != '-') {
        char *end = NULL;
        count = strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || count <= 0) {
            fprintf(stderr, "usage: %s [count] [-setting value ...]\n", argv[0]);
            return 2;
        }
        first = 2;
    }
    /* The settings: the command line's first (the first value of a key wins), then this program's
     * own default. The vector must outlive the client object. */
    int settingsArgc = 1 + (argc - first) + 2;
    const char **settingsArgv = (const char **)calloc((size_t)settingsArgc + 1, sizeof(char *));
    if (settingsArgv == NULL) return 1;
    settingsArgv[0] = argv[0];
    for (int i = first; i < argc; ++i) settingsArgv[1 + i - first] = argv[i];
    settingsArgv[settingsArgc - 2] = "-dispatch/connection/resubscribe";
    settingsArgv[settingsArgc - 1] = "true";

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    QuelvarAccess *xa = getQuelvarAccess(settingsArgc, settingsArgv);
    if (xa == NULL) {
        free(settingsArgv);
        return 1;
    }
    xa->registerConnectionListener(xa, onState, NULL);

    QuelvarException ex;
    ConnectQos *qos = createQuelvarQos("<qos/>"); /* no credentials: the broker decides */
    ConnectReturnQos *ret = xa->connect(xa, qos, onUpdate, &ex);
    freeQuelvarQos(qos);
    int status = 0;
    if (ret == NULL) {
        fprintf(stderr, "connect failed: [%s] %s\n", ex.errorCode, ex.message);
        status = 1;
    } else {
        freeQuelvarReturnQos(ret);                  /* it holds the secret session id: don't print it */
        char *oid = quelvarKeyOid("failsafe.demo"); /* <key oid='failsafe.demo'/>, escaped */
        Key *key = createQuelvarKey(oid);
        quelvarFree(oid);
        SubscribeReturnQos *sub = xa->subscribe(xa, key, NULL, &ex);
        freeQuelvarKey(key);
        if (sub == NULL) {
            fprintf(stderr, "subscribe failed: [%s] %s\n", ex.errorCode, ex.message);
            status = 1;
        } else {
            printf("[subscribed] failsafe.demo\n");
            fflush(stdout);
        }
        freeQuelvarReturnQos(sub);
    }

    /* Wait for the updates (or a signal), waking every 100 ms to look at the signal flag. */
    pthread_mutex_lock(&lock);
    while (status == 0 && !stopRequested && (count < 0 || updates < count)) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100 * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&arrived, &lock, &until);
    }
    pthread_mutex_unlock(&lock);

    if (status == 0) xa->disconnect(xa, NULL, &ex);
    freeQuelvarAccess(xa); /* the listener may print once more while this runs */
    free(settingsArgv);
    return status;
}
