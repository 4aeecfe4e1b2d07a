// SPDX-License-Identifier: Apache-2.0
/*
 * SQLiteStatements.cpp: the SQLite queue's statement helpers: compiling and running statements
 * with busy answers waited out, reading rows, the cached counters and the creation of the tables.
 */
#include "util/queue/SQLiteQueueInternal.h"

namespace qvqueue {

__attribute__((format(printf, 2, 3))) void traceLine(I_Queue *queueP, const char *fmt, ...) {
    if (queueP == nullptr || queueP->log == nullptr ||
        static_cast<unsigned>(queueP->logLevel) < static_cast<unsigned>(QUELVAR_LOG_TRACE)) {
        return;
    }
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    queueP->log(queueP, queueP->logLevel, QUELVAR_LOG_TRACE, kLocation, "%s", line);
}

/* The one place that fills the error record: code plus "[file:line] message". */
__attribute__((format(printf, 5, 6))) void setError(ExceptionStruct *exception, const char *errorCode,
                                                    const char *file, int line, const char *fmt, ...) {
    if (exception == nullptr) return;
    char message[EXCEPTIONSTRUCT_MESSAGE_LEN];
    int n = snprintf(message, sizeof message, "[%.100s:%d] ", file, line);
    if (n < 0 || static_cast<size_t>(n) >= sizeof message) n = 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message + n, sizeof message - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    strncpy0(exception->errorCode, errorCode, sizeof exception->errorCode);
    strncpy0(exception->message, message, sizeof exception->message);
}

/* The engine's text for rc, followed by its message about the failure when that says more; the
 * message of a plain busy or error answer is the same text, and is not repeated. */
std::string engineText(int rc, const char *detail) {
    std::string text = sqlite3_errstr(rc);
    if (detail != nullptr && detail[0] != 0 && text != detail) {
        text += ": ";
        text += detail;
    }
    return text;
}

/* The prefix becomes part of a table name, so only an identifier prefix may pass, and none that
 * starts a name the engine keeps for itself (sqlite_, in any case). */
bool isValidTablePrefix(const char *prefix) {
    if (strncasecmp(prefix, "sqlite_", 7) == 0) return false;
    for (int i = 0; i < kPrefixChars && prefix[i] != 0; ++i) {
        const char c = prefix[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

bool checkArgs(I_Queue *queueP, const char *methodName, bool checkIsConnected, ExceptionStruct *exception) {
    if (queueP == nullptr && exception == nullptr) {
        printf("[%s:%d] [user.illegalArgument] Please provide a valid I_Queue pointer to %s()\n", __FILE__,
               __LINE__, methodName);
        return false;
    }
    if (queueP == nullptr) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide a valid I_Queue pointer to %.16s()", methodName);
        return false;
    }
    if (exception == nullptr) {
        traceLine(queueP, "[%s:%d] Please provide valid exception pointer to %s()", __FILE__, __LINE__,
                  methodName);
        return false;
    }
    if (checkIsConnected &&
        (queueP->privateObject == nullptr || dbInfoOf(queueP)->db == nullptr || !queueP->isInitialized)) {
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNAVAILABLE, "Not connected to database, %s() failed",
                    methodName);
        traceLine(queueP, "%s: %s", exception->errorCode, exception->message);
        return false;
    }
    initializeExceptionStruct(exception);
    traceLine(queueP, "%s() entering ...", methodName);
    return true;
}

/* Runs a statement that returns no rows; "already exists" counts as success. */
bool execSilent(I_Queue *queueP, const char *queryString, const char *comment, ExceptionStruct *exception,
                int *rcOut) {
    DbInfo *dbInfo = dbInfoOf(queueP);
    int rc = SQLITE_OK;
    char *errMsg = nullptr;
    for (int attempt = 1;; ++attempt) {
        rc = sqlite3_exec(dbInfo->db, queryString, nullptr, nullptr, &errMsg);
        if (rc != SQLITE_BUSY || attempt >= kBusyAttempts) break;
        traceLine(queueP, "execSilent() Sleeping as other thread holds DB %s", errMsg ? errMsg : "");
        sqlite3_free(errMsg);
        errMsg = nullptr;
        sleepMillis(kBusySleepMillis);
    }
    if (rcOut != nullptr) *rcOut = rc;
    const char *text = errMsg ? errMsg : "";
    bool ok = true;
    if (rc == SQLITE_OK) {
        traceLine(queueP, "SQL '%s' success", comment);
    } else if (strstr(text, "already exists") != nullptr) {
        traceLine(queueP, "OK, '%s' [%d]: %s", comment, rc, engineText(rc, text).c_str());
    } else if (rc == SQLITE_CONSTRAINT && strstr(text, " not unique") != nullptr) {
        traceLine(queueP, "OK, '%s' entry existed already [%d]: %s", comment, rc,
                  engineText(rc, text).c_str());
    } else {
        const std::string why = engineText(rc, text);
        traceLine(queueP, "SQL error '%s' [%d]: %s", comment, rc, why.c_str());
        QUEUE_ERROR(exception, rc == SQLITE_BUSY ? QUELVAR_ERR_DB_BLOCK : QUELVAR_ERR_DB_UNKNOWN,
                    "SQL error '%s' [%d]: %s", comment, rc, why.c_str());
        ok = false;
    }
    sqlite3_free(errMsg);
    return ok;
}

/* Prepares queryString into *ppVm unless it holds a statement already. */
bool compilePreparedQuery(I_Queue *queueP, const char *methodName, sqlite3_stmt **ppVm,
                          const char *queryString, bool keep, ExceptionStruct *exception) {
    if (*ppVm != nullptr) return true;
    DbInfo *dbInfo = dbInfoOf(queueP);
    for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
        const int rc = sqlite3_prepare_v3(dbInfo->db, queryString, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0,
                                          ppVm, nullptr);
        if (rc == SQLITE_OK) {
            traceLine(queueP, "%s() Pre-compiled prepared query '%s'", methodName, queryString);
            break;
        }
        const char *engineMsg = sqlite3_errmsg(dbInfo->db);
        if (rc == SQLITE_BUSY) {
            if (attempt == kBusyAttempts) {
                QUEUE_ERROR(exception, QUELVAR_ERR_DB_BLOCK, "SQL error #%d in %s(): %s", rc, methodName,
                            engineText(rc, engineMsg).c_str());
                break;
            }
            traceLine(queueP, "%s() Sleeping as other thread holds DB %s", methodName, engineMsg);
            sleepMillis(kBusySleepMillis);
            continue;
        }
        traceLine(queueP, "SQL error #%d %s in %s(): %s", rc, sqlite3_errstr(rc), methodName, engineMsg);
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "SQL error #%d %s in %s(): %s", rc, sqlite3_errstr(rc),
                    methodName, engineMsg);
        break;
    }
    return *ppVm != nullptr;
}

