// SPDX-License-Identifier: Apache-2.0
// The full client's request path against the stand-in broker (in-process, port 0): who reads the
// broker socket while callers wait, that no thread holding the reader role runs application code,
// and that an answer is read as soon as it arrives, with no clock in between.

#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"
#include "broker/Wire.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using clienttest::waitUntil;

class RequestPathTest : public ::testing::Test {
  protected:
    RequestPathTest() : broker(clienttest::recordingBroker()) {}
    void SetUp() override { port = broker.start(); }
    void TearDown() override {
        if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
        broker.clearFaults();
        EXPECT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    }

    void open(const std::string &user, std::vector<std::string> extra = {}, UpdateFp update = nullptr,
              void *userObject = nullptr) {
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), extra.begin(), extra.end());
        args = std::make_unique<clienttest::Args>("RequestPathTest", all);
        xa = getQuelvarAccessUnparsed(args->argc(), args->argv());
        ASSERT_NE(xa, nullptr);
        xa->log = clienttest::LogCapture::log;
        xa->logUserP = &log;
        xa->userObject = userObject;
        QuelvarException ex;
        const std::string qos = clienttest::loginQos(user, "secret");
        char *ret = xa->connect(xa, qos.c_str(), update, &ex);
        ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);
    }

    int sessionOf(const std::string &user) {
        for (auto &s : broker.sessions())
            if (s.loginName == user && s.open) return s.id;
        return -1;
    }

    // A publish on the calling thread: the error code ("" on success).
    std::string publish(const std::string &oid) {
        const std::string key = clienttest::keyOf(oid);
        const std::string content = "x";  // the unit points into it
        MsgUnit unit = clienttest::unitOf(key, content);
        QuelvarException ex;
        char *ret = xa->publish(xa, &unit, &ex);
        quelvarFree(ret);
        return ret != nullptr ? "" : ex.errorCode;
    }

    qvbroker::Broker broker;
    uint16_t port = 0;
    std::unique_ptr<clienttest::Args> args;
    QuelvarAccessUnparsed *xa = nullptr;
    clienttest::LogCapture log;
};

// What a logging function that calls its own client saw. The nested call is a ping, made once,
// for the first line at triggerLevel that contains trigger, once armed.
struct NestedCaller {
    QuelvarAccessUnparsed *xa = nullptr;
    const char *trigger = "is not registered";
    QUELVAR_LOG_LEVEL triggerLevel = QUELVAR_LOG_ERROR;
    std::atomic<bool> armed{true};
    std::atomic<bool> called{false};
    std::atomic<bool> done{false};
    std::string errorCode;  // written before done is set

    static void log(void *userP, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL level, const char *, const char *fmt,
                    ...) {
        auto *self = static_cast<NestedCaller *>(userP);
        char line[2048];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        if (level != self->triggerLevel || std::strstr(line, self->trigger) == nullptr) return;
        if (!self->armed.load() || self->called.exchange(true)) return;
        QuelvarException ex;
        char *ret = self->xa->ping(self->xa, "<qos/>", &ex);
        quelvarFree(ret);
        self->errorCode = ret != nullptr ? "" : ex.errorCode;
        self->done.store(true);
    }
};

