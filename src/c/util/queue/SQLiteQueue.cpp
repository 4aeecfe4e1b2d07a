// SPDX-License-Identifier: Apache-2.0
/*
 * SQLiteQueue.cpp: the I_Queue of QueueInterface.h on an SQLite 3 database file.
 *
 * One table holds the entries of every queue that uses the file and prefix; each row carries its
 * queue's name. The statements of put, peek and the recount are prepared once per queue and reset
 * after every run, so that no statement keeps a read lock between calls; remove and clear build
 * their statements per call. The number of entries and bytes is cached and kept up to date by
 * arithmetic, so the limit checks of put and the counters need no query.
 *
 * Contention with other connections shows as SQLITE_BUSY; it is waited out in 10 ms steps, at most
 * kBusyAttempts times, and then reported as "resource.db.block" so that a file locked for good
 * never hangs the caller.
 */
#include "util/queue/SQLiteQueueInternal.h"

namespace qvqueue {

/* ---- operations of the record ---- */

const QueueProperties *queueGetProperties(I_Queue *queueP) {
    // The member has no exception argument, so errors go into this local record and are dropped;
    // the caller sees just NULL.
    ExceptionStruct exception;
    if (!checkArgs(queueP, "getProperties", false, &exception) || queueP->privateObject == nullptr) {
        return nullptr;
    }
    return &dbInfoOf(queueP)->prop;
}

// Checks all arguments before it touches the disk, then opens the file, prepares the table, tests
// that the file can be written and finally counts the rows. Each failure after the open closes the
// database and resets db and isInitialized, so the queue is again in its unopened state.
bool queueInitialize(I_Queue *queueP, const QueueProperties *queueProperties, ExceptionStruct *exception) {
    if (!checkArgs(queueP, "initialize", false, exception)) return false;
    if (queueProperties == nullptr) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide a valid QueueProperties pointer to initialize()");
        fprintf(stderr, "[%s:%d] %s: %s\n", __FILE__, __LINE__, exception->errorCode, exception->message);
        return false;
    }
    DbInfo *dbInfo = dbInfoOf(queueP);
    // Opening again would overwrite the db handle and leave the first connection open with nobody
    // to close it.
    if (queueP->isInitialized || (dbInfo != nullptr && dbInfo->db != nullptr)) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "initialize() called on the open queue '%s', shut it down first",
                    dbInfo != nullptr ? dbInfo->prop.dbName : "");
        return false;
    }
    if (dbInfo == nullptr) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide an I_Queue made by createQueue() to initialize()");
        return false;
    }
    // The logging fields are taken over before the properties are checked, so that the refusals
    // below can already be traced through the caller's own function.
    queueP->log = queueProperties->logFp;
    queueP->logLevel = queueProperties->logLevel;
    queueP->userObject = queueProperties->userObject;

    if (queueProperties->dbName[0] == 0 || queueProperties->queueName[0] == 0 ||
        queueProperties->maxNumOfEntries == 0 || queueProperties->maxNumOfBytes == 0) {
        QUEUE_ERROR(
            exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
            "Please provide a proper initialized QueueProperties pointer to initialize(): dbName='%.255s', "
            "queueName='%.255s', maxNumOfEntries=%ld, maxNumOfBytes=%ld",
            queueProperties->dbName, queueProperties->queueName,
            static_cast<long>(queueProperties->maxNumOfEntries),
            static_cast<long>(queueProperties->maxNumOfBytes));
        traceLine(queueP, "%s: %s", exception->errorCode, exception->message);
        return false;
    }
    char prefix[QUEUE_PREFIX_MAX];
    // The prefix is copied and terminated locally because the caller's array may lack a
    // terminator. The stored properties stay untouched until the check has passed.
    memcpy(prefix, queueProperties->tablePrefix, sizeof prefix);
    prefix[kPrefixChars] = 0;
    if (!isValidTablePrefix(prefix)) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide a valid tablePrefix to initialize(): '%s' is not allowed, use at most %d "
                    "letters, digits or underscores, not starting with a digit or with sqlite_",
                    prefix, kPrefixChars);
        traceLine(queueP, "%s: %s", exception->errorCode, exception->message);
        return false;
    }

    // The struct copy brings the character arrays over as they are, so each one is terminated by
    // force. Later code reads them as C strings, and the queue name is bound with length -1, which
    // makes SQLite search for the terminator.
    dbInfo->prop = *queueProperties;
    dbInfo->prop.dbName[QUEUE_DBNAME_MAX - 1] = 0;
    dbInfo->prop.queueName[QUEUE_ID_MAX - 1] = 0;
    dbInfo->prop.tablePrefix[kPrefixChars] = 0;
    const QueueProperties &prop = dbInfo->prop;
    traceLine(queueP, "dbName          = %s", prop.dbName);
    traceLine(queueP, "queueName       = %s", prop.queueName);
    traceLine(queueP, "tablePrefix     = %s", prop.tablePrefix);
    traceLine(queueP, "maxNumOfEntries = %ld", static_cast<long>(prop.maxNumOfEntries));
    traceLine(queueP, "maxNumOfBytes   = %ld", static_cast<long>(prop.maxNumOfBytes));
    traceLine(queueP, "logLevel        = %d", static_cast<int>(prop.logLevel));

    sqlite3 *db = nullptr;
    const int openRc = sqlite3_open_v2(prop.dbName, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (openRc != SQLITE_OK) {
        char errText[512];
        // The message belongs to the connection, so it is copied before the close. SQLite can hand
        // out a handle even when opening fails, and that handle must be closed too; closing NULL
        // does nothing.
        strncpy0(errText, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(openRc), sizeof errText);
        sqlite3_close(db);
        queueP->isInitialized = false;
        /* The record carries the reason; a queue without a logging function prints nothing. */
        traceLine(queueP, "%s", errText);
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNAVAILABLE, "Creating SQLiteQueue '%s' failed: %s",
                    prop.dbName, errText);
        return false;
    }
    /* Every put is its own transaction and is on disk when put returns. */
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    // The handle is published before createTables and fileWritable run, as both get just the queue
    // and no handle of their own. From here on, every failing path has to take it back.
    dbInfo->db = db;
    queueP->isInitialized = true;

    bool fileUnusable = false;
    const bool tablesOk = createTables(queueP, exception, &fileUnusable);
    if (fileUnusable) {
        /* Random bytes or a file of another format: refuse it instead of handing out a dead queue. */
        char errText[512];
        // The error text is saved first, since sqlite3_errmsg points into the connection that the
        // next line closes.
        strncpy0(errText, sqlite3_errmsg(db), sizeof errText);
        sqlite3_close(db);
        dbInfo->db = nullptr;
        queueP->isInitialized = false;
        traceLine(queueP, "initialize(%s) failed: %s", prop.dbName, errText);
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNAVAILABLE, "Creating SQLiteQueue '%s' failed: %s",
                    prop.dbName, errText);
        return false;
    }
    std::string unwritable;
    if (!fileWritable(queueP, &unwritable)) {
        /* Every put would fail on this file, long after the caller could have chosen another. */
        sqlite3_close(db);
        dbInfo->db = nullptr;
        queueP->isInitialized = false;
        traceLine(queueP, "initialize(%s) failed: %s", prop.dbName, unwritable.c_str());
        // Wipes whatever createTables may have left in the record, so that the caller reads the
        // reason for this refusal and not an earlier one.
        initializeExceptionStruct(exception);
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNAVAILABLE,
                    "Creating SQLiteQueue '%s' failed: the file cannot be written (%s)", prop.dbName,
                    unwritable.c_str());
        return false;
    }
    /* Without the table the count could only add "no such table" (or wait out the same lock a
     * second time) over the error that tells why; put counts again once the table is there. */
    if (tablesOk) fillCache(queueP, exception);
    traceLine(queueP, "initialize(%s) %s", prop.dbName, tablesOk ? "successful" : "failed");
    // The result is true even when the table could not be prepared: the database is open and the
    // queue usable later, while the exception tells what went wrong. A caller that tests the
    // result alone misses that.
    return true;
}

