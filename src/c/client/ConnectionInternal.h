// SPDX-License-Identifier: Apache-2.0
/*
 * ConnectionInternal.h: what the modules of the blocking broker connection share: the state
 * behind the public record, its logging macros and the functions one module calls in another.
 * QuelvarConnectionUnparsed.cpp holds the request exchange, ConnectionOpen.cpp the opening and
 * closing of the sockets, ConnectionTargets.cpp which brokers the settings name,
 * ConnectionOperations.cpp the session calls and message operations.
 * Internal to the library (not installed).
 */
#ifndef QUELVAR_CLIENT_CONNECTIONINTERNAL_H
#define QUELVAR_CLIENT_CONNECTIONINTERNAL_H

#include "QuelvarConnectionUnparsed.h"

#include "engine/Channel.h"
#include "client/ConnectionLink.h"
#include "engine/Diagnostics.h"
#include "wire/FrameCodec.h"
#include "socket/quelvarSocketInternal.h"

#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvconn {

using Conn = QuelvarConnectionUnparsed;
using qvengine::Channel;
using qvengine::ChannelUse;

// The connection record and what only this module sees: the channels of its two sockets. The
// record stays the first member, so the pointer a caller holds converts back to the state.
struct ConnState {
    Conn pub;
    // channelMutex: set when a socket is opened, cleared when it is closed; a thread that sends
    // copies the reference under the lock and then uses the channel without it.
    std::mutex channelMutex;
    std::shared_ptr<Channel> tcp;
    std::shared_ptr<Channel> udp;
    // The thread that waits for an answer only (without send hooks one thread at a time uses the
    // connection): while readBounded, the plain read function gives up at readDeadline, counts
    // the bytes it read in readSinceBound and notes in readTimedOut that it gave up.
    bool readBounded = false;
    std::chrono::steady_clock::time_point readDeadline;
    size_t readSinceBound = 0;
    bool readTimedOut = false;
    // The read buffer in front of the TCP socket when the connection reads with its own function:
    // one receive takes a whole answer (or several) instead of one for the length field and one
    // for the rest. Used by the thread that waits for an answer only, like the fields above; made
    // at the first read, emptied when a socket is opened.
    // A shared_ptr, not a unique_ptr: libstdc++'s unique_ptr is not standard layout under clang, and
    // the record must stay convertible to its state.
    std::shared_ptr<qvengine::FrameDecoder> decoder;
    // The owner's own hook and write function (qvengine::attachOwner), set before the owner
    // sends; read-only afterwards.
    QuelvarConnectionUnparsedPreSendEvent ownerPreSend = nullptr;
    QuelvarWriteToSocketFunc ownerWrite = nullptr;
    qvengine::VectorWriteFunc ownerWriteV = nullptr;
};

static_assert(std::is_standard_layout<ConnState>::value, "the record must convert to its state");

inline ConnState *stateOf(Conn *conn) {
    return reinterpret_cast<ConnState *>(conn);
}

// The channel behind one of the connection's descriptor numbers; null for any other number.
inline std::shared_ptr<Channel> channelFor(Conn *conn, int fd) {
    ConnState *st = stateOf(conn);
    std::lock_guard<std::mutex> lock(st->channelMutex);
    if (st->tcp != nullptr && st->tcp->number() == fd) return st->tcp;
    if (st->udp != nullptr && st->udp->number() == fd) return st->udp;
    return nullptr;
}

constexpr size_t hostNameSize = 256;

// Only ever called inside "if (false)": lets the compiler check the format of every log call,
// which the logging callback type itself cannot declare.
void checkLogFormat(const char *, ...) __attribute__((format(printf, 1, 2)));
inline void checkLogFormat(const char *, ...) {}

// A logging function that throws loses its line; the operation goes on.
#define CONN_LOG(conn, lvl, ...)                                                               \
    do {                                                                                       \
        if (false) checkLogFormat(__VA_ARGS__);                                                \
        if ((conn)->log != nullptr) {                                                          \
            try {                                                                              \
                (conn)->log((conn)->logUserP, (conn)->logLevel, (lvl), __FILE__, __VA_ARGS__); \
            } catch (...) {                                                                    \
            }                                                                                  \
        }                                                                                      \
    } while (0)
#define CONN_TRACE_ON(conn) ((conn)->logLevel >= QUELVAR_LOG_TRACE)
#define CONN_TRACE(conn, ...)                                                      \
    do {                                                                           \
        if (CONN_TRACE_ON(conn)) CONN_LOG((conn), QUELVAR_LOG_TRACE, __VA_ARGS__); \
    } while (0)

