// SPDX-License-Identifier: Apache-2.0
// CallbackServerUnparsed.cpp: the callback server: reads what the broker sends, answers its pings
// and updates, and routes responses to the threads that wait for them. This module holds the
// owner calls and logging, the descriptors and the life cycle; the others are named in
// CallbackInternal.h, with the locking and descriptor rules.

#include "client/CallbackInternal.h"

namespace qvcallback {

// ---- owner calls and logging ----

// Registers a call into the owner's functions; false once the server has been released.
bool beginOwnerCall(ServerState *st) {
    std::lock_guard<std::mutex> lock(st->mutex);
    if (st->released) return false;
    ++st->ownerCalls;
    return true;
}

void endOwnerCall(ServerState *st) {
    std::lock_guard<std::mutex> lock(st->mutex);
    --st->ownerCalls;
    st->changed.notify_all();
}

__attribute__((format(printf, 3, 4))) void logLine(ServerState *st, QUELVAR_LOG_LEVEL level, const char *fmt,
                                                   ...) {
    CallbackServerUnparsed *cb = &st->pub;
    if (level >= QUELVAR_LOG_TRACE && level > cb->logLevel) return;
    try {
        va_list ap;
        va_start(ap, fmt);
        std::string text;
        try {
            text = qvengine::formatLineV(fmt, ap);
        } catch (...) {
            va_end(ap);
            throw;
        }
        va_end(ap);
        if (cb->log != nullptr) {
            OwnerCall call(st);
            if (call.active()) {
                cb->log(cb->logUserP, cb->logLevel, level, __FILE__, "%s", text.c_str());
                return;
            }
        }
        quelvarDefaultLogging(nullptr, cb->logLevel, level, __FILE__, "%s", text.c_str());
    } catch (...) {
        // A log line that cannot be built, or that the owner's logging function fails on, is dropped.
    }
}

// ---- descriptors ----

// The slot's descriptor for one use, or -1. *held keeps the connection's channel (if any) for
// the matching releaseFd, whatever happens to the slot meanwhile.
int acquireFd(ServerState *st, FdSlot slot, std::shared_ptr<qvengine::Channel> *held) {
    std::lock_guard<std::mutex> lock(st->mutex);
    int fd = *fdField(st, slot);
    if (st->released || fd < 0) return -1;
    if (st->channels[slot] != nullptr) {
        fd = st->channels[slot]->acquire();
        if (fd < 0) return -1;  // the connection closed its socket
        *held = st->channels[slot];
    }
    ++st->fdUsers[slot];
    return fd;
}

// Stores a descriptor just opened in its slot, unless shutdown has begun: then it is closed and
// false returned, so that nothing is left open that the shutdown would not see.
bool installFd(ServerState *st, FdSlot slot, int fd) {
    std::lock_guard<std::mutex> lock(st->mutex);
    if (isStopped(&st->pub) || st->released) {
        closeSocket(fd);
        return false;
    }
    *fdField(st, slot) = fd;
    return true;
}

void releaseFd(ServerState *st, FdSlot slot, std::shared_ptr<qvengine::Channel> *held) {
    if (*held != nullptr) (*held)->release();
    held->reset();
    std::lock_guard<std::mutex> lock(st->mutex);
    --st->fdUsers[slot];
    st->changed.notify_all();
}

// Marks the descriptor -1, shuts the socket down with `how` (-1: leave the socket alone), waits
// until no thread uses the descriptor, then closes it. Returns whether one was open.
// In reuse mode listenSocket and acceptSocket hold the same duplicate and retire together.
bool retireFd(ServerState *st, FdSlot slot, int how) {
    int fd;
    std::shared_ptr<qvengine::Channel> channel;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        fd = *fdField(st, slot);
        *fdField(st, slot) = -1;
        channel = st->channels[slot];
        if (st->pub.reusingConnectionSocket && (slot == kAcceptFd || slot == kListenFd)) {
            st->pub.listenSocket = -1;
            st->pub.acceptSocket = -1;
        }
    }
    if (fd < 0) return false;
    if (how >= 0) {
        if (channel != nullptr)
            channel->shutdown(how);
        else
            ::shutdown(fd, how);
    }
    {
        std::unique_lock<std::mutex> lock(st->mutex);
        if (st->pub.reusingConnectionSocket && (slot == kAcceptFd || slot == kListenFd)) {
            st->changed.wait(lock,
                             [st] { return st->fdUsers[kAcceptFd] == 0 && st->fdUsers[kListenFd] == 0; });
        } else {
            st->changed.wait(lock, [st, slot] { return st->fdUsers[slot] == 0; });
        }
        if (channel != nullptr) {
            // The connection's own descriptor: the connection closes it.
            st->channels[slot].reset();
            if (slot == kAcceptFd || slot == kListenFd) {
                st->channels[kAcceptFd].reset();
                st->channels[kListenFd].reset();
            }
            return true;
        }
    }
    closeSocket(fd);
    return true;
}

