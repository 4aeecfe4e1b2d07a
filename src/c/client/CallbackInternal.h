// SPDX-License-Identifier: Apache-2.0
//
// CallbackInternal.h: what the modules of the callback server share: the state behind the public
// record and the functions one module calls in another. CallbackServerUnparsed.cpp holds the
// owner calls, the descriptors and the life cycle, CallbackDispatch.cpp the listener table, the
// answers and the dispatch of what the broker sends, CallbackListen.cpp the listen loops and the
// server's own listener. Internal to the library (not installed).
//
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
#ifndef QUELVAR_CLIENT_CALLBACKINTERNAL_H
#define QUELVAR_CLIENT_CALLBACKINTERNAL_H

#include "CallbackServerUnparsed.h"

#include "client/CallbackLink.h"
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

namespace qvcallback {

const char *const kOkQos = "<qos><state id='OK'/></qos>";
const char *const kUsage =
    "\n   -dispatch/callback/plugin/socket/hostname [localhost]"
    "\n                       The IP where to establish the callback server."
    "\n                       Can be useful on multi homed hosts."
    "\n   -dispatch/callback/plugin/socket/port [7611]"
    "\n                       The port of the callback server.";

enum FdSlot { kListenFd = 0, kAcceptFd = 1, kUdpFd = 2, kNumFdSlots = 3 };

struct ServerState {
    CallbackServerUnparsed pub{};  // must stay the first member; zero-filled as specified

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
    // The two id tables (77 KB) are left unfilled: only slots in use are ever read, so an idle
    // server's memory holds the pages its few requests touched, not the whole tables.
    char requestIds[MAX_RESPONSE_LISTENER_SIZE][MAX_REQUESTIDSTR_LEN];
    // mutex: which slot holds which id, so that a response or a withdrawal finds its slot without
    // comparing the ids of all taken slots.
    qvengine::RequestIndex<MAX_RESPONSE_LISTENER_SIZE, MAX_REQUESTIDSTR_LEN> index{requestIds};
    // mutex: the ids of the hand-overs in progress. A slot is free again as soon as its response
    // has been taken, so that the waiting thread, once woken, finds it free; a withdrawal of an
    // id whose hand-over is still running waits here until it has ended.
    static constexpr int kHandOvers = 2 * MAX_RESPONSE_LISTENER_SIZE;
    char handOverIds[kHandOvers][MAX_REQUESTIDSTR_LEN];  // read only where handOverUsed
    bool handOverUsed[kHandOvers] = {};
};
static_assert(std::is_standard_layout<ServerState>::value, "the public record must convert to its state");

inline ServerState *stateOf(CallbackServerUnparsed *cb) {
    return reinterpret_cast<ServerState *>(cb);
}

inline bool isStopped(const CallbackServerUnparsed *cb) {
    return __atomic_load_n(&cb->stopListenLoop, __ATOMIC_SEQ_CST);
}

inline bool dumpOn(const CallbackServerUnparsed *cb) {
    return cb->logLevel >= QUELVAR_LOG_DUMP;
}

inline int *fdField(ServerState *st, FdSlot slot) {
    switch (slot) {
        case kListenFd:
            return &st->pub.listenSocket;
        case kAcceptFd:
            return &st->pub.acceptSocket;
        default:
            return &st->pub.socketUdp;
    }
}

/* CallbackServerUnparsed.cpp */
bool beginOwnerCall(ServerState *st);
void endOwnerCall(ServerState *st);
__attribute__((format(printf, 3, 4))) void logLine(ServerState *st, QUELVAR_LOG_LEVEL level, const char *fmt,
                                                   ...);
int acquireFd(ServerState *st, FdSlot slot, std::shared_ptr<qvengine::Channel> *held);
bool installFd(ServerState *st, FdSlot slot, int fd);
void releaseFd(ServerState *st, FdSlot slot, std::shared_ptr<qvengine::Channel> *held);
bool retireFd(ServerState *st, FdSlot slot, int how);
void writeMessage(ServerState *st, const char *raw, size_t rawLen);
bool isListening(CallbackServerUnparsed *cb);

/* CallbackDispatch.cpp */
void endHandOver(ServerState *st, int h);
void closeRegistrations(ServerState *st);
void notifyAllWaiting(ServerState *st);
bool addResponseListener(CallbackServerUnparsed *cb, MsgRequestInfo *msgRequestInfoP,
                         ResponseFp responseEventFp);
ResponseListener *removeResponseListener(CallbackServerUnparsed *cb, const char *requestId);
void sendResponse(CallbackServerUnparsed *cb, void *socketDataHolder, MsgUnitArr *msgUnitArrP);
void sendQuelvarException(CallbackServerUnparsed *cb, void *socketDataHolder, QuelvarException *exception);
void sendResponseOrException(bool success, CallbackServerUnparsed *cb, void *socketDataHolder,
                             MsgUnitArr *msgUnitArrP, QuelvarException *exception);
void handOverResponse(ServerState *st, SocketDataHolder *holder);
void dispatch(ServerState *st, SocketDataHolder *holder, QuelvarException *exception, bool success, bool udp);

/* CallbackListen.cpp */
bool usesSource(const ServerState *st);
void listenLoop(ServerState *st, bool udp);
void *listenThreadMain(void *arg);
bool setupOwnListener(ServerState *st);

// The bookkeeping around a call into the owner's functions is given back on every way out, an
// exception included: the free waits for these counts, so a count left behind would hold it for
// ever.

// One call into the owner's functions (see beginOwnerCall); inactive once the server is released.
class OwnerCall {
  public:
    explicit OwnerCall(ServerState *st) : st_(beginOwnerCall(st) ? st : nullptr) {}
    ~OwnerCall() { end(); }
    OwnerCall(const OwnerCall &) = delete;
    OwnerCall &operator=(const OwnerCall &) = delete;
    bool active() const { return st_ != nullptr; }
    void end() {
        if (st_ != nullptr) endOwnerCall(st_);
        st_ = nullptr;
    }

  private:
    ServerState *st_;
};

// One use of a slot's descriptor, from acquireFd to releaseFd; fd() is -1 when there is none.
class FdUse {
  public:
    FdUse(ServerState *st, FdSlot slot) : st_(st), slot_(slot), fd_(acquireFd(st, slot, &held_)) {}
    ~FdUse() { release(); }
    FdUse(const FdUse &) = delete;
    FdUse &operator=(const FdUse &) = delete;
    int fd() const { return fd_; }
    void release() {
        if (fd_ >= 0) releaseFd(st_, slot_, &held_);
        fd_ = -1;
    }

  private:
    ServerState *st_;
    FdSlot slot_;
    std::shared_ptr<qvengine::Channel> held_;
    int fd_;
};

// A hand-over begun by beginHandOver, ended when this goes out of scope (or at end()).
class HandOverScope {
  public:
    HandOverScope(ServerState *st, int h) : st_(st), h_(h) {}
    ~HandOverScope() { end(); }
    HandOverScope(const HandOverScope &) = delete;
    HandOverScope &operator=(const HandOverScope &) = delete;
    void end() {
        if (h_ >= 0) endHandOver(st_, h_);
        h_ = -1;
    }

  private:
    ServerState *st_;
    int h_;
};

}  // namespace qvcallback

#endif
