// SPDX-License-Identifier: Apache-2.0
/*
 * QuelvarAccess.cpp: the fail-safe client: connection states, ping, poll and reconnect over a
 * replaceable full client object, and the typed key and QoS records of its operations.
 *
 * How the threads are kept apart:
 * - stateMutex guards the whole state of the object: the current client object, the connection
 *   state, the stored QoS records, the settings read at initialize, the listener registration,
 *   the queue of state changes still to report and the timer mode wanted. It is held only for
 *   short bookkeeping: never across a call into a client object, a log line, the listener or a
 *   timer operation.
 * - The client object is shared: every call takes a reference under stateMutex and calls without
 *   a lock, so a thread that throws the client object away (the post-call rule, the poll) only
 *   drops the object's own reference; the client object is freed by whoever lets go of it last,
 *   outside every lock. A post-call rule that finds another client object installed than the one
 *   its call used changes nothing, so a late error of an old client object never throws away a
 *   new connection.
 * - A reconnect builds its client object on the side and installs it only once the login has
 *   succeeded; calls made meanwhile find no client object and fail at once, as while polling.
 *   connectGate keeps the application's connect and the timer's poll from reconnecting at the
 *   same time.
 * - State changes are queued under stateMutex and reported afterwards, one at a time and in
 *   order, by whichever thread finds nobody else reporting; the listener never runs under a lock.
 * - The timer is armed, re-armed and stopped only by syncTimer, under timerMutex, from the mode
 *   the state machine asks for. The timer thread never blocks on timerMutex (it only tries it),
 *   so a thread that stops the timer may hold timerMutex while it joins the timer thread. The
 *   timer thread applies the mode once, when its callback ends.
 * - No application call joins a timer thread that may be blocked on the network: a switch of
 *   mode hands the timer new data and a fresh cycle, a stop lets the thread stop itself, and only
 *   a thread that has already stopped itself at the end of its callback is joined. The free
 *   joins the timer thread, but first cuts the connections of every client object a ping or poll
 *   may be waiting on (the installed one and those a reconnect is building), so the join lasts
 *   at most the connect time-out of a connect in progress.
 * - A client object that is thrown away is cut off at once, so a call still blocked on it (a ping
 *   without answer) returns instead of holding its thread.
 * - The offline queue object serialises its own calls; offlineMutex makes the choice between
 *   queueing and sending directly one step with the queueing itself, and admits one flush at a
 *   time.
 * Order: connectGate, then timerMutex, then offlineMutex, then stateMutex.
 */
#include "engine/Diagnostics.h"
#include "QuelvarAccess.h"

#include "engine/Statistics.h"
#include "failsafe/OfflineQueue.h"
#include "engine/ServerList.h"
#include "util/TimeoutInternal.h"
#include "util/XmlUtil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The timer's second user pointer points to one of these.
int QVTYPE_PING = 0;
int QVTYPE_POLL = 1;
// Pinging and polling have been switched off while the timer thread was busy: the thread stops
// itself at its next cycle, so that no application thread has to wait for it.
int QVTYPE_NONE = 2;

const long kDefaultPingInterval = 10000;
const long kDefaultRetries = -1;
const long kDefaultDelay = 5000;
const long kDefaultResponseTimeout = 2147483647L;
const long kDefaultConnectTimeout = 10000;
const long kDefaultOfflineMaxEntries = 100000;
const int64_t kDefaultOfflineMaxBytes = 100LL * 1024 * 1024;
const char kQueuedQos[] = "<qos><state id='OK' info='QUEUED'/></qos>";
// Messages sent from the offline queue per database read.
const size_t kFlushBatch = 100;

/*
 * A client object; freed when the last thread using it lets go. It may be interrupted from
 * another thread (freeQuelvarAccess, the disconnect bound): its connection is shut down, so that a
 * ping or login blocked on a silent broker fails at once instead of holding up the interrupter.
 */
struct ClientObject {
    ClientObject(QuelvarAccessUnparsed *p, std::vector<std::string> argText, std::string brokerName)
        : xa(p), args(std::move(argText)), broker(std::move(brokerName)) {}
    ~ClientObject() { freeQuelvarAccessUnparsed(xa); }
    ClientObject(const ClientObject &) = delete;
    ClientObject &operator=(const ClientObject &) = delete;

    // Called by the thread that ran initialize, once it has returned: from then on the
    // connection may be shut down from other threads.
    void initialized() {
        QuelvarConnectionUnparsed *cut = nullptr;
        {
            std::lock_guard<std::mutex> lk(mutex);
            conn = xa->connectionP;
            if (interrupted) cut = conn;
        }
        if (cut != nullptr) cut->shutdown(cut);
    }
    void interrupt() {
        QuelvarConnectionUnparsed *cut;
        {
            std::lock_guard<std::mutex> lk(mutex);
            interrupted = true;
            cut = conn;
        }
        // Outside the lock: the shutdown may log through the application's logging function.
        if (cut != nullptr) cut->shutdown(cut);
    }
    bool isInterrupted() {
        std::lock_guard<std::mutex> lk(mutex);
        return interrupted;
    }

    QuelvarAccessUnparsed *xa;
    // The argument vector the client object borrows: the caller's, with the broker to reach in
    // front when a list of brokers is configured.
    std::vector<std::string> args;
    std::vector<const char *> argv;
    std::string broker;  // "host:port" from the list of brokers, or empty
    std::mutex mutex;
    QuelvarConnectionUnparsed *conn = nullptr;  // guarded by mutex: set once initialize returned
    bool interrupted = false;                   // guarded by mutex
};
using ClientRef = std::shared_ptr<ClientObject>;

enum class TimerMode { None, Ping, Poll };

struct StateEvent {
    uint64_t seq;
    QVCONSTATE oldState;
    QVCONSTATE newState;
    QuelvarException exception;
};

/*
 * Admits one reconnect at a time (the application's connect or the timer's poll). A plain
 * mutex and condition variable, so that waits with a time-out stay visible to ThreadSanitizer.
 */
class ConnectGate {
  public:
    bool tryEnter() {
        std::lock_guard<std::mutex> lk(m_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    // timeoutMillis <= 0 waits without limit.
    bool enter(long timeoutMillis) {
        std::unique_lock<std::mutex> lk(m_);
        if (timeoutMillis <= 0) {
            cv_.wait(lk, [&] { return !busy_; });
        } else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMillis), [&] { return !busy_; })) {
            return false;
        }
        busy_ = true;
        return true;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> lk(m_);
            busy_ = false;
        }
        cv_.notify_one();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool busy_ = false;  // guarded by m_
};

// Leaves the gate when it goes out of scope, unless left before.
class GatePass {
  public:
    GatePass(ConnectGate &gate, bool entered) : gate_(gate), entered_(entered) {}
    ~GatePass() { leave(); }
    GatePass(const GatePass &) = delete;
    GatePass &operator=(const GatePass &) = delete;
    bool entered() const { return entered_; }
    void leave() {
        if (entered_) gate_.leave();
        entered_ = false;
    }

  private:
    ConnectGate &gate_;
    bool entered_;
};

struct LogLine {
    QUELVAR_LOG_LEVEL level;
    std::string text;
};

// What an operation still has to do once it has released stateMutex.
struct Effects {
    std::vector<LogLine> logs;
    std::vector<ClientRef> released;  // client objects thrown away; freed last
    // Client objects no longer installed: a call still blocked on one (a ping waiting for a
    // silent broker) is cut off, so nobody waits for it.
    std::vector<ClientRef> discarded;
};

}  // namespace

struct QuelvarAccessInternalStruct {
    std::mutex stateMutex;
    ClientRef client;                       // guarded by stateMutex; QuelvarAccess.connectionP mirrors it
    std::vector<ClientRef> graveyard;       // guarded by stateMutex: dropped inside update functions
    std::deque<StateEvent> events;          // guarded by stateMutex: changes not yet reported
    uint64_t nextEventSeq = 0;              // guarded by stateMutex
    uint64_t deliveredSeq = 0;              // guarded by stateMutex
    bool delivering = false;                // guarded by stateMutex: a thread is reporting changes
    std::thread::id deliverer;              // guarded by stateMutex
    bool listenerCallActive = false;        // guarded by stateMutex
    uint64_t listenerCallVersion = 0;       // guarded by stateMutex: registration the running call uses
    uint64_t listenerVersion = 0;           // guarded by stateMutex: bumped by every registration
    std::condition_variable deliveredCond;  // with stateMutex: a report or a listener call ended

    TimerMode wantMode = TimerMode::None;  // guarded by stateMutex
    long wantInterval = 0;                 // guarded by stateMutex
    std::atomic<uint64_t> wantGen{0};      // bumped under stateMutex with every wanted mode
    std::atomic<uint64_t> appliedGen{0};   // written under timerMutex

    std::mutex timerMutex;
    bool timerThreadExists = false;  // guarded by timerMutex
    bool timerSelfStopped = false;   // guarded by timerMutex: stopped from its callback, still ending
    TimerMode appliedMode = TimerMode::None;  // guarded by timerMutex: what the timer thread runs

