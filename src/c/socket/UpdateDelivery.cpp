// SPDX-License-Identifier: Apache-2.0
//
// Update delivery of the full client on reused worker threads.
//
// How the threads are kept apart:
// - The callback thread hands each update over in deliverUpdate: to the idle worker that went idle
//   last (its stack and caches are warm), else to a new worker. With a thread limit and every
//   worker busy, the callback thread waits on Pool::changed until a worker goes idle or ends.
// - Pool::m guards the idle list, the worker count, the stop flag, every Worker::job slot and the
//   per-key backlog. It is held only for that bookkeeping: never while an update function, a send
//   to the broker or a log line runs, and never while a thread is being started.
// - A worker owns the update it runs (its Job) from the moment it takes it out of its slot; the
//   Job keeps the access object alive (host.retain) until the answer is out and threadCounter
//   has been decremented, so an idle worker never refers to the access object at all.
// - The Pool is shared by the UpdateDelivery (the access object's hold) and every worker. When
//   the access object goes, it stops the pool: idle workers end at once, busy ones after their
//   updates. Whoever lets go last frees the Pool, so a worker still ending never sees freed memory.
// - With orderedByKey, a key that a worker is delivering is in Pool::keys. Later updates of that
//   key wait in its backlog and the same worker delivers them in arrival order before it goes
//   idle; updates of other keys go to other workers meanwhile.

#include "socket/UpdateDeliveryInternal.h"

#include "engine/Diagnostics.h"
#include "util/XmlUtil.h"
#include "util/helper.h"
#include "util/msgUtil.h"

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
    std::condition_variable wake;  // a job was put into the slot, or the pool stops
    std::unique_ptr<Job> job;      // guarded by Pool::m
    pthread_t tid{};               // guarded by Pool::m; written by the worker itself
};

struct KeyState {
    Worker *worker;                            // the worker delivering this key
    std::deque<std::unique_ptr<Job>> backlog;  // later updates of the key, in arrival order
};

struct Pool : std::enable_shared_from_this<Pool> {
    UpdateDeliveryHost host{};
    int maxThreads = 0;
    long idleMillis = kDefaultIdleMillis;
    bool ordered = false;

