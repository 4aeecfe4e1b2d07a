// SPDX-License-Identifier: Apache-2.0
/*
 * QuelvarConnectionUnparsed.cpp: the blocking broker connection: the one request exchange every
 * operation goes through, and the connection's creation and free. The other modules are named in
 * ConnectionInternal.h.
 */
#include "client/ConnectionInternal.h"

#include "QuelvarConnectionUnparsed.h"

#include "engine/Channel.h"
#include "engine/Deadline.h"
#include "client/ConnectionLink.h"
#include "engine/Diagnostics.h"
#include "wire/FrameCodec.h"
#include "engine/Transport.h"
#include "engine/quelvarTls.h"
#include "socket/quelvarSocketInternal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/ServerList.h"

namespace qvconn {

// ---- Request exchange ----

// Advancing the counter and taking the new value is one step, so that no two requests of a
// connection share an id even when an owner sends from several threads. After 1000000001 the
// counter starts again (the next id is 1).
long takeRequestId(Conn *conn, long *previous) {
    long current = __atomic_load_n(&conn->requestId, __ATOMIC_RELAXED);
    long next;
    long stored;
    do {
        next = (current < 0 || current >= QUELVAR_MAX_REQUEST_ID) ? 1 : current + 1;
        stored = next >= QUELVAR_MAX_REQUEST_ID ? 0 : next;
    } while (!__atomic_compare_exchange_n(&conn->requestId, &current, stored, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    *previous = current;
    return next;
}

// Reads the next message on the TCP socket; the stop flag is never set here.
bool getResponse(Conn *conn, SocketDataHolder *holder, QuelvarException *exception, bool /*udp*/) {
    if (conn->readFromSocket.readFromSocketFuncP == readnPlain &&
        conn->readFromSocket.numReadFuncP == nullptr)
        return readBufferedFrame(conn, holder, exception);
    bool stop = false;
    return quelvarParseSocketData(loadFd(&conn->socketToQuelvar), &conn->readFromSocket, holder, exception,
                                  &stop, false, isDebug(conn), conn->maxMessageSize);
}

// What TLS reported when the connection ended (a broker that breaks off a handshake it refused
// does so with an alert: with TLS 1.3 only once the client has read), or empty.
static std::string tlsReason(Conn *conn) {
    std::shared_ptr<Channel> channel = channelFor(conn, loadFd(&conn->socketToQuelvar));
    qvtls::Session *tls = channel != nullptr ? channel->tls() : nullptr;
    if (tls == nullptr) return std::string();
    std::string reason = tls->lastError();
    if (reason.find("certificate required") != std::string::npos ||
        reason.find("handshake failure") != std::string::npos)
        reason = "the broker refused the TLS session (" + reason +
                 "); does it require a client certificate (-dispatch/connection/plugin/socket/tls/certFile)?";
    return reason;
}

void lostConnection(Conn *conn, QuelvarException *exception, int line) {
    std::string reason;
    try {
        reason = tlsReason(conn);
    } catch (...) {
        // No memory for the reason: the loss is reported without it.
    }
    CONN_LOG(conn, QUELVAR_LOG_WARN, "Lost connection to quelvar server%s%s", reason.empty() ? "" : ": ",
             reason.c_str());
    shutdownImpl(conn);
    setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%s:%d] Lost connection to quelvar server%s%.800s",
             __FILE__, line, reason.empty() ? "" : ": ", reason.c_str());
}

// An answer that contradicts its own length: every later byte of the stream would be misread (and
// could show a secret as a length or a text), so the connection ends as if the broker had closed
// it. exception holds the parser's reason on entry (no byte of the stream) and
// "communication.noConnection" with that reason on return. One ERROR line, nothing at other levels.
void lostFrameBoundary(Conn *conn, QuelvarException *exception, int line) {
    char reason[EXCEPTIONSTRUCT_MESSAGE_LEN];
    strncpy0(reason, exception->message, sizeof(reason));
    shutdownImpl(conn);
    setError(exception, QUELVAR_ERR_NO_CONNECTION,
             "[%s:%d] Lost connection to quelvar server, the answer cannot be read: %.900s", __FILE__, line,
             reason);
    CONN_LOG(conn, QUELVAR_LOG_ERROR, "%s", exception->message);
}

void rollbackHook(Conn *conn, MsgRequestInfo *info) {
    if (conn->postSendEvent == nullptr) return;
    info->rollback = true;
    QuelvarException ignored;
    initializeQuelvarException(&ignored);
    (void)conn->postSendEvent(info, &ignored);
}

MsgUnitArr *takeUnits(Conn *conn, SocketDataHolder *holder, QuelvarException *exception);

// A message the broker would refuse for its size is refused before anything is encoded for it.
bool fitsMessage(Conn *conn, const char *methodName, size_t payloadLen, QuelvarException *exception) {
    const size_t size = quelvarEncodedMessageSize(methodName, conn->secretSessionId, payloadLen);
    if (size <= conn->maxMessageSize) return true;
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
             "[%s:%d] The message of %lu bytes for %s() is larger than the largest message of %lu bytes "
             "(-dispatch/connection/plugin/socket/maxMessageSize)",
             __FILE__, __LINE__, static_cast<unsigned long>(size), methodName,
             static_cast<unsigned long>(conn->maxMessageSize));
    CONN_TRACE(conn, "%s", exception->message);
    return false;
}

