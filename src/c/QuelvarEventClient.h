// SPDX-License-Identifier: Apache-2.0
/**
 * @file QuelvarEventClient.h
 * @brief a client of the Quelvar broker driven by the application's own event loop.
 *
 * The event client starts no thread and never blocks. It tells the loop which descriptor to watch
 * (quelvarEventClientFd), for what (quelvarEventClientInterest) and by when it must be called at
 * the latest (quelvarEventClientTimeoutMillis); the loop calls quelvarEventClientProcess with the
 * events that occurred. Requests are queued at once and complete later through their done function.
 * The adapters in adapters/ (poll.h, libuv.h, libevent.h) do the watching for common loops.
 *
 *     static void loggedIn(void *ud, const char *result, const QuelvarException *error) { ... }
 *     QuelvarException ex;
 *     QuelvarEventClient *c = quelvarEventClientCreate(argc, argv, &ex);
 *     quelvarEventClientConnect(c, "<qos/>", onUpdate, NULL, loggedIn, NULL, &ex);
 *     while (running) quelvarEventClientRunOnce(c, -1);     // adapters/poll.h
 *     quelvarEventClientFree(c);
 *
 * Conventions:
 * - Settings: the argument vector of "-KEY VALUE" pairs (environment variables of the same names as
 *   fallback) as for the full client: "-dispatch/connection/plugin/socket/hostname" (any broker
 *   address form: host, host:port, [v6]:port, quelvar://, quelvars:// which turns TLS on) and
 *   "port", or "-dispatch/connection/servers" (tried in order, every address of a name in turn); a
 *   host name is looked up with the system's resolver on the calling thread, which may wait for the
 *   name server, while a literal address never waits; ".../socket/tls" and its caFile, certFile,
 *   keyFile, serverName and verify; ".../socket/connectTimeout" (ms, default 10000: TCP connect and
 *   TLS handshake together); ".../socket/responseTimeout" (ms; 0, negative or the default
 *   2147483647 mean no limit); ".../socket/maxMessageSize"; "-logLevel". The vector is borrowed: keep
 *   it alive and unchanged while the client lives.
 * - Ownership: quelvarEventClientCreate returns a heap object released with quelvarEventClientFree.
 *   The texts handed to a done function (result, error) are the library's and valid during the call
 *   only; the MsgUnitArr handed to a get done function is the callee's, released with
 *   freeMsgUnitArr (NULL on error). The message unit of a publish stays the caller's and may be
 *   released as soon as the call returns: it is encoded at once.
 * - Requests: each returns false at once with the exception record filled when it cannot be queued
 *   (no connection, not logged in, invalid argument, a message over maxMessageSize); its done
 *   function is then never called. Otherwise it returns true and its done function runs exactly
 *   once: with the broker's return QoS text (result; NULL on error) and error NULL, or with result
 *   NULL and the error (the broker's, "communication.responseTimeout" after responseTimeout, or
 *   "communication.noConnection" when the connection is lost, disconnected or the client freed). For
 *   unSubscribe and erase, whose answer holds one QoS per match, result is these texts one after
 *   another. A NULL done function is allowed: the outcome is then dropped.
 * - Connecting: quelvarEventClientConnect opens the TCP connection without blocking, then the TLS
 *   handshake when configured, then logs in with connectQos, all driven by Process; its done function
 *   gets the connect return QoS, or the error that ended the attempt ("user.configuration" for an
 *   address or certificate that cannot be used, "communication.noConnection"). Other requests are
 *   refused with "user.notConnected" until the login has been answered. A lost connection is not
 *   opened again by the library: the state listener (quelvarEventClientOnState) is told, every
 *   pending request fails with "communication.noConnection", and the application may call
 *   quelvarEventClientConnect again.
 * - Updates reach the UpdateFp given to connect, called with updateUserData, as in single-threaded
 *   delivery: return true to answer the broker with one return QoS per message (a unit's
 *   responseQos, a heap text released with the array, or "<qos/>"), false with an error code in its
 *   exception record to answer with that error, false with an empty record to send no answer;
 *   "updateOneway" is never answered. The array is the library's. A NULL UpdateFp acknowledges every
 *   update with "<qos><state id='OK'/></qos>".
 * - Threads: none. Every function of one client must be called from one thread at a time (the
 *   loop's), and every callback (done, update, state, watch, logging) runs on that thread inside
 *   one of these calls, with no library lock held. A callback may make new requests on the client
 *   and may free it; after a free from inside a callback the client is not used again.
 * - NULL: quelvarEventClientFree(NULL) is ignored; a NULL client makes a request return false with
 *   "user.illegalArgument" (Fd and TimeoutMillis return -1, Interest 0); a NULL exception record
 *   makes a request return false and do nothing.
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_QUELVAREVENTCLIENT_H
#define QUELVAR_QUELVAREVENTCLIENT_H

#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "QuelvarAccessUnparsed.h"

QUELVAR_EXTERN_C_BEGIN

/** Interest and event bit: the descriptor is (to be watched for being) readable. */
#define QUELVAR_EVENT_READ 1
/** Interest and event bit: the descriptor is (to be watched for being) writable. */
#define QUELVAR_EVENT_WRITE 2

