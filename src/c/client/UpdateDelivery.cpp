// SPDX-License-Identifier: Apache-2.0
//
// Update delivery of the full client on reused worker threads (leader/followers).
//
// How the threads are kept apart:
// - The callback thread puts each update into the pool's queue. At most one worker is the
//   leader: it is outside the application's code and takes the next queued update. A worker
//   that takes an update stops being the leader and, when more updates wait, first makes another
//   one the leader: the follower that parked last (its stack and caches are warm) or, only when
//   none is parked and every worker is inside the update function, a new thread. A worker that
//   has answered its update takes the next queued one itself (it is awake already, so a burst
//   costs no wake-up per update); with nothing queued it becomes the leader when there is none,
//   and parks as a follower otherwise.
// - So a thread is started only when an update waits, every worker is inside the update function
//   (Pool::inApp: a worker busy with an answer or with the socket's write lock is coming back, so
//   it does not count) and the count is below maxUpdateThreads: the number of threads follows
//   the number of update functions running at once, plus one, and a burst of fast updates cannot
//   breed threads. A blocking update function never holds up the next update for long: the
//   worker that took it handed the lead on first.
// - Back-pressure: the callback thread waits (and so reads nothing from the broker, whose writes
//   then block in TCP) while maxQueuedUpdates updates are queued, or while every one of
//   maxUpdateThreads workers is inside the update function.
// - Pool::m guards the queue, the per-key backlog, the parked followers, the leader, the counts,
//   the stop flag and every Worker::woken and Worker::signalled. It is held only for that
//   bookkeeping: never while an update function, a send to the broker or a log line runs, and
//   never while a thread starts.
// - A worker owns the update it runs (its Job) from the moment it takes it out of the queue; the
//   Job keeps the access object alive (host.retain) until the answer is out and threadCounter
//   has been decremented, so a parked worker never refers to the access object at all.
// - A queued Job holds what the answer needs and nothing more (request id, whether it is oneway,
//   the session id shared by the updates of one session): a burst held back by a slow function
//   costs little more than the received messages themselves.
// - The Pool is shared by the UpdateDelivery (the access object's hold) and every worker. When
//   the access object goes, it stops the pool: parked workers end at once, busy ones once the
//   queue is empty. Whoever lets go last frees the Pool, so a worker still ending never sees
//   freed memory.
// - With orderedByKey, a key with an update queued or being delivered is in Pool::keys; later
//   updates of that key wait in its backlog. The worker that delivered one moves the next of its
//   key to the end of the queue, so a busy key cannot starve the others.

#include "client/UpdateDeliveryInternal.h"

#include "engine/Diagnostics.h"
#include "socket/quelvarSocketInternal.h"
#include "util/XmlUtil.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvdelivery {

