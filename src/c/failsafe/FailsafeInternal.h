// SPDX-License-Identifier: Apache-2.0
/*
 * FailsafeInternal.h: the state the fail-safe client's modules share. QuelvarAccess.cpp holds the
 * operations, ConnectionStates.cpp the state machine, timer and listener reports, Reconnect.cpp
 * the building of client objects and the list of brokers, OfflinePublish.cpp the offline queue's
 * side of publish. Internal to the library (not installed).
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
#ifndef QUELVAR_FAILSAFE_FAILSAFEINTERNAL_H
#define QUELVAR_FAILSAFE_FAILSAFEINTERNAL_H

#include "QuelvarAccess.h"

#include "engine/Diagnostics.h"
#include "engine/ServerList.h"
#include "client/AccessLink.h"
#include "engine/Statistics.h"
#include "failsafe/OfflineQueue.h"
#include "failsafe/Subscriptions.h"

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

namespace qvfailsafe {

const long kDefaultPingInterval = 10000;
const long kDefaultRetries = -1;
const long kDefaultDelay = 5000;
const long kDefaultResponseTimeout = 2147483647L;
const long kDefaultConnectTimeout = 10000;
const long kDefaultOfflineMaxEntries = 100000;
const int64_t kDefaultOfflineMaxBytes = 100LL * 1024 * 1024;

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
    bool loginAfterLoss;  // QuelvarConnectionChange.loginAfterLoss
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

}  // namespace qvfailsafe

struct QuelvarAccessInternalStruct {
    std::mutex stateMutex;
    qvfailsafe::ClientRef client;  // guarded by stateMutex; QuelvarAccess.connectionP mirrors it
    std::vector<qvfailsafe::ClientRef> graveyard;  // guarded by stateMutex: dropped inside update functions
    std::deque<qvfailsafe::StateEvent> events;     // guarded by stateMutex: changes not yet reported
    uint64_t nextEventSeq = 0;                     // guarded by stateMutex
    uint64_t deliveredSeq = 0;                     // guarded by stateMutex
    bool delivering = false;                       // guarded by stateMutex: a thread is reporting changes
    std::thread::id deliverer;                     // guarded by stateMutex
    bool listenerCallActive = false;               // guarded by stateMutex
    uint64_t listenerCallVersion = 0;       // guarded by stateMutex: registration the running call uses
    uint64_t listenerVersion = 0;           // guarded by stateMutex: bumped by every registration
    std::condition_variable deliveredCond;  // with stateMutex: a report or a listener call ended

    qvfailsafe::TimerMode wantMode = qvfailsafe::TimerMode::None;  // guarded by stateMutex
    long wantInterval = 0;                                         // guarded by stateMutex
    std::atomic<uint64_t> wantGen{0};     // bumped under stateMutex with every wanted mode
    std::atomic<uint64_t> appliedGen{0};  // written under timerMutex

    std::mutex timerMutex;
    bool timerThreadExists = false;  // guarded by timerMutex
    bool timerSelfStopped = false;   // guarded by timerMutex: stopped from its callback, still ending
    qvfailsafe::TimerMode appliedMode =
        qvfailsafe::TimerMode::None;  // guarded by timerMutex: what the timer thread runs

    qvfailsafe::ConnectGate connectGate;                         // one reconnect at a time
    long responseTimeout = qvfailsafe::kDefaultResponseTimeout;  // set at creation, then read only
    long connectTimeout = qvfailsafe::kDefaultConnectTimeout;    // set at creation, then read only
    std::atomic<bool> shutdown{false};

    // The client objects a reconnect is building (not installed yet), so that the free can
    // interrupt them.
    std::vector<qvfailsafe::ClientRef> pending;  // guarded by stateMutex

    // The list of brokers. settingsServers and settingsError are set at creation, then read only.
    std::vector<qvengine::ServerAddress> settingsServers;
    std::string settingsError;                     // why the setting's list was refused, or empty
    std::vector<qvengine::ServerAddress> servers;  // guarded by stateMutex: the list in effect
    size_t serverIndex = 0;                        // guarded by stateMutex: the broker to try next
    bool serverIndexChosen = false;                // guarded by stateMutex
    bool serversRandomize = false;                 // set at creation, then read only

    // Backoff of the polls: each failed poll doubles the wait up to delayMax; every wait is drawn
    // within +-delayJitter of it.
    long delayMax = 0;       // guarded by stateMutex: 0 until the first initialize
    double delayJitter = 0;  // guarded by stateMutex
    long currentDelay = 0;   // guarded by stateMutex
    std::mt19937_64 random;  // guarded by stateMutex

    // The offline queue, or null. The pointer is set at creation, then read only; the object
    // serialises its own calls.
    std::unique_ptr<qvfailsafe::OfflineQueue> offline;
    std::string offlineError;  // set at creation: why the offline queue could not be opened
    // Lock order: offlineMutex before stateMutex. Held across the database work of a queued
    // publish, never across a call to the broker.
    std::mutex offlineMutex;
    std::atomic<bool> offlineMode{true};  // new publishes go into the queue (cleared under offlineMutex)
    bool flushing = false;                // guarded by offlineMutex: a thread sends the queued messages

    // Counters shared with every client object this object creates (relaxed atomics, no lock).
    std::shared_ptr<qvengine::ClientStats> stats = std::make_shared<qvengine::ClientStats>();
    bool lostLogin = false;  // guarded by stateMutex: a login was lost since the last one
    // -dispatch/connection/resubscribe: set at creation, then read only.
    bool resubscribe = false;
    // Updates run on threads of their own (not on the callback thread, which must stay free to
    // read the answers of a replay): set at creation, then read only.
    bool updatesOnOwnThreads = true;
    qvfailsafe::SubscriptionRegistry subscriptions;  // serialises itself
    // Calls the statistics listener; made at creation, stopped first by the free.
    std::unique_ptr<qvengine::StatisticsTicker> ticker;
    // publishAsync calls inside a client object (one may wait there for room): the free ends
    // their waits and then waits for them to leave before it releases this record.
    std::mutex asyncCallsMutex;
    std::condition_variable asyncCallsLeft;  // with asyncCallsMutex
    int asyncCallsInside = 0;                // guarded by asyncCallsMutex
    // The connect QoS's password and every session id given so far: masked in every log line of
    // this object and of its client objects, broker texts included. Locks itself.
    qvengine::SecretMask secrets;
};

namespace qvfailsafe {

using Internal = QuelvarAccessInternalStruct;

// The object whose timer callback runs on this thread, and the depth of update functions that
// run on this thread (the client object's own threads must not free it).
extern thread_local QuelvarAccess *tlsTimerOwner;
extern thread_local int tlsUpdateDepth;

// The one place that fills an error record.
using qvengine::setError;

std::string formatText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string stackTrace();
bool isError(const QuelvarException *ex);
void setBoundaryError(QuelvarException *ex, bool outOfMemory);
void logText(QuelvarAccess *xa, QUELVAR_LOG_LEVEL level, const std::string &text);
bool traceOn(const QuelvarAccess *xa);
bool isFailSafe(long retries);

/* ConnectionStates.cpp */
void wantTimer(Internal &g, TimerMode mode, long interval);
void installClient(QuelvarAccess *xa, Internal &g, const ClientRef &client);
void finish(QuelvarAccess *xa, Effects &eff);
void releaseRef(QuelvarAccess *xa, ClientRef &ref);
long nextPollWait(Internal &g);
void backOff(QuelvarAccess *xa, Internal &g);
bool isConnectOrInitialize(const char *methodName);
bool checkArgs(QuelvarAccess *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception,
               ClientRef *clientOut);
