// SPDX-License-Identifier: Apache-2.0
// The callback server: reads what the broker sends, answers its pings and updates, and routes
// responses to the threads that wait for them.
//
// Internal state lives in ServerState, whose first member is the public record, so the record a
// caller holds converts back to the state. One mutex (ServerState::mutex) guards the descriptor
// fields, the listener table and the life-cycle flags; it is a leaf lock, never held while a
// function of the owner (socket functions, ResponseFp, updateCb, logging) runs.
//
// Descriptors are only used between acquireFd/releaseFd. Retiring one marks it -1 first, shuts the
// socket down (which wakes a blocked read or write), waits until no thread uses it any more, and
// only then closes it, so no thread of this server ever touches a number the process reused. In
// reuse mode on a connection of this library the descriptor is the connection's own (its
// channel counts this server's uses, and its close waits for them); only a foreign socket is
// duplicated.
#include "CallbackServerUnparsed.h"

#include "engine/CallbackLink.h"
#include "engine/Channel.h"
#include "engine/Diagnostics.h"
#include "engine/RequestIndex.h"
#include "socket/quelvarSocket.h"
#include "socket/quelvarSocketInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "util/Properties.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

namespace {

const char *const kOkQos = "<qos><state id='OK'/></qos>";
const char *const kUsage =
    "\n   -dispatch/callback/plugin/socket/hostname [localhost]"
    "\n                       The IP where to establish the callback server."
    "\n                       Can be useful on multi homed hosts."
    "\n   -dispatch/callback/plugin/socket/port [7611]"
    "\n                       The port of the callback server.";

enum FdSlot { kListenFd = 0, kAcceptFd = 1, kUdpFd = 2, kNumFdSlots = 3 };

struct ServerState {
    CallbackServerUnparsed pub;  // must stay the first member

