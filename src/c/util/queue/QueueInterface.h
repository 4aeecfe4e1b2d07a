// SPDX-License-Identifier: Apache-2.0
/**
 * @file QueueInterface.h
 * @brief a persistent client-side priority queue of opaque entries, kept in an SQLite 3
 * database file so that the entries outlive the process. This header is the whole public face of
 * the queue: include it alone.
 *
 * Use: fill a QueueProperties, call createQueue, then call the operations through the members of
 * the returned I_Queue with the queue as first argument (queueP->put(queueP, &entry, &ex)). The
 * consumption pattern is: peekWithSamePriority (the entries of the highest priority present,
 * oldest uniqueId first; peek removes nothing), handle them, then randomRemove exactly those.
 * Several queues (different queueName) may share one file and table.
 *
 * Storage: the file is an SQLite 3 database with one table `<tablePrefix>ENTRIES` and its index
 * `<tablePrefix>ENTRIES_IDX`; the content is stored as a BLOB. Database files in the SQLite 2
 * format cannot be opened (createQueue fails with "resource.db.unavailable"): drain them with the
 * software that wrote them. A put that returned without an error is committed to the file: it
 * survives the process being killed right after it.
 *
 * tablePrefix is part of the SQL table name and is therefore restricted to an identifier prefix:
 * at most 19 ASCII letters, digits or underscores, not starting with a digit (empty is allowed)
 * nor with "sqlite_" in any case (SQLite keeps those names for itself). Anything else makes
 * createQueue fail with "user.illegalArgument". All other values (queue
 * name, entry fields, content) reach the database only as bound values.
 *
 * Errors: operations report failures through the ExceptionStruct of their last argument (an
 * empty errorCode means success; every call that gets past its argument check empties it first)
 * and through their result (NULL, false, 0 or -1 as documented per member). Codes:
 * "user.illegalArgument" (NULL queue, invalid properties or entry), "resource.db.unavailable"
 * (database not open, or its file cannot be opened or written), "resource.db.block" (the file stayed locked
 * by another connection for about one second), "resource.db.unknown" (any other database error),
 * "resource.overflow.queue.entries" / "resource.overflow.queue.bytes" (a limit is reached),
 * "resource.outOfMemory". Putting a uniqueId that the queue already holds stores nothing more and
 * reports no error.
 *
 * Ownership: createQueue returns a queue owned by the caller, ended with its shutdown (keeps the
 * file) or destroy (removes the file) member, which also set the caller's pointer to NULL. The
 * QueueProperties and QueueEntry records passed in stay the caller's; the queue copies what it
 * keeps. peekWithSamePriority returns a malloc'd array owned by the caller, released with
 * freeQueueEntryArr; queueEntryToXml returns a text released with freeEntryDump. getProperties
 * returns the queue's own copy, valid until shutdown or destroy.
 *
 * NULL: the release functions (freeQueueEntry, freeQueueEntryArr, freeQueueEntryArrInternal,
 * freeEntryDump) ignore NULL. A NULL queue gives "user.illegalArgument" (or -1 / NULL for the
 * members without an exception argument). A NULL exception record makes an operation return at
 * once without doing anything, except shutdown and destroy, which still close and free the queue.
 *
 * Threads: a queue takes no lock. Calls on one queue must not overlap; serialize them. Different
 * queues, in one process or several, may be used at the same time, also on the same file: a
 * locked file is waited for (10 ms steps, about one second) before "resource.db.block" is
 * reported. The logging callback (logFp) runs on the calling thread, with the queue as its
 * first argument; every line is written at level QUELVAR_LOG_TRACE.
 */
#ifndef QUELVAR_UTIL_QUEUE_QUEUEINTERFACE_H
#define QUELVAR_UTIL_QUEUE_QUEUEINTERFACE_H

#include "../basicDefs.h"
#include "../helper.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

QUELVAR_EXTERN_C_BEGIN