    ConnectGate connectGate;                         // one reconnect at a time
    long responseTimeout = kDefaultResponseTimeout;  // set at creation, then read only
    long connectTimeout = kDefaultConnectTimeout;    // set at creation, then read only
    std::atomic<bool> shutdown{false};

    // The client objects a reconnect is building (not installed yet), so that the free can
    // interrupt them.
    std::vector<ClientRef> pending;  // guarded by stateMutex

    // The list of brokers. settingsServers and settingsError are set at creation, then read only.
    std::vector<quelvar::ServerAddress> settingsServers;
    std::string settingsError;                    // why the setting's list was refused, or empty
    std::vector<quelvar::ServerAddress> servers;  // guarded by stateMutex: the list in effect
    size_t serverIndex = 0;                       // guarded by stateMutex: the broker to try next
    bool serverIndexChosen = false;               // guarded by stateMutex
    bool serversRandomize = false;                // set at creation, then read only

    // Backoff of the polls: each failed poll doubles the wait up to delayMax; every wait is drawn
    // within +-delayJitter of it.
    long delayMax = 0;       // guarded by stateMutex: 0 until the first initialize
    double delayJitter = 0;  // guarded by stateMutex
    long currentDelay = 0;   // guarded by stateMutex
    std::mt19937_64 random;  // guarded by stateMutex

    // The offline queue, or null. The pointer is set at creation, then read only; the object
    // serialises its own calls.
    std::unique_ptr<quelvar::OfflineQueue> offline;
    std::string offlineError;  // set at creation: why the offline queue could not be opened
    // Lock order: offlineMutex before stateMutex. Held across the database work of a queued
    // publish, never across a call to the broker.
    std::mutex offlineMutex;
    std::atomic<bool> offlineMode{true};  // new publishes go into the queue (cleared under offlineMutex)
    bool flushing = false;                // guarded by offlineMutex: a thread sends the queued messages

    // Counters shared with every client object this object creates (relaxed atomics, no lock).
    std::shared_ptr<qvengine::ClientStats> stats = std::make_shared<qvengine::ClientStats>();
    bool lostLogin = false;  // guarded by stateMutex: a login was lost since the last one
    // Calls the statistics listener; made at creation, stopped first by the free.
    std::unique_ptr<qvengine::StatisticsTicker> ticker;
};