// Writes one whole message to acceptSocket through the owner's write function.
void writeMessage(ServerState *st, const char *raw, size_t rawLen) {
    CallbackServerUnparsed *cb = &st->pub;
    ssize_t written = -1;
    {
        OwnerCall call(st);
        if (!call.active()) return;
        FdUse use(st, kAcceptFd);
        if (use.fd() < 0) {
            use.release();
            call.end();
            logLine(st, QUELVAR_LOG_TRACE,
                    "No socket to the broker any more, the answer of %lu bytes is dropped",
                    static_cast<unsigned long>(rawLen));
            return;
        }
        try {
            if (cb->writeToSocket.writeToSocketFuncP != nullptr) {
                written =
                    cb->writeToSocket.writeToSocketFuncP(cb->writeToSocket.userP, use.fd(), raw, rawLen);
            } else {
                written = writen(use.fd(), raw, rawLen);
            }
        } catch (...) {
            written = -1;  // the owner's write function failed: the answer counts as not written
        }
    }
    if (written != static_cast<ssize_t>(rawLen)) {
        logLine(st, QUELVAR_LOG_TRACE, "Writing the answer returned %ld of %lu bytes",
                static_cast<long>(written), static_cast<unsigned long>(rawLen));
    }
}

// ---- life cycle ----

void destroyState(ServerState *st) {
    retireFd(st, kAcceptFd, -1);
    retireFd(st, kListenFd, -1);
    retireFd(st, kUdpFd, -1);
    freeProperties(st->pub.props);
    free(st->pub.hostCB);
    delete st;
}

void shutdownServer(CallbackServerUnparsed *cb) {
    if (cb == nullptr) return;
    ServerState *st = stateOf(cb);
    try {
        logLine(
            st, QUELVAR_LOG_TRACE,
            "Shutdown callback server stopListenLoop=%s (changes now to true), reusingConnectionSocket=%s",
            isStopped(cb) ? "true" : "false", cb->reusingConnectionSocket ? "true" : "false");
        __atomic_store_n(&cb->stopListenLoop, true, __ATOMIC_SEQ_CST);
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            free(cb->hostCB);
            cb->hostCB = nullptr;
        }
        // No response is read after the stop: nobody may keep waiting for one.
        closeRegistrations(st);
        notifyAllWaiting(st);
        if (cb->reusingConnectionSocket) return;  // the connection shuts its sockets down itself
        if (retireFd(st, kAcceptFd, SHUT_RDWR)) logLine(st, QUELVAR_LOG_TRACE, "Closed accept socket");
        if (retireFd(st, kListenFd, SHUT_RDWR)) logLine(st, QUELVAR_LOG_TRACE, "Closed listener socket");
        std::lock_guard<std::mutex> lock(st->mutex);
        cb->readFromSocket.numReadFuncP = nullptr;
    } catch (...) {
        // Lock failures are not recoverable here; the stop flag is set.
    }
}

bool isListening(CallbackServerUnparsed *cb) {
    if (cb == nullptr) return false;
    ServerState *st = stateOf(cb);
    try {
        std::lock_guard<std::mutex> lock(st->mutex);
        return cb->listenSocket >= 0;
    } catch (...) {
        return false;
    }
}

