// SPDX-License-Identifier: Apache-2.0
/**
 * @file CallbackServerUnparsed.h
 * @brief the receiving half of a Quelvar client.
 *
 * The callback server reads every message the broker sends to this client and dispatches it:
 * responses and exceptions go to the request that waits for them (the response listener table),
 * the broker's "ping" is answered with "<qos/>" per unit, "update" and "updateOneway" go to the
 * registered update callback, anything else is logged and dropped. It runs in one of two modes:
 * - reuse mode (useThisSocket): it reads the TCP socket (and the optional UDP socket) that a
 *   connection opened to the broker; responses to that connection's requests arrive there too;
 * - own-listener mode (no socket given): runCallbackServer listens on
 *   "dispatch/callback/plugin/socket/hostname" : "dispatch/callback/plugin/socket/port" (default
 *   7611; 0 binds a free port, which portCB then holds) and accepts exactly one broker connection.
 *
 *     CallbackServerUnparsed *cb = getCallbackServerUnparsed(argc, argv, myUpdateCb, myData);
 *     cb->useThisSocket(cb, conn->socketToQuelvar, conn->socketToQuelvarUdp);   (reuse mode)
 *     pthread_create(&t, NULL, myThreadFn, cb);     (myThreadFn calls cb->runCallbackServer(cb))
 *     ...
 *     cb->shutdown(cb);  ... wait for isShutdown ...  join or detach t;
 *     freeCallbackServerUnparsed(&cb);
 *
 * Conventions:
 * - Ownership: getCallbackServerUnparsed returns a heap record released with
 *   freeCallbackServerUnparsed(&cb), which sets the caller's pointer to NULL. The argument vector
 *   is read only while the settings are built. hostCB is owned by the server. The table refers to
 *   request records (MsgRequestInfo) of the waiting threads; it never owns or frees them.
 *   callbackServerRawUsage returns a static text.
 * - The update callback (updateCb) receives the parsed MsgUnitArr, the server itself as userData
 *   (the registered user data is cb->updateCbUserData), the exception record of the read and the
 *   received SocketDataHolder (its payload already released). It takes over the array and hands
 *   it, exactly once, to cb->sendResponseOrException, which answers and frees it. The holder is
 *   the listen loop's and valid only during the call: copy it to answer later from another thread.
 * - NULL: freeCallbackServerUnparsed accepts NULL and a pointer to NULL; shutdown, isListening and
 *   the send operations ignore a NULL server (sendResponseOrException still frees the array);
 *   addResponseListener refuses a NULL record or function; removeResponseListener(NULL id) finds
 *   nothing.
 * - Threads: the owner starts one thread on runCallbackServer; with a UDP socket that thread runs
 *   one joinable listen thread each for TCP and UDP and waits for them. Dispatching is one message
 *   at a time per server. The listener table and the three send operations may be used from any
 *   thread. Writes go through writeToSocket and reads through readFromSocket (the owner installs
 *   locking functions when several threads share the socket). updateCb and every ResponseFp run on
 *   a listen thread, and no internal lock of the server is held while they, the logging function
 *   or the socket functions run. stopListenLoop and isShutdown are touched by several threads:
 *   read them with __atomic_load_n(&cb->isShutdown, __ATOMIC_SEQ_CST).
 *
 * Response hand-over (the contract with the thread that waits for a response):
 * - addResponseListener registers the request record with its ResponseFp. From then on the
 *   server calls that ResponseFp at most once for the record: with the matching response or
 *   exception, or, when the connection ends or the server is shut down, with a holder of type 'E'
 *   whose payload converts (convertToQuelvarException) to "communication.noConnection", message
 *   "... Lost connection to quelvar with server side EOF", and whose member local is true: the
 *   loss is this side's, so the receiver reports it with remote unset. The call runs on a listen
 *   thread, or on the thread calling shutdown. Taking the slot and starting the call is one step:
 *   the slot stays busy until the call has returned, and is freed then. The ResponseFp must copy
 *   what it needs and must not block for long: nothing is read meanwhile.
 * - removeResponseListener withdraws the record. If the dispatcher is handing a response to it at
 *   that moment, removeResponseListener waits until that ResponseFp call has returned, then
 *   returns NULL. So once removeResponseListener has returned, the ResponseFp is not running for
 *   that record and will never be called for it: the record may go away. A NULL result for a
 *   record that was registered means the response was delivered; whatever the ResponseFp stored
 *   (responseBlob) must then be released by the caller.
 * - Therefore removeResponseListener must not be called while holding a lock that the ResponseFp
 *   takes (release responseMutex first), nor from inside a ResponseFp.
 * - After shutdown, or once the listen loops have ended, registrations are refused (false): no
 *   response could ever arrive for them.
 *
 * Sockets in reuse mode: the server works on its own duplicates of the connection's descriptors
 * (listenSocket, acceptSocket and socketUdp hold the duplicates), so it never reads or writes a
 * descriptor number that the connection closes, even when the process reuses that number. At end
 * of stream it shuts the TCP socket down for both directions (the connection's next write then
 * fails with -1 and the connection closes its own descriptor) and closes only its duplicate; the
 * connection's descriptors stay the connection's, to be closed by its shutdown. shutdown() in reuse
 * mode closes nothing: the owner shuts the connection's sockets down (shutdown(2), which wakes the
 * blocked read), and the server then closes its duplicates when its loops end.
 *
 * Lifetime: freeCallbackServerUnparsed may be called while a (detached) thread is still inside
 * runCallbackServer, for instance inside an update callback: the record then stays allocated until
 * that thread leaves runCallbackServer, which releases it. Once freeCallbackServerUnparsed has
 * returned, the server calls none of the owner's functions again (updateCb, ResponseFp, the socket
 * functions, the logging function; it logs through quelvarDefaultLogging instead), and the send
 * operations, still callable from an update callback that is running, send nothing. The thread
 * must have entered runCallbackServer before the record is freed. Only that thread keeps the record
 * alive: other threads that answer through the send operations (update threads of the owner) must
 * have finished before freeCallbackServerUnparsed is called; the owner counts them and defers the
 * call until the last one is done. A call of updateCb that was already under way when
 * freeCallbackServerUnparsed was called may still run to its end (on the server's thread).
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_CALLBACKSERVERUNPARSED_H
#define QUELVAR_CALLBACKSERVERUNPARSED_H

#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "util/Properties.h"
#include "socket/quelvarSocket.h"
#include "QuelvarConnectionUnparsed.h"

#include <pthread.h>

QUELVAR_EXTERN_C_BEGIN

/** Number of slots of the response listener table. */
#define MAX_RESPONSE_LISTENER_SIZE 100