// Validates the entry, checks the cached totals against the limits, then binds the entry to an
// INSERT that is compiled on first use and kept for later calls.
void queuePut(I_Queue *queueP, const QueueEntry *queueEntry, ExceptionStruct *exception) {
    if (!checkArgs(queueP, "put", true, exception)) return;
    if (queueEntry == nullptr) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide a valid queueEntry pointer to function put()");
        return;
    }
    if (queueEntry->uniqueId == 0) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide a valid queueEntry->uniqueId to function put()");
        return;
    }
    if (queueEntry->embeddedType[0] == 0) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide a valid queueEntry->embeddedType to function put()");
        return;
    }
    // A length without data would make SQLite read through a null pointer. The reverse is fine:
    // with dataLen 0 the data pointer is not looked at.
    if (queueEntry->embeddedBlob.dataLen > 0 && queueEntry->embeddedBlob.data == nullptr) {
        QUEUE_ERROR(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                    "Please provide a valid queueEntry->embeddedBlob to function put()");
        return;
    }
    DbInfo *dbInfo = dbInfoOf(queueP);
    /* A count lost earlier (file locked at open, failed recount) is fetched again rather than
     * refusing every put from now on. */
    if (!cacheValid(dbInfo) && !fillCache(queueP, exception)) {
        if (!hasError(exception)) {
            QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "put() can't count the entries of queue '%s'",
                        dbInfo->prop.queueName);
        }
        return;
    }
    const QueueProperties &prop = dbInfo->prop;
    // A negative limit has to be caught before the cast, because -1 as size_t is the largest value
    // there is and would admit everything.
    if (prop.maxNumOfEntries < 0 || !cacheValid(dbInfo) ||
        dbInfo->numOfEntries >= static_cast<size_t>(prop.maxNumOfEntries)) {
        QUEUE_ERROR(exception, QUELVAR_ERR_OVERFLOW_QUEUE_ENTRIES,
                    "The maximum number of queue entries = %d is exhausted",
                    static_cast<int>(prop.maxNumOfEntries));
        return;
    }
    // Compares the total before this entry is added. With a limit of 10 and 9 bytes stored, an
    // entry of 100 bytes still goes in; the next put is refused. A negative limit refuses at once,
    // as a valid total is at least 0.
    if (dbInfo->numOfBytes >= prop.maxNumOfBytes) {
        QUEUE_ERROR(exception, QUELVAR_ERR_OVERFLOW_QUEUE_BYTES,
                    "The maximum queue size of %" PRId64 " bytes is exhausted", prop.maxNumOfBytes);
        return;
    }
    // Compiled on the first put and kept in dbInfo until shutdown. A table name cannot be a bound
    // parameter, so the prefix is written into the SQL text, which is why initialize restricts its
    // characters.
    if (dbInfo->pVm_put == nullptr) {
        char sql[128];
        snprintf(sql, sizeof sql, "INSERT INTO %.20sENTRIES VALUES ( ?, ?, ?, ?, ?, ?, ?)", prop.tablePrefix);
        if (!compilePreparedQuery(queueP, "put", &dbInfo->pVm_put, sql, true, exception)) return;
    }
    sqlite3_stmt *stmt = dbInfo->pVm_put;
    // Bounded, so a label that fills its array without a terminator is not read past the end.
    const size_t typeLen = strnlen(queueEntry->embeddedType, kTypeChars);
    const BlobHolder &blob = queueEntry->embeddedBlob;
    // The parameters follow the column order of the table: id, queue name, priority, type,
    // persistent flag, size, content. parseQueueEntryArr reads the same columns counted from 0, so
    // parameter 7 here is column 6 there; a change must be made in both. After the first failing
    // bind the rest are skipped and rc keeps its code.
    int rc = sqlite3_bind_int64(stmt, 1, queueEntry->uniqueId);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 2, prop.queueName, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 3, queueEntry->priority);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 4, queueEntry->embeddedType, static_cast<int>(typeLen), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 5, queueEntry->isPersistent ? "T" : "F", 1, SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 6, static_cast<sqlite3_int64>(blob.dataLen));
    if (rc == SQLITE_OK) {
        /* A null pointer would bind NULL; an empty content is an empty blob. */
        rc = blob.dataLen == 0 ? sqlite3_bind_zeroblob(stmt, 7, 0)
                               : sqlite3_bind_blob64(stmt, 7, blob.data, blob.dataLen, SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) {
        traceLine(queueP, "put(%" PRId64 ") SQL error: %d %s", queueEntry->uniqueId, rc, sqlite3_errstr(rc));
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "put(%" PRId64 ") SQL error: %d %s",
                    queueEntry->uniqueId, rc, sqlite3_errstr(rc));
        // Drops the pointers already bound, since the statement outlives this call and the entry
        // may not.
        sqlite3_clear_bindings(stmt);
        return;
    }
    const int32_t result = getResultRows(queueP, "put", stmt, nullptr, nullptr, false, exception);
    /* The bindings point into the caller's entry, which may be gone after this call. */
    sqlite3_clear_bindings(stmt);
    if (result >= 0) {
        dbInfo->numOfEntries += 1;
        dbInfo->numOfBytes += entrySize(queueEntry);
    }
    traceLine(queueP, "put(%" PRId64 ") %s", queueEntry->uniqueId, result >= 0 ? "done" : "failed");
}