// A late answer (its caller timed out) is read by whichever thread holds the reader role, and its
// "is not registered" line goes to the application's logging function. That function calls the
// client: the call must not wait for the role held by the very thread that runs it. Both readers
// are covered: a caller reading its own answer, and the callback thread.
TEST_F(RequestPathTest, ALoggingFunctionThatCallsItsOwnClientStallsNobody) {
    struct Case {
        const char *name;
        bool callerReads;  // a caller waits when the late answer arrives (else the callback thread reads)
    };
    const Case cases[] = {{"caller holds the role", true}, {"callback thread reads", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        broker.resetStats();
        const std::string user = std::string("nested") + (c.callerReads ? "Caller" : "Callback");
        open(user, {"-dispatch/connection/plugin/socket/responseTimeout", "30000"});
        NestedCaller nested;
        nested.xa = xa;
        xa->log = NestedCaller::log;
        xa->logUserP = &nested;

        // The first publish times out; its answer is sent by hand later.
        broker.neverAnswer("publish", c.callerReads ? 2 : 1);
        xa->responseTimeout = 50;
        EXPECT_EQ(publish("late"), "communication.responseTimeout");
        xa->responseTimeout = 30000;
        auto frames = broker.recentFrames("publish");
        ASSERT_EQ(frames.size(), 1u);
        const std::string lateAnswer =
            qvbroker::encodeFrame('R', frames[0].requestId, "publish", "", "<qos/>");
        const int session = sessionOf(user);
        ASSERT_GE(session, 0);

        if (c.callerReads) {
            // A second publish waits; the late answer and its own arrive together.
            std::future<std::string> waiting =
                std::async(std::launch::async, [&] { return publish("waiting"); });
            ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 2));
            frames = broker.recentFrames("publish");
            ASSERT_EQ(frames.size(), 2u);
            ASSERT_TRUE(broker.sendRaw(session, lateAnswer + qvbroker::encodeFrame('R', frames[1].requestId,
                                                                                   "publish", "", "<qos/>")));
            ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the waiting caller stalled";
            EXPECT_EQ(waiting.get(), "");
        } else {
            ASSERT_TRUE(broker.sendRaw(session, lateAnswer));
        }
        ASSERT_TRUE(waitUntil([&] { return nested.done.load(); }, 20s)) << "the nested call stalled";
        EXPECT_EQ(nested.errorCode, "");
        // Other callers go on as before.
        EXPECT_EQ(publish("after"), "");
        freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
        broker.clearFaults();
    }
}

struct UpdateCount {
    std::atomic<int> updates{0};
    static bool update(MsgUnitArr *arr, void *userData, QuelvarException *) {
        auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
        static_cast<UpdateCount *>(xa->userObject)->updates.fetch_add(static_cast<int>(arr->len));
        return true;
    }
};

// Opens once the client, armed, logs that it writes a request to the socket.
struct WriteGate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false;  // m
    bool open = false;   // m
    void arm() {
        std::lock_guard<std::mutex> lock(m);
        armed = true;
    }
    void waitOpen() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 30s, [this] { return open; });
    }
    static void log(void *userP, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *fmt, ...) {
        char line[2048];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        if (std::strstr(line, "writing data to socket ...") == nullptr) return;
        auto *self = static_cast<WriteGate *>(userP);
        std::lock_guard<std::mutex> lock(self->m);
        if (!self->armed) return;
        self->open = true;
        self->cv.notify_all();
    }
};