/** Default port of the own listener. */
#define QUELVAR_CALLBACK_DEFAULT_PORT 7611

struct CallbackServerUnparsedStruct;
/** The callback server, see CallbackServerUnparsedStruct. */
typedef struct CallbackServerUnparsedStruct CallbackServerUnparsed;

/** Hands a response to the waiting thread; runs on the callback thread, which keeps owning the
 * holder: copy what is needed.
 * @param msgRequestInfo the waiting request
 * @param socketDataHolder the received response (a SocketDataHolder) */
typedef void (*ResponseFp)(MsgRequestInfo *msgRequestInfo, void *socketDataHolder);

/** One slot of the table; msgRequestInfoP NULL marks a free slot. */
typedef struct ResponseListenerStruct {
    MsgRequestInfo *msgRequestInfoP; /**< the waiting request; NULL for a free slot */
    ResponseFp responseEventFp;      /**< called with the response */
} ResponseListener;

/** Same shape as QuelvarLogging (util/helper.h). */
typedef void (*CallbackServerUnparsedLogging)(void *logUserP, QUELVAR_LOG_LEVEL currLevel,
                                              QUELVAR_LOG_LEVEL level, const char *location, const char *fmt,
                                              ...);

/** The thread function: listens until end of stream or shutdown.
 * @param cb the callback server
 * @return 0, or 1 when the own listener could not be set up */