/*
 * Steps pVm to its end, handing every row to parseDataFp (may be null). Returns the rows handled,
 * or a negative number when the run failed. A refused duplicate key fails the run without an
 * error in the record (the entry is already stored); any other engine failure fills the record,
 * so that nothing that was not done is reported as done.
 */
int32_t getResultRows(I_Queue *queueP, const char *methodName, sqlite3_stmt *pVm, ParseDataFp parseDataFp,
                      void *userP, bool finalize, ExceptionStruct *exception) {
    DbInfo *dbInfo = dbInfoOf(queueP);
    size_t currIndex = 0;
    bool stateOk = true;
    int rc = SQLITE_OK;
    int busyCount = 0;
    for (;;) {
        rc = sqlite3_step(pVm);
        if (rc == SQLITE_BUSY) {
            if (++busyCount >= kBusyAttempts) {
                QUEUE_ERROR(exception, QUELVAR_ERR_DB_BLOCK, "SQL error #%d in %s(): %s", rc, methodName,
                            engineText(rc, sqlite3_errmsg(dbInfo->db)).c_str());
                stateOk = false;
                break;
            }
            traceLine(queueP, "%s() Sleeping as other thread holds DB.", methodName);
            sleepMillis(kBusySleepMillis);
            continue;
        }
        if (rc == SQLITE_ROW) {
            bool goOn = true;
            if (parseDataFp != nullptr) {
                goOn = parseDataFp(queueP, currIndex, userP, pVm, exception);
                stateOk = !hasError(exception);
            }
            ++currIndex;
            if (!stateOk || !goOn) break;
            continue;
        }
        if (rc == SQLITE_DONE) break;
        stateOk = false;
        const int extended = sqlite3_extended_errcode(dbInfo->db);
        if (rc == SQLITE_CONSTRAINT &&
            (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE)) {
            traceLine(queueP, "%s() SQL execution problem [sqlCode=%d], entry already exists", methodName,
                      rc);
        } else {
            traceLine(queueP, "%s() SQL execution problem [sqlCode=%d %s]", methodName, rc,
                      sqlite3_errstr(rc));
            QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "SQL error #%d %s in %s(): %s", rc,
                        sqlite3_errstr(rc), methodName, sqlite3_errmsg(dbInfo->db));
        }
        break;
    }
    traceLine(queueP, "%s() Processed %lu entries.", methodName, static_cast<unsigned long>(currIndex));
    if (finalize) {
        sqlite3_finalize(pVm);
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
            traceLine(queueP, "WARN: getResultRows() sqlCode=%d %s is not handled. %s", rc,
                      sqlite3_errstr(rc), methodName);
        }
    } else {
        /* Also ends a run that a parser stopped early, releasing its read lock. */
        const int resetRc = sqlite3_reset(pVm);
        if (resetRc == SQLITE_SCHEMA) {
            traceLine(queueP, "WARN: getResultRows() sqlCode=%d %s is not handled %s", resetRc,
                      sqlite3_errstr(resetRc), methodName);
        }
    }
    if (stateOk) return currIndex > INT32_MAX ? INT32_MAX : static_cast<int32_t>(currIndex);
    return (rc == SQLITE_ROW || rc == SQLITE_OK || rc == SQLITE_DONE) ? -1 : -rc;
}

