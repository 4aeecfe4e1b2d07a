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
 *   an update goes to an idle update thread, a new one starts only when all are busy, and one idle
 *   for "dispatch/callback/plugin/socket/updateThreadIdleTimeout" ms (default 60000) ends.
 *   "dispatch/callback/plugin/socket/maxUpdateThreads" N (default 0: no limit) caps their number;
 *   with all N busy the callback thread waits for one to become free, reading nothing from the
 *   broker meanwhile (back-pressure): an update function that waits for a later update of the same
 *   object, or for the answer of a blocking call on it, can then wait forever.
 *   "dispatch/callback/plugin/socket/orderedByKey" true delivers the updates of one key oid (of an
 *   update's first message) one after another in arrival order, different keys in parallel.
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
typedef struct QuelvarAccessUnparsedStruct QuelvarAccessUnparsed;

/** The application's update function; userData is the access object. */
typedef bool (*UpdateFp)(MsgUnitArr *msgUnitArr, void *userData, QuelvarException *exception);

/** A free function pointer slot for the layer above; cast to the real type before calling. */
typedef void (*QuelvarAccessGenericFp)(void);

typedef char *(*QuelvarAccessUnparsedConnect)(QuelvarAccessUnparsed *xa, const char *qos,
                                              UpdateFp clientUpdateFp, QuelvarException *exception);
typedef bool (*QuelvarAccessUnparsedInitialize)(QuelvarAccessUnparsed *xa, UpdateFp clientUpdateFp,
                                                QuelvarException *exception);
typedef bool (*QuelvarAccessUnparsedDisconnect)(QuelvarAccessUnparsed *xa, const char *qos,
                                                QuelvarException *exception);
typedef char *(*QuelvarAccessUnparsedPublish)(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                                              QuelvarException *exception);
typedef QosArr *(*QuelvarAccessUnparsedPublishArr)(QuelvarAccessUnparsed *xa, MsgUnitArr *msgUnitArr,
                                                   QuelvarException *exception);
typedef void (*QuelvarAccessUnparsedPublishOneway)(QuelvarAccessUnparsed *xa, MsgUnitArr *msgUnitArr,
                                                   QuelvarException *exception);
typedef char *(*QuelvarAccessUnparsedSubscribe)(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                                QuelvarException *exception);
typedef QosArr *(*QuelvarAccessUnparsedUnSubscribe)(QuelvarAccessUnparsed *xa, const char *key,
                                                    const char *qos, QuelvarException *exception);
typedef QosArr *(*QuelvarAccessUnparsedErase)(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                              QuelvarException *exception);
typedef MsgUnitArr *(*QuelvarAccessUnparsedGet)(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                                QuelvarException *exception);
typedef char *(*QuelvarAccessUnparsedPing)(QuelvarAccessUnparsed *xa, const char *qos,
                                           QuelvarException *exception);
/** False for NULL, once shutdown began, or without an open connection. */
typedef bool (*QuelvarAccessUnparsedIsConnected)(QuelvarAccessUnparsed *xa);

/** Private state of the object (lifetime, socket state); never touched by the application. */
struct QuelvarAccessUnparsedInternalStruct;

struct QuelvarAccessUnparsedStruct {
    int argc;
    const char *const *argv; /**< borrowed: must outlive the object */
    Properties *props;       /**< owned */
    void *userObject;        /**< free for the layer above */
    QuelvarAccessGenericFp userFp;
    QuelvarAccessUnparsedConnect connect;
    QuelvarAccessUnparsedInitialize initialize;
    QuelvarAccessUnparsedDisconnect disconnect;
    QuelvarAccessUnparsedPublish publish;
    QuelvarAccessUnparsedPublishArr publishArr;
    QuelvarAccessUnparsedPublishOneway publishOneway;
    QuelvarAccessUnparsedSubscribe subscribe;
    QuelvarAccessUnparsedUnSubscribe unSubscribe;
    QuelvarAccessUnparsedErase erase;
    QuelvarAccessUnparsedGet get;
    QuelvarAccessUnparsedPing ping;
    QuelvarAccessUnparsedIsConnected isConnected;
    QUELVAR_LOG_LEVEL logLevel;
    QuelvarLogging log; /**< may be replaced before initialize */
    void *logUserP;
    QuelvarConnectionUnparsed *connectionP;         /**< owned; NULL until initialize */
    struct CallbackServerUnparsedStruct *callbackP; /**< owned; NULL until initialize */
    bool isInitialized;                             /**< read and written with atomic builtins */
    bool isShutdown;                                /**< read and written with atomic builtins */
    UpdateFp clientsUpdateFp;                       /**< NULL: the default handler */
    bool callbackMultiThreaded;                     /**< updates on update threads, not the callback thread */
    bool lowLevelAutoAck;                           /**< acknowledge before the application sees it */
    long responseTimeout;                           /**< milliseconds; 0 or less: no limit */
    pthread_t callbackThreadId;                     /**< zero when there is no callback thread */
    int threadCounter;                              /**< updates on update threads; atomic builtins */
    pthread_mutex_t writenMutex;                    /**< every write to the broker's sockets */
    pthread_mutex_t readnMutex;                     /**< every read through the object's read functions */
    struct QuelvarAccessUnparsedInternalStruct *internalP; /**< private */
};

/** A new object with its settings read; nothing is opened yet. NULL when memory runs out. */
QUELVAR_API extern QuelvarAccessUnparsed *getQuelvarAccessUnparsed(int argc, const char *const *argv);

/**
 * Stops the callback server, closes the connection (waking every waiting call with
 * "communication.noConnection"), waits up to 2 seconds for the callback thread and up to 10
 * seconds for running update threads, then releases everything that no thread still uses.
 * A second or concurrent call does nothing.
 */
QUELVAR_API extern void freeQuelvarAccessUnparsed(QuelvarAccessUnparsed *xa);

/** Writes the help text of all settings into usage, which must hold QUELVAR_ACCESS_USAGE_LEN bytes,
   and returns usage. Not for concurrent callers (it uses the connection's static usage buffer). */
QUELVAR_API extern char *quelvarAccessUnparsedUsage(char *usage);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARACCESSUNPARSED_H */