typedef int (*InitCallbackServer)(CallbackServerUnparsed *cb);
/** Whether the server listens.
 * @param cb the callback server
 * @return true while listenSocket is not negative */
typedef bool (*IsListening)(CallbackServerUnparsed *cb);
/** Sets stopListenLoop, wakes every waiting request with "communication.noConnection" and, in
 * own-listener mode, closes both sockets. Harmless twice.
 * @param cb the callback server */
typedef void (*ShutdownCallbackServerRaw)(CallbackServerUnparsed *cb);
/** Receives "update" and "updateOneway"; see the conventions above. Runs on the callback thread.
 * @param msgUnitArr the messages; handed on to sendResponseOrException, which frees them
 * @param userData the server's updateCbUserData
 * @param exception the record for an error answer
 * @param socketDataHolder the received invocation (a SocketDataHolder) */
typedef void (*UpdateCbFp)(MsgUnitArr *msgUnitArr, void *userData, QuelvarException *exception,
                           void *socketDataHolder);
/** Switches to reuse mode on a connection's sockets.
 * @param cb the callback server
 * @param socketToUse the connection's TCP socket
 * @param socketToUseUdp its UDP socket, or -1
 * @return false (nothing changed) when the local address of socketToUse cannot be read or it
 *         cannot be duplicated */
typedef bool (*UseThisSocket)(CallbackServerUnparsed *cb, int socketToUse, int socketToUseUdp);
/** Registers a waiting request in the listener table.
 * @param cb the callback server
 * @param msgRequestInfoP the request, the caller's until removed
 * @param responseEventFp called with its response on the callback thread
 * @return false when the function or record is NULL, when all slots are taken (ERROR line "PANIC
 *         too many requests (100) ...") or when the server no longer listens */
typedef bool (*AddResponseListener)(CallbackServerUnparsed *cb, MsgRequestInfo *msgRequestInfoP,
                                    ResponseFp responseEventFp);
/** Removes a registration; see the hand-over contract above.
 * @param cb the callback server
 * @param requestId the request id
 * @return the freed slot (its request pointer cleared; only a marker, the slot may be reused at
 *         once) or NULL */
typedef ResponseListener *(*RemoveResponseListener)(CallbackServerUnparsed *cb, const char *requestId);
/** Answers the invocation with one return QoS per unit. Write errors are not reported.
 * @param cb the callback server
 * @param socketDataHolder the received invocation (a SocketDataHolder)
 * @param msgUnitArrP the units whose responseQos are sent ("<qos/>" where NULL) */
typedef void (*CallbackServerUnparsedSendResponse)(CallbackServerUnparsed *cb, void *socketDataHolder,
                                                   MsgUnitArr *msgUnitArrP);
/** Answers the invocation with the exception.
 * @param cb the callback server
 * @param socketDataHolder the received invocation (a SocketDataHolder)
 * @param exception the error to send */
typedef void (*CallbackServerUnparsedSendQuelvarException)(CallbackServerUnparsed *cb, void *socketDataHolder,
                                                           QuelvarException *exception);
/** The single exit of an update: nothing for "updateOneway"; else a response when success, an
 * exception answer when the record holds an error code, nothing otherwise.
 * @param success what the update function returned
 * @param cb the callback server
 * @param socketDataHolder the received invocation (a SocketDataHolder)
 * @param msgUnitArrP the units, freed here
 * @param exception the update function's error record */
typedef void (*CallbackServerUnparsedDoRespond)(bool success, CallbackServerUnparsed *cb,
                                                void *socketDataHolder, MsgUnitArr *msgUnitArrP,
                                                QuelvarException *exception);