inline bool isDebug(const Conn *conn) {
    return conn->logLevel >= QUELVAR_LOG_DUMP;
}

using qvengine::hasError;
using qvengine::masked;
using qvengine::setError;
using qvengine::StackTrace;

// Descriptors are read and cleared atomically: an owner may send from several threads, and a
// failed write on one of them shuts the connection down under the others.
inline int loadFd(const int *fd) {
    return __atomic_load_n(fd, __ATOMIC_SEQ_CST);
}

// The parts of one request's payload, written in order; most requests have one, a publish has
// the encoded unit head and the caller's content (which is sent from where it is).
struct Payload {
    struct iovec parts[2];
    int count = 0;
    size_t size = 0;

    void add(const char *data, size_t len) {
        if (len == 0) return;
        parts[count].iov_base = const_cast<char *>(data);
        parts[count].iov_len = len;
        ++count;
        size += len;
    }
    // The payload in one piece, for hooks and dumps that need it so; appended to out.
    void flattenInto(std::string *out) const {
        for (int i = 0; i < count; ++i)
            out->append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
    }
};

// One broker to try: where, and whether TLS is on for it (the tls setting or a quelvars:// entry).
struct BrokerTarget {
    std::string host;  // a name or a literal address, without brackets
    uint16_t port = 0;
    std::string portText;  // the port as the messages show it
    bool tls = false;
    std::string text;  // host:port or [v6]:port
};

/* ConnectionTargets.cpp */
// The brokers to try, in order, from the settings: the servers list, else hostname and port. A
// setting that names no valid broker is a "user.configuration" error, before any socket opens.
bool brokerTargets(Conn *conn, std::vector<BrokerTarget> *out, QuelvarException *exception);

/* ConnectionOpen.cpp */
const char *connString(Conn *conn, const char *shortKey, const char *longKey, const char *dflt);
bool readBufferedFrame(Conn *conn, SocketDataHolder *holder, QuelvarException *exception);
ssize_t writenPlain(void *userP, const int fd, const char *ptr, const size_t nbytes);
int millisUntil(std::chrono::steady_clock::time_point deadline);
ssize_t readnPlain(void *userP, const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead,
                   void *userP2);
void releaseZlib(Conn *conn);
bool isConnectedImpl(Conn *conn);
void shutdownImpl(Conn *conn);
bool initConnectionImpl(Conn *conn, QuelvarException *exception);
bool initQueueImpl(Conn *conn, struct QueuePropertiesStruct *, QuelvarException *exception);

/* QuelvarConnectionUnparsed.cpp */
bool fitsMessage(Conn *conn, const char *methodName, size_t payloadLen, QuelvarException *exception);
bool waitReadable(Conn *conn, std::chrono::steady_clock::time_point deadline);
bool sendPayload(Conn *conn, const char *methodName, QUELVAR_MSG_TYPE msgType, Payload payload,
                 SocketDataHolder *responseHolder, QuelvarException *exception, bool udp);
bool sendData(Conn *conn, const char *methodName, QUELVAR_MSG_TYPE msgType, const char *data, size_t dataLen,
              SocketDataHolder *responseHolder, QuelvarException *exception, bool udp);
bool checkArgs(Conn *conn, const char *methodName, bool checkIsConnected, QuelvarException *exception);
char *takeText(SocketDataHolder *holder, QuelvarException *exception);
MsgUnitArr *takeUnits(Conn *conn, SocketDataHolder *holder, QuelvarException *exception);
QosArr *takeQosArr(Conn *conn, SocketDataHolder *holder, QuelvarException *exception);

/* ConnectionOperations.cpp */
char *connectImpl(Conn *conn, const char *qos, QuelvarException *exception);
bool disconnectImpl(Conn *conn, const char *qos, QuelvarException *exception);
char *pingImpl(Conn *conn, const char *qos, QuelvarException *exception);
char *publishImpl(Conn *conn, MsgUnit *msgUnit, QuelvarException *exception);
QosArr *publishArrImpl(Conn *conn, MsgUnitArr *msgUnitArr, QuelvarException *exception);
void publishOnewayImpl(Conn *conn, MsgUnitArr *msgUnitArr, QuelvarException *exception);
char *subscribeImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception);
QosArr *unSubscribeImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception);
QosArr *eraseImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception);
MsgUnitArr *getImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception);

}  // namespace qvconn

#endif
