// SPDX-License-Identifier: Apache-2.0
/*
 * publish_async: publishes a burst of messages with publishAsync, without waiting for each answer,
 * and counts the outcomes in the done function. flush() waits until every message is answered.
 *
 *   publish_async [count] -dispatch/connection/plugin/socket/port 7607 [-setting value ...]
 *
 * The done function runs once per accepted message, on a library thread, in publishing order.
 */
#include "QuelvarAccessUnparsed.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    atomic_long acknowledged; /* written by the library's completion thread, read by main */
    atomic_long failed;
} Outcomes;

static void onPublished(void *userData, const char *returnQos, const QuelvarException *exception) {
    Outcomes *o = (Outcomes *)userData;
    (void)returnQos; /* the broker's answer, valid during this call only */
    if (exception != NULL) {
        if (atomic_fetch_add(&o->failed, 1) == 0)
            fprintf(stderr, "first failure: [%s] %s\n", exception->errorCode, exception->message);
    } else {
        atomic_fetch_add(&o->acknowledged, 1);
    }
}

int main(int argc, char **argv) {
    long count = 1000;
    int first = 1;
    if (argc > 1 && argv[1][0] != '-') {
        count = strtol(argv[1], NULL, 10);
        first = 2;
    }
    if (count <= 0) {
        fprintf(stderr, "usage: %s [count] [-setting value ...]\n", argv[0]);
        return 2;
    }
    /* The settings: the program name, then everything after the count; kept until the end. */
    argv[first - 1] = argv[0];
    QuelvarAccessUnparsed *xa =
        getQuelvarAccessUnparsed(argc - first + 1, (const char *const *)&argv[first - 1]);
    if (xa == NULL) return 1;

    QuelvarException ex;
    char *ret = xa->connect(xa, "<qos></qos>", NULL, &ex);
    if (ret == NULL) {
        fprintf(stderr, "connect failed: [%s] %s\n", ex.errorCode, ex.message);
        freeQuelvarAccessUnparsed(xa);
        return 1;
    }
    quelvarFree(ret);

    Outcomes outcomes;
    atomic_init(&outcomes.acknowledged, 0);
    atomic_init(&outcomes.failed, 0);
    long accepted = 0;
    for (long i = 0; i < count; i++) {
        char content[64];
        snprintf(content, sizeof content, "async #%ld", i + 1);
        MsgUnit msg;
        memset(&msg, 0, sizeof msg);
        msg.key = "<key oid='example.async'/>";
        msg.content = content; /* copied into the write buffer: free to reuse at once */
        msg.contentLen = strlen(content);
        msg.qos = "<qos/>";
        if (!xa->publishAsync(xa, &msg, onPublished, &outcomes, &ex)) {
            fprintf(stderr, "publishAsync refused message %ld: [%s] %s\n", i + 1, ex.errorCode, ex.message);
            break;
        }
        accepted++;
    }
    int rc = 0;
    if (!xa->flush(xa, 10000, &ex)) {
        fprintf(stderr, "flush failed: [%s] %s\n", ex.errorCode, ex.message);
        rc = 1;
    }
    const long acknowledged = atomic_load(&outcomes.acknowledged);
    const long failed = atomic_load(&outcomes.failed);
    printf("%ld accepted, %ld acknowledged, %ld failed\n", accepted, acknowledged, failed);
    if (accepted != count || failed != 0 || acknowledged != accepted) rc = 1;

    if (!xa->disconnect(xa, NULL, &ex))
        fprintf(stderr, "disconnect failed: [%s] %s\n", ex.errorCode, ex.message);
    freeQuelvarAccessUnparsed(xa);
    return rc;
}
