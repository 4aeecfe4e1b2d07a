// SPDX-License-Identifier: Apache-2.0
/*
 * offline_queue: the fail-safe client with an offline queue. While the broker is away, publish
 * keeps the messages in an SQLite file and answers "QUEUED"; after the client has logged in
 * again they go out, oldest first, before anything newer. The program subscribes to its own topic
 * with resubscribe on, so the subscription is made again after the restart (before the queue is
 * sent) and the queued messages come back to it as updates.
 *
 *   offline_queue QUEUE_FILE [-setting value ...]   for example -dispatch/connection/plugin/socket/port 7607
 *
 * Once it prints "waiting for the broker to go away", stop the broker; once it prints
 * "queued 3 messages", start the broker again on the same port.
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
static QVCONSTATE state = QVCONSTATE_UNDEF; /* guarded by lock */
static int logins = 0;                      /* guarded by lock */
static int updates = 0;                     /* guarded by lock */

/* On a library thread; the fail-safe client keeps it for every login. */
static bool onUpdate(MsgUnitArr *arr, void *userData, QuelvarException *ex) {
    (void)userData;
    (void)ex;
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < arr->len; i++) {
        printf("update: %.*s\n", (int)arr->msgUnitArr[i].contentLen, arr->msgUnitArr[i].content);
        updates++;
    }
    fflush(stdout);
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    return true;
}

static void onState(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState, QuelvarException *ex,
                    void *userData) {
    (void)xa;
    (void)oldState;
    (void)ex;
    (void)userData;
    pthread_mutex_lock(&lock);
    state = newState;
    if (newState == QVCONSTATE_LOGGEDINALIVE) logins++;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Waits (at most 60 s) until the state is `wanted` and there were at least `minLogins` logins. */
static int waitFor(QVCONSTATE wanted, int minLogins) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&lock);
    while ((state != wanted || logins < minLogins) &&
           pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    const int reached = state == wanted && logins >= minLogins;
    pthread_mutex_unlock(&lock);
    return reached;
}

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "usage: %s QUEUE_FILE [-setting value ...]\n", argv[0]);
        return 2;
    }
    /* The caller's settings first (the first one found wins), then the queue and quick polls. */
    const char *added[] = {"-dispatch/connection/offlineQueue",
                           argv[1],
                           "-dispatch/connection/resubscribe",
                           "true",
                           "-dispatch/connection/pingInterval",
                           "200",
                           "-dispatch/connection/delay",
                           "200",
                           "-dispatch/callback/plugin/socket/multiThreaded",
                           "false"};
    const int n = (int)(sizeof added / sizeof added[0]);
    const char **settings = (const char **)calloc((size_t)(argc + n), sizeof(char *));
    if (settings == NULL) return 1;
    settings[0] = argv[0];
    for (int i = 2; i < argc; i++) settings[i - 1] = argv[i];
    for (int i = 0; i < n; i++) settings[argc - 1 + i] = added[i];
    QuelvarAccess *xa = getQuelvarAccess(argc - 1 + n, settings);
    if (xa == NULL) {
        free(settings);
        return 1;
    }
    xa->registerConnectionListener(xa, onState, NULL);
    int rc = 1;
    QuelvarException ex;
    ConnectQos *login = createQuelvarQos("<qos/>"); /* no credentials: the broker decides */
    ConnectReturnQos *connected = xa->connect(xa, login, onUpdate, &ex);
    freeQuelvarQos(login);
    if (connected == NULL) {
        fprintf(stderr, "connect failed: [%s] %s\n", ex.errorCode, ex.message);
        goto done;
    }
    freeQuelvarReturnQos(connected);
    SubscribeKey *topic = createQuelvarKey("<key oid='example.offline'/>");
    SubscribeQos *onlyNew = createQuelvarQos("<qos><initialUpdate>false</initialUpdate></qos>");
    SubscribeReturnQos *subscribed = xa->subscribe(xa, topic, onlyNew, &ex);
    freeQuelvarKey(topic);
    freeQuelvarQos(onlyNew);
    if (subscribed == NULL) {
        fprintf(stderr, "subscribe failed: [%s] %s\n", ex.errorCode, ex.message);
        goto done;
    }
    freeQuelvarReturnQos(subscribed);
    printf("logged in; waiting for the broker to go away\n");
    fflush(stdout);
    if (!waitFor(QVCONSTATE_POLLING, 1)) {
        fprintf(stderr, "the broker did not go away within 60 s\n");
        goto done;
    }

    for (int i = 1; i <= 3; i++) {
        char content[32];
        snprintf(content, sizeof content, "queued #%d", i);
        MsgUnit msg;
        memset(&msg, 0, sizeof msg);
        msg.key = "<key oid='example.offline'/>";
        msg.content = content;
        msg.contentLen = strlen(content);
        msg.qos = "<qos/>";
        PublishReturnQos *ret = xa->publish(xa, &msg, &ex);
        if (ret == NULL) {
            fprintf(stderr, "publish failed: [%s] %s\n", ex.errorCode, ex.message);
            goto done;
        }
        if (strstr(ret->returnQos, "QUEUED") == NULL) fprintf(stderr, "not queued: %s\n", ret->returnQos);
        freeQuelvarReturnQos(ret);
    }
    printf("queued 3 messages; waiting for the broker to come back\n");
    fflush(stdout);
    /* After the new login: the subscription again, then the stored messages, oldest first. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&lock);
    while (updates < 3 && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    rc = updates >= 3 ? 0 : 1;
    pthread_mutex_unlock(&lock);
    if (rc != 0) {
        fprintf(stderr, "the queued messages did not come back within 60 s\n");
        goto done;
    }
    printf("the 3 queued messages arrived after the restart\n");
    if (!xa->disconnect(xa, NULL, &ex))
        fprintf(stderr, "disconnect failed: [%s] %s\n", ex.errorCode, ex.message);
done:
    freeQuelvarAccess(xa);
    free(settings);
    return rc;
}
