// SPDX-License-Identifier: Apache-2.0
/*
 * subscriber: logs in to the broker, subscribes to one topic and prints every message it
 * receives until interrupted (Ctrl-C), then logs out.
 *
 *   subscriber -dispatch/connection/plugin/socket/hostname localhost \
 *              -dispatch/connection/plugin/socket/port 7607 -topic demo -user subscriber
 *
 * Settings may also come from environment variables of the same names. Run "publisher" with the
 * same topic to see messages arrive.
 */
#define _POSIX_C_SOURCE 200809L

#include "QuelvarAccessUnparsed.h"
#include "QuelvarQos.h"
#include "util/Properties.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t interrupted = 0;

static void onSignal(int sig) {
    (void)sig;
    interrupted = 1;
}

/* Runs on a thread of its own for every update (the default), so it only prints. */
static bool printUpdate(MsgUnitArr *msgUnitArr, void *userData, QuelvarException *exception) {
    size_t i;
    (void)userData;
    (void)exception;
    for (i = 0; i < msgUnitArr->len; ++i) {
        const MsgUnit *unit = &msgUnitArr->msgUnitArr[i];
        printf("update %s: '%.*s'\n", unit->key != NULL ? unit->key : "", (int)unit->contentLen,
               unit->content != NULL ? unit->content : "");
    }
    fflush(stdout);
    return true; /* answers the broker with "<qos/>" for every message */
}

int main(int argc, char **argv) {
    const char *const *args = (const char *const *)argv;
    Properties *props = createProperties(argc, (const char **)argv);
    QuelvarAccessUnparsed *xa;
    QuelvarException ex;
    struct sigaction sa;
    char *qos, *key;
    char *ret;
    int rc = 0;

    if (props == NULL) return 1;
    /* Built with every value escaped: any user name, password or topic is safe. */
    qos = quelvarLoginQos(props->getString(props, "user", "subscriber"),
                          props->getString(props, "passwd", "secret"));
    key = quelvarKeyOid(props->getString(props, "topic", "demo"));
    if (qos == NULL || key == NULL) {
        quelvarFree(qos);
        quelvarFree(key);
        freeProperties(props);
        return 1;
    }

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    xa = getQuelvarAccessUnparsed(argc, args);
    if (xa == NULL) {
        quelvarFree(qos);
        quelvarFree(key);
        freeProperties(props);
        return 1;
    }
    ret = xa->connect(xa, qos, printUpdate, &ex);
    if (ret == NULL) {
        fprintf(stderr, "connect failed: %s: %s\n", ex.errorCode, ex.message);
        rc = 1;
        goto done;
    }
    quelvarFree(ret);

    ret = xa->subscribe(xa, key, "<qos/>", &ex);
    if (ret == NULL) {
        fprintf(stderr, "subscribe failed: %s: %s\n", ex.errorCode, ex.message);
        rc = 1;
        goto done;
    }
    quelvarFree(ret);
    printf("Subscribed to %s, waiting for updates (Ctrl-C to stop) ...\n", key);
    fflush(stdout);

    while (!interrupted && xa->isConnected(xa)) {
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL); /* Ctrl-C cuts it short */
    }
    if (!interrupted) fprintf(stderr, "The broker closed the connection\n");

    if (xa->isConnected(xa) && !xa->disconnect(xa, "<qos/>", &ex))
        fprintf(stderr, "disconnect failed: %s: %s\n", ex.errorCode, ex.message);
done:
    freeQuelvarAccessUnparsed(xa);
    quelvarFree(qos);
    quelvarFree(key);
    freeProperties(props);
    return rc;
}
