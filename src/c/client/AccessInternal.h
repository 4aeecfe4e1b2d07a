// SPDX-License-Identifier: Apache-2.0
//
// AccessInternal.h: what the modules of the full client share: the state behind the public
// record, its logging macros and the functions one module calls in another.
// QuelvarAccessUnparsed.cpp holds the lifetime, the operations and the shutdown,
// AccessSocketIo.cpp the socket functions (combined writes, buffered reads), AccessHandOver.cpp
// the request hooks, the hand-over of answers and the callback thread, AccessInitialize.cpp the
// initialize steps. Internal to the library (not installed).
//
// The full client: one connection and one callback server over one socket, blocking calls that
// wait for the callback thread's hand-over, and update delivery to the application.
//
// Lifetime: the object is shared by the application (until freeQuelvarAccessUnparsed), the
// callback thread (until runCallbackServer returns), every update thread and every operation in
// progress. Each holds one reference in Internal::refs; the last one to let go releases the
// connection, the callback server and the record. So an update function that outlives the
// bounded waits of the free, or a detached callback thread still inside the application's code,
// only ever sees a live object that refuses further work with "communication.noConnection".
//
// Descriptors: one per socket, the connection's. The connection closes it (after a lost
// connection, at disconnect, at shutdown) while other threads may still hold the old number;
// every write of this object therefore goes through the socket's channel, whose close waits for
// the writes in progress and after which nothing is written any more. A write naming any other
// number is refused, so a number the process has given to another file is never written to.
#ifndef QUELVAR_CLIENT_ACCESSINTERNAL_H
#define QUELVAR_CLIENT_ACCESSINTERNAL_H

#include "QuelvarAccessUnparsed.h"

#include "CallbackServerUnparsed.h"
#include "QuelvarConnectionUnparsed.h"
#include "engine/AsyncPublisher.h"
#include "engine/Channel.h"
#include "client/ConnectionLink.h"
#include "engine/Diagnostics.h"
#include "client/CallbackLink.h"
#include "engine/LogDeferral.h"
#include "engine/SharedReader.h"
#include "client/AccessLink.h"
#include "engine/Statistics.h"
#include "engine/Transport.h"
#include "engine/Waiter.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "client/UpdateDeliveryInternal.h"
#include "socket/quelvarSocket.h"
#include "socket/quelvarSocketInternal.h"
#include "socket/quelvarZlib.h"
#include "util/Properties.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using Access = QuelvarAccessUnparsed;