// Answers a ping of the broker with "<qos/>" per unit, as the callback server does. False when
// the connection was lost (exception filled).
bool answerBrokerPing(Conn *conn, SocketDataHolder *ping, QuelvarException *exception) {
    MsgUnitArr *units = takeUnits(conn, ping, exception);
    if (units == nullptr) return false;
    MsgUnit empty;
    std::memset(&empty, 0, sizeof(empty));
    empty.qos = QUELVAR_PING_RETURN_QOS;
    MsgUnitArr answer;
    std::memset(&answer, 0, sizeof(answer));
    answer.len = units->len;
    std::vector<MsgUnit> same;
    try {
        same.assign(units->len, empty);
    } catch (...) {
        freeMsgUnitArr(units);
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to answer a ping", __FILE__,
                 __LINE__);
        return false;
    }
    answer.msgUnitArr = same.data();
    BlobHolder payload = encodeMsgUnitArr(&answer, isDebug(conn));
    freeMsgUnitArr(units);
    size_t rawLen = 0;
    char *raw =
        encodeSocketMessage(MSG_TYPE_RESPONSE, ping->requestId, ping->methodName, ping->secretSessionId,
                            payload.data, payload.dataLen, isDebug(conn), &rawLen);
    freeBlobHolderContent(&payload);
    if (raw == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to answer a ping", __FILE__,
                 __LINE__);
        return false;
    }
    const ssize_t written = conn->writeToSocket.writeToSocketFuncP(
        conn->writeToSocket.userP, loadFd(&conn->socketToQuelvar), raw, rawLen);
    std::free(raw);
    if (written != static_cast<ssize_t>(rawLen)) {
        lostConnection(conn, exception, __LINE__);
        return false;
    }
    CONN_TRACE(conn, "Answered a ping of the broker while waiting for an answer");
    return true;
}

// For a read function of the owner: waits until the first byte of the next message is there or
// the deadline has passed (false).
bool waitReadable(Conn *conn, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Channel> channel = channelFor(conn, loadFd(&conn->socketToQuelvar));
    ChannelUse use(channel.get());
    if (use.fd() < 0) return true;  // the read reports the closed connection
    for (;;) {
        const int left = millisUntil(deadline);
        if (left == 0) return false;
        if (qvengine::waitReadable(*channel, use.fd(), left) > 0) return true;
    }
}