/** The record handed to one listen loop. */
typedef struct ListenLoopArgsStruct {
    CallbackServerUnparsed *cb; /**< the server */
    bool udp;                   /**< the UDP loop rather than the TCP loop */
} ListenLoopArgs;

/** Members are public; the owner may replace the function pointers, the logging members and the two
   socket function holders after creation and before the server runs. */
struct CallbackServerUnparsedStruct {
    Properties *props;            /**< owned */
    bool stopListenLoop;          /**< set once by shutdown; atomic builtins */
    int listenSocket;             /**< own listener, or (reuse mode) the duplicate of the connection's socket;
                                     -1 when none; written under the server's internal lock */
    int acceptSocket;             /**< the socket that is read and written; -1 when none; internal lock */
    int socketUdp;                /**< reuse mode: duplicate of the connection's UDP socket, else -1 */
    char *hostCB;                 /**< owned; the setting, or (reuse mode) the local dotted address */
    int portCB;                   /**< the setting, or (reuse mode) the local port */
    bool reusingConnectionSocket; /**< reuse mode: the connection's socket is read */
    QUELVAR_LOG_LEVEL logLevel;   /**< from the setting "logLevel" */
    CallbackServerUnparsedLogging log;    /**< the logging function */
    void *logUserP;                       /**< handed to log */
    InitCallbackServer runCallbackServer; /**< the thread function, see InitCallbackServer */
    IsListening isListening;              /**< see IsListening */
    ShutdownCallbackServerRaw shutdown;   /**< see ShutdownCallbackServerRaw */
    UpdateCbFp updateCb;                  /**< may be NULL */
    void *updateCbUserData;               /**< borrowed */
    UseThisSocket useThisSocket;          /**< see UseThisSocket */
    ResponseListener responseListener[MAX_RESPONSE_LISTENER_SIZE]; /**< internal lock */
    AddResponseListener addResponseListener;                       /**< see AddResponseListener */
    RemoveResponseListener removeResponseListener;                 /**< see RemoveResponseListener */
    bool isShutdown; /**< false while runCallbackServer runs, true after; atomic builtins */
    CallbackServerUnparsedSendResponse sendResponse; /**< see CallbackServerUnparsedSendResponse */
    CallbackServerUnparsedSendQuelvarException sendQuelvarException; /**< answers with an exception */
    CallbackServerUnparsedDoRespond sendResponseOrException; /**< see CallbackServerUnparsedDoRespond */
    pthread_mutex_t listenMutex; /**< serialises the TCP and UDP dispatch; exists while both run */
    QuelvarWriteToSocketFuncHolder writeToSocket;   /**< every write of the server */
    QuelvarReadFromSocketFuncHolder readFromSocket; /**< every read of the server */
};

/** A new callback server; it runs when runCallbackServer is called on a thread.
 * @param argc number of entries in argv
 * @param argv "-key value" pairs after the program name; borrowed: it must outlive the server
 * @param updateCb receives updates; may be NULL
 * @param updateCbUserData handed to updateCb; borrowed
 * @return heap record, released with freeCallbackServerUnparsed; NULL when memory or the settings
 *         record cannot be had */
QUELVAR_API extern CallbackServerUnparsed *getCallbackServerUnparsed(int argc, const char *const *argv,
                                                                     UpdateCbFp updateCb,
                                                                     void *updateCbUserData);
/** Shuts the server down and releases it (at once, or when its thread leaves runCallbackServer).
 * @param cb address of the server; *cb becomes NULL; NULL and a NULL *cb are ignored */
QUELVAR_API extern void freeCallbackServerUnparsed(CallbackServerUnparsed **cb);
/** Help text of the two settings.
 * @return static text, never released */
QUELVAR_API extern const char *callbackServerRawUsage(void);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_CALLBACKSERVERUNPARSED_H */