// Row callback of peekWithSamePriority: turns one result row into one entry at the end of the
// growing array. Returning false stops the reading both when a limit is reached and on an error;
// the exception record tells the two apart.
bool parseQueueEntryArr(I_Queue *queueP, size_t currIndex, void *userP, sqlite3_stmt *row,
                        ExceptionStruct *exception) {
    TmpHelper *helper = static_cast<TmpHelper *>(userP);
    // The running totals start afresh with the first row, so they cover one run of the query.
    if (currIndex == 0) {
        helper->currEntries = 0;
        helper->currBytes = 0;
    }
    if (helper->queueEntryArr == nullptr) {
        helper->queueEntryArr = static_cast<QueueEntryArr *>(calloc(1, sizeof(QueueEntryArr)));
        if (helper->queueEntryArr == nullptr) {
            QUEUE_ERROR(exception, QUELVAR_ERR_OUT_OF_MEMORY, "peekWithSamePriority() out of memory");
            return false;
        }
    }
    // Tested after the record exists but before an entry is read, so a limit of 0 yields an empty
    // array.
    if (helper->maxNumOfEntries == 0) return false;
    QueueEntryArr *arr = helper->queueEntryArr;
    if (arr->len == helper->capacity) {
        // Grows ten entries at a time: the 1st, 11th and 21st rows cause a realloc. The old
        // pointer is replaced only after success, so on failure the entries read so far remain
        // reachable and can be released.
        const size_t capacity = helper->capacity + 10;
        void *grown = realloc(arr->queueEntryArr, capacity * sizeof(QueueEntry));
        if (grown == nullptr) {
            QUEUE_ERROR(exception, QUELVAR_ERR_OUT_OF_MEMORY, "peekWithSamePriority() out of memory");
            return false;
        }
        arr->queueEntryArr = static_cast<QueueEntry *>(grown);
        helper->capacity = capacity;
    }
    QueueEntry *entry = &arr->queueEntryArr[arr->len];
    // realloc leaves new memory uninitialized. Clearing it also gives sizeInBytes its 0, as no
    // column supplies that field.
    memset(entry, 0, sizeof *entry);

    if (!readInt64Column(row, 0, &entry->uniqueId)) {
        traceLine(queueP, "peekWithSamePriority() can't parse dataId '%.20s'", columnTextOrNull(row, 0));
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN,
                    "peekWithSamePriority() ERROR: Can't parse pazValue[0] '%.20s' col=%s to uniqueId, "
                    "ignoring entry.",
                    columnTextOrNull(row, 0), sqlite3_column_name(row, 0));
        // len has not been raised yet, so the half-filled slot is not part of the array and a
        // later release does not look at it.
        return false;
    }
    int64_t prio = 0;
    // The range is checked before narrowing to 16 bits. A stored 70000 would otherwise turn into
    // 4464; here it is traced and replaced by QUEUE_NORM_PRIORITY, and the entry is still
    // delivered.
    if (readInt64Column(row, 2, &prio) && prio >= INT16_MIN && prio <= INT16_MAX) {
        entry->priority = static_cast<int16_t>(prio);
    } else {
        traceLine(queueP, "peekWithSamePriority() can't parse prio '%.20s', using %d",
                  columnTextOrNull(row, 2), QUEUE_NORM_PRIORITY);
        entry->priority = QUEUE_NORM_PRIORITY;
    }
    const unsigned char *flag = sqlite3_column_text(row, 3);
    strncpy0(entry->embeddedType, flag != nullptr ? reinterpret_cast<const char *>(flag) : "",
             sizeof entry->embeddedType);
    const unsigned char *durable = sqlite3_column_text(row, 4);
    entry->isPersistent = durable != nullptr && durable[0] == 'T';
    int64_t byteSize = 0;
    // The stored size is just compared with the real length for the trace below. An unreadable
    // value therefore does not cost the entry.
    if (!readInt64Column(row, 5, &byteSize)) byteSize = 0;

    // The blob is fetched before its byte count, the order SQLite recommends. The pointer is valid
    // only until the statement moves on, so the bytes are copied below.
    const void *content = sqlite3_column_blob(row, 6);
    const int contentLen = sqlite3_column_bytes(row, 6);
    const size_t dataLen = contentLen > 0 ? static_cast<size_t>(contentLen) : 0;
    // The extra byte holds a terminating zero and makes the request non-zero, so an empty content
    // also gets a block of its own and NULL clearly means out of memory.
    char *data = static_cast<char *>(malloc(dataLen + 1));
    if (data == nullptr) {
        QUEUE_ERROR(exception, QUELVAR_ERR_OUT_OF_MEMORY, "peekWithSamePriority(%" PRId64 ") out of memory",
                    entry->uniqueId);
        return false;
    }
    if (dataLen > 0) memcpy(data, content, dataLen);
    data[dataLen] = 0;
    if (static_cast<int64_t>(dataLen) != byteSize) {
        /* dataLen always tells the bytes really held. */
        traceLine(queueP,
                  "peekWithSamePriority(%" PRId64 ") content holds %lu bytes, expected %" PRId64 " bytes",
                  entry->uniqueId, static_cast<unsigned long>(dataLen), byteSize);
    }
    entry->embeddedBlob.data = data;
    entry->embeddedBlob.dataLen = dataLen;
    // Raised last, when the entry is complete and owns its data; from here on the array's release
    // functions take care of it.
    arr->len += 1;
    traceLine(queueP, "peekWithSamePriority(%" PRId64 ") currIndex=%d", entry->uniqueId,
              static_cast<int>(currIndex));

    helper->currEntries += 1;
    helper->currBytes += static_cast<int64_t>(dataLen);
    // Limits are tested after the entry is added, so the one that reaches a limit is included.
    // With a byte limit of 100 and entries of 60 bytes, two are returned. A byte limit of 0 stops
    // after the first entry, and -1 switches a test off.
    if (helper->maxNumOfEntries != -1 && helper->currEntries >= helper->maxNumOfEntries) return false;
    if (helper->maxNumOfBytes != -1 && helper->currBytes >= helper->maxNumOfBytes) return false;
    return true;
}