namespace {

using Internal = QuelvarAccessInternalStruct;

// The object whose timer callback runs on this thread, and the depth of update functions that
// run on this thread (the client object's own threads must not free it).
thread_local QuelvarAccess *tlsTimerOwner = nullptr;
thread_local int tlsUpdateDepth = 0;

struct TimerScope {
    explicit TimerScope(QuelvarAccess *xa) : prev(tlsTimerOwner) { tlsTimerOwner = xa; }
    ~TimerScope() { tlsTimerOwner = prev; }
    QuelvarAccess *prev;
};

std::string formatText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char *fmt, ...) {
    char buf[EXCEPTIONSTRUCT_MESSAGE_LEN + 512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return std::string(buf);
}

std::string stackTrace() {
    char *st = getStackTrace(10);
    std::string s = st != nullptr ? st : "";
    free(st);
    return s;
}

// The one place that fills an error record.
using qvengine::setError;

bool isError(const QuelvarException *ex) {
    return ex != nullptr && ex->errorCode[0] != '\0';
}

void setBoundaryError(QuelvarException *ex, bool outOfMemory) {
    if (outOfMemory)
        setError(ex, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] Out of memory", __FILE__, __LINE__);
    else
        setError(ex, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Unexpected internal failure", __FILE__, __LINE__);
}

void logText(QuelvarAccess *xa, QUELVAR_LOG_LEVEL level, const std::string &text) {
    if (xa->log != nullptr) xa->log(xa->logUserP, xa->logLevel, level, __FILE__, "%s", text.c_str());
}

bool traceOn(const QuelvarAccess *xa) {
    return xa->logLevel >= QUELVAR_LOG_TRACE;
}

bool isFailSafe(long retries) {
    return retries == -1 || retries > 0;
}

// Caller holds stateMutex.
void wantTimer(Internal &g, TimerMode mode, long interval) {
    g.wantMode = mode;
    g.wantInterval = interval;
    g.wantGen.fetch_add(1);
}

// Caller holds stateMutex.
void installClient(QuelvarAccess *xa, Internal &g, const ClientRef &client) {
    g.client = client;
    xa->connectionP = client ? client->xa : nullptr;
}

/*
 * Caller holds stateMutex. Records the change; it is logged and reported once the lock is gone.
 * broker names the broker of the list that was reached (empty without a list): the INFO line
 * and the message of the listener's record say it for the changes a success causes.
 */
void changeConnectionStateTo(QuelvarAccess *xa, Internal &g, QVCONSTATE newState, const QuelvarException *ex,
                             Effects &eff, const std::string &broker = std::string()) {
    const QVCONSTATE oldState = xa->connnectionState;
    xa->connnectionState = newState;
    if (oldState == QVCONSTATE_LOGGEDINALIVE && newState != QVCONSTATE_LOGGEDINALIVE) g.lostLogin = true;
    if (newState == QVCONSTATE_LOGGEDINALIVE && oldState != QVCONSTATE_LOGGEDINALIVE && g.lostLogin) {
        g.lostLogin = false;
        if (qvengine::statisticsCounting()) qvengine::ClientStats::add(g.stats->reconnects, 1);
    }
    // Publishes are queued from the moment the client is not logged in; the flush after the next
    // login switches them back to direct sending.
    if (newState != QVCONSTATE_LOGGEDINALIVE) g.offlineMode.store(true);
    if (oldState == newState) return;
    StateEvent ev;
    ev.seq = ++g.nextEventSeq;
    ev.oldState = oldState;
    ev.newState = newState;
    if (ex != nullptr)
        ev.exception = *ex;
    else
        initializeQuelvarException(&ev.exception);
    if (isError(ex)) {
        eff.logs.push_back(
            {QUELVAR_LOG_WARN, formatText("New connectionState=%s, errorCode=%s message=%s",
                                          connectionStateToStr(newState), ex->errorCode, ex->message)});
    } else if (broker.empty()) {
        eff.logs.push_back(
            {QUELVAR_LOG_INFO, formatText("Transition connectionState %s to %s",
                                          connectionStateToStr(oldState), connectionStateToStr(newState))});
    } else {
        eff.logs.push_back({QUELVAR_LOG_INFO, formatText("Transition connectionState %s to %s, broker %s",
                                                         connectionStateToStr(oldState),
                                                         connectionStateToStr(newState), broker.c_str())});
        snprintf(ev.exception.message, sizeof(ev.exception.message), "%s broker %s",
                 newState == QVCONSTATE_LOGGEDINALIVE ? "Logged in to" : "Connected to", broker.c_str());
    }
    g.events.push_back(ev);
}

void onPingPollTimeout(Timeout *timeout, void *userData, void *userData2);

/*
 * Caller holds timerMutex (and no other lock of the object). False when the timer thread cannot
 * apply the mode itself because it has already stopped itself: the thread that asked for the new
 * mode applies it (after joining the ending timer thread).
 */
bool applyTimerMode(QuelvarAccess *xa, Internal &g, TimerMode mode, long interval, bool onTimer) {
    Timeout *t = xa->pingPollTimer;
    if (t == nullptr || g.shutdown.load()) return true;
    void *type = mode == TimerMode::Ping ? &QVTYPE_PING : &QVTYPE_POLL;
    if (onTimer) {
        if (g.timerSelfStopped) return false;
        // Inside the callback: new data apply to the next cycle, a stop ends the thread after it.
        if (mode == TimerMode::None) {
            t->setTimeoutListener(t, onPingPollTimeout, 0, xa, &QVTYPE_POLL);
            g.timerSelfStopped = true;
        } else {
            t->setTimeoutListener(t, onPingPollTimeout, interval, xa, type);
        }
        g.appliedMode = mode;
        return true;
    }
    // An application thread never joins a timer thread that may be inside a ping or poll (it
    // could be blocked on the network for as long as the broker likes). A running timer gets the
    // new data and a fresh cycle, so that the first poll comes `delay` after the loss (and the
    // first ping `pingInterval` after the login), not at the end of the running cycle; one that
    // is to stop stops itself at once when it is idle, or after the callback in progress.
    if (g.timerThreadExists && g.timerSelfStopped) {
        // It has stopped itself at the end of its last callback and is ending: the join is short.
        t->setTimeoutListener(t, onPingPollTimeout, 0, xa, &QVTYPE_POLL);
        g.timerThreadExists = false;
        g.timerSelfStopped = false;
        g.appliedMode = TimerMode::None;
    }
    if (mode == TimerMode::None) {
        if (g.timerThreadExists) {
            t->setTimeoutListener(t, onPingPollTimeout, 1, xa, &QVTYPE_NONE);
            timeoutRestartCycle(t);
        }
        g.appliedMode = TimerMode::None;
        return true;
    }
    const bool switching = g.appliedMode != mode;
    g.appliedMode = mode;
    const int rc = t->setTimeoutListener(t, onPingPollTimeout, interval, xa, type);
    if (g.timerThreadExists) {
        if (switching) timeoutRestartCycle(t);
        return true;
    }
    if (rc == 0 || rc == -1) {
        g.timerThreadExists = true;
    } else {
        logText(xa, QUELVAR_LOG_ERROR,
                formatText("Starting the PingPollTimer thread failed with error number %d", rc));
    }
    return true;
}

/*
 * Brings the timer in line with the mode the state machine wants. On the timer thread this is
 * done once, when the callback ends (final), and only when no other thread is at it: that thread
 * sees the newer wish when it re-checks after unlocking.
 */
void syncTimer(QuelvarAccess *xa, bool final) {
    Internal &g = *xa->internalP;
    const bool onTimer = tlsTimerOwner == xa;
    if (onTimer && !final) return;
    while (g.appliedGen.load() != g.wantGen.load()) {
        std::unique_lock<std::mutex> tl(g.timerMutex, std::defer_lock);
        if (onTimer) {
            if (!tl.try_lock()) return;
        } else {
            tl.lock();
        }
        for (;;) {
            TimerMode mode;
            long interval;
            uint64_t gen;
            {
                std::lock_guard<std::mutex> sl(g.stateMutex);
                mode = g.wantMode;
                interval = g.wantInterval;
                gen = g.wantGen.load();
            }
            if (gen == g.appliedGen.load()) break;
            if (!applyTimerMode(xa, g, mode, interval, onTimer)) return;
            g.appliedGen.store(gen);
        }
    }
}

/*
 * Reports the queued state changes to the listener, in order, without any lock held. A thread
 * that finds another one reporting waits until its own changes are through, except when it is
 * the timer thread (which must never wait for an application thread that may be stopping it).
 */
void deliverEvents(QuelvarAccess *xa) {
    Internal &g = *xa->internalP;
    std::unique_lock<std::mutex> lk(g.stateMutex);
    const uint64_t target = g.nextEventSeq;
    if (g.deliveredSeq >= target) return;
    if (g.delivering) {
        if (g.deliverer == std::this_thread::get_id() || tlsTimerOwner == xa) return;
        g.deliveredCond.wait(lk, [&] { return g.deliveredSeq >= target || g.shutdown.load(); });
        return;
    }
    g.delivering = true;
    g.deliverer = std::this_thread::get_id();
    while (!g.events.empty()) {
        StateEvent ev = g.events.front();
        g.events.pop_front();
        const ConnectionListenerCbFp fp = xa->connectionListenerCbFp;
        void *userData = xa->connectionListenerUserData;
        g.listenerCallActive = true;
        g.listenerCallVersion = g.listenerVersion;
        lk.unlock();
        if (fp != nullptr) {
            try {
                fp(xa, ev.oldState, ev.newState, &ev.exception, userData);
            } catch (...) {
                logText(xa, QUELVAR_LOG_ERROR, "The connection listener threw an exception, ignored");
            }
        }
        lk.lock();
        g.listenerCallActive = false;
        g.deliveredSeq = ev.seq;
        g.deliveredCond.notify_all();
    }
    g.delivering = false;
    g.deliverer = std::thread::id();
}

void drainGraveyard(Internal &g) {
    std::vector<ClientRef> dead;
    {
        std::lock_guard<std::mutex> lk(g.stateMutex);
        dead.swap(g.graveyard);
    }
}

// Everything an operation does after its bookkeeping: log, timer, listener, freeing.
void finish(QuelvarAccess *xa, Effects &eff) {
    Internal &g = *xa->internalP;
    for (ClientRef &c : eff.discarded) {
        c->interrupt();
        eff.released.push_back(std::move(c));
    }
    eff.discarded.clear();
    for (const LogLine &l : eff.logs) logText(xa, l.level, l.text);
    eff.logs.clear();
    syncTimer(xa, false);
    deliverEvents(xa);
    if (tlsUpdateDepth > 0) {
        // On a client object's own update thread: freeing it here would wait for this very thread.
        std::lock_guard<std::mutex> lk(g.stateMutex);
        for (ClientRef &c : eff.released) g.graveyard.push_back(std::move(c));
    } else {
        drainGraveyard(g);
    }
    eff.released.clear();
}

// Hands a reference on: on an update thread it must outlive the update function.
void releaseRef(QuelvarAccess *xa, ClientRef &ref) {
    if (!ref) return;
    if (tlsUpdateDepth > 0) {
        Internal &g = *xa->internalP;
        std::lock_guard<std::mutex> lk(g.stateMutex);
        g.graveyard.push_back(std::move(ref));
    }
    ref.reset();
}

// Caller holds stateMutex. The wait before the next poll: the current backoff delay, drawn
// uniformly within +-delayJitter of it so that many clients of one broker do not return at once.
long nextPollWait(Internal &g) {
    const long base = g.currentDelay > 0 ? g.currentDelay : 1;
    if (g.delayJitter <= 0) return base;
    std::uniform_real_distribution<double> spread(1.0 - g.delayJitter, 1.0 + g.delayJitter);
    const double wait = static_cast<double>(base) * spread(g.random);
    return wait < 1.0 ? 1 : static_cast<long>(wait + 0.5);
}

// Caller holds stateMutex. After a failed poll: the delay doubles, up to delayMax.
void backOff(QuelvarAccess *xa, Internal &g) {
    const long ceiling = g.delayMax > xa->delay ? g.delayMax : xa->delay;
    long next = g.currentDelay > 0 ? g.currentDelay : xa->delay;
    next = next > ceiling / 2 ? ceiling : next * 2;
    g.currentDelay = next;
}

bool isConnectOrInitialize(const char *methodName) {
    return strcmp(methodName, "connect") == 0 || strcmp(methodName, "initialize") == 0;
}

/*
 * The pre-call check. On true the call may go on with *clientOut (which stays empty for connect
 * and initialize when no client object exists).
 */
bool checkArgs(QuelvarAccess *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception,
               ClientRef *clientOut) {
    if (xa == nullptr) {
        const std::string st = stackTrace();
        if (exception == nullptr) {
            printf("[%s:%d] Please provide a valid QuelvarAccess pointer to %s() %s\n", __FILE__, __LINE__,
                   methodName, st.c_str());
        } else {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] Please provide a valid QuelvarAccess pointer to %.16s() %s", __FILE__,
                     __LINE__, methodName, st.c_str());
        }
        return false;
    }
    if (exception == nullptr) {
        const std::string st = stackTrace();
        logText(xa, QUELVAR_LOG_ERROR,
                formatText("[%s:%d] Please provide valid exception pointer to %s() %s", __FILE__, __LINE__,
                           methodName, st.c_str()));
        return false;
    }
    initializeQuelvarException(exception);
    Internal &g = *xa->internalP;
    ClientRef client;
    QVCONSTATE state;
    long retries;
    bool loggedIn;
    {
        std::lock_guard<std::mutex> lk(g.stateMutex);
        client = g.client;
        state = xa->connnectionState;
        retries = xa->retries;
        loggedIn = xa->connectReturnQos != nullptr;
    }
    if (!isConnectOrInitialize(methodName) && !client) {
        if (isFailSafe(retries)) {
            logText(xa, QUELVAR_LOG_WARN,
                    formatText("[%s:%d] We are polling %s", __FILE__, __LINE__, methodName));
        } else {
            const std::string st = stackTrace();
            logText(xa, QUELVAR_LOG_ERROR,
                    formatText("[%s:%d] No valid connectionP pointer %s() %s", __FILE__, __LINE__, methodName,
                               st.c_str()));
        }
        setError(exception, QUELVAR_ERR_NO_CONNECTION,
                 "[%.100s:%d] No connection to quelvar, %s() connectionState=%s", __FILE__, __LINE__,
                 methodName, connectionStateToStr(state));
        return false;
    }
    if (g.shutdown.load() || (checkIsConnected && !loggedIn)) {
        const std::string st = stackTrace();
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] Not connected to quelvar, %s() failed %s",
                 __FILE__, __LINE__, methodName, st.c_str());
        logText(xa, QUELVAR_LOG_WARN, exception->message);
        releaseRef(xa, client);
        return false;
    }
    if (clientOut != nullptr) *clientOut = std::move(client);
    releaseRef(xa, client);
    return true;
}

/*
 * The post-call rule, the only place where states change. `used` is the client object the call
 * went to; `pending` marks one that a reconnect is still building (not installed yet). A rule
 * for a client object that is no longer the installed one changes nothing. loginAnswer, for a
 * successful connect, is taken over as the new connectReturnQos.
 */
