// SPDX-License-Identifier: Apache-2.0
/*
 * Timeout.cpp: the timer thread and its arming, stopping and release.
 *
 * Every field of the record that the owner's threads and the timer thread share (the listener
 * data, running, ready, selfCleanup, threadId and the internal flags) is read and written under
 * condition_mutex; the callback runs with the mutex released. Cycles are timed on the monotonic
 * clock, so setting the wall clock neither stalls the timer nor fires it early.
 *
 * A stop request from another thread clears running, wakes the thread and joins it. A stop
 * request from the callback only marks the timer; the thread detaches itself when the callback
 * has returned, unless another thread has meanwhile started to join it (joinPending), in which
 * case that thread finishes the job. freeTimeout from the callback works the same way, with the
 * thread releasing the record at its very end.
 */
#include "util/Timeout.h"
#include "util/TimeoutInternal.h"

#include "util/helper.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

class MutexLock {
  public:
    explicit MutexLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexLock() {
        if (m_ != nullptr) pthread_mutex_unlock(m_);
    }
    void unlock() {
        pthread_mutex_unlock(m_);
        m_ = nullptr;
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Caller holds condition_mutex.
void resetLocked(Timeout *t) {
    t->threadExists = false;
    t->threadId = pthread_t{};
    t->ready = false;
    t->running = true;
    t->selfCleanup = false;
}

// Caller holds condition_mutex.
bool onTimerThreadLocked(const Timeout *t) {
    return t->threadExists && pthread_equal(pthread_self(), t->threadId);
}

timespec monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Now plus delayMillis; delays beyond about a century are cut there, which keeps the arithmetic
// and the timed wait within range.
timespec deadlineAfter(long delayMillis) {
    constexpr long kMaxSeconds = 100L * 365 * 24 * 3600;
    timespec ts = monotonicNow();
    long seconds = delayMillis / 1000;
    long nanos = (delayMillis % 1000) * 1000000L;
    if (seconds > kMaxSeconds) {
        seconds = kMaxSeconds;
        nanos = 0;
    }
    ts.tv_sec += seconds;
    ts.tv_nsec += nanos;
    if (ts.tv_nsec > 999999999L) {
        ts.tv_nsec -= 1000000000L;
        ts.tv_sec += 1;
    }
    return ts;
}

bool reached(const timespec &now, const timespec &deadline) {
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void releaseRecord(Timeout *t) {
    pthread_cond_destroy(&t->condition_cond);
    pthread_mutex_destroy(&t->condition_mutex);
    free(t->name);
    free(t);
}

void *timerMain(void *arg) {
    Timeout *t = static_cast<Timeout *>(arg);
    MutexLock lock(&t->condition_mutex);
    while (t->running) {
        // The cycle keeps the delay it started with; new listener data apply from the next one.
        const timespec deadline = deadlineAfter(t->timeoutContainer.delay);
        if (!t->ready) {
            t->ready = true;
            pthread_cond_broadcast(&t->condition_cond);  // the arming thread waits for this
        }
        // ready cleared by timeoutRestartCycle: this cycle is dropped and a new one starts with
        // the current data.
        while (t->running && t->ready && !reached(monotonicNow(), deadline)) {
            pthread_cond_timedwait(&t->condition_cond, &t->condition_mutex, &deadline);
        }
        if (!t->running) break;
        if (!t->ready) continue;
        const TimeoutContainer data = t->timeoutContainer;
        pthread_mutex_unlock(&t->condition_mutex);
        if (data.timeoutCbFp != nullptr) data.timeoutCbFp(t, data.userData, data.userData2);
        pthread_mutex_lock(&t->condition_mutex);
    }
    if (t->joinPending) return nullptr;  // the joining thread resets (or releases) the record
    if (t->freeOnExit) {
        while (t->armPending) pthread_cond_wait(&t->condition_cond, &t->condition_mutex);
        if (t->joinPending) return nullptr;
        pthread_detach(pthread_self());
        lock.unlock();
        releaseRecord(t);
        return nullptr;
    }
    if (t->selfCleanup) {
        pthread_detach(pthread_self());
        resetLocked(t);
    }
    return nullptr;
}

/*
 * Stops the timer from a thread other than the timer thread and waits until the thread has
 * ended. Entered with condition_mutex held through lock, which is released on return. Returns
 * true when the callback released the record meanwhile (freeTimeout from inside it): the caller
 * then releases it.
 */
bool stopAndJoin(Timeout *t, MutexLock &lock) {
    while (t->joinPending) pthread_cond_wait(&t->condition_cond, &t->condition_mutex);
    if (!t->threadExists) {
        lock.unlock();
        return false;
    }
    const pthread_t tid = t->threadId;
    t->running = false;
    t->joinPending = true;
    pthread_cond_broadcast(&t->condition_cond);
    lock.unlock();

    pthread_join(tid, nullptr);
    if (t->verbose) printf("Timeout Joined threadId=%lud\n", get_pthread_id(tid));

    MutexLock relock(&t->condition_mutex);
    t->joinPending = false;
    const bool release = t->freeOnExit;
    resetLocked(t);
    pthread_cond_broadcast(&t->condition_cond);  // wakes other stoppers waiting for this join
    return release;
}

int setTimeoutListener(Timeout *t, TimeoutCbFp timeoutCbFp, const long delay, void *userData,
                       void *userData2) {
    if (t == nullptr) return -1;
    MutexLock lock(&t->condition_mutex);
    t->timeoutContainer.delay = delay;
    t->timeoutContainer.userData = userData;
    t->timeoutContainer.userData2 = userData2;
    t->timeoutContainer.timeoutCbFp = timeoutCbFp;

    if (delay <= 0) {
        if (onTimerThreadLocked(t)) {
            if (t->verbose) printf("Timeout Calling setTimeoutListener from timer thread callback\n");
            t->selfCleanup = true;
            t->running = false;
            return 0;
        }
        if (t->verbose) {
            const unsigned long timerId = t->threadExists ? get_pthread_id(t->threadId) : 0;
            printf("Timeout Stopping timer %s threadId=%lud, callingThreadId=%lud\n",
                   t->name != nullptr ? t->name : "", timerId, get_pthread_id(pthread_self()));
        }
        // Stopping in the same critical section as the store keeps the thread from starting a
        // cycle with the stop request's data.
        if (stopAndJoin(t, lock)) releaseRecord(t);
        return 0;
    }

    if (t->threadExists) {
        if (t->verbose) {
            printf("%s\n",
                   "Timeout Warning: Calling setTimeoutListener twice is not reinitializing "
                   "immediately the timer timeout time");
        }
        return -1;
    }
    if (timeoutCbFp == nullptr)
        printf("Timeout Warning: calling setTimeoutListener with 0 callback pointer\n");

    resetLocked(t);
    pthread_t tid;
    const int rc = pthread_create(&tid, nullptr, timerMain, t);
    if (rc != 0) return rc;
    t->threadId = tid;
    t->threadExists = true;

    // Wait for the thread to start its first cycle. It only needs this mutex to say so, so the
    // wait ends as soon as the scheduler runs it; the bound is far above any start-up (a loaded
    // machine can take more than 50 ms), so the warning below means a real stall, not load.
    // armPending keeps a thread that is released from its own callback meanwhile from freeing the
    // record under us.
    t->armPending = true;
    const timespec readyDeadline = deadlineAfter(10000);
    while (!t->ready && t->threadExists && pthread_equal(t->threadId, tid) &&
           !reached(monotonicNow(), readyDeadline)) {
        pthread_cond_timedwait(&t->condition_cond, &t->condition_mutex, &readyDeadline);
    }
    const bool ready = t->ready || !t->threadExists || !pthread_equal(t->threadId, tid);
    t->armPending = false;
    pthread_cond_broadcast(&t->condition_cond);
    lock.unlock();
    if (!ready) printf("Timeout Warning: calling setTimeoutListener is not getting ready\n");
    return rc;
}

}  // namespace

int timeoutRestartCycle(Timeout *timeout) {
    if (timeout == nullptr) return -1;
    MutexLock lock(&timeout->condition_mutex);
    if (!timeout->threadExists || !timeout->running || onTimerThreadLocked(timeout)) return -1;
    timeout->ready = false;
    pthread_cond_broadcast(&timeout->condition_cond);
    return 0;
}

extern "C" {

Timeout *createTimeout(const char *name) {
    Timeout *t = static_cast<Timeout *>(calloc(1, sizeof(Timeout)));
    if (t == nullptr) return nullptr;
    if (name != nullptr) {
        t->name = strcpyAlloc(name);
        if (t->name == nullptr) {
            free(t);
            return nullptr;
        }
    }
    if (pthread_mutex_init(&t->condition_mutex, nullptr) != 0) {
        free(t->name);
        free(t);
        return nullptr;
    }
    pthread_condattr_t attr;
    bool condOk = pthread_condattr_init(&attr) == 0;
    if (condOk) {
        condOk = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                 pthread_cond_init(&t->condition_cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!condOk) {
        pthread_mutex_destroy(&t->condition_mutex);
        free(t->name);
        free(t);
        return nullptr;
    }
    t->verbose = false;
    t->setTimeoutListener = setTimeoutListener;
    resetLocked(t);  // no other thread knows the record yet
    return t;
}

void freeTimeout(Timeout *timeout) {
    if (timeout == nullptr) return;
    MutexLock lock(&timeout->condition_mutex);
    if (onTimerThreadLocked(timeout)) {
        // Called from the callback: the thread releases the record once the callback returns.
        timeout->freeOnExit = true;
        timeout->selfCleanup = true;
        timeout->running = false;
        return;
    }
    stopAndJoin(timeout, lock);
    releaseRecord(timeout);
}

}  // extern "C"
