// SPDX-License-Identifier: Apache-2.0
/**
 * @file QuelvarAccessUnparsed.h
 * @brief the full client of the Quelvar broker.
 *
 * One object joins a connection (QuelvarConnectionUnparsed.h) and a callback server
 * (CallbackServerUnparsed.h) over one TCP socket. Application threads write their requests; the
 * callback thread reads everything the broker sends, hands each response to the thread waiting
 * for it, answers the broker's pings and delivers updates to the application's update function.
 *
 *     QuelvarException ex;
 *     QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(argc, argv);
 *     char *ret = xa->connect(xa, "<qos><securityService type='htpasswd' version='1.0'>"
 *                                 "<user>ops</user><passwd>...</passwd></securityService></qos>",
 *                             myUpdate, &ex);
 *     if (ret == NULL) printf("%s: %s\n", ex.errorCode, ex.message);
 *     quelvarFree(ret);
 *     ...
 *     freeQuelvarAccessUnparsed(xa);
 *
 * Conventions:
 * - Ownership: getQuelvarAccessUnparsed returns a heap record released with
 *   freeQuelvarAccessUnparsed. The argument vector is borrowed: keep it alive and unchanged while
 *   the object lives. Results of the operations are heap memory owned by the caller: texts are
 *   released with quelvarFree, QosArr with freeQosArr, MsgUnitArr with freeMsgUnitArr
 *   (util/msgUtil.h). On failure an operation returns NULL (false for disconnect, nothing for
 *   publishOneway) and fills the exception record; an empty errorCode means success.
 * - Update delivery: the MsgUnitArr handed to the update function belongs to the library and is
 *   released after the function returned; a responseQos the function leaves in a unit must be a
 *   heap text (strcpyAlloc) and is released with the array. The function returns true to answer
 *   the broker with one return QoS per unit ("<qos/>" where responseQos is NULL), false with an
 *   error code in the exception record to answer with that exception, false with an empty record
 *   to send no answer. "updateOneway" calls are never answered. userData is the access object.
 * - NULL: freeQuelvarAccessUnparsed(NULL) prints an error line and returns. A NULL object makes an
 *   operation fail with "user.illegalArgument" (or print, when the exception record is NULL too);
 *   a NULL exception record makes it log an error and return at once. A NULL update function
 *   selects the built-in default handler, which acknowledges every update with
 *   "<qos><state id='OK'/></qos>".
 * - Threads: any number of threads may call the operations of one object at once; each call
 *   waits for its own response (up to responseTimeout milliseconds; 0 or less waits without
 *   limit). The update function runs on the callback thread (setting
 *   "dispatch/callback/plugin/socket/multiThreaded" false) or, by default, on update threads that
 *   the object reuses, several at once, so it must then be safe to run on several threads at once:
 *   an update goes to an idle update thread, a new one starts only when an update waits and every
 *   update thread is inside the update function, so their number follows the number of update
 *   functions running at once, plus one; one idle for
 *   "dispatch/callback/plugin/socket/updateThreadIdleTimeout" ms (default 60000) ends.
 *   "dispatch/callback/plugin/socket/maxUpdateThreads" N (default 64; 0: no limit) caps their
 *   number; with all N inside the update function the callback thread waits for one to return,
 *   reading nothing from the broker meanwhile (back-pressure: the broker's writes wait in TCP).
 *   The trade-off: an update function that waits for a later update of the same object, or for
 *   the answer of a blocking call on it, waits forever once N such waits are under way, so N must
 *   stay above the number of waits of that kind that can happen at once; without a limit a burst
 *   to a slow function instead starts as many threads as the burst has updates.
 *   "dispatch/callback/plugin/socket/maxQueuedUpdates" M (default 10000; 0: no bound) caps the
 *   updates waiting in memory for an update thread; with M waiting the callback thread waits too.
 *   "dispatch/callback/plugin/socket/orderedByKey" true delivers the updates of one key oid (of an
 *   update's first message) one after another in arrival order, different keys in parallel;
 *   later updates of a key whose update function still runs wait in memory behind it (counted
 *   against maxQueuedUpdates, not against maxUpdateThreads).
 *   threadCounter counts the updates handed to update threads and not yet answered. With single-threaded
 *   delivery the update function must not make blocking calls on the same object: nothing is read
 *   from the broker while it runs. No library lock is held while the update function or the
 *   logging function runs.
 * - Shutdown: freeQuelvarAccessUnparsed may run while other threads are inside operations (they
 *   fail with "communication.noConnection") and while update functions still run. The object's
 *   memory is released by whichever of these finishes last, so a late update thread or a
 *   detached callback thread never touches freed memory; the object must not be used by the
 *   application once freeQuelvarAccessUnparsed has returned (except from inside an update
 *   function that is still running, where every operation fails with
 *   "communication.noConnection"). Once freeQuelvarAccessUnparsed has returned, the library calls
 *   the logging function (log, logUserP) no more: the free waits for a call under way, and what a
 *   thread still ending logs afterwards is dropped (quelvarDefaultLogging, when it is the logging
 *   function, keeps printing).
 * - Members the application may set: userObject, userFp, log, logUserP (before initialize or
 *   connect), lowLevelAutoAck, responseTimeout. All others are read-only for the application.
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_QUELVARACCESSUNPARSED_H
#define QUELVAR_QUELVARACCESSUNPARSED_H

#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "util/Properties.h"
#include "QuelvarConnectionUnparsed.h"

#include <pthread.h>

QUELVAR_EXTERN_C_BEGIN

/** Size of the buffer quelvarAccessUnparsedUsage writes into. */
#define QUELVAR_ACCESS_USAGE_LEN 2048