// Runs one query and lets parseQueueEntryArr collect the rows through a TmpHelper on the stack,
// which carries the limits, the running totals and the array between rows.
QueueEntryArr *queuePeekWithSamePriority(I_Queue *queueP, int32_t maxNumOfEntries, int64_t maxNumOfBytes,
                                         ExceptionStruct *exception) {
    if (!checkArgs(queueP, "peekWithSamePriority", true, exception)) return nullptr;
    DbInfo *dbInfo = dbInfoOf(queueP);
    traceLine(queueP, "peekWithSamePriority(maxNumOfEntries=%d, maxNumOfBytes=%" PRId64 ") ...",
              static_cast<int>(maxNumOfEntries), maxNumOfBytes);
    // The subquery finds the highest priority within this queue, so the queue name is needed
    // twice, once per placeholder. The columns come from SELECT * and are read by position, which
    // ties the callback to the table's column order.
    if (dbInfo->pVm_peekWithSamePriority == nullptr) {
        char sql[256];
        snprintf(
            sql, sizeof sql,
            "SELECT * FROM %.20sENTRIES where queueName=? and prio=(select max(prio) from %.20sENTRIES where "
            "queueName=?) ORDER BY dataId ASC",
            dbInfo->prop.tablePrefix, dbInfo->prop.tablePrefix);
        if (!compilePreparedQuery(queueP, "peekWithSamePriority", &dbInfo->pVm_peekWithSamePriority, sql,
                                  true, exception)) {
            return nullptr;
        }
    }
    sqlite3_stmt *stmt = dbInfo->pVm_peekWithSamePriority;
    // SQLite keeps the pointer without copying the name. That holds because the name lives in
    // dbInfo, which is freed after the statement has been finalized.
    int rc = sqlite3_bind_text(stmt, 1, dbInfo->prop.queueName, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 2, dbInfo->prop.queueName, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        traceLine(queueP, "peekWithSamePriority() SQL error: %d %s", rc, sqlite3_errstr(rc));
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "peekWithSamePriority() SQL error: %d %s", rc,
                    sqlite3_errstr(rc));
        return nullptr;
    }
    traceLine(queueP, "peekWithSamePriority() Bound to prepared statement [sqlCode=%d]", rc);

    TmpHelper helper{};
    helper.maxNumOfEntries = maxNumOfEntries;
    helper.maxNumOfBytes = maxNumOfBytes;
    const int32_t rows =
        getResultRows(queueP, "peekWithSamePriority", stmt, parseQueueEntryArr, &helper, false, exception);
    QueueEntryArr *result = helper.queueEntryArr;
    // Both tests are needed: the callback can end the reading with an error in the record, which
    // need not show in the row count.
    const bool ok = rows >= 0 && !hasError(exception);
    if (result == nullptr) {
        if (ok) {
            // Without a matching row the callback never ran and made no array, so the empty result
            // is created here; an empty queue must be distinguishable from NULL.
            result = static_cast<QueueEntryArr *>(calloc(1, sizeof(QueueEntryArr)));
            if (result == nullptr) {
                QUEUE_ERROR(exception, QUELVAR_ERR_OUT_OF_MEMORY, "peekWithSamePriority() out of memory");
            }
        }
    } else if (!ok) {
        freeQueueEntryArrInternal(result);
    } else if (result->len == 0) {
        free(result->queueEntryArr);
        result->queueEntryArr = nullptr;
    } else if (result->len < helper.capacity) {
        // Gives back the unused slots: 12 entries sit in a block for 20, which shrinks to 12. If
        // realloc fails the larger block is still valid and is kept. Length 0 is handled above,
        // because realloc with size 0 has no dependable result.
        void *trimmed = realloc(result->queueEntryArr, result->len * sizeof(QueueEntry));
        if (trimmed != nullptr) result->queueEntryArr = static_cast<QueueEntry *>(trimmed);
    }
    traceLine(queueP, "peekWithSamePriority() %s", ok ? "done" : "failed");
    return result;
}

