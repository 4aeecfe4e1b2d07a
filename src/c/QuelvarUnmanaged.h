// SPDX-License-Identifier: Apache-2.0
/**
 * @file QuelvarUnmanaged.h
 * @brief the full client (QuelvarAccessUnparsed.h) as flat exported functions, for
 * callers that cannot call through function-pointer members, such as a foreign-function interface
 * (bindings/python/quelvar.py uses it through ctypes).
 *
 *     QuelvarUnmanagedException ex;
 *     QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsedUnmanaged(argc, argv);
 *     char *ret = quelvarUnmanagedConnect(xa, "<qos/>", myUpdate, &ex);
 *     if (ex.errorCode != NULL && ex.errorCode[0] != '\0') printf("%s: %s\n", ex.errorCode, ex.message);
 *     quelvarFree(ex.errorCode); quelvarFree(ex.message); quelvarFree(ret);
 *     ...
 *     freeQuelvarAccessUnparsedUnmanaged(xa);
 *
 * Conventions:
 * - Exception record: every function that takes a QuelvarUnmanagedException fills it on every
 *   call, also on success: errorCode and message are fresh heap texts (empty on success; an
 *   empty errorCode means success) and remote is non-zero when the error came from the broker.
 *   The caller releases both texts with quelvarFree after each call; the library never frees or
 *   reuses what the record held before. Both texts are NULL only when memory ran out while they
 *   were made: treat that as a failure.
 * - Ownership of results: every text (return QoS texts, usage text, the texts inside returned
 *   records) and every array returned here (the QuelvarUnmanagedStringArr and MsgUnit blocks) is
 *   the caller's and is released with quelvarFree, one call per pointer. A QosArr from
 *   quelvarUnmanagedPublishArr is released with freeQosArr. Out-parameters (pSize, ppStruct) are
 *   written only on success with a result; otherwise they keep their values. A result of zero
 *   elements writes 0 to *pSize and NULL to *ppStruct.
 * - Argument vector: getQuelvarAccessUnparsedUnmanaged copies it (array and texts); the caller's
 *   vector may be released as soon as the call returns. freeQuelvarAccessUnparsedUnmanaged
 *   releases the client object and then the copy.
 * - The foreign update callback (QuelvarUnmanagedUpdateFp) is called once per delivered message
 *   with a copy of the update's callback session id, the key, a zero-terminated copy of the
 *   content (contentSize bytes, zero bytes possible inside; the copies are valid only during the
 *   call), the QoS and an exception record whose fields are all zero. It returns the return QoS
 *   of that message (NULL answers "<qos/>"). To fail the update it sets exception->errorCode to a
 *   non-empty text (and optionally message and remote); the broker then gets an exception answer
 *   with that code and message. The returned text and the texts put into the exception record
 *   stay the callback's: the library copies them and never frees them. They must stay valid
 *   after the callback has returned until the library has copied them, which happens on the same
 *   thread before the next message is handed to the callback and before the update is answered.
 *   A foreign runtime that collects its objects keeps them alive past the return of the callback
 *   (for example until the next call on the same thread, or until that thread has ended).
 * - Updates while no callback is stored (quelvarUnmanagedInitialize with NULL) are refused without
 *   an answer to the broker.
 * - Output: for every update it delivers the binding prints "QuelvarUnmanaged: update() done with
 *   QOS" per message and "QuelvarUnmanaged: update() done" on standard output, unless the setting
 *   "dispatch/callback/unmanaged/printUpdates" is false (default true; read once, when the object
 *   is made). The library's log lines go to quelvarDefaultLogging (standard output) until
 *   quelvarUnmanagedSetLogging hands them to a foreign function, already formatted.
 * - The client object's userObject member belongs to the binding: the foreign caller leaves it alone.
 * - NULL: freeQuelvarAccessUnparsedUnmanaged(NULL) does nothing. A NULL xa fills the record with
 *   "user.illegalArgument"; a NULL exception record prints an error line and the call returns at
 *   once (NULL, false, nothing). NULL pSize or ppStruct fail with "user.illegalargument" before
 *   anything is sent. quelvarFree(NULL) is harmless.
 * - Threads: the functions may be called from any thread, several at once on one object, as the
 *   full client allows. The update callback runs on library threads: the callback thread, or by
 *   default the full client's reused update threads, so several calls may run at once (the
 *   settings maxUpdateThreads and orderedByKey of QuelvarAccessUnparsed.h apply). With delivery on
 *   the callback thread ("dispatch/callback/plugin/socket/multiThreaded" false) it must not make
 *   blocking calls on the same object. No library lock is held while it runs.
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_QUELVARUNMANAGED_H
#define QUELVAR_QUELVARUNMANAGED_H

#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "QuelvarAccessUnparsed.h"

#include <stdint.h>

QUELVAR_EXTERN_C_BEGIN

/** Size of the text quelvarUnmanagedUsage returns. */
#define QUELVAR_UNMANAGED_USAGE_LEN QUELVAR_ACCESS_USAGE_LEN