/** Return QoS of the default handler and of the automatic acknowledgement. */
#define QUELVAR_UPDATE_OK_QOS "<qos><state id='OK'/></qos>"

struct CallbackServerUnparsedStruct;
struct QuelvarAccessUnparsedStruct;
/** The full client, see QuelvarAccessUnparsedStruct. */
typedef struct QuelvarAccessUnparsedStruct QuelvarAccessUnparsed;

/** The application's update function. Runs on a library thread (a reused update thread by default,
 * the callback thread with "dispatch/callback/plugin/socket/multiThreaded" false), never under a
 * library lock.
 * @param msgUnitArr the messages, the library's: do not free them; set a unit's responseQos (a heap
 *        text) to answer with it
 * @param userData the client object
 * @param exception set an error code to answer the broker with that error
 * @return true to acknowledge; false with an error code in exception to refuse */
typedef bool (*UpdateFp)(MsgUnitArr *msgUnitArr, void *userData, QuelvarException *exception);

/** A free function pointer slot for the layer above; cast to the real type before calling. */
typedef void (*QuelvarAccessGenericFp)(void);

/** Initializes when needed, inserts the callback section with the client's address into the QoS and logs in.
 * Any thread, also several at once.
 * @param xa the client object
 * @param qos the connect QoS, a `<qos>...</qos>` text (it may hold a password: never logged in clear); an
 *        empty `<qos/>` logs in with no credentials (the broker decides); a text without `</qos>` is refused
 *        with "user.illegalargument" before anything is sent
 * @param clientUpdateFp receives the updates on library threads; NULL: the default handler
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the connect return QoS, a heap text released with quelvarFree (it holds the secret session id: do
 * not print it); NULL on failure */
typedef char *(*QuelvarAccessUnparsedConnect)(QuelvarAccessUnparsed *xa, const char *qos,
                                              UpdateFp clientUpdateFp, QuelvarException *exception);
/** Opens the connection and starts the callback thread (connect calls it). Any thread, also several at once.
 * @param xa the client object
 * @param clientUpdateFp receives the updates; NULL: the default handler
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true when ready; true at once when already initialized */
typedef bool (*QuelvarAccessUnparsedInitialize)(QuelvarAccessUnparsed *xa, UpdateFp clientUpdateFp,
                                                QuelvarException *exception);
/** Logs out; the object stays until freeQuelvarAccessUnparsed. Any thread, also several at once.
 * @param xa the client object
 * @param qos the disconnect QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true on success */
typedef bool (*QuelvarAccessUnparsedDisconnect)(QuelvarAccessUnparsed *xa, const char *qos,
                                                QuelvarException *exception);
/** Publishes one message and waits for its answer. Any thread, also several at once.
 * @param xa the client object
 * @param msgUnit the message, the caller's
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the publish return QoS, a heap text released with quelvarFree; NULL on failure */
typedef char *(*QuelvarAccessUnparsedPublish)(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                                              QuelvarException *exception);
/** Publishes several messages in one request. Any thread, also several at once.
 * @param xa the client object
 * @param msgUnitArr the messages, the caller's
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per message, released with freeQosArr; NULL on failure */
typedef QosArr *(*QuelvarAccessUnparsedPublishArr)(QuelvarAccessUnparsed *xa, MsgUnitArr *msgUnitArr,
                                                   QuelvarException *exception);
