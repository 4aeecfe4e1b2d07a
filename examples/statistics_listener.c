// SPDX-License-Identifier: Apache-2.0
/*
 * statistics_listener: logs in through the fail-safe client, registers a statistics listener and
 * prints the JSON reports it gets every statisticsInterval milliseconds while the program pings.
 *
 *   statistics_listener [-setting value ...]    for example -dispatch/connection/plugin/socket/port 7607
 *
 * -dispatch/connection/statisticsInterval sets the period (this program's default: 200 ms).
 */
#define _POSIX_C_SOURCE 200809L
#include "QuelvarAccess.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kReports = 3 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t reported = PTHREAD_COND_INITIALIZER;
static int reports = 0; /* guarded by lock */

/* On a library thread, one call at a time, no library lock held. */
static void onStatistics(QuelvarAccess *xa, const char *statistics, void *userData) {
    (void)xa;
    (void)userData;
    pthread_mutex_lock(&lock);
    if (reports < kReports) {
        printf("report %d: %s\n", reports + 1, statistics);
        fflush(stdout);
    }
    reports++;
    pthread_cond_broadcast(&reported);
    pthread_mutex_unlock(&lock);
}

int main(int argc, char **argv) {
    /* The caller's settings first (the first one found wins), then this program's default. */
    const char **settings = (const char **)calloc((size_t)argc + 3, sizeof(char *));
    if (settings == NULL) return 1;
    for (int i = 0; i < argc; i++) settings[i] = argv[i];
    settings[argc] = "-dispatch/connection/statisticsInterval";
    settings[argc + 1] = "200";
    QuelvarAccess *xa = getQuelvarAccess(argc + 2, settings);
    if (xa == NULL) {
        free(settings);
        return 1;
    }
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
    if (!xa->registerStatisticsListener(xa, onStatistics, NULL)) {
        fprintf(stderr, "the statistics listener cannot be started\n");
        goto done;
    }

    /* Some traffic for the counters, then wait (at most 30 s) for the reports. */
    for (int i = 0; i < 5; i++) {
        PingReturnQos *pong = xa->ping(xa, NULL, &ex);
        if (pong == NULL) {
            fprintf(stderr, "ping failed: [%s] %s\n", ex.errorCode, ex.message);
            goto done;
        }
        freeQuelvarReturnQos(pong);
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    pthread_mutex_lock(&lock);
    while (reports < kReports && pthread_cond_timedwait(&reported, &lock, &deadline) == 0) {
    }
    rc = reports >= kReports ? 0 : 1;
    pthread_mutex_unlock(&lock);
    if (rc != 0) fprintf(stderr, "fewer than %d reports in 30 s\n", kReports);

    xa->registerStatisticsListener(xa, NULL, NULL); /* returns once a running call has ended */
    if (!xa->disconnect(xa, NULL, &ex))
        fprintf(stderr, "disconnect failed: [%s] %s\n", ex.errorCode, ex.message);
done:
    freeQuelvarAccess(xa);
    free(settings);
    return rc;
}
