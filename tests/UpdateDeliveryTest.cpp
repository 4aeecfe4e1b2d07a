// SPDX-License-Identifier: Apache-2.0
// Update delivery of the full client on reused worker threads, against the stand-in broker
// (in-process, port 0): reuse and idle time-out, a blocking update function under a burst, the
// thread limit and its back-pressure, an update function that calls its own client, per-key
// order, a free while workers are busy, update functions that throw, the fallback when no thread
// can be started, and the settings reaching the full client through the fail-safe client, the flat
// binding and the C++ layer.

#include "QuelvarAccessUnparsed.h"

#include "QuelvarAccess.h"
#include "QuelvarUnmanaged.h"
#include "broker/Broker.h"
#include "broker/Wire.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "client/UpdateDeliveryInternal.h"
#include "util/XmlUtil.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include "quelvar.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using clienttest::LogCapture;
using clienttest::waitUntil;

using clienttest::Gate;

// What the update function does and saw; reached through xa->userObject.
struct Sink {
    std::mutex m;
    // Guarded by m: the test changes it while workers run (the socket between the two is no
    // synchronisation that ThreadSanitizer sees).
    std::function<bool(MsgUnitArr *, QuelvarException *)> behaviour;
    std::vector<unsigned long> threads;              // guarded by m: thread of each call
    std::map<std::string, std::vector<int>> perKey;  // guarded by m: sequence numbers per key oid
    std::atomic<int> entered{0};
    std::atomic<int> running{0};
    std::atomic<int> peakRunning{0};
    std::atomic<int> returned{0};

    void setBehaviour(std::function<bool(MsgUnitArr *, QuelvarException *)> b) {
        std::lock_guard<std::mutex> lock(m);
        behaviour = std::move(b);
    }

    // Between the cases of a table, once the case's client is freed.
    void reset() {
        entered = returned = peakRunning = 0;
        std::lock_guard<std::mutex> lock(m);
        threads.clear();
        perKey.clear();
    }
};

std::string oidOf(const char *key) {
    char *oid = quelvarExtractAttributeValue(key, "key", "oid");
    std::string text = oid != nullptr ? oid : "";
    quelvarFree(oid);
    return text;
}

bool sinkUpdate(MsgUnitArr *arr, void *userData, QuelvarException *exception) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    auto *sink = static_cast<Sink *>(xa->userObject);
    sink->entered++;
    const int now = ++sink->running;
    int peak = sink->peakRunning.load();
    while (now > peak && !sink->peakRunning.compare_exchange_weak(peak, now)) {
    }
    {
        std::lock_guard<std::mutex> lock(sink->m);
        sink->threads.push_back(get_pthread_id(pthread_self()));
        for (size_t i = 0; i < arr->len; ++i) {
            const MsgUnit &u = arr->msgUnitArr[i];
            sink->perKey[oidOf(u.key)].push_back(std::stoi(std::string(u.content, u.contentLen)));
        }
    }
    std::function<bool(MsgUnitArr *, QuelvarException *)> behaviour;
    {
        std::lock_guard<std::mutex> lock(sink->m);
        behaviour = sink->behaviour;
    }
    bool ok = true;
    try {
        if (behaviour) ok = behaviour(arr, exception);
    } catch (...) {
        sink->running--;
        sink->returned++;
        throw;
    }
    sink->running--;
    sink->returned++;
    return ok;
}

// Update functions that only count (and sleep 100 us): no lock, so nothing but the pool makes
// calls overlap.
bool countingUpdate(MsgUnitArr *, void *userData, QuelvarException *) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    static_cast<Sink *>(xa->userObject)->returned++;
    return true;
}

bool sleepingUpdate(MsgUnitArr *arr, void *userData, QuelvarException *exception) {
    std::this_thread::sleep_for(100us);
    return countingUpdate(arr, userData, exception);
}