/** Publishes messages without waiting for an answer. The request is copied into the write buffer
 * of publishAsync and goes out with it (see QuelvarAccessUnparsedPublishAsync: the same delay,
 * size and room rules); a later request of any thread is written behind it, and the free writes
 * what is still buffered (waiting at most responseTimeout, 10 s without one). Over UDP, at the
 * TRACE and DUMP log levels, and with an application's pre-send hook or write function, it is
 * written at once instead. Any thread, also several at once.
 * @param xa the client object
 * @param msgUnitArr the messages, the caller's: free to reuse once the call returned
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return nothing; failures are reported in exception */
typedef void (*QuelvarAccessUnparsedPublishOneway)(QuelvarAccessUnparsed *xa, MsgUnitArr *msgUnitArr,
                                                   QuelvarException *exception);
/** Subscribes to the topics the key selects; updates reach the update function. Any thread, also several at
 * once.
 * @param xa the client object
 * @param key the key, an XML text
 * @param qos the subscribe QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the subscribe return QoS (it names the subscription id), a heap text released with quelvarFree;
 * NULL on failure */
typedef char *(*QuelvarAccessUnparsedSubscribe)(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                                QuelvarException *exception);
/** Removes subscriptions. Any thread, also several at once.
 * @param xa the client object
 * @param key the topic key or a subscription id key
 * @param qos the unsubscribe QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per removed subscription, released with freeQosArr; NULL on failure */
typedef QosArr *(*QuelvarAccessUnparsedUnSubscribe)(QuelvarAccessUnparsed *xa, const char *key,
                                                    const char *qos, QuelvarException *exception);
/** Erases the topics the key selects. Any thread, also several at once.
 * @param xa the client object
 * @param key the key
 * @param qos the erase QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per erased topic, released with freeQosArr; NULL on failure */
typedef QosArr *(*QuelvarAccessUnparsedErase)(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                              QuelvarException *exception);
/** Gets the current messages of the topics the key selects. Any thread, also several at once.
 * @param xa the client object
 * @param key the key
 * @param qos the get QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the messages, released with freeMsgUnitArr; NULL on failure */
typedef MsgUnitArr *(*QuelvarAccessUnparsedGet)(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                                QuelvarException *exception);
/** Pings the broker. Any thread, also several at once.
 * @param xa the client object
 * @param qos the ping QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the ping return QoS, a heap text released with quelvarFree; NULL on failure */
typedef char *(*QuelvarAccessUnparsedPing)(QuelvarAccessUnparsed *xa, const char *qos,
                                           QuelvarException *exception);
/** Whether the object is connected.
 * @param xa the client object
 * @return false for NULL, once shutdown began, or without an open connection */
typedef bool (*QuelvarAccessUnparsedIsConnected)(QuelvarAccessUnparsed *xa);

/** What the object did since it was created, as one JSON object. Any thread, also several at once and
 * while other operations run; it takes no lock of the request path and sends nothing.
 *
 * The members: "requestsSent" (requests written that wait for an answer, the login included),
 * "answersReceived" and "errorsReceived" (of them answered with a response or an exception),
 * "timeouts" (of them given up at responseTimeout; requests of publishAsync are not among these four),
 * "publishes" (messages of publish, publishArr and publishOneway that succeeded, and of publishAsync that
 * were accepted), "publishesAsyncPending" (messages of publishAsync accepted and not yet done, oneway:
 * not yet written), "updatesReceived" (the broker's update and
 * updateOneway calls), "updatesAnswered" (answers written to update calls), "bytesSent" and
 * "bytesReceived" (on the broker sockets), "connectionState" (a text: "UNDEF" before initialize,
 * "SOCKALIVE" connected but not logged in, "LOGGEDINALIVE", "DEAD" once the connection is lost or
 * shut down), "inFlight" (requests waiting for their answer now), "updateThreadsBusy" (updates being
 * delivered on update threads now) and "rttMicros", an object with "p50", "p90", "p99", "max" and
 * "count": the time from writing a request to its answer in microseconds, over every answered
 * request (percentiles at most about 3% above the true value, max exact).
 * @param xa the client object
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the JSON text, heap memory released with quelvarFree; NULL on failure (NULL object,
 * shutdown begun, no memory) */