    std::mutex mutex;
    std::condition_variable changed;  // a slot hand-over ended, a descriptor use ended, a call ended
    int fdUsers[kNumFdSlots] = {};    // mutex: threads inside a use of the descriptor
    // mutex: in reuse mode, the connection's channel behind the slot's number. The server then
    // uses the connection's own descriptor (counted by the channel) instead of a duplicate.
    std::shared_ptr<qvengine::Channel> channels[kNumFdSlots];
    int ownerCalls = 0;          // mutex: running calls of the owner's socket/log/response functions
    bool released = false;       // mutex: freeCallbackServerUnparsed has been called
    bool freeDecided = false;    // mutex: freeCallbackServerUnparsed has decided who releases the record
    bool threadRunning = false;  // mutex: a thread is inside runCallbackServer
    bool registrationsClosed = false;  // mutex: no response can arrive any more
    bool useListenMutex = false;       // written before the listen threads start, read-only afterwards
    // listenMutex: with both listen loops, the messages read while the other loop dispatches, and
    // whether one does. listenMutex is held only to queue or take a message, never while one is
    // dispatched: dispatching runs the application's update and logging functions.
    struct Pending {
        SocketDataHolder holder;
        QuelvarException exception;
        bool success;
        bool udp;
    };
    std::deque<Pending> pendingDispatch;
    bool dispatching = false;
    // Written by the owner before the server's thread starts, read-only afterwards: where the TCP
    // loop takes its messages from while the read function is still frameSourceReader.
    qvengine::FrameSource *frameSource = nullptr;
    QuelvarReadFromSocketFunc frameSourceReader = nullptr;
    // Written by the owner before the server's thread starts, read-only afterwards: takes the
    // responses of the ids it owns (the full client's asynchronous publishes).
    qvengine::ResponseSink *responseSink = nullptr;
    size_t maxMessageSize = QUELVAR_MAX_MSG_LEN;  // written at creation, read-only afterwards
    // Set by the first end of the connection: its stream ended or cannot be read on. Both listen
    // loops stop reading, and a later end (the other loop's, or the read after a shutdown) is
    // not reported again.
    std::atomic<bool> givenUp{false};
    // mutex: the request id of each taken slot, copied at registration. Lookups compare these and
    // never read the request record: once its ResponseFp has run, the waiting thread may be gone,
    // and its record (often on that thread's stack) with it.
    char requestIds[MAX_RESPONSE_LISTENER_SIZE][MAX_REQUESTIDSTR_LEN] = {};
    // mutex: which slot holds which id, so that a response or a withdrawal finds its slot without
    // comparing the ids of all taken slots.
    qvengine::RequestIndex<MAX_RESPONSE_LISTENER_SIZE, MAX_REQUESTIDSTR_LEN> index{requestIds};
    // mutex: the ids of the hand-overs in progress. A slot is free again as soon as its response
    // has been taken, so that the waiting thread, once woken, finds it free; a withdrawal of an
    // id whose hand-over is still running waits here until it has ended.
    static constexpr int kHandOvers = 2 * MAX_RESPONSE_LISTENER_SIZE;
    char handOverIds[kHandOvers][MAX_REQUESTIDSTR_LEN] = {};
    bool handOverUsed[kHandOvers] = {};
};
static_assert(std::is_standard_layout<ServerState>::value, "the public record must convert to its state");

ServerState *stateOf(CallbackServerUnparsed *cb) {
    return reinterpret_cast<ServerState *>(cb);
}

bool isStopped(const CallbackServerUnparsed *cb) {
    return __atomic_load_n(&cb->stopListenLoop, __ATOMIC_SEQ_CST);
}

bool dumpOn(const CallbackServerUnparsed *cb) {
    return cb->logLevel >= QUELVAR_LOG_DUMP;
}

int *fdField(ServerState *st, FdSlot slot) {
    switch (slot) {
        case kListenFd:
            return &st->pub.listenSocket;
        case kAcceptFd:
            return &st->pub.acceptSocket;
        default:
            return &st->pub.socketUdp;
    }
}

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
        if (cb->log != nullptr && beginOwnerCall(st)) {
            cb->log(cb->logUserP, cb->logLevel, level, __FILE__, "%s", text.c_str());
            endOwnerCall(st);
        } else {
            quelvarDefaultLogging(nullptr, cb->logLevel, level, __FILE__, "%s", text.c_str());
        }
    } catch (...) {
        // A log line that cannot be built is dropped.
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
    if (!beginOwnerCall(st)) return;
    std::shared_ptr<qvengine::Channel> held;
    const int fd = acquireFd(st, kAcceptFd, &held);
    if (fd < 0) {
        endOwnerCall(st);
        logLine(st, QUELVAR_LOG_TRACE, "No socket to the broker any more, the answer of %lu bytes is dropped",
                static_cast<unsigned long>(rawLen));
        return;
    }
    ssize_t written;
    if (cb->writeToSocket.writeToSocketFuncP != nullptr) {
        written = cb->writeToSocket.writeToSocketFuncP(cb->writeToSocket.userP, fd, raw, rawLen);
    } else {
        written = writen(fd, raw, rawLen);
    }
    releaseFd(st, kAcceptFd, &held);
    endOwnerCall(st);
    if (written != static_cast<ssize_t>(rawLen)) {
        logLine(st, QUELVAR_LOG_TRACE, "Writing the answer returned %ld of %lu bytes",
                static_cast<long>(written), static_cast<unsigned long>(rawLen));
    }
}

// ---- listener table ----

void closeRegistrations(ServerState *st) {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->registrationsClosed = true;
}

// Takes the request out of slot i for a hand-over (st->mutex held): the slot is free at once,
// the hand-over is remembered by its id until endHandOver. Returns the hand-over's number.
int beginHandOver(ServerState *st, std::unique_lock<std::mutex> &lock, int i) {
    int h = -1;
    for (;;) {
        for (int k = 0; k < ServerState::kHandOvers && h < 0; ++k)
            if (!st->handOverUsed[k]) h = k;
        if (h >= 0) break;
        st->changed.wait(lock);  // more hand-overs at once than requests can wait: let one end
    }
    st->handOverUsed[h] = true;
    memcpy(st->handOverIds[h], st->requestIds[i], sizeof st->handOverIds[h]);
    st->index.erase(st->requestIds[i], i);
    st->pub.responseListener[i].msgRequestInfoP = nullptr;
    ++st->ownerCalls;
    return h;
}