// Reads messages until the answer to requestId arrives: a broker ping is answered and skipped, an
// answer with another request id (a late one, or one that was never ours) and any other call of
// the broker are logged and skipped. On false the exception says why: the connection was lost or
// had to be closed ("communication.noConnection"), the answer did not come in time
// ("communication.responseTimeout"), or the answer was a whole message that cannot be used.
bool awaitAnswer(Conn *conn, const char *requestId, const char *methodName, SocketDataHolder *holder,
                 QuelvarException *exception) {
    const long timeout = conn->responseTimeout;
    const bool bounded = timeout > 0;
    const auto deadline = qvengine::deadlineAfter(bounded ? timeout : 0);
    ConnState *st = stateOf(conn);
    const bool plainRead = conn->readFromSocket.readFromSocketFuncP == readnPlain;
    for (;;) {
        bool timedOut = false;
        size_t readOfThis = 0;
        bool read = false;
        if (bounded && !plainRead && !waitReadable(conn, deadline)) {
            timedOut = true;
        } else {
            if (bounded && plainRead) {
                st->readBounded = true;
                st->readDeadline = deadline;
                st->readSinceBound = 0;
                st->readTimedOut = false;
            }
            read = getResponse(conn, holder, exception, false);
            if (st->readBounded) {
                st->readBounded = false;
                timedOut = st->readTimedOut;
                readOfThis = st->readSinceBound;
            }
        }
        if (!read && timedOut && readOfThis == 0) {
            freeBlobHolderContent(&holder->blob);
            initializeQuelvarException(exception);
            setError(
                exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                "[%.100s:%d] Waiting on response for '%s()' with requestId=%s timed out after blocking %ld "
                "millis",
                __FILE__, __LINE__, methodName, requestId, timeout);
            CONN_TRACE(conn, "%s", exception->message);
            return false;
        }
        if (!read) {
            freeBlobHolderContent(&holder->blob);
            if (timedOut) {
                // The answer stopped in the middle: what is left of it cannot be told from what follows.
                shutdownImpl(conn);
                initializeQuelvarException(exception);
                setError(
                    exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                    "[%.100s:%d] Waiting on response for '%s()' with requestId=%s timed out after blocking "
                    "%ld millis in the middle of a message, the connection is closed",
                    __FILE__, __LINE__, methodName, requestId, timeout);
                CONN_LOG(conn, QUELVAR_LOG_ERROR, "%s", exception->message);
            } else if (hasError(exception)) {
                lostFrameBoundary(conn, exception, __LINE__);
            } else {
                lostConnection(conn, exception, __LINE__);
            }
            return false;
        }
        QuelvarShownText id, method;
        if (hasError(exception)) {  // a whole message of unknown type or version; the stream is in step
            if (std::strcmp(holder->requestId, requestId) == 0) return false;
            CONN_LOG(conn, QUELVAR_LOG_WARN,
                     "Skipped a message for requestId '%s' while waiting for '%s': %s",
                     quelvarShownRequestId(holder->requestId, &id), requestId, exception->message);
            initializeQuelvarException(exception);
            continue;
        }
        if (holder->type == MSG_TYPE_INVOKE) {
            if (std::strcmp(holder->methodName, QUELVAR_METHOD_PING) == 0) {
                if (!answerBrokerPing(conn, holder, exception)) return false;
                continue;
            }
            CONN_LOG(
                conn, QUELVAR_LOG_WARN,
                "Skipped a call %s() of the broker with requestId '%s': this connection takes no callbacks",
                quelvarShownMethodName(holder->methodName, &method),
                quelvarShownRequestId(holder->requestId, &id));
            freeBlobHolderContent(&holder->blob);
            continue;
        }
        if (std::strcmp(holder->requestId, requestId) != 0) {
            CONN_LOG(conn, QUELVAR_LOG_WARN, "Skipped an answer with requestId '%s' while waiting for '%s'",
                     quelvarShownRequestId(holder->requestId, &id), requestId);
            freeBlobHolderContent(&holder->blob);
            continue;
        }
        return true;
    }
}

// Never throws: a dump that cannot be built is left out. The request id and method name came from
// the network and are shown only as far as they are what they claim to be.
void traceResponse(Conn *conn, const SocketDataHolder *h, const char *methodName) {
    if (!CONN_TRACE_ON(conn)) return;
    char *readable = nullptr;
    if (std::strcmp(methodName, QUELVAR_METHOD_CONNECT) == 0) {
        readable = static_cast<char *>(std::malloc(h->blob.dataLen + 1));
        if (readable != nullptr) {
            std::memset(readable, '*', h->blob.dataLen);
            readable[h->blob.dataLen] = '\0';
        }
    } else {
        size_t shown = h->blob.dataLen < 100 ? h->blob.dataLen : 100;
        readable = toReadableDump(h->blob.data, shown);
    }
    QuelvarShownText id, method;
    CONN_TRACE(conn,
               "Received response msgLen=%u type=%c version=%c requestId=%s methodName=%s dateLen=%u "
               "data='%.100s ...'",
               static_cast<unsigned>(h->msgLen), h->type != 0 ? h->type : ' ',
               h->version != 0 ? h->version : ' ', quelvarShownRequestId(h->requestId, &id),
               quelvarShownMethodName(h->methodName, &method), static_cast<unsigned>(h->blob.dataLen),
               readable != nullptr ? readable : "");
    std::free(readable);
}