bool checkPost(QuelvarAccess *xa, const char *methodName, const ClientRef &used, bool pending,
               QuelvarException *exception, Effects &eff, char *loginAnswer = nullptr) {
    Internal &g = *xa->internalP;
    const bool success = !isError(exception);
    std::lock_guard<std::mutex> lk(g.stateMutex);
    const bool current = pending || (used && g.client == used);
    // Once the free has begun nothing changes any more: no state, no timer, no listener call.
    if (!current || g.shutdown.load()) {
        free(loginAnswer);
        return success;
    }
    const std::string broker = used ? used->broker : std::string();
    if (success) {
        if (strcmp(methodName, "initialize") == 0) {
            changeConnectionStateTo(xa, g, QVCONSTATE_SOCKALIVE, exception, eff, broker);
            return true;
        }
        if (strcmp(methodName, "connect") == 0) {
            g.currentDelay = xa->delay;  // a login ends the backoff
            if (xa->pingInterval > 0) {
                if (xa->connnectionState != QVCONSTATE_LOGGEDINALIVE && xa->logLevel >= QUELVAR_LOG_INFO) {
                    if (broker.empty()) {
                        eff.logs.push_back(
                            {QUELVAR_LOG_INFO,
                             formatText("Connected to quelvar server, pinging now every %ld milli seconds",
                                        xa->pingInterval)});
                    } else {
                        eff.logs.push_back(
                            {QUELVAR_LOG_INFO,
                             formatText("Connected to quelvar server %s, pinging now every %ld "
                                        "milli seconds",
                                        broker.c_str(), xa->pingInterval)});
                    }
                }
                wantTimer(g, TimerMode::Ping, xa->pingInterval);
            } else {
                // Without pinging the timer has nothing to do; left polling it would throw the
                // working connection away on its next cycle.
                wantTimer(g, TimerMode::None, 0);
            }
            if (pending) installClient(xa, g, used);
            ReturnQos *answer = createQuelvarReturnQos(loginAnswer);
            loginAnswer = nullptr;
            if (answer != nullptr) {
                freeQuelvarReturnQos(xa->connectReturnQos);
                xa->connectReturnQos = answer;
            }
        } else if (strcmp(methodName, "disconnect") == 0) {
            // Logged out on purpose: pinging would only start polling and log in again.
            wantTimer(g, TimerMode::None, 0);
        }
        changeConnectionStateTo(xa, g, QVCONSTATE_LOGGEDINALIVE, exception, eff, broker);
        return true;
    }
    free(loginAnswer);
    if (!isFailSafe(xa->retries)) {
        if (xa->logLevel != 0) {
            eff.logs.push_back(
                {QUELVAR_LOG_ERROR,
                 formatText("Lost server connection during %s, giving up as no fail safe mode is "
                            "configured (-dispatch/connection/retries -1).",
                            methodName)});
        }
        wantTimer(g, TimerMode::None, 0);
        if (pending) installClient(xa, g, used);  // the client object stays
        changeConnectionStateTo(xa, g, QVCONSTATE_DEAD, exception, eff);
        return false;
    }
    if (xa->connnectionState != QVCONSTATE_POLLING) {
        if (xa->logLevel >= QUELVAR_LOG_WARN) {
            eff.logs.push_back(
                {QUELVAR_LOG_WARN, formatText("Lost server connection during %s, polling now every "
                                              "%ld milli seconds",
                                              methodName, xa->delay)});
        }
        // The backoff starts afresh after the loss of a login, not when a poll's own login fails.
        if (xa->connnectionState == QVCONSTATE_LOGGEDINALIVE || g.currentDelay <= 0)
            g.currentDelay = xa->delay;
        if (g.client) eff.discarded.push_back(g.client);
        installClient(xa, g, ClientRef());
        changeConnectionStateTo(xa, g, QVCONSTATE_POLLING, exception, eff);
        // After the loss of a logged-in broker the first poll tries the next one of the list
        // (a failed connect has already moved on by itself).
        if (!g.servers.empty() && !isConnectOrInitialize(methodName))
            g.serverIndex = (g.serverIndex + 1) % g.servers.size();
        if (xa->delay > 0)
            wantTimer(g, TimerMode::Poll, nextPollWait(g));
        else
            wantTimer(g, TimerMode::None, 0);
    } else if (g.client == used) {
        eff.discarded.push_back(g.client);
        installClient(xa, g, ClientRef());
    }
    return false;
}

// The settings read at every initialize: the setting, then the connect QoS's <address> attribute.
void readConnectionSettings(QuelvarAccess *xa, const char *connectQos) {
    Properties *p = xa->props;
    long pingInterval = p->getLong(p, "dispatch/connection/pingInterval", kDefaultPingInterval);
    long retries = p->getLong(p, "dispatch/connection/retries", kDefaultRetries);
    long delay = p->getLong(p, "dispatch/connection/delay", kDefaultDelay);
    pingInterval = quelvarExtractAttributeLong(connectQos, "address", "pingInterval", pingInterval);
    retries = quelvarExtractAttributeLong(connectQos, "address", "retries", retries);
    delay = quelvarExtractAttributeLong(connectQos, "address", "delay", delay);
    // Default delayMax = delay and delayJitter 0: the poll delay stays fixed.
    long delayMax = p->getLong(p, "dispatch/connection/delayMax", delay);
    if (delayMax < delay) delayMax = delay;
    double jitter = p->getDouble(p, "dispatch/connection/delayJitter", 0.0);
    if (!(jitter > 0.0)) jitter = 0.0;  // also NaN
    if (jitter > 1.0) jitter = 1.0;
    Internal &g = *xa->internalP;
    std::lock_guard<std::mutex> lk(g.stateMutex);
    xa->pingInterval = pingInterval;
    xa->retries = retries;
    xa->delay = delay;
    g.delayMax = delayMax;
    g.delayJitter = jitter;
    if (g.currentDelay <= 0) g.currentDelay = delay;
}

// Runs the application's update function on a client object's thread; see finish().
bool deliverUpdate(MsgUnitArr *msgUnitArr, void *userData, QuelvarException *exception) {
    QuelvarAccessUnparsed *c = static_cast<QuelvarAccessUnparsed *>(userData);
    const UpdateFp fp = reinterpret_cast<UpdateFp>(c->userFp);
    if (fp == nullptr) return false;
    struct Depth {
        Depth() { ++tlsUpdateDepth; }
        ~Depth() { --tlsUpdateDepth; }
    } depth;
    return fp(msgUnitArr, userData, exception);
}

/*
 * A new client object, made from the caller's argument vector; with a list of brokers, the one
 * broker to reach goes in front (the first setting of a name wins). Null when memory runs out.
 */
ClientRef makeClient(QuelvarAccess *xa, UpdateFp clientUpdateFp, const std::string &broker) {
    std::vector<std::string> args;
    if (!broker.empty()) {
        args.push_back(xa->argc > 0 && xa->argv != nullptr && xa->argv[0] != nullptr ? xa->argv[0]
                                                                                     : "QuelvarAccess");
        args.push_back("-dispatch/connection/servers");
        args.push_back(broker);
        for (int i = 1; i < xa->argc && xa->argv != nullptr; ++i)
            args.push_back(xa->argv[i] != nullptr ? xa->argv[i] : "");
    }
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    // The texts do not move when the vector is moved into the object, so argv stays valid.
    QuelvarAccessUnparsed *raw = broker.empty()
                                     ? getQuelvarAccessUnparsed(xa->argc, xa->argv)
                                     : getQuelvarAccessUnparsed(static_cast<int>(argv.size()), argv.data());
    if (raw == nullptr) return ClientRef();
    qvengine::useAccessStatistics(raw, xa->internalP->stats);
    ClientRef client;
    try {
        client = std::make_shared<ClientObject>(raw, std::move(args), broker);
        client->argv = std::move(argv);
    } catch (...) {
        freeQuelvarAccessUnparsed(raw);
        throw;
    }
    raw->log = xa->log;
    raw->logUserP = xa->logUserP;
    raw->userObject = xa;
    raw->userFp = reinterpret_cast<QuelvarAccessGenericFp>(clientUpdateFp);
    return client;
}

void dropPending(Internal &g, const ClientRef &client) {
    std::lock_guard<std::mutex> lk(g.stateMutex);
    for (auto it = g.pending.begin(); it != g.pending.end(); ++it) {
        if (*it == client) {
            g.pending.erase(it);
            return;
        }
    }
}

/*
 * Creates and initializes a client object when none exists, then logs in with the stored
 * connect QoS. Runs inside connectGate. True when logged in. With a list of brokers, a poll
 * tries the next broker of the list; the application's connect tries them all in turn, from the
 * next one on, until one accepts the connection.
 */
