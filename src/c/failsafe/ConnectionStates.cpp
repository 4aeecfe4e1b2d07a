// SPDX-License-Identifier: Apache-2.0
/*
 * ConnectionStates.cpp: the fail-safe client's state machine: the pre- and post-call rules, the
 * connection states and their reports to the listener, and the ping/poll timer.
 * The threading rules of the object are in FailsafeInternal.h.
 */
#include "failsafe/FailsafeInternal.h"

#include "util/TimeoutInternal.h"

namespace qvfailsafe {

namespace {

// The timer's second user pointer points to one of these.
int QVTYPE_PING = 0;
int QVTYPE_POLL = 1;
// Pinging and polling have been switched off while the timer thread was busy: the thread stops
// itself at its next cycle, so that no application thread has to wait for it.
int QVTYPE_NONE = 2;

struct TimerScope {
    explicit TimerScope(QuelvarAccess *xa) : prev(tlsTimerOwner) { tlsTimerOwner = xa; }
    ~TimerScope() { tlsTimerOwner = prev; }
    QuelvarAccess *prev;
};

}  // namespace

thread_local QuelvarAccess *tlsTimerOwner = nullptr;
thread_local int tlsUpdateDepth = 0;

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
    if (xa->log == nullptr) return;
    try {
        const std::string shown = xa->internalP != nullptr ? xa->internalP->secrets.apply(text) : text;
        xa->log(xa->logUserP, xa->logLevel, level, __FILE__, "%s", shown.c_str());
    } catch (...) {
        // The application's logging function failed: the line is lost, the operation goes on.
    }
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
    const bool afterLoss =
        g.lostLogin && (newState == QVCONSTATE_SOCKALIVE || newState == QVCONSTATE_LOGGEDINALIVE);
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
    ev.loginAfterLoss = afterLoss;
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
                QuelvarConnectionChange change;
                change.exception = ev.exception;
                change.loginAfterLoss = ev.loginAfterLoss;
                fp(xa, ev.oldState, ev.newState, &change.exception, userData);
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
        if (isFailSafe(retries) && state != QVCONSTATE_DEAD) {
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

bool isPermanentLoginError(const char *methodName, const QuelvarException *exception) {
    if (!isError(exception) || strcmp(methodName, "connect") != 0) return false;
    const char *code = exception->errorCode;
    return strncmp(code, "user.security", 13) == 0 || strcmp(code, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC) == 0 ||
           strcmp(code, QUELVAR_ERR_ILLEGAL_ARGUMENT) == 0;
}

/*
 * The post-call rule, the only place where states change. `used` is the client object the call
 * went to; `pending` marks one that a reconnect is still building (not installed yet). A rule
 * for a client object that is no longer the installed one changes nothing. loginAnswer, for a
 * successful connect, is taken over as the new connectReturnQos; report, when given, is the
 * record the listener gets with LOGGEDINALIVE (the re-subscribes that failed).
 */
bool checkPost(QuelvarAccess *xa, const char *methodName, const ClientRef &used, bool pending,
               QuelvarException *exception, Effects &eff, char *loginAnswer, const QuelvarException *report) {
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
            if (used && used->xa != nullptr && used->xa->connectionP != nullptr)
                g.secrets.add(used->xa->connectionP->secretSessionId);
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
        changeConnectionStateTo(xa, g, QVCONSTATE_LOGGEDINALIVE, isError(report) ? report : exception, eff,
                                broker);
        return true;
    }
    free(loginAnswer);
    if (isPermanentLoginError(methodName, exception)) {
        // Polling would be refused the same way every time: stop once, with the broker's reason.
        eff.logs.push_back(
            {QUELVAR_LOG_WARN, formatText("The login was refused (%s), giving up: trying again with the same "
                                          "connect QoS cannot succeed. Call connect() again to retry.",
                                          exception->errorCode)});
        wantTimer(g, TimerMode::None, 0);
        if (g.client) eff.discarded.push_back(g.client);
        installClient(xa, g, ClientRef());
        changeConnectionStateTo(xa, g, QVCONSTATE_DEAD, exception, eff);
        return false;
    }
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

}  // namespace qvfailsafe