// Threads of this process; every test runs in a process of its own.
int processThreads() {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

class UpdateDeliveryTest : public ::testing::Test {
  protected:
    UpdateDeliveryTest() : broker(clienttest::recordingBroker()) {}

    void SetUp() override {
        port = broker.start();
        quelvarAccessUnparsedSetShutdownPolls(0, 0);
    }

    void TearDown() override {
        freeClient();
        EXPECT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }, 30s));
        quelvarAccessUnparsedSetShutdownPolls(0, 0);
        qvdelivery::setUpdateThreadStart(nullptr);
    }

    // A logged-in client with these extra settings, its update function sinkUpdate.
    QuelvarAccessUnparsed *connect(const std::string &user, std::vector<std::string> extra = {},
                                   const char *logLevel = "WARN", UpdateFp update = sinkUpdate) {
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), extra.begin(), extra.end());
        all.push_back("-logLevel");
        all.push_back(logLevel);
        args = std::make_unique<clienttest::Args>("UpdateDeliveryTest", all);
        xa = getQuelvarAccessUnparsed(args->argc(), args->argv());
        xa->log = LogCapture::log;
        xa->logUserP = &log;
        xa->userObject = &sink;
        QuelvarException ex;
        const std::string qos = clienttest::loginQos(user, "secret");
        char *ret = xa->connect(xa, qos.c_str(), update, &ex);
        EXPECT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);
        session = -1;
        for (auto &s : broker.sessions())
            if (s.loginName == user && s.open) session = s.id;
        EXPECT_GE(session, 0);
        return xa;
    }

    void freeClient() {
        if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
        // The broker notices the closed socket a moment later; until then it would still ping the
        // session, and a ping barrier would wait for an answer that cannot come.
        if (session >= 0) {
            EXPECT_TRUE(waitUntil([&] {
                for (auto &s : broker.sessions())
                    if (s.id == session && s.open) return false;
                return true;
            }));
        }
        session = -1;
    }

    // An update of one message with key oid and content text; returns its request id.
    std::string sendUpdate(const std::string &oid, const std::string &content,
                           const std::string &method = "update") {
        std::string id = "u" + std::to_string(++ids);
        const std::vector<qvbroker::Unit> units{{"<qos/>", "<key oid='" + oid + "'/>", content}};
        EXPECT_TRUE(broker.sendRaw(session, qvbroker::encodeFrame('I', id, method, "NoCallbackSessionId",
                                                                  qvbroker::encodeUnits(units))));
        return id;
    }

    int workers(int *idle = nullptr) { return quelvarAccessUnparsedUpdateWorkers(xa, idle); }
    int counter() { return __atomic_load_n(&xa->threadCounter, __ATOMIC_SEQ_CST); }

    std::set<unsigned long> distinctThreads() {
        std::lock_guard<std::mutex> lock(sink.m);
        return std::set<unsigned long>(sink.threads.begin(), sink.threads.end());
    }

    qvbroker::Broker broker;
    uint16_t port = 0;
    int session = -1;
    int ids = 0;
    Sink sink;
    LogCapture log;
    std::unique_ptr<clienttest::Args> args;
    QuelvarAccessUnparsed *xa = nullptr;
};

// One update after the other goes to the same worker, never to the callback thread; a worker that
// waits longer than the idle time-out ends.
TEST_F(UpdateDeliveryTest, AnIdleWorkerTakesTheNextUpdateAndEndsAfterTheIdleTimeout) {
    connect("reuse", {"-dispatch/callback/plugin/socket/updateThreadIdleTimeout", "300"});
    for (int i = 0; i < 5; ++i) {
        sendUpdate("k", std::to_string(i));
        ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, static_cast<uint64_t>(i + 1)));
        int idle = 0;
        ASSERT_TRUE(waitUntil([&] { return workers(&idle) == 1 && idle == 1; }));
    }
    const std::set<unsigned long> used = distinctThreads();
    ASSERT_EQ(used.size(), 1u) << "every update after the first went to the idle worker";
    EXPECT_EQ(used.count(get_pthread_id(xa->callbackThreadId)), 0u);
    EXPECT_TRUE(waitUntil([&] { return workers() == 0; })) << "the idle worker ended";
    sendUpdate("k", "5");
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 6));
    EXPECT_EQ(sink.entered.load(), 6);
}