bool useThisSocket(CallbackServerUnparsed *cb, int socketToUse, int socketToUseUdp) {
    if (cb == nullptr) return false;
    ServerState *st = stateOf(cb);
    try {
        struct sockaddr_storage local;
        socklen_t localLen = sizeof local;
        if (socketToUse < 0 ||
            getsockname(socketToUse, reinterpret_cast<struct sockaddr *>(&local), &localLen) != 0) {
            logLine(st, QUELVAR_LOG_WARN, "Can't determine the local socket host and port, errno=%d",
                    socketToUse < 0 ? EBADF : errno);
            return false;
        }
        char hostText[INET6_ADDRSTRLEN] = "";
        int port = 0;
        if (local.ss_family == AF_INET) {
            const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&local);
            inet_ntop(AF_INET, &in->sin_addr, hostText, sizeof hostText);
            port = ntohs(in->sin_port);
        } else if (local.ss_family == AF_INET6) {
            const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&local);
            inet_ntop(AF_INET6, &in6->sin6_addr, hostText, sizeof hostText);
            port = ntohs(in6->sin6_port);
        } else {
            logLine(st, QUELVAR_LOG_WARN, "Can't determine the local socket host and port, errno=%d",
                    EAFNOSUPPORT);
            return false;
        }
        // A socket of a connection of this library is used through the connection's own channel:
        // one descriptor, whose closing waits for this server's reads and writes. Any other
        // descriptor is duplicated, since its owner may close the number whenever it likes.
        std::shared_ptr<qvengine::Channel> tcpChannel = qvengine::Channel::find(socketToUse);
        std::shared_ptr<qvengine::Channel> udpChannel =
            socketToUseUdp >= 0 ? qvengine::Channel::find(socketToUseUdp) : nullptr;
        int tcpCopy = tcpChannel != nullptr ? socketToUse : fcntl(socketToUse, F_DUPFD_CLOEXEC, 0);
        if (tcpCopy < 0) {
            logLine(st, QUELVAR_LOG_WARN, "Can't take over socket descriptor '%d', errno=%d", socketToUse,
                    errno);
            return false;
        }
        int udpCopy = -1;
        if (socketToUseUdp >= 0) {
            udpCopy = udpChannel != nullptr ? socketToUseUdp : fcntl(socketToUseUdp, F_DUPFD_CLOEXEC, 0);
            if (udpCopy < 0) {
                logLine(st, QUELVAR_LOG_WARN, "Can't take over socket descriptor '%d', errno=%d",
                        socketToUseUdp, errno);
                if (tcpChannel == nullptr) closeSocket(tcpCopy);
                return false;
            }
        }
        char *hostCopy = strcpyAlloc(hostText);
        if (hostCopy == nullptr) {
            if (tcpChannel == nullptr) closeSocket(tcpCopy);
            if (udpCopy >= 0 && udpChannel == nullptr) closeSocket(udpCopy);
            return false;
        }
        // A server switched a second time gives up its earlier duplicates.
        if (cb->reusingConnectionSocket) {
            retireFd(st, kAcceptFd, -1);
            retireFd(st, kUdpFd, -1);
        }
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            free(cb->hostCB);
            cb->hostCB = hostCopy;
            cb->portCB = port;
            cb->listenSocket = tcpCopy;
            cb->acceptSocket = tcpCopy;
            cb->socketUdp = udpCopy;
            st->channels[kListenFd] = tcpChannel;
            st->channels[kAcceptFd] = tcpChannel;
            st->channels[kUdpFd] = udpChannel;
            cb->reusingConnectionSocket = true;
        }
        logLine(st, QUELVAR_LOG_INFO,
                "Forced callback server to reuse socket descriptor '%d' on localHostname=%s localPort=%d",
                socketToUse, hostText, port);
        return true;
    } catch (...) {
        return false;
    }
}