typedef char *(*QuelvarAccessUnparsedStatistics)(QuelvarAccessUnparsed *xa, QuelvarException *exception);
/** Receives the outcome of one message of publishAsync: exactly once per accepted message, on the
 * library's completion thread or, for answers that a flush read itself, on the thread in flush, one
 * call at a time, in the order the messages were accepted, with no library lock held.
 * It may call the client again (publishAsync does not wait for room there; flush waits only until
 * written). Keep it short: the next outcomes wait for it.
 * @param doneUserData the pointer given to publishAsync
 * @param returnQos the broker's return QoS, the library's (valid during the call only); NULL on failure
 * @param exception NULL on success; on failure the reason ("communication.noConnection" for a lost
 *        connection or a freed client, "communication.responseTimeout" when no answer came within
 *        responseTimeout, or the broker's error; remote is set for the broker's error only), the
 *        library's (valid during the call only) */
typedef void (*QuelvarPublishDoneFp)(void *doneUserData, const char *returnQos,
                                     const QuelvarException *exception);
/** Publishes one message without waiting for the broker. The message is copied into the write
 * buffer, which a writer thread sends by itself (many messages per system call) when it holds
 * "dispatch/connection/asyncFlushBytes" bytes (default 65536), when its first message has waited
 * "dispatch/connection/asyncFlushMillis" ms (default 1), or when flush is called. At most
 * "dispatch/connection/maxPendingAsync" messages (default 10000) may be accepted and not yet
 * answered (oneway: not yet written), and at most "dispatch/connection/maxPendingAsyncBytes" bytes
 * (default 67108864, 64 MB; one larger message passes when nothing else waits) accepted and not yet
 * written; beyond either the call waits for room up to responseTimeout. The writer and the
 * completion thread start with the first use and end after
 * "dispatch/callback/plugin/socket/updateThreadIdleTimeout" ms without work.
 * Any thread, also several at once.
 * @param xa the client object, connected
 * @param msgUnit the message, the caller's: free to reuse once the call returned
 * @param done called exactly once for an accepted message with its outcome; NULL sends a oneway
 *        publish (no answer asked for, no call)
 * @param doneUserData handed to done
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true when the message was taken over; false (done never called) when it was not:
 *         "communication.noConnection", "communication.responseTimeout" (no room in time),
 *         "user.illegalArgument" */
typedef bool (*QuelvarAccessUnparsedPublishAsync)(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                                                  QuelvarPublishDoneFp done, void *doneUserData,
                                                  QuelvarException *exception);
/** Sends what publishAsync has buffered and waits until every message accepted before the call
 * has been written and, where an answer was asked for, its done function has been called (from
 * inside a done function: only until written). Any thread.
 * @param xa the client object
 * @param timeoutMillis the longest wait; 0 or less waits without limit
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true when done; false with "communication.responseTimeout" when the time ran out, with
 *         "communication.noConnection" when the connection was lost before every message was
 *         written */
typedef bool (*QuelvarAccessUnparsedFlush)(QuelvarAccessUnparsed *xa, long timeoutMillis,
                                           QuelvarException *exception);

/** The application's statistics listener: called every "dispatch/connection/statisticsInterval"
 * milliseconds with the JSON of the statistics member, on a thread of the library, never under a
 * library lock, one call at a time.
 * @param xa the client object
 * @param statistics the JSON object, the library's: valid during the call only
 * @param userData what registerStatisticsListener was given */
typedef void (*QuelvarAccessUnparsedStatisticsListener)(QuelvarAccessUnparsed *xa, const char *statistics,
                                                        void *userData);
/** Sets or replaces (NULL: removes) the statistics listener. With
 * "dispatch/connection/statisticsInterval" 0 (the default) or less the listener is kept but never
 * called. Returns once a call of the listener it replaces has ended (unless called from the
 * listener); once freeQuelvarAccessUnparsed has returned no call is made. Any thread.
 * @param xa the client object
 * @param listener the listener, or NULL
 * @param userData handed to the listener
 * @return false for a NULL object, once shutdown began, or when the listener's thread cannot be started */
typedef bool (*QuelvarAccessUnparsedRegisterStatisticsListener)(
    QuelvarAccessUnparsed *xa, QuelvarAccessUnparsedStatisticsListener listener, void *userData);

/** Private state of the object (lifetime, socket state); never touched by the application. */
struct QuelvarAccessUnparsedInternalStruct;

/** The full client: the operations as function members, the state beside them. Create it with
 * getQuelvarAccessUnparsed, release it with freeQuelvarAccessUnparsed. */