/** The error record of the flat functions. Both texts are fresh heap copies after every call; the
 * caller releases them with quelvarFree; the binding never frees or reuses earlier contents. */
typedef struct QuelvarUnmanagedException {
    uint32_t remote;         /**< non-zero when the error came from the broker */
    char *errorCode;         /**< heap text; empty on success */
    char *message;           /**< heap text */
} QuelvarUnmanagedException; /**< see struct QuelvarUnmanagedException */

/** One text of an unsubscribe or erase result. */
typedef struct QuelvarUnmanagedStringArr {
    char *str; /**< heap text */
} QuelvarUnmanagedStringArr;

/** The foreign update callback: one call per message, on a library thread (several at once with
 * multi-threaded delivery); see the conventions above.
 * @param cbSessionId the update's secret session id (a copy, valid during the call)
 * @param key the message key
 * @param content a zero-terminated copy of the content, valid during the call
 * @param contentSize the content's size in bytes
 * @param qos the message QoS
 * @param exception set errorCode (and optionally message and remote) to texts the callback keeps
 *        owning to refuse the update
 * @return the QoS text that answers the broker for this message; the callback keeps owning it */
typedef const char *(*QuelvarUnmanagedUpdateFp)(const char *cbSessionId, const char *key, char *content,
                                                int32_t contentSize, const char *qos,
                                                QuelvarUnmanagedException *exception);

/** A new client object over a copy of the argument vector (the caller's may go at once).
 * @param argc number of entries in argv
 * @param argv "-key value" pairs after the program name
 * @return the object, released with freeQuelvarAccessUnparsedUnmanaged; NULL when memory runs out */
QUELVAR_API extern QuelvarAccessUnparsed *getQuelvarAccessUnparsedUnmanaged(int argc, const char **argv);
/** Releases the copied argument vector and the object.
 * @param xa the object; NULL is ignored */
QUELVAR_API extern void freeQuelvarAccessUnparsedUnmanaged(QuelvarAccessUnparsed *xa);

/** Stores update (also NULL, which refuses later updates) and starts the callback side.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param update the foreign update callback
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return true when ready */

QUELVAR_API extern bool quelvarUnmanagedInitialize(QuelvarAccessUnparsed *xa, QuelvarUnmanagedUpdateFp update,
                                                   QuelvarUnmanagedException *exception);
/** Stores update unless it is NULL, then logs in.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param qos the connect QoS
 * @param update the foreign update callback; NULL keeps the one stored before
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return the connect return QoS, a heap text released with quelvarFree; NULL on failure */

QUELVAR_API extern char *quelvarUnmanagedConnect(QuelvarAccessUnparsed *xa, const char *qos,
                                                 QuelvarUnmanagedUpdateFp update,
                                                 QuelvarUnmanagedException *exception);
/** Logs out.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param qos the disconnect QoS
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return true on success */
QUELVAR_API extern bool quelvarUnmanagedDisconnect(QuelvarAccessUnparsed *xa, const char *qos,
                                                   QuelvarUnmanagedException *exception);
