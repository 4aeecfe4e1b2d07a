// SPDX-License-Identifier: Apache-2.0
/**
 * @file QuelvarConnectionUnparsed.h
 * @brief one blocking connection to the Quelvar broker.
 *
 * The connection owns one TCP socket to the broker (and, with the setting
 * "plugin/socket/useUdpForOneway", a second UDP socket for publishOneway). Every operation is a
 * member of the record and is called with the record first and an exception record last:
 *
 *     QuelvarException ex;
 *     QuelvarConnectionUnparsed *conn = getQuelvarConnectionUnparsed(argc, argv);
 *     char *ret = conn->connect(conn, "<qos>...</qos>", &ex);
 *     ...
 *     freeQuelvarConnectionUnparsed(&conn);
 *
 * Keys and QoS texts are XML strings passed through unparsed. The connection looks only at the
 * "sessionId='" of the connect answer, which it keeps as the secret session id that every later
 * message carries.
 *
 * Conventions:
 * - Ownership: getQuelvarConnectionUnparsed returns a heap record released with
 *   freeQuelvarConnectionUnparsed(&conn), which also sets the caller's pointer to NULL. The argument
 *   vector is borrowed: keep it alive and unchanged while the connection lives. Texts returned by
 *   the operations are released with quelvarFree, QosArr results with freeQosArr, MsgUnitArr
 *   results with freeMsgUnitArr (util/msgUtil.h). Units and arrays handed in stay the caller's; the
 *   publish calls set each unit's responseQos to NULL and the encoder sets contentLen to 0 for a
 *   unit without content. On failure an operation returns NULL (false, nothing for publishOneway)
 *   and fills the exception record; an empty errorCode means success.
 * - NULL: freeQuelvarConnectionUnparsed accepts NULL and a pointer to NULL. A NULL connection or
 *   exception record makes every operation return at once (reported on standard output or through
 *   the log). A NULL QoS is sent as the empty text, except for connect, which refuses it with
 *   "user.illegalargument"; a NULL key is refused with "user.illegalargument"; message units and
 *   arrays must not be NULL.
 * - Secrets: the connect QoS (it may hold a password) and the secret session id never appear in
 *   clear in a log line or a dump, at any level; they are shown as one '*' per character.
 * - Threads: the connection has no thread and no lock of its own. Without send hooks it reads
 *   the socket itself until the answer with its request id arrives (a ping of the broker is
 *   answered, any other message is logged and skipped), at most responseTimeout long, so one
 *   thread at a time may use it. The request
 *   counter is advanced atomically, so an owner that installs serialising socket functions and the
 *   send hooks (as the full client does) may send through it from many threads at once.
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_QUELVARCONNECTIONUNPARSED_H
#define QUELVAR_QUELVARCONNECTIONUNPARSED_H

#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "util/Properties.h"
#include "socket/quelvarSocket.h"
#include "socket/quelvarZlib.h"

#include <pthread.h>

QUELVAR_EXTERN_C_BEGIN

#ifndef MAX_SECRETSESSIONID_LEN
/** Size of the secret session id field: at most 255 characters and the terminator. */
#define MAX_SECRETSESSIONID_LEN QUELVAR_MAX_SECRETSESSIONID_LEN
#endif
/** Size of the request id text of MsgRequestInfo. */
#define MAX_REQUESTIDSTR_LEN QUELVAR_MAX_REQUESTID_LEN
/** The last request id before the counter starts again at 1. */
#define QUELVAR_MAX_REQUEST_ID 1000000001L

/** The client-side queue is not built into the connection; these stay incomplete here. */
struct I_QueueStruct;
struct QueuePropertiesStruct;

/**
 * One request in flight, filled by the connection for every send and living for that one call.
 * The connection zeroes it, then sets xa (its preSendEvent_userP), requestIdStr, methodName and
 * blob (a private heap copy of the payload) before calling the pre-send hook. The mutex, the
 * condition and responseMutexIsLocked belong to the hooks' implementation; responseType and
 * responseBlob are written by its response listener under responseMutex.
 */
