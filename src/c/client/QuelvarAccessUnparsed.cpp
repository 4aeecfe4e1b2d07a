// SPDX-License-Identifier: Apache-2.0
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

#include "QuelvarAccessUnparsed.h"

#include "CallbackServerUnparsed.h"
#include "QuelvarConnectionUnparsed.h"
#include "engine/AsyncPublisher.h"
#include "engine/Channel.h"
#include "engine/ConnectionLink.h"
#include "engine/Diagnostics.h"
#include "engine/CallbackLink.h"
#include "engine/SharedReader.h"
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
    // The reader of the broker socket shared by the callback thread and the waiting callers. Made
    // by initialize before the callback thread starts; released with the object.
    std::unique_ptr<qvengine::SharedReader> reader;
    // Brings updates to the application; created with the object, freed by the last holder.
    quelvar::UpdateDelivery *delivery = nullptr;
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
    bool done;  // guarded by writeQueueMutex
};
using Internal = QuelvarAccessUnparsedInternalStruct;

namespace {

constexpr long kDefaultResponseTimeoutMillis = 2147483647L;
constexpr int kPollMillis = 10;
constexpr int kCallbackPolls = 200;
constexpr int kUpdatePolls = 1000;
// A caller parked while another thread reads looks again this often whether it may read itself.
constexpr long kLeadRetryMillis = 5;
constexpr long kIdleWorkerStopMillis = 1000;
constexpr const char *kOwnUsage =
    "\n   -plugin/socket/multiThreaded  [true]"
    "\n                       If true the update() call to your client code is a separate thread."
    "\n   -plugin/socket/responseTimeout  [60000 (one minute)]"
    "\n                       The time in millis to wait on a response, 0 is forever."
    "\n   -logLevel           ERROR | WARN | INFO | TRACE | DUMP [WARN]";

std::atomic<int> gLiveObjects{0};
std::atomic<int> gCallbackPolls{kCallbackPolls};
std::atomic<int> gUpdatePolls{kUpdatePolls};
std::atomic<QuelvarAccessHandOverHook> gHandOverHook{nullptr};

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

void gatedLog(void *userP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *location,
              const char *fmt, ...) {
    Access *xa = static_cast<Access *>(userP);
    Internal *in = xa->internalP;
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
        QuelvarLogging fn = xa->log;
        void *fnUserP = xa->logUserP;
        if (fn == nullptr) return;  // the application switched logging off
        bool counted = false;
        {
            std::lock_guard<std::mutex> lock(in->logMutex);
            if (!in->logOff) {
                ++in->logCalls;
                counted = true;
            } else if (fn != quelvarDefaultLogging) {
                // The application's logging may be gone once free has returned; its lines are not
                // printed on standard output either, which belongs to the application.
                return;
            }
        }
        fn(fnUserP, currLevel, level, location, "%s", text.c_str());
        if (!counted) return;
        std::lock_guard<std::mutex> lock(in->logMutex);
        --in->logCalls;
        in->logIdle.notify_all();
    } catch (...) {
        // A line that cannot be built is dropped.
    }
}

// From now on no line reaches the application's logging function; returns once the calls under
// way have ended.
void switchOffApplicationLog(Access *xa) {
    Internal *in = xa->internalP;
    std::unique_lock<std::mutex> lock(in->logMutex);
    in->logOff = true;
    in->logIdle.wait(lock, [in] { return in->logCalls == 0; });
}

using qvengine::masked;
using qvengine::setError;
using qvengine::StackTrace;

bool loadFlag(const bool *flag) {
    return __atomic_load_n(flag, __ATOMIC_SEQ_CST);
}

bool isShutdownNow(const Access *xa) {
    return loadFlag(&xa->isShutdown);
}

bool counting() {
    return qvengine::statisticsCounting();
}

void countBytes(std::atomic<uint64_t> &counter, uint64_t n) {
    if (counting()) qvengine::ClientStats::add(counter, n);
}

// ---- Lifetime ----

void destroy(Access *xa);

void retain(Access *xa) {
    xa->internalP->refs.fetch_add(1);
}

void release(Access *xa) {
    if (xa->internalP->refs.fetch_sub(1) == 1) destroy(xa);
}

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

void dropChannels(Internal *in) {
    in->tcp.reset();
    in->udp.reset();
    in->connTcpFd = in->connUdpFd = -1;
}

// Runs once, on the thread that drops the last reference; no other thread uses the object then.
void destroy(Access *xa) {
    Internal *in = xa->internalP;
    if (xa->connectionP != nullptr) freeQuelvarConnectionUnparsed(&xa->connectionP);
    if (xa->callbackP != nullptr) {
        CallbackServerUnparsed *cb = xa->callbackP;
        freeCallbackServerUnparsed(&cb);
        xa->callbackP = nullptr;
    }
    dropChannels(in);
    quelvar::freeUpdateDelivery(in->delivery);
    in->delivery = nullptr;
    freeProperties(xa->props);
    xa->props = nullptr;
    int rc = pthread_mutex_destroy(&xa->writenMutex);
    if (rc != 0)
        XA_LOG(xa, QUELVAR_LOG_WARN, "pthread_mutex_destroy(writenMutex) returned %d, we ignore it", rc);
    rc = pthread_mutex_destroy(&xa->readnMutex);
    if (rc != 0)
        XA_LOG(xa, QUELVAR_LOG_WARN, "pthread_mutex_destroy(readnMutex) returned %d, we ignore it", rc);
    delete in;
    std::free(xa);
    gLiveObjects.fetch_sub(1);
}

// ---- Socket functions (user pointer: the access object) ----

// The channel of a number that the connection or the callback server names; null for a number
// that is not one of this object's sockets.
qvengine::Channel *channelFor(const Internal *in, int fd) {
    if (fd < 0) return nullptr;
    if (fd == in->connTcpFd) return in->tcp.get();
    if (fd == in->connUdpFd) return in->udp.get();
    return nullptr;
}

template <typename WriteFn>
ssize_t lockedWrite(Access *xa, int fd, WriteFn &&write) {
    Internal *in = xa->internalP;
    const int lockRc = pthread_mutex_lock(&xa->writenMutex);
    ssize_t written = -1;
    qvengine::ChannelUse use(channelFor(in, fd));
    if (!in->peerClosed.load() && use.fd() > -1) {
        written = write(use.fd());
        // The connection shuts itself down on -1; later writers must not reach the socket at all.
        if (written < 0) in->peerClosed.store(true);
        if (written > 0) countBytes(in->stats->bytesSent, static_cast<uint64_t>(written));
    }
    const int unlockRc = lockRc == 0 ? pthread_mutex_unlock(&xa->writenMutex) : 0;
    if (lockRc != 0) XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_lock(writenMutex) returned %d.", lockRc);
    if (unlockRc != 0)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_unlock(writenMutex) returned %d.", unlockRc);
    return written;
}