/** Publishes one message.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param msgUnit the message, the caller's
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return the publish return QoS, a heap text released with quelvarFree; NULL on failure */
QUELVAR_API extern char *quelvarUnmanagedPublish(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                                                 QuelvarUnmanagedException *exception);
/** Publishes several messages in one request.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param msgUnitArr the messages, the caller's
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return one return QoS per message, released with freeQosArr; NULL on failure */
QUELVAR_API extern QosArr *quelvarUnmanagedPublishArr(QuelvarAccessUnparsed *xa, MsgUnitArr *msgUnitArr,
                                                      QuelvarUnmanagedException *exception);
/** The outcome of one message of quelvarUnmanagedPublishAsync: exactly once per accepted message, on
 * the library's completion thread, in acceptance order, with no library lock held; it may call the
 * client again. The texts are the library's, valid during the call only.
 * @param doneUserData the pointer given to quelvarUnmanagedPublishAsync
 * @param returnQos the broker's return QoS; NULL on failure
 * @param errorCode NULL on success, else the error code (for example "communication.noConnection")
 * @param message NULL on success, else the error text */
typedef void (*QuelvarUnmanagedPublishDoneFp)(void *doneUserData, const char *returnQos,
                                              const char *errorCode, const char *message);
/** Publishes one message without waiting for the broker (the full client's publishAsync: the write
 * buffer, maxPendingAsync, the order of the done calls).
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param msgUnit the message, the caller's: free to reuse once the call returned
 * @param done called once per accepted message; NULL sends a oneway publish (no call)
 * @param doneUserData handed to done
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return true when taken over; false (done never called) otherwise */
QUELVAR_API extern bool quelvarUnmanagedPublishAsync(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                                                     QuelvarUnmanagedPublishDoneFp done, void *doneUserData,
                                                     QuelvarUnmanagedException *exception);
/** Sends what quelvarUnmanagedPublishAsync has buffered and waits until every message accepted
 * before the call is written and its done function has run (the full client's flush).
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param timeoutMillis the longest wait; 0 or less waits without limit
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree; "communication.responseTimeout" when the time ran out
 * @return true when done */
QUELVAR_API extern bool quelvarUnmanagedFlush(QuelvarAccessUnparsed *xa, int64_t timeoutMillis,
                                              QuelvarUnmanagedException *exception);
/** Sends messages without waiting for an answer.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param msgUnitArr length units, the caller's
 * @param length number of units
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree */

QUELVAR_API extern void quelvarUnmanagedPublishOneway(QuelvarAccessUnparsed *xa, MsgUnit *msgUnitArr,
                                                      int length, QuelvarUnmanagedException *exception);
/** Subscribes; updates reach the stored foreign callback.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param key the key
 * @param qos the subscribe QoS
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return the subscribe return QoS, a heap text released with quelvarFree; NULL on failure */
QUELVAR_API extern char *quelvarUnmanagedSubscribe(QuelvarAccessUnparsed *xa, const char *key,
                                                   const char *qos, QuelvarUnmanagedException *exception);
/** Removes subscriptions. On an error, or without a result, pSize and ppStruct are not written.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param key the topic key or a subscription id key
 * @param qos the unsubscribe QoS
 * @param pSize receives the number of texts
 * @param ppStruct receives a heap array of *pSize records; each text and the array are released with
 * quelvarFree
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree */

QUELVAR_API extern void quelvarUnmanagedUnSubscribe(QuelvarAccessUnparsed *xa, const char *key,
                                                    const char *qos, QuelvarUnmanagedException *exception,
                                                    uint32_t *pSize, QuelvarUnmanagedStringArr **ppStruct);
/** Erases topics. On an error, or without a result, pSize and ppStruct are not written.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param key the key
 * @param qos the erase QoS
 * @param pSize receives the number of texts
 * @param ppStruct receives a heap array of *pSize records; each text and the array are released with
 * quelvarFree
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree */
QUELVAR_API extern void quelvarUnmanagedErase(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                              QuelvarUnmanagedException *exception, uint32_t *pSize,
                                              QuelvarUnmanagedStringArr **ppStruct);