struct QuelvarAccessUnparsedInternalStruct {
    // One per holder: the application, the callback thread, each update thread, each operation.
    std::atomic<int> refs{1};
    // 0 not initialized, 1 initialize running, 2 initialized.
    std::atomic<int> initState{0};
    // Set when the broker's stream ended, a write failed or shutdown began: nothing more is
    // written and no request may wait for an answer.
    std::atomic<bool> peerClosed{false};
    std::atomic<bool> callbackThreadStarted{false};
    // Requests registered and neither handed their answer (responseEvent counts it off) nor
    // withdrawn (the withdrawing thread does).
    std::atomic<int> waiting{0};
    // Set by a successful connect, cleared by a successful disconnect: for connectionState only.
    std::atomic<bool> loggedIn{false};
    // The counters of the statistics member; the fail-safe client shares its own. Declared before
    // the reader, which counts into it, so that it outlives the reader.
    std::shared_ptr<qvengine::ClientStats> stats;
    // The callback server's own answer to the broker's calls, wrapped to count update answers.
    // Written by initialize before the callback thread starts.
    CallbackServerUnparsedDoRespond serverRespond = nullptr;
    // Calls the statistics listener every "dispatch/connection/statisticsInterval" ms; made with
    // the object, its thread starts with the first listener; stopped by the free.
    std::unique_ptr<qvengine::StatisticsTicker> ticker;
    // The connect QoS's password and every session id this object was given: masked in each line
    // of the object, its connection, its callback server and its update delivery, broker texts
    // included, and in the reader's dumps (declared before the reader, so it outlives it). Locks
    // itself.
    qvengine::SecretMask secrets;
    // The reader of the broker socket shared by the callback thread and the waiting callers. Made
    // by initialize before the callback thread starts; released with the object.
    std::unique_ptr<qvengine::CallbackRouter> router;  // the reader's way to the callback server
    std::unique_ptr<qvengine::SharedReader> reader;
    // Brings updates to the application; created with the object, freed by the last holder.
    qvdelivery::UpdateDelivery *delivery = nullptr;
    // Descriptor numbers seen at initialize, and the connection's channels behind them. Written by
    // initialize before the callback thread starts and before any request is sent; read-only
    // afterwards until the release.
    int connTcpFd = -1;
    int connUdpFd = -1;
    std::shared_ptr<qvengine::Channel> tcp;
    std::shared_ptr<qvengine::Channel> udp;
    // The buffered writer and answer matching of publishAsync. Made by initialize before the
    // callback thread starts (the callback server hands it the answers of its ids); read-only
    // afterwards until the release. Stopped by freeQuelvarAccessUnparsed.
    std::shared_ptr<qvengine::AsyncPublisher> async;
    // Read-ahead of the callback thread, the only reader: one receive takes every message that
    // has arrived, instead of two receives per message. Guarded by readnMutex.
    std::vector<char> readBuf;
    size_t readPos = 0;
    size_t readEnd = 0;
    int readFd = -1;
    // Messages waiting for the TCP socket, and whether a thread is writing them: guarded by
    // writeQueueMutex. The writing itself happens under writenMutex.
    std::mutex writeQueueMutex;
    std::condition_variable writeDone;
    std::vector<struct PendingWrite *> writeQueue;
    std::vector<struct PendingWrite *> writing;  // the batch of the writer at work; capacity reused
    bool combining = false;
    // Calls of the application's logging function under way, and whether freeQuelvarAccessUnparsed
    // has switched it off: guarded by logMutex, which is never held while the function runs.
    std::mutex logMutex;
    std::condition_variable logIdle;
    int logCalls = 0;
    bool logOff = false;
};

// One message handed to the TCP writer, in iovcnt pieces; lives on the sending thread's stack
// until done is set.
struct PendingWrite {
    const struct iovec *iov;
    int iovcnt;
    size_t len;
    ssize_t result;
    bool done;      // guarded by writeQueueMutex
    bool timedOut;  // result -1 because the socket took no bytes within the write bound
    std::chrono::steady_clock::time_point deadline;  // max(): none
};
using Internal = QuelvarAccessUnparsedInternalStruct;