// Ends hand-over h once the listener has returned: whoever waits for it or for the owner's calls
// goes on.
void endHandOver(ServerState *st, int h) {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->handOverUsed[h] = false;
    --st->ownerCalls;
    st->changed.notify_all();
}

bool handOverRunning(const ServerState *st, const char *requestId) {
    for (int k = 0; k < ServerState::kHandOvers; ++k)
        if (st->handOverUsed[k] && strcmp(st->handOverIds[k], requestId) == 0) return true;
    return false;
}

// Wakes every waiting request with "communication.noConnection", in slot order.
void notifyAllWaiting(ServerState *st) {
    CallbackServerUnparsed *cb = &st->pub;
    for (int i = 0; i < MAX_RESPONSE_LISTENER_SIZE; ++i) {
        MsgRequestInfo *info;
        ResponseFp fp;
        int h;
        {
            std::unique_lock<std::mutex> lock(st->mutex);
            ResponseListener &slot = cb->responseListener[i];
            if (st->released || slot.msgRequestInfoP == nullptr) continue;
            info = slot.msgRequestInfoP;
            fp = slot.responseEventFp;
            h = beginHandOver(st, lock, i);
        }
        SocketDataHolder holder;
        memset(&holder, 0, sizeof holder);
        QuelvarException ex;
        initializeQuelvarException(&ex);
        ex.remote = 1;
        strncpy0(ex.errorCode, "communication.noConnection", sizeof ex.errorCode);
        snprintf0(ex.message, sizeof ex.message,
                  "[%.100s:%d] Lost connection to quelvar with server side EOF", __FILE__, __LINE__);
        encodeQuelvarException(&holder.blob, &ex, dumpOn(cb));
        holder.type = MSG_TYPE_EXCEPTION;
        holder.version = '1';
        strncpy0(holder.requestId, info->requestIdStr, sizeof holder.requestId);
        strncpy0(holder.methodName, info->methodName != nullptr ? info->methodName : "",
                 sizeof holder.methodName);
        fp(info, &holder);  // info must not be touched once this returned
        freeBlobHolderContent(&holder.blob);
        endHandOver(st, h);
        logLine(st, QUELVAR_LOG_TRACE, "Notified pending requestId '%s' about lost socket connection",
                holder.requestId);
    }
}

bool addResponseListener(CallbackServerUnparsed *cb, MsgRequestInfo *msgRequestInfoP,
                         ResponseFp responseEventFp) {
    if (cb == nullptr || msgRequestInfoP == nullptr || responseEventFp == nullptr) return false;
    ServerState *st = stateOf(cb);
    int index = -1;
    bool closed = false;
    try {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->registrationsClosed) {
            closed = true;
        } else {
            const int i = st->index.lowestFree();
            if (i >= 0) {
                cb->responseListener[i].msgRequestInfoP = msgRequestInfoP;
                cb->responseListener[i].responseEventFp = responseEventFp;
                strncpy0(st->requestIds[i], msgRequestInfoP->requestIdStr, sizeof st->requestIds[i]);
                st->index.insert(st->requestIds[i], i);
                index = i;
            }
        }
    } catch (...) {
        return false;
    }
    if (closed) {
        logLine(st, QUELVAR_LOG_WARN,
                "addResponseListener(requestId=%s) refused, the callback server does not listen any more",
                msgRequestInfoP->requestIdStr);
        return false;
    }
    if (index < 0) {
        logLine(st, QUELVAR_LOG_ERROR,
                "PANIC too many requests (%d) are waiting for a response, you are not registered",
                MAX_RESPONSE_LISTENER_SIZE);
        return false;
    }
    logLine(st, QUELVAR_LOG_TRACE, "addResponseListener(i=%d, requestId=%s)", index,
            msgRequestInfoP->requestIdStr);
    return true;
}

