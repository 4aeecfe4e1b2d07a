// SPDX-License-Identifier: Apache-2.0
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
 * (first connect and every reconnect); an attribute of the same name on the first `<address>`
 * element of the connect QoS overrides each of them:
 *   -dispatch/connection/pingInterval [10000]  milliseconds between pings; 0 or less: no pings
 *   -dispatch/connection/retries      [-1]     -1 or above 0: poll after a loss (no limit);
 *                                              0 or below -1: give up (state DEAD)
 *   -dispatch/connection/delay        [5000]   milliseconds between polls; 0 or less: after a
 *                                              loss nothing is tried until the next connect
 *   -dispatch/connection/servers      []       "host:port,host:port,..." brokers to use in place
 *                                              of hostname and port (also the "servers"
 *                                              attribute of `<address>`). connect tries them in
 *                                              turn until one accepts; after a loss each poll
 *                                              tries the next one. A bad entry (empty, no port,
 *                                              port not in 1..65535, empty host) makes connect
 *                                              fail with "user.configuration" naming the entry,
 *                                              before any connection is tried.
 * Settings read once, at creation (no `<address>` attribute):
 *   -dispatch/connection/serversRandomize [false] the first connect starts at a random broker of
 *                                              the list instead of the first
 *   -dispatch/connection/delayMax     [delay]  each failed poll doubles the wait, up to this
 *                                              (read with the other settings at every reconnect)
 *   -dispatch/connection/delayJitter  [0]      0 to 1: each wait is drawn uniformly within
 *                                              +-jitter of it, so that many clients of one broker
 *                                              do not come back at once (read like delayMax)
 *   -dispatch/connection/plugin/socket/connectTimeout [10000] milliseconds a TCP connect may
 *                                              take (0 or less: the kernel's own limit); it also
 *                                              bounds how long disconnect waits for the answer
 *   -dispatch/connection/offlineQueue [none]   path of an SQLite file (the persistent queue of
 *                                              util/queue/QueueInterface.h) that keeps what is
 *                                              published while not logged in; see below
 *   -dispatch/connection/offlineQueueMaxEntries [100000], ...MaxBytes [104857600] its limits
 *   -dispatch/connection/resubscribe [false] true: the subscriptions are made again after every
 *                                              login that follows a lost one; see below
 * The full client's settings (host, port, response time-out, ...) come from the same vector.
 * With a list of brokers, the listener's record for SOCKALIVE and LOGGEDINALIVE carries
 * "Connected to broker host:port" or "Logged in to broker host:port" as its message (errorCode
 * empty), and the INFO line of the change names the broker.
 *
 * Offline queue: while the client is not logged in, and after a login until the stored messages
 * are out, publish stores the message durably and returns the return QoS
 * "<qos><state id='OK' info='QUEUED'/></qos>". A direct publish that gets no answer (an error
 * "communication.*" that did not come from the broker) is stored too. After a login the stored
 * messages go out oldest first, before any newer publish, on the thread that logged in (connect
 * returns once they are out); each is removed once the broker has answered it (an answer that
 * refuses it removes it too, with a WARN line). A full queue fails the publish with
 * "resource.overflow" and keeps what it holds. A process killed at any moment leaves the file
 * behind: a new client on the same file sends what is left after its login, so a message may be
 * sent twice, never lost. publishArr, publishOneway, get, subscribe, unSubscribe and erase are not
 * queued: they fail at once while not logged in. A file that cannot be opened or written (a
 * read-only file, or one in a directory where SQLite cannot make its journal) makes every connect
 * fail with "user.configuration" and a message naming the file, before any connection is tried.
 *
 * Subscriptions after a lost login: a broker that keeps its sessions keeps them by itself, but one
 * that forgets them (the stand-in broker does, on a restart) does not send any update of them
 * again. With "-dispatch/connection/resubscribe" false (the default) nothing is done about it: the
 * application subscribes again itself, in its listener, when loginAfterLoss of the
 * QuelvarConnectionChange record says that a login follows a lost one. With true the object
 * remembers every subscribe that succeeded (key, QoS and the update function of the connect in
 * force) and forgets those an unSubscribe removed (named by topic or by subscription id) and all
 * of them at a disconnect. After every login that follows a lost one it subscribes them again, in
 * their original order, before the listener hears of LOGGEDINALIVE, before the offline queue is
 * sent and before any other call can use the new connection. The subscription ids of the first
 * answers stay valid: updates show them in `<subscriptionId>`, and an unSubscribe naming one
 * reaches the broker under the id it gave this time. A subscribe the broker refuses is logged
 * (WARN), tried again at the next such login, and reported to the listener: its LOGGEDINALIVE
 * record then carries the broker's errorCode and a message naming how many failed and the first
 * one; the others still go ahead. A connection lost during the replay fails that login (the
 * object keeps polling).
 *
 * Errors that retrying cannot mend: when the broker refuses a login with a code starting with
 * "user.security" (for example "user.security.authentication.accessDenied"), or the connect QoS
 * is refused (local or remote) with "user.illegalargument" or "user.illegalArgument", the object
 * moves to DEAD once, with that error in the listener's record, drops its client object and stops
 * the timer: no further attempt is made until the application calls connect again. Every other
 * error of a login (network errors, "communication.*", time-outs) keeps polling. A connect QoS of
 * `<qos/>` (or NULL) logs in with no credentials; the broker decides.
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
 *   state becomes POLLING (or DEAD without fail-safe mode, or after a refused login, see above).
 *   While no client object exists, every operation but connect fails at once with
 *   "communication.noConnection" and a message naming the state; nothing is queued or retried for
 *   the caller (except publish with an offline queue, see above).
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
 * - freeQuelvarAccess and disconnect return within connectTimeout + about 1 s whatever the broker
 *   does: the free cuts the connections a ping or poll in progress is waiting on and then waits
 *   for it and for the listener calls it makes; disconnect gives up waiting for the broker's
 *   answer after connectTimeout. No application call ever waits for the timer thread to end.
 *   No other thread may be inside an operation of the object when freeQuelvarAccess is called.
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

/** The connection states of the fail-safe client. */
typedef enum QVCONSTATE_ENUM {
    QVCONSTATE_UNDEF = -1,       /**< created, never initialized */
    QVCONSTATE_SOCKALIVE = 0,    /**< a client object is initialized, not yet logged in */
    QVCONSTATE_POLLING = 1,      /**< connection lost; reconnecting every delay milliseconds */
    QVCONSTATE_DEAD = 2,         /**< connection lost, fail-safe mode off: nothing is retried */
    QVCONSTATE_LOGGEDINALIVE = 3 /**< logged in, the last call succeeded */
} QVCONSTATE;

/* ---- Typed key and QoS records; every text in them is a heap text owned by the record ---- */

/** A key text, made by createQuelvarKey and released with freeQuelvarKey. */
typedef struct KeyStruct {
    char *key; /**< may be NULL */
} Key;
typedef Key GetKey;         /**< the key of get */
typedef Key SubscribeKey;   /**< the key of subscribe */
typedef Key UnSubscribeKey; /**< the key of unSubscribe */
typedef Key EraseKey;       /**< the key of erase */

/** A QoS text, made by createQuelvarQos and released with freeQuelvarQos. */
typedef struct QosStruct {
    char *qos; /**< the QoS text */
} Qos;
typedef Qos ConnectQos;     /**< the QoS of connect */
typedef Qos DisconnectQos;  /**< the QoS of disconnect */
typedef Qos GetQos;         /**< the QoS of get */
typedef Qos SubscribeQos;   /**< the QoS of subscribe */
typedef Qos UnSubscribeQos; /**< the QoS of unSubscribe */
typedef Qos EraseQos;       /**< the QoS of erase */
typedef Qos PingQos;        /**< the QoS of ping */

struct ReturnQosStruct;
/** Whether the answer is a success.
 * @param returnQos the record
 * @return true for every record; the QoS text is not looked at */
typedef bool (*QuelvarIsStateOk)(struct ReturnQosStruct *returnQos);

/** The broker's answer to one operation, released with freeQuelvarReturnQos. */
typedef struct ReturnQosStruct {
    QuelvarIsStateOk isOk; /**< NULL when made from a NULL text */
    char *returnQos;       /**< the broker's answer, or NULL */
} ReturnQos;
typedef ReturnQos ConnectReturnQos;   /**< the answer to connect */
typedef ReturnQos PublishReturnQos;   /**< the answer to publish */
typedef ReturnQos SubscribeReturnQos; /**< the answer to subscribe */
typedef ReturnQos PingReturnQos;      /**< the answer to ping */

/** Answers to one operation on several messages or topics, released with freeQuelvarReturnQosArr. */
typedef struct ReturnQosStructArr {
    uint32_t len;            /**< number of records */
    ReturnQos *returnQosArr; /**< len records one after the other; NULL when len is 0 */
} ReturnQosArr;
typedef ReturnQosArr PublishReturnQosArr;     /**< the answers to publishArr */
typedef ReturnQosArr UnSubscribeReturnQosArr; /**< the answers to unSubscribe */
typedef ReturnQosArr EraseReturnQosArr;       /**< the answers to erase */

/** A key record.
 * @param keyP the key text, copied; NULL stays NULL
 * @return heap record, released with freeQuelvarKey; NULL when memory runs out */
QUELVAR_API extern Key *createQuelvarKey(const char *keyP);
/** A QoS record.
 * @param qosP the QoS text, copied; NULL gives "<qos/>"
 * @return heap record, released with freeQuelvarQos; NULL when memory runs out */
QUELVAR_API extern Qos *createQuelvarQos(const char *qosP);
/** An answer record that takes over a heap text.
 * @param qosXml a heap text from the library; the caller must not free it any more
 * @return heap record, released with freeQuelvarReturnQos; NULL when memory runs out, in which
 *         case qosXml is released too */
QUELVAR_API extern ReturnQos *createQuelvarReturnQos(const char *qosXml);
/** Answer records from a QosArr.
 * @param qosArr the texts, copied; released (freeQosArr) in every case
 * @return heap array, released with freeQuelvarReturnQosArr; NULL when memory runs out */
QUELVAR_API extern ReturnQosArr *createQuelvarReturnQosArr(QosArr *qosArr);
/** Releases a key record and its text.
 * @param key the record; NULL is ignored */
QUELVAR_API extern void freeQuelvarKey(Key *key);
/** Releases a QoS record and its text.
 * @param qos the record; NULL is ignored */
QUELVAR_API extern void freeQuelvarQos(Qos *qos);
/** Releases an answer record and its text.
 * @param returnQos the record; NULL is ignored */
QUELVAR_API extern void freeQuelvarReturnQos(ReturnQos *returnQos);
/** Releases an array of answer records and their texts.
 * @param returnQosArr the array; NULL is ignored */
QUELVAR_API extern void freeQuelvarReturnQosArr(ReturnQosArr *returnQosArr);

/* ---- The fail-safe client ---- */

struct QuelvarAccess;
/** The fail-safe client, see struct QuelvarAccess. */
typedef struct QuelvarAccess QuelvarAccess;

/**
 * Called for every change of the connection state. exception is (a copy of) the record of the
 * call that caused the change; its errorCode is empty for changes caused by success. Called
 * without any library lock held, on the thread that made the change (an application thread or the
 * timer thread).
 * @param xa the fail-safe client
 * @param oldState the state before
 * @param newState the state now
 * @param exception valid during the call only
 * @param userData the pointer given with the listener
 */
typedef void (*ConnectionListenerCbFp)(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState,
                                       QuelvarException *exception, void *userData);

/**
 * What a connection listener's exception record belongs to: the library always passes the
 * exception member of one of these, so a listener may read the members appended after it:
 *
 *     const QuelvarConnectionChange *change = (const QuelvarConnectionChange *)exception;
 *     if (newState == QVCONSTATE_LOGGEDINALIVE && change->loginAfterLoss) ...
 *
 * Valid during the listener call only, like the exception record.
 */
typedef struct QuelvarConnectionChange {
    QuelvarException exception; /**< the record the listener's exception parameter points to */
    bool loginAfterLoss;        /**< SOCKALIVE and LOGGEDINALIVE: true when this connection and login
                                     follow a login that was lost (a reconnect), false for the first
                                     login and for the other states */
} QuelvarConnectionChange;

/** Stores the listener and its user data, replacing any earlier one; waits for a running call of the
 * listener it replaces (unless called from the listener).
 * @param xa the fail-safe client
 * @param cbFp the listener; NULL removes it
 * @param userData handed to the listener */
typedef void (*QuelvarAccessRegisterConnectionListener)(QuelvarAccess *xa, ConnectionListenerCbFp cbFp,
                                                        void *userData);
/** Logs in and remembers the QoS and the update function for later reconnects; starts pinging. When the
 * broker cannot be reached the object polls in the background.
 * @param xa the fail-safe client
 * @param connectQos the connect QoS (it may hold a password: never logged in clear)
 * @param clientUpdateFp receives the updates on library threads; NULL: the default handler. Its
 *        userData is the current client object (a QuelvarAccessUnparsed*, replaced at every
 *        reconnect), whose userObject member is this QuelvarAccess
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the connect return QoS, released with freeQuelvarReturnQos (it holds the secret session id: do not
 * print it); NULL on failure or when polling has started */
typedef ConnectReturnQos *(*QuelvarAccessConnect)(QuelvarAccess *xa, const ConnectQos *connectQos,
                                                  UpdateFp clientUpdateFp, QuelvarException *exception);
/** Logs out and stops pinging and polling.
 * @param xa the fail-safe client
 * @param disconnectQos the disconnect QoS; may be NULL
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true on success */
typedef bool (*QuelvarAccessDisconnect)(QuelvarAccess *xa, const DisconnectQos *disconnectQos,
                                        QuelvarException *exception);
/** Publishes one message; while not logged in it fails at once. A failure (other than a refused argument)
 * moves the object to POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param msgUnit the message, the caller's
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the publish return QoS, released with freeQuelvarReturnQos; NULL on failure */
typedef PublishReturnQos *(*QuelvarAccessPublish)(QuelvarAccess *xa, MsgUnit *msgUnit,
                                                  QuelvarException *exception);
/** Publishes several messages in one request. A failure (other than a refused argument) moves the object to
 * POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param msgUnitArr the messages, the caller's
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per message, released with freeQuelvarReturnQosArr; NULL on failure */
typedef PublishReturnQosArr *(*QuelvarAccessPublishArr)(QuelvarAccess *xa, MsgUnitArr *msgUnitArr,
                                                        QuelvarException *exception);
/** Publishes messages without an answer. A failure (other than a refused argument) moves the object to
 * POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param msgUnitArr the messages, the caller's
 * @param exception the error record: cleared when the call goes on, filled on failure */
typedef void (*QuelvarAccessPublishOneway)(QuelvarAccess *xa, MsgUnitArr *msgUnitArr,
                                           QuelvarException *exception);
/** Receives the outcome of one message of the fail-safe client's publishAsync: exactly once per
 * accepted message, on a library thread, in acceptance order, with no library lock held; it may
 * call the client again.
 * @param doneUserData the pointer given to publishAsync
 * @param returnQos the broker's answer, the library's (valid during the call only); NULL on failure
 * @param exception NULL on success, else the reason (see QuelvarPublishDoneFp), the library's */
typedef void (*QuelvarAccessPublishDoneFp)(void *doneUserData, PublishReturnQos *returnQos,
                                           const QuelvarException *exception);
/** Publishes one message without waiting for the broker, through the current client object's
 * publishAsync (QuelvarAccessUnparsed.h: the write buffer, maxPendingAsync, the order of the done
 * calls). While not logged in it fails at once (the offline queue is not used). A lost
 * connection completes the messages pending on the lost client object with
 * "communication.noConnection"; a failure to accept (other than a refused argument) moves the
 * object to POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param msgUnit the message, the caller's: free to reuse once the call returned
 * @param done called once per accepted message; NULL: a oneway publish, no call
 * @param doneUserData handed to done
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true when taken over; false (done never called) otherwise */
typedef bool (*QuelvarAccessPublishAsync)(QuelvarAccess *xa, MsgUnit *msgUnit,
                                          QuelvarAccessPublishDoneFp done, void *doneUserData,
                                          QuelvarException *exception);
/** The current client object's flush (QuelvarAccessUnparsedFlush). Changes no state. Fails with
 * "communication.noConnection" while there is no client object.
 * @param xa the fail-safe client
 * @param timeoutMillis the longest wait; 0 or less waits without limit
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true when every message accepted before the call is written and answered or failed */
typedef bool (*QuelvarAccessFlush)(QuelvarAccess *xa, long timeoutMillis, QuelvarException *exception);
/** Subscribes; updates reach the update function. A failure (other than a refused argument) moves the object
 * to POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param key the key
 * @param qos the subscribe QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the subscribe return QoS, released with freeQuelvarReturnQos; NULL on failure */
typedef SubscribeReturnQos *(*QuelvarAccessSubscribe)(QuelvarAccess *xa, const SubscribeKey *key,
                                                      const SubscribeQos *qos, QuelvarException *exception);
/** Removes subscriptions. A failure (other than a refused argument) moves the object to POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param key the topic key or a subscription id key
 * @param qos the unsubscribe QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per removed subscription, released with freeQuelvarReturnQosArr; NULL on failure */
typedef UnSubscribeReturnQosArr *(*QuelvarAccessUnSubscribe)(QuelvarAccess *xa, const UnSubscribeKey *key,
                                                             const UnSubscribeQos *qos,
                                                             QuelvarException *exception);
/** Erases topics. A failure (other than a refused argument) moves the object to POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param key the key
 * @param qos the erase QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per erased topic, released with freeQuelvarReturnQosArr; NULL on failure */
typedef EraseReturnQosArr *(*QuelvarAccessErase)(QuelvarAccess *xa, const EraseKey *key, const EraseQos *qos,
                                                 QuelvarException *exception);
/** Gets the current messages. A failure (other than a refused argument) moves the object to POLLING (or
 * DEAD).
 * @param xa the fail-safe client
 * @param key the key
 * @param qos the get QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the messages, released with freeMsgUnitArr; NULL on failure */
typedef MsgUnitArr *(*QuelvarAccessGet)(QuelvarAccess *xa, const GetKey *key, const GetQos *qos,
                                        QuelvarException *exception);
/** Pings the broker. A failure (other than a refused argument) moves the object to POLLING (or DEAD).
 * @param xa the fail-safe client
 * @param pingQos the ping QoS; may be NULL
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the ping return QoS, released with freeQuelvarReturnQos; NULL on failure */
typedef PingReturnQos *(*QuelvarAccessPing)(QuelvarAccess *xa, const PingQos *pingQos,
                                            QuelvarException *exception);
/** Whether a login has succeeded.
 * @param xa the fail-safe client
 * @return true once a login has succeeded (also while polling afterwards), until the object is
 *         freed */
typedef bool (*QuelvarAccessIsConnected)(QuelvarAccess *xa);

/** Private state of the object (locks, listener queue, timer bookkeeping). */
/** What the object did since it was created, as one JSON object: the members of the full client's
 * statistics (QuelvarAccessUnparsedStatistics), summed over every client object this object has
 * created, plus "reconnects" (logins after a lost login). "connectionState" is this object's state
 * (connectionStateToStr); "inFlight" and "updateThreadsBusy" are those of the current client
 * object. Publishes put into the offline queue count once they are sent. Any thread, also while
 * other operations run; it sends nothing.
 * @param xa the fail-safe client
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the JSON text, heap memory released with quelvarFree; NULL on failure (NULL object,
 * shutdown begun, no memory) */
typedef char *(*QuelvarAccessStatistics)(QuelvarAccess *xa, QuelvarException *exception);

/** The application's statistics listener: called every "dispatch/connection/statisticsInterval"
 * milliseconds with the JSON of the statistics member, on a thread of the library, never under a
 * library lock, one call at a time. It may call the object's operations (not freeQuelvarAccess).
 * @param xa the fail-safe client
 * @param statistics the JSON object, the library's: valid during the call only
 * @param userData what registerStatisticsListener was given */
typedef void (*QuelvarAccessStatisticsListener)(QuelvarAccess *xa, const char *statistics, void *userData);
/** Sets or replaces (NULL: removes) the statistics listener. With
 * "dispatch/connection/statisticsInterval" 0 (the default) or less the listener is kept but never
 * called. Returns once a call of the listener it replaces has ended (unless called from the
 * listener); once freeQuelvarAccess has returned no call is made. Any thread.
 * @param xa the fail-safe client
 * @param listener the listener, or NULL
 * @param userData handed to the listener
 * @return false for a NULL object, once shutdown began, or when the listener's thread cannot be started */
typedef bool (*QuelvarAccessRegisterStatisticsListener)(QuelvarAccess *xa,
                                                        QuelvarAccessStatisticsListener listener,
                                                        void *userData);

struct QuelvarAccessInternalStruct;

/** The fail-safe client: the operations as function members, the state beside them. Create it with
 * getQuelvarAccess, release it with freeQuelvarAccess. */
struct QuelvarAccess {
    int argc;                           /**< number of entries in argv */
    const char **argv;                  /**< borrowed: must outlive the object */
    Properties *props;                  /**< owned */
    void *userObject;                   /**< free for the application */
    ConnectQos *connectQos;             /**< copy of the QoS of the last connect; owned */
    ConnectReturnQos *connectReturnQos; /**< answer to the last successful login; owned */
    QuelvarAccessRegisterConnectionListener registerConnectionListener; /**< sets the state listener */
    QuelvarAccessGenericFp userFp;                                      /**< free for the application */
    QuelvarAccessConnect connect;                                       /**< see QuelvarAccessConnect */
    QuelvarAccessDisconnect disconnect;                                 /**< see QuelvarAccessDisconnect */
    QuelvarAccessPublish publish;                                       /**< see QuelvarAccessPublish */
    QuelvarAccessPublishArr publishArr;                                 /**< see QuelvarAccessPublishArr */
    QuelvarAccessPublishOneway publishOneway;                           /**< see QuelvarAccessPublishOneway */
    QuelvarAccessSubscribe subscribe;                                   /**< see QuelvarAccessSubscribe */
    QuelvarAccessUnSubscribe unSubscribe;                               /**< see QuelvarAccessUnSubscribe */
    QuelvarAccessErase erase;                                           /**< see QuelvarAccessErase */
    QuelvarAccessGet get;                                               /**< see QuelvarAccessGet */
    QuelvarAccessPing ping;                                             /**< see QuelvarAccessPing */
    QuelvarAccessIsConnected isConnected;                               /**< see QuelvarAccessIsConnected */
    QUELVAR_LOG_LEVEL logLevel;                                         /**< from the setting "logLevel" */
    QuelvarLogging log;                 /**< the logging function; may be set before connect */
    void *logUserP;                     /**< handed to log */
    QuelvarAccessUnparsed *connectionP; /**< the current client object, or NULL; owned */
    Timeout *pingPollTimer;             /**< the "PingPollTimer"; owned */
    ConnectionListenerCbFp
        connectionListenerCbFp;       /**< the state listener; set through registerConnectionListener */
    void *connectionListenerUserData; /**< handed to the listener */
    UpdateFp clientsUpdateFp;         /**< update function of the last initialize; reconnects use it */
    long pingInterval;                /**< milliseconds; 10000 until the first initialize */
    long retries;                     /**< -1 until the first initialize */
    long delay;                       /**< milliseconds; 5000 until the first initialize */
    QVCONSTATE connnectionState;      /**< the current state */
    bool isShutdown;                  /**< set by freeQuelvarAccess */
    struct QuelvarAccessInternalStruct *internalP; /**< private */
    QuelvarAccessPublishAsync publishAsync;        /**< see QuelvarAccessPublishAsync */
    QuelvarAccessFlush flush;                      /**< see QuelvarAccessFlush */
    QuelvarAccessStatistics statistics;            /**< see QuelvarAccessStatistics */
    QuelvarAccessRegisterStatisticsListener
        registerStatisticsListener; /**< see QuelvarAccessRegisterStatisticsListener */
};

/** A new object in state UNDEF. No connection is opened; the offline queue's file, when
 * "-dispatch/connection/offlineQueue" names one, is opened and tried for writing here (a failure is
 * reported by every connect, see "Offline queue" above). Any thread.
 * @param argc number of entries in argv
 * @param argv "-key value" pairs after the program name; borrowed: keep it alive and unchanged while
 *        the object lives
 * @return heap object, released with freeQuelvarAccess; NULL when memory runs out */
QUELVAR_API extern QuelvarAccess *getQuelvarAccess(int argc, const char **argv);

/**
 * Stops the timer (waiting for a ping or poll in progress, whose connections are cut first, so
 * the free returns within the connect time-out + about 1 s whatever the broker does), then
 * releases the client object, the stored QoS records, the offline queue (its file stays) and the
 * object, without a final state change and without logging out.
 * NULL prints an error line. Refused with an error line when called from the connection listener
 * on the timer thread (it would wait for itself).
 * @param xa the object
 */
QUELVAR_API extern void freeQuelvarAccess(QuelvarAccess *xa);

/** The name of a state.
 * @param state the state
 * @return static text such as "POLLING"; "UNDEF" for any value that is not a state */
QUELVAR_API extern const char *connectionStateToStr(QVCONSTATE state);

/** The help text of all settings.
 * @param usage buffer of QUELVAR_ACCESS_FAILSAFE_USAGE_LEN bytes
 * @return usage */
QUELVAR_API extern char *QuelvarAccessUsage(char *usage);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARACCESS_H */