template <typename ReadFn>
ssize_t lockedRead(Access *xa, size_t nbytes, ReadFn &&read) {
    const int lockRc = pthread_mutex_lock(&xa->readnMutex);
    const ssize_t got = read();
    const int unlockRc = lockRc == 0 ? pthread_mutex_unlock(&xa->readnMutex) : 0;
    if (lockRc != 0) XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_lock(readnMutex) returned %d.", lockRc);
    if (unlockRc != 0)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_unlock(readnMutex) returned %d.", unlockRc);
    // A short read means the stream ended or failed: no answer can arrive any more.
    if (got < static_cast<ssize_t>(nbytes)) xa->internalP->peerClosed.store(true);
    return got;
}

// Writes a batch of whole messages to the TCP socket with as few system calls as possible and
// stores each message's result: its length, or -1 when the socket failed before it was out.
void writeBatch(Access *xa, const std::vector<PendingWrite *> &batch) {
    Internal *in = xa->internalP;
    const int lockRc = pthread_mutex_lock(&xa->writenMutex);
    qvengine::ChannelUse use(in->tcp.get());
    bool failed = in->peerClosed.load() || use.fd() < 0;
    size_t first = 0;   // first message not yet completely written
    int piece = 0;      // its first piece not yet completely written
    size_t offset = 0;  // bytes of that piece already written
    if (!failed && in->tcp->tls() != nullptr) {
        // Through the TLS session: the whole batch, gathered into records, goes out or fails.
        ssize_t sent = -1;
        try {
            std::vector<struct iovec> all;
            for (PendingWrite *w : batch) all.insert(all.end(), w->iov, w->iov + w->iovcnt);
            sent = qvengine::writeAll(use.fd(), all.data(), static_cast<int>(all.size()));
        } catch (...) {  // out of memory: nothing was written, the lock must still be released
        }
        if (sent < 0) {
            failed = true;
        } else {
            countBytes(in->stats->bytesSent, static_cast<uint64_t>(sent));
            for (PendingWrite *w : batch) w->result = static_cast<ssize_t>(w->len);
            first = batch.size();
        }
    }
    while (!failed && first < batch.size()) {
        struct iovec iov[64];
        int count = 0;
        for (size_t m = first; m < batch.size() && count < 64; ++m) {
            for (int p = m == first ? piece : 0; p < batch[m]->iovcnt && count < 64; ++p) {
                const size_t skip = m == first && p == piece ? offset : 0;
                if (batch[m]->iov[p].iov_len == skip) continue;
                iov[count].iov_base = static_cast<char *>(batch[m]->iov[p].iov_base) + skip;
                iov[count].iov_len = batch[m]->iov[p].iov_len - skip;
                ++count;
            }
        }
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = count > 0 ? ::sendmsg(use.fd(), &msg, MSG_NOSIGNAL) : 0;
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0 && count > 0) {
            failed = true;
            break;
        }
        if (sent > 0) countBytes(in->stats->bytesSent, static_cast<uint64_t>(sent));
        // Move past what went out: whole pieces, whole messages, then the part of a piece.
        size_t left = static_cast<size_t>(sent);
        while (first < batch.size()) {
            PendingWrite *w = batch[first];
            while (piece < w->iovcnt && left >= w->iov[piece].iov_len - offset) {
                left -= w->iov[piece].iov_len - offset;
                ++piece;
                offset = 0;
            }
            if (piece < w->iovcnt) {
                offset += left;
                break;
            }
            w->result = static_cast<ssize_t>(w->len);
            ++first;
            piece = 0;
            offset = 0;
        }
    }
    if (failed) {
        // The connection shuts itself down on -1; later writers must not reach the socket at all.
        in->peerClosed.store(true);
        for (size_t i = first; i < batch.size(); ++i) batch[i]->result = -1;
    }
    const int unlockRc = lockRc == 0 ? pthread_mutex_unlock(&xa->writenMutex) : 0;
    if (lockRc != 0) XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_lock(writenMutex) returned %d.", lockRc);
    if (unlockRc != 0)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_mutex_unlock(writenMutex) returned %d.", unlockRc);
}

// Threads that write to the TCP socket at the same time queue their messages; whichever finds no
// writer at work writes the queue in one go (its own message included) and wakes the others. A
// busy socket thus costs one system call for many messages, and each message still goes out
// whole and in the order the threads handed them in. The pieces of a message are sent from where
// they are: a publish's content is never copied on its way to the socket.
ssize_t combinedTcpWrite(Access *xa, const struct iovec *iov, int iovcnt) {
    Internal *in = xa->internalP;
    size_t len = 0;
    for (int i = 0; i < iovcnt; ++i) len += iov[i].iov_len;
    PendingWrite me{iov, iovcnt, len, -1, false};
    std::unique_lock<std::mutex> lock(in->writeQueueMutex);
    in->writeQueue.push_back(&me);
    while (!me.done) {
        if (in->combining) {
            in->writeDone.wait(lock);
            continue;
        }
        in->combining = true;
        std::vector<PendingWrite *> &batch = in->writing;
        batch.swap(in->writeQueue);
        lock.unlock();
        writeBatch(xa, batch);
        lock.lock();
        for (PendingWrite *w : batch) w->done = true;
        batch.clear();
        in->combining = false;
        in->writeDone.notify_all();  // the next writer with a queued message takes over
    }
    return me.result;
}

// The vectored write of this object (qvengine::attachOwner): one message in pieces.
ssize_t writevPlain(void *userP, const int fd, const struct iovec *iov, int iovcnt) {
    Access *xa = static_cast<Access *>(userP);
    Internal *in = xa->internalP;
    qvengine::Channel *channel = channelFor(in, fd);
    if (channel != nullptr && channel == in->tcp.get()) {
        try {
            return combinedTcpWrite(xa, iov, iovcnt);
        } catch (...) {
            return -1;  // out of memory for the queue: the message was not written
        }
    }
    // Datagrams (one message each) and refused descriptors.
    return lockedWrite(xa, fd, [&](int udpTarget) { return qvengine::writeAll(udpTarget, iov, iovcnt); });
}

