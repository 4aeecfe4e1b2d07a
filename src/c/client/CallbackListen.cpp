// SPDX-License-Identifier: Apache-2.0
// CallbackListen.cpp: the callback server's listen loops and its own listening socket.
// The locking and descriptor rules of the server are in CallbackInternal.h.

#include "client/CallbackInternal.h"

namespace qvcallback {

// ---- listen loops ----

void lockListenMutex(ServerState *st) {
    const int rc = pthread_mutex_lock(&st->pub.listenMutex);
    if (rc != 0) logLine(st, QUELVAR_LOG_ERROR, "pthread_mutex_lock() returned %d.", rc);
}

void unlockListenMutex(ServerState *st) {
    const int rc = pthread_mutex_unlock(&st->pub.listenMutex);
    if (rc != 0) logLine(st, QUELVAR_LOG_ERROR, "pthread_mutex_unlock() returned %d.", rc);
}

// The TCP and the UDP loop dispatch one message at a time without a lock held while one runs:
// a loop that finds the other dispatching leaves its message queued (the payload with it) and
// reads on; the dispatching loop takes the queued messages, in arrival order, before it reads
// again.
void dispatchOneAtATime(ServerState *st, SocketDataHolder *holder, QuelvarException *exception, bool success,
                        bool udp) {
    lockListenMutex(st);
    if (st->dispatching) {
        try {
            st->pendingDispatch.push_back(ServerState::Pending{*holder, *exception, success, udp});
            memset(&holder->blob, 0, sizeof holder->blob);  // the queued copy owns the payload now
        } catch (...) {
            QuelvarShownText id;
            logLine(st, QUELVAR_LOG_ERROR, "Out of memory, message with requestId '%s' is dropped",
                    quelvarShownRequestId(holder->requestId, &id));
        }
        unlockListenMutex(st);
        return;
    }
    st->dispatching = true;
    unlockListenMutex(st);
    dispatch(st, holder, exception, success, udp);
    for (;;) {
        lockListenMutex(st);
        if (st->pendingDispatch.empty()) {
            st->dispatching = false;
            unlockListenMutex(st);
            return;
        }
        ServerState::Pending next = st->pendingDispatch.front();
        st->pendingDispatch.pop_front();
        unlockListenMutex(st);
        dispatch(st, &next.holder, &next.exception, next.success, next.udp);
        freeBlobHolderContent(&next.holder.blob);
    }
}

bool usesSource(const ServerState *st) {
    const CallbackServerUnparsed *cb = &st->pub;
    return st->frameSource != nullptr && cb->reusingConnectionSocket &&
           cb->readFromSocket.readFromSocketFuncP == st->frameSourceReader &&
           cb->readFromSocket.numReadFuncP == nullptr;
}

void listenLoop(ServerState *st, bool udp) {
    CallbackServerUnparsed *cb = &st->pub;
    const FdSlot slot = udp ? kUdpFd : kAcceptFd;
    QuelvarException exception;
    for (;;) {
        initializeQuelvarException(&exception);
        logLine(st, QUELVAR_LOG_TRACE, "Going to block on socket read until a new message arrives ...");
        if (isStopped(cb)) break;
        SocketDataHolder holder;
        memset(&holder, 0, sizeof holder);
        bool success = false;
        if (!udp && usesSource(st)) {
            success = st->frameSource->next(&holder, &exception, &cb->stopListenLoop);
        } else {
            FdUse use(st, slot);
            if (use.fd() >= 0) {
                // The stop flag is checked here, after the read, with atomic loads.
                bool neverStop = false;
                try {
                    success = quelvarParseSocketData(use.fd(), &cb->readFromSocket, &holder, &exception,
                                                     &neverStop, udp, dumpOn(cb), st->maxMessageSize);
                } catch (...) {
                    // The owner's read function failed: the stream cannot be read on, as at its end.
                    freeBlobHolderContent(&holder.blob);
                    initializeQuelvarException(&exception);
                    success = false;
                }
            }
        }
        if (isStopped(cb)) {
            freeBlobHolderContent(&holder.blob);
            break;
        }
        logLine(st, QUELVAR_LOG_TRACE, "%s arrived, success=%s", udp ? "UDP" : "TCP",
                success ? "true" : "false -> EOF");
        if (st->useListenMutex) {
            dispatchOneAtATime(st, &holder, &exception, success, udp);
        } else {
            dispatch(st, &holder, &exception, success, udp);
        }
        freeBlobHolderContent(&holder.blob);
        if (!success || st->givenUp.load()) break;
    }
    if (!udp) {
        // The UDP loop cannot go on without the TCP side: wake it from its read.
        retireFd(st, kUdpFd, SHUT_RD);
    }
}

void *listenThreadMain(void *arg) {
    ListenLoopArgs *args = static_cast<ListenLoopArgs *>(arg);
    try {
        listenLoop(stateOf(args->cb), args->udp);
    } catch (...) {
        // Only allocation failures can come here; the loop has ended.
    }
    return nullptr;
}

// ---- own listener ----

// Binds the listening socket to the callback host (looked up) and port, and listens.
bool bindAndListen(ServerState *st, int fd, const std::string &host, int port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    struct hostent hostbuf;
    char *tmphstbuf = nullptr;
    size_t hstbuflen = 0;
    char errText[256];
    errText[0] = '\0';
    struct hostent *hostP = gethostbyname_re(host.c_str(), &hostbuf, &tmphstbuf, &hstbuflen, errText);
    if (errText[0] != '\0')
        logLine(st, QUELVAR_LOG_WARN, "[%.100s:%d] Lookup quelvar failed, %s", __FILE__, __LINE__, errText);
    if (hostP != nullptr && hostP->h_addrtype == AF_INET && hostP->h_addr_list != nullptr &&
        hostP->h_addr_list[0] != nullptr) {
        memcpy(&addr.sin_addr, hostP->h_addr_list[0], sizeof addr.sin_addr);
    }
    free(tmphstbuf);

    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        logLine(st, QUELVAR_LOG_WARN,
                "Failed binding port for callback server -dispatch/callback/plugin/socket/hostname %s "
                "-dispatch/callback/plugin/socket/port %d",
                host.c_str(), port);
        return false;
    }
    if (listen(fd, 5) < 0) {
        logLine(st, QUELVAR_LOG_WARN,
                "Failed creating listener for callback server -dispatch/callback/plugin/socket/hostname %s "
                "-dispatch/callback/plugin/socket/port %d",
                host.c_str(), port);
        return false;
    }
    return true;
}