namespace {

using Access = QuelvarAccessUnparsed;

constexpr const char *kOkQos = QUELVAR_UPDATE_OK_QOS;
constexpr const char *kUpdateErrorCode = "user.update.error";
constexpr long kDefaultIdleMillis = 60000;
constexpr long kDefaultMaxThreads = 64;
constexpr long kDefaultMaxQueued = 10000;

std::atomic<UpdateThreadStart> gThreadStart{nullptr};

// The access object whose update function runs on this thread in a counted delivery (a worker or
// the fallback on the callback thread), so that a free from inside it does not wait for itself.
thread_local const Access *tlsDelivering = nullptr;

#define UD_LOG(host, xa, lvl, ...)                                                                \
    do {                                                                                          \
        if ((xa)->log != nullptr) (host).log((xa), (xa)->logLevel, (lvl), __FILE__, __VA_ARGS__); \
    } while (0)
#define UD_TRACE(host, xa, ...)                                                                    \
    do {                                                                                           \
        if ((xa)->logLevel >= QUELVAR_LOG_TRACE) UD_LOG(host, xa, QUELVAR_LOG_TRACE, __VA_ARGS__); \
    } while (0)

using qvengine::setError;

// One update on its way to a worker: the array and what its answer echoes.
struct Job {
    Access *xa = nullptr;
    MsgUnitArr *arr = nullptr;
    CallbackServerUnparsed *cb = nullptr;        // its send operations answer the broker
    std::shared_ptr<const std::string> session;  // the secret session id of the call
    std::string requestId;
    std::string key;  // orderedByKey only: the key oid the update is ordered under
    bool oneway = false;
    bool autoAcked = false;  // the callback thread has answered already
};

struct Pool;

struct Worker {
    std::shared_ptr<Pool> pool;
    std::condition_variable wake;  // made the leader, an update is queued (as leader), or the pool stops
    bool woken = false;            // guarded by Pool::m: taken off the parked list as the new leader
    bool signalled = false;        // guarded by Pool::m: woken for queued work while it waits as the leader
};

// What the thread that made a new leader does once it has unlocked: wake the follower it took
// off the parked list, or start the worker it reserved. Both come after the unlock, so that the
// woken worker does not run only to wait for the lock.
struct Spare {
    std::shared_ptr<Worker> wake;
    std::shared_ptr<Worker> reserved;  // counted in Pool::workers already
};

struct Pool : std::enable_shared_from_this<Pool> {
    UpdateDeliveryHost host{};
    int maxThreads = static_cast<int>(kDefaultMaxThreads);  // 0: no limit
    long maxQueued = kDefaultMaxQueued;                     // 0: no bound
    long idleMillis = kDefaultIdleMillis;
    bool ordered = false;

    mutable std::mutex m;
    std::condition_variable room;                 // the callback thread waits here for back-pressure to ease
    std::condition_variable changed;              // a worker stopped waiting for work or ended (for stop)
    std::deque<std::unique_ptr<Job>> queue;       // guarded by m
    std::vector<std::shared_ptr<Worker>> parked;  // guarded by m; the last one parked last
    std::shared_ptr<Worker> leaderWaiting;        // guarded by m; the leader while it waits for work
    bool hasLeader = false;  // guarded by m; a worker (starting, woken or waiting) takes the next update
    int workers = 0;         // guarded by m; alive or being started
    // Workers inside the update function: raised under m when a worker takes an update, lowered
    // without it as soon as the function returns, so that a worker busy with the answer (or
    // waiting for the socket's write lock) never counts as one that may block for long.
    std::atomic<int> inApp{0};
    long queued = 0;               // guarded by m; in the queue and in every key's backlog
    bool stopped = false;          // guarded by m
    bool producerWaiting = false;  // guarded by m; the callback thread waits on room
    int peakWorkers = 0;           // guarded by m
    long peakQueued = 0;           // guarded by m
    std::unordered_map<std::string, std::deque<std::unique_ptr<Job>>> keys;  // guarded by m; orderedByKey

    // Session id of the last update; the dispatching thread only (one dispatch at a time).
    std::shared_ptr<const std::string> lastSession;

    void wakeProducerLocked() {
        if (producerWaiting) room.notify_one();
    }
    void countQueuedLocked() {
        ++queued;
        peakQueued = std::max(peakQueued, queued);
    }
};

}  // namespace

struct UpdateDelivery {
    Access *xa;
    std::shared_ptr<Pool> pool;
};