struct QuelvarAccessUnparsedStruct {
    int argc;                                         /**< number of entries in argv */
    const char *const *argv;                          /**< borrowed: must outlive the object */
    Properties *props;                                /**< owned */
    void *userObject;                                 /**< free for the layer above */
    QuelvarAccessGenericFp userFp;                    /**< free for the layer above */
    QuelvarAccessUnparsedConnect connect;             /**< see QuelvarAccessUnparsedConnect */
    QuelvarAccessUnparsedInitialize initialize;       /**< see QuelvarAccessUnparsedInitialize */
    QuelvarAccessUnparsedDisconnect disconnect;       /**< see QuelvarAccessUnparsedDisconnect */
    QuelvarAccessUnparsedPublish publish;             /**< see QuelvarAccessUnparsedPublish */
    QuelvarAccessUnparsedPublishArr publishArr;       /**< see QuelvarAccessUnparsedPublishArr */
    QuelvarAccessUnparsedPublishOneway publishOneway; /**< see QuelvarAccessUnparsedPublishOneway */
    QuelvarAccessUnparsedSubscribe subscribe;         /**< see QuelvarAccessUnparsedSubscribe */
    QuelvarAccessUnparsedUnSubscribe unSubscribe;     /**< see QuelvarAccessUnparsedUnSubscribe */
    QuelvarAccessUnparsedErase erase;                 /**< see QuelvarAccessUnparsedErase */
    QuelvarAccessUnparsedGet get;                     /**< see QuelvarAccessUnparsedGet */
    QuelvarAccessUnparsedPing ping;                   /**< see QuelvarAccessUnparsedPing */
    QuelvarAccessUnparsedIsConnected isConnected;     /**< see QuelvarAccessUnparsedIsConnected */
    QUELVAR_LOG_LEVEL logLevel;                       /**< from the setting "logLevel" */
    QuelvarLogging log;                               /**< may be replaced before initialize */
    void *logUserP;                                   /**< handed to log */
    QuelvarConnectionUnparsed *connectionP;           /**< owned; NULL until initialize */
    struct CallbackServerUnparsedStruct *callbackP;   /**< owned; NULL until initialize */
    bool isInitialized;                               /**< read and written with atomic builtins */
    bool isShutdown;                                  /**< read and written with atomic builtins */
    UpdateFp clientsUpdateFp;                         /**< NULL: the default handler */
    bool callbackMultiThreaded;  /**< updates on update threads, not the callback thread */
    bool lowLevelAutoAck;        /**< acknowledge before the application sees it */
    long responseTimeout;        /**< milliseconds; 0 or less: no limit */
    pthread_t callbackThreadId;  /**< zero when there is no callback thread */
    int threadCounter;           /**< updates on update threads; atomic builtins */
    pthread_mutex_t writenMutex; /**< every write to the broker's sockets */
    pthread_mutex_t readnMutex;  /**< every read through the object's read functions */
    struct QuelvarAccessUnparsedInternalStruct *internalP; /**< private */
    QuelvarAccessUnparsedStatistics statistics;            /**< see QuelvarAccessUnparsedStatistics */
    QuelvarAccessUnparsedPublishAsync publishAsync;        /**< see QuelvarAccessUnparsedPublishAsync */
    QuelvarAccessUnparsedFlush flush;                      /**< see QuelvarAccessUnparsedFlush */
    QuelvarAccessUnparsedRegisterStatisticsListener
        registerStatisticsListener; /**< see QuelvarAccessUnparsedRegisterStatisticsListener */
};

/** A new object with its settings read; nothing is opened yet. Any thread.
 * @param argc number of entries in argv
 * @param argv "-key value" pairs after the program name; borrowed: keep it alive and unchanged while
 *        the object lives
 * @return heap object, released with freeQuelvarAccessUnparsed; NULL when memory runs out */
QUELVAR_API extern QuelvarAccessUnparsed *getQuelvarAccessUnparsed(int argc, const char *const *argv);

/**
 * Stops the callback server, closes the connection (waking every waiting call with
 * "communication.noConnection"), waits up to 2 seconds for the callback thread and up to 10
 * seconds for running update threads, then releases everything that no thread still uses.
 * A second or concurrent call does nothing. Not from an update function of this object.
 * @param xa the object; NULL is ignored
 */
QUELVAR_API extern void freeQuelvarAccessUnparsed(QuelvarAccessUnparsed *xa);

/** The help text of all settings. Not for concurrent callers (it uses the connection's static usage
 * buffer).
 * @param usage buffer of QUELVAR_ACCESS_USAGE_LEN bytes
 * @return usage */
QUELVAR_API extern char *quelvarAccessUnparsedUsage(char *usage);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARACCESSUNPARSED_H */