ssize_t writenPlain(void *userP, const int fd, const char *ptr, const size_t nbytes) {
    struct iovec iov;
    iov.iov_base = const_cast<char *>(ptr);
    iov.iov_len = nbytes;
    if (nbytes == 0)
        return lockedWrite(static_cast<Access *>(userP), fd,
                           [&](int target) { return writen(target, ptr, nbytes); });
    return writevPlain(userP, fd, &iov, 1);
}

constexpr size_t kReadAhead = 64 * 1024;

// readn through the read-ahead buffer: the same result and progress reports, fewer receives.
ssize_t bufferedReadn(Internal *in, int fd, char *ptr, size_t nbytes, QuelvarNumReadFunc fpNumRead,
                      void *userP2) {
    if (fd != in->readFd) {  // buffered bytes belong to the previous socket
        in->readFd = fd;
        in->readPos = in->readEnd = 0;
    }
    if (in->readBuf.size() < kReadAhead) in->readBuf.resize(kReadAhead);
    const bool progress = fpNumRead != nullptr && nbytes > 10;
    if (progress) fpNumRead(userP2, 0, nbytes);
    size_t got = 0;
    while (got < nbytes) {
        if (in->readPos < in->readEnd) {
            const size_t take = std::min(nbytes - got, in->readEnd - in->readPos);
            std::memcpy(ptr + got, in->readBuf.data() + in->readPos, take);
            in->readPos += take;
            got += take;
        } else if (nbytes - got >= kReadAhead) {  // a large body goes straight to its buffer
            const ssize_t n = qvengine::receive(fd, ptr + got, nbytes - got);
            if (n <= 0) break;
            countBytes(in->stats->bytesReceived, static_cast<uint64_t>(n));
            got += static_cast<size_t>(n);
        } else {
            const ssize_t n = qvengine::receive(fd, in->readBuf.data(), in->readBuf.size());
            if (n <= 0) break;
            countBytes(in->stats->bytesReceived, static_cast<uint64_t>(n));
            in->readPos = 0;
            in->readEnd = static_cast<size_t>(n);
            continue;
        }
        if (progress) fpNumRead(userP2, got, nbytes);
    }
    return static_cast<ssize_t>(got);
}

ssize_t readnPlain(void *userP, const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead,
                   void *userP2) {
    Access *xa = static_cast<Access *>(userP);
    return lockedRead(xa, nbytes,
                      [&]() { return bufferedReadn(xa->internalP, fd, ptr, nbytes, fpNumRead, userP2); });
}

// ---- Argument check ----

bool checkArgs(Access *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception);
bool isConnectedImpl(Access *xa);

bool checkArgs(Access *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception) {
    if (xa == nullptr) {
        StackTrace st;
        if (exception == nullptr) {
            std::printf("[%s:%d] Please provide a valid QuelvarAccessUnparsed pointer to %s() %s\n", __FILE__,
                        __LINE__, methodName, st.str());
        } else {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] Please provide a valid QuelvarAccessUnparsed pointer to %.16s() %s",
                     __FILE__, __LINE__, methodName, st.str());
        }
        return false;
    }
    if (exception == nullptr) {
        StackTrace st;
        XA_LOG(xa, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception pointer to %s() %s", __FILE__,
               __LINE__, methodName, st.str());
        return false;
    }
    if (isShutdownNow(xa) || (checkIsConnected && !isConnectedImpl(xa))) {
        StackTrace st;
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] Not connected to quelvar, %s() failed %s",
                 __FILE__, __LINE__, methodName, st.str());
        XA_LOG(xa, QUELVAR_LOG_WARN, "%s", exception->message);
        return false;
    }
    initializeQuelvarException(exception);
    return true;
}

bool isConnectedImpl(Access *xa) {
    if (xa == nullptr || isShutdownNow(xa) || xa->connectionP == nullptr) return false;
    if (xa->internalP->peerClosed.load()) return false;
    // The callback server gives the socket up when the broker's stream cannot be read on (its end,
    // or a frame that contradicts its own length): no answer can arrive any more.
    CallbackServerUnparsed *cb = xa->callbackP;
    if (cb != nullptr && xa->internalP->callbackThreadStarted.load() && !cb->isListening(cb)) return false;
    return xa->connectionP->isConnected(xa->connectionP);
}

// ---- Request hooks and the hand-over ----

// Each waiting call is woken through its thread's Waiter: nothing is created or destroyed per
// request, and the hand-over wakes the caller without holding any lock. The record's
// responseCond storage (owned by these hooks) carries the pointer to the caller's Waiter.
thread_local qvengine::Waiter tlsWaiter;
// When the calling thread registered its request: the pre-send and post-send hooks of one request
// run on the same thread, one request at a time.
thread_local std::chrono::steady_clock::time_point tlsRequestStart;

static_assert(sizeof(pthread_cond_t) >= sizeof(qvengine::Waiter *), "the record carries the waiter");

void attachWaiter(MsgRequestInfo *info, qvengine::Waiter *waiter) {
    std::memcpy(&info->responseCond, &waiter, sizeof waiter);
}

qvengine::Waiter *waiterOf(const MsgRequestInfo *info) {
    qvengine::Waiter *waiter;
    std::memcpy(&waiter, &info->responseCond, sizeof waiter);
    return waiter;
}

// The answer travels in responseBlob, which only this module touches between the two hooks (the
// connection rewrites responseType and blob of the record around its write). responseEvent stores
// a copy of the payload followed by a terminator and the message type, then posts the waiter;
// postSendEvent sets responseType from it. When no copy can be made, this static marker is
// handed over instead: an answer that is lost.
char gNoMemoryAnswer[2] = {'\0', '\0'};

char handedOverType(const MsgRequestInfo *info) {
    if (info->responseBlob.data == gNoMemoryAnswer) return 0;
    return info->responseBlob.data[info->responseBlob.dataLen + 1];
}

void releaseHandedOver(MsgRequestInfo *info) {
    if (info->responseBlob.data != gNoMemoryAnswer) std::free(info->responseBlob.data);
    info->responseBlob.data = nullptr;
    info->responseBlob.dataLen = 0;
}