ResponseListener *removeResponseListener(CallbackServerUnparsed *cb, const char *requestId) {
    if (cb == nullptr) return nullptr;
    ServerState *st = stateOf(cb);
    bool waited = false;
    if (requestId != nullptr) {
        try {
            std::unique_lock<std::mutex> lock(st->mutex);
            for (;;) {
                const int found = st->index.find(requestId, st->requestIds, [cb](int i) {
                    return cb->responseListener[i].msgRequestInfoP != nullptr;
                });
                if (found < 0) {
                    if (!handOverRunning(st, requestId)) break;
                    // A response is being handed to this request: wait until that is done.
                    waited = true;
                    st->changed.wait(lock);
                    continue;
                }
                st->index.erase(st->requestIds[found], found);
                cb->responseListener[found].msgRequestInfoP = nullptr;
                return &cb->responseListener[found];
            }
        } catch (...) {
            return nullptr;
        }
    }
    if (waited) {
        logLine(st, QUELVAR_LOG_TRACE,
                "removeResponseListener(requestId=%s): the response was handed over meanwhile", requestId);
    } else {
        logLine(st, QUELVAR_LOG_ERROR, "Can't remove requestId '%s', requestId is not registered",
                requestId != nullptr ? requestId : "NULL");
    }
    return nullptr;
}

// ---- answers ----

void sendResponse(CallbackServerUnparsed *cb, void *socketDataHolder, MsgUnitArr *msgUnitArrP) {
    if (cb == nullptr) return;
    ServerState *st = stateOf(cb);
    SocketDataHolder *holder = static_cast<SocketDataHolder *>(socketDataHolder);
    if (holder == nullptr) {
        logLine(st, QUELVAR_LOG_ERROR, "sendResponse() without the received message, nothing is sent");
        return;
    }
    try {
        std::string payload;
        size_t len = msgUnitArrP != nullptr ? msgUnitArrP->len : 0;
        for (size_t i = 0; i < len; ++i) {
            const char *qos = msgUnitArrP->msgUnitArr[i].responseQos;
            if (qos == nullptr) qos = "<qos/>";
            logLine(st, QUELVAR_LOG_TRACE, "Returning the UpdateReturnQos '%s' to the server.", qos);
            MsgUnit unit;
            memset(&unit, 0, sizeof unit);
            unit.qos = qos;
            BlobHolder blob = encodeMsgUnit(&unit, dumpOn(cb));
            if (blob.data == nullptr && blob.dataLen > 0) throw std::bad_alloc();
            payload.append(blob.data != nullptr ? blob.data : "", blob.dataLen);
            free(blob.data);
        }
        char requestId[QUELVAR_MAX_REQUESTID_LEN];
        char methodName[QUELVAR_MAX_METHODNAME_LEN];
        char sessionId[QUELVAR_MAX_SECRETSESSIONID_LEN];
        strncpy0(requestId, holder->requestId, sizeof requestId);
        strncpy0(methodName, holder->methodName, sizeof methodName);
        strncpy0(sessionId, holder->secretSessionId, sizeof sessionId);
        size_t rawLen = 0;
        char *raw = encodeSocketMessage(MSG_TYPE_RESPONSE, requestId, methodName, sessionId, payload.data(),
                                        payload.size(), dumpOn(cb), &rawLen);
        if (raw == nullptr) throw std::bad_alloc();
        writeMessage(st, raw, rawLen);
        free(raw);
    } catch (...) {
        QuelvarShownText id;
        logLine(st, QUELVAR_LOG_ERROR, "Out of memory, the response for requestId '%s' is not sent",
                quelvarShownRequestId(holder->requestId, &id));
    }
}