#ifndef QUELVAR_ERR_DB_UNAVAILABLE
/** Error code: the database is not open. */
#define QUELVAR_ERR_DB_UNAVAILABLE "resource.db.unavailable"
#endif
#ifndef QUELVAR_ERR_DB_UNKNOWN
/** Error code: another database error. */
#define QUELVAR_ERR_DB_UNKNOWN "resource.db.unknown"
#endif
#ifndef QUELVAR_ERR_DB_BLOCK
/** Error code: the database is busy (locked by another connection). */
#define QUELVAR_ERR_DB_BLOCK "resource.db.block"
#endif
#ifndef QUELVAR_ERR_OVERFLOW_QUEUE_ENTRIES
/** Error code: the queue holds maxNumOfEntries entries. */
#define QUELVAR_ERR_OVERFLOW_QUEUE_ENTRIES "resource.overflow.queue.entries"
#endif
#ifndef QUELVAR_ERR_OVERFLOW_QUEUE_BYTES
/** Error code: the queue holds maxNumOfBytes bytes. */
#define QUELVAR_ERR_OVERFLOW_QUEUE_BYTES "resource.overflow.queue.bytes"
#endif

#define QUEUE_DBNAME_MAX 256            /**< capacity of QueueProperties::dbName */
#define QUEUE_ID_MAX 256                /**< capacity of QueueProperties::queueName */
#define QUEUE_PREFIX_MAX 20             /**< capacity of QueueProperties::tablePrefix */
#define QUEUE_ENTRY_EMBEDDEDTYPE_LEN 28 /**< capacity of QueueEntry::embeddedType */
/** Priority used for an entry whose stored priority cannot be read. */
#define QUEUE_NORM_PRIORITY 4

/**
 * Configuration handed to createQueue. dbName (path of the file, created when missing) and
 * queueName must not be empty; the limits must not be 0 (a negative limit refuses every put).
 * logFp NULL means the queue logs nothing.
 */
typedef struct QueuePropertiesStruct {
    char dbName[QUEUE_DBNAME_MAX];      /**< path of the database file */
    char queueName[QUEUE_ID_MAX];       /**< name of this queue inside the file */
    char tablePrefix[QUEUE_PREFIX_MAX]; /**< letters, digits and underscores; not "sqlite_..." */
    int32_t maxNumOfEntries;            /**< most entries; not 0 */
    int64_t maxNumOfBytes;              /**< most bytes; not 0 */
    QuelvarLogging logFp;               /**< logging function; NULL: no logging */
    QUELVAR_LOG_LEVEL logLevel;         /**< level handed to logFp */
    void *userObject;                   /**< free for the application, copied to the queue */
} QueueProperties;

/**
 * One entry. uniqueId (not 0) identifies it within its queue; a larger priority is more urgent.
 * sizeInBytes, when greater than 0, is what the byte counter counts for this entry (until the
 * next recount, which uses the content length); it is not stored, so peeked entries have 0 here.
 * embeddedType is a non-empty label of at most 27 characters. Peeked entries own
 * embeddedBlob.data (malloc'd, followed by one zero byte that dataLen does not count).
 */
typedef struct QueueEntryStruct {
    int64_t uniqueId;                                /**< identifies the entry in its queue; not 0 */
    int16_t priority;                                /**< larger is more urgent */
    bool isPersistent;                               /**< stored as given */
    int64_t sizeInBytes;                             /**< counted size when > 0; 0 in peeked entries */
    char embeddedType[QUEUE_ENTRY_EMBEDDEDTYPE_LEN]; /**< a non-empty label */
    BlobHolder embeddedBlob;                         /**< the content */
} QueueEntry;

/** len consecutive entries at queueEntryArr. */
typedef struct QueueEntryStructArr {
    size_t len;                /**< number of entries */
    QueueEntry *queueEntryArr; /**< len entries in one block */
} QueueEntryArr;

struct I_QueueStruct;
/** The queue, see I_QueueStruct. */
typedef struct I_QueueStruct I_Queue;

