// SPDX-License-Identifier: Apache-2.0
// AccessInitialize.cpp: the full client's initialize: the connection, the callback server over
// the same socket, the request hooks and the callback thread.
// The lifetime and descriptor rules of the object are in AccessInternal.h.

#include "client/AccessInternal.h"

namespace qvaccess {

// ---- initialize ----

// Creates the connection with this object's logging and socket functions and opens it; on
// success the object uses the connection's channels (no descriptor of its own). A compression
// type other than none is left to the connection, which refuses "zlib:stream" and falls back to
// plain mode for anything else: no compressed mode can ever be entered.
bool openConnection(Access *xa, QuelvarException *exception) {
    Internal *in = xa->internalP;
    if (xa->connectionP != nullptr) freeQuelvarConnectionUnparsed(&xa->connectionP);
    dropChannels(in);
    QuelvarConnectionUnparsed *conn = getQuelvarConnectionUnparsed(xa->argc, xa->argv);
    if (conn == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                 "[%.100s:%d] Creating QuelvarConnectionUnparsed failed", __FILE__, __LINE__);
        XA_TRACE(xa, "%s", exception->message);
        return false;
    }
    xa->connectionP = conn;
    conn->log = gatedLog;
    conn->logUserP = xa;
    XA_TRACE(xa, "Created QuelvarConnectionUnparsed");

    const char *compress = xa->props->getString(xa->props, "plugin/socket/compress/type", "");
    compress = xa->props->getString(xa->props, "dispatch/connection/plugin/socket/compress/type", compress);
    if (compress != nullptr && compress[0] != '\0' &&
        std::strcmp(compress, QUELVAR_COMPRESS_ZLIB_STREAM) != 0) {
        XA_TRACE(xa,
                 "Unsupported compression type 'plugin/socket/compress/type=%s', falling back to plain mode",
                 compress);
    }
    conn->writeToSocket.writeToSocketFuncP = writenPlain;
    conn->writeToSocket.userP = xa;
    conn->readFromSocket.readFromSocketFuncP = readnPlain;
    conn->readFromSocket.userP = xa;
    if (!conn->initConnection(conn, exception)) return false;

    in->connTcpFd = __atomic_load_n(&conn->socketToQuelvar, __ATOMIC_SEQ_CST);
    in->connUdpFd = __atomic_load_n(&conn->socketToQuelvarUdp, __ATOMIC_SEQ_CST);
    in->tcp = qvengine::Channel::find(in->connTcpFd);
    in->udp = in->connUdpFd > -1 ? qvengine::Channel::find(in->connUdpFd) : nullptr;
    if (in->tcp == nullptr || (in->connUdpFd > -1 && in->udp == nullptr)) {
        dropChannels(in);
        freeQuelvarConnectionUnparsed(&xa->connectionP);
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] The connection socket closed at once",
                 __FILE__, __LINE__);
        XA_TRACE(xa, "%s", exception->message);
        return false;
    }
    // Requests of several threads and the answers to the broker's calls share the socket: with
    // Nagle's algorithm a small write waits for the acknowledgement of the previous one.
    qvengine::ChannelUse use(in->tcp.get());
    const int noDelay = 1;
    if (use.fd() > -1) setsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    return true;
}

// Releases what openConnection and createCallbackServer made, after a later step failed.
void undoInitialize(Access *xa) {
    if (xa->connectionP != nullptr) {
        xa->connectionP->preSendEvent = nullptr;
        xa->connectionP->postSendEvent = nullptr;
    }
    if (xa->callbackP != nullptr) {
        CallbackServerUnparsed *cb = xa->callbackP;
        xa->callbackP = nullptr;
        freeCallbackServerUnparsed(&cb);
    }
    xa->internalP->reader.reset();
    xa->internalP->async.reset();
    dropChannels(xa->internalP);
    freeQuelvarConnectionUnparsed(&xa->connectionP);
}