// Removes all entries with one DELETE, so they go together or not at all. The text depends on the
// number of ids, so the statement is compiled per call and not kept. It builds a std::string,
// which can throw; queueRandomRemove catches that.
int32_t randomRemoveImpl(I_Queue *queueP, const QueueEntryArr *queueEntryArr, ExceptionStruct *exception) {
    DbInfo *dbInfo = dbInfoOf(queueP);
    const size_t len = queueEntryArr->len;
    traceLine(queueP, "randomRemove(%d) ...", static_cast<int>(len));
    std::string sql;
    // An id takes at most 20 characters and a comma, so 28 per entry avoids regrowing the text
    // while it is built.
    sql.reserve(640 + 28 * len);
    sql += "DELETE FROM ";
    sql += dbInfo->prop.tablePrefix;
    sql += "ENTRIES WHERE queueName=? AND dataId IN ( ";
    int64_t sizeSum = 0;
    for (size_t i = 0; i < len; ++i) {
        const QueueEntry &entry = queueEntryArr->queueEntryArr[i];
        if (i > 0) sql += ",";
        // The ids are integers printed as digits and can stand in the SQL text directly; the queue
        // name is free text and is bound.
        sql += std::to_string(entry.uniqueId);
        sizeSum += entrySize(&entry);
    }
    sql += " )";

    sqlite3_stmt *stmt = nullptr;
    if (!compilePreparedQuery(queueP, "randomRemove", &stmt, sql.c_str(), false, exception)) return 0;
    const int rc = sqlite3_bind_text(stmt, 1, dbInfo->prop.queueName, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        // The statement is not stored in dbInfo, so shutdown would not find it. It has to be
        // finalized on this path, where it never reaches getResultRows.
        sqlite3_finalize(stmt);
        traceLine(queueP, "randomRemove() SQL error: %d %s", rc, sqlite3_errstr(rc));
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "randomRemove() SQL error: %d %s", rc,
                    sqlite3_errstr(rc));
        return 0;
    }
    if (getResultRows(queueP, "randomRemove", stmt, nullptr, nullptr, true, exception) < 0) return 0;
    // Read directly after the DELETE, because sqlite3_changes reports the latest change on the
    // connection.
    const int changes = sqlite3_changes(dbInfo->db);
    /* Ids not stored (or given twice), or a cache that other writers made stale: count again. */
    if (changes < 0 || static_cast<size_t>(changes) != len || !cacheValid(dbInfo) ||
        dbInfo->numOfEntries < len || dbInfo->numOfBytes < sizeSum) {
        // With ids 5, 5 and 7 the length is 3 but at most 2 rows go, so subtracting would leave
        // the cache too low; it is dropped and counted anew from the table.
        invalidateCache(dbInfo);
        fillCache(queueP, exception);
    } else {
        // The tests above guarantee that neither total falls below zero; numOfEntries is unsigned
        // and would wrap to a huge count.
        dbInfo->numOfEntries -= len;
        dbInfo->numOfBytes -= sizeSum;
    }
    traceLine(queueP, "randomRemove() removed %d entries", changes);
    return changes < 0 ? 0 : changes;
}