// A function that blocks never holds up the others; with a limit, no more than that many threads
// ever deliver, and the burst is still delivered completely once the blocked call returns.
TEST_F(UpdateDeliveryTest, ABlockingUpdateFunctionUnderABurstOfAThousand) {
    struct Case {
        const char *name;
        const char *maxUpdateThreads;
        int bound;  // most threads that may deliver; 0: not bounded
    } cases[] = {{"unlimited", "0", 0}, {"limit4", "4", 4}};
    constexpr int kUpdates = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        sink.setBehaviour([&gate](MsgUnitArr *arr, QuelvarException *) {
            if (std::string(arr->msgUnitArr[0].content, arr->msgUnitArr[0].contentLen) == "0") gate.wait();
            return true;
        });
        broker.resetStats();
        connect(std::string("burst") + c.name,
                {"-dispatch/callback/plugin/socket/maxUpdateThreads", c.maxUpdateThreads});
        for (int i = 0; i < kUpdates; ++i) sendUpdate("k" + std::to_string(i % 10), std::to_string(i));
        ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, kUpdates - 1, 60s))
            << "all but the blocked update were answered";
        EXPECT_EQ(sink.returned.load(), kUpdates - 1);
        if (c.bound > 0) {
            EXPECT_LE(sink.peakRunning.load(), c.bound);
            EXPECT_LE(workers(), c.bound);
            EXPECT_LE(distinctThreads().size(), static_cast<size_t>(c.bound));
        }
        gate.release();
        ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, kUpdates, 30s));
        EXPECT_TRUE(waitUntil([&] { return counter() == 0; }));
        EXPECT_EQ(sink.entered.load(), kUpdates);
        freeClient();
        sink.reset();
    }
}

// At the limit the callback thread waits for a worker: the next update is not delivered while all
// workers are busy, and follows as soon as one is free.
TEST_F(UpdateDeliveryTest, AtTheLimitTheCallbackThreadWaitsForAFreeWorker) {
    Gate gate;
    sink.setBehaviour([&gate](MsgUnitArr *, QuelvarException *) {
        gate.wait();
        return true;
    });
    connect("limited", {"-dispatch/callback/plugin/socket/maxUpdateThreads", "2"});
    for (int i = 0; i < 3; ++i) sendUpdate("k" + std::to_string(i), std::to_string(i));
    ASSERT_TRUE(waitUntil([&] { return sink.entered.load() == 2; }));
    // The third update has reached the delivery (the counter rises before the hand-over).
    ASSERT_TRUE(waitUntil([&] { return counter() == 3; }));
    EXPECT_EQ(sink.entered.load(), 2) << "the third update waits for a free worker";
    EXPECT_EQ(workers(), 2);
    gate.release();
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 3));
    EXPECT_EQ(sink.entered.load(), 3);
    EXPECT_EQ(workers(), 2);
}

// A free while the callback thread waits for a free worker: the callback thread goes on at once
// (the update it held is delivered once a worker is free, on a worker that ends afterwards), so
// the free neither waits for it until its bound nor reports it as blocked on the socket.
TEST_F(UpdateDeliveryTest, AFreeReleasesTheCallbackThreadWaitingForAFreeWorker) {
    Gate gate;
    sink.setBehaviour([&gate](MsgUnitArr *, QuelvarException *) {
        gate.wait();
        return true;
    });
    // One worker and room for one update: whether or not the worker has taken the first update
    // yet, the second one waits.
    connect("heldback", {"-dispatch/callback/plugin/socket/maxUpdateThreads", "1",
                         "-dispatch/callback/plugin/socket/maxQueuedUpdates", "1"});
    sendUpdate("k0", "0");
    sendUpdate("k1", "1");
    ASSERT_TRUE(waitUntil([&] { return sink.entered.load() == 1 && counter() == 2; }))
        << "one update in the function, the next one waiting for the worker";
    // The update threads' bound is cut short (they are blocked on purpose); the callback thread's
    // keeps its default.
    quelvarAccessUnparsedSetShutdownPolls(0, 1);
    freeClient();
    EXPECT_EQ(log.count("Proper shutdown of callback thread failed", QUELVAR_LOG_ERROR), 0);
    gate.release();
    ASSERT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    EXPECT_EQ(sink.returned.load(), 2) << "the held update was delivered after the free";
}