// The socket a request goes to: UDP for a oneway call when configured and the message fits one
// datagram, else TCP.
int chooseSocket(Conn *conn, bool *udp, size_t rawLen, const char *methodName) {
    const int fd = loadFd(&conn->socketToQuelvar);
    const int udpFd = loadFd(&conn->socketToQuelvarUdp);
    if (!*udp || udpFd < 0) {
        *udp = false;
        return fd;
    }
    if (rawLen <= QUELVAR_MAX_UDP_MSG_LEN) return udpFd;
    // The broker takes at most one datagram of this size; a bigger oneway message goes over TCP
    // instead of failing the send and closing the connection.
    CONN_LOG(conn, QUELVAR_LOG_INFO, "Message of %lu bytes is too big for UDP, sending '%s' over TCP",
             static_cast<unsigned long>(rawLen), methodName);
    *udp = false;
    return fd;
}

// Writes all of iov to the connection's socket fd through its channel, in one system call as
// long as the socket takes it.
ssize_t writevThroughChannel(Conn *conn, int fd, const struct iovec *iov, int iovcnt) {
    std::shared_ptr<Channel> channel = channelFor(conn, fd);
    ChannelUse use(channel.get());
    if (use.fd() < 0) return -1;
    // A broker that stops reading holds the write no longer than an answer may take.
    const long timeout = conn->responseTimeout;
    const int bound = timeout > 0 ? static_cast<int>(timeout > INT_MAX ? INT_MAX : timeout) : -1;
    return qvengine::writeAll(*channel, use.fd(), iov, iovcnt, bound);
}

// The request on the socket: header and payload as they are (no copy of the payload) when the
// write function is the connection's or its owner's own; else flattened for the installed one.
ssize_t writeRequest(Conn *conn, int fd, const std::string &header, const Payload &payload) {
    struct iovec iov[3];
    iov[0].iov_base = const_cast<char *>(header.data());
    iov[0].iov_len = header.size();
    for (int i = 0; i < payload.count; ++i) iov[i + 1] = payload.parts[i];
    const int iovcnt = payload.count + 1;
    const size_t total = header.size() + payload.size;
    ConnState *st = stateOf(conn);
    QuelvarWriteToSocketFunc write = conn->writeToSocket.writeToSocketFuncP;
    if (write == writenPlain) {
        CONN_TRACE(conn, "writenPlain(%u)", static_cast<unsigned>(total));
        return writevThroughChannel(conn, fd, iov, iovcnt);
    }
    if (st->ownerWriteV != nullptr && write == st->ownerWrite)
        return st->ownerWriteV(conn->writeToSocket.userP, fd, iov, iovcnt);
    std::string flat(header);
    payload.flattenInto(&flat);
    return write(conn->writeToSocket.userP, fd, flat.data(), flat.size());
}

// The pre-send hook of an application: it gets a private copy of the payload, may swap it, and
// the request is encoded from what it returns (the owner's own hook needs neither).
MsgRequestInfo *runForeignPreSendHook(Conn *conn, MsgRequestInfo *info, const Payload &payload,
                                      std::string *chosenPayload, QuelvarException *exception) {
    std::string flat;
    payload.flattenInto(&flat);
    if (blobcpyAlloc(&info->blob, flat.data(), flat.size()) == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for request payload of %lu bytes",
                 __FILE__, __LINE__, static_cast<unsigned long>(payload.size));
        return nullptr;
    }
    char *copy = info->blob.data;
    MsgRequestInfo *sendInfo = conn->preSendEvent(info, exception);
    char *chosen = sendInfo != nullptr ? sendInfo->blob.data : nullptr;
    if (hasError(exception) || sendInfo == nullptr) {
        if (chosen != copy) std::free(chosen);
        std::free(copy);
        return nullptr;
    }
    if (chosen != copy) std::free(copy);
    chosenPayload->assign(sendInfo->blob.data != nullptr ? sendInfo->blob.data : "", sendInfo->blob.dataLen);
    std::free(sendInfo->blob.data);
    sendInfo->blob.data = nullptr;
    sendInfo->blob.dataLen = 0;
    return sendInfo;
}