/** Gets the current messages. On an error, or without a result, pSize and ppStruct are not written.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param key the key
 * @param qos the get QoS
 * @param pSize receives the number of units
 * @param ppStruct receives one heap block of *pSize units; each unit's key, content (zero-terminated behind
 * contentLen bytes), qos and responseQos ("<qos/>") are heap texts of their own; each and the block are
 * released with quelvarFree
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree */

QUELVAR_API extern void quelvarUnmanagedGet(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                            QuelvarUnmanagedException *exception, uint32_t *pSize,
                                            MsgUnit **ppStruct);
/** Pings the broker.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param qos the ping QoS
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return the ping return QoS, a heap text released with quelvarFree; NULL on failure */
QUELVAR_API extern char *quelvarUnmanagedPing(QuelvarAccessUnparsed *xa, const char *qos,
                                              QuelvarUnmanagedException *exception);
/** Whether the object is connected.
 * @param xa the object
 * @return false for NULL, once shutdown began, or without an open connection */
QUELVAR_API extern bool quelvarUnmanagedIsConnected(QuelvarAccessUnparsed *xa);
/** What the object did since it was created, as one JSON object (see QuelvarAccessUnparsedStatistics
 * for its members). Any thread.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree
 * @return the JSON text, a heap text released with quelvarFree; NULL on failure */
QUELVAR_API extern char *quelvarUnmanagedStatistics(QuelvarAccessUnparsed *xa,
                                                    QuelvarUnmanagedException *exception);
/** A foreign logging function: one call per log line of the client object at or below its
 * "logLevel" (default WARN), on whichever thread logs (application, callback, update or timer
 * threads, several at once), with no library lock held. It is not called any more once
 * freeQuelvarAccessUnparsedUnmanaged has returned. The texts are valid during the call only.
 * @param logUserP the pointer given to quelvarUnmanagedSetLogging
 * @param level the line's level: QUELVAR_LOG_ERROR 1, QUELVAR_LOG_WARN 2, QUELVAR_LOG_INFO 3,
 *        QUELVAR_LOG_TRACE 6, QUELVAR_LOG_DUMP 7 (and the other levels of helper.h)
 * @param location the source of the line (a module path, or an empty text)
 * @param message the formatted line, without a newline at its end (ERROR lines from the library
 *        itself carry no stack trace here) */
typedef void (*QuelvarUnmanagedLogFp)(void *logUserP, int32_t level, const char *location,
                                      const char *message);
/** Where quelvarUnmanagedForwardLogging sends the lines: a foreign logging function and its pointer. */
typedef struct QuelvarUnmanagedLogTarget {
    QuelvarUnmanagedLogFp
        log;        /**< called once per line at or below the object's level; NULL drops the lines */
    void *logUserP; /**< handed to log */
} QuelvarUnmanagedLogTarget;
/** A QuelvarLogging (util/helper.h) for objects that are not made by this binding, such as the
 * fail-safe client (QuelvarAccess.h): set the object's log member to it and its logUserP to a
 * QuelvarUnmanagedLogTarget, before its first connect. Each line at or below currLevel is
 * formatted here and handed to target->log as quelvarUnmanagedSetLogging does. The target must
 * stay valid as long as the object may log (a foreign caller keeps one for the whole process).
 * @param logUserP the QuelvarUnmanagedLogTarget; NULL drops the line
 * @param currLevel the object's configured level
 * @param level the level of this line
 * @param location the source of the line
 * @param fmt printf format of the line, followed by its arguments */
QUELVAR_API void quelvarUnmanagedForwardLogging(void *logUserP, QUELVAR_LOG_LEVEL currLevel,
                                                QUELVAR_LOG_LEVEL level, const char *location,
                                                const char *fmt, ...);
