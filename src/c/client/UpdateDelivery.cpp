// SPDX-License-Identifier: Apache-2.0
//
// Update delivery of the full client on reused worker threads.
//
// How the threads are kept apart:
// - The callback thread puts each update into the pool's queue. Workers take updates from the
//   queue in arrival order; a worker that has just answered one takes the next before it goes to
//   sleep, so a burst costs few wake-ups.
// - A blocking update function must never hold up the next update. So whenever the queue holds an
//   update, at least one worker is awake outside the application's code (on its way to the queue):
//   whoever finds none wakes the idle worker that went idle last (its stack and caches are warm),
//   or, when no worker is idle, starts a new one. A new thread is thus started only when every
//   worker is inside the update function. With maxUpdateThreads no more are started: the callback
//   thread then waits on Pool::changed until a worker leaves the update function.
// - Pool::m guards the queue, the idle list, the counts, the stop flag, every Worker::woken and the
//   per-key backlog. It is held only for that bookkeeping: never while an update function, a send
//   to the broker or a log line runs, and never while a thread is being started.
// - A worker owns the update it runs (its Job) from the moment it takes it out of the queue; the
//   Job keeps the access object alive (host.retain) until the answer is out and threadCounter
//   has been decremented, so an idle worker never refers to the access object at all.
// - The Pool is shared by the UpdateDelivery (the access object's hold) and every worker. When
//   the access object goes, it stops the pool: idle workers end at once, busy ones once the queue
//   is empty. Whoever lets go last frees the Pool, so a worker still ending never sees freed memory.
// - With orderedByKey, a key with an update queued or being delivered is in Pool::keys. Later
//   updates of that key wait in its backlog, and the worker that delivered one takes the next in
//   arrival order; updates of other keys go through the queue to other workers meanwhile.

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

namespace quelvar {

namespace {

using Access = QuelvarAccessUnparsed;

constexpr const char *kOkQos = QUELVAR_UPDATE_OK_QOS;
constexpr const char *kUpdateErrorCode = "user.update.error";
constexpr long kDefaultIdleMillis = 60000;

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

// One update on its way to a worker.
struct Job {
    Access *xa;
    MsgUnitArr *arr;
    CallbackServerUnparsed *cb;  // its send operations answer the broker
    QuelvarException exception;
    SocketDataHolder holder;  // header of the update; payload already released
    bool autoAcked;           // the callback thread has answered already
    std::string key;          // orderedByKey only: the key oid the update is ordered under
};

struct Pool;

struct Worker {
    std::shared_ptr<Pool> pool;
    std::condition_variable wake;  // woken was set, or the pool stops
    bool woken = false;            // guarded by Pool::m: taken off the idle list to serve the queue
};

struct Pool : std::enable_shared_from_this<Pool> {
    UpdateDeliveryHost host{};
    int maxThreads = 0;
    long idleMillis = kDefaultIdleMillis;
    bool ordered = false;

    mutable std::mutex m;
    std::condition_variable changed;            // a worker left the update function, went idle or ended
    std::deque<std::unique_ptr<Job>> queue;     // guarded by m
    std::vector<std::shared_ptr<Worker>> idle;  // guarded by m; the last one went idle last
    int workers = 0;                            // guarded by m; alive or being started
    int inUser = 0;                             // guarded by m; inside the update function
    bool stopped = false;                       // guarded by m
    std::unordered_map<std::string, std::deque<std::unique_ptr<Job>>> keys;  // guarded by m; orderedByKey