bool quelvarReConnect(QuelvarAccess *xa, UpdateFp clientUpdateFp, QuelvarException *exception, Effects &eff,
                      bool fromPoll) {
    Internal &g = *xa->internalP;
    if (!checkArgs(xa, "initialize", false, exception, nullptr)) return false;
    ClientRef client;
    bool pending = false;
    bool hasQos = false;
    std::string qos;
    std::vector<quelvar::ServerAddress> servers;
    size_t start = 0;
    {
        std::lock_guard<std::mutex> lk(g.stateMutex);
        // Checked inside the gate: an application connect may have logged in since the poll began.
        if (fromPoll && xa->connnectionState != QVCONSTATE_POLLING) return false;
        client = g.client;
        if (client && xa->connnectionState == QVCONSTATE_DEAD) {
            // A kept client object of a lost connection cannot log in again: start afresh.
            eff.released.push_back(client);
            installClient(xa, g, ClientRef());
            client.reset();
        }
        if (xa->connectQos != nullptr && xa->connectQos->qos != nullptr) {
            hasQos = true;
            qos = xa->connectQos->qos;
        }
        if (!client) xa->clientsUpdateFp = clientUpdateFp;
        servers = g.servers;
        start = servers.empty() ? 0 : g.serverIndex % servers.size();
    }
    const size_t n = servers.size();
    size_t reached = start;
    if (!client) {
        const size_t tries = n == 0 || fromPoll ? 1 : n;
        for (size_t k = 0; k < tries; ++k) {
            reached = n == 0 ? 0 : (start + k) % n;
            const std::string broker = n == 0 ? std::string() : servers[reached].text();
            client = makeClient(xa, clientUpdateFp, broker);
            if (!client) {
                setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                         "[%.100s:%d] Creating QuelvarAccessUnparsed failed", __FILE__, __LINE__);
                if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, exception->message);
                return false;
            }
            pending = true;
            {
                std::lock_guard<std::mutex> lk(g.stateMutex);
                g.pending.push_back(client);
            }
            if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "Created QuelvarAccessUnparsed");
            readConnectionSettings(xa, hasQos ? qos.c_str() : nullptr);
            QuelvarAccessUnparsed *raw = client->xa;
            if (g.shutdown.load()) {
                setError(exception, QUELVAR_ERR_NO_CONNECTION,
                         "[%.100s:%d] Not connected to quelvar, freeQuelvarAccess() is in progress", __FILE__,
                         __LINE__);
            } else {
                raw->initialize(raw, clientUpdateFp != nullptr ? deliverUpdate : nullptr, exception);
            }
            client->initialized();
            const bool failed = isError(exception);
            if (n > 0) {
                std::lock_guard<std::mutex> lk(g.stateMutex);
                g.serverIndex = failed ? (reached + 1) % n : reached;
            }
            if (failed && k + 1 < tries && !g.shutdown.load()) {
                logText(xa, QUELVAR_LOG_INFO,
                        formatText("Broker %s of -dispatch/connection/servers did not answer (%s), trying %s",
                                   broker.c_str(), exception->errorCode,
                                   servers[(reached + 1) % n].text().c_str()));
                dropPending(g, client);
                eff.released.push_back(std::move(client));
                initializeQuelvarException(exception);
                continue;
            }
            if (!checkPost(xa, "initialize", client, pending, exception, eff)) {
                dropPending(g, client);
                eff.released.push_back(std::move(client));
                return false;
            }
            if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "initialize() successful");
            break;
        }
    }
    char *response = nullptr;
    if (client->isInterrupted() || g.shutdown.load()) {
        setError(exception, QUELVAR_ERR_NO_CONNECTION,
                 "[%.100s:%d] Not connected to quelvar, freeQuelvarAccess() is in progress", __FILE__,
                 __LINE__);
    } else {
        if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "Invoking connect()");
        response = client->xa->connect(client->xa, hasQos ? qos.c_str() : nullptr,
                                       clientUpdateFp != nullptr ? deliverUpdate : nullptr, exception);
    }
    if (pending && n > 0 && isError(exception)) {
        // The broker took the connection but not the login: the next attempt goes elsewhere.
        std::lock_guard<std::mutex> lk(g.stateMutex);
        g.serverIndex = (reached + 1) % n;
    }
    const bool ok = checkPost(xa, "connect", client, pending, exception, eff, response);
    if (pending) dropPending(g, client);
    eff.released.push_back(std::move(client));
    return ok;
}

bool sameServers(const std::vector<quelvar::ServerAddress> &a, const std::vector<quelvar::ServerAddress> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].host != b[i].host || a[i].port != b[i].port) return false;
    return true;
}

/*
 * Takes the list of brokers in effect for a connect: the "servers" attribute of the QoS's first
 * <address>, else the setting. A bad list is a configuration error before any connection is
 * tried. False with the error filled.
 */
bool useServers(QuelvarAccess *xa, const char *connectQos, QuelvarException *exception) {
    Internal &g = *xa->internalP;
    if (!g.offlineError.empty()) {
        setError(exception, QUELVAR_ERR_CONFIGURATION, "%s", g.offlineError.c_str());
        return false;
    }
    std::vector<quelvar::ServerAddress> list;
    char *attr =
        connectQos != nullptr ? quelvarExtractAttributeValue(connectQos, "address", "servers") : nullptr;
    if (attr != nullptr) {
        std::string error;
        const bool ok = quelvar::parseServerList(attr, &list, &error);
        free(attr);
        if (!ok) {
            setError(exception, QUELVAR_ERR_CONFIGURATION,
                     "[%.100s:%d] The servers attribute of the connect QoS's <address> is refused: %s",
                     __FILE__, __LINE__, error.c_str());
            return false;
        }
    } else if (!g.settingsError.empty()) {
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] -dispatch/connection/servers is refused: %s", __FILE__, __LINE__,
                 g.settingsError.c_str());
        return false;
    } else {
        list = g.settingsServers;
    }
    std::lock_guard<std::mutex> lk(g.stateMutex);
    if (!sameServers(list, g.servers)) {
        g.servers = std::move(list);
        g.serverIndexChosen = false;
    }
    if (!g.serverIndexChosen && !g.servers.empty()) {
        g.serverIndex = 0;
        if (g.serversRandomize) {
            std::uniform_int_distribution<size_t> pick(0, g.servers.size() - 1);
            g.serverIndex = pick(g.random);
        }
        g.serverIndexChosen = true;
    }
    return true;
}

// Waits for a reconnect in progress at most the response time-out.
bool enterForConnect(Internal &g, QuelvarException *exception) {
    if (g.connectGate.enter(g.responseTimeout)) return true;
    setError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
             "[%.100s:%d] connect() waited %ld millis for the reconnect in progress, giving up", __FILE__,
             __LINE__, g.responseTimeout);
    return false;
}

void flushOffline(QuelvarAccess *xa);

/* ---- the operations ---- */

ConnectReturnQos *quelvarConnect(QuelvarAccess *xa, const ConnectQos *connectQos, UpdateFp clientUpdateFp,
                                 QuelvarException *exception) {
    try {
        if (!checkArgs(xa, "connect", false, exception, nullptr)) return nullptr;
        if (connectQos == nullptr) {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                     "[%.100s:%d] Please provide valid argument 'connectQos' to connect()", __FILE__,
                     __LINE__);
            if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, exception->message);
            return nullptr;
        }
        Internal &g = *xa->internalP;
        if (!useServers(xa, connectQos->qos, exception)) {
            logText(xa, QUELVAR_LOG_ERROR, exception->message);
            return nullptr;
        }
        GatePass pass(g.connectGate, enterForConnect(g, exception));
        if (!pass.entered()) return nullptr;
        Qos *stored = createQuelvarQos(connectQos->qos);
        if (stored == nullptr) {
            setBoundaryError(exception, true);
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lk(g.stateMutex);
            freeQuelvarQos(xa->connectQos);
            xa->connectQos = stored;
        }
        Effects eff;
        const bool ok = quelvarReConnect(xa, clientUpdateFp, exception, eff, false);
        pass.leave();
        ConnectReturnQos *result = nullptr;
        if (ok) {
            std::lock_guard<std::mutex> lk(g.stateMutex);
            if (xa->connectReturnQos != nullptr && xa->connectReturnQos->returnQos != nullptr) {
                result = createQuelvarReturnQos(strcpyAlloc(xa->connectReturnQos->returnQos));
            } else {
                result = createQuelvarReturnQos(nullptr);
            }
        }
        finish(xa, eff);
        if (ok && result == nullptr) setBoundaryError(exception, true);
        if (ok) flushOffline(xa);
        return result;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return nullptr;
}

/*
 * The common frame of every operation but connect: pre-call check, the client object's call,
 * post-call rule. Returns the call's result, or discards it and returns failValue.
 */
