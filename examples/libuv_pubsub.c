/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A subscriber and a publisher in one libuv program, with no thread of the library's: the event
 * client logs in, subscribes to "uv.news", publishes COUNT messages to it and stops once every
 * update has come back, printing one line per update.
 *
 *     libuv_pubsub -dispatch/connection/plugin/socket/port 7607 [-count 5]
 */
#define _POSIX_C_SOURCE 200809L
#include "QuelvarEventClient.h"
#include "adapters/libuv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a subscriber and publisher as a chain of callbacks on one libuv loop. main starts the login
   and enters the loop; the login's answer triggers the subscribe, and the subscribe's answer
   triggers the publishes. Updates are counted as they arrive, and reaching the target count
   requests the logout, whose answer frees the client so that the loop can end. The struct lives on
   main's stack, is handed to the callbacks as userData and carries the counters that decide the
   exit code. */
typedef struct {
    QuelvarEventClient *client;
    int count;    /* messages to publish */
    int updates;  /* updates received */
    int failures; /* requests that failed */
} App;

static void failed(App *app, const char *what, const QuelvarException *error) {
    fprintf(stderr, "%s failed: [%s] %s\n", what, error->errorCode, error->message);
    ++app->failures;
}

static void published(void *userData, const char *result, const QuelvarException *error) {
    (void)result;
    if (error != NULL) failed((App *)userData, "publish", error);
}

/* Frees the client even when the logout failed, because the loop can't end while it exists. The
   NULL tells main that there is nothing left to free. */
static void loggedOut(void *userData, const char *result, const QuelvarException *error) {
    App *app = (App *)userData;
    (void)result;
    if (error != NULL) failed(app, "disconnect", error);
    quelvarEventClientFree(app->client); /* the loop ends: nothing of the client is left on it */
    app->client = NULL;
}

static bool onUpdate(MsgUnitArr *units, void *userData, QuelvarException *ex) {
    App *app = (App *)userData;
    QuelvarException e;
    size_t i;
    (void)ex;
    /* The counter runs on across batches: with 3 already counted, a batch of two prints as updates
       4 and 5. The explicit length means the content needs no terminating zero. */
    for (i = 0; i < units->len; ++i)
        printf("update %d: %.*s\n", ++app->updates, (int)units->msgUnitArr[i].contentLen,
               units->msgUnitArr[i].content);
    fflush(stdout);
    /* Equality, not >=, so updates beyond the count don't request a second logout. */
    if (app->updates == app->count && !quelvarEventClientDisconnect(app->client, NULL, loggedOut, app, &e))
        failed(app, "disconnect", &e);
    return true;
}

static void subscribed(void *userData, const char *result, const QuelvarException *error) {
    App *app = (App *)userData;
    QuelvarException e;
    int i;
    (void)result;
    if (error != NULL) {
        failed(app, "subscribe", error);
        return;
    }
    /* Starts only after the subscription is confirmed. The publishes don't wait for each other: a
       refused request is counted here, a later failure in published(). */
    for (i = 1; i <= app->count; ++i) {
        char content[32];
        MsgUnit unit;
        memset(&unit, 0, sizeof unit);
        snprintf(content, sizeof content, "news #%d", i);
        unit.key = "<key oid='uv.news'/>";
        unit.qos = "<qos/>";
        unit.content = content;
        unit.contentLen = strlen(content);
        if (!quelvarEventClientPublish(app->client, &unit, published, app, &e)) failed(app, "publish", &e);
    }
}

static void connected(void *userData, const char *result, const QuelvarException *error) {
    App *app = (App *)userData;
    QuelvarException e;
    (void)result;
    if (error != NULL) {
        failed(app, "connect", error);
        /* Without this the loop would go on; main then returns 1 because failures is no longer 0. */
        quelvarEventClientFree(app->client);
        app->client = NULL;
        return;
    }
    if (!quelvarEventClientSubscribe(app->client, "<key oid='uv.news'/>", "<qos/>", subscribed, app, &e))
        failed(app, "subscribe", &e);
}

int main(int argc, char **argv) {
    App app;
    QuelvarException e;
    uv_loop_t *loop = uv_default_loop();
    int i;
    memset(&app, 0, sizeof app);
    app.count = 5;
    /* Stops one short so that argv[i + 1] is a real argument; a repeated -count overrides the
       earlier one. */
    for (i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "-count") == 0) app.count = atoi(argv[i + 1]);
    app.client = quelvarEventClientCreate(argc, (const char *const *)argv, &e);
    if (app.client == NULL) {
        fprintf(stderr, "create failed: [%s] %s\n", e.errorCode, e.message);
        return 1;
    }
    if (quelvarLibuvAttach(app.client, loop) != 0) return 1;
    if (!quelvarEventClientConnect(app.client, "<qos/>", onUpdate, &app, connected, &app, &e)) {
        fprintf(stderr, "connect failed: [%s] %s\n", e.errorCode, e.message);
        quelvarEventClientFree(app.client);
        return 1;
    }
    uv_run(loop, UV_RUN_DEFAULT); /* returns once the client is freed */
    if (app.client != NULL) quelvarEventClientFree(app.client);
    uv_loop_close(loop);
    printf("received %d of %d updates\n", app.updates, app.count);
    /* Five updates of five still exit with 1 if, say, the logout failed. */
    return app.failures == 0 && app.updates == app.count ? 0 : 1;
}
