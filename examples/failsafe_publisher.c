// SPDX-License-Identifier: Apache-2.0
/*
 * failsafe_publisher: publishes one message a second through the fail-safe client and prints
 * every change of the connection state. Stop the broker while it runs: the next publish fails,
 * the state turns POLLING, and once the broker is back the client logs in again on its own
 * (POLLING -> SOCKALIVE -> LOGGEDINALIVE) and the publishes go through again.
 *
 *   failsafe_publisher [count] [-setting value ...]
 *
 * count: number of messages to publish (default: until Ctrl-C). Settings, for example:
 *   -dispatch/connection/plugin/socket/hostname 127.0.0.1 -dispatch/connection/plugin/socket/port 7607
 *   -dispatch/connection/pingInterval 2000 -dispatch/connection/delay 1000 -logLevel ERROR
 */
#include "QuelvarAccess.h"
#include "QuelvarQos.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stopRequested = 0;

static void onSignal(int sig) {
    (void)sig;
    stopRequested = 1;
}

/* Runs on the thread that noticed the change: this one, or the client's timer thread. */
static void onConnectionState(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState,
                              QuelvarException *exception, void *userData) {
    (void)xa;
    (void)userData;
    if (exception != NULL && exception->errorCode[0] != '\0') {
        printf("[state] %s -> %s (%s)\n", connectionStateToStr(oldState), connectionStateToStr(newState),
               exception->errorCode);
    } else {
        printf("[state] %s -> %s\n", connectionStateToStr(oldState), connectionStateToStr(newState));
    }
    fflush(stdout);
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

    /* The settings vector: the program name, then everything after the count. It must outlive the
     * client object. */
    int settingsArgc = 1 + (argc - first);
    const char **settingsArgv = (const char **)calloc((size_t)settingsArgc + 1, sizeof(char *));
    if (settingsArgv == NULL) return 1;
    settingsArgv[0] = argv[0];
    for (int i = first; i < argc; i++) settingsArgv[1 + i - first] = argv[i];

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    QuelvarAccess *xa = getQuelvarAccess(settingsArgc, settingsArgv);
    if (xa == NULL) {
        fprintf(stderr, "Out of memory\n");
        free(settingsArgv);
        return 1;
    }
    xa->registerConnectionListener(xa, onConnectionState, NULL);

    QuelvarException ex;
    char *login = quelvarLoginQos("failsafe-publisher", "secret"); /* every value escaped */
    ConnectQos *connectQos = createQuelvarQos(login);              /* a copy of the text */
    quelvarFree(login);
    ConnectReturnQos *connectReturnQos = xa->connect(xa, connectQos, NULL, &ex);
    freeQuelvarQos(connectQos);
    if (connectReturnQos == NULL) {
        /* Not fatal in fail-safe mode: the client keeps polling until the broker is there. */
        printf("connect failed: %s %s\n", ex.errorCode, ex.message);
    }
    freeQuelvarReturnQos(connectReturnQos);

    char *key = quelvarKeyOid("failsafe.demo");
    for (long i = 1; key != NULL && !stopRequested && (count < 0 || i <= count); i++) {
        char content[64];
        snprintf(content, sizeof(content), "message #%ld", i);
        MsgUnit msgUnit;
        memset(&msgUnit, 0, sizeof(msgUnit));
        msgUnit.key = key;
        msgUnit.content = content;
        msgUnit.contentLen = strlen(content);
        msgUnit.qos = "<qos/>";
        PublishReturnQos *publishReturnQos = xa->publish(xa, &msgUnit, &ex);
        if (publishReturnQos != NULL) {
            printf("published %s\n", content);
        } else {
            printf("publish of %s failed: %s\n", content, ex.errorCode);
        }
        fflush(stdout);
        freeQuelvarReturnQos(publishReturnQos);
        if (count < 0 || i < count) sleepMillis(1000);
    }

    quelvarFree(key);
    if (xa->isConnected(xa) && !xa->disconnect(xa, NULL, &ex))
        printf("disconnect failed: %s\n", ex.errorCode);
    freeQuelvarAccess(xa);
    free(settingsArgv);
    return 0;
}
