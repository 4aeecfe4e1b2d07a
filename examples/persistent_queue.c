// SPDX-License-Identifier: Apache-2.0
/*
 * persistent_queue: keeps work in a persistent priority queue across program runs.
 *
 *   persistent_queue [database file]      (default /tmp/quelvar_persistent_queue.db)
 *
 * Each run first handles what an earlier run left in the file, then puts five entries of mixed
 * priorities, shows what peek returns (the most urgent ones, oldest first), removes those and
 * leaves the rest in the file for the next run.
 */
#include "util/queue/QueueInterface.h"

#include <stdio.h>
#include <string.h>

static int failed(const ExceptionStruct *ex, const char *what) {
    if (ex->errorCode[0] == 0) return 0;
    fprintf(stderr, "%s failed: [%s] %s\n", what, ex->errorCode, ex->message);
    return 1;
}

static void printEntries(const char *title, const QueueEntryArr *arr) {
    size_t i;
    printf("%s (%lu entries):", title, (unsigned long)arr->len);
    for (i = 0; i < arr->len; ++i) {
        char *xml = queueEntryToXml(&arr->queueEntryArr[i], 60);
        printf("%s", xml != NULL ? xml : " ?");
        freeEntryDump(xml);
    }
    printf("\n");
}

/* Handles (here: prints) and removes everything in the queue, most urgent first. */
static int drain(I_Queue *queueP, ExceptionStruct *ex) {
    while (!queueP->empty(queueP)) {
        QueueEntryArr *arr = queueP->peekWithSamePriority(queueP, -1, -1, ex);
        int32_t removed;
        if (arr == NULL || failed(ex, "peekWithSamePriority")) {
            freeQueueEntryArr(arr);
            return 1;
        }
        printEntries("  left over", arr);
        removed = queueP->randomRemove(queueP, arr, ex);
        freeQueueEntryArr(arr);
        if (failed(ex, "randomRemove") || removed == 0) return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    const char *dbName = argc > 1 ? argv[1] : "/tmp/quelvar_persistent_queue.db";
    static const int16_t priorities[] = {5, 9, 1, 9, 5};
    const int numNew = (int)(sizeof priorities / sizeof priorities[0]);
    QueueProperties props;
    ExceptionStruct ex;
    I_Queue *queueP;
    QueueEntryArr *urgent;
    int64_t firstId;
    int32_t leftOver;
    int i;

    memset(&props, 0, sizeof props);
    strncpy0(props.dbName, dbName, sizeof props.dbName);
    strncpy0(props.queueName, "exampleQueue", sizeof props.queueName);
    strncpy0(props.tablePrefix, "EXAMPLE_", sizeof props.tablePrefix);
    props.maxNumOfEntries = 1000;
    props.maxNumOfBytes = 1000000;
    props.logLevel = QUELVAR_LOG_WARN;
    initializeExceptionStruct(&ex);

    queueP = createQueue(&props, &ex);
    if (queueP == NULL) {
        fprintf(stderr, "createQueue(%s) failed: [%s] %s\n", dbName, ex.errorCode, ex.message);
        return 1;
    }
    if (failed(&ex, "counting the stored entries")) {
        queueP->shutdown(&queueP, &ex);
        return 1;
    }
    printf("Opened queue '%s' in %s\n", props.queueName, dbName);

    leftOver = queueP->getNumOfEntries(queueP);
    if (leftOver > 0) {
        printf("Found %d entries left by an earlier run:\n", (int)leftOver);
        if (drain(queueP, &ex)) {
            queueP->shutdown(&queueP, &ex);
            return 1;
        }
    } else {
        printf("The queue is empty: this is the first run on this file (or the last left nothing).\n");
    }

    /* Ids only need to be unique within the queue; timestamps also stay unique across runs. */
    firstId = getTimestamp() / 1000;
    for (i = 0; i < numNew; ++i) {
        char text[64];
        QueueEntry entry;
        memset(&entry, 0, sizeof entry);
        snprintf(text, sizeof text, "job %d of this run, priority %d", i + 1, (int)priorities[i]);
        entry.uniqueId = firstId + i;
        entry.priority = priorities[i];
        entry.isPersistent = true;
        strncpy0(entry.embeddedType, "MSG_RAW|text", sizeof entry.embeddedType);
        entry.embeddedBlob.data = text;
        entry.embeddedBlob.dataLen = strlen(text);
        queueP->put(queueP, &entry, &ex);
        if (failed(&ex, "put")) {
            queueP->shutdown(&queueP, &ex);
            return 1;
        }
    }
    printf("Put %d entries; the queue holds %d entries, %ld bytes\n", numNew,
           (int)queueP->getNumOfEntries(queueP), (long)queueP->getNumOfBytes(queueP));

    urgent = queueP->peekWithSamePriority(queueP, -1, -1, &ex);
    if (urgent == NULL || failed(&ex, "peekWithSamePriority")) {
        freeQueueEntryArr(urgent);
        queueP->shutdown(&queueP, &ex);
        return 1;
    }
    printEntries("Peek returns the most urgent", urgent);
    printf("Removed %d of them\n", (int)queueP->randomRemove(queueP, urgent, &ex));
    freeQueueEntryArr(urgent);
    if (failed(&ex, "randomRemove")) {
        queueP->shutdown(&queueP, &ex);
        return 1;
    }

    printf("Leaving %d entries in %s for the next run\n", (int)queueP->getNumOfEntries(queueP), dbName);
    queueP->shutdown(&queueP, &ex);
    return failed(&ex, "shutdown");
}