// On the thread that read the response (the callback thread, or a caller reading for everyone):
// copies it into the waiting thread's record and wakes that thread. The record is not touched
// after the post: the waiting thread may return at once.
void responseEvent(MsgRequestInfo *info, void *socketDataHolder) {
    if (info == nullptr) return;
    QuelvarAccessHandOverHook hook = gHandOverHook.load();
    if (hook != nullptr) hook();
    Access *xa = static_cast<Access *>(info->xa);
    const SocketDataHolder *holder = static_cast<const SocketDataHolder *>(socketDataHolder);
    char type = holder != nullptr ? holder->type : 0;
    if (type != MSG_TYPE_RESPONSE && type != MSG_TYPE_EXCEPTION) type = MSG_TYPE_EXCEPTION;
    const size_t len = holder != nullptr ? holder->blob.dataLen : 0;

    char *copy = static_cast<char *>(std::malloc(len + 2));
    if (copy != nullptr) {
        if (len > 0) std::memcpy(copy, holder->blob.data, len);
        copy[len] = '\0';
        copy[len + 1] = type;
    }
    const bool trace = XA_TRACE_ON(xa);
    std::string requestId = trace || copy == nullptr ? info->requestIdStr : "";
    qvengine::Waiter *waiter = waiterOf(info);
    info->responseBlob.data = copy != nullptr ? copy : gNoMemoryAnswer;
    info->responseBlob.dataLen = copy != nullptr ? len : 0;
    // Counted off before the post, so that the reading thread sees at once whether anybody else
    // still waits (and goes on reading for them).
    xa->internalP->waiting.fetch_sub(1);
    waiter->post();

    if (copy == nullptr)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "No memory to copy the response of requestId '%s'", requestId.c_str());
    if (trace)
        XA_TRACE(xa, "responseEvent(requestId '%s', msgType=%c, dataLen=%d) occurred, wake up signal sent",
                 requestId.c_str(), type, static_cast<int>(len));
}

bool deadlineAfter(long millis, struct timespec *deadline) {
    if (millis <= 0) return false;
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += static_cast<time_t>(millis / 1000);
    deadline->tv_nsec += static_cast<long>(millis % 1000) * 1000000L;
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec += 1;
        deadline->tv_nsec -= 1000000000L;
    }
    return true;
}

// Withdraws the registration of a thread that gives up. Returns true when it was withdrawn
// before any hand-over; false when the response had already been taken, in which case the
// hand-over has finished on return (the callback server waits for one in progress) and
// responseBlob belongs to the caller.
bool withdraw(Access *xa, MsgRequestInfo *info) {
    CallbackServerUnparsed *cb = xa->callbackP;
    if (cb->removeResponseListener(cb, info->requestIdStr) != nullptr) return true;
    if (waiterOf(info)->posted()) return false;
    XA_LOG(xa, QUELVAR_LOG_ERROR, "requestId=%s of '%s()' was neither waiting nor handed over, giving it up",
           info->requestIdStr, info->methodName);
    return true;
}

// Gives up a registered request: withdraws it (an answer handed over meanwhile is dropped).
void abandon(Access *xa, MsgRequestInfo *info) {
    if (withdraw(xa, info))
        xa->internalP->waiting.fetch_sub(1);
    else
        releaseHandedOver(info);  // the hand-over counted it off
}

// Registers the request. Nothing is locked across the write: the hand-over only posts the
// caller's waiter, which the caller looks at after its write, so an answer that comes before
// the wait is simply found there.
MsgRequestInfo *preSendEvent(MsgRequestInfo *info, QuelvarException *exception) {
    Access *xa = static_cast<Access *>(info->xa);
    if (qvl_isOneway(MSG_TYPE_INVOKE, info->methodName)) return info;
    info->responseMutexIsLocked = false;
    info->responseBlob.data = nullptr;
    info->responseBlob.dataLen = 0;
    XA_TRACE(xa, "preSendEvent(%s) occurred", info->methodName);
    tlsWaiter.reset();
    attachWaiter(info, &tlsWaiter);
    if (counting()) tlsRequestStart = std::chrono::steady_clock::now();

    CallbackServerUnparsed *cb = xa->callbackP;
    xa->internalP->waiting.fetch_add(1);
    if (!cb->addResponseListener(cb, info, responseEvent)) {
        xa->internalP->waiting.fetch_sub(1);
        if (xa->internalP->peerClosed.load() || isShutdownNow(xa) || loadFlag(&cb->isShutdown) ||
            loadFlag(&cb->stopListenLoop) || !cb->isListening(cb)) {
            // Nobody reads the broker's answers any more.
            setError(exception, QUELVAR_ERR_NO_CONNECTION,
                     "[%.100s:%d] Lost connection to quelvar, no response can arrive for '%s()'", __FILE__,
                     __LINE__, info->methodName);
        } else {
            setError(exception, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Couldn't register as response listener",
                     __FILE__, __LINE__);
        }
        XA_TRACE(xa, "%s", exception->message);
        return nullptr;
    }
    XA_TRACE(xa, "preSendEvent(requestId=%s, msgRequestInfoP->responseBlob.dataLen=%d), entering lock",
             info->requestIdStr, static_cast<int>(info->responseBlob.dataLen));
    return info;
}

// Waits for the hand-over: reading the answer itself while no other thread reads, else parked on
// its waiter until the reading thread posts it. True when it was handed over, false at the
// deadline.
bool awaitAnswer(Access *xa, MsgRequestInfo *info, const struct timespec *deadline) {
    Internal *in = xa->internalP;
    qvengine::Waiter *waiter = waiterOf(info);
    CallbackServerUnparsed *cb = xa->callbackP;
    for (;;) {
        if (waiter->posted()) return true;
        if (in->reader != nullptr && qvengine::usesFrameSource(cb)) {
            const qvengine::SharedReader::Lead lead = in->reader->lead(
                [waiter] { return waiter->posted(); }, [in] { return in->waiting.load() > 0; }, deadline);
            if (lead == qvengine::SharedReader::Lead::Done) return true;
            if (lead == qvengine::SharedReader::Lead::TimedOut) return waiter->posted();
        }
        // Another thread reads: it posts the waiter. A timed wake-up now and then lets this thread
        // take over the reading when that thread has gone back to its own business.
        struct timespec slice;
        deadlineAfter(kLeadRetryMillis, &slice);
        const bool sliceFirst = deadline == nullptr || slice.tv_sec < deadline->tv_sec ||
                                (slice.tv_sec == deadline->tv_sec && slice.tv_nsec < deadline->tv_nsec);
        if (waiter->wait(sliceFirst ? &slice : deadline)) return true;
        if (!sliceFirst) return false;
    }
}