template <typename Result, typename Call, typename Discard>
Result runCall(QuelvarAccess *xa, const char *name, QuelvarException *exception, Result failValue, Call call,
               Discard discard) {
    try {
        ClientRef client;
        if (!checkArgs(xa, name, true, exception, &client)) return failValue;
        Result r = call(client->xa);
        Effects eff;
        const bool ok = checkPost(xa, name, client, false, exception, eff);
        eff.released.push_back(std::move(client));
        finish(xa, eff);
        if (!ok) {
            discard(r);
            return failValue;
        }
        return r;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return failValue;
}

void discardText(char *p) {
    free(p);
}

// Wraps a text result; a wrapper that cannot be had is an error of its own.
ReturnQos *wrapText(char *text, QuelvarException *exception) {
    if (text == nullptr) return nullptr;
    ReturnQos *r = createQuelvarReturnQos(text);
    if (r == nullptr) setBoundaryError(exception, true);
    return r;
}

ReturnQosArr *wrapArr(QosArr *arr, QuelvarException *exception) {
    if (arr == nullptr) return nullptr;
    ReturnQosArr *r = createQuelvarReturnQosArr(arr);
    if (r == nullptr) setBoundaryError(exception, true);
    return r;
}

const char *keyText(const Key *k) {
    return k != nullptr ? k->key : nullptr;
}
const char *qosText(const Qos *q) {
    return q != nullptr ? q->qos : nullptr;
}

/*
 * Interrupts a client object when a call on it has not returned within the bound, so that the
 * caller gets its answer (an error) whatever the broker does.
 */
class CallBound {
  public:
    CallBound(ClientRef client, long millis) : client_(std::move(client)) {
        if (millis <= 0) return;
        try {
            thread_ = std::thread([this, millis] {
                std::unique_lock<std::mutex> lk(m_);
                if (!cv_.wait_for(lk, std::chrono::milliseconds(millis), [this] { return done_; })) {
                    lk.unlock();
                    client_->interrupt();
                }
            });
        } catch (...) {
            // Without a thread the call is simply not bounded.
        }
    }
    ~CallBound() {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    CallBound(const CallBound &) = delete;
    CallBound &operator=(const CallBound &) = delete;

  private:
    ClientRef client_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;  // guarded by m_
    std::thread thread_;
};

/* disconnect waits for the broker's answer at most the connect time-out. */
bool quelvarDisconnect(QuelvarAccess *xa, const DisconnectQos *disconnectQos, QuelvarException *exception) {
    try {
        ClientRef client;
        if (!checkArgs(xa, "disconnect", true, exception, &client)) return false;
        bool r;
        {
            CallBound bound(client, xa->internalP->connectTimeout);
            r = client->xa->disconnect(client->xa, qosText(disconnectQos), exception);
        }
        Effects eff;
        const bool ok = checkPost(xa, "disconnect", client, false, exception, eff);
        eff.released.push_back(std::move(client));
        finish(xa, eff);
        return ok && r;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return false;
}

char *publishDirect(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    return runCall<char *>(
        xa, "publish", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->publish(c, msgUnit, exception); }, discardText);
}

// Caller holds offlineMutex. Stores the message; the answer says it was queued.
PublishReturnQos *queueMessage(QuelvarAccess *xa, const MsgUnit &unit, QuelvarException *exception) {
    Internal &g = *xa->internalP;
    if (!g.offline->put(unit, exception)) return nullptr;
    if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "publish() stored in the offline queue");
    char *text = strcpyAlloc(kQueuedQos);
    if (text == nullptr) {
        setBoundaryError(exception, true);
        return nullptr;
    }
    return wrapText(text, exception);
}

/*
 * publish with an offline queue: while the client is not logged in (and until the queue has been
 * sent after a login) the message is stored; a direct publish that got no answer is stored too.
 */
PublishReturnQos *publishOrQueue(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    Internal &g = *xa->internalP;
    initializeQuelvarException(exception);
    if (g.shutdown.load()) {
        checkArgs(xa, "publish", true, exception, nullptr);  // reports the shutdown
        return nullptr;
    }
    if (msgUnit == nullptr || msgUnit->key == nullptr) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                 "[%.100s:%d] Please provide a valid argument 'msgUnit' with a key to publish()", __FILE__,
                 __LINE__);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(g.offlineMutex);
        if (g.offlineMode.load()) return queueMessage(xa, *msgUnit, exception);
    }
    char *r = publishDirect(xa, msgUnit, exception);
    if (!isError(exception)) return wrapText(r, exception);
    free(r);
    // An answer of the broker (even a refusal) means the message is not lost; without one it is
    // kept for the next login.
    if (exception->remote != 0 || strncmp(exception->errorCode, "communication.", 14) != 0) return nullptr;
    const QuelvarException lost = *exception;
    initializeQuelvarException(exception);
    std::lock_guard<std::mutex> lk(g.offlineMutex);
    PublishReturnQos *queued = queueMessage(xa, *msgUnit, exception);
    if (queued == nullptr) {
        logText(xa, QUELVAR_LOG_WARN,
                formatText("publish() got no answer (%s) and the offline queue refused the message: %s",
                           lost.errorCode, exception->message));
    }
    return queued;
}

PublishReturnQos *quelvarPublish(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    if (xa != nullptr && exception != nullptr && xa->internalP->offline) {
        try {
            return publishOrQueue(xa, msgUnit, exception);
        } catch (const std::bad_alloc &) {
            setBoundaryError(exception, true);
        } catch (...) {
            setBoundaryError(exception, false);
        }
        return nullptr;
    }
    return wrapText(publishDirect(xa, msgUnit, exception), exception);
}

// The application's done function and its pointer, carried through the client object's
// publishAsync; released by the one call of asyncDone.
struct AsyncDone {
    QuelvarAccessPublishDoneFp done;
    void *userData;
};

void asyncDone(void *userData, const char *returnQos, const QuelvarException *exception) {
    AsyncDone *d = static_cast<AsyncDone *>(userData);
    ReturnQos *answer = nullptr;
    QuelvarException noMemory;
    if (returnQos != nullptr) {
        answer = createQuelvarReturnQos(strcpyAlloc(returnQos));
        if (answer == nullptr) {
            initializeQuelvarException(&noMemory);
            setError(&noMemory, QUELVAR_ERR_OUT_OF_MEMORY,
                     "[%.100s:%d] No memory for the answer of publishAsync()", __FILE__, __LINE__);
            exception = &noMemory;
        }
    }
    d->done(d->userData, answer, exception);
    freeQuelvarReturnQos(answer);
    delete d;
}

bool quelvarPublishAsync(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarAccessPublishDoneFp done,
                         void *doneUserData, QuelvarException *exception) {
    AsyncDone *d = nullptr;
    if (done != nullptr) {
        d = new (std::nothrow) AsyncDone{done, doneUserData};
        if (d == nullptr) {
            if (exception != nullptr) setBoundaryError(exception, true);
            return false;
        }
    }
    bool accepted = false;
    runCall<bool>(
        xa, "publishAsync", exception, false,
        [&](QuelvarAccessUnparsed *c) {
            accepted = c->publishAsync(c, msgUnit, d != nullptr ? asyncDone : nullptr, d, exception);
            return accepted;
        },
        [](bool) {});
    if (!accepted) delete d;  // not taken over: asyncDone never runs
    return accepted;
}

bool quelvarFlush(QuelvarAccess *xa, long timeoutMillis, QuelvarException *exception) {
    try {
        ClientRef client;
        if (!checkArgs(xa, "flush", false, exception, &client)) return false;
        const bool ok = client->xa->flush(client->xa, timeoutMillis, exception);
        Effects eff;
        eff.released.push_back(std::move(client));
        finish(xa, eff);
        return ok;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return false;
}

/*
 * After a login: sends the stored messages oldest first, each removed once the broker has
 * answered it, then lets new publishes go out directly. One thread at a time; a loss stops it and
 * the next login starts over with what is left.
 */
void flushOffline(QuelvarAccess *xa) {
    Internal &g = *xa->internalP;
    if (!g.offline) return;
    {
        std::lock_guard<std::mutex> lk(g.offlineMutex);
        if (g.flushing) return;
        g.flushing = true;
    }
    size_t sent = 0;
    for (;;) {
        std::vector<quelvar::StoredMessage> batch;
        QuelvarException ex;
        initializeQuelvarException(&ex);
        {
            std::lock_guard<std::mutex> lk(g.offlineMutex);
            bool ok = !g.shutdown.load() && g.offline->peek(kFlushBatch, &batch, &ex);
            if (ok && batch.empty()) {
                std::lock_guard<std::mutex> sl(g.stateMutex);
                // Direct sending again only while logged in; a loss meanwhile keeps queueing.
                if (xa->connnectionState == QVCONSTATE_LOGGEDINALIVE && g.client) g.offlineMode.store(false);
            }
            if (!ok || batch.empty()) {
                g.flushing = false;
                if (!ok && isError(&ex)) logText(xa, QUELVAR_LOG_ERROR, ex.message);
                if (ok && sent > 0)
                    logText(xa, QUELVAR_LOG_INFO,
                            formatText("Sent %lu messages of the offline queue",
                                       static_cast<unsigned long>(sent)));
                return;
            }
        }
        for (const quelvar::StoredMessage &m : batch) {
            MsgUnit unit;
            memset(&unit, 0, sizeof(unit));
            unit.key = m.key.c_str();
            unit.content = m.content.data();
            unit.contentLen = m.content.size();
            unit.qos = m.qos.c_str();
            initializeQuelvarException(&ex);
            free(publishDirect(xa, &unit, &ex));
            if (isError(&ex) && strncmp(ex.errorCode, "communication.", 14) == 0) {
                // No answer: the message stays first in line for the next login. The remote flag
                // does not tell: the callback server hands a lost connection to the waiting call as
                // an exception answer, so only the code says that the broker never answered.
                std::lock_guard<std::mutex> lk(g.offlineMutex);
                g.flushing = false;
                return;
            }
            if (isError(&ex)) {
                logText(xa, QUELVAR_LOG_WARN,
                        formatText("The broker refused a message of the offline queue, it is dropped: %s %s",
                                   ex.errorCode, ex.message));
            }
            QuelvarException rex;
            initializeQuelvarException(&rex);
            if (!g.offline->remove(m.id, &rex)) {
                logText(xa, QUELVAR_LOG_ERROR, rex.message);
                std::lock_guard<std::mutex> lk(g.offlineMutex);
                g.flushing = false;
                return;
            }
            ++sent;
        }
    }
}

PublishReturnQosArr *quelvarPublishArr(QuelvarAccess *xa, MsgUnitArr *msgUnitArr,
                                       QuelvarException *exception) {
    QosArr *r = runCall<QosArr *>(
        xa, "publishArr", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->publishArr(c, msgUnitArr, exception); }, freeQosArr);
    return wrapArr(r, exception);
}