    mutable std::mutex m;
    std::condition_variable changed;                 // a worker went idle or ended
    std::vector<Worker *> idle;                      // guarded by m; the last one went idle last
    int workers = 0;                                 // guarded by m; alive, idle or busy
    bool stopped = false;                            // guarded by m
    std::unordered_map<std::string, KeyState> keys;  // guarded by m; orderedByKey only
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
    for (size_t i = 0; i < arr->len; ++i) {
        MsgUnit *unit = &arr->msgUnitArr[i];
        UD_LOG(host, xa, QUELVAR_LOG_INFO,
               "CALLBACK update() default handler: Asynchronous message update arrived:%s id=%s, we ignore "
               "it in "
               "this default handler\n",
               unit->key != nullptr ? unit->key : "", holder != nullptr ? holder->requestId : "");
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

void *workerMain(void *arg) {
    Worker *w = static_cast<Worker *>(arg);
    std::shared_ptr<Pool> pool = w->pool;
    std::unique_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(pool->m);
        w->tid = pthread_self();
        job = std::move(w->job);
    }
    std::unique_lock<std::mutex> lock(pool->m, std::defer_lock);
    for (;;) {
        if (job) {
            std::string key = pool->ordered ? std::move(job->key) : std::string();
            runJob(pool->host, *job);
            job.reset();
            lock.lock();
            if (pool->ordered) {
                auto it = pool->keys.find(key);
                if (it != pool->keys.end()) {
                    if (!it->second.backlog.empty()) {
                        job = std::move(it->second.backlog.front());
                        it->second.backlog.pop_front();
                        lock.unlock();
                        continue;
                    }
                    pool->keys.erase(it);
                }
            }
        } else {
            lock.lock();
        }
        if (pool->stopped || pool->idleMillis <= 0) break;
        pool->idle.push_back(w);
        pool->changed.notify_all();
        w->wake.wait_for(lock, std::chrono::milliseconds(pool->idleMillis),
                         [&] { return w->job != nullptr || pool->stopped; });
        if (w->job != nullptr) {  // the callback thread took this worker off the idle list
            job = std::move(w->job);
            lock.unlock();
            continue;
        }
        for (auto it = pool->idle.begin(); it != pool->idle.end(); ++it) {
            if (*it == w) {
                pool->idle.erase(it);
                break;
            }
        }
        break;
    }
    --pool->workers;
    pool->changed.notify_all();
    lock.unlock();
    delete w;
    return nullptr;
}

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

// Gives the job to a worker and names it in *tid; 0 on success, else the error number of the
// failed thread start, with the job still the caller's.
int handOver(Pool &pool, std::unique_ptr<Job> &job, unsigned long *tid) {
    std::unique_lock<std::mutex> lock(pool.m);
    if (pool.ordered) {
        auto it = pool.keys.find(job->key);
        if (it != pool.keys.end()) {
            *tid = get_pthread_id(it->second.worker->tid);
            it->second.backlog.push_back(std::move(job));
            return 0;
        }
    }
    for (;;) {
        if (!pool.idle.empty()) {
            Worker *w = pool.idle.back();
            pool.idle.pop_back();
            if (pool.ordered) pool.keys[job->key] = KeyState{w, {}};
            w->job = std::move(job);
            *tid = get_pthread_id(w->tid);
            w->wake.notify_one();
            return 0;
        }
        if (pool.maxThreads <= 0 || pool.workers < pool.maxThreads) break;
        pool.changed.wait(lock);
    }
    Worker *w = new Worker();
    w->pool = pool.shared_from_this();
    const std::string key = pool.ordered ? job->key : std::string();
    if (pool.ordered) pool.keys[key] = KeyState{w, {}};
    w->job = std::move(job);
    ++pool.workers;
    lock.unlock();
    pthread_t started;
    const int rc = startThread(&started, workerMain, w);
    lock.lock();
    if (rc == 0) {
        *tid = get_pthread_id(started);
        // Updates queued behind this key name the worker in their trace line. The entry still
        // naming w means w has not ended (it erases the entry first); only this thread creates
        // workers, so no other worker can have taken w's address meanwhile.
        auto it = pool.ordered ? pool.keys.find(key) : pool.keys.end();
        if (it != pool.keys.end() && it->second.worker == w) w->tid = started;
        return 0;
    }
    --pool.workers;
    job = std::move(w->job);
    if (pool.ordered) pool.keys.erase(key);
    pool.changed.notify_all();
    lock.unlock();
    delete w;
    return rc;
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
        unsigned long tid = 0;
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
            rc = handOver(*delivery->pool, job, &tid);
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
        UD_TRACE(host, xa,
                 "interceptUpdate: Received message and delegated it to a separate thread 0x%lx to deliver",
                 tid);
        if (autoAck) {
            exception->errorCode[0] = '\0';
            MsgUnitArr *ack = newAckArr(units);
            if (ack != nullptr)
                cb->sendResponseOrException(true, cb, holder, ack, exception);
            else
                UD_LOG(host, xa, QUELVAR_LOG_ERROR, "No memory to acknowledge update requestId '%s'",
                       holder->requestId);
        }
    } catch (...) {
        UD_LOG(host, xa, QUELVAR_LOG_ERROR, "Delivering update requestId '%s' failed", holder->requestId);
    }
}

void stopUpdateDelivery(UpdateDelivery *delivery, long waitMillis) {
    if (delivery == nullptr) return;
    Pool &pool = *delivery->pool;
    std::unique_lock<std::mutex> lock(pool.m);
    pool.stopped = true;
    for (Worker *w : pool.idle) w->wake.notify_one();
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