bool checkPost(QuelvarAccess *xa, const char *methodName, const ClientRef &used, bool pending,
               QuelvarException *exception, Effects &eff, char *loginAnswer = nullptr,
               const QuelvarException *report = nullptr);
// A refused login or connect QoS: retrying with the same QoS cannot mend it.
bool isPermanentLoginError(const char *methodName, const QuelvarException *exception);

/* Reconnect.cpp */
bool quelvarReConnect(QuelvarAccess *xa, UpdateFp clientUpdateFp, QuelvarException *exception, Effects &eff,
                      bool fromPoll);
bool useServers(QuelvarAccess *xa, const char *connectQos, QuelvarException *exception);
bool enterForConnect(Internal &g, QuelvarException *exception);
bool configureExtras(QuelvarAccess *xa);

/* Subscriptions.cpp */
// Subscribes the remembered subscriptions again on a client object that has just logged in and is
// not installed yet. False, with the error in exception, when that connection was lost meanwhile;
// failures the broker answered are logged and summed up in report (errorCode empty when none).
bool replaySubscriptions(QuelvarAccess *xa, QuelvarAccessUnparsed *raw, QuelvarException *exception,
                         QuelvarException *report);
// On an update thread: shows each message under the subscription id the application knows and
// returns the update function of its subscription (fallback when it belongs to none).
UpdateFp routeUpdate(QuelvarAccess *xa, MsgUnitArr *arr, UpdateFp fallback);

/* OfflinePublish.cpp */
PublishReturnQos *publishOrQueue(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception);
void flushOffline(QuelvarAccess *xa);

/* QuelvarAccess.cpp */
char *publishDirect(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception);
ReturnQos *wrapText(char *text, QuelvarException *exception);

}  // namespace qvfailsafe

#endif