/** Sends the object's log lines to a foreign function instead of quelvarDefaultLogging. Call it
 * before quelvarUnmanagedInitialize or quelvarUnmanagedConnect: afterwards it is refused.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param log the foreign logging function; NULL gives the lines to quelvarDefaultLogging again
 * @param logUserP handed to log
 * @param exception filled after every call: two fresh heap texts (empty on success), each released with
 * quelvarFree; "user.illegalArgument" once the object has been initialized
 * @return true when installed */
QUELVAR_API extern bool quelvarUnmanagedSetLogging(QuelvarAccessUnparsed *xa, QuelvarUnmanagedLogFp log,
                                                   void *logUserP, QuelvarUnmanagedException *exception);
/** The help text of all settings.
 * @return a heap text of QUELVAR_UNMANAGED_USAGE_LEN bytes, released with quelvarFree; NULL when
 *         memory runs out */
QUELVAR_API extern char *quelvarUnmanagedUsage(void);

/** Outcomes of quelvarUnmanagedPublishQueued, collected so that a caller takes them in batches
 * instead of being called once per message: a foreign runtime pays for every entry into it (a lock
 * of its own, argument conversion), and one entry per batch is what makes a stream affordable there.
 * Made by quelvarUnmanagedCompletionQueueCreate, released by quelvarUnmanagedCompletionQueueFree once
 * every client object it was used with has been freed (which completes their messages) and no
 * quelvarUnmanagedCompletionQueueTake is running. Any thread may publish into it and take from it. */
typedef struct QuelvarUnmanagedCompletionQueue QuelvarUnmanagedCompletionQueue;

/** A batch of outcomes in completion order (for one client, the acceptance order). Released with
 * quelvarUnmanagedFreeCompletions. */
typedef struct QuelvarUnmanagedCompletions {
    int32_t count;     /**< outcomes in this batch, at least 1 */
    uint64_t *tokens;  /**< count tokens, as given to quelvarUnmanagedPublishQueued */
    uint8_t *failed;   /**< count flags: 0 success, 1 failure, 2 failure answered by the broker (remote) */
    char *texts;       /**< count zero-terminated texts one after another: the broker's return QoS on
                            success, "errorCode\nmessage" on failure */
    int64_t textsSize; /**< bytes of texts, the zero bytes included */
} QuelvarUnmanagedCompletions;

/** @return a new, empty queue; NULL when memory ran out */
QUELVAR_API extern QuelvarUnmanagedCompletionQueue *quelvarUnmanagedCompletionQueueCreate(void);
/** Publishes one message as quelvarUnmanagedPublishAsync does; its outcome goes into queue under
 * token. Departs from the record convention above: exception is filled only when the call returns
 * false, so a stream of accepted messages makes no texts.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param key the key XML text, not NULL
 * @param content contentSize bytes (zero bytes allowed); NULL only with contentSize 0
 * @param contentSize the number of content bytes, not negative
 * @param qos the publish QoS; NULL sends "<qos/>"
 * @param queue where the outcome goes; NULL sends a oneway publish (no outcome)
 * @param token handed back with the outcome
 * @param exception filled when the call returns false: two fresh heap texts, released with quelvarFree
 * @return true when taken over (exactly one outcome will reach queue); false otherwise */
QUELVAR_API extern bool quelvarUnmanagedPublishQueued(QuelvarAccessUnparsed *xa, const char *key,
                                                      const char *content, int64_t contentSize,
                                                      const char *qos, QuelvarUnmanagedCompletionQueue *queue,
                                                      uint64_t token, QuelvarUnmanagedException *exception);
/** quelvarUnmanagedPublishQueued for a caller that converts each argument at a price (Python's
 * ctypes without declared argument types, which passes pointers and int as they are): every
 * parameter is a pointer or a 32-bit integer, and no record is passed. Why a message was refused
 * is kept for the calling thread until quelvarUnmanagedTakeRefusal or its next refusal.
 * @param xa a client object made by getQuelvarAccessUnparsedUnmanaged, not NULL
 * @param key the key XML text, not NULL
 * @param content contentSize bytes (zero bytes allowed); NULL only with contentSize 0
 * @param contentSize the number of content bytes, not negative (a larger message needs
 *        quelvarUnmanagedPublishQueued)
 * @param qos the publish QoS; NULL sends "<qos/>"
 * @param queue where the outcome goes; NULL sends a oneway publish (no outcome)
 * @param token handed back with the outcome (as a 64-bit token below 2^32)
 * @return 1 when taken over (exactly one outcome will reach queue), 0 otherwise */