typedef struct MsgRequestInfoStruct {
    void *xa;                                /**< the connection's preSendEvent_userP */
    char requestIdStr[MAX_REQUESTIDSTR_LEN]; /**< the request id as sent */
    const char *methodName;                  /**< the method, a static text */
    char responseType;        /**< 0 until an answer arrived, then 'R' or 'E'; guarded by responseMutex */
    QuelvarBlob blob;         /**< before the send: the payload; after the post-send hook: the answer */
    QuelvarBlob responseBlob; /**< the listener's copy of the answer; guarded by responseMutex */
    pthread_mutex_t responseMutex; /**< held by the waiting thread from before its write until it waits */
    bool responseMutexIsLocked;    /**< whether the hooks hold responseMutex */
    pthread_cond_t responseCond;   /**< signalled by the response listener */
    bool rollback;                 /**< set by the connection when the write failed */
} MsgRequestInfo;

/**
 * Send hooks, both NULL by default.
 *
 * preSendEvent(info, exception) runs for every request once its id is assigned and before it is
 * encoded. It returns the record to send from (normally info); that record's blob is encoded and
 * then released by the connection. A hook that puts another buffer into blob leaves the first copy
 * alone: the connection releases it. Writing an error into the exception aborts the request.
 *
 * postSendEvent(info, exception) runs after a failed write with rollback set (undo what the
 * pre-send half set up; the result is ignored), and after a successful write of a request that
 * expects an answer, with responseType 0 and an empty blob: it waits for the answer and returns the
 * record with responseType set and the answer's payload in blob, whose ownership passes to the
 * connection. An error in the exception fails the request. With a post-send hook installed the
 * connection never reads from its socket.
 * @param msgRequestInfo the request
 * @param exception an error aborts the request
 * @return the record to send from
 */
typedef MsgRequestInfo *(*QuelvarConnectionUnparsedPreSendEvent)(MsgRequestInfo *msgRequestInfo,
                                                                 QuelvarException *exception);
/** The post-send hook, see QuelvarConnectionUnparsedPreSendEvent.
 * @param msgRequestInfo the request
 * @param exception an error fails the request
 * @return the record with the answer */
typedef MsgRequestInfo *(*QuelvarConnectionUnparsedPostSendEvent)(MsgRequestInfo *msgRequestInfo,
                                                                  QuelvarException *exception);

struct QuelvarConnectionUnparsedStruct;
/** The blocking connection, see QuelvarConnectionUnparsedStruct. */
typedef struct QuelvarConnectionUnparsedStruct QuelvarConnectionUnparsed;

/** Opens the sockets (connect calls it); true at once when already done. A failure leaves no socket
 * open and fills the exception: "user.configuration" when the settings are wrong before any network
 * I/O (a bad address, compression, UDP with TLS), "communication.noConnection" with the reason when
 * the broker cannot be reached (refused, a name that does not resolve, connectTimeout).
 * @param conn the connection
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true when the sockets are open */
typedef bool (*QuelvarConnectionUnparsedInitConnection)(QuelvarConnectionUnparsed *conn,
                                                        QuelvarException *exception);
/** Always fails: no client-side queue is built into the connection.
 * @param conn the connection
 * @param queueProperties ignored
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return false */
typedef bool (*QuelvarConnectionUnparsedInitQueue)(QuelvarConnectionUnparsed *conn,
                                                   struct QueuePropertiesStruct *queueProperties,
                                                   QuelvarException *exception);
/** Logs in: opens the sockets when needed, sends the login with the "__UTC" client property and keeps the
 * secret session id of the answer.
 * @param conn the connection
 * @param qos the connect QoS, a `<qos>...</qos>` text (it may hold a password: never logged in clear); NULL
 * is refused
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the connect return QoS, a heap text released with quelvarFree (it holds the secret session id: do
 * not print it); NULL on failure */
typedef char *(*QuelvarConnectionUnparsedConnect)(QuelvarConnectionUnparsed *conn, const char *qos,
                                                  QuelvarException *exception);
/** Logs out and forgets the session id; the sockets stay open until shutdown or free.
 * @param conn the connection
 * @param qos the disconnect QoS; NULL is sent as the empty text
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return true on success */
typedef bool (*QuelvarConnectionUnparsedDisconnect)(QuelvarConnectionUnparsed *conn, const char *qos,
                                                    QuelvarException *exception);
/** Publishes one message and waits for the answer.
 * @param conn the connection
 * @param msgUnit the message, the caller's; its responseQos is set to NULL
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the publish return QoS, a heap text released with quelvarFree; NULL on failure */
typedef char *(*QuelvarConnectionUnparsedPublish)(QuelvarConnectionUnparsed *conn, MsgUnit *msgUnit,
                                                  QuelvarException *exception);