// The callback server in reuse mode on the connection's sockets, reading through the shared
// reader, with this object's logging and socket functions.
bool createCallbackServer(Access *xa, QuelvarException *exception) {
    Internal *in = xa->internalP;
    if (xa->callbackP != nullptr) {
        CallbackServerUnparsed *old = xa->callbackP;
        freeCallbackServerUnparsed(&old);
        xa->callbackP = nullptr;
    }
    CallbackServerUnparsed *cb = getCallbackServerUnparsed(xa->argc, xa->argv, interceptUpdate, xa);
    if (cb == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] Creating CallbackServerUnparsed failed",
                 __FILE__, __LINE__);
        XA_TRACE(xa, "%s", exception->message);
        return false;
    }
    xa->callbackP = cb;
    cb->log = gatedLog;
    cb->logUserP = xa;
    cb->writeToSocket.writeToSocketFuncP = writenPlain;
    cb->writeToSocket.userP = xa;
    cb->readFromSocket.readFromSocketFuncP = readnPlain;
    cb->readFromSocket.userP = xa;
    cb->readFromSocket.numReadFuncP = nullptr;
    cb->readFromSocket.numReadUserP = nullptr;
    in->serverRespond = cb->sendResponseOrException;
    cb->sendResponseOrException = countedRespond;

    // A server without the connection's socket would open a listener of its own on a fixed port
    // instead of reading the broker's answers: refuse that.
    if (!cb->useThisSocket(cb, in->connTcpFd, in->connUdpFd)) {
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] The callback server can't take over the connection socket %d", __FILE__,
                 __LINE__, in->connTcpFd);
        XA_TRACE(xa, "%s", exception->message);
        return false;
    }
    char host[256];
    int port = 0;
    qvengine::callbackAddress(cb, host, sizeof(host), &port);
    XA_LOG(xa, QUELVAR_LOG_INFO,
           "Created CallbackServerUnparsed instance, creating on a separate thread a listener on "
           "socket://%s:%d...",
           host, port);
    // The callback thread and the waiting callers share the reading of the socket.
    in->router.reset(new qvengine::CallbackRouter(cb));
    in->reader = qvengine::SharedReader::create(in->tcp, in->router.get(), xa->logLevel >= QUELVAR_LOG_DUMP,
                                                xa->connectionP->maxMessageSize, &in->stats->bytesReceived);
    if (in->reader == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                 "[%.100s:%d] No descriptor left for waiting on the connection socket, errno=%d", __FILE__,
                 __LINE__, errno);
        XA_TRACE(xa, "%s", exception->message);
        return false;
    }
    in->reader->maskDumpsWith(&in->secrets);
    qvengine::setFrameSource(cb, in->reader.get(), readnPlain);

    qvengine::AsyncPublisher::Settings asyncSettings;
    const long maxPending = xa->props->getLong(xa->props, "dispatch/connection/maxPendingAsync", 10000);
    asyncSettings.maxPending = maxPending > 0 ? static_cast<size_t>(maxPending) : 1;
    const long flushMillis = xa->props->getLong(xa->props, "dispatch/connection/asyncFlushMillis", 1);
    asyncSettings.flushDelayMillis = flushMillis > 0 ? flushMillis : 0;
    const long flushBytes = xa->props->getLong(xa->props, "dispatch/connection/asyncFlushBytes", 65536);
    asyncSettings.flushBytes = flushBytes > 0 ? static_cast<size_t>(flushBytes) : 1;
    const long maxPendingBytes =
        xa->props->getLong(xa->props, "dispatch/connection/maxPendingAsyncBytes", 64L * 1024 * 1024);
    asyncSettings.maxPendingBytes = maxPendingBytes > 0 ? static_cast<size_t>(maxPendingBytes) : 1;
    // The writer and the completion thread end when idle as long as an idle update thread does.
    asyncSettings.idleMillis =
        xa->props->getLong(xa->props, "dispatch/callback/plugin/socket/updateThreadIdleTimeout", 60000);
    asyncSettings.awaitAnswers = [xa](qvengine::Waiter *waiter, const struct timespec *deadline) {
        Internal *in = xa->internalP;
        if (in->reader != nullptr && qvengine::usesFrameSource(xa->callbackP))
            return in->reader->await(waiter, deadline);
        return waiter->waitPosted(deadline);
    };
    asyncSettings.responseTimeoutMillis = xa->responseTimeout;
    asyncSettings.maxMessageSize = xa->connectionP->maxMessageSize;
    in->async = qvengine::AsyncPublisher::create(asyncSettings, [xa](const struct iovec *iov, int iovcnt) {
        return writeQueueBuffer(xa, iov, iovcnt);
    });
    qvengine::setResponseSink(cb, in->async.get());
    return true;
}