/** Connection state told to the listener: no connection (initially, after a loss or a logout). */
#define QUELVAR_EVENT_STATE_DISCONNECTED 0
/** Connection state: TCP connect, TLS handshake and login under way. */
#define QUELVAR_EVENT_STATE_CONNECTING 1
/** Connection state: logged in; requests are accepted. */
#define QUELVAR_EVENT_STATE_CONNECTED 2

/** The event client; opaque. */
typedef struct QuelvarEventClientStruct QuelvarEventClient;

/** Completion of a request.
 * @param userData the doneUserData of the request
 * @param result the broker's return QoS text (the library's, valid during the call); NULL on error
 * @param error NULL on success; else the reason (the library's, valid during the call) */
typedef void (*QuelvarEventDoneFp)(void *userData, const char *result, const QuelvarException *error);
/** Completion of a get.
 * @param userData the doneUserData of the request
 * @param units the messages found (possibly none), the callee's: release with freeMsgUnitArr; NULL
 *        on error
 * @param error NULL on success; else the reason (the library's, valid during the call) */
typedef void (*QuelvarEventGetFp)(void *userData, MsgUnitArr *units, const QuelvarException *error);
/** A change of the connection state.
 * @param userData the userData given to quelvarEventClientOnState
 * @param state one of QUELVAR_EVENT_STATE_*
 * @param reason why the connection ended or could not be made (valid during the call); NULL otherwise */
typedef void (*QuelvarEventStateFp)(void *userData, int state, const QuelvarException *reason);
/** What an event-loop adapter is told after every call that may have changed it.
 * @param userData the userData given to quelvarEventClientWatch
 * @param fd the descriptor to watch, -1 for none
 * @param interest QUELVAR_EVENT_READ and/or QUELVAR_EVENT_WRITE, 0 for none
 * @param timeoutMillis when quelvarEventClientProcess must be called at the latest; -1 for never */
typedef void (*QuelvarEventWatchFp)(void *userData, int fd, int interest, long timeoutMillis);
/** Tells an adapter that the client is being freed: release every handle it holds.
 * @param userData the userData given to quelvarEventClientWatch */
typedef void (*QuelvarEventDetachFp)(void *userData);

/** Creates an event client; opens no connection yet.
 * @param argc number of entries in argv
 * @param argv the "-KEY VALUE" settings, borrowed
 * @param ex filled when NULL is returned (may be NULL)
 * @return the client, released with quelvarEventClientFree; NULL when out of memory or when a
 *         setting cannot be used ("user.configuration") */
QUELVAR_API QuelvarEventClient *quelvarEventClientCreate(int argc, const char *const *argv,
                                                         QuelvarException *ex);
/** Completes every pending request with "communication.noConnection", tells the adapter to detach,
 * closes the connection without waiting for the broker, and releases the client.
 * @param c the client; NULL is ignored */
QUELVAR_API void quelvarEventClientFree(QuelvarEventClient *c);

/** @param c the client
 * @return the descriptor to watch; -1 while there is none */
QUELVAR_API int quelvarEventClientFd(const QuelvarEventClient *c);
/** @param c the client
 * @return QUELVAR_EVENT_READ, QUELVAR_EVENT_WRITE, both, or 0 while there is no descriptor */
QUELVAR_API int quelvarEventClientInterest(const QuelvarEventClient *c);
/** @param c the client
 * @return milliseconds until quelvarEventClientProcess must be called even without an event (the
 *         earliest request deadline or the connect deadline; 0: at once); -1 for none */
QUELVAR_API long quelvarEventClientTimeoutMillis(const QuelvarEventClient *c);
/** Does the client's work without blocking: reads and writes what the socket allows, decodes,
 * answers the broker's pings, delivers updates, completes requests and expires deadlines.
 * @param c the client; NULL is ignored
 * @param events the QUELVAR_EVENT_* bits that occurred (0 after a time-out) */
QUELVAR_API void quelvarEventClientProcess(QuelvarEventClient *c, int events);