int runCallbackServerImpl(CallbackServerUnparsed *cb) {
    ServerState *st = stateOf(cb);
    int result = 0;
    bool udp;
    bool needListener;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->threadRunning = true;
        udp = cb->socketUdp != -1;
        st->givenUp.store(false);  // a new run reads a new connection
        needListener = cb->listenSocket == -1;
    }
    __atomic_store_n(&cb->isShutdown, false, __ATOMIC_SEQ_CST);

    bool ready = true;
    if (needListener) {
        ready = setupOwnListener(st);
        if (!ready) result = 1;
    } else {
        logLine(st, QUELVAR_LOG_TRACE, "Reusing connection socket to tunnel callback messages");
    }

    if (ready && !udp) {
        listenLoop(st, false);
    } else if (ready) {
        int rc = pthread_mutex_init(&cb->listenMutex, nullptr);
        st->useListenMutex = rc == 0;
        if (rc != 0)
            logLine(st, QUELVAR_LOG_ERROR,
                    "pthread_mutex_init() returned %d, the listen loops run one after the other", rc);
        ListenLoopArgs *tcpArgs = new ListenLoopArgs{cb, false};
        ListenLoopArgs *udpArgs = new ListenLoopArgs{cb, true};
        pthread_t tcpThread, udpThread;
        bool tcpStarted = false, udpStarted = false;
        if (st->useListenMutex) {
            tcpStarted = pthread_create(&tcpThread, nullptr, listenThreadMain, tcpArgs) == 0;
            if (!tcpStarted)
                logLine(st, QUELVAR_LOG_ERROR,
                        "Creating the TCP listen thread failed, listening on this thread");
            udpStarted = pthread_create(&udpThread, nullptr, listenThreadMain, udpArgs) == 0;
            if (!udpStarted)
                logLine(st, QUELVAR_LOG_ERROR,
                        "Creating the UDP listen thread failed, UDP messages are not read");
        }
        if (!udpStarted) retireFd(st, kUdpFd, -1);
        if (tcpStarted) {
            logLine(st, QUELVAR_LOG_TRACE, "Waiting to join tcpListenThread ...");
            pthread_join(tcpThread, nullptr);
        } else {
            listenLoop(st, false);
        }
        delete tcpArgs;
        if (udpStarted) {
            logLine(st, QUELVAR_LOG_TRACE, "Waiting to join udpListenThread ...");
            pthread_join(udpThread, nullptr);
        }
        delete udpArgs;
        // Both loops have ended: nothing queued is dispatched any more.
        for (ServerState::Pending &left : st->pendingDispatch) freeBlobHolderContent(&left.holder.blob);
        st->pendingDispatch.clear();
        st->dispatching = false;
        if (st->useListenMutex) {
            rc = pthread_mutex_destroy(&cb->listenMutex);
            if (rc != 0)
                logLine(st, QUELVAR_LOG_ERROR, "pthread_mutex_destroy() returned %d, we ignore it", rc);
        }
    }

    // Whatever ended the loops, no response will be read any more.
    closeRegistrations(st);
    notifyAllWaiting(st);
    if (cb->reusingConnectionSocket) {
        retireFd(st, kAcceptFd, -1);
        retireFd(st, kUdpFd, -1);
    }
    __atomic_store_n(&cb->isShutdown, true, __ATOMIC_SEQ_CST);
    logLine(st, QUELVAR_LOG_TRACE, "Callbackserver thread is dying now ...");
    bool releaseHere;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->threadRunning = false;
        releaseHere = st->freeDecided;
    }
    if (releaseHere) destroyState(st);
    return result;
}

int runCallbackServer(CallbackServerUnparsed *cb) {
    if (cb == nullptr) return 1;
    try {
        return runCallbackServerImpl(cb);
    } catch (...) {
        // Allocation or lock failure: report a failed run; the record stays for the owner to free.
        ServerState *st = stateOf(cb);
        __atomic_store_n(&cb->isShutdown, true, __ATOMIC_SEQ_CST);
        bool releaseHere = false;
        try {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->threadRunning = false;
            releaseHere = st->freeDecided;
        } catch (...) {
        }
        if (releaseHere) destroyState(st);
        return 1;
    }
}

ssize_t plainWrite(void *userP, const int fd, const char *ptr, const size_t nbytes) {
    (void)userP;
    return writen(fd, ptr, nbytes);
}

ssize_t plainRead(void *userP, const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead,
                  void *userP2) {
    (void)userP;
    return readn(fd, ptr, nbytes, fpNumRead, userP2);
}

}  // namespace qvcallback

using namespace qvcallback;

