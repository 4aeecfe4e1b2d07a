/**
 * @file QuelvarAccess.h
 * @brief the fail-safe client of the Quelvar broker.
 *
 * A QuelvarAccess owns at most one full client (QuelvarAccessUnparsed.h) at a time. It remembers
 * the connect QoS and the update function, pings the broker while logged in, notices a lost
 * connection, throws the broken client away and polls: every `delay` milliseconds it creates a
 * fresh client and logs in again with the remembered QoS, until that succeeds. Every change of
 * the connection state is reported to one connection listener. Pings and polls run on the thread
 * of a timer named "PingPollTimer".
 *
 *     static void onState(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState,
 *                         QuelvarException *ex, void *userData) {
 *         printf("%s -> %s %s\n", connectionStateToStr(oldState), connectionStateToStr(newState),
 *                ex != NULL ? ex->errorCode : "");
 *     }
 *     ...
 *     QuelvarException ex;
 *     QuelvarAccess *xa = getQuelvarAccess(argc, argv);
 *     xa->registerConnectionListener(xa, onState, NULL);
 *     ConnectQos *qos = createQuelvarQos("<qos><securityService type='htpasswd' version='1.0'>"
 *                                        "<user>ops</user><passwd>...</passwd></securityService></qos>");
 *     ConnectReturnQos *ret = xa->connect(xa, qos, NULL, &ex);
 *     freeQuelvarQos(qos);
 *     freeQuelvarReturnQos(ret);
 *     ...
 *     freeQuelvarAccess(xa);
 *
 * Settings (argument vector, then environment), read anew whenever a client object is created
 * (first connect and every reconnect); an attribute of the same name on the first <address>
 * element of the connect QoS overrides each of them:
 *   -dispatch/connection/pingInterval [10000]  milliseconds between pings; 0 or less: no pings
 *   -dispatch/connection/retries      [-1]     -1 or above 0: poll after a loss (no limit);
 *                                              0 or below -1: give up (state DEAD)
 *   -dispatch/connection/delay        [5000]   milliseconds between polls; 0 or less: after a
 *                                              loss nothing is tried until the next connect
 * The full client's settings (host, port, response time-out, ...) come from the same vector.
 *
 * Conventions:
 * - Ownership: getQuelvarAccess returns a heap object released with freeQuelvarAccess, which
 *   does not log out (call disconnect first). The argument vector is borrowed and must outlive
 *   the object. Results of the operations belong to the caller: ReturnQos records are released
 *   with freeQuelvarReturnQos, ReturnQosArr records with freeQuelvarReturnQosArr, the MsgUnitArr
 *   of get with freeMsgUnitArr (util/msgUtil.h). Records and messages passed in stay the
 *   caller's; the object copies what it keeps. On failure an operation returns NULL (false for
 *   disconnect) and fills the exception record; an empty errorCode means success.
 * - Any error of a call counts as a lost connection: the client object is thrown away and the
 *   state becomes POLLING (or DEAD without fail-safe mode). While no client object exists, every
 *   operation but connect fails at once with "communication.noConnection" and a message naming
 *   the state; nothing is queued or retried for the caller.
 * - NULL: every free and create function accepts NULL (createQuelvarQos(NULL) holds "<qos/>").
 *   A NULL object makes an operation fail with "user.illegalArgument" (or print a line when the
 *   exception record is NULL too); a NULL exception record makes it log an error and return NULL
 *   or false. A NULL Key or Qos record passes a NULL text to the full client.
 * - Threads: any number of threads may call the operations of one object at once, also while
 *   the timer thread pings or reconnects. A call never uses a client object that another thread
 *   has released, and never sees one that is half set up: while a reconnect is in progress the
 *   other operations fail at once as while polling. connect waits for a reconnect in progress at
 *   most the response time-out ("dispatch/connection/plugin/socket/responseTimeout").
 * - The connection listener is called without any lock of the library held, on the thread whose
 *   call caused the change (the application's, or the timer thread's), one call at a time and in
 *   the order of the changes. A thread whose call changed the state returns only after the
 *   listener has seen that change (connect returns after UNDEF->SOCKALIVE->LOGGEDINALIVE were
 *   reported); while the listener runs on another thread, that thread may report the change
 *   instead. The changes of one login attempt are reported when the attempt has ended, so
 *   SOCKALIVE arrives together with the LOGGEDINALIVE or POLLING that follows it. The
 *   listener may call the object's operations (not freeQuelvarAccess); the exception record it
 *   receives is valid during the call only. registerConnectionListener waits for a running call
 *   of the listener it replaces (unless called from the listener).
 * - freeQuelvarAccess waits for a ping or poll in progress and for the listener calls it makes;
 *   no other thread may be inside an operation of the object when it is called.
 * - Members the application may set before connect: userObject, userFp, log, logUserP,
 *   logLevel. All other members are maintained by the object: read connnectionState and
 *   connectionP only for diagnostics (they change under the object's own lock); the listener
 *   is the reliable way to follow the state.
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_QUELVARACCESS_H
#define QUELVAR_QUELVARACCESS_H

#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "util/Properties.h"
#include "util/Timeout.h"
#include "QuelvarAccessUnparsed.h"

QUELVAR_EXTERN_C_BEGIN

/** Size of the buffer QuelvarAccessUsage writes into. */
#define QUELVAR_ACCESS_FAILSAFE_USAGE_LEN 2048