// Runs the pre-send hook (if any) and returns the record to send from, or null with the
// exception filled. payload may be replaced by what a foreign hook chose (kept in *chosen).
MsgRequestInfo *runPreSendHook(Conn *conn, MsgRequestInfo *info, Payload *payload, std::string *chosen,
                               QuelvarException *exception) {
    if (conn->preSendEvent == nullptr) return info;
    info->xa = conn->preSendEvent_userP;
    MsgRequestInfo *sendInfo;
    if (conn->preSendEvent == stateOf(conn)->ownerPreSend) {
        sendInfo = conn->preSendEvent(info, exception);
    } else {
        sendInfo = runForeignPreSendHook(conn, info, *payload, chosen, exception);
        if (sendInfo != nullptr) {
            payload->count = 0;
            payload->size = 0;
            payload->add(chosen->data(), chosen->size());
        }
    }
    if (sendInfo == nullptr || hasError(exception)) {
        if (!hasError(exception))
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                     "[%s:%d] ERROR: returning requestInfo 0 without exception is not supported, please "
                     "correct "
                     "your preSendEvent() function.",
                     __FILE__, __LINE__);
        return nullptr;
    }
    // Prepared for the post-send hook before the write: once the message is out, the answer may
    // be handed over to this record at any moment, and clearing it then would lose it.
    sendInfo->responseType = 0;
    sendInfo->rollback = false;
    return sendInfo;
}

// The checks every request passes before it takes an id.
bool checkSendable(Conn *conn, const char *methodName, QuelvarException *exception) {
    if (!isConnectedImpl(conn)) {
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%s:%d] No connection to quelvar", __FILE__,
                 __LINE__);
        CONN_TRACE(conn, "%s", exception->message);
        return false;
    }
    if (std::strcmp(methodName, QUELVAR_METHOD_CONNECT) != 0 && conn->secretSessionId[0] == '\0') {
        setError(exception, QUELVAR_ERR_NOT_CONNECTED, "[%s:%d] Please call connect() before invoking '%s'",
                 __FILE__, __LINE__, methodName);
        CONN_TRACE(conn, "%s", exception->message);
        return false;
    }
    return true;
}

// The answer through the post-send hook, which waits for it (the owner reads the socket).
bool answerFromHook(Conn *conn, MsgRequestInfo *sendInfo, const char *methodName,
                    SocketDataHolder *responseHolder, QuelvarException *exception) {
    MsgRequestInfo *answered = conn->postSendEvent(sendInfo, exception);
    if (hasError(exception)) {
        CONN_TRACE(conn, "%s", exception->message);
        if (answered != nullptr) freeBlobHolderContent(&answered->blob);
        return false;
    }
    if (answered == nullptr ||
        (answered->responseType != MSG_TYPE_RESPONSE && answered->responseType != MSG_TYPE_EXCEPTION)) {
        std::printf(
            "[%s:%d] postSendEvent() returned no response for '%s' requestId=%s, this is not supported\n",
            __FILE__, __LINE__, methodName, sendInfo->requestIdStr);
        setError(
            exception, QUELVAR_ERR_INTERNAL,
            "[%s:%d] ERROR: postSendEvent() returned no response without exception for '%s' requestId=%s",
            __FILE__, __LINE__, methodName, sendInfo->requestIdStr);
        if (answered != nullptr) freeBlobHolderContent(&answered->blob);
        return false;
    }
    responseHolder->type = answered->responseType;
    responseHolder->version = QUELVAR_SOCKET_VERSION;
    strncpy0(responseHolder->requestId, answered->requestIdStr, sizeof(responseHolder->requestId));
    strncpy0(responseHolder->methodName, methodName, sizeof(responseHolder->methodName));
    if (answered->responseType == MSG_TYPE_EXCEPTION) {
        convertToQuelvarException(&answered->blob, exception, isDebug(conn));
        freeBlobHolderContent(&answered->blob);
        return false;
    }
    responseHolder->blob = answered->blob;
    answered->blob.data = nullptr;
    answered->blob.dataLen = 0;
    CONN_TRACE(conn, "requestId '%s' returns dataLen=%d", responseHolder->requestId,
               static_cast<int>(responseHolder->blob.dataLen));
    return true;
}