/** Publishes several messages in one request.
 * @param conn the connection
 * @param msgUnitArr the messages, the caller's
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per message, released with freeQosArr; NULL on failure */
typedef QosArr *(*QuelvarConnectionUnparsedPublishArr)(QuelvarConnectionUnparsed *conn,
                                                       MsgUnitArr *msgUnitArr, QuelvarException *exception);
/** Publishes messages without an answer (over UDP when "plugin/socket/useUdpForOneway" is set).
 * @param conn the connection
 * @param msgUnitArr the messages, the caller's
 * @param exception the error record: cleared when the call goes on, filled on failure
 */
typedef void (*QuelvarConnectionUnparsedPublishOneway)(QuelvarConnectionUnparsed *conn,
                                                       MsgUnitArr *msgUnitArr, QuelvarException *exception);
/** Subscribes to the topics the key selects.
 * @param conn the connection
 * @param key the key, an XML text; NULL is refused
 * @param qos the subscribe QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the subscribe return QoS (it names the subscription id), a heap text released with quelvarFree;
 * NULL on failure */
typedef char *(*QuelvarConnectionUnparsedSubscribe)(QuelvarConnectionUnparsed *conn, const char *key,
                                                    const char *qos, QuelvarException *exception);
/** Removes subscriptions.
 * @param conn the connection
 * @param key the topic key or a subscription id key; NULL is refused
 * @param qos the unsubscribe QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per removed subscription, released with freeQosArr; NULL on failure */
typedef QosArr *(*QuelvarConnectionUnparsedUnSubscribe)(QuelvarConnectionUnparsed *conn, const char *key,
                                                        const char *qos, QuelvarException *exception);
/** Erases the topics the key selects.
 * @param conn the connection
 * @param key the key; NULL is refused
 * @param qos the erase QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return one return QoS per erased topic, released with freeQosArr; NULL on failure */
typedef QosArr *(*QuelvarConnectionUnparsedErase)(QuelvarConnectionUnparsed *conn, const char *key,
                                                  const char *qos, QuelvarException *exception);
/** Gets the current messages of the topics the key selects.
 * @param conn the connection
 * @param key the key; NULL is refused
 * @param qos the get QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the messages, released with freeMsgUnitArr (an empty array when nothing matched); NULL on failure
 */
typedef MsgUnitArr *(*QuelvarConnectionUnparsedGet)(QuelvarConnectionUnparsed *conn, const char *key,
                                                    const char *qos, QuelvarException *exception);
/** Pings the broker.
 * @param conn the connection
 * @param qos the ping QoS
 * @param exception the error record: cleared when the call goes on, filled on failure
 * @return the ping return QoS, a heap text released with quelvarFree; NULL on failure */
typedef char *(*QuelvarConnectionUnparsedPing)(QuelvarConnectionUnparsed *conn, const char *qos,
                                               QuelvarException *exception);
/** Whether the TCP socket is open; says nothing about being logged in.
 * @param conn the connection
 * @return true while the TCP socket is open */
typedef bool (*QuelvarConnectionUnparsedIsConnected)(QuelvarConnectionUnparsed *conn);
/** Closes both sockets; harmless on a closed or never opened connection.
 * @param conn the connection */
typedef void (*QuelvarConnectionUnparsedShutdown)(QuelvarConnectionUnparsed *conn);

/** One blocking connection to the broker: the operations as function members, the state beside
 * them. Create it with getQuelvarConnectionUnparsed, release it with freeQuelvarConnectionUnparsed.
 * One thread at a time, unless an owner installs serialising socket functions and send hooks. */