// A caller that finds the reader role free takes it before its write and reads from its wait on.
// In between, another thread may need the role: a call made by the logging function on this very
// thread (which would wait for ever for a role that only its own thread could use), or the wait of
// a write for room while the broker writes to this side and reads on only once that write is
// through.
TEST_F(RequestPathTest, ARoleTakenBeforeTheWriteIsGivenUpToWhoeverMustRead) {
    {
        SCOPED_TRACE("a logging function calls its client between the write and the wait");
        open("nestedClaim", {"-logLevel", "TRACE"});
        NestedCaller nested;
        nested.xa = xa;
        nested.trigger = "entering wait";
        nested.triggerLevel = QUELVAR_LOG_TRACE;
        nested.armed.store(false);
        xa->log = NestedCaller::log;
        xa->logUserP = &nested;
        nested.armed.store(true);
        std::future<std::string> outer = std::async(std::launch::async, [&] { return publish("outer"); });
        ASSERT_EQ(outer.wait_for(20s), std::future_status::ready) << "the call stalled in its own log line";
        EXPECT_EQ(outer.get(), "");
        ASSERT_TRUE(nested.done.load());
        EXPECT_EQ(nested.errorCode, "");
        EXPECT_EQ(publish("after"), "");
        freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
    }
    {
        SCOPED_TRACE("a write waits for room while the broker waits for this side to read");
        UpdateCount count;
        open("flooded", {"-logLevel", "TRACE"}, UpdateCount::update, &count);
        const int session = sessionOf("flooded");
        ASSERT_GE(session, 0);
        // Far more than the socket buffers of both directions hold.
        const std::string big(16 << 20, 'b');
        const std::vector<qvbroker::Unit> units{{"<qos/>", clienttest::keyOf("flood"), big}};
        const std::string flood =
            qvbroker::encodeFrame('I', "u1", "update", "NoCallbackSessionId", qvbroker::encodeUnits(units));
        // The broker writes the flood from its reader, once the big publish is being written.
        WriteGate gate;
        broker.setReplyHook([&, session](const qvbroker::Frame &f) -> std::optional<qvbroker::Reply> {
            if (f.method == "publishOneway") {
                gate.waitOpen();
                broker.sendRaw(session, flood);
            }
            return std::nullopt;
        });
        xa->log = WriteGate::log;
        xa->logUserP = &gate;
        const std::string key = clienttest::keyOf("flooding");
        const std::string small = "s";
        MsgUnit trigger = clienttest::unitOf(key, small);
        MsgUnitArr arr;
        std::memset(&arr, 0, sizeof arr);
        arr.len = 1;
        arr.msgUnitArr = &trigger;
        QuelvarException ex;
        xa->publishOneway(xa, &arr, &ex);
        ASSERT_EQ(std::string(ex.errorCode), "") << ex.message;
        gate.arm();
        std::future<std::string> writing = std::async(std::launch::async, [&] {
            MsgUnit unit = clienttest::unitOf(key, big);
            QuelvarException e;
            char *ret = xa->publish(xa, &unit, &e);
            quelvarFree(ret);
            return ret != nullptr ? std::string() : std::string(e.errorCode);
        });
        ASSERT_EQ(writing.wait_for(30s), std::future_status::ready)
            << "the write and the broker wait for each other";
        EXPECT_EQ(writing.get(), "");
        EXPECT_TRUE(waitUntil([&] { return count.updates.load() == 1; }, 20s));
        broker.setReplyHook({});
    }
}

// Many callers wait while the broker answers in an order of its own: each gets its own answer,
// whoever reads, and the reader role passes from caller to caller without the callback thread.
TEST_F(RequestPathTest, CallersWaitingTogetherEachGetTheirOwnAnswer) {
    open("together");
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    broker.reverseNextTwoAnswers(kThreads * kCalls / 4);
    std::vector<std::future<int>> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.push_back(std::async(std::launch::async, [this, t] {
            int failed = 0;
            for (int i = 0; i < kCalls; ++i) {
                const std::string oid = "together" + std::to_string(t) + "-" + std::to_string(i);
                const std::string key = clienttest::keyOf(oid);
                MsgUnit unit = clienttest::unitOf(key, oid);
                QuelvarException ex;
                char *ret = xa->publish(xa, &unit, &ex);
                // The return QoS names the key oid of this very message.
                if (ret == nullptr || std::strstr(ret, oid.c_str()) == nullptr) ++failed;
                quelvarFree(ret);
            }
            return failed;
        }));
    }
    for (auto &c : callers) {
        ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(c.get(), 0);
    }
}

// The broker's calls that arrive while a caller reads reach the callback thread at once.
TEST_F(RequestPathTest, BrokerPingsReadByAWaitingCallerAreAnswered) {
    open("pinged");
    broker.neverAnswer("publish", 1);
    xa->responseTimeout = 20000;
    std::future<std::string> waiting = std::async(std::launch::async, [&] { return publish("pinged"); });
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 1));
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(broker.pingAll(), 1);
        ASSERT_TRUE(broker.waitFor(qvbroker::Counter::PingAnswers, static_cast<uint64_t>(i)));
    }
    auto frames = broker.recentFrames("publish");
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(broker.sendRaw(sessionOf("pinged"),
                               qvbroker::encodeFrame('R', frames[0].requestId, "publish", "", "<qos/>")));
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "");
}