MsgRequestInfo *postSendEvent(MsgRequestInfo *info, QuelvarException *exception) {
    Access *xa = static_cast<Access *>(info->xa);
    const bool registered = !qvl_isOneway(MSG_TYPE_INVOKE, info->methodName);
    if (info->rollback) {
        if (registered) abandon(xa, info);
        return nullptr;
    }

    const long timeoutMillis = xa->responseTimeout;
    struct timespec deadline;
    const bool bounded = deadlineAfter(timeoutMillis, &deadline);
    XA_TRACE(xa, "postSendEvent(requestId=%s) responseMutex is LOCKED, entering wait ...",
             info->requestIdStr);
    const bool answered = awaitAnswer(xa, info, bounded ? &deadline : nullptr);
    qvengine::ClientStats &stats = *xa->internalP->stats;
    const bool count = registered && counting();
    if (count) qvengine::ClientStats::add(stats.requestsSent, 1);
    if (!answered) {
        if (withdraw(xa, info)) {
            if (count) qvengine::ClientStats::add(stats.timeouts, 1);
            xa->internalP->waiting.fetch_sub(1);
            setError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                     "[%.100s:%d] Waiting on response for '%s()' with requestId=%s timed out after blocking "
                     "%ld millis",
                     __FILE__, __LINE__, info->methodName, info->requestIdStr, timeoutMillis);
            XA_TRACE(xa, "%s", exception->message);
            return nullptr;
        }
        // The answer was being handed over in the moment of the time-out; it is complete now.
    }
    const char type = handedOverType(info);
    if (count) {
        const auto took = std::chrono::steady_clock::now() - tlsRequestStart;
        stats.rtt.record(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        qvengine::ClientStats::add(type == MSG_TYPE_RESPONSE ? stats.answersReceived : stats.errorsReceived,
                                   1);
    }
    XA_TRACE(xa, "Wake up tread, response of length %d arrived, msgType=%c",
             static_cast<int>(info->responseBlob.dataLen), type != 0 ? type : '?');
    if (type == 0) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                 "[%.100s:%d] No memory for the response to '%s()' with requestId=%s", __FILE__, __LINE__,
                 info->methodName, info->requestIdStr);
        releaseHandedOver(info);
        return nullptr;
    }
    info->responseType = type;
    info->blob = info->responseBlob;  // ownership passes to the connection
    info->responseBlob.data = nullptr;
    info->responseBlob.dataLen = 0;
    if (type == MSG_TYPE_EXCEPTION) {
        convertToQuelvarException(&info->blob, exception, xa->logLevel >= QUELVAR_LOG_DUMP);
        freeBlobHolderContent(&info->blob);
        return nullptr;
    }
    return info;
}

// ---- Update delivery ----

// The callback server's update entry, on the callback thread; delivery takes over msgUnitArrP.
void interceptUpdate(MsgUnitArr *msgUnitArrP, void *userData, QuelvarException *exception,
                     void *socketDataHolder) {
    CallbackServerUnparsed *cb = static_cast<CallbackServerUnparsed *>(userData);
    Access *xa = static_cast<Access *>(cb->updateCbUserData);
    if (counting()) qvengine::ClientStats::add(xa->internalP->stats->updatesReceived, 1);
    quelvar::deliverUpdate(xa->internalP->delivery, msgUnitArrP, cb, exception,
                           static_cast<SocketDataHolder *>(socketDataHolder));
}

// The callback server's answer to a broker call, counted when it answers an update.
void countedRespond(bool success, CallbackServerUnparsed *cb, void *socketDataHolder, MsgUnitArr *msgUnitArrP,
                    QuelvarException *exception) {
    Access *xa = static_cast<Access *>(cb->updateCbUserData);
    const SocketDataHolder *holder = static_cast<const SocketDataHolder *>(socketDataHolder);
    if (holder != nullptr && counting() && std::strcmp(holder->methodName, "update") == 0 &&
        (success || (exception != nullptr && exception->errorCode[0] != '\0')))
        qvengine::ClientStats::add(xa->internalP->stats->updatesAnswered, 1);
    xa->internalP->serverRespond(success, cb, socketDataHolder, msgUnitArrP, exception);
}

void *callbackThreadMain(void *arg) {
    Access *xa = static_cast<Access *>(arg);
    CallbackServerUnparsed *cb = xa->callbackP;
    cb->runCallbackServer(cb);
    // Nobody reads the broker any more: later requests must fail instead of waiting forever.
    xa->internalP->peerClosed.store(true);
    release(xa);
    return nullptr;
}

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
    in->reader.reset(new qvengine::SharedReader(in->tcp, cb, xa->logLevel >= QUELVAR_LOG_DUMP,
                                                xa->connectionP->maxMessageSize, &in->waiting,
                                                &in->stats->bytesReceived));
    qvengine::setFrameSource(cb, in->reader.get(), readnPlain);

    qvengine::AsyncPublisher::Settings asyncSettings;
    const long maxPending = xa->props->getLong(xa->props, "dispatch/connection/maxPendingAsync", 10000);
    asyncSettings.maxPending = maxPending > 0 ? static_cast<size_t>(maxPending) : 1;
    const long flushMillis = xa->props->getLong(xa->props, "dispatch/connection/asyncFlushMillis", 1);
    asyncSettings.flushDelayMillis = flushMillis > 0 ? flushMillis : 0;
    const long flushBytes = xa->props->getLong(xa->props, "dispatch/connection/asyncFlushBytes", 65536);
    asyncSettings.flushBytes = flushBytes > 0 ? static_cast<size_t>(flushBytes) : 1;
    asyncSettings.responseTimeoutMillis = xa->responseTimeout;
    asyncSettings.maxMessageSize = xa->connectionP->maxMessageSize;
    const int asyncFd = in->connTcpFd;
    in->async = qvengine::AsyncPublisher::create(asyncSettings, [xa, asyncFd](const char *data, size_t len) {
        return writenPlain(xa, asyncFd, data, len) == static_cast<ssize_t>(len);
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

// ---- Operations ----

void setOutOfMemory(QuelvarException *exception, const char *methodName) {
    setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] Out of memory in %s()", __FILE__, __LINE__,
             methodName);
}

// Runs body after the argument check, with the object kept alive and no exception escaping.
template <typename R, typename Body>
R guarded(Access *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception, R failed,
          Body &&body) {
    CallGuard guard(xa);
    try {
        if (!checkArgs(xa, methodName, checkIsConnected, exception)) return failed;
        return body();
    } catch (const std::bad_alloc &) {
        setOutOfMemory(exception, methodName);
    } catch (...) {
        setError(exception, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Unexpected failure in %s()", __FILE__,
                 __LINE__, methodName);
    }
    return failed;
}

bool quelvarInitialize(Access *xa, UpdateFp clientUpdateFp, QuelvarException *exception) {
    CallGuard guard(xa);
    try {
        return initializeImpl(xa, clientUpdateFp, exception);
    } catch (const std::bad_alloc &) {
        setOutOfMemory(exception, "initialize");
    } catch (...) {
        setError(exception, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Unexpected failure in initialize()", __FILE__,
                 __LINE__);
    }
    return false;
}