typedef enum QVCONSTATE_ENUM {
    QVCONSTATE_UNDEF = -1,       /**< created, never initialized */
    QVCONSTATE_SOCKALIVE = 0,    /**< a client object is initialized, not yet logged in */
    QVCONSTATE_POLLING = 1,      /**< connection lost; reconnecting every delay milliseconds */
    QVCONSTATE_DEAD = 2,         /**< connection lost, fail-safe mode off: nothing is retried */
    QVCONSTATE_LOGGEDINALIVE = 3 /* logged in, the last call succeeded */
} QVCONSTATE;

/* ---- Typed key and QoS records; every text in them is a heap text owned by the record ---- */

typedef struct KeyStruct {
    char *key; /**< may be NULL */
} Key;
typedef Key GetKey;
typedef Key SubscribeKey;
typedef Key UnSubscribeKey;
typedef Key EraseKey;

typedef struct QosStruct {
    char *qos;
} Qos;
typedef Qos ConnectQos;
typedef Qos DisconnectQos;
typedef Qos GetQos;
typedef Qos SubscribeQos;
typedef Qos UnSubscribeQos;
typedef Qos EraseQos;
typedef Qos PingQos;

struct ReturnQosStruct;
/** True for every record; the QoS text is not looked at. */
typedef bool (*QuelvarIsStateOk)(struct ReturnQosStruct *returnQos);

typedef struct ReturnQosStruct {
    QuelvarIsStateOk isOk; /**< NULL when made from a NULL text */
    char *returnQos;       /**< the broker's answer, or NULL */
} ReturnQos;
typedef ReturnQos ConnectReturnQos;
typedef ReturnQos PublishReturnQos;
typedef ReturnQos SubscribeReturnQos;
typedef ReturnQos PingReturnQos;

typedef struct ReturnQosStructArr {
    uint32_t len;
    ReturnQos *returnQosArr; /**< len records one after the other; NULL when len is 0 */
} ReturnQosArr;
typedef ReturnQosArr PublishReturnQosArr;
typedef ReturnQosArr UnSubscribeReturnQosArr;
typedef ReturnQosArr EraseReturnQosArr;

/** A copy of keyP (NULL stays NULL); NULL when memory runs out. */
QUELVAR_API extern Key *createQuelvarKey(const char *keyP);
/** A copy of qosP, or of "<qos/>" for NULL; NULL when memory runs out. */
QUELVAR_API extern Qos *createQuelvarQos(const char *qosP);
/** Takes over the heap text qosXml (the caller must not free it any more); NULL when memory runs
   out, in which case qosXml is released too. */
QUELVAR_API extern ReturnQos *createQuelvarReturnQos(const char *qosXml);
/** Copies the texts and releases qosArr (freeQosArr) in every case; NULL when memory runs out. */
QUELVAR_API extern ReturnQosArr *createQuelvarReturnQosArr(QosArr *qosArr);
QUELVAR_API extern void freeQuelvarKey(Key *key);
QUELVAR_API extern void freeQuelvarQos(Qos *qos);
QUELVAR_API extern void freeQuelvarReturnQos(ReturnQos *returnQos);
QUELVAR_API extern void freeQuelvarReturnQosArr(ReturnQosArr *returnQosArr);

/* ---- The fail-safe client ---- */

struct QuelvarAccess;
typedef struct QuelvarAccess QuelvarAccess;

/**
 * Called for every change of the connection state. exception is (a copy of) the record of the
 * call that caused the change; its errorCode is empty for changes caused by success.
 */
typedef void (*ConnectionListenerCbFp)(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState,
                                       QuelvarException *exception, void *userData);

/** Stores the listener and its user data, replacing any earlier one; a NULL cbFp removes it. */
typedef void (*QuelvarAccessRegisterConnectionListener)(QuelvarAccess *xa, ConnectionListenerCbFp cbFp,
                                                        void *userData);
typedef ConnectReturnQos *(*QuelvarAccessConnect)(QuelvarAccess *xa, const ConnectQos *connectQos,
                                                  UpdateFp clientUpdateFp, QuelvarException *exception);