void installRequestHooks(Access *xa) {
    QuelvarConnectionUnparsed *conn = xa->connectionP;
    conn->preSendEvent = preSendEvent;
    conn->preSendEvent_userP = xa;
    // The connection calls this object's own hook without a payload copy and writes through the
    // vectored form of its own write function.
    qvengine::attachOwner(conn, preSendEvent, writenPlain, writevPlain);
    conn->postSendEvent = postSendEvent;
    conn->postSendEvent_userP = xa;
}

bool startCallbackThread(Access *xa, QuelvarException *exception) {
    Internal *in = xa->internalP;
    retain(xa);  // the callback thread's reference
    in->callbackThreadStarted.store(true);
    const int rc = pthread_create(&xa->callbackThreadId, nullptr, callbackThreadMain, xa);
    if (rc == 0) return true;
    in->callbackThreadStarted.store(false);
    in->refs.fetch_sub(1);
    std::memset(&xa->callbackThreadId, 0, sizeof(xa->callbackThreadId));
    setError(exception, QUELVAR_ERR_TOO_MANY_THREADS,
             "[%.100s:%d] Creating thread failed with error number %d", __FILE__, __LINE__, rc);
    XA_TRACE(xa, "%s", exception->message);
    return false;
}

bool initializeSteps(Access *xa, UpdateFp clientUpdateFp, QuelvarException *exception) {
    xa->clientsUpdateFp = clientUpdateFp;
    if (clientUpdateFp == nullptr)
        XA_LOG(xa, QUELVAR_LOG_INFO,
               "Your callback UpdateFp pointer is NULL, we use our default callback handler");
    if (!openConnection(xa, exception)) return false;
    if (!createCallbackServer(xa, exception)) {
        undoInitialize(xa);
        return false;
    }
    installRequestHooks(xa);
    if (!startCallbackThread(xa, exception)) {
        undoInitialize(xa);
        return false;
    }
    XA_TRACE(xa, "initialize() successful");
    return true;
}

bool initializeImpl(Access *xa, UpdateFp clientUpdateFp, QuelvarException *exception) {
    if (!checkArgs(xa, "initialize", false, exception)) return false;
    Internal *in = xa->internalP;
    for (;;) {
        int expected = 0;
        if (in->initState.compare_exchange_strong(expected, 1)) break;
        if (expected == 2) return true;
        sleepMillis(1);  // another thread is initializing: take its result
    }
    // freeQuelvarAccessUnparsed sets isShutdown and then waits while initState is 1; checking
    // after taking the state means one of the two always sees the other.
    if (isShutdownNow(xa)) {
        in->initState.store(0);
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] Not connected to quelvar, %s() failed %s",
                 __FILE__, __LINE__, "initialize", "");
        return false;
    }
    const bool ok = initializeSteps(xa, clientUpdateFp, exception);
    if (ok) __atomic_store_n(&xa->isInitialized, true, __ATOMIC_SEQ_CST);
    in->initState.store(ok ? 2 : 0);
    return ok;
}

}  // namespace qvaccess