void quelvarPublishOneway(QuelvarAccess *xa, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    runCall<int>(
        xa, "publishOneway", exception, 0,
        [&](QuelvarAccessUnparsed *c) {
            c->publishOneway(c, msgUnitArr, exception);
            return 0;
        },
        [](int) {});
}

SubscribeReturnQos *quelvarSubscribe(QuelvarAccess *xa, const SubscribeKey *key, const SubscribeQos *qos,
                                     QuelvarException *exception) {
    char *r = runCall<char *>(
        xa, "subscribe", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->subscribe(c, keyText(key), qosText(qos), exception); },
        discardText);
    return wrapText(r, exception);
}

UnSubscribeReturnQosArr *quelvarUnSubscribe(QuelvarAccess *xa, const UnSubscribeKey *key,
                                            const UnSubscribeQos *qos, QuelvarException *exception) {
    QosArr *r = runCall<QosArr *>(
        xa, "unSubscribe", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->unSubscribe(c, keyText(key), qosText(qos), exception); },
        freeQosArr);
    return wrapArr(r, exception);
}

EraseReturnQosArr *quelvarErase(QuelvarAccess *xa, const EraseKey *key, const EraseQos *qos,
                                QuelvarException *exception) {
    QosArr *r = runCall<QosArr *>(
        xa, "erase", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->erase(c, keyText(key), qosText(qos), exception); },
        freeQosArr);
    return wrapArr(r, exception);
}

MsgUnitArr *quelvarGet(QuelvarAccess *xa, const GetKey *key, const GetQos *qos, QuelvarException *exception) {
    return runCall<MsgUnitArr *>(
        xa, "get", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->get(c, keyText(key), qosText(qos), exception); },
        freeMsgUnitArr);
}

PingReturnQos *quelvarPing(QuelvarAccess *xa, const PingQos *pingQos, QuelvarException *exception) {
    char *r = runCall<char *>(
        xa, "ping", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->ping(c, qosText(pingQos), exception); }, discardText);
    return wrapText(r, exception);
}

bool quelvarIsConnected(QuelvarAccess *xa) {
    if (xa == nullptr) return false;
    Internal &g = *xa->internalP;
    if (g.shutdown.load()) return false;
    std::lock_guard<std::mutex> lk(g.stateMutex);
    return xa->connectReturnQos != nullptr;
}

void quelvarRegisterConnectionListener(QuelvarAccess *xa, ConnectionListenerCbFp cbFp, void *userData) {
    if (xa == nullptr) return;
    Internal &g = *xa->internalP;
    std::unique_lock<std::mutex> lk(g.stateMutex);
    xa->connectionListenerCbFp = cbFp;
    xa->connectionListenerUserData = userData;
    const uint64_t version = ++g.listenerVersion;
    if (g.delivering && g.deliverer == std::this_thread::get_id()) return;
    // The caller may release what the old listener uses once this returns.
    g.deliveredCond.wait(
        lk, [&] { return !g.listenerCallActive || g.listenerCallVersion >= version || g.shutdown.load(); });
}

/* The timer callback: pings while logged in, reconnects while polling. */
void onPingPollTimeout(Timeout *timeout, void *userData, void *userData2) {
    QuelvarAccess *xa = static_cast<QuelvarAccess *>(userData);
    if (xa == nullptr || userData2 == nullptr) return;
    Internal &g = *xa->internalP;
    TimerScope scope(xa);
    try {
        const int type = *static_cast<const int *>(userData2);
        if (traceOn(xa)) {
            char timeStr[64];
            long delay;
            pthread_mutex_lock(&timeout->condition_mutex);
            delay = timeout->timeoutContainer.delay;
            pthread_mutex_unlock(&timeout->condition_mutex);
            logText(xa, QUELVAR_LOG_TRACE,
                    formatText("%s Timeout occurred, timer=%s delay=%ld type=%s\n",
                               getCurrentTimeStr(timeStr, sizeof(timeStr)),
                               timeout->name != nullptr ? timeout->name : "", delay,
                               type == QVTYPE_PING ? "PING" : "POLL"));
        }
        drainGraveyard(g);
        if (type == QVTYPE_NONE) {
            // Switched off while this thread was busy: stop here unless a newer wish came.
            std::unique_lock<std::mutex> tl(g.timerMutex, std::try_to_lock);
            if (tl.owns_lock() && g.appliedMode == TimerMode::None && !g.timerSelfStopped &&
                g.appliedGen.load() == g.wantGen.load()) {
                timeout->setTimeoutListener(timeout, onPingPollTimeout, 0, xa, &QVTYPE_POLL);
                g.timerSelfStopped = true;
            }
        } else if (!g.shutdown.load()) {
            if (type == QVTYPE_PING) {
                QuelvarException ex;
                freeQuelvarReturnQos(xa->ping(xa, nullptr, &ex));
            } else if (type == QVTYPE_POLL) {
                QuelvarException ex;
                initializeQuelvarException(&ex);
                UpdateFp fp;
                long delay;
                bool polling;
                {
                    std::lock_guard<std::mutex> lk(g.stateMutex);
                    fp = xa->clientsUpdateFp;
                    delay = xa->delay;
                    polling = xa->connnectionState == QVCONSTATE_POLLING;
                }
                // A connect of the application may have logged in since this cycle was armed.
                if (polling) {
                    if (traceOn(xa))
                        logText(xa, QUELVAR_LOG_TRACE,
                                formatText("Polling again (every %ld milli seconds)", delay));
                    Effects eff;
                    GatePass pass(g.connectGate, g.connectGate.tryEnter());
                    bool loggedIn = false;
                    if (pass.entered()) {  // otherwise the application's connect is at it
                        loggedIn = quelvarReConnect(xa, fp, &ex, eff, true);
                        pass.leave();
                        if (!loggedIn) {
                            std::lock_guard<std::mutex> lk(g.stateMutex);
                            if (xa->connnectionState == QVCONSTATE_POLLING && xa->delay > 0 &&
                                !g.shutdown.load()) {
                                backOff(xa, g);
                                wantTimer(g, TimerMode::Poll, nextPollWait(g));
                            }
                        }
                    }
                    finish(xa, eff);
                    if (loggedIn) flushOffline(xa);
                }
            }
        }
        deliverEvents(xa);
        syncTimer(xa, true);
    } catch (...) {
        logText(xa, QUELVAR_LOG_ERROR, "PingPollTimer callback failed unexpectedly");
    }
}

/*
 * The settings read once at creation: connect time-out, list of brokers, offline queue. A bad list
 * or a queue that cannot be opened is kept as the configuration error of every connect. False
 * only when memory runs out.
 */