// Guards randomRemoveImpl. An absent or empty array is no error and removes nothing, which also
// keeps an empty id list out of the SQL. Exceptions end here, as callers arrive through a C
// function pointer and may be C code.
int32_t queueRandomRemove(I_Queue *queueP, const QueueEntryArr *queueEntryArr, ExceptionStruct *exception) {
    if (!checkArgs(queueP, "randomRemove", true, exception)) return 0;
    if (queueEntryArr == nullptr || queueEntryArr->len == 0 || queueEntryArr->queueEntryArr == nullptr)
        return 0;
    try {
        return randomRemoveImpl(queueP, queueEntryArr, exception);
    } catch (const std::bad_alloc &) {
        QUEUE_ERROR(exception, QUELVAR_ERR_OUT_OF_MEMORY, "randomRemove(%lu) out of memory",
                    static_cast<unsigned long>(queueEntryArr->len));
    } catch (...) {
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "randomRemove() failed unexpectedly");
    }
    return 0;
}

bool queueClear(I_Queue *queueP, ExceptionStruct *exception) {
    if (!checkArgs(queueP, "clear", true, exception)) return false;
    DbInfo *dbInfo = dbInfoOf(queueP);
    /* Only this queue's rows: other queues may share the table. */
    char sql[128];
    snprintf(sql, sizeof sql, "DELETE FROM %.20sENTRIES WHERE queueName=?", dbInfo->prop.tablePrefix);
    sqlite3_stmt *stmt = nullptr;
    if (!compilePreparedQuery(queueP, "clear", &stmt, sql, false, exception)) return false;
    const int rc = sqlite3_bind_text(stmt, 1, dbInfo->prop.queueName, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN, "clear() SQL error: %d %s", rc, sqlite3_errstr(rc));
        return false;
    }
    const bool ok = getResultRows(queueP, "clear", stmt, nullptr, nullptr, true, exception) >= 0;
    if (ok) {
        // After the delete no row of this queue is left, so zero is exact even if the cache was
        // invalid before; no recount is needed.
        dbInfo->numOfEntries = 0;
        dbInfo->numOfBytes = 0;
    }
    traceLine(queueP, "clear() done");
    return ok;
}

// Closes the database but keeps the queue's memory, because destroy still needs the file name
// stored in dbInfo. Handles are reset to NULL, so a queue whose initialize failed halfway passes
// through as well.
void shutdownInternal(I_Queue *queueP, ExceptionStruct *exception) {
    if (!checkArgs(queueP, "shutdown", false, exception)) return;
    queueP->isInitialized = false;
    DbInfo *dbInfo = dbInfoOf(queueP);
    if (dbInfo != nullptr) {
        // Kept statements must be finalized before the close: sqlite3_close_v2 would otherwise
        // hold the connection, and with it the file, open until the last one is gone. A new kept
        // statement has to be added to this list.
        sqlite3_stmt **statements[] = {&dbInfo->pVm_put, &dbInfo->pVm_peekWithSamePriority,
                                       &dbInfo->pVm_fillCache};
        for (sqlite3_stmt **slot : statements) {
            if (*slot != nullptr) {
                sqlite3_finalize(*slot);
                *slot = nullptr;
            }
        }
        if (dbInfo->db != nullptr) {
            sqlite3_close_v2(dbInfo->db);
            dbInfo->db = nullptr;
        }
    }
    traceLine(queueP, "shutdown() done");
}

// Releases memory only. shutdownInternal must run first, since the database handle and the
// statements can be reached through privateObject alone and would be lost with it.
void freeQueue(I_Queue **queuePP) {
    I_Queue *queueP = queuePP != nullptr ? *queuePP : nullptr;
    if (queueP == nullptr) {
        fprintf(stderr,
                "[%s:%d] [user.illegalArgument] Please provide a valid I_Queue pointer to freeQueue()\n",
                __FILE__, __LINE__);
        return;
    }
    traceLine(queueP, "freeQueue() called");
    free(queueP->privateObject);
    queueP->privateObject = nullptr;
    free(queueP);
    *queuePP = nullptr;
}