// The answer read from the socket by this thread, matched by request id and bounded by the
// response time-out (awaitAnswer).
bool answerFromSocket(Conn *conn, const char *requestId, const char *methodName,
                      SocketDataHolder *responseHolder, QuelvarException *exception) {
    if (!awaitAnswer(conn, requestId, methodName, responseHolder, exception)) return false;
    if (responseHolder->type == MSG_TYPE_EXCEPTION) {
        convertToQuelvarException(&responseHolder->blob, exception, isDebug(conn));
        freeBlobHolderContent(&responseHolder->blob);
        CONN_TRACE(conn, "Re-throw exception from response errorCode=%s message=%s", exception->errorCode,
                   exception->message);
        return false;
    }
    traceResponse(conn, responseHolder, methodName);
    return true;
}

// One request: checks, id, pre-send hook, one write of header and payload, then the answer
// through the post-send hook or read from the socket.
bool sendPayload(Conn *conn, const char *methodName, QUELVAR_MSG_TYPE msgType, Payload payload,
                 SocketDataHolder *responseHolder, QuelvarException *exception, bool udp) {
    MsgRequestInfo info;
    std::memset(&info, 0, sizeof(info));
    if (exception == nullptr) {
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception to sendData()", __FILE__,
                 __LINE__);
        return false;
    }
    initializeQuelvarException(exception);
    if (responseHolder != nullptr) std::memset(responseHolder, 0, sizeof(*responseHolder));
    if (!checkSendable(conn, methodName, exception)) return false;
    if (!fitsMessage(conn, methodName, payload.size, exception)) return false;

    long previousId = 0;
    long requestId = takeRequestId(conn, &previousId);
    CONN_TRACE(conn, "sendData(udp=%s) requestId '%ld' increment to '%ld', dataLen=%d",
               udp ? "true" : "false", previousId, requestId, static_cast<int>(payload.size));
    std::snprintf(info.requestIdStr, sizeof(info.requestIdStr), "%-ld", requestId);
    info.methodName = methodName;

    std::string chosen;
    MsgRequestInfo *sendInfo = runPreSendHook(conn, &info, &payload, &chosen, exception);
    if (sendInfo == nullptr) return false;

    // Only the header is built here; the payload goes out from where it is. The DUMP level prints
    // the whole message as encodeSocketMessage shows it.
    std::string header;
    bool encoded;
    if (isDebug(conn)) {
        std::string flat;
        payload.flattenInto(&flat);
        size_t rawLen = 0;
        char *raw = encodeSocketMessage(msgType, info.requestIdStr, methodName, conn->secretSessionId,
                                        flat.data(), flat.size(), true, &rawLen);
        encoded = raw != nullptr;
        if (encoded) header.assign(raw, rawLen - flat.size());
        std::free(raw);
    } else {
        encoded = qvengine::encodeFrameHeader(msgType, info.requestIdStr, methodName, conn->secretSessionId,
                                              payload.size, &header);
    }
    if (!encoded) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to encode '%s' of %lu bytes",
                 __FILE__, __LINE__, methodName, static_cast<unsigned long>(payload.size));
        rollbackHook(conn, sendInfo);
        return false;
    }

    const size_t rawLen = header.size() + payload.size;
    const int fd = chooseSocket(conn, &udp, rawLen, methodName);
    CONN_TRACE(conn, "Lowlevel writing data to socket ...");
    const ssize_t written = writeRequest(conn, fd, header, payload);
    if (written == -1) {
        const bool timedOut = errno == ETIMEDOUT;  // the broker took no bytes for responseTimeout
        lostConnection(conn, exception, __LINE__);
        if (timedOut)
            setError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                     "[%s:%d] The broker took no bytes of '%s' within responseTimeout=%ld millis, the "
                     "connection is closed",
                     __FILE__, __LINE__, methodName, conn->responseTimeout);
        rollbackHook(conn, sendInfo);
        return false;
    }
    if (written != static_cast<ssize_t>(rawLen)) {
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "Sent only %d bytes from %u", static_cast<int>(written),
                 static_cast<unsigned>(rawLen));
        setError(exception, QUELVAR_ERR_CONNECT, "[%s:%d] ERROR Sent only %ld bytes from %lu", __FILE__,
                 __LINE__, static_cast<long>(written), static_cast<unsigned long>(rawLen));
        rollbackHook(conn, sendInfo);
        return false;
    }
    CONN_TRACE(conn, "Lowlevel writing data to socket done.");
    if (qvl_isOneway(msgType, methodName) || responseHolder == nullptr) return true;
    if (conn->postSendEvent != nullptr)
        return answerFromHook(conn, sendInfo, methodName, responseHolder, exception);
    return answerFromSocket(conn, info.requestIdStr, methodName, responseHolder, exception);
}