namespace qvengine {

void setFrameSource(CallbackServerUnparsed *cb, FrameSource *source, QuelvarReadFromSocketFunc readFn) {
    ServerState *st = stateOf(cb);
    st->frameSource = source;
    st->frameSourceReader = readFn;
}

void setResponseSink(CallbackServerUnparsed *cb, ResponseSink *sink) {
    stateOf(cb)->responseSink = sink;
}

bool usesFrameSource(const CallbackServerUnparsed *cb) {
    return usesSource(reinterpret_cast<const ServerState *>(cb));
}

void callbackAddress(CallbackServerUnparsed *cb, char *host, size_t hostSize, int *port) {
    ServerState *st = stateOf(cb);
    std::lock_guard<std::mutex> lock(st->mutex);
    strncpy0(host, cb->hostCB != nullptr ? cb->hostCB : "", hostSize);
    *port = cb->portCB;
}

void handOverResponse(CallbackServerUnparsed *cb, SocketDataHolder *holder) {
    try {
        ::handOverResponse(stateOf(cb), holder);
    } catch (...) {
        freeBlobHolderContent(&holder->blob);  // a log line that could not be built
    }
}

}  // namespace qvengine

extern "C" {

QUELVAR_API CallbackServerUnparsed *getCallbackServerUnparsed(int argc, const char *const *argv,
                                                              UpdateCbFp updateCb, void *updateCbUserData) {
    // Default-initialized (no "()"): the members say how each starts, and the id tables stay
    // unfilled (see ServerState).
    ServerState *st = new (std::nothrow) ServerState;
    if (st == nullptr) return nullptr;
    CallbackServerUnparsed *cb = &st->pub;
    cb->props = createProperties(argc, const_cast<const char **>(argv));
    if (cb->props == nullptr) {
        delete st;
        return nullptr;
    }
    cb->stopListenLoop = false;
    cb->listenSocket = -1;
    cb->acceptSocket = -1;
    cb->socketUdp = -1;
    cb->reusingConnectionSocket = false;
    cb->isShutdown = false;
    cb->runCallbackServer = runCallbackServer;
    cb->isListening = isListening;
    cb->shutdown = shutdownServer;
    cb->useThisSocket = useThisSocket;
    cb->addResponseListener = addResponseListener;
    cb->removeResponseListener = removeResponseListener;
    cb->sendResponse = sendResponse;
    cb->sendQuelvarException = sendQuelvarException;
    cb->sendResponseOrException = sendResponseOrException;
    cb->log = quelvarDefaultLogging;
    cb->logUserP = nullptr;
    cb->logLevel = parseLogLevel(cb->props->getString(cb->props, "logLevel", "WARN"));
    const char *host = cb->props->getString(cb->props, "dispatch/callback/plugin/socket/hostname", nullptr);
    cb->hostCB = host != nullptr ? strcpyAlloc(host) : nullptr;
    if (host != nullptr && cb->hostCB == nullptr) {
        freeProperties(cb->props);
        delete st;
        return nullptr;
    }
    cb->portCB =
        cb->props->getInt(cb->props, "dispatch/callback/plugin/socket/port", QUELVAR_CALLBACK_DEFAULT_PORT);
    st->maxMessageSize = quelvarMaxMessageSize(cb->props);
    cb->updateCb = updateCb;
    cb->updateCbUserData = updateCbUserData;
    cb->writeToSocket.writeToSocketFuncP = plainWrite;
    cb->writeToSocket.userP = cb;
    cb->readFromSocket.readFromSocketFuncP = plainRead;
    cb->readFromSocket.userP = cb;
    cb->readFromSocket.numReadFuncP = nullptr;
    cb->readFromSocket.numReadUserP = nullptr;
    return cb;
}

QUELVAR_API void freeCallbackServerUnparsed(CallbackServerUnparsed **cbP) {
    if (cbP == nullptr || *cbP == nullptr) return;
    CallbackServerUnparsed *cb = *cbP;
    *cbP = nullptr;
    ServerState *st = stateOf(cb);
    shutdownServer(cb);
    bool releaseNow = false;
    try {
        std::unique_lock<std::mutex> lock(st->mutex);
        st->released = true;
        // Calls into the owner's functions that are under way end before the owner goes away.
        st->changed.wait(lock, [st] { return st->ownerCalls == 0; });
        // The wait let go of the lock: only now, in one step with the thread's own check at its
        // end, is it decided whether this call or the thread releases the record.
        st->freeDecided = true;
        releaseNow = !st->threadRunning;
    } catch (...) {
        return;  // cannot decide safely: keep the record
    }
    if (releaseNow) destroyState(st);
}

QUELVAR_API const char *callbackServerRawUsage(void) {
    return kUsage;
}

}  // extern "C"