/* Reads an integer column; text is parsed as a decimal; NULL does not parse. The common case, a
 * non-zero integer, costs one call into the engine. */
bool readInt64Column(sqlite3_stmt *row, int col, int64_t *value) {
    const sqlite3_int64 v = sqlite3_column_int64(row, col);
    if (v != 0) {
        *value = v;
        return true;
    }
    const unsigned char *text = sqlite3_column_text(row, col);
    return text != nullptr && strToInt64(value, reinterpret_cast<const char *>(text));
}

const char *columnTextOrNull(sqlite3_stmt *row, int col) {
    if (sqlite3_column_type(row, col) == SQLITE_NULL) return "NULL";
    const unsigned char *text = sqlite3_column_text(row, col);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

bool parseCacheInfo(I_Queue *queueP, size_t currIndex, void *userP, sqlite3_stmt *row,
                    ExceptionStruct *exception) {
    (void)currIndex;
    (void)userP;
    DbInfo *dbInfo = dbInfoOf(queueP);
    int64_t count = 0;
    if (!readInt64Column(row, 0, &count) || count < 0) {
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN,
                    "parseCacheInfo() ERROR: Can't parse %s='%.20s' to numOfEntries, ignoring entry.",
                    sqlite3_column_name(row, 0), columnTextOrNull(row, 0));
        return false;
    }
    dbInfo->numOfEntries = static_cast<size_t>(count);
    int64_t bytes = 0;
    /* sum() over no rows gives NULL: an empty queue holds 0 bytes. */
    const bool emptySum = count == 0 && sqlite3_column_type(row, 1) == SQLITE_NULL;
    if (!emptySum && !readInt64Column(row, 1, &bytes)) {
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN,
                    "parseCacheInfo() ERROR: Can't parse %s='%.20s' to numOfBytes, ignoring entry.",
                    sqlite3_column_name(row, 1), columnTextOrNull(row, 1));
        return false;
    }
    dbInfo->numOfBytes = bytes;
    return true;
}