void sendQuelvarException(CallbackServerUnparsed *cb, void *socketDataHolder, QuelvarException *exception) {
    if (cb == nullptr) return;
    ServerState *st = stateOf(cb);
    SocketDataHolder *holder = static_cast<SocketDataHolder *>(socketDataHolder);
    if (holder == nullptr || exception == nullptr) {
        logLine(st, QUELVAR_LOG_ERROR, "sendQuelvarException() without the received message or exception");
        return;
    }
    try {
        char errorCode[EXCEPTIONSTRUCT_ERRORCODE_LEN];
        char message[EXCEPTIONSTRUCT_MESSAGE_LEN];
        strncpy0(errorCode, exception->errorCode, sizeof errorCode);
        strncpy0(message, exception->message, sizeof message);
        size_t codeLen = strlen(errorCode);
        size_t msgLen = strlen(message);
        // Eleven texts: the code, three empty ones, the message and six empty ones.
        std::string block(codeLen + msgLen + 11, '\0');
        memcpy(&block[0], errorCode, codeLen);
        memcpy(&block[codeLen + 4], message, msgLen);
        MsgUnit unit;
        memset(&unit, 0, sizeof unit);
        unit.qos = errorCode;
        unit.content = block.data();
        unit.contentLen = block.size();
        BlobHolder blob = encodeMsgUnit(&unit, dumpOn(cb));
        if (blob.data == nullptr) throw std::bad_alloc();
        char requestId[QUELVAR_MAX_REQUESTID_LEN];
        char methodName[QUELVAR_MAX_METHODNAME_LEN];
        char sessionId[QUELVAR_MAX_SECRETSESSIONID_LEN];
        strncpy0(requestId, holder->requestId, sizeof requestId);
        strncpy0(methodName, holder->methodName, sizeof methodName);
        strncpy0(sessionId, holder->secretSessionId, sizeof sessionId);
        size_t rawLen = 0;
        char *raw = encodeSocketMessage(MSG_TYPE_EXCEPTION, requestId, methodName, sessionId, blob.data,
                                        blob.dataLen, dumpOn(cb), &rawLen);
        free(blob.data);
        if (raw == nullptr) throw std::bad_alloc();
        writeMessage(st, raw, rawLen);
        free(raw);
    } catch (...) {
        QuelvarShownText id;
        logLine(st, QUELVAR_LOG_ERROR, "Out of memory, the exception for requestId '%s' is not sent",
                quelvarShownRequestId(holder->requestId, &id));
    }
}

void sendResponseOrException(bool success, CallbackServerUnparsed *cb, void *socketDataHolder,
                             MsgUnitArr *msgUnitArrP, QuelvarException *exception) {
    SocketDataHolder *holder = static_cast<SocketDataHolder *>(socketDataHolder);
    if (cb != nullptr && holder != nullptr) {
        ServerState *st = stateOf(cb);
        QuelvarShownText shownId;
        const char *id = quelvarShownRequestId(holder->requestId, &shownId);
        if (strcmp(holder->methodName, "updateOneway") == 0) {
            // never answered
        } else if (success) {
            logLine(st, QUELVAR_LOG_TRACE, "update(): Sending response for requestId '%s'", id);
            cb->sendResponse(cb, holder, msgUnitArrP);
        } else if (exception != nullptr && exception->errorCode[0] != '\0') {
            logLine(st, QUELVAR_LOG_TRACE,
                    "update(): Throwing the QuelvarException '%s' back to the server:\n%s",
                    exception->errorCode, exception->message);
            cb->sendQuelvarException(cb, holder, exception);
        } else {
            logLine(st, QUELVAR_LOG_TRACE,
                    "update(): We don't return anything for requestId '%s', the return message will come "
                    "later by "
                    "the client update dispatcher thread",
                    id);
        }
    }
    freeMsgUnitArr(msgUnitArrP);
}

// ---- dispatch ----

// The stream from the broker ended, or (cause not NULL) cannot be read on: after a frame that
// contradicts its own length every later byte would be misread, so the connection is closed as at
// its end. cause says what was wrong and holds no byte of the stream.
void endOfConnection(ServerState *st, const char *cause) {
    CallbackServerUnparsed *cb = &st->pub;
    if (st->givenUp.exchange(true)) return;
    if (cause != nullptr) {
        logLine(st, QUELVAR_LOG_ERROR, "Closing the connection to quelvar, its stream cannot be read on: %s",
                cause);
    } else if (!cb->reusingConnectionSocket) {
        logLine(st, QUELVAR_LOG_WARN, "Lost callback socket connection to quelvar (EOF)");
    }
    // In reuse mode this shuts the connection's socket down (its next write fails) and lets go of
    // it; the connection closes its descriptor itself (a foreign socket's duplicate is closed here).
    // It comes before the registrations close, so that a refused registration already sees
    // isListening() false.
    if (retireFd(st, kAcceptFd, SHUT_RDWR)) logLine(st, QUELVAR_LOG_TRACE, "Closed accept socket");
    closeRegistrations(st);
    notifyAllWaiting(st);
    if (st->responseSink != nullptr) st->responseSink->connectionLost(cause);
}