/** Connects and logs in (see Connecting above).
 * @param c the client
 * @param connectQos the connect QoS (a callback section naming this connection is added)
 * @param update the update function; NULL for the default acknowledgement
 * @param updateUserData handed to update
 * @param done completion
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when the connect was started */
QUELVAR_API bool quelvarEventClientConnect(QuelvarEventClient *c, const char *connectQos, UpdateFp update,
                                           void *updateUserData, QuelvarEventDoneFp done, void *doneUserData,
                                           QuelvarException *ex);
/** Publishes one message, answered by the broker.
 * @param c the client
 * @param msgUnit the message; encoded at once, stays the caller's (its responseQos is set to NULL)
 * @param done completion with the publish return QoS
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when queued */
QUELVAR_API bool quelvarEventClientPublish(QuelvarEventClient *c, MsgUnit *msgUnit, QuelvarEventDoneFp done,
                                           void *doneUserData, QuelvarException *ex);
/** Subscribes.
 * @param c the client
 * @param key the key XML
 * @param qos the QoS XML; NULL is empty
 * @param done completion with the subscribe return QoS
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when queued */
QUELVAR_API bool quelvarEventClientSubscribe(QuelvarEventClient *c, const char *key, const char *qos,
                                             QuelvarEventDoneFp done, void *doneUserData,
                                             QuelvarException *ex);
/** Unsubscribes.
 * @param c the client
 * @param key the key XML
 * @param qos the QoS XML; NULL is empty
 * @param done completion with the return QoS texts
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when queued */
QUELVAR_API bool quelvarEventClientUnsubscribe(QuelvarEventClient *c, const char *key, const char *qos,
                                               QuelvarEventDoneFp done, void *doneUserData,
                                               QuelvarException *ex);
/** Erases topics.
 * @param c the client
 * @param key the key XML
 * @param qos the QoS XML; NULL is empty
 * @param done completion with the return QoS texts
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when queued */
QUELVAR_API bool quelvarEventClientErase(QuelvarEventClient *c, const char *key, const char *qos,
                                         QuelvarEventDoneFp done, void *doneUserData, QuelvarException *ex);
/** Gets the current messages of topics.
 * @param c the client
 * @param key the key XML
 * @param qos the QoS XML; NULL is empty
 * @param done completion with the messages (the callee's)
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when queued */
QUELVAR_API bool quelvarEventClientGet(QuelvarEventClient *c, const char *key, const char *qos,
                                       QuelvarEventGetFp done, void *doneUserData, QuelvarException *ex);
/** Pings the broker.
 * @param c the client
 * @param qos the QoS XML; NULL is empty
 * @param done completion with the ping return QoS
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when queued */
QUELVAR_API bool quelvarEventClientPing(QuelvarEventClient *c, const char *qos, QuelvarEventDoneFp done,
                                        void *doneUserData, QuelvarException *ex);
/** Logs out. Once the broker has answered, done runs, the connection is closed and every request
 * still pending fails with "communication.noConnection".
 * @param c the client
 * @param qos the QoS XML; NULL is empty
 * @param done completion
 * @param doneUserData handed to done
 * @param ex filled when false is returned
 * @return true when queued */
QUELVAR_API bool quelvarEventClientDisconnect(QuelvarEventClient *c, const char *qos, QuelvarEventDoneFp done,
                                              void *doneUserData, QuelvarException *ex);

/** Installs the connection state listener (replacing an earlier one; NULL removes it).
 * @param c the client
 * @param listener called on every change of state
 * @param userData handed to listener */
QUELVAR_API void quelvarEventClientOnState(QuelvarEventClient *c, QuelvarEventStateFp listener,
                                           void *userData);
/** Installs the logging function (default: quelvarDefaultLogging on standard output).
 * @param c the client
 * @param log the function; NULL restores the default
 * @param logUserP handed to log */
QUELVAR_API void quelvarEventClientSetLogger(QuelvarEventClient *c, QuelvarLogging log, void *logUserP);
/** For event-loop adapters: watch is called at once and then after every call that may change the
 * descriptor, the interest or the timeout; detach is called once when the client is freed.
 * @param c the client
 * @param watch the adapter's function
 * @param detach the adapter's release function (may be NULL)
 * @param userData handed to both
 * @param ex filled when false is returned ("user.illegalArgument": an adapter is attached already)
 * @return true when installed */
QUELVAR_API bool quelvarEventClientWatch(QuelvarEventClient *c, QuelvarEventWatchFp watch,
                                         QuelvarEventDetachFp detach, void *userData, QuelvarException *ex);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVAREVENTCLIENT_H */