bool sendData(Conn *conn, const char *methodName, QUELVAR_MSG_TYPE msgType, const char *data, size_t dataLen,
              SocketDataHolder *responseHolder, QuelvarException *exception, bool udp) {
    Payload payload;
    if (data != nullptr) payload.add(data, dataLen);
    return sendPayload(conn, methodName, msgType, payload, responseHolder, exception, udp);
}

bool checkArgs(Conn *conn, const char *methodName, bool checkIsConnected, QuelvarException *exception) {
    if (conn == nullptr) {
        StackTrace st;
        std::printf("[%s:%d] Please provide a valid QuelvarAccessUnparsed pointer to %s() %s\n", __FILE__,
                    __LINE__, methodName, st.str());
        return false;
    }
    if (exception == nullptr) {
        StackTrace st;
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception pointer to %s() %s",
                 __FILE__, __LINE__, methodName, st.str());
        return false;
    }
    if (checkIsConnected && !isConnectedImpl(conn)) {
        StackTrace st;
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] Not connected to quelvar, %s() failed %s",
                 __FILE__, __LINE__, methodName, st.str());
        CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
        return false;
    }
    return true;
}

// The answer's payload as a terminated heap text; the payload is released.
char *takeText(SocketDataHolder *holder, QuelvarException *exception) {
    char *text = strFromBlobAlloc(holder->blob.data, holder->blob.dataLen);
    freeBlobHolderContent(&holder->blob);
    if (text == nullptr)
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for the answer", __FILE__,
                 __LINE__);
    return text;
}

// The answer's payload as message units; the payload is released. A payload that does not hold
// whole units (a content length running past its end) is a cut answer: never a result, and the
// connection ends as after a frame that contradicts its length.
MsgUnitArr *takeUnits(Conn *conn, SocketDataHolder *holder, QuelvarException *exception) {
    MsgUnitArr *units = quelvarParseMsgUnitArr(holder->blob.dataLen, holder->blob.data, exception);
    freeBlobHolderContent(&holder->blob);
    if (units == nullptr && std::strcmp(exception->errorCode, QUELVAR_ERR_RESPONSE) == 0)
        lostFrameBoundary(conn, exception, __LINE__);
    return units;
}

QosArr *takeQosArr(Conn *conn, SocketDataHolder *holder, QuelvarException *exception) {
    QosArr *qos = quelvarParseQosArr(holder->blob.dataLen, holder->blob.data, exception);
    freeBlobHolderContent(&holder->blob);
    if (qos == nullptr && std::strcmp(exception->errorCode, QUELVAR_ERR_RESPONSE) == 0)
        lostFrameBoundary(conn, exception, __LINE__);
    return qos;
}

char usageBuffer[2048];

}  // namespace qvconn

using namespace qvconn;

namespace qvengine {

void attachOwner(QuelvarConnectionUnparsed *conn, QuelvarConnectionUnparsedPreSendEvent ownPreSend,
                 QuelvarWriteToSocketFunc ownWrite, VectorWriteFunc ownWriteV) {
    ConnState *st = stateOf(conn);
    st->ownerPreSend = ownPreSend;
    st->ownerWrite = ownWrite;
    st->ownerWriteV = ownWriteV;
}

}  // namespace qvengine