/** The queue's own copy of its properties.
 * @param queueP the queue
 * @return the copy, owned by the queue; NULL for a NULL queue */
typedef const QueueProperties *(*I_QueueGetProperties)(I_Queue *queueP);
/** Stores a copy of the entry. Checked against the limits before the entry is added: an entry is
 * admitted while both totals are below their limits, whatever its own size.
 * @param queueP the queue
 * @param queueEntry the entry, copied
 * @param exception the error record, filled on failure (for example "resource.overflow.queue.entries") */
typedef void (*I_QueuePut)(I_Queue *queueP, const QueueEntry *queueEntry, ExceptionStruct *exception);
/** The entries of the highest priority present, ascending uniqueId, up to and including the entry
 * at which the count reaches maxNumOfEntries or the byte total reaches maxNumOfBytes (-1: no
 * limit; maxNumOfEntries 0 gives none, maxNumOfBytes 0 exactly one). Empty array (len 0) when the
 * queue is empty; NULL on failure. Free with freeQueueEntryArr.
 * @param queueP the queue
 * @param maxNumOfEntries limit of the count, see above
 * @param maxNumOfBytes limit of the bytes, see above
 * @param exception the error record, filled on failure
 * @return heap array, released with freeQueueEntryArr */
typedef QueueEntryArr *(*I_QueuePeekWithSamePriority)(I_Queue *queueP, int32_t maxNumOfEntries,
                                                      int64_t maxNumOfBytes, ExceptionStruct *exception);
/** Removes entries.
 * @param queueP the queue
 * @param queueEntryArr the entries to remove; only uniqueId and the size fields are read
 * @param exception the error record, filled on failure
 * @return how many rows were removed; 0 on failure */
typedef int32_t (*I_QueueRandomRemove)(I_Queue *queueP, const QueueEntryArr *queueEntryArr,
                                       ExceptionStruct *exception);
/** Removes every entry of this queue (entries of other queues in the same table stay).
 * @param queueP the queue
 * @param exception the error record, filled on failure
 * @return true on success */
typedef bool (*I_QueueClear)(I_Queue *queueP, ExceptionStruct *exception);
/** Closes the database and frees the queue. The file and its rows stay.
 * @param queuePP address of the queue; *queuePP becomes NULL
 * @param exception the error record, filled on failure */
typedef void (*I_QueueShutdown)(I_Queue **queuePP, ExceptionStruct *exception);
/** As shutdown, then removes the database file (the rows of every queue in it).
 * @param queuePP address of the queue; *queuePP becomes NULL
 * @param exception the error record, filled on failure
 * @return true when the file was removed; the queue is freed in any case */
typedef bool (*I_QueueDestroy)(I_Queue **queuePP, ExceptionStruct *exception);
/** Entries of this queue (from a cache, recounted when needed).
 * @param queueP the queue
 * @return the count; -1 on failure */
typedef int32_t (*I_QueueNumOfEntries)(I_Queue *queueP);
/** The entry limit.
 * @param queueP the queue
 * @return maxNumOfEntries of the properties; -1 for a NULL queue */
typedef int32_t (*I_QueueMaxNumOfEntries)(I_Queue *queueP);
/** Bytes of this queue (from a cache, recounted when needed).
 * @param queueP the queue
 * @return the count; -1 on failure */
typedef int64_t (*I_QueueNumOfBytes)(I_Queue *queueP);
/** The byte limit.
 * @param queueP the queue
 * @return maxNumOfBytes of the properties; -1 for a NULL queue */
typedef int64_t (*I_QueueMaxNumOfBytes)(I_Queue *queueP);
/** Whether the queue is empty.
 * @param queueP the queue
 * @return true when getNumOfEntries gives 0 or less (so also when it fails) */
typedef bool (*I_QueueEmpty)(I_Queue *queueP);
/** Opens the database and prepares the table; createQueue calls it. A second call on an open queue
 * is refused with "user.illegalArgument" and leaves the queue as it was.
 * @param queueP the queue
 * @param queueProperties the configuration, copied
 * @param exception the error record, filled on failure
 * @return true when the queue is ready */