/* shutdown and destroy release the queue even without an error record of the caller. */
ExceptionStruct *recordOrLocal(I_Queue *queueP, ExceptionStruct *exception, ExceptionStruct *local,
                               const char *methodName) {
    // The caller's record wins. Otherwise the local one is prepared and used, so a missing record
    // does not leave the queue open; with neither queue nor record there is nothing to do and the
    // result is NULL.
    if (exception != nullptr) return exception;
    if (queueP == nullptr) {
        printf("[%s:%d] [user.illegalArgument] Please provide a valid I_Queue pointer to %s()\n", __FILE__,
               __LINE__, methodName);
        return nullptr;
    }
    traceLine(queueP, "[%s:%d] Please provide valid exception pointer to %s()", __FILE__, __LINE__,
              methodName);
    initializeExceptionStruct(local);
    return local;
}

// Close first, then free. The address of the caller's pointer is passed on so that freeQueue can
// set it to NULL.
void queueShutdown(I_Queue **queuePP, ExceptionStruct *exception) {
    I_Queue *queueP = queuePP != nullptr ? *queuePP : nullptr;
    ExceptionStruct local;
    exception = recordOrLocal(queueP, exception, &local, "shutdown");
    if (!checkArgs(queueP, "shutdown", false, exception)) return;
    shutdownInternal(queueP, exception);
    freeQueue(queuePP);
}

bool queueDestroy(I_Queue **queuePP, ExceptionStruct *exception) {
    I_Queue *queueP = queuePP != nullptr ? *queuePP : nullptr;
    ExceptionStruct local;
    exception = recordOrLocal(queueP, exception, &local, "destroy");
    if (!checkArgs(queueP, "destroy", false, exception)) return false;
    // The file is closed before it is removed, as some platforms refuse to delete an open file.
    shutdownInternal(queueP, exception);
    bool removed = false;
    DbInfo *dbInfo = dbInfoOf(queueP);
    if (dbInfo != nullptr) {
        if (remove(dbInfo->prop.dbName) == 0) {
            removed = true;
        } else {
            // errno is saved at once, before another library call can change it.
            const int err = errno;
            QUEUE_ERROR(exception, QUELVAR_ERR_DB_UNKNOWN,
                        "destroy() ERROR: Can't destroy database '%s', errno=%d.", dbInfo->prop.dbName, err);
        }
    }
    // Comes last because dbName, used for the removal and its error text, lives in the memory
    // freed here. It runs even when the file could not be removed.
    freeQueue(queuePP);
    return removed;
}

int32_t queueGetNumOfEntries(I_Queue *queueP) {
    ExceptionStruct exception;
    if (!checkArgs(queueP, "getNumOfEntries", false, &exception) || queueP->privateObject == nullptr)
        return -1;
    DbInfo *dbInfo = dbInfoOf(queueP);
    // An invalid count triggers a recount, so a count lost to a locked file recovers by itself on
    // a later call.
    if (dbInfo->numOfEntries == kInvalidCount && !fillCache(queueP, &exception)) return -1;
    if (dbInfo->numOfEntries == kInvalidCount) return -1;
    // The cache counts in size_t, and a larger value is capped at INT32_MAX; a plain cast could
    // turn it negative and look like the error result -1.
    return dbInfo->numOfEntries > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dbInfo->numOfEntries);
}

int32_t queueGetMaxNumOfEntries(I_Queue *queueP) {
    ExceptionStruct exception;
    if (!checkArgs(queueP, "getMaxNumOfEntries", false, &exception) || queueP->privateObject == nullptr)
        return -1;
    return dbInfoOf(queueP)->prop.maxNumOfEntries;
}

int64_t queueGetNumOfBytes(I_Queue *queueP) {
    ExceptionStruct exception;
    if (!checkArgs(queueP, "getNumOfBytes", false, &exception) || queueP->privateObject == nullptr) return -1;
    DbInfo *dbInfo = dbInfoOf(queueP);
    // A negative total marks the cache as invalid here, whereas the entry count, being unsigned,
    // uses kInvalidCount.
    if (dbInfo->numOfBytes < 0 && !fillCache(queueP, &exception)) return -1;
    return dbInfo->numOfBytes;
}

int64_t queueGetMaxNumOfBytes(I_Queue *queueP) {
    ExceptionStruct exception;
    if (!checkArgs(queueP, "getMaxNumOfBytes", false, &exception) || queueP->privateObject == nullptr)
        return -1;
    return dbInfoOf(queueP)->prop.maxNumOfBytes;
}

bool queueEmpty(I_Queue *queueP) {
    return queueGetNumOfEntries(queueP) <= 0;
}

}  // namespace qvqueue

using namespace qvqueue;