extern "C" QuelvarConnectionUnparsed *getQuelvarConnectionUnparsed(int argc, const char *const *argv) {
    ConnState *st = new (std::nothrow) ConnState();
    if (st == nullptr) return nullptr;
    Conn *conn = &st->pub;
    std::memset(conn, 0, sizeof(*conn));
    conn->argc = argc;
    conn->argv = argv;
    conn->props = createProperties(argc, const_cast<const char **>(argv));
    if (conn->props == nullptr) {
        delete st;
        return nullptr;
    }
    conn->socketToQuelvar = -1;
    conn->socketToQuelvarUdp = -1;
    conn->requestId = 0;
    conn->secretSessionId[0] = '\0';
    conn->isInitialized = false;
    conn->initConnection = initConnectionImpl;
    conn->initQueue = initQueueImpl;
    conn->connect = connectImpl;
    conn->disconnect = disconnectImpl;
    conn->publish = publishImpl;
    conn->publishArr = publishArrImpl;
    conn->publishOneway = publishOnewayImpl;
    conn->subscribe = subscribeImpl;
    conn->unSubscribe = unSubscribeImpl;
    conn->erase = eraseImpl;
    conn->get = getImpl;
    conn->ping = pingImpl;
    conn->isConnected = isConnectedImpl;
    conn->shutdown = shutdownImpl;
    conn->logLevel = parseLogLevel(conn->props->getString(conn->props, "logLevel", "WARN"));
    conn->log = quelvarDefaultLogging;
    conn->logUserP = nullptr;
    conn->useUdpForOneway = false;
    conn->writeToSocket.writeToSocketFuncP = nullptr;
    conn->writeToSocket.userP = conn;
    conn->readFromSocket.readFromSocketFuncP = nullptr;
    conn->readFromSocket.userP = conn;
    conn->readFromSocket.numReadFuncP = nullptr;
    conn->readFromSocket.numReadUserP = nullptr;
    conn->maxMessageSize = quelvarMaxMessageSize(conn->props);
    conn->responseTimeout =
        conn->props->getLong(conn->props, "dispatch/connection/plugin/socket/responseTimeout",
                             conn->props->getLong(conn->props, "plugin/socket/responseTimeout", 0));
    return conn;
}

extern "C" void freeQuelvarConnectionUnparsed(QuelvarConnectionUnparsed **connP) {
    if (connP == nullptr || *connP == nullptr) return;
    Conn *conn = *connP;
    CONN_TRACE(conn, "freeQuelvarConnectionUnparsed 0x%lx",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)));
    freeProperties(conn->props);
    conn->props = nullptr;
    releaseZlib(conn);
    shutdownImpl(conn);
    delete stateOf(conn);
    *connP = nullptr;
}

extern "C" const char *quelvarConnectionUnparsedUsage(void) {
    std::snprintf(
        usageBuffer, sizeof(usageBuffer),
        "\n   -dispatch/connection/plugin/socket/hostname [localhost]"
        "\n                       Where to find quelvar."
        "\n   -dispatch/connection/plugin/socket/port [7607]"
        "\n                       The port where quelvar listens."
        "\n   -dispatch/connection/plugin/socket/localHostname [NULL]"
        "\n                       Force the local IP, useful on multi homed computers."
        "\n   -dispatch/connection/plugin/socket/localPort [0]"
        "\n                       Force the local port, useful to tunnel firewalls."
        "\n   -dispatch/connection/plugin/socket/compress/type []"
        "\n                       No compression support. Try recompiling with with '-DQUELVAR_ZLIB=1'."
        "\n   -dispatch/connection/plugin/socket/useUdpForOneway [false]"
        "\n                       Use UDP for publishOneway() calls."
        "\n   -dispatch/connection/plugin/socket/maxMessageSize [1000000000]"
        "\n                       The largest message sent or received, in bytes."
        "\n   -dispatch/connection/plugin/socket/responseTimeout [0]"
        "\n                       Millis a call waits for its answer, 0 is forever.");
    return usageBuffer;
}