// An update function may call its own client: a publish from inside it gets its answer on the
// callback thread as on a worker, although the thread that would read the answer is the one
// running the function. With update threads it may also wait for the update that publish causes,
// which another thread delivers meanwhile.
TEST_F(UpdateDeliveryTest, AnUpdateFunctionCallsItsOwnClientAndWaitsForTheUpdateItCaused) {
    for (const bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "update threads" : "callback thread");
        struct Loop {
            std::mutex m;
            std::condition_variable echoed;
            bool echo = false;               // guarded by m: the update of the nested publish arrived
            bool sawEcho = false;            // guarded by m: the first function saw it before returning
            std::string publishError = "-";  // guarded by m: "" once the nested publish was answered
        } loop;
        QuelvarAccessUnparsed *self =
            connect(std::string("nested") + (threads ? "Threads" : "Callback"),
                    {"-dispatch/callback/plugin/socket/multiThreaded", threads ? "true" : "false"});
        QuelvarException ex;
        char *subscribed = self->subscribe(self, "<key oid='loop'/>",
                                           "<qos><initialUpdate>false</initialUpdate></qos>", &ex);
        ASSERT_NE(subscribed, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(subscribed);
        // Captured by value after the connect: the function reads it after sink.m, which orders it.
        sink.setBehaviour([self, threads, &loop](MsgUnitArr *arr, QuelvarException *) {
            const std::string content(arr->msgUnitArr[0].content, arr->msgUnitArr[0].contentLen);
            std::unique_lock<std::mutex> lock(loop.m);
            if (content == "2") {
                loop.echo = true;
                loop.echoed.notify_all();
                return true;
            }
            lock.unlock();
            MsgUnit unit;
            std::memset(&unit, 0, sizeof unit);
            unit.key = "<key oid='loop'/>";
            unit.content = "2";
            unit.contentLen = 1;
            unit.qos = "<qos/>";
            QuelvarException nestedEx;
            char *answer = self->publish(self, &unit, &nestedEx);
            quelvarFree(answer);
            lock.lock();
            loop.publishError =
                answer != nullptr ? "" : std::string(nestedEx.errorCode) + ": " + nestedEx.message;
            if (threads) loop.sawEcho = loop.echoed.wait_for(lock, 30s, [&] { return loop.echo; });
            return true;
        });
        sendUpdate("loop", "1");
        ASSERT_TRUE(waitUntil([&] { return sink.returned.load() == 2; }, 60s))
            << sink.returned.load() << " of 2 functions returned";
        {
            std::lock_guard<std::mutex> lock(loop.m);
            EXPECT_EQ(loop.publishError, "");
            EXPECT_TRUE(loop.echo);
            if (threads) {
                EXPECT_TRUE(loop.sawEcho) << "the waiting function was handed the update it caused";
            }
        }
        sink.setBehaviour(nullptr);
        freeClient();
        sink.reset();
    }
}

// Eight keys, a thousand updates each, interleaved: every key's updates arrive in order, and the
// keys are delivered in parallel (the first update of k0 waits for one of k1, which must therefore
// run beside it).
TEST_F(UpdateDeliveryTest, OrderedByKeyKeepsArrivalOrderPerKeyAndRunsKeysInParallel) {
    constexpr int kKeys = 8;
    constexpr int kPerKey = 1000;
    Gate k1Seen;
    std::atomic<bool> k0Waited{false};
    sink.setBehaviour([&](MsgUnitArr *arr, QuelvarException *) {
        const std::string oid = oidOf(arr->msgUnitArr[0].key);
        const std::string content(arr->msgUnitArr[0].content, arr->msgUnitArr[0].contentLen);
        if (oid == "k0" && content == "0") {
            k1Seen.wait();
            k0Waited = true;
        }
        if (oid == "k1") k1Seen.release();
        return true;
    });
    connect("ordered", {"-dispatch/callback/plugin/socket/orderedByKey", "true"});
    for (int i = 0; i < kPerKey; ++i)
        for (int k = 0; k < kKeys; ++k) sendUpdate("k" + std::to_string(k), std::to_string(i));
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, kKeys * kPerKey, 120s));
    EXPECT_TRUE(k0Waited.load());
    std::lock_guard<std::mutex> lock(sink.m);
    ASSERT_EQ(sink.perKey.size(), static_cast<size_t>(kKeys));
    for (auto &entry : sink.perKey) {
        SCOPED_TRACE(entry.first);
        ASSERT_EQ(entry.second.size(), static_cast<size_t>(kPerKey));
        for (int i = 0; i < kPerKey; ++i) ASSERT_EQ(entry.second[i], i);
    }
}