bool configureExtras(QuelvarAccess *xa) {
    Internal &g = *xa->internalP;
    Properties *p = xa->props;
    try {
        const long shortTimeout = p->getLong(p, "plugin/socket/connectTimeout", kDefaultConnectTimeout);
        g.connectTimeout = p->getLong(p, "dispatch/connection/plugin/socket/connectTimeout", shortTimeout);
        std::random_device seed;
        g.random.seed((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ reinterpret_cast<uintptr_t>(xa));
        if (!quelvar::parseServerList(p->getString(p, "dispatch/connection/servers", nullptr),
                                      &g.settingsServers, &g.settingsError)) {
            logText(xa, QUELVAR_LOG_ERROR,
                    formatText("-dispatch/connection/servers is refused: %s", g.settingsError.c_str()));
        }
        g.serversRandomize = p->getBool(p, "dispatch/connection/serversRandomize", false);
        const char *path = p->getString(p, "dispatch/connection/offlineQueue", nullptr);
        if (path != nullptr && path[0] != '\0') {
            const long maxEntries =
                p->getLong(p, "dispatch/connection/offlineQueueMaxEntries", kDefaultOfflineMaxEntries);
            const int64_t maxBytes =
                p->getInt64(p, "dispatch/connection/offlineQueueMaxBytes", kDefaultOfflineMaxBytes);
            QuelvarException ex;
            initializeQuelvarException(&ex);
            if (maxEntries <= 0 || maxEntries > INT32_MAX || maxBytes <= 0) {
                g.offlineError = formatText(
                    "[%.100s:%d] -dispatch/connection/offlineQueueMaxEntries and ...MaxBytes must be above 0",
                    __FILE__, __LINE__);
            } else {
                g.offline =
                    quelvar::OfflineQueue::open(path, static_cast<int32_t>(maxEntries), maxBytes, &ex);
                if (!g.offline) g.offlineError = ex.message;
            }
            if (!g.offlineError.empty()) logText(xa, QUELVAR_LOG_ERROR, g.offlineError);
        }
    } catch (const std::bad_alloc &) {
        return false;
    } catch (...) {
        g.offlineError = "Opening -dispatch/connection/offlineQueue failed unexpectedly";
    }
    return true;
}

const char kPingBlock[] =
    "\n   -dispatch/connection/pingInterval\n                       Pinging every given milliseconds "
    "[10000]\n"
    "                       0 switches pinging off\n   -dispatch/connection/retries\n"
    "                       How often to retry if connection fails (-1 is forever) [-1]\n"
    "                       Set to -1 for failsafe operation";
const char kDelayBlock[] =
    "\n   -dispatch/connection/delay\n                       Delay between connection retries in "
    "milliseconds "
    "[5000]\n                       A delay value > 0 switches fails save mode on, 0 switches it off";

std::string failsafeStatisticsText(QuelvarAccess *xa) {
    Internal &g = *xa->internalP;
    ClientRef client;
    qvengine::StatsGauges gauges;
    {
        std::lock_guard<std::mutex> lk(g.stateMutex);
        client = g.client;
        gauges.connectionState = connectionStateToStr(xa->connnectionState);
    }
    if (client) qvengine::accessGauges(client->xa, &gauges);
    std::string text = qvengine::statisticsJson(*g.stats, gauges, true);
    releaseRef(xa, client);
    return text;
}

char *quelvarStatistics(QuelvarAccess *xa, QuelvarException *exception) {
    if (xa == nullptr || exception == nullptr) {
        if (exception != nullptr)
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] Please provide a valid QuelvarAccess pointer to statistics()", __FILE__,
                     __LINE__);
        else if (xa != nullptr)
            logText(xa, QUELVAR_LOG_ERROR, "Please provide valid exception pointer to statistics()");
        return nullptr;
    }
    if (xa->internalP->shutdown.load()) {
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] statistics() after freeQuelvarAccess()",
                 __FILE__, __LINE__);
        return nullptr;
    }
    initializeQuelvarException(exception);
    try {
        char *text = qvengine::mallocCopy(failsafeStatisticsText(xa));
        if (text == nullptr) setBoundaryError(exception, true);
        return text;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return nullptr;
}

bool quelvarRegisterStatisticsListener(QuelvarAccess *xa, QuelvarAccessStatisticsListener listener,
                                       void *userData) {
    if (xa == nullptr || xa->internalP == nullptr || xa->internalP->shutdown.load()) return false;
    try {
        qvengine::StatisticsTicker::Listener call;
        if (listener != nullptr)
            call = [xa, listener, userData](const char *json) { listener(xa, json, userData); };
        const bool ok = xa->internalP->ticker->setListener(std::move(call));
        if (!ok) logText(xa, QUELVAR_LOG_ERROR, "The thread of the statistics listener could not be started");
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" {

const char *connectionStateToStr(QVCONSTATE state) {
    switch (state) {
        case QVCONSTATE_SOCKALIVE:
            return "SOCKALIVE";
        case QVCONSTATE_POLLING:
            return "POLLING";
        case QVCONSTATE_DEAD:
            return "DEAD";
        case QVCONSTATE_LOGGEDINALIVE:
            return "LOGGEDINALIVE";
        default:
            return "UNDEF";
    }
}

char *QuelvarAccessUsage(char *usage) {
    if (usage == nullptr) return nullptr;
    char lower[QUELVAR_ACCESS_USAGE_LEN];
    lower[0] = '\0';
    quelvarAccessUnparsedUsage(lower);
    lower[QUELVAR_ACCESS_USAGE_LEN - 1] = '\0';
    size_t n = strlen(lower);
    if (n > 1600) n = 1600;
    std::string text;
    try {
        text.assign(lower, n);
        text += ",";
        text += kPingBlock;
        text += kDelayBlock;
    } catch (...) {
        usage[0] = '\0';
        return usage;
    }
    strncpy0(usage, text.c_str(), QUELVAR_ACCESS_FAILSAFE_USAGE_LEN);
    return usage;
}

QuelvarAccess *getQuelvarAccess(int argc, const char **argv) {
    QuelvarAccess *xa = static_cast<QuelvarAccess *>(calloc(1, sizeof(QuelvarAccess)));
    if (xa == nullptr) return nullptr;
    xa->argc = argc;
    xa->argv = argv;
    xa->props = createProperties(argc, argv);
    xa->pingPollTimer = createTimeout("PingPollTimer");
    xa->internalP = new (std::nothrow) QuelvarAccessInternalStruct();
    if (xa->props == nullptr || xa->pingPollTimer == nullptr || xa->internalP == nullptr) {
        freeProperties(xa->props);
        freeTimeout(xa->pingPollTimer);
        delete xa->internalP;
        free(xa);
        return nullptr;
    }
    xa->registerConnectionListener = quelvarRegisterConnectionListener;
    xa->connect = quelvarConnect;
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
    xa->publishAsync = quelvarPublishAsync;
    xa->flush = quelvarFlush;
    xa->statistics = quelvarStatistics;
    xa->registerStatisticsListener = quelvarRegisterStatisticsListener;
    xa->pingInterval = kDefaultPingInterval;
    xa->retries = kDefaultRetries;
    xa->delay = kDefaultDelay;
    xa->connnectionState = QVCONSTATE_UNDEF;
    xa->logLevel = parseLogLevel(xa->props->getString(xa->props, "logLevel", "WARN"));
    xa->log = quelvarDefaultLogging;
    xa->logUserP = nullptr;
    Properties *p = xa->props;
    long responseTimeout = p->getLong(p, "plugin/socket/responseTimeout", kDefaultResponseTimeout);
    xa->internalP->responseTimeout =
        p->getLong(p, "dispatch/connection/plugin/socket/responseTimeout", responseTimeout);
    const long statisticsInterval = p->getLong(p, "dispatch/connection/statisticsInterval", 0);
    xa->internalP->ticker.reset(new (std::nothrow) qvengine::StatisticsTicker(
        statisticsInterval, [xa] { return failsafeStatisticsText(xa); }));
    if (xa->internalP->ticker == nullptr || !configureExtras(xa)) {
        freeQuelvarAccess(xa);
        return nullptr;
    }
    return xa;
}

void freeQuelvarAccess(QuelvarAccess *xa) {
    if (xa == nullptr) {
        char *st = getStackTrace(10);
        printf("[%s:%d] Please provide a valid QuelvarAccess pointer to freeQuelvarAccess() %s\n", __FILE__,
               __LINE__, st != nullptr ? st : "");
        free(st);
        return;
    }
    if (tlsTimerOwner == xa) {
        logText(
            xa, QUELVAR_LOG_ERROR,
            formatText("[%s:%d] freeQuelvarAccess() must not be called from the connection listener on the "
                       "timer thread, ignored",
                       __FILE__, __LINE__));
        return;
    }
    Internal *g = xa->internalP;
    if (g->shutdown.exchange(true)) return;
    xa->isShutdown = true;
    try {
        // No statistics listener call once the free has returned (one under way on another thread
        // ends first).
        if (g->ticker != nullptr) g->ticker->stop();
        ClientRef client;
        std::vector<ClientRef> dead;
        if (traceOn(xa)) {
            void *conP;
            {
                std::lock_guard<std::mutex> lk(g->stateMutex);
                conP = xa->connectionP;
            }
            logText(xa, QUELVAR_LOG_TRACE, formatText("freeQuelvarAccess() conP=%p", conP));
        }
        {
            // A ping or login of the timer thread may be blocked on a broker that does not
            // answer: cutting the connections under it makes it return at once (a connect in
            // progress ends within the connect time-out), so the join below stays short.
            std::vector<ClientRef> inUse;
            {
                std::lock_guard<std::mutex> lk(g->stateMutex);
                if (g->client) inUse.push_back(g->client);
                for (const ClientRef &c : g->pending) inUse.push_back(c);
            }
            for (const ClientRef &c : inUse) c->interrupt();
        }
        {
            // Joins the timer thread: a ping or poll in progress finishes first.
            std::lock_guard<std::mutex> tl(g->timerMutex);
            freeTimeout(xa->pingPollTimer);
            xa->pingPollTimer = nullptr;
        }
        {
            std::lock_guard<std::mutex> lk(g->stateMutex);
            freeQuelvarQos(xa->connectQos);
            xa->connectQos = nullptr;
            freeQuelvarReturnQos(xa->connectReturnQos);
            xa->connectReturnQos = nullptr;
            client = std::move(g->client);
            xa->connectionP = nullptr;
            dead.swap(g->graveyard);
            g->pending.clear();
            g->events.clear();
            g->deliveredCond.notify_all();
        }
        client.reset();
        dead.clear();
    } catch (...) {
        logText(xa, QUELVAR_LOG_ERROR, "freeQuelvarAccess() failed unexpectedly");
    }
    freeProperties(xa->props);
    delete g;
    free(xa);
}

}  // extern "C"