namespace qvaccess {

constexpr long kDefaultResponseTimeoutMillis = 2147483647L;
constexpr int kPollMillis = 10;
constexpr int kCallbackPolls = 200;
constexpr int kUpdatePolls = 1000;
constexpr long kIdleWorkerStopMillis = 1000;
constexpr const char *kOwnUsage =
    "\n   -plugin/socket/multiThreaded  [true]"
    "\n                       If true the update() call to your client code is a separate thread."
    "\n   -plugin/socket/responseTimeout  [60000 (one minute)]"
    "\n                       The time in millis to wait on a response, 0 is forever."
    "\n   -logLevel           ERROR | WARN | INFO | TRACE | DUMP [WARN]";

inline std::atomic<int> gLiveObjects{0};
inline std::atomic<int> gCallbackPolls{kCallbackPolls};
inline std::atomic<int> gUpdatePolls{kUpdatePolls};
inline std::atomic<QuelvarAccessHandOverHook> gHandOverHook{nullptr};

// The logging function of the object, of its connection and of its callback server (user pointer:
// the access object). The application's function is called only until freeQuelvarAccessUnparsed
// switches it off; the free waits for the calls under way, so that none runs once it has returned,
// not even from the callback thread that may outlive it. Later lines are dropped (unless the
// object logs through quelvarDefaultLogging, which keeps printing them).
// The line is formatted here: the application's function only gets "%s" and the finished text.
__attribute__((format(printf, 5, 6))) void gatedLog(void *userP, QUELVAR_LOG_LEVEL currLevel,
                                                    QUELVAR_LOG_LEVEL level, const char *location,
                                                    const char *fmt, ...);

#define XA_LOG(xa, lvl, ...)                                                                       \
    do {                                                                                           \
        Access *logXa = (xa);                                                                      \
        if (logXa->log != nullptr) gatedLog(logXa, logXa->logLevel, (lvl), __FILE__, __VA_ARGS__); \
    } while (0)
#define XA_TRACE_ON(xa) ((xa)->logLevel >= QUELVAR_LOG_TRACE)
#define XA_TRACE(xa, ...)                                                  \
    do {                                                                   \
        if (XA_TRACE_ON(xa)) XA_LOG((xa), QUELVAR_LOG_TRACE, __VA_ARGS__); \
    } while (0)

using qvengine::masked;
using qvengine::setError;
using qvengine::StackTrace;

inline bool loadFlag(const bool *flag) {
    return __atomic_load_n(flag, __ATOMIC_SEQ_CST);
}

inline bool isShutdownNow(const Access *xa) {
    return loadFlag(&xa->isShutdown);
}

inline bool counting() {
    return qvengine::statisticsCounting();
}

inline void countBytes(std::atomic<uint64_t> &counter, uint64_t n) {
    if (counting()) qvengine::ClientStats::add(counter, n);
}

/* QuelvarAccessUnparsed.cpp */
void retain(Access *xa);
void release(Access *xa);
void dropChannels(Internal *in);
bool checkArgs(Access *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception);

/* AccessSocketIo.cpp */
ssize_t writevPlain(void *userP, const int fd, const struct iovec *iov, int iovcnt);
ssize_t writenPlain(void *userP, const int fd, const char *ptr, const size_t nbytes);
// The asynchronous publisher's own write: its buffer joins the combined writer straight away
// (writevPlain first waits for that buffer, which would be waiting for itself).
bool writeQueueBuffer(Access *xa, const struct iovec *iov, int iovcnt);
ssize_t readnPlain(void *userP, const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead,
                   void *userP2);

/* AccessHandOver.cpp */
MsgRequestInfo *preSendEvent(MsgRequestInfo *info, QuelvarException *exception);
MsgRequestInfo *postSendEvent(MsgRequestInfo *info, QuelvarException *exception);
void interceptUpdate(MsgUnitArr *msgUnitArrP, void *userData, QuelvarException *exception,
                     void *socketDataHolder);
void countedRespond(bool success, CallbackServerUnparsed *cb, void *socketDataHolder, MsgUnitArr *msgUnitArrP,
                    QuelvarException *exception);
void *callbackThreadMain(void *arg);

/* AccessOneway.cpp */
// publishOneway through the write queue: true when taken (the exception tells the outcome), false
// when the call must take the connection's own way.
bool queueOneway(Access *xa, MsgUnitArr *arr, QuelvarException *exception);

/* AccessInitialize.cpp */
bool initializeImpl(Access *xa, UpdateFp clientUpdateFp, QuelvarException *exception);

// ---- Lifetime ----

// Keeps the object alive for the duration of one operation.
class CallGuard {
  public:
    explicit CallGuard(Access *xa) : xa_(xa != nullptr && xa->internalP != nullptr ? xa : nullptr) {
        if (xa_ != nullptr) retain(xa_);
    }
    ~CallGuard() {
        if (xa_ != nullptr) release(xa_);
    }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;

  private:
    Access *xa_;
};

}  // namespace qvaccess

#endif