typedef bool (*I_QueueInitialize)(I_Queue *queueP, const QueueProperties *queueProperties,
                                  ExceptionStruct *exception);

/** The queue: operations through the function members, state owned by the implementation. */
struct I_QueueStruct {
    void *userObject;                                 /**< copied from the properties */
    I_QueueGetProperties getProperties;               /**< see I_QueueGetProperties */
    I_QueuePut put;                                   /**< see I_QueuePut */
    I_QueuePeekWithSamePriority peekWithSamePriority; /**< see I_QueuePeekWithSamePriority */
    I_QueueRandomRemove randomRemove;                 /**< see I_QueueRandomRemove */
    I_QueueClear clear;                               /**< see I_QueueClear */
    I_QueueShutdown shutdown;                         /**< see I_QueueShutdown */
    I_QueueDestroy destroy;                           /**< see I_QueueDestroy */
    I_QueueNumOfEntries getNumOfEntries;              /**< see I_QueueNumOfEntries */
    I_QueueMaxNumOfEntries getMaxNumOfEntries;        /**< see I_QueueMaxNumOfEntries */
    I_QueueNumOfBytes getNumOfBytes;                  /**< see I_QueueNumOfBytes */
    I_QueueMaxNumOfBytes getMaxNumOfBytes;            /**< see I_QueueMaxNumOfBytes */
    I_QueueEmpty empty;                               /**< see I_QueueEmpty */
    QUELVAR_LOG_LEVEL logLevel;                       /**< copied from the properties */
    QuelvarLogging log;           /**< copied from the properties' logFp; NULL: no logging */
    I_QueueInitialize initialize; /**< see I_QueueInitialize; createQueue calls it */
    bool isInitialized;           /**< true while the database is open */
    void *privateObject;          /**< the implementation's state */
};

/**
 * Creates and initializes a queue on queueProperties->dbName. Returns NULL on failure with the
 * reason in exception (nothing is left behind); a file that cannot be written (read-only, or in a
 * directory where SQLite cannot make its journal) is such a failure, "resource.db.unavailable". When the file
 * opens but the table cannot be prepared or counted (for example while another connection keeps it locked),
 * the queue is returned and exception holds the error: check both.
 * @param queueProperties the configuration, copied
 * @param exception the error record, filled on failure
 * @return heap queue, released with its shutdown or destroy member
 */
QUELVAR_API I_Queue *createQueue(const QueueProperties *queueProperties, ExceptionStruct *exception);

/** Frees the entry's content and the entry record itself (for an entry allocated alone).
 * @param queueEntry the entry; NULL is ignored */
QUELVAR_API void freeQueueEntry(QueueEntry *queueEntry);
/** Frees each entry's content and the entry block and sets len to 0; the record itself stays.
 * @param queueEntryArr the record; NULL is ignored */
QUELVAR_API void freeQueueEntryArrInternal(QueueEntryArr *queueEntryArr);
/** freeQueueEntryArrInternal, then frees the record: releases a peekWithSamePriority result.
 * @param queueEntryArr the record; NULL is ignored */
QUELVAR_API void freeQueueEntryArr(QueueEntryArr *queueEntryArr);

/**
 * A readable XML-like dump of one entry; the content is shown up to its first zero byte.
 * maxContentDumpLen 0 shows no content, a negative value all of it, a positive value cuts a longer
 * content (more than 5 bytes beyond the limit) after that many bytes and appends " ...".
 * @param queueEntry the entry
 * @param maxContentDumpLen see above
 * @return heap text, released with freeEntryDump; NULL for a NULL entry or when memory runs out
 */
QUELVAR_API char *queueEntryToXml(QueueEntry *queueEntry, int maxContentDumpLen);
/** Releases a text made by queueEntryToXml.
 * @param entryDump the text; NULL is ignored */
QUELVAR_API void freeEntryDump(char *entryDump);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_QUEUE_QUEUEINTERFACE_H */