char *quelvarConnect(Access *xa, const char *qos, UpdateFp clientUpdateFp, QuelvarException *exception) {
    return guarded<char *>(xa, "connect", false, exception, nullptr, [&]() -> char * {
        if (qos == nullptr) {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                     "[%.100s:%d] Please provide valid argument 'qos' to connect()", __FILE__, __LINE__);
            XA_TRACE(xa, "%s", exception->message);
            return nullptr;
        }
        if (!initializeImpl(xa, clientUpdateFp, exception)) return nullptr;
        Internal *in = xa->internalP;
        XA_TRACE(xa, "Invoking connect()");

        std::string sent(qos);
        if (sent.find("<callback") == std::string::npos) {
            // Copied under the server's lock: a free or shutdown on another thread releases hostCB.
            char host[121];
            int port = 0;
            qvengine::callbackAddress(xa->callbackP, host, sizeof(host), &port);
            char section[1024];
            std::snprintf(section, sizeof(section),
                          "<queue relating='callback'>  <callback type='SOCKET' sessionId='%s'>    "
                          "socket://%s:%d  </callback></queue>",
                          "NoCallbackSessionId", host, port);
            const size_t end = sent.find("</qos>");
            if (end == std::string::npos) {
                setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                         "[%.100s:%d] Please provide valid 'qos' markup to connect()", __FILE__, __LINE__);
                XA_TRACE(xa, "%s", exception->message);
                return nullptr;
            }
            sent = sent.substr(0, end) + section + "</qos>";
        }
        XA_TRACE(xa, "Connecting with qos=%s", masked(sent.c_str()).c_str());
        QuelvarConnectionUnparsed *conn = xa->connectionP;
        char *ret = conn->connect(conn, sent.c_str(), exception);
        if (ret != nullptr) {
            in->loggedIn.store(true);
            XA_TRACE(xa, "Got response for connect(secretSessionId=%s)",
                     masked(conn->secretSessionId).c_str());
        }
        return ret;
    });
}

bool quelvarDisconnect(Access *xa, const char *qos, QuelvarException *exception) {
    return guarded<bool>(xa, "disconnect", true, exception, false, [&]() {
        const bool ok = xa->connectionP->disconnect(xa->connectionP, qos, exception);
        if (ok) xa->internalP->loggedIn.store(false);
        return ok;
    });
}

void countPublishes(Access *xa, uint64_t messages) {
    if (counting()) qvengine::ClientStats::add(xa->internalP->stats->publishes, messages);
}

char *quelvarPublish(Access *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    return guarded<char *>(xa, "publish", true, exception, nullptr, [&]() {
        char *ret = xa->connectionP->publish(xa->connectionP, msgUnit, exception);
        if (ret != nullptr) countPublishes(xa, 1);
        return ret;
    });
}

QosArr *quelvarPublishArr(Access *xa, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    return guarded<QosArr *>(xa, "publishArr", true, exception, nullptr, [&]() {
        QosArr *ret = xa->connectionP->publishArr(xa->connectionP, msgUnitArr, exception);
        if (ret != nullptr) countPublishes(xa, msgUnitArr->len);
        return ret;
    });
}

void quelvarPublishOneway(Access *xa, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    guarded<bool>(xa, "publishOneway", true, exception, false, [&]() {
        xa->connectionP->publishOneway(xa->connectionP, msgUnitArr, exception);
        if (exception->errorCode[0] == '\0' && msgUnitArr != nullptr) countPublishes(xa, msgUnitArr->len);
        return true;
    });
}

char *quelvarSubscribe(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<char *>(xa, "subscribe", true, exception, nullptr, [&]() {
        return xa->connectionP->subscribe(xa->connectionP, key, qos, exception);
    });
}

QosArr *quelvarUnSubscribe(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<QosArr *>(xa, "unSubscribe", true, exception, nullptr, [&]() {
        return xa->connectionP->unSubscribe(xa->connectionP, key, qos, exception);
    });
}

QosArr *quelvarErase(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<QosArr *>(xa, "erase", true, exception, nullptr,
                             [&]() { return xa->connectionP->erase(xa->connectionP, key, qos, exception); });
}

MsgUnitArr *quelvarGet(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<MsgUnitArr *>(xa, "get", true, exception, nullptr, [&]() {
        return xa->connectionP->get(xa->connectionP, key, qos, exception);
    });
}

char *quelvarPing(Access *xa, const char *qos, QuelvarException *exception) {
    return guarded<char *>(xa, "ping", true, exception, nullptr,
                           [&]() { return xa->connectionP->ping(xa->connectionP, qos, exception); });
}

bool quelvarPublishAsync(Access *xa, MsgUnit *msgUnit, QuelvarPublishDoneFp done, void *doneUserData,
                         QuelvarException *exception) {
    // The connection state is not asked here (the callback server's answer to that takes its lock,
    // which the answers of the stream need): a lost connection is refused by the publisher itself.
    return guarded<bool>(xa, "publishAsync", false, exception, false, [&]() {
        Internal *in = xa->internalP;
        if (!loadFlag(&xa->isInitialized) || in->peerClosed.load() || in->async == nullptr) {
            setError(exception, QUELVAR_ERR_NO_CONNECTION,
                     "[%.100s:%d] Not connected to quelvar, publishAsync() failed", __FILE__, __LINE__);
            return false;
        }
        if (msgUnit == nullptr) {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] Please provide a valid message unit to publishAsync()", __FILE__, __LINE__);
            return false;
        }
        QuelvarConnectionUnparsed *conn = xa->connectionP;
        if (conn->secretSessionId[0] == '\0') {
            setError(exception, QUELVAR_ERR_NOT_CONNECTED,
                     "[%.100s:%d] Please call connect() before invoking 'publishAsync'", __FILE__, __LINE__);
            return false;
        }
        const bool accepted =
            in->async->publish(conn->secretSessionId, msgUnit, done, doneUserData, exception);
        if (accepted) countPublishes(xa, 1);
        return accepted;
    });
}

bool quelvarFlush(Access *xa, long timeoutMillis, QuelvarException *exception) {
    return guarded<bool>(xa, "flush", false, exception, false, [&]() {
        if (!loadFlag(&xa->isInitialized)) return true;  // nothing was accepted
        return xa->internalP->async->flush(timeoutMillis, exception);
    });
}