extern "C" {

// Allocates the record and its private state, fills in the function members and runs initialize.
// If that fails, the queue is taken down through its own shutdown member, so there is one release
// path.
QUELVAR_API I_Queue *createQueue(const QueueProperties *queueProperties, ExceptionStruct *exception) {
    I_Queue *queueP = static_cast<I_Queue *>(calloc(1, sizeof(I_Queue)));
    if (queueP == nullptr) return nullptr;
    queueP->isInitialized = false;
    queueP->getProperties = queueGetProperties;
    queueP->put = queuePut;
    queueP->peekWithSamePriority = queuePeekWithSamePriority;
    queueP->randomRemove = queueRandomRemove;
    queueP->clear = queueClear;
    queueP->shutdown = queueShutdown;
    queueP->destroy = queueDestroy;
    queueP->getNumOfEntries = queueGetNumOfEntries;
    queueP->getMaxNumOfEntries = queueGetMaxNumOfEntries;
    queueP->getNumOfBytes = queueGetNumOfBytes;
    queueP->getMaxNumOfBytes = queueGetMaxNumOfBytes;
    queueP->empty = queueEmpty;
    queueP->initialize = queueInitialize;
    DbInfo *dbInfo = static_cast<DbInfo *>(calloc(1, sizeof(DbInfo)));
    if (dbInfo == nullptr) {
        free(queueP);
        return nullptr;
    }
    // The zeros from calloc would read as a valid count of an empty queue. Marking the cache
    // invalid forces a count before the numbers are used.
    invalidateCache(dbInfo);
    queueP->privateObject = dbInfo;

    if (queueP->initialize(queueP, queueProperties, exception)) {
        traceLine(queueP, "Persistent queue SQLite version %s is created", sqlite3_libversion());
        return queueP;
    }
    // Shutdown gets a separate record, so the reason why initialize failed stays in the caller's
    // record. An error during shutdown is added to it afterwards.
    ExceptionStruct shutdownException;
    initializeExceptionStruct(&shutdownException);
    queueP->shutdown(&queueP, &shutdownException);
    if (hasError(&shutdownException) && exception != nullptr) {
        embedException(exception, shutdownException.errorCode, shutdownException.message, exception);
    }
    return nullptr;
}

QUELVAR_API void freeQueueEntry(QueueEntry *queueEntry) {
    if (queueEntry == nullptr) return;
    freeQueueEntryData(queueEntry);
    free(queueEntry);
}

QUELVAR_API void freeQueueEntryArrInternal(QueueEntryArr *queueEntryArr) {
    if (queueEntryArr == nullptr) return;
    if (queueEntryArr->queueEntryArr != nullptr) {
        // The entries lie by value in one block, so their contents are released one by one and the
        // block once. freeQueueEntry must not be used on them, as it would also free the entry's
        // address.
        for (size_t i = 0; i < queueEntryArr->len; ++i) freeQueueEntryData(&queueEntryArr->queueEntryArr[i]);
        free(queueEntryArr->queueEntryArr);
        queueEntryArr->queueEntryArr = nullptr;
    }
    queueEntryArr->len = 0;
}

QUELVAR_API void freeQueueEntryArr(QueueEntryArr *queueEntryArr) {
    if (queueEntryArr == nullptr) return;
    freeQueueEntryArrInternal(queueEntryArr);
    free(queueEntryArr);
}

// Formats twice with the same arguments: the first snprintf only measures, the second writes into
// a block of exactly that size. Both calls must keep identical arguments, or the text would be
// cut.
QUELVAR_API char *queueEntryToXml(QueueEntry *queueEntry, int maxContentDumpLen) {
    if (queueEntry == nullptr) return nullptr;
    const size_t dataLen = queueEntry->embeddedBlob.dataLen;
    char *content = strFromBlobAlloc(queueEntry->embeddedBlob.data, dataLen);
    if (content == nullptr) return nullptr;
    const char *ellipsis = "";
    // With 20 bytes and a limit of 10, 10 < 15 holds and the text ends after 10 bytes with " ..."
    // behind it. A limit of 16 shows everything, since a cut would save fewer characters than the
    // mark adds. dataLen > 5 prevents the unsigned subtraction from wrapping.
    if (maxContentDumpLen == 0) {
        content[0] = 0;
    } else if (maxContentDumpLen > 0 && dataLen > 5 && static_cast<size_t>(maxContentDumpLen) < dataLen - 5) {
        content[maxContentDumpLen] = 0;
        ellipsis = " ...";
    }
    const char *format =
        "\n <QueueEntry id='%" PRId64
        "' priority='%hd' persistent='%s' type='%.27s'>\n  <content size='%lu'><![CDATA[%s%s]]></content>\n "
        "</QueueEntry>";
    const short priority = queueEntry->priority;
    const char *persistent = queueEntry->isPersistent ? "true" : "false";
    const unsigned long size = static_cast<unsigned long>(dataLen);
    const int needed = snprintf(nullptr, 0, format, queueEntry->uniqueId, priority, persistent,
                                queueEntry->embeddedType, size, content, ellipsis);
    // A negative result of the measuring call means a formatting error and gives NULL. The added
    // byte is for the terminator, which snprintf does not count.
    char *xml = needed >= 0 ? static_cast<char *>(calloc(static_cast<size_t>(needed) + 1, 1)) : nullptr;
    if (xml != nullptr) {
        snprintf(xml, static_cast<size_t>(needed) + 1, format, queueEntry->uniqueId, priority, persistent,
                 queueEntry->embeddedType, size, content, ellipsis);
    }
    free(content);
    return xml;
}

QUELVAR_API void freeEntryDump(char *entryDump) {
    free(entryDump);
}

}  // extern "C"