struct FlushDone {
    std::atomic<int> calls{0};
    static void done(void *userData, const char *, const QuelvarException *) {
        static_cast<FlushDone *>(userData)->calls.fetch_add(1);
    }
};

// The answer to an asynchronous publish is read as soon as it arrives, also right after a blocking
// call that held the reader role: each round's flush returns with that round's done call made.
// How long it takes is CoreBench's to show (publishAsync + flush beside a blocking publish), not a
// timed assertion here.
TEST_F(RequestPathTest, PublishAsyncThenFlushRightAfterABlockingCallCompletesEveryRound) {
    open("flushing");
    const std::string key = clienttest::keyOf("flushing");
    const std::string content = "x";  // the unit points into it
    MsgUnit unit = clienttest::unitOf(key, content);
    FlushDone done;
    for (int round = 0; round < 41; ++round) {
        QuelvarException ex;
        ASSERT_EQ(publish("flushing"), "");
        ASSERT_TRUE(xa->publishAsync(xa, &unit, FlushDone::done, &done, &ex)) << ex.message;
        ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
        ASSERT_EQ(done.calls.load(), round + 1);
    }
}

// Threads of this process now.
int processThreads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Each feature's thread starts with its first use and ends once idle: after asynchronous
// publishes, a statistics listener registered and removed, and updates on update threads, the
// connected client is back to its callback thread once idle for the idle time-out.
TEST_F(RequestPathTest, AnIdleClientKeepsOnlyItsCallbackThread) {
    UpdateCount count;
    std::vector<std::string> all = clienttest::connectionTo(port);
    for (const char *s : {"-dispatch/callback/plugin/socket/updateThreadIdleTimeout", "100",
                          "-dispatch/connection/statisticsInterval", "5"})
        all.emplace_back(s);
    const int before = processThreads();
    args = std::make_unique<clienttest::Args>("RequestPathTest", all);
    xa = getQuelvarAccessUnparsed(args->argc(), args->argv());
    ASSERT_NE(xa, nullptr);
    xa->userObject = &count;
    QuelvarException ex;
    const std::string qos = clienttest::loginQos("threads", "secret");
    char *ret = xa->connect(xa, qos.c_str(), UpdateCount::update, &ex);
    ASSERT_NE(ret, nullptr) << ex.message;
    quelvarFree(ret);
    // The broker keeps one thread per connection: the client's share is what remains.
    ASSERT_TRUE(waitUntil([&] { return processThreads() <= before + 2; }, 20s))
        << processThreads() - before << " threads more than before the connect";
    const int connected = processThreads();

    const std::string key = clienttest::keyOf("threads");
    ret = xa->subscribe(xa, key.c_str(), "<qos/>", &ex);
    ASSERT_NE(ret, nullptr) << ex.message;
    quelvarFree(ret);
    FlushDone done;
    const std::string content = "t";  // the unit points into it
    MsgUnit unit = clienttest::unitOf(key, content);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(xa->publishAsync(xa, &unit, FlushDone::done, &done, &ex));
    ASSERT_TRUE(xa->flush(xa, 30000, &ex)) << ex.message;
    ASSERT_TRUE(waitUntil([&] { return count.updates.load() >= 1000; }, 30s));

    std::atomic<int> reports{0};
    ASSERT_TRUE(xa->registerStatisticsListener(
        xa,
        [](QuelvarAccessUnparsed *, const char *, void *n) {
            static_cast<std::atomic<int> *>(n)->fetch_add(1);
        },
        &reports));
    ASSERT_TRUE(waitUntil([&] { return reports.load() > 0; }, 20s));
    ASSERT_TRUE(xa->registerStatisticsListener(xa, nullptr, nullptr));

    EXPECT_TRUE(waitUntil([&] { return processThreads() <= connected; }, 20s))
        << processThreads() - connected << " threads more than when idle after the connect";
    EXPECT_EQ(publish("threads"), "");  // and everything works again on demand
}

}  // namespace