typedef bool (*QuelvarAccessDisconnect)(QuelvarAccess *xa, const DisconnectQos *disconnectQos,
                                        QuelvarException *exception);
typedef PublishReturnQos *(*QuelvarAccessPublish)(QuelvarAccess *xa, MsgUnit *msgUnit,
                                                  QuelvarException *exception);
typedef PublishReturnQosArr *(*QuelvarAccessPublishArr)(QuelvarAccess *xa, MsgUnitArr *msgUnitArr,
                                                        QuelvarException *exception);
typedef void (*QuelvarAccessPublishOneway)(QuelvarAccess *xa, MsgUnitArr *msgUnitArr,
                                           QuelvarException *exception);
typedef SubscribeReturnQos *(*QuelvarAccessSubscribe)(QuelvarAccess *xa, const SubscribeKey *key,
                                                      const SubscribeQos *qos, QuelvarException *exception);
typedef UnSubscribeReturnQosArr *(*QuelvarAccessUnSubscribe)(QuelvarAccess *xa, const UnSubscribeKey *key,
                                                             const UnSubscribeQos *qos,
                                                             QuelvarException *exception);
typedef EraseReturnQosArr *(*QuelvarAccessErase)(QuelvarAccess *xa, const EraseKey *key, const EraseQos *qos,
                                                 QuelvarException *exception);
typedef MsgUnitArr *(*QuelvarAccessGet)(QuelvarAccess *xa, const GetKey *key, const GetQos *qos,
                                        QuelvarException *exception);
typedef PingReturnQos *(*QuelvarAccessPing)(QuelvarAccess *xa, const PingQos *pingQos,
                                            QuelvarException *exception);
/** True once a login has succeeded (also while polling afterwards), until the object is freed. */
typedef bool (*QuelvarAccessIsConnected)(QuelvarAccess *xa);

/** Private state of the object (locks, listener queue, timer bookkeeping). */
struct QuelvarAccessInternalStruct;

struct QuelvarAccess {
    int argc;
    const char **argv;                  /**< borrowed: must outlive the object */
    Properties *props;                  /**< owned */
    void *userObject;                   /**< free for the application */
    ConnectQos *connectQos;             /**< copy of the QoS of the last connect; owned */
    ConnectReturnQos *connectReturnQos; /**< answer to the last successful login; owned */
    QuelvarAccessRegisterConnectionListener registerConnectionListener;
    QuelvarAccessGenericFp userFp; /**< free for the application */
    QuelvarAccessConnect connect;
    QuelvarAccessDisconnect disconnect;
    QuelvarAccessPublish publish;
    QuelvarAccessPublishArr publishArr;
    QuelvarAccessPublishOneway publishOneway;
    QuelvarAccessSubscribe subscribe;
    QuelvarAccessUnSubscribe unSubscribe;
    QuelvarAccessErase erase;
    QuelvarAccessGet get;
    QuelvarAccessPing ping;
    QuelvarAccessIsConnected isConnected;
    QUELVAR_LOG_LEVEL logLevel;
    QuelvarLogging log;
    void *logUserP;
    QuelvarAccessUnparsed *connectionP; /**< the current client object, or NULL; owned */
    Timeout *pingPollTimer;             /**< the "PingPollTimer"; owned */
    ConnectionListenerCbFp connectionListenerCbFp;
    void *connectionListenerUserData;
    UpdateFp clientsUpdateFp; /**< update function of the last initialize; reconnects use it */
    long pingInterval;        /**< milliseconds; 10000 until the first initialize */
    long retries;             /**< -1 until the first initialize */
    long delay;               /**< milliseconds; 5000 until the first initialize */
    QVCONSTATE connnectionState;
    bool isShutdown;                               /**< set by freeQuelvarAccess */
    struct QuelvarAccessInternalStruct *internalP; /**< private */
};

/** A new object in state UNDEF (nothing is opened), or NULL when memory runs out. */
QUELVAR_API extern QuelvarAccess *getQuelvarAccess(int argc, const char **argv);

/**
 * Stops the timer (waiting for a ping or poll in progress), then releases the client object, the
 * stored QoS records and the object, without a final state change and without logging out.
 * NULL prints an error line. Refused with an error line when called from the connection listener
 * on the timer thread (it would wait for itself).
 */
QUELVAR_API extern void freeQuelvarAccess(QuelvarAccess *xa);

/** Static name of the state; "UNDEF" for any value that is not a state. */
QUELVAR_API extern const char *connectionStateToStr(QVCONSTATE state);

/** Writes the help text of all settings into usage, which must hold
   QUELVAR_ACCESS_FAILSAFE_USAGE_LEN bytes, and returns usage. */
QUELVAR_API extern char *QuelvarAccessUsage(char *usage);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARACCESS_H */