// Takes the waiting request with this id out of its slot for a hand-over (see beginHandOver);
// returns the hand-over's number, -1 when no request with the id waits.
int takeSlot(ServerState *st, const char *requestId, MsgRequestInfo **info, ResponseFp *fp) {
    CallbackServerUnparsed *cb = &st->pub;
    std::unique_lock<std::mutex> lock(st->mutex);
    if (st->released) return -1;
    const int index = st->index.find(requestId, st->requestIds, [cb](int i) {
        return cb->responseListener[i].msgRequestInfoP != nullptr;
    });
    if (index < 0) return -1;
    *info = cb->responseListener[index].msgRequestInfoP;
    *fp = cb->responseListener[index].responseEventFp;
    return beginHandOver(st, lock, index);
}

void handOverResponse(ServerState *st, SocketDataHolder *holder) {
    if (st->responseSink != nullptr && st->responseSink->take(holder)) return;
    MsgRequestInfo *info = nullptr;
    ResponseFp fp = nullptr;
    const int h = takeSlot(st, holder->requestId, &info, &fp);
    if (h < 0) {
        QuelvarShownText id;
        logLine(st, QUELVAR_LOG_ERROR, "RequestId '%s' is not registered",
                quelvarShownRequestId(holder->requestId, &id));
        logLine(st, QUELVAR_LOG_ERROR, "PANIC: Did not expect an INVOCATION '%c'='%d' as a callback",
                holder->type, static_cast<int>(holder->type));
        freeBlobHolderContent(&holder->blob);
        return;
    }
    fp(info, holder);  // info must not be touched once this returned
    freeBlobHolderContent(&holder->blob);
    endHandOver(st, h);
    logLine(st, QUELVAR_LOG_TRACE, "Forwarded message with requestId '%s' to response listener",
            holder->requestId);
}

// A whole message that could not be used (unknown type or version) but names a waiting request:
// that caller gets the reason at once instead of waiting for an answer that has come and gone.
void handOverUnusable(ServerState *st, const SocketDataHolder *received, const QuelvarException *why) {
    if (st->responseSink != nullptr && st->responseSink->takeUnusable(received->requestId, why)) return;
    MsgRequestInfo *info = nullptr;
    ResponseFp fp = nullptr;
    const int h = takeSlot(st, received->requestId, &info, &fp);
    if (h < 0) return;
    SocketDataHolder holder;
    memset(&holder, 0, sizeof holder);
    encodeQuelvarException(&holder.blob, why, dumpOn(&st->pub));
    holder.type = MSG_TYPE_EXCEPTION;
    holder.version = QUELVAR_SOCKET_VERSION;
    strncpy0(holder.requestId, info->requestIdStr, sizeof holder.requestId);
    strncpy0(holder.methodName, info->methodName != nullptr ? info->methodName : "",
             sizeof holder.methodName);
    fp(info, &holder);  // info must not be touched once this returned
    freeBlobHolderContent(&holder.blob);
    endHandOver(st, h);
}

