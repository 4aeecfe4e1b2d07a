// SPDX-License-Identifier: Apache-2.0
// A fail-safe client that owns its argument vector, and a record of what its connection listener
// saw, for the suites of the broker list, the bounds and the offline queue.
#ifndef QUELVAR_TESTS_SUPPORT_FAILSAFETESTSUPPORT_H
#define QUELVAR_TESTS_SUPPORT_FAILSAFETESTSUPPORT_H

#include "QuelvarAccess.h"

#include "support/ClientTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace failsafetest {

// Records the connection state changes of a client under test so that a test thread can wait for
// them. Client builds the arguments, creates the access object and registers StateLog::onChange
// with its own log as user data, before any connect can run. Each reported change is appended as a
// Change under the log's mutex and wakes waitFor, which counts matching entries.
struct Change {
    QVCONSTATE from;
    QVCONSTATE to;
    std::string errorCode;
    std::string message;
    std::chrono::steady_clock::time_point at;
    bool loginAfterLoss = false;  // of the QuelvarConnectionChange the record belongs to
};

// The history only grows: nothing here clears it, so counts cover the whole life of the log.
class StateLog {
  public:
    static void onChange(QuelvarAccess *, QVCONSTATE from, QVCONSTATE to, QuelvarException *ex, void *ud) {
        StateLog *self = static_cast<StateLog *>(ud);
        {
            std::lock_guard<std::mutex> lk(self->mutex_);
            // The cast holds only if a non-null ex points to the start of a
            // QuelvarConnectionChange; a null ex stays null and is tested below.
            const QuelvarConnectionChange *change = reinterpret_cast<const QuelvarConnectionChange *>(ex);
            self->seen_.push_back(Change{from, to, ex != nullptr ? ex->errorCode : "",
                                         ex != nullptr ? ex->message : "", std::chrono::steady_clock::now(),
                                         change != nullptr && change->loginAfterLoss});
        }
        // Notified after the lock's scope has ended, so a woken waiter can take the mutex at once.
        self->cond_.notify_all();
    }
    // Returns a copy, which the caller can walk while the listener goes on appending.
    std::vector<Change> seen() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }
    int times(QVCONSTATE to) const {
        std::lock_guard<std::mutex> lk(mutex_);
        return timesLocked(to);
    }
    // Counts entries made before the call too: if the state was already reached once, the default
    // returns true at once, and waiting for the next entry needs times = 2.
    bool waitFor(QVCONSTATE to, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cond_.wait_for(lk, timeout, [&] { return timesLocked(to) >= times; });
    }

  private:
    // The caller must hold mutex_, which is not recursive; waitFor would deadlock if its predicate
    // called times() instead.
    int timesLocked(QVCONSTATE to) const {
        int n = 0;
        for (const Change &c : seen_) n += c.to == to ? 1 : 0;
        return n;
    }
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Change> seen_;  // guarded by mutex_
};

// A fail-safe client made from settings given as key (without '-') and value.
class Client {
  public:
    explicit Client(const std::vector<std::pair<std::string, std::string>> &settings,
                    QuelvarLogging log = quietLog) {
        std::vector<std::string> texts{"-logLevel", "WARN"};
        for (const auto &kv : settings) {
            // A setting {"a", "b"} becomes the two arguments "-a" and "b", after the default log
            // level.
            texts.push_back("-" + kv.first);
            texts.push_back(kv.second);
        }
        args_ = std::make_unique<clienttest::Args>("FailsafeTest", texts);
        xa = getQuelvarAccess(args_->argc(), args_->argv());
        if (xa != nullptr) {
            xa->log = log;
            xa->registerConnectionListener(xa, StateLog::onChange, &states);
        }
    }
    // Runs before the members are destroyed, so states and args_ still exist while the access
    // object is freed.
    ~Client() { release(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Can be called repeatedly; connect and publish dereference xa unchecked and must not follow
    // it.
    void release() {
        if (xa != nullptr) freeQuelvarAccess(xa);
        xa = nullptr;
    }
    // The connect's error record stays in ex.
    bool connect(const std::string &qos = clienttest::loginQos("failsafe", "pw")) {
        ConnectQos *q = createQuelvarQos(qos.c_str());
        ConnectReturnQos *r = xa->connect(xa, q, nullptr, &ex);
        freeQuelvarQos(q);
        const bool ok = r != nullptr;
        freeQuelvarReturnQos(r);
        return ok;
    }
    // One publish; true when it returned a return QoS (its text in *returnQos).
    bool publish(const std::string &oid, const std::string &content, QuelvarException *e,
                 std::string *returnQos = nullptr) {
        const std::string key = clienttest::keyOf(oid);
        MsgUnit m = clienttest::unitOf(key, content);
        PublishReturnQos *r = xa->publish(xa, &m, e);
        // Copied before r is freed; a failed publish leaves *returnQos untouched.
        if (r != nullptr && returnQos != nullptr) *returnQos = r->returnQos != nullptr ? r->returnQos : "";
        const bool ok = r != nullptr;
        freeQuelvarReturnQos(r);
        return ok;
    }

    static void quietLog(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {}

    QuelvarAccess *xa = nullptr;
    StateLog states;
    QuelvarException ex{};

  private:
    std::unique_ptr<clienttest::Args> args_;
};

}  // namespace failsafetest

#endif  // QUELVAR_TESTS_SUPPORT_FAILSAFETESTSUPPORT_H