// The free returns while update functions still run (its bounded wait is cut short here); the
// busy workers finish, answer nothing into freed memory, the last one releases the object, and
// every worker thread ends.
TEST_F(UpdateDeliveryTest, FreeWhileWorkersAreBusy) {
    const int baseline = processThreads();
    Gate gate;
    sink.setBehaviour([&gate](MsgUnitArr *arr, QuelvarException *) {
        if (oidOf(arr->msgUnitArr[0].key) != "idle") gate.wait();
        return true;
    });
    connect("busyfree", {"-dispatch/callback/plugin/socket/updateThreadIdleTimeout", "600000"});
    // Idle workers beside four busy ones.
    sendUpdate("idle", "1");
    sendUpdate("idle", "2");
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 2));
    for (int i = 0; i < 4; ++i) sendUpdate("k" + std::to_string(i), std::to_string(i));
    ASSERT_TRUE(waitUntil([&] { return sink.running.load() == 4; }));
    quelvarAccessUnparsedSetShutdownPolls(5, 5);
    freeClient();
    EXPECT_EQ(log.count("didn't return after sleeping for 50 millis", QUELVAR_LOG_ERROR), 1);
    EXPECT_EQ(quelvarAccessUnparsedLiveObjects(), 1) << "the busy workers keep the object";
    gate.release();
    ASSERT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    EXPECT_EQ(sink.returned.load(), 6);
    EXPECT_TRUE(waitUntil([&] { return processThreads() <= baseline; }))
        << processThreads() << " threads, " << baseline << " before";
}

// A C++ exception thrown through the update function is answered like a false result with an
// error code, on a worker as on the callback thread; false answers keep their meaning.
TEST_F(UpdateDeliveryTest, ThrowingAndFalseUpdateFunctionsOnWorkersAndTheCallbackThread) {
    struct Case {
        const char *name;
        std::function<bool(MsgUnitArr *, QuelvarException *)> behaviour;
        char answerType;  // 0: none
        const char *errorCode;
    } cases[] = {
        {"throws", [](MsgUnitArr *, QuelvarException *) -> bool { throw std::runtime_error("boom"); }, 'E',
         "user.update.error"},
        {"falseWithError",
         [](MsgUnitArr *, QuelvarException *ex) {
             strncpy0(ex->errorCode, "user.clientCode", sizeof(ex->errorCode));
             return false;
         },
         'E', "user.clientCode"},
        {"falseEmpty", [](MsgUnitArr *, QuelvarException *) { return false; }, 0, ""},
    };
    for (const char *multi : {"true", "false"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " multiThreaded " + multi);
            sink.setBehaviour(c.behaviour);
            connect(std::string("answers") + c.name + multi,
                    {"-dispatch/callback/plugin/socket/multiThreaded", multi});
            const int before = sink.returned.load();
            const std::string id = sendUpdate("k", "1");
            ASSERT_TRUE(waitUntil([&] { return sink.returned.load() == before + 1; }));
            ASSERT_TRUE(waitUntil([&] { return counter() == 0; }));
            clienttest::pingBarrier(broker);
            auto answers = clienttest::answersTo(broker, id);
            if (c.answerType == 0) {
                EXPECT_TRUE(answers.empty());
            } else {
                ASSERT_EQ(answers.size(), 1u);
                EXPECT_EQ(answers[0].type, c.answerType);
                std::vector<qvbroker::Unit> got;
                ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got[0].qos, c.errorCode);
            }
            // The worker survived: the next update is delivered too.
            sink.setBehaviour(nullptr);
            const std::string next = sendUpdate("k", "2");
            ASSERT_TRUE(waitUntil([&] { return sink.returned.load() == before + 2; }));
            freeClient();
        }
    }
}

int refuseThreadStart(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
    return EAGAIN;
}

// No thread to be had: the update runs on the callback thread, with one WARN line (no ERROR,
// which would carry a stack trace) and a clean exception record, so a function that answers
// according to the record answers as it would on a worker. An idle worker still takes updates
// without a thread start.
TEST_F(UpdateDeliveryTest, WithoutANewThreadTheCallbackThreadDeliversWithACleanRecord) {
    std::mutex m;
    std::vector<std::string> seenCodes;  // guarded by m
    std::vector<bool> onCallbackThread;  // guarded by m
    sink.setBehaviour([&](MsgUnitArr *, QuelvarException *ex) {
        std::lock_guard<std::mutex> lock(m);
        seenCodes.push_back(ex->errorCode);
        onCallbackThread.push_back(pthread_equal(pthread_self(), xa->callbackThreadId) != 0);
        return ex->errorCode[0] == '\0';
    });
    connect("nothreads");
    qvdelivery::setUpdateThreadStart(refuseThreadStart);
    const std::string id = sendUpdate("k", "1");
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 1));
    clienttest::pingBarrier(broker);
    auto answers = clienttest::answersTo(broker, id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, 'R');
    EXPECT_EQ(broker.count(qvbroker::Counter::UpdateExceptions), 0u);
    const char *line =
        "Creating thread failed with error number 11, we deliver the message in the same thread";
    EXPECT_EQ(log.count(line, QUELVAR_LOG_WARN), 1);
    EXPECT_EQ(log.count(line, QUELVAR_LOG_ERROR), 0);
    EXPECT_EQ(counter(), 0);

    qvdelivery::setUpdateThreadStart(nullptr);
    sendUpdate("k", "2");  // starts a worker, which then stays idle
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 2));
    int idle = 0;
    ASSERT_TRUE(waitUntil([&] { return workers(&idle) == 1 && idle == 1; }));
    qvdelivery::setUpdateThreadStart(refuseThreadStart);
    sendUpdate("k", "3");
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 3));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seenCodes.size(), 3u);
    EXPECT_EQ(seenCodes[0], "");
    EXPECT_TRUE(onCallbackThread[0]);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(seenCodes[i], "");
        EXPECT_FALSE(onCallbackThread[i]);
    }
}

// The trace lines keep their texts and name the worker that delivers.
TEST_F(UpdateDeliveryTest, TraceLinesNameTheWorkersThread) {
    connect("traced", {}, "TRACE");
    sendUpdate("k", "1");
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 1));
    ASSERT_TRUE(log.waitFor("runUpdate: Update thread 0x"));
    const std::set<unsigned long> used = distinctThreads();
    ASSERT_EQ(used.size(), 1u);
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", *used.begin());
    EXPECT_EQ(log.count(std::string("delegated it to a separate thread ") + id + " to deliver"), 1);
    EXPECT_EQ(log.count(std::string("runUpdate: Update thread ") + id + " is exiting"), 1);
    EXPECT_EQ(log.count("Entering runUpdate()"), 1);
}

// ThreadSanitizer runs the suite about ten times slower: the bursts there are smaller, which
// still shows a pool that breeds threads or a queue without a bound.
#if defined(__SANITIZE_THREAD__)
constexpr int kBigBurst = 10000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kBigBurst = 10000;
#else
constexpr int kBigBurst = 100000;
#endif
#else
constexpr int kBigBurst = 100000;
#endif

// Sends updates from a thread of its own: once the client pushes back, the broker's writes block.
class Sender {
  public:
    explicit Sender(std::function<void()> send) : thread_(std::move(send)) {}
    ~Sender() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

struct Figures {
    long queued = 0;
    long peakQueued = 0;
    int peakWorkers = 0;
};

Figures figuresOf(QuelvarAccessUnparsed *xa) {
    Figures f;
    quelvarAccessUnparsedUpdateQueue(xa, &f.queued, &f.peakQueued, &f.peakWorkers);
    return f;
}

// A burst of updates: the update threads follow the update functions running at once, plus one,
// instead of breeding more whenever a queue is not empty; a function that sleeps makes the pool
// grow to the default limit and no further.
TEST_F(UpdateDeliveryTest, PeakThreadsUnderABurstStayWithinTheLimit) {
    struct Case {
        const char *name;
        UpdateFp update;
        std::vector<std::string> settings;
        int bound;  // most update threads ever alive at once
    } cases[] = {
        {"fast function, default settings", countingUpdate, {}, 64},
        {"100 us function, default settings", sleepingUpdate, {}, 64},
        {"fast function, no limit",
         countingUpdate,
         {"-dispatch/callback/plugin/socket/maxUpdateThreads", "0"},
         16},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        broker.resetStats();
        connect("peak" + std::to_string(++round), c.settings, "ERROR", c.update);
        Sender sender([this] {
            for (int i = 0; i < kBigBurst; ++i) sendUpdate("k", std::to_string(i));
        });
        const bool all = broker.waitFor(qvbroker::Counter::UpdateAnswers, kBigBurst, 180s);
        sender.join();
        ASSERT_TRUE(all) << broker.count(qvbroker::Counter::UpdateAnswers) << " answers";
        EXPECT_EQ(sink.returned.load(), kBigBurst);
        const Figures f = figuresOf(xa);
        EXPECT_GE(f.peakWorkers, 1);
        EXPECT_LE(f.peakWorkers, c.bound);
        freeClient();
        sink.reset();
    }
}

// orderedByKey with every key's function blocked: the updates behind them wait in memory only up
// to maxQueuedUpdates; then the callback thread stops reading and the broker's writes wait in
// TCP. Once the functions return, the whole burst is delivered, each key in arrival order.
TEST_F(UpdateDeliveryTest, OrderedByKeyQueuesNoMoreThanMaxQueuedUpdates) {
    struct Case {
        const char *name;
        const char *maxQueuedUpdates;  // nullptr: the default
        long bound;
        int updates;
    } cases[] = {
        {"default bound", nullptr, 10000, 20000},
        {"bound set", "300", 300, 2000},
    };
    constexpr int kKeys = 8;
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        sink.setBehaviour([&gate](MsgUnitArr *arr, QuelvarException *) {
            if (std::string(arr->msgUnitArr[0].content, arr->msgUnitArr[0].contentLen) == "0") gate.wait();
            return true;
        });
        broker.resetStats();
        std::vector<std::string> settings{"-dispatch/callback/plugin/socket/orderedByKey", "true"};
        if (c.maxQueuedUpdates != nullptr)
            settings.insert(settings.end(),
                            {"-dispatch/callback/plugin/socket/maxQueuedUpdates", c.maxQueuedUpdates});
        connect("queued" + std::to_string(++round), settings, "ERROR");
        const int perKey = c.updates / kKeys;
        Sender sender([this, perKey] {
            for (int i = 0; i < perKey; ++i)
                for (int k = 0; k < kKeys; ++k) sendUpdate("k" + std::to_string(k), std::to_string(i));
        });
        // The first update of every key is blocked, and the callback thread has stopped reading.
        const bool full =
            waitUntil([&] { return sink.running.load() == kKeys && figuresOf(xa).queued == c.bound; }, 60s);
        EXPECT_TRUE(full) << figuresOf(xa).queued << " queued, " << sink.running.load() << " running";
        gate.release();
        const bool all =
            broker.waitFor(qvbroker::Counter::UpdateAnswers, static_cast<uint64_t>(c.updates), 120s);
        sender.join();
        ASSERT_TRUE(all) << broker.count(qvbroker::Counter::UpdateAnswers) << " answers";
        EXPECT_EQ(figuresOf(xa).peakQueued, c.bound);
        {
            std::lock_guard<std::mutex> lock(sink.m);
            ASSERT_EQ(sink.perKey.size(), static_cast<size_t>(kKeys));
            for (auto &entry : sink.perKey) {
                SCOPED_TRACE(entry.first);
                ASSERT_EQ(entry.second.size(), static_cast<size_t>(perKey));
                for (int i = 0; i < perKey; ++i) ASSERT_EQ(entry.second[i], i);
            }
        }
        freeClient();
        sink.reset();
    }
}

// ---- the settings through the layers above the full client ----

// Shared by the update functions of every layer: the first update blocks until the gate opens.
struct LayerProbe {
    Gate gate;
    std::atomic<int> entered{0};
    void delivered() {
        if (entered.fetch_add(1) == 0) gate.wait();
    }
};
LayerProbe *gProbe = nullptr;

bool failsafeUpdate(MsgUnitArr *, void *, QuelvarException *) {
    gProbe->delivered();
    return true;
}

const char *flatUpdate(const char *, const char *, char *, int32_t, const char *,
                       QuelvarUnmanagedException *) {
    gProbe->delivered();
    return nullptr;
}

// maxUpdateThreads 1 set on each layer reaches its full client: while the first update blocks,
// the second one waits.
TEST_F(UpdateDeliveryTest, TheLayersAboveCarryTheDeliverySettings) {
    struct Layer {
        const char *name;
        // Logs in with the command line; returns what ends the client.
        std::function<std::function<void()>(clienttest::Args &, const std::string &)> open;
    } layers[] = {
        {"failsafe",
         [](clienttest::Args &a, const std::string &login) -> std::function<void()> {
             QuelvarAccess *qa = getQuelvarAccess(a.argc(), a.argv());
             ConnectQos *qos = createQuelvarQos(login.c_str());
             QuelvarException ex;
             ConnectReturnQos *ret = qa->connect(qa, qos, failsafeUpdate, &ex);
             EXPECT_NE(ret, nullptr) << ex.errorCode << " " << ex.message;
             freeQuelvarReturnQos(ret);
             freeQuelvarQos(qos);
             return [qa] { freeQuelvarAccess(qa); };
         }},
        {"flat",
         [](clienttest::Args &a, const std::string &login) -> std::function<void()> {
             QuelvarAccessUnparsed *flat = getQuelvarAccessUnparsedUnmanaged(a.argc(), a.argv());
             QuelvarUnmanagedException ex;
             std::memset(&ex, 0, sizeof(ex));
             char *ret = quelvarUnmanagedConnect(flat, login.c_str(), flatUpdate, &ex);
             EXPECT_NE(ret, nullptr) << (ex.errorCode != nullptr ? ex.errorCode : "");
             quelvarFree(ret);
             quelvarFree(ex.errorCode);  // the binding's record holds heap texts after every call
             quelvarFree(ex.message);
             return [flat] { freeQuelvarAccessUnparsedUnmanaged(flat); };
         }},
        {"cpp",
         [](clienttest::Args &a, const std::string &login) -> std::function<void()> {
             auto client = std::make_shared<quelvar::BasicClient>(quelvar::Settings(a.argc(), a.argv()));
             client->connect(login, [](const quelvar::Update &) {
                 gProbe->delivered();
                 return std::string();
             });
             return [client]() mutable { client.reset(); };
         }},
    };
    for (const Layer &layer : layers) {
        SCOPED_TRACE(layer.name);
        LayerProbe probe;
        gProbe = &probe;
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(),
                   {"-dispatch/callback/plugin/socket/maxUpdateThreads", "1", "-logLevel", "ERROR"});
        clienttest::Args layerArgs("UpdateDeliveryTest", all);
        const std::string user = std::string("layer") + layer.name;
        std::function<void()> close = layer.open(layerArgs, clienttest::loginQos(user, "secret"));
        session = -1;
        for (auto &st : broker.sessions())
            if (st.loginName == user && st.open) session = st.id;
        ASSERT_GE(session, 0);
        sendUpdate("a", "1");
        sendUpdate("b", "2");
        ASSERT_TRUE(waitUntil([&] { return probe.entered.load() == 1; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(probe.entered.load(), 1) << "the second update waits for the one update thread";
        probe.gate.release();
        EXPECT_TRUE(waitUntil([&] { return probe.entered.load() == 2; }));
        close();
        gProbe = nullptr;
    }
}

}  // namespace