    // Workers that are neither idle nor inside the update function: they reach the queue soon.
    int awakeLocked() const { return workers - inUser - static_cast<int>(idle.size()); }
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
void runJob(const UpdateDeliveryHost &host, Job &job) {
    Access *xa = job.xa;
    if (xa->logLevel >= QUELVAR_LOG_TRACE)
        UD_LOG(host, xa, QUELVAR_LOG_TRACE,
               "interceptUpdate: Received message and delegated it to a separate thread 0x%lx to deliver",
               get_pthread_id(pthread_self()));
    UD_TRACE(host, xa, "Entering runUpdate()");
    CallbackServerUnparsed *cb = job.cb;
    const bool ok = callUpdateFunction(xa, job.arr, &job.exception, true);
    if (!job.autoAcked) {
        cb->sendResponseOrException(ok, cb, &job.holder, job.arr, &job.exception);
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

// What the thread that found the queue without an awake worker does once it has unlocked: wake
// the idle worker it took off the idle list, or start the worker it reserved. The wake-up comes
// after the unlock, so that the woken worker does not run only to wait for the lock.
struct Spare {
    std::shared_ptr<Worker> wake;
    std::shared_ptr<Worker> reserved;  // counted in Pool::workers already
};

Spare ensureAwakeLocked(Pool &pool) {
    Spare spare;
    if (pool.queue.empty() || pool.awakeLocked() > 0) return spare;
    if (!pool.idle.empty()) {
        spare.wake = std::move(pool.idle.back());
        pool.idle.pop_back();
        spare.wake->woken = true;
        return spare;
    }
    if (pool.maxThreads > 0 && pool.workers >= pool.maxThreads) return spare;
    spare.reserved = std::make_shared<Worker>();
    spare.reserved->pool = pool.shared_from_this();
    ++pool.workers;
    return spare;
}

// Starts a reserved worker; on failure takes the reservation back and returns the error number.
int startReserved(Pool &pool, const std::shared_ptr<Worker> &w) {
    auto *arg = new std::shared_ptr<Worker>(w);
    pthread_t tid;
    const int rc = startThread(&tid, workerMain, arg);
    if (rc == 0) return 0;
    delete arg;
    std::lock_guard<std::mutex> lock(pool.m);
    --pool.workers;
    pool.changed.notify_all();
    return rc;
}

// After the unlock: 0, or the error number of a reserved worker that could not be started.
int actOn(Pool &pool, Spare &spare) {
    if (spare.wake != nullptr) spare.wake->wake.notify_one();
    return spare.reserved != nullptr ? startReserved(pool, spare.reserved) : 0;
}

void *workerMain(void *arg) {
    std::shared_ptr<Worker> self = std::move(*static_cast<std::shared_ptr<Worker> *>(arg));
    delete static_cast<std::shared_ptr<Worker> *>(arg);
    Worker *w = self.get();
    std::shared_ptr<Pool> keep = w->pool;
    Pool &pool = *keep;
    std::unique_lock<std::mutex> lock(pool.m);
    std::string lastKey;
    bool ownsKey = false;  // lastKey is in pool.keys on behalf of this worker
    for (;;) {
        std::unique_ptr<Job> job;
        if (ownsKey) {
            ownsKey = false;
            auto it = pool.keys.find(lastKey);
            if (it != pool.keys.end()) {
                if (!it->second.empty()) {
                    job = std::move(it->second.front());
                    it->second.pop_front();
                } else {
                    pool.keys.erase(it);
                }
            }
        }
        if (job == nullptr && !pool.queue.empty()) {
            job = std::move(pool.queue.front());
            pool.queue.pop_front();
        }
        if (job == nullptr) {
            if (pool.stopped || pool.idleMillis <= 0) break;
            w->woken = false;
            pool.idle.push_back(self);
            pool.changed.notify_all();
            w->wake.wait_for(lock, std::chrono::milliseconds(pool.idleMillis),
                             [&] { return w->woken || pool.stopped; });
            if (w->woken) continue;  // the waker took it off the idle list
            pool.idle.erase(std::find(pool.idle.begin(), pool.idle.end(), self));
            break;
        }
        ++pool.inUser;
        Spare spare = ensureAwakeLocked(pool);  // the rest of the queue must not wait for this call
        if (pool.ordered) lastKey = std::move(job->key);
        lock.unlock();
        actOn(pool, spare);  // a thread that cannot be started: the queue waits for a worker
        runJob(pool.host, *job);
        job.reset();
        lock.lock();
        --pool.inUser;
        ownsKey = pool.ordered;
        pool.changed.notify_all();
    }
    --pool.workers;
    pool.changed.notify_all();
    return nullptr;
}

// Queues the job for a worker; 0 on success, else the error number of the failed thread start,
// with the job still the caller's.
int handOver(Pool &pool, std::unique_ptr<Job> &job) {
    std::unique_lock<std::mutex> lock(pool.m);
    if (pool.ordered) {
        auto it = pool.keys.find(job->key);
        if (it != pool.keys.end()) {
            it->second.push_back(std::move(job));  // the worker of this key delivers it next
            return 0;
        }
    }
    if (pool.maxThreads > 0) {
        const size_t bound = static_cast<size_t>(pool.maxThreads);
        pool.changed.wait(lock, [&] {
            return pool.stopped || (pool.queue.size() < bound &&
                                    (pool.workers < pool.maxThreads || pool.workers - pool.inUser > 0));
        });
    }
    const std::string key = pool.ordered ? job->key : std::string();
    if (pool.ordered) pool.keys[key];
    Job *mine = job.get();
    pool.queue.push_back(std::move(job));
    Spare spare = ensureAwakeLocked(pool);
    lock.unlock();
    const int rc = actOn(pool, spare);
    if (rc == 0) return 0;
    // No thread: unless a worker is there to take it by now, the update comes back to the caller.
    lock.lock();
    if (pool.awakeLocked() > 0) return 0;
    if (!pool.idle.empty()) {
        Spare idleOne = ensureAwakeLocked(pool);  // with a worker idle this wakes it and reserves none
        lock.unlock();
        actOn(pool, idleOne);
        return 0;
    }
    for (auto it = pool.queue.begin(); it != pool.queue.end(); ++it) {
        if (it->get() == mine) {
            job = std::move(*it);
            pool.queue.erase(it);
            if (pool.ordered) pool.keys.erase(key);
            return rc;
        }
    }
    return 0;  // a worker that left the update function meanwhile has taken it
}

}  // namespace

UpdateDelivery *createUpdateDelivery(Access *xa, const UpdateDeliveryHost &host, Properties *props) {
    try {
        auto delivery = std::make_unique<UpdateDelivery>();
        delivery->xa = xa;
        delivery->pool = std::make_shared<Pool>();
        Pool &pool = *delivery->pool;
        pool.host = host;
        if (props != nullptr) {
            const long maxThreads =
                props->getLong(props, "dispatch/callback/plugin/socket/maxUpdateThreads", 0);
            pool.maxThreads = maxThreads > 0 && maxThreads < 1000000 ? static_cast<int>(maxThreads) : 0;
            pool.idleMillis = props->getLong(props, "dispatch/callback/plugin/socket/updateThreadIdleTimeout",
                                             kDefaultIdleMillis);
            pool.ordered = props->getBool(props, "dispatch/callback/plugin/socket/orderedByKey", false);
        }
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
            job->exception = *exception;
            job->holder = *holder;
            job->holder.blob.data = nullptr;
            job->holder.blob.dataLen = 0;
            job->autoAcked = autoAck;
            if (delivery->pool->ordered) job->key = orderKeyOf(msgUnitArrP);
            host.retain(xa);
            rc = handOver(*delivery->pool, job);
            if (rc != 0) host.release(xa);  // not the last: the callback thread holds its own reference
        }
        if (rc != 0) {
            setError(exception, QUELVAR_ERR_TOO_MANY_THREADS,
                     "[%.100s:%d] Creating thread failed with error number %d, we deliver the message in the "
                     "same thread",
                     __FILE__, __LINE__, rc);
            UD_LOG(host, xa, QUELVAR_LOG_ERROR, "%s", exception->message);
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
    for (const std::shared_ptr<Worker> &w : pool.idle) w->wake.notify_one();
    if (waitMillis > 0)
        pool.changed.wait_for(lock, std::chrono::milliseconds(waitMillis), [&] { return pool.idle.empty(); });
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
    std::lock_guard<std::mutex> lock(delivery->pool->m);
    return static_cast<int>(delivery->pool->idle.size());
}

void setUpdateThreadStart(UpdateThreadStart start) {
    gThreadStart.store(start);
}

}  // namespace quelvar