struct QuelvarConnectionUnparsedStruct {
    int argc;                /**< number of entries in argv */
    const char *const *argv; /**< borrowed */
    Properties *props;       /**< owned */
    /** The descriptors are set and cleared by the connection with atomic builtins: a failed write on
       one sending thread shuts the connection down under the others, and only one of them closes a
       descriptor. Read them with __atomic_load_n when other threads may be sending. */
    int socketToQuelvar;    /**< TCP, -1 when closed */
    int socketToQuelvarUdp; /**< UDP, -1 when not used */
    /** Last request number used; advanced and read only with atomic builtins, because an owner may
       send from several threads through one connection. */
    long requestId;
    /** Empty when not logged in; written by connect and disconnect only, which must not run beside
       other requests. A credential: never logged or dumped in clear. */
    char secretSessionId[MAX_SECRETSESSIONID_LEN];
    bool isInitialized; /**< true once initConnection has opened the sockets */
    QuelvarConnectionUnparsedInitConnection initConnection; /**< opens the sockets */
    /** Always fails: no client-side queue is built into the connection. */
    QuelvarConnectionUnparsedInitQueue initQueue;
    QuelvarConnectionUnparsedConnect connect;             /**< see QuelvarConnectionUnparsedConnect */
    QuelvarConnectionUnparsedDisconnect disconnect;       /**< see QuelvarConnectionUnparsedDisconnect */
    QuelvarConnectionUnparsedPublish publish;             /**< see QuelvarConnectionUnparsedPublish */
    QuelvarConnectionUnparsedPublishArr publishArr;       /**< see QuelvarConnectionUnparsedPublishArr */
    QuelvarConnectionUnparsedPublishOneway publishOneway; /**< see QuelvarConnectionUnparsedPublishOneway */
    QuelvarConnectionUnparsedSubscribe subscribe;         /**< see QuelvarConnectionUnparsedSubscribe */
    QuelvarConnectionUnparsedUnSubscribe unSubscribe;     /**< see QuelvarConnectionUnparsedUnSubscribe */
    QuelvarConnectionUnparsedErase erase;                 /**< see QuelvarConnectionUnparsedErase */
    QuelvarConnectionUnparsedGet get;                     /**< see QuelvarConnectionUnparsedGet */
    QuelvarConnectionUnparsedPing ping;                   /**< see QuelvarConnectionUnparsedPing */
    QuelvarConnectionUnparsedIsConnected isConnected;     /**< see QuelvarConnectionUnparsedIsConnected */
    QuelvarConnectionUnparsedShutdown shutdown;           /**< see QuelvarConnectionUnparsedShutdown */
    QuelvarConnectionUnparsedPreSendEvent preSendEvent;   /**< pre-send hook; NULL by default */
    void *preSendEvent_userP;                             /**< handed to the hooks as MsgRequestInfo.xa */
    QuelvarConnectionUnparsedPostSendEvent postSendEvent; /**< post-send hook; NULL by default */
    void *postSendEvent_userP;                            /**< free for the hooks' owner */
    struct I_QueueStruct *queueP;                         /**< always NULL */
    QUELVAR_LOG_LEVEL logLevel;                           /**< from the setting "logLevel" */
    QuelvarLogging log;   /**< the logging function; quelvarDefaultLogging by default */
    void *logUserP;       /**< handed to log */
    bool useUdpForOneway; /**< from "plugin/socket/useUdpForOneway" */
    /** Every write and read of this connection; an owner may install its own functions before
       initConnection (they win over the plain ones). */
    QuelvarWriteToSocketFuncHolder writeToSocket;
    QuelvarZlibWriteBuffers *zlibWriteBuf;          /**< compression state; NULL (no compression) */
    QuelvarReadFromSocketFuncHolder readFromSocket; /**< the read function, see writeToSocket */
    QuelvarZlibReadBuffers *zlibReadBuf;            /**< compression state; NULL (no compression) */
    /** Largest message sent or received, in bytes with its header (setting
       "dispatch/connection/plugin/socket/maxMessageSize", default 1000000000); read at creation. */
    size_t maxMessageSize;
    /** Milliseconds a call waits for its answer when the connection reads it itself (no send hooks):
       setting "dispatch/connection/plugin/socket/responseTimeout"; 0 or less (the default): no
       limit. A call that gets no byte of its answer in time fails with
       "communication.responseTimeout" and the connection stays; one whose answer stops in the
       middle closes the connection as well. Read at creation. */
    long responseTimeout;
};

/** A new connection with its settings read; no socket is opened yet. Any thread.
 * @param argc number of entries in argv
 * @param argv "-key value" pairs after the program name; borrowed: keep it alive and unchanged while
 *        the connection lives
 * @return heap record, released with freeQuelvarConnectionUnparsed; NULL when memory runs out */
QUELVAR_API extern QuelvarConnectionUnparsed *getQuelvarConnectionUnparsed(int argc, const char *const *argv);
/** Closes the sockets, releases the connection and sets *conn to NULL.
 * @param conn address of the connection; NULL and a NULL *conn are ignored */
QUELVAR_API extern void freeQuelvarConnectionUnparsed(QuelvarConnectionUnparsed **conn);
/** The settings of the connection as help text.
 * @return a static buffer overwritten at every call (not for concurrent callers; never released) */
QUELVAR_API extern const char *quelvarConnectionUnparsedUsage(void);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARCONNECTIONUNPARSED_H */
