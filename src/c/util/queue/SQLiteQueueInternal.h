// SPDX-License-Identifier: Apache-2.0
/*
 * SQLiteQueueInternal.h: what the modules of the SQLite queue share: the queue's private state,
 * the error filler and the statement helpers. SQLiteQueue.cpp holds the operations of the record,
 * SQLiteStatements.cpp the running of statements, the cached counters and the tables. Internal
 * to the library (not installed).
 *
 * No lock: calls on one queue must not overlap (see QueueInterface.h).
 */
#ifndef QUELVAR_UTIL_QUEUE_SQLITEQUEUEINTERNAL_H
#define QUELVAR_UTIL_QUEUE_SQLITEQUEUEINTERNAL_H

#include "util/queue/QueueInterface.h"

#include "util/helper.h"

#include <sqlite3.h>
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace qvqueue {

const char *const kLocation = "src/c/util/queue/SQLiteQueue";
/* Busy answers waited out per compile, exec or step before giving up (about one second). */
const int kBusyAttempts = 100;
const long kBusySleepMillis = 10;
/* The cached counters hold this while unknown. */
const size_t kInvalidCount = static_cast<size_t>(-1);
const int kPrefixChars = QUEUE_PREFIX_MAX - 1;
const int kTypeChars = QUEUE_ENTRY_EMBEDDEDTYPE_LEN - 1;

/* The queue's private state. No lock: calls on one queue must not overlap (see the header). */
typedef struct DbInfoStruct {
    QueueProperties prop;
    size_t numOfEntries;
    int64_t numOfBytes;
    sqlite3 *db;
    sqlite3_stmt *pVm_put;
    sqlite3_stmt *pVm_peekWithSamePriority;
    sqlite3_stmt *pVm_fillCache;
} DbInfo;

/* Row parser of getResultRows: false stops the loop; an error is signalled through exception. */
typedef bool (*ParseDataFp)(I_Queue *queueP, size_t currIndex, void *userP, sqlite3_stmt *row,
                            ExceptionStruct *exception);

/* Parser state of peekWithSamePriority. */
struct TmpHelper {
    QueueEntryArr *queueEntryArr; /* built at the first row */
    size_t capacity;              /* entries allocated in queueEntryArr->queueEntryArr */
    int32_t currEntries;
    int64_t currBytes;
    int32_t maxNumOfEntries;
    int64_t maxNumOfBytes;
};

inline DbInfo *dbInfoOf(I_Queue *queueP) {
    return static_cast<DbInfo *>(queueP->privateObject);
}

#define QUEUE_ERROR(exception, code, ...) setError((exception), (code), __FILE__, __LINE__, __VA_ARGS__)

inline bool hasError(const ExceptionStruct *exception) {
    return exception != nullptr && exception->errorCode[0] != 0;
}

inline int64_t entrySize(const QueueEntry *entry) {
    return entry->sizeInBytes > 0 ? entry->sizeInBytes : static_cast<int64_t>(entry->embeddedBlob.dataLen);
}

/* SQLiteStatements.cpp */
__attribute__((format(printf, 2, 3))) void traceLine(I_Queue *queueP, const char *fmt, ...);
__attribute__((format(printf, 5, 6))) void setError(ExceptionStruct *exception, const char *errorCode,
                                                    const char *file, int line, const char *fmt, ...);
bool isValidTablePrefix(const char *prefix);
bool checkArgs(I_Queue *queueP, const char *methodName, bool checkIsConnected, ExceptionStruct *exception);
bool compilePreparedQuery(I_Queue *queueP, const char *methodName, sqlite3_stmt **ppVm,
                          const char *queryString, bool keep, ExceptionStruct *exception);
int32_t getResultRows(I_Queue *queueP, const char *methodName, sqlite3_stmt *pVm, ParseDataFp parseDataFp,
                      void *userP, bool finalize, ExceptionStruct *exception);
bool readInt64Column(sqlite3_stmt *row, int col, int64_t *value);
const char *columnTextOrNull(sqlite3_stmt *row, int col);
bool fillCache(I_Queue *queueP, ExceptionStruct *exception);
void invalidateCache(DbInfo *dbInfo);
bool cacheValid(const DbInfo *dbInfo);
bool createTables(I_Queue *queueP, ExceptionStruct *exception, bool *fileUnusable);
bool fileWritable(I_Queue *queueP, std::string *why);
void freeQueueEntryData(QueueEntry *queueEntry);

}  // namespace qvqueue

#endif