bool fillCache(I_Queue *queueP, ExceptionStruct *exception) {
    if (!checkArgs(queueP, "fillCache", true, exception)) return false;
    DbInfo *dbInfo = dbInfoOf(queueP);
    if (dbInfo->pVm_fillCache == nullptr) {
        char sql[256];
        snprintf(sql, sizeof sql, "SELECT count(dataId), sum(byteSize) FROM %.20sENTRIES WHERE queueName=?",
                 dbInfo->prop.tablePrefix);
        if (!compilePreparedQuery(queueP, "fillCache", &dbInfo->pVm_fillCache, sql, true, exception))
            return false;
    }
    const int rc = sqlite3_bind_text(dbInfo->pVm_fillCache, 1, dbInfo->prop.queueName, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        traceLine(queueP, "fillCache() SQL error: %d %s", rc, sqlite3_errstr(rc));
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "fillCache() SQL error: %d %s", rc,
                    sqlite3_errstr(rc));
        return false;
    }
    const int32_t rows =
        getResultRows(queueP, "fillCache", dbInfo->pVm_fillCache, parseCacheInfo, nullptr, false, exception);
    traceLine(queueP, "fillCache() numOfEntries=%d numOfBytes=%" PRId64,
              static_cast<int>(static_cast<int64_t>(dbInfo->numOfEntries)), dbInfo->numOfBytes);
    return rows > 0;
}

void invalidateCache(DbInfo *dbInfo) {
    dbInfo->numOfEntries = kInvalidCount;
    dbInfo->numOfBytes = -1;
}

bool cacheValid(const DbInfo *dbInfo) {
    return dbInfo->numOfEntries != kInvalidCount && dbInfo->numOfBytes >= 0;
}

/* Creates table and index; both run, "already exists" is fine. *fileUnusable tells that the file
 * cannot be read as a database at all. */
bool createTables(I_Queue *queueP, ExceptionStruct *exception, bool *fileUnusable) {
    DbInfo *dbInfo = dbInfoOf(queueP);
    const char *prefix = dbInfo->prop.tablePrefix;
    char sql[512];
    int rc = SQLITE_OK;
    snprintf(sql, sizeof sql,
             "CREATE TABLE %.20sENTRIES (dataId bigint , queueName text , prio integer, flag text, durable "
             "char(1), byteSize bigint, blob bytea, PRIMARY KEY (dataId, queueName));",
             prefix);
    const bool tableOk = execSilent(queueP, sql, "Creating ENTRIES table", exception, &rc);
    *fileUnusable = rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
    if (*fileUnusable) return false;
    snprintf(sql, sizeof sql, "CREATE INDEX %.20sENTRIES_IDX ON %.20sENTRIES (prio);", prefix, prefix);
    /* The record keeps the first failure: the index fails for the same reason as the table. */
    ExceptionStruct indexException;
    initializeExceptionStruct(&indexException);
    const bool indexOk =
        execSilent(queueP, sql, "Creating PRIO index", tableOk ? exception : &indexException, &rc);
    return tableOk && indexOk;
}

/* False, with SQLite's reason in *why, when the file cannot be written. SQLite opens a file it may
 * not write as read-only without a word, and a directory that refuses the rollback journal shows
 * only at the first change, so a change that is rolled back asks the file itself. A lock held by
 * another connection cannot tell and counts as writable: put waits for it or reports it. */
bool fileWritable(I_Queue *queueP, std::string *why) {
    sqlite3 *db = dbInfoOf(queueP)->db;
    if (sqlite3_db_readonly(db, "main") == 1) {
        *why = "opened read-only";
        return false;
    }
    long long version = 0;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) return true;
    if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return true;
    char sql[64];
    snprintf(sql, sizeof sql, "PRAGMA user_version = %lld", version);
    char *errMsg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &errMsg);
    const bool refused = (rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN;
    if (refused) *why = engineText(rc, errMsg != nullptr ? errMsg : "");
    sqlite3_free(errMsg);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return !refused;
}

void freeQueueEntryData(QueueEntry *queueEntry) {
    if (queueEntry == nullptr) return;
    free(queueEntry->embeddedBlob.data);
    queueEntry->embeddedBlob.data = nullptr;
    queueEntry->embeddedBlob.dataLen = 0;
}

}  // namespace qvqueue