bool quelvarIsConnected(Access *xa) {
    CallGuard guard(xa);
    return isConnectedImpl(xa);
}

const char *connectionStateOf(Access *xa) {
    const Internal *in = xa->internalP;
    if (in->initState.load() != 2 && !isShutdownNow(xa)) return "UNDEF";
    if (!isConnectedImpl(xa)) return "DEAD";
    return in->loggedIn.load() ? "LOGGEDINALIVE" : "SOCKALIVE";
}

// The asynchronous publisher exists once initialize has finished and stays until the release.
long asyncPending(Access *xa) {
    if (xa->internalP->initState.load() != 2 || xa->internalP->async == nullptr) return 0;
    return static_cast<long>(xa->internalP->async->pendingCount());
}

std::string statisticsText(Access *xa) {
    qvengine::StatsGauges gauges;
    gauges.connectionState = connectionStateOf(xa);
    gauges.inFlight = xa->internalP->waiting.load();
    gauges.updateThreadsBusy = __atomic_load_n(&xa->threadCounter, __ATOMIC_RELAXED);
    gauges.publishesAsyncPending = asyncPending(xa);
    return qvengine::statisticsJson(*xa->internalP->stats, gauges, false);
}

bool quelvarRegisterStatisticsListener(Access *xa, QuelvarAccessUnparsedStatisticsListener listener,
                                       void *userData) {
    CallGuard guard(xa);
    if (xa == nullptr || xa->internalP == nullptr || isShutdownNow(xa)) return false;
    try {
        qvengine::StatisticsTicker::Listener call;
        if (listener != nullptr)
            call = [xa, listener, userData](const char *json) { listener(xa, json, userData); };
        const bool ok = xa->internalP->ticker->setListener(std::move(call));
        if (!ok) XA_LOG(xa, QUELVAR_LOG_ERROR, "The thread of the statistics listener could not be started");
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace

void qvengine::useAccessStatistics(QuelvarAccessUnparsed *xa, std::shared_ptr<ClientStats> stats) {
    if (xa != nullptr && stats != nullptr) xa->internalP->stats = std::move(stats);
}

void qvengine::accessGauges(QuelvarAccessUnparsed *xa, StatsGauges *gauges) {
    if (xa == nullptr || gauges == nullptr) return;
    gauges->inFlight = xa->internalP->waiting.load();
    gauges->updateThreadsBusy = __atomic_load_n(&xa->threadCounter, __ATOMIC_RELAXED);
    gauges->publishesAsyncPending = asyncPending(xa);
}

namespace {

char *quelvarStatistics(Access *xa, QuelvarException *exception) {
    return guarded<char *>(xa, "statistics", false, exception, nullptr, [&]() -> char * {
        char *text = qvengine::mallocCopy(statisticsText(xa));
        if (text == nullptr) setOutOfMemory(exception, "statistics");
        return text;
    });
}

bool callbackServerEnded(CallbackServerUnparsed *cb) {
    return loadFlag(&cb->isShutdown);
}

void shutdownSteps(Access *xa) {
    Internal *in = xa->internalP;
    while (in->initState.load() == 1) sleepMillis(1);  // let a running initialize finish first

    CallbackServerUnparsed *cb = xa->callbackP;
    QuelvarConnectionUnparsed *conn = xa->connectionP;
    if (cb != nullptr) cb->shutdown(cb);
    in->peerClosed.store(true);
    if (in->reader != nullptr) in->reader->stop();
    // Through the channels, which reach the broker sockets whatever happened to the connection's
    // numbers: this wakes the callback thread's blocked read in every case.
    if (in->tcp != nullptr) in->tcp->shutdown(SHUT_RDWR);
    if (in->udp != nullptr) in->udp->shutdown(SHUT_RDWR);
    // Closes the connection's descriptors once the reads and writes in progress have returned;
    // the object's channels refuse every later write.
    if (conn != nullptr) conn->shutdown(conn);
    // Every message still pending gets its done call now, with "communication.noConnection".
    if (in->async != nullptr) in->async->stop();

    if (cb != nullptr && in->callbackThreadStarted.load()) {
        const bool detach = xa->props->getBool(xa->props, "plugin/socket/detachCbThread", true);
        const pthread_t self = pthread_self();
        const bool onCallbackThread = pthread_equal(self, xa->callbackThreadId) != 0;
        if (!onCallbackThread && !callbackServerEnded(cb)) {
            const int passes = gCallbackPolls.load();
            int pass = 1;
            for (; pass <= passes && !callbackServerEnded(cb); ++pass) {
                sleepMillis(kPollMillis);
                XA_TRACE(xa,
                         "freeQuelvarAccessUnparsed(): Sleeping %d millis for callback thread to join. %d/%d",
                         kPollMillis, pass, passes);
            }
            if (!callbackServerEnded(cb))
                XA_LOG(xa, QUELVAR_LOG_ERROR,
                       "Proper shutdown of callback thread failed, it seems to block on the socket");
        }
        if (detach || onCallbackThread) {
            const int rc = pthread_detach(xa->callbackThreadId);
            if (rc != 0)
                XA_LOG(xa, QUELVAR_LOG_ERROR,
                       "[%d] Detaching callback thread 0x%lx failed with error number %d", __LINE__,
                       get_pthread_id(xa->callbackThreadId), rc);
            else
                XA_TRACE(xa, "pthread_detach(id=%ld) succeeded for callback server thread",
                         static_cast<long>(get_pthread_id(xa->callbackThreadId)));
        } else {
            const long id = static_cast<long>(get_pthread_id(xa->callbackThreadId));
            const int rc = pthread_join(xa->callbackThreadId, nullptr);
            if (rc != 0)
                XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_join problem return value is %d", rc);
            else
                XA_LOG(xa, QUELVAR_LOG_INFO, "pthread_join(id=%ld) succeeded for callback server thread", id);
        }
        std::memset(&xa->callbackThreadId, 0, sizeof(xa->callbackThreadId));
    }
    XA_TRACE(xa, "freeQuelvarAccessUnparsed() conP=0x%lx cbP=0x%lx", reinterpret_cast<unsigned long>(conn),
             reinterpret_cast<unsigned long>(cb));

    // An update function that frees its own object does not wait for itself.
    const int own = quelvar::deliveringUpdateOnThisThread(xa) ? 1 : 0;
    const int passes = gUpdatePolls.load();
    for (int pass = 1; __atomic_load_n(&xa->threadCounter, __ATOMIC_SEQ_CST) > own && pass <= passes;
         ++pass) {
        sleepMillis(kPollMillis);
        XA_TRACE(xa, "freeQuelvarAccessUnparsed(): Sleeping %d millis for update thread to join. %d/%d",
                 kPollMillis, pass, passes);
    }
    if (__atomic_load_n(&xa->threadCounter, __ATOMIC_SEQ_CST) > own)
        XA_LOG(xa, QUELVAR_LOG_ERROR,
               "freeQuelvarAccessUnparsed(): There are active callback threads in user code which didn't "
               "return after "
               "sleeping for %ld millis, we continue now to shutdown ...",
               static_cast<long>(passes) * kPollMillis);
    // Idle update threads end now; one still in the application's code ends when it returns.
    quelvar::stopUpdateDelivery(in->delivery, kIdleWorkerStopMillis);
}

}  // namespace

// ---- Exported functions ----

extern "C" {

QuelvarAccessUnparsed *getQuelvarAccessUnparsed(int argc, const char *const *argv) {
    Access *xa = static_cast<Access *>(std::calloc(1, sizeof(Access)));
    if (xa == nullptr) return nullptr;
    xa->internalP = new (std::nothrow) Internal();
    if (xa->internalP == nullptr) {
        std::free(xa);
        return nullptr;
    }
    try {
        xa->internalP->stats = std::make_shared<qvengine::ClientStats>();
    } catch (...) {
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }
    xa->argc = argc;
    xa->argv = argv;
    xa->props = createProperties(argc, const_cast<const char **>(argv));
    if (xa->props == nullptr) {
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }
    const long statisticsInterval =
        xa->props->getLong(xa->props, "dispatch/connection/statisticsInterval", 0);
    xa->internalP->ticker.reset(new (std::nothrow) qvengine::StatisticsTicker(
        statisticsInterval, [xa] { return statisticsText(xa); }));
    if (xa->internalP->ticker == nullptr) {
        freeProperties(xa->props);
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }
    xa->connect = quelvarConnect;
    xa->initialize = quelvarInitialize;
    xa->disconnect = quelvarDisconnect;
    xa->publish = quelvarPublish;
    xa->publishArr = quelvarPublishArr;
    xa->publishOneway = quelvarPublishOneway;
    xa->subscribe = quelvarSubscribe;
    xa->unSubscribe = quelvarUnSubscribe;
    xa->erase = quelvarErase;
    xa->get = quelvarGet;
    xa->ping = quelvarPing;
    xa->isConnected = quelvarIsConnected;
    xa->statistics = quelvarStatistics;
    xa->publishAsync = quelvarPublishAsync;
    xa->flush = quelvarFlush;
    xa->registerStatisticsListener = quelvarRegisterStatisticsListener;
    xa->log = quelvarDefaultLogging;

    Properties *props = xa->props;
    xa->logLevel = parseLogLevel(props->getString(props, "logLevel", "WARN"));
    bool multi = props->getBool(props, "plugin/socket/multiThreaded", true);
    xa->callbackMultiThreaded = props->getBool(props, "dispatch/callback/plugin/socket/multiThreaded", multi);
    long timeout = props->getLong(props, "plugin/socket/responseTimeout", kDefaultResponseTimeoutMillis);
    xa->responseTimeout = props->getLong(props, "dispatch/connection/plugin/socket/responseTimeout", timeout);
    if (xa->callbackMultiThreaded && xa->logLevel >= QUELVAR_LOG_DUMP)
        XA_LOG(xa, QUELVAR_LOG_DUMP,
               "Multi threaded callback delivery is activated with -plugin/socket/multiThreaded true");
    if (xa->logLevel >= QUELVAR_LOG_DUMP)
        XA_LOG(xa, QUELVAR_LOG_DUMP, "Created handle: -logLevel=%s -plugin/socket/responseTimeout=%ld",
               getLogLevelStr(xa->logLevel), xa->responseTimeout);

    quelvar::UpdateDeliveryHost host;
    host.retain = retain;
    host.release = release;
    host.log = gatedLog;
    xa->internalP->delivery = quelvar::createUpdateDelivery(xa, host, props);
    if (xa->internalP->delivery == nullptr) {
        freeProperties(xa->props);
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }

    pthread_mutex_init(&xa->writenMutex, nullptr);
    pthread_mutex_init(&xa->readnMutex, nullptr);
    gLiveObjects.fetch_add(1);
    return xa;
}

void freeQuelvarAccessUnparsed(QuelvarAccessUnparsed *xa) {
    if (xa == nullptr) {
        StackTrace st;
        std::printf(
            "[%s:%d] Please provide a valid QuelvarAccessUnparsed pointer to freeQuelvarAccessUnparsed() "
            "%s\n",
            __FILE__, __LINE__, st.str());
        return;
    }
    if (__atomic_exchange_n(&xa->isShutdown, true, __ATOMIC_SEQ_CST)) return;
    try {
        xa->internalP->ticker->stop();  // no statistics listener call once the free has returned
    } catch (...) {
        // The join failed: the listener thread ends by itself at its next tick.
    }
    try {
        shutdownSteps(xa);
    } catch (...) {
        // Logging or trace formatting ran out of memory; the release below still happens.
    }
    try {
        switchOffApplicationLog(xa);
    } catch (...) {
        // The lock failed: the logging cannot be switched off safely, the release still happens.
    }
    release(xa);  // the application's reference; the last user frees
}

char *quelvarAccessUnparsedUsage(char *usage) {
    if (usage == nullptr) return nullptr;
    std::snprintf(usage, QUELVAR_ACCESS_USAGE_LEN, "%.800s%.800s%.400s", quelvarConnectionUnparsedUsage(),
                  callbackServerRawUsage(), kOwnUsage);
    return usage;
}

void quelvarAccessUnparsedSetHandOverHook(QuelvarAccessHandOverHook hook) {
    gHandOverHook.store(hook);
}

void quelvarAccessUnparsedSetShutdownPolls(int callbackPolls, int updatePolls) {
    gCallbackPolls.store(callbackPolls > 0 ? callbackPolls : kCallbackPolls);
    gUpdatePolls.store(updatePolls > 0 ? updatePolls : kUpdatePolls);
}

int quelvarAccessUnparsedLiveObjects(void) {
    return gLiveObjects.load();
}

int quelvarAccessUnparsedUpdateWorkers(QuelvarAccessUnparsed *xa, int *idle) {
    const quelvar::UpdateDelivery *delivery = xa->internalP->delivery;
    if (idle != nullptr) *idle = quelvar::idleUpdateWorkerCount(delivery);
    return quelvar::updateWorkerCount(delivery);
}

}  // extern "C"