namespace {

void setResponseQos(MsgUnitArr *arr, const char *qos) {
    for (size_t i = 0; i < arr->len; ++i) {
        std::free(arr->msgUnitArr[i].responseQos);
        arr->msgUnitArr[i].responseQos = strcpyAlloc(qos);
    }
}

// An acknowledgement built only from the automatic return QoS, so that it never reads what the
// update function may change in the delivered array at the same time.
MsgUnitArr *newAckArr(size_t len) {
    MsgUnitArr *ack = static_cast<MsgUnitArr *>(std::calloc(1, sizeof(MsgUnitArr)));
    if (ack == nullptr) return nullptr;
    if (len > 0) {
        ack->msgUnitArr = static_cast<MsgUnit *>(std::calloc(len, sizeof(MsgUnit)));
        if (ack->msgUnitArr == nullptr) {
            std::free(ack);
            return nullptr;
        }
        ack->len = len;
        setResponseQos(ack, kOkQos);
    }
    return ack;
}

// The application's function never takes a library thread down: a C++ exception thrown through
// it becomes an exception answer, as a false result with an error code would.
bool callUpdateFunction(Access *xa, MsgUnitArr *arr, QuelvarException *exception, bool counted) {
    const Access *outer = tlsDelivering;
    if (counted) tlsDelivering = xa;
    bool ok = false;
    try {
        ok = xa->clientsUpdateFp(arr, xa, exception);
    } catch (...) {
        ok = false;
        setError(exception, kUpdateErrorCode, "[%.100s:%d] The update function threw an exception", __FILE__,
                 __LINE__);
    }
    tlsDelivering = outer;
    return ok;
}

void defaultHandler(const UpdateDeliveryHost &host, Access *xa, MsgUnitArr *arr,
                    const SocketDataHolder *holder) {
    // The request id came from the network: shown only as far as it is one.
    QuelvarShownText id;
    const char *shownId = holder != nullptr ? quelvarShownRequestId(holder->requestId, &id) : "";
    for (size_t i = 0; i < arr->len; ++i) {
        MsgUnit *unit = &arr->msgUnitArr[i];
        UD_LOG(host, xa, QUELVAR_LOG_INFO,
               "CALLBACK update() default handler: Asynchronous message update arrived:%s id=%s, we ignore "
               "it in "
               "this default handler\n",
               unit->key != nullptr ? unit->key : "", shownId);
    }
    setResponseQos(arr, kOkQos);
}

// The key an update is ordered under: the oid of its first message's key, or the key text itself
// when it names no oid. Updates from the broker carry one message each.
std::string orderKeyOf(const MsgUnitArr *arr) {
    if (arr->len == 0 || arr->msgUnitArr == nullptr || arr->msgUnitArr[0].key == nullptr)
        return std::string();
    const char *key = arr->msgUnitArr[0].key;
    char *oid = quelvarExtractAttributeValue(key, "key", "oid");
    if (oid == nullptr) return std::string(key);
    std::string result(oid);
    std::free(oid);
    return result;
}

// On a worker: delivers one update, answers it and lets go of the access object.
void runJob(const UpdateDeliveryHost &host, Job &job, std::atomic<int> &inApp) {
    Access *xa = job.xa;
    if (xa->logLevel >= QUELVAR_LOG_TRACE)
        UD_LOG(host, xa, QUELVAR_LOG_TRACE,
               "interceptUpdate: Received message and delegated it to a separate thread 0x%lx to deliver",
               get_pthread_id(pthread_self()));
    UD_TRACE(host, xa, "Entering runUpdate()");
    CallbackServerUnparsed *cb = job.cb;
    QuelvarException exception;
    initializeQuelvarException(&exception);
    const bool ok = callUpdateFunction(xa, job.arr, &exception, true);
    inApp.fetch_sub(1);
    if (!job.autoAcked) {
        // The header of the call, rebuilt for the answer, which echoes it.
        SocketDataHolder holder;
        std::memset(&holder, 0, sizeof holder);
        holder.type = MSG_TYPE_INVOKE;
        holder.version = QUELVAR_SOCKET_VERSION;
        strncpy0(holder.requestId, job.requestId.c_str(), sizeof holder.requestId);
        strncpy0(holder.methodName, job.oneway ? "updateOneway" : "update", sizeof holder.methodName);
        if (job.session != nullptr)
            strncpy0(holder.secretSessionId, job.session->c_str(), sizeof holder.secretSessionId);
        cb->sendResponseOrException(ok, cb, &holder, job.arr, &exception);
    } else {
        freeMsgUnitArr(job.arr);
    }
    job.arr = nullptr;
    UD_TRACE(host, xa, "runUpdate: Update thread 0x%lx is exiting", get_pthread_id(pthread_self()));
    __atomic_sub_fetch(&xa->threadCounter, 1, __ATOMIC_SEQ_CST);
    host.release(xa);
}

void *workerMain(void *arg);

int startThread(pthread_t *tid, void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    UpdateThreadStart start = gThreadStart.load();
    rc = start != nullptr ? start(tid, &attr, fn, arg) : pthread_create(tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

// With updates queued and no leader: makes the follower that parked last the leader or, when
// none is parked and the limit allows, reserves a new worker as the leader.
Spare promoteLocked(Pool &pool) {
    Spare spare;
    if (pool.hasLeader || pool.queue.empty()) return spare;
    if (!pool.parked.empty()) {
        spare.wake = std::move(pool.parked.back());
        pool.parked.pop_back();
        spare.wake->woken = true;
        pool.hasLeader = true;
        return spare;
    }
    // A worker that has left the update function comes back for the queue soon: only when every
    // one is inside it may the queue wait for long.
    if (pool.inApp.load() < pool.workers) return spare;
    if (pool.maxThreads > 0 && pool.workers >= pool.maxThreads) return spare;
    spare.reserved = std::make_shared<Worker>();
    spare.reserved->pool = pool.shared_from_this();
    ++pool.workers;
    pool.peakWorkers = std::max(pool.peakWorkers, pool.workers);
    pool.hasLeader = true;
    return spare;
}

// Starts a reserved worker; on failure takes the reservation (and its lead) back and returns the
// error number.
int startReserved(Pool &pool, const std::shared_ptr<Worker> &w) {
    auto *arg = new std::shared_ptr<Worker>(w);
    pthread_t tid;
    const int rc = startThread(&tid, workerMain, arg);
    if (rc == 0) return 0;
    delete arg;
    std::lock_guard<std::mutex> lock(pool.m);
    --pool.workers;
    pool.hasLeader = false;
    pool.wakeProducerLocked();
    return rc;
}

// After the unlock: 0, or the error number of a reserved worker that could not be started.
int actOn(Pool &pool, Spare &spare) {
    if (spare.wake != nullptr) spare.wake->wake.notify_one();
    return spare.reserved != nullptr ? startReserved(pool, spare.reserved) : 0;
}

// Queues an update for the leader, waking it when it waits for work.
// Returns the leader to wake, which the caller wakes once it has unlocked (so that the woken
// leader, on the same CPU, does not preempt it only to wait for the lock): one wake-up per wait,
// so a burst queued before the leader runs costs no system call per update.
std::shared_ptr<Worker> pushLocked(Pool &pool, std::unique_ptr<Job> job) {
    pool.queue.push_back(std::move(job));
    if (pool.leaderWaiting == nullptr || pool.leaderWaiting->signalled) return nullptr;
    pool.leaderWaiting->signalled = true;
    return pool.leaderWaiting;
}

// orderedByKey, after an update of key was delivered: the next of the key joins the queue.
void releaseKeyLocked(Pool &pool, const std::string &key) {
    auto it = pool.keys.find(key);
    if (it == pool.keys.end()) return;
    if (it->second.empty()) {
        pool.keys.erase(it);
        return;
    }
    std::unique_ptr<Job> next = std::move(it->second.front());
    it->second.pop_front();
    std::shared_ptr<Worker> leader = pushLocked(pool, std::move(next));
    if (leader != nullptr) leader->wake.notify_one();  // rare: a worker of this pool holds the lock
}

void *workerMain(void *arg) {
    std::shared_ptr<Worker> self = std::move(*static_cast<std::shared_ptr<Worker> *>(arg));
    delete static_cast<std::shared_ptr<Worker> *>(arg);
    Worker *w = self.get();
    std::shared_ptr<Pool> keep = w->pool;
    Pool &pool = *keep;
    std::unique_lock<std::mutex> lock(pool.m);
    bool leader = true;  // its reservation made it the leader
    for (;;) {
        // A worker that has just answered takes the next queued update itself: it is awake
        // already, and a leader woken for it would arrive later. With nothing queued it leads
        // when nobody does, and parks otherwise.
        if (!leader && pool.queue.empty()) {
            const bool ending = pool.stopped || pool.idleMillis <= 0;
            if (ending) break;
            if (!pool.hasLeader) {
                pool.hasLeader = true;
                leader = true;
                pool.wakeProducerLocked();
            } else {
                w->woken = false;
                pool.parked.push_back(self);
                pool.wakeProducerLocked();
                w->wake.wait_for(lock, std::chrono::milliseconds(pool.idleMillis),
                                 [&] { return w->woken || pool.stopped; });
                if (w->woken) {
                    leader = true;  // the waker took it off the parked list and gave it the lead
                    continue;
                }
                pool.parked.erase(std::find(pool.parked.begin(), pool.parked.end(), self));
                if (pool.stopped) pool.changed.notify_all();
                break;
            }
        }
        if (pool.queue.empty()) {  // the leader waits for work
            if (pool.stopped || pool.idleMillis <= 0) {
                pool.hasLeader = false;
                break;
            }
            pool.leaderWaiting = self;
            // Another worker may take what it was woken for: it then sleeps on, to be woken anew.
            const bool work = w->wake.wait_for(lock, std::chrono::milliseconds(pool.idleMillis), [&] {
                if (!pool.queue.empty() || pool.stopped) return true;
                w->signalled = false;
                return false;
            });
            pool.leaderWaiting.reset();
            if (pool.stopped) pool.changed.notify_all();
            if (!work) {
                pool.hasLeader = false;  // idle too long: the next update makes a new leader
                break;
            }
            continue;
        }
        std::unique_ptr<Job> job = std::move(pool.queue.front());
        pool.queue.pop_front();
        --pool.queued;
        if (leader) {
            leader = false;
            pool.hasLeader = false;
        }
        pool.inApp.fetch_add(1);
        Spare spare = promoteLocked(pool);  // the rest of the queue must not wait for this call
        pool.wakeProducerLocked();
        lock.unlock();
        actOn(pool, spare);  // a thread that cannot be started: the queue waits for a worker
        runJob(pool.host, *job, pool.inApp);
        const std::string key = pool.ordered ? std::move(job->key) : std::string();
        job.reset();
        lock.lock();
        if (pool.ordered) releaseKeyLocked(pool, key);
        pool.wakeProducerLocked();
    }
    --pool.workers;
    pool.wakeProducerLocked();
    pool.changed.notify_all();
    return nullptr;
}

// Whether the callback thread may queue this update now (else it waits: back-pressure).
bool roomLocked(const Pool &pool, const Job &job) {
    if (pool.stopped) return true;
    if (pool.maxQueued > 0 && pool.queued >= pool.maxQueued) return false;
    if (pool.ordered && pool.keys.count(job.key) != 0) return true;  // waits behind its key anyway
    if (pool.maxThreads == 0 || pool.workers < pool.maxThreads) return true;
    return pool.hasLeader || !pool.parked.empty();
}

// Queues the job for a worker; 0 on success, else the error number of the failed thread start,
// with the job still the caller's.
int handOver(Pool &pool, std::unique_ptr<Job> &job) {
    std::unique_lock<std::mutex> lock(pool.m);
    if (!roomLocked(pool, *job)) {
        pool.producerWaiting = true;
        pool.room.wait(lock, [&] { return roomLocked(pool, *job); });
        pool.producerWaiting = false;
    }
    pool.countQueuedLocked();
    if (pool.ordered) {
        auto it = pool.keys.find(job->key);
        if (it != pool.keys.end()) {
            it->second.push_back(std::move(job));  // the worker of this key queues it when done
            return 0;
        }
        pool.keys[job->key];
    }
    Job *mine = job.get();
    std::shared_ptr<Worker> leader = pushLocked(pool, std::move(job));
    Spare spare = promoteLocked(pool);  // none while a leader waits
    if (leader != nullptr) spare.wake = std::move(leader);
    lock.unlock();
    const int rc = actOn(pool, spare);
    if (rc == 0) return 0;
    // No thread: unless a worker has taken the lead by now, the update comes back to the caller.
    lock.lock();
    if (pool.hasLeader) return 0;
    if (!pool.parked.empty()) {
        Spare again = promoteLocked(pool);  // with a follower parked this wakes it, starting none
        lock.unlock();
        actOn(pool, again);
        return 0;
    }
    for (auto it = pool.queue.begin(); it != pool.queue.end(); ++it) {
        if (it->get() == mine) {
            job = std::move(*it);
            pool.queue.erase(it);
            --pool.queued;
            if (pool.ordered) releaseKeyLocked(pool, job->key);
            return rc;
        }
    }
    return 0;  // a worker that left the update function meanwhile has taken it
}

// The secret session id of the call, shared with the previous update when it is the same.
std::shared_ptr<const std::string> sessionOf(Pool &pool, const SocketDataHolder *holder) {
    if (pool.lastSession == nullptr || *pool.lastSession != holder->secretSessionId)
        pool.lastSession = std::make_shared<const std::string>(holder->secretSessionId);
    return pool.lastSession;
}

long settingOf(Properties *props, const char *key, long def) {
    return props != nullptr ? props->getLong(props, key, def) : def;
}

}  // namespace

UpdateDelivery *createUpdateDelivery(Access *xa, const UpdateDeliveryHost &host, Properties *props) {
    try {
        auto delivery = std::make_unique<UpdateDelivery>();
        delivery->xa = xa;
        delivery->pool = std::make_shared<Pool>();
        Pool &pool = *delivery->pool;
        pool.host = host;
        const long maxThreads =
            settingOf(props, "dispatch/callback/plugin/socket/maxUpdateThreads", kDefaultMaxThreads);
        pool.maxThreads = maxThreads > 0 && maxThreads < 1000000 ? static_cast<int>(maxThreads) : 0;
        const long maxQueued =
            settingOf(props, "dispatch/callback/plugin/socket/maxQueuedUpdates", kDefaultMaxQueued);
        pool.maxQueued = maxQueued > 0 ? maxQueued : 0;
        pool.idleMillis =
            settingOf(props, "dispatch/callback/plugin/socket/updateThreadIdleTimeout", kDefaultIdleMillis);
        if (props != nullptr)
            pool.ordered = props->getBool(props, "dispatch/callback/plugin/socket/orderedByKey", false);
        return delivery.release();
    } catch (...) {
        return nullptr;
    }
}

void deliverUpdate(UpdateDelivery *delivery, MsgUnitArr *msgUnitArrP, CallbackServerUnparsed *cb,
                   QuelvarException *exception, SocketDataHolder *holder) {
    Access *xa = delivery->xa;
    const UpdateDeliveryHost &host = delivery->pool->host;
    QuelvarShownText id;  // for a log line: the request id came from the network
    try {
        if (xa->clientsUpdateFp == nullptr) {
            defaultHandler(host, xa, msgUnitArrP, holder);
            cb->sendResponseOrException(true, cb, holder, msgUnitArrP, exception);
            return;
        }
        UD_TRACE(host, xa, "interceptUpdate(): Received message");
        if (!xa->callbackMultiThreaded) {
            const bool ok = callUpdateFunction(xa, msgUnitArrP, exception, false);
            cb->sendResponseOrException(ok, cb, holder, msgUnitArrP, exception);
            return;
        }

        const bool autoAck = xa->lowLevelAutoAck;
        const size_t units = msgUnitArrP->len;  // the array belongs to the worker once handed over
        if (autoAck) setResponseQos(msgUnitArrP, kOkQos);
        int rc = ENOMEM;
        __atomic_add_fetch(&xa->threadCounter, 1, __ATOMIC_SEQ_CST);
        std::unique_ptr<Job> job(new (std::nothrow) Job());
        if (job != nullptr) {
            job->xa = xa;
            job->arr = msgUnitArrP;
            job->cb = cb;
            job->session = sessionOf(*delivery->pool, holder);
            job->requestId = holder->requestId;
            job->oneway = std::strcmp(holder->methodName, "updateOneway") == 0;
            job->autoAcked = autoAck;
            if (delivery->pool->ordered) job->key = orderKeyOf(msgUnitArrP);
            host.retain(xa);
            rc = handOver(*delivery->pool, job);
            if (rc != 0) host.release(xa);  // not the last: the callback thread holds its own reference
        }
        if (rc != 0) {
            // Delivered here instead; the update function sees a clean record, as on a worker.
            UD_LOG(host, xa, QUELVAR_LOG_WARN,
                   "[%.100s:%d] Creating thread failed with error number %d, we deliver the message in the "
                   "same thread",
                   __FILE__, __LINE__, rc);
            initializeQuelvarException(exception);
            const bool ok = callUpdateFunction(xa, msgUnitArrP, exception, true);
            cb->sendResponseOrException(ok, cb, holder, msgUnitArrP, exception);
            __atomic_sub_fetch(&xa->threadCounter, 1, __ATOMIC_SEQ_CST);
            return;
        }
        if (autoAck) {
            exception->errorCode[0] = '\0';
            MsgUnitArr *ack = newAckArr(units);
            if (ack != nullptr)
                cb->sendResponseOrException(true, cb, holder, ack, exception);
            else
                UD_LOG(host, xa, QUELVAR_LOG_ERROR, "No memory to acknowledge update requestId '%s'",
                       quelvarShownRequestId(holder->requestId, &id));
        }
    } catch (...) {
        UD_LOG(host, xa, QUELVAR_LOG_ERROR, "Delivering update requestId '%s' failed",
               quelvarShownRequestId(holder->requestId, &id));
    }
}

void stopUpdateDelivery(UpdateDelivery *delivery, long waitMillis) {
    if (delivery == nullptr) return;
    Pool &pool = *delivery->pool;
    std::unique_lock<std::mutex> lock(pool.m);
    pool.stopped = true;
    for (const std::shared_ptr<Worker> &w : pool.parked) w->wake.notify_one();
    if (pool.leaderWaiting != nullptr) pool.leaderWaiting->wake.notify_one();
    pool.room.notify_all();
    if (waitMillis > 0)
        pool.changed.wait_for(lock, std::chrono::milliseconds(waitMillis),
                              [&] { return pool.parked.empty() && pool.leaderWaiting == nullptr; });
}

void freeUpdateDelivery(UpdateDelivery *delivery) {
    if (delivery == nullptr) return;
    stopUpdateDelivery(delivery, 0);
    delete delivery;
}

bool deliveringUpdateOnThisThread(const Access *xa) {
    return xa != nullptr && tlsDelivering == xa;
}

int updateWorkerCount(const UpdateDelivery *delivery) {
    std::lock_guard<std::mutex> lock(delivery->pool->m);
    return delivery->pool->workers;
}

int idleUpdateWorkerCount(const UpdateDelivery *delivery) {
    const Pool &pool = *delivery->pool;
    std::lock_guard<std::mutex> lock(pool.m);
    return static_cast<int>(pool.parked.size()) + (pool.leaderWaiting != nullptr ? 1 : 0);
}

UpdateQueueFigures updateQueueFigures(const UpdateDelivery *delivery) {
    const Pool &pool = *delivery->pool;
    std::lock_guard<std::mutex> lock(pool.m);
    UpdateQueueFigures f;
    f.queued = pool.queued;
    f.peakQueued = pool.peakQueued;
    f.peakWorkers = pool.peakWorkers;
    return f;
}

void setUpdateThreadStart(UpdateThreadStart start) {
    gThreadStart.store(start);
}

}  // namespace qvdelivery