// A call whose payload does not hold whole units ends a TCP connection (see endOfConnection).
void dispatchCall(ServerState *st, SocketDataHolder *holder, QuelvarException *exception, bool udp) {
    CallbackServerUnparsed *cb = &st->pub;
    QuelvarException parseError;
    initializeQuelvarException(&parseError);
    MsgUnitArr *arr = quelvarParseMsgUnitArr(holder->blob.dataLen, holder->blob.data, &parseError);
    freeBlobHolderContent(&holder->blob);
    if (arr == nullptr) {
        if (strcmp(parseError.errorCode, QUELVAR_ERR_OUT_OF_MEMORY) == 0) {
            QuelvarShownText method, id;
            logLine(st, QUELVAR_LOG_ERROR, "Out of memory, callback %s() with requestId '%s' is dropped",
                    quelvarShownMethodName(holder->methodName, &method),
                    quelvarShownRequestId(holder->requestId, &id));
            return;
        }
        if (udp) {  // a datagram is whole: the next one is read as usual
            logLine(st, QUELVAR_LOG_ERROR, "Dropped a datagram from quelvar: %s", parseError.message);
            return;
        }
        endOfConnection(st, parseError.message);
        return;
    }
    QuelvarShownText shownId, shownMethod;
    const char *id = quelvarShownRequestId(holder->requestId, &shownId);
    const char *method = quelvarShownMethodName(holder->methodName, &shownMethod);
    logLine(st, QUELVAR_LOG_TRACE, "Received requestId '%s' callback %s()", id, method);
    const bool isUpdate = strcmp(holder->methodName, "update") == 0;
    const bool isUpdateOneway = strcmp(holder->methodName, "updateOneway") == 0;
    if (strcmp(holder->methodName, "ping") == 0) {
        for (size_t i = 0; i < arr->len; ++i) strcpyRealloc(&arr->msgUnitArr[i].responseQos, "<qos/>");
        cb->sendResponse(cb, holder, arr);
        freeMsgUnitArr(arr);
    } else if (!isUpdate && !isUpdateOneway) {
        logLine(st, QUELVAR_LOG_ERROR, "Received unknown callback methodName=%s", method);
        freeMsgUnitArr(arr);
    } else if (cb->updateCb == nullptr) {
        for (size_t i = 0; i < arr->len; ++i) strcpyRealloc(&arr->msgUnitArr[i].responseQos, kOkQos);
        logLine(
            st, QUELVAR_LOG_ERROR,
            "Ignoring unexpected %s() message as client has not registered a callback, requestId is '%s' ...",
            method, id);
        cb->sendResponseOrException(true, cb, holder, arr, exception);
    } else {
        logLine(st, QUELVAR_LOG_TRACE, "Calling client %s() for requestId '%s' ...", method, id);
        strncpy0(arr->secretSessionId, holder->secretSessionId, sizeof arr->secretSessionId);
        arr->isOneway = isUpdateOneway;
        bool released;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            released = st->released;
        }
        if (released) {
            // The owner is gone: nobody can take the update any more.
            freeMsgUnitArr(arr);
            return;
        }
        cb->updateCb(arr, cb, exception, holder);
    }
}

// A failed read with an error (a lost frame boundary) ends the connection just as its end does.
void dispatch(ServerState *st, SocketDataHolder *holder, QuelvarException *exception, bool success,
              bool udp) {
    CallbackServerUnparsed *cb = &st->pub;
    if (!success) {
        endOfConnection(st, exception->errorCode[0] != '\0' ? exception->message : nullptr);
        return;
    }
    if (exception->errorCode[0] != '\0') {
        logLine(st, QUELVAR_LOG_ERROR, "Couldn't read message from quelvar: errorCode=%s message=%s",
                exception->errorCode, exception->message);
        freeBlobHolderContent(&holder->blob);
        if (cb->reusingConnectionSocket && holder->requestId[0] != '\0')
            handOverUnusable(st, holder, exception);
        return;
    }
    if (cb->reusingConnectionSocket &&
        (holder->type == MSG_TYPE_RESPONSE || holder->type == MSG_TYPE_EXCEPTION)) {
        handOverResponse(st, holder);
        return;
    }
    dispatchCall(st, holder, exception, udp);
}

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
            std::shared_ptr<qvengine::Channel> held;
            int fd = acquireFd(st, slot, &held);
            if (fd >= 0) {
                // The stop flag is checked here, after the read, with atomic loads.
                bool neverStop = false;
                success = quelvarParseSocketData(fd, &cb->readFromSocket, &holder, &exception, &neverStop,
                                                 udp, dumpOn(cb), st->maxMessageSize);
                releaseFd(st, slot, &held);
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

}  // namespace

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
    ServerState *st = new (std::nothrow) ServerState();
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