QUELVAR_API extern int32_t quelvarUnmanagedPublishQueuedLean(QuelvarAccessUnparsed *xa, const char *key,
                                                             const char *content, int32_t contentSize,
                                                             const char *qos,
                                                             QuelvarUnmanagedCompletionQueue *queue,
                                                             uint32_t token);
struct QuelvarAccess; /* the fail-safe client (QuelvarAccess.h) */
/** quelvarUnmanagedPublishQueuedLean through the fail-safe client's publishAsync (QuelvarAccess.h):
 * while not logged in it is refused at once, and a lost connection completes the messages pending
 * on it with "communication.noConnection". A refusal is kept as for the lean publish.
 * @param xa a fail-safe client made by getQuelvarAccess, not NULL
 * @param key the key XML text, not NULL
 * @param content contentSize bytes (zero bytes allowed); NULL only with contentSize 0
 * @param contentSize the number of content bytes, not negative
 * @param qos the publish QoS; NULL sends "<qos/>"
 * @param queue where the outcome goes; NULL sends a oneway publish (no outcome)
 * @param token handed back with the outcome
 * @return 1 when taken over (exactly one outcome will reach queue), 0 otherwise */
QUELVAR_API extern int32_t quelvarUnmanagedFailsafePublishQueued(struct QuelvarAccess *xa, const char *key,
                                                                 const char *content, int32_t contentSize,
                                                                 const char *qos,
                                                                 QuelvarUnmanagedCompletionQueue *queue,
                                                                 uint32_t token);
/** Why the calling thread's last quelvarUnmanagedPublishQueuedLean returned 0, once.
 * @param exception filled with two fresh heap texts, released with quelvarFree; an empty errorCode
 *        when nothing was refused since the last take
 * @return false only for a NULL record */
QUELVAR_API extern bool quelvarUnmanagedTakeRefusal(QuelvarUnmanagedException *exception);
/** Waits for outcomes and takes all that are there.
 * @param queue the queue, not NULL
 * @param timeoutMillis the longest wait; negative waits without limit; 0 does not wait
 * @param batch receives the batch when the result is positive (released with
 *        quelvarUnmanagedFreeCompletions); untouched otherwise
 * @return the number of outcomes taken; 0 when none came in time; -1 once the queue is closed and
 *         empty, or for a NULL argument */
QUELVAR_API extern int32_t quelvarUnmanagedCompletionQueueTake(QuelvarUnmanagedCompletionQueue *queue,
                                                               int64_t timeoutMillis,
                                                               QuelvarUnmanagedCompletions **batch);
/** The number of outcomes that have reached the queue since it was made: once a flush has
 * returned, every outcome it waited for is counted here, so a taker can tell when it has seen them.
 * @param queue the queue
 * @return 0 for NULL */
QUELVAR_API extern uint64_t quelvarUnmanagedCompletionQueueReached(QuelvarUnmanagedCompletionQueue *queue);
/** Releases a batch.
 * @param batch a batch from quelvarUnmanagedCompletionQueueTake; NULL is harmless */
QUELVAR_API extern void quelvarUnmanagedFreeCompletions(QuelvarUnmanagedCompletions *batch);
/** Wakes every taker: from now on a take of an empty queue returns -1 at once. Outcomes that still
 * arrive are kept and taken as before.
 * @param queue the queue; NULL is harmless */
QUELVAR_API extern void quelvarUnmanagedCompletionQueueClose(QuelvarUnmanagedCompletionQueue *queue);
/** Releases the queue and the outcomes not taken.
 * @param queue the queue; NULL is harmless */
QUELVAR_API extern void quelvarUnmanagedCompletionQueueFree(QuelvarUnmanagedCompletionQueue *queue);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARUNMANAGED_H */