// Waits for the broker's one connection on the listening socket and keeps it as acceptSocket.
bool acceptBroker(ServerState *st) {
    CallbackServerUnparsed *cb = &st->pub;
    std::shared_ptr<qvengine::Channel> held;
    int listenFd = acquireFd(st, kListenFd, &held);
    if (listenFd < 0) return false;
    struct sockaddr_in peer;
    socklen_t peerLen;
    int accepted;
    do {
        peerLen = sizeof peer;
        accepted = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR && !isStopped(cb));
    releaseFd(st, kListenFd, &held);
    if (accepted < 0) {
        if (isStopped(cb)) {
            logLine(st, QUELVAR_LOG_TRACE, "[CallbackServerUnparsed] accept ended by shutdown");
        } else {
            logLine(st, QUELVAR_LOG_ERROR, "[CallbackServerUnparsed] accept failed");
        }
        return false;
    }
    if (!installFd(st, kAcceptFd, accepted)) return false;
    char peerText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
    logLine(st, QUELVAR_LOG_INFO, "[CallbackServerUnparsed] Quelvar connected from %s:%hu", peerText,
            static_cast<unsigned short>(ntohs(peer.sin_port)));
    return true;
}

bool setupOwnListener(ServerState *st) {
    CallbackServerUnparsed *cb = &st->pub;
    std::string host;
    int port;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (cb->hostCB == nullptr) {
            char name[126];
            memset(name, 0, sizeof name);
            const char *chosen =
                (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') ? name : "localhost";
            cb->hostCB = strcpyAlloc(chosen);
            host = chosen;
        } else {
            host = cb->hostCB;
        }
        port = cb->portCB;
    }
    logLine(st, QUELVAR_LOG_INFO,
            "Starting callback server -dispatch/callback/plugin/socket/hostname %s "
            "-dispatch/callback/plugin/socket/port %d ...",
            host.c_str(), port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine(st, QUELVAR_LOG_WARN,
                "Failed creating socket for callback server -dispatch/callback/plugin/socket/hostname %s "
                "-dispatch/callback/plugin/socket/port %d",
                host.c_str(), port);
        return false;
    }
    if (!installFd(st, kListenFd, fd)) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    if (!bindAndListen(st, fd, host, port)) return false;
    struct sockaddr_in bound;
    socklen_t boundLen = sizeof bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &boundLen) == 0) {
        // With port 0 the system chose one; keep what the broker must connect to.
        std::lock_guard<std::mutex> lock(st->mutex);
        cb->portCB = ntohs(bound.sin_port);
        port = cb->portCB;
    }
    logLine(st, QUELVAR_LOG_INFO, "Callback server listens on %s:%d", host.c_str(), port);
    logLine(st, QUELVAR_LOG_TRACE, "[CallbackServerUnparsed] Waiting for quelvar to connect ...");

    return acceptBroker(st);
}

}  // namespace qvcallback
