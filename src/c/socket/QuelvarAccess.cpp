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
 * Order: connectGate, then timerMutex, then stateMutex.
 */
#include "QuelvarAccess.h"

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
#include <string>
#include <thread>
#include <vector>

namespace {

// The timer's second user pointer points to one of these.
int QVTYPE_PING = 0;
int QVTYPE_POLL = 1;

const long kDefaultPingInterval = 10000;
const long kDefaultRetries = -1;
const long kDefaultDelay = 5000;
const long kDefaultResponseTimeout = 2147483647L;

// A client object; freed when the last thread using it lets go.
struct ClientObject {
    explicit ClientObject(QuelvarAccessUnparsed *p) : xa(p) {}
    ~ClientObject() { freeQuelvarAccessUnparsed(xa); }
    ClientObject(const ClientObject &) = delete;
    ClientObject &operator=(const ClientObject &) = delete;
    QuelvarAccessUnparsed *xa;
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
    std::atomic<bool> shutdown{false};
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
void setError(QuelvarException *ex, const char *code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void setError(QuelvarException *ex, const char *code, const char *fmt, ...) {
    if (ex == nullptr) return;
    ex->remote = 0;
    strncpy0(ex->errorCode, code, EXCEPTIONSTRUCT_ERRORCODE_LEN);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ex->message, EXCEPTIONSTRUCT_MESSAGE_LEN, fmt, ap);
    va_end(ap);
}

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

// Caller holds stateMutex. Records the change; it is logged and reported once the lock is gone.
void changeConnectionStateTo(QuelvarAccess *xa, Internal &g, QVCONSTATE newState, const QuelvarException *ex,
                             Effects &eff) {
    const QVCONSTATE oldState = xa->connnectionState;
    xa->connnectionState = newState;
    if (oldState == newState) return;
    if (isError(ex)) {
        eff.logs.push_back(
            {QUELVAR_LOG_WARN, formatText("New connectionState=%s, errorCode=%s message=%s",
                                          connectionStateToStr(newState), ex->errorCode, ex->message)});
    } else {
        eff.logs.push_back(
            {QUELVAR_LOG_INFO, formatText("Transition connectionState %s to %s",
                                          connectionStateToStr(oldState), connectionStateToStr(newState))});
    }
    StateEvent ev;
    ev.seq = ++g.nextEventSeq;
    ev.oldState = oldState;
    ev.newState = newState;
    if (ex != nullptr)
        ev.exception = *ex;
    else
        initializeQuelvarException(&ev.exception);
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
    // A switch between pinging and polling restarts the timer, so that the first poll comes
    // `delay` after the loss (and the first ping `pingInterval` after the login), not at the end
    // of the running cycle.
    const bool restart = g.timerThreadExists && (g.timerSelfStopped || g.appliedMode != mode);
    if (mode == TimerMode::None || restart) {
        // Joins the timer thread, waiting for a ping or poll in progress.
        if (g.timerThreadExists) t->setTimeoutListener(t, onPingPollTimeout, 0, xa, &QVTYPE_POLL);
        g.timerThreadExists = false;
        g.timerSelfStopped = false;
        g.appliedMode = TimerMode::None;
        if (mode == TimerMode::None) return true;
    }
    g.appliedMode = mode;
    const int rc = t->setTimeoutListener(t, onPingPollTimeout, interval, xa, type);
    if (g.timerThreadExists) return true;  // the running timer takes the data from its next cycle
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
    if (!current) {
        free(loginAnswer);
        return success;
    }
    if (success) {
        if (strcmp(methodName, "initialize") == 0) {
            changeConnectionStateTo(xa, g, QVCONSTATE_SOCKALIVE, exception, eff);
            return true;
        }
        if (strcmp(methodName, "connect") == 0) {
            if (xa->pingInterval > 0) {
                if (xa->connnectionState != QVCONSTATE_LOGGEDINALIVE && xa->logLevel >= QUELVAR_LOG_INFO) {
                    eff.logs.push_back(
                        {QUELVAR_LOG_INFO,
                         formatText("Connected to quelvar server, pinging now every %ld milli seconds",
                                    xa->pingInterval)});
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
        changeConnectionStateTo(xa, g, QVCONSTATE_LOGGEDINALIVE, exception, eff);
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
        if (g.client) eff.released.push_back(g.client);
        installClient(xa, g, ClientRef());
        changeConnectionStateTo(xa, g, QVCONSTATE_POLLING, exception, eff);
        if (xa->delay > 0)
            wantTimer(g, TimerMode::Poll, xa->delay);
        else
            wantTimer(g, TimerMode::None, 0);
    } else if (g.client == used) {
        eff.released.push_back(g.client);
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
    Internal &g = *xa->internalP;
    std::lock_guard<std::mutex> lk(g.stateMutex);
    xa->pingInterval = pingInterval;
    xa->retries = retries;
    xa->delay = delay;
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
 * Creates and initializes a client object when none exists, then logs in with the stored
 * connect QoS. Runs inside connectGate. True when logged in.
 */
bool quelvarReConnect(QuelvarAccess *xa, UpdateFp clientUpdateFp, QuelvarException *exception, Effects &eff,
                      bool fromPoll) {
    Internal &g = *xa->internalP;
    if (!checkArgs(xa, "initialize", false, exception, nullptr)) return false;
    ClientRef client;
    bool pending = false;
    bool hasQos = false;
    std::string qos;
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
    }
    if (!client) {
        QuelvarAccessUnparsed *raw = getQuelvarAccessUnparsed(xa->argc, xa->argv);
        if (raw == nullptr) {
            setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                     "[%.100s:%d] Creating QuelvarAccessUnparsed failed", __FILE__, __LINE__);
            if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, exception->message);
            return false;
        }
        try {
            client = std::make_shared<ClientObject>(raw);
        } catch (...) {
            freeQuelvarAccessUnparsed(raw);
            throw;
        }
        pending = true;
        raw->log = xa->log;
        raw->logUserP = xa->logUserP;
        raw->userObject = xa;
        raw->userFp = reinterpret_cast<QuelvarAccessGenericFp>(clientUpdateFp);
        if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "Created QuelvarAccessUnparsed");
        readConnectionSettings(xa, hasQos ? qos.c_str() : nullptr);
        raw->initialize(raw, clientUpdateFp != nullptr ? deliverUpdate : nullptr, exception);
        if (!checkPost(xa, "initialize", client, pending, exception, eff)) {
            eff.released.push_back(std::move(client));
            return false;
        }
        if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "initialize() successful");
    }
    if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "Invoking connect()");
    char *response = client->xa->connect(client->xa, hasQos ? qos.c_str() : nullptr,
                                         clientUpdateFp != nullptr ? deliverUpdate : nullptr, exception);
    const bool ok = checkPost(xa, "connect", client, pending, exception, eff, response);
    eff.released.push_back(std::move(client));
    return ok;
}

// Waits for a reconnect in progress at most the response time-out.
bool enterForConnect(Internal &g, QuelvarException *exception) {
    if (g.connectGate.enter(g.responseTimeout)) return true;
    setError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
             "[%.100s:%d] connect() waited %ld millis for the reconnect in progress, giving up", __FILE__,
             __LINE__, g.responseTimeout);
    return false;
}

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

bool quelvarDisconnect(QuelvarAccess *xa, const DisconnectQos *disconnectQos, QuelvarException *exception) {
    return runCall<bool>(
        xa, "disconnect", exception, false,
        [&](QuelvarAccessUnparsed *c) { return c->disconnect(c, qosText(disconnectQos), exception); },
        [](bool) {});
}

PublishReturnQos *quelvarPublish(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    char *r = runCall<char *>(
        xa, "publish", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->publish(c, msgUnit, exception); }, discardText);
    return wrapText(r, exception);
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
        if (!g.shutdown.load()) {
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
                    if (pass.entered()) {  // otherwise the application's connect is at it
                        quelvarReConnect(xa, fp, &ex, eff, true);
                        pass.leave();
                    }
                    finish(xa, eff);
                }
            }
        }
        deliverEvents(xa);
        syncTimer(xa, true);
    } catch (...) {
        logText(xa, QUELVAR_LOG_ERROR, "PingPollTimer callback failed unexpectedly");
    }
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
