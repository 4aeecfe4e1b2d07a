// SPDX-License-Identifier: Apache-2.0
// publishAsync and flush of the full client against the stand-in broker (in-process, port 0):
// answers in acceptance order, oneway publishes, the write buffer and its flush, broker errors,
// time-outs, back-pressure, a broker that dies mid-stream, the free with messages pending, and
// done functions that call the client again.

#include "QuelvarAccess.h"
#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"
#include "broker/Wire.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "failsafe/FailsafeInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using clienttest::waitUntil;

// What the done function saw, in call order.
struct Outcomes {
    std::mutex mutex;
    std::vector<long> order;         // guarded by mutex: the tag of each call
    std::vector<std::string> codes;  // guarded by mutex: "" for success, else the error code
    std::vector<std::string> qos;    // guarded by mutex: the return QoS of a success
    std::atomic<int> calls{0};

    static void done(void *userData, const char *returnQos, const QuelvarException *ex) {
        auto *tag = static_cast<std::pair<Outcomes *, long> *>(userData);
        Outcomes *self = tag->first;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->order.push_back(tag->second);
            self->codes.push_back(ex != nullptr ? ex->errorCode : "");
            self->qos.push_back(returnQos != nullptr ? returnQos : "");
            EXPECT_TRUE((returnQos == nullptr) != (ex == nullptr));
        }
        self->calls.fetch_add(1);
    }
    int failures(const std::string &code) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string &c : codes) n += c == code ? 1 : 0;
        return n;
    }
};

class AsyncPublishTest : public ::testing::Test {
  protected:
    AsyncPublishTest() : broker(clienttest::recordingBroker()) {}
    void SetUp() override { port = broker.start(); }
    void TearDown() override {
        if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
        broker.clearFaults();
        EXPECT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    }

    void open(std::vector<std::string> extra = {}) {
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), extra.begin(), extra.end());
        args = std::make_unique<clienttest::Args>("AsyncPublishTest", all);
        xa = getQuelvarAccessUnparsed(args->argc(), args->argv());
        ASSERT_NE(xa, nullptr);
        xa->log = nullptr;  // the refusals' warnings are expected
        QuelvarException ex;
        const std::string qos = clienttest::loginQos("async", "secret");
        char *ret = xa->connect(xa, qos.c_str(), nullptr, &ex);
        ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);
    }

    // Publishes n messages tagged from..from+n-1 (done NULL when oneway); returns how many were
    // accepted, stopping at the first refusal (its error in *refused).
    int publish(int n, bool oneway, QuelvarException *refused = nullptr, long from = 0) {
        const std::string key = clienttest::keyOf("async");
        for (int i = 0; i < n; ++i) {
            tags.push_back(std::make_unique<std::pair<Outcomes *, long>>(&out, from + i));
            const std::string content = "content-" + std::to_string(from + i);
            MsgUnit unit = clienttest::unitOf(key, content);
            QuelvarException ex;
            if (!xa->publishAsync(xa, &unit, oneway ? nullptr : Outcomes::done, tags.back().get(), &ex)) {
                if (refused != nullptr) *refused = ex;
                return i;
            }
            EXPECT_EQ(ex.errorCode[0], '\0');
        }
        return n;
    }

    qvbroker::Broker broker;
    uint16_t port = 0;
    std::unique_ptr<clienttest::Args> args;
    QuelvarAccessUnparsed *xa = nullptr;
    Outcomes out;
    std::vector<std::unique_ptr<std::pair<Outcomes *, long>>> tags;
};

TEST_F(AsyncPublishTest, AnswersReachDoneInAcceptanceOrderAndFlushWaitsForThem) {
    open();
    const int n = 3000;
    ASSERT_EQ(publish(n, false), n);
    QuelvarException ex;
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.errorCode << ": " << ex.message;
    EXPECT_EQ(ex.errorCode[0], '\0');
    // flush returned: every done call has run.
    ASSERT_EQ(out.calls.load(), n);
    std::lock_guard<std::mutex> lock(out.mutex);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(out.order[i], i);
        ASSERT_EQ(out.codes[i], "");
        ASSERT_NE(out.qos[i].find("<qos>"), std::string::npos) << out.qos[i];
    }
    EXPECT_EQ(broker.count(qvbroker::Counter::Publishes), static_cast<uint64_t>(n));
    // The last message went out whole, with its own content.
    auto last = broker.lastFrame("publish");
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(last->payload.find("content-" + std::to_string(n - 1)), std::string::npos);
}

TEST_F(AsyncPublishTest, OnewayMessagesAreWrittenWithoutAnswerOrDoneCall) {
    open();
    const int n = 2000;
    ASSERT_EQ(publish(n, true), n);
    QuelvarException ex;
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, n));
    auto frames = broker.recentFrames("publishOneway");
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames.back().payload.find("content-" + std::to_string(n - 1)), std::string::npos);
    EXPECT_EQ(out.calls.load(), 0);
    // Oneway and answered messages share the stream.
    ASSERT_EQ(publish(10, false, nullptr, n), 10);
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    EXPECT_EQ(out.calls.load(), 10);
    EXPECT_EQ(out.failures(""), 10);
}

// Frames are encoded straight into fixed-size write blocks and may run across them: messages just
// below, at and past a block's size, many blocks long, and small ones between them reach the
// broker byte for byte, answered and oneway, in the order they were accepted.
TEST_F(AsyncPublishTest, MessagesAcrossWriteBlocksArriveWhole) {
    open();
    const size_t sizes[] = {0, 1, 65000, 65535, 65536, 65537, 100, 200000, 1 << 20, 7, 131072};
    const std::string key = clienttest::keyOf("async.blocks");
    std::vector<std::string> contents;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        std::string content(sizes[i], '\0');
        for (size_t b = 0; b < content.size(); ++b) content[b] = static_cast<char>('a' + (b * 7 + i) % 26);
        contents.push_back(content);
    }
    for (int round = 0; round < 2; ++round) {
        const bool oneway = round == 1;
        for (size_t i = 0; i < contents.size(); ++i) {
            tags.push_back(std::make_unique<std::pair<Outcomes *, long>>(&out, static_cast<long>(i)));
            MsgUnit unit = clienttest::unitOf(key, contents[i]);
            QuelvarException ex;
            ASSERT_TRUE(
                xa->publishAsync(xa, &unit, oneway ? nullptr : Outcomes::done, tags.back().get(), &ex))
                << ex.errorCode << ": " << ex.message;
        }
        QuelvarException ex;
        ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.errorCode << ": " << ex.message;
        ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, (round + 1) * contents.size()));
        std::vector<qvbroker::Frame> frames = broker.recentFrames(oneway ? "publishOneway" : "publish");
        ASSERT_GE(frames.size(), contents.size());
        frames.erase(frames.begin(), frames.end() - static_cast<std::ptrdiff_t>(contents.size()));
        for (size_t i = 0; i < contents.size(); ++i) {
            std::vector<qvbroker::Unit> units;
            ASSERT_TRUE(qvbroker::parseUnits(frames[i].payload, units)) << "message " << i;
            ASSERT_EQ(units.size(), 1u);
            EXPECT_EQ(units[0].key, key);
            EXPECT_TRUE(units[0].content == contents[i]) << "message " << i << " of " << sizes[i] << " bytes";
        }
    }
    EXPECT_EQ(out.calls.load(), static_cast<int>(contents.size()));
    EXPECT_EQ(out.failures(""), static_cast<int>(contents.size()));
}

// With a long flush delay and a large buffer the frames wait in the buffer until flush; with the
// default delay they go out by themselves.
TEST_F(AsyncPublishTest, FramesWaitInTheBufferUntilFlushOrTheDelayEnds) {
    open({"-dispatch/connection/asyncFlushMillis", "600000", "-dispatch/connection/asyncFlushBytes",
          "10000000"});
    ASSERT_EQ(publish(50, false), 50);
    clienttest::pingBarrier(broker);  // the broker has read all the client has written
    EXPECT_EQ(broker.count(qvbroker::Counter::Publishes), 0u);
    EXPECT_EQ(out.calls.load(), 0);
    QuelvarException ex;
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    EXPECT_EQ(broker.count(qvbroker::Counter::Publishes), 50u);
    EXPECT_EQ(out.calls.load(), 50);

    freeQuelvarAccessUnparsed(xa);
    xa = nullptr;
    open();  // default delay: no flush needed
    ASSERT_EQ(publish(5, false, nullptr, 50), 5);
    EXPECT_TRUE(waitUntil([&] { return out.calls.load() == 55; }));
}

TEST_F(AsyncPublishTest, BrokerErrorsReachTheirOwnMessageOnly) {
    open();
    broker.failMethod("publish", "user.publish.test", "refused by the test", 1);
    ASSERT_EQ(publish(20, false), 20);
    QuelvarException ex;
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    ASSERT_EQ(out.calls.load(), 20);
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_EQ(out.codes[0], "user.publish.test");
    for (int i = 1; i < 20; ++i) EXPECT_EQ(out.codes[i], "") << i;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out.order[i], i);
}

TEST_F(AsyncPublishTest, MissingAnswersTimeOutAndFlushIsBounded) {
    open({"-dispatch/connection/plugin/socket/responseTimeout", "300"});
    broker.neverAnswer("publish", 3);
    ASSERT_EQ(publish(10, false), 10);
    QuelvarException ex;
    // Shorter than the response time-out: the unanswered ones are still pending.
    EXPECT_FALSE(xa->flush(xa, 50, &ex));
    EXPECT_STREQ(ex.errorCode, "communication.responseTimeout");
    // Once the unanswered ones have failed the flush is done: it must not sit out its own
    // time-out in the socket's poll (it did, for all 20 s).
    const auto flushStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    EXPECT_LT(std::chrono::steady_clock::now() - flushStart, 10s);
    ASSERT_EQ(out.calls.load(), 10);
    EXPECT_EQ(out.failures("communication.responseTimeout"), 3);
    EXPECT_EQ(out.failures(""), 7);
    std::lock_guard<std::mutex> lock(out.mutex);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out.order[i], i);
}

// A done function that holds the completion thread until the test opens the gate.
struct Holder {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;  // guarded by mutex
    std::atomic<int> calls{0};
    std::atomic<int> ok{0};
    static void done(void *userData, const char *returnQos, const QuelvarException *) {
        Holder *h = static_cast<Holder *>(userData);
        if (h->calls.fetch_add(1) == 0) {
            std::unique_lock<std::mutex> lock(h->mutex);
            h->cv.wait_for(lock, 20s, [h] { return h->open; });
        }
        if (returnQos != nullptr) h->ok.fetch_add(1);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// Answered messages whose done call has not run yet still count: with the completion thread held
// by the first done call, two answered messages fill a cap of 2 and the next call gets no room.
TEST_F(AsyncPublishTest, BeyondMaxPendingAsyncACallWaitsForRoomUpToTheResponseTimeout) {
    open({"-dispatch/connection/maxPendingAsync", "2", "-dispatch/connection/plugin/socket/responseTimeout",
          "300"});
    Holder holder;
    const std::string key = clienttest::keyOf("room");
    const std::string content("x");
    MsgUnit unit = clienttest::unitOf(key, content);
    QuelvarException ex;
    ASSERT_TRUE(xa->publishAsync(xa, &unit, Holder::done, &holder, &ex));
    ASSERT_TRUE(waitUntil([&] { return holder.calls.load() == 1; }));
    ASSERT_TRUE(xa->publishAsync(xa, &unit, Holder::done, &holder, &ex));
    ASSERT_TRUE(xa->publishAsync(xa, &unit, Holder::done, &holder, &ex));
    EXPECT_FALSE(xa->publishAsync(xa, &unit, Holder::done, &holder, &ex));
    EXPECT_STREQ(ex.errorCode, "communication.responseTimeout");
    holder.release();
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    EXPECT_EQ(holder.calls.load(), 3);  // never for the refused one
    EXPECT_EQ(holder.ok.load(), 3);

    // Answered messages make room: many more than the cap pass, each outcome in order.
    EXPECT_EQ(publish(200, false), 200);
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    EXPECT_EQ(out.failures(""), 200);
    std::lock_guard<std::mutex> lock(out.mutex);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(out.order[i], i);
}

// Back-pressure counts bytes too: against a broker that has stopped reading, large messages are
// accepted only up to maxPendingAsyncBytes beyond what the socket buffers hold, and the caller then
// waits for room (up to the response time-out) instead of buffering without bound. Every accepted
// message still gets its one outcome (those that waited as long as the refused call time out).
TEST_F(AsyncPublishTest, BeyondMaxPendingAsyncBytesACallWaitsForRoom) {
    open({"-dispatch/connection/maxPendingAsyncBytes", "4000000",
          "-dispatch/connection/plugin/socket/responseTimeout", "1500"});
    // Shared with the hook, which the broker's reader thread may still be leaving when the test ends.
    auto reading = std::make_shared<clienttest::Gate>();
    struct Opener {
        std::shared_ptr<clienttest::Gate> gate;
        ~Opener() { gate->release(); }  // the broker's reader must not stay blocked after a failure
    } opener{reading};
    auto held = std::make_shared<std::atomic<bool>>(false);
    broker.setReplyHook([reading, held](const qvbroker::Frame &f) -> std::optional<qvbroker::Reply> {
        if (f.method == "publish" && !held->exchange(true)) reading->wait();
        return std::nullopt;
    });
    const std::string key = clienttest::keyOf("bytes");
    const std::string content(1000000, 'b');
    MsgUnit unit = clienttest::unitOf(key, content);
    constexpr int kTries = 64;  // 64 MB: far more than the socket buffers and the bound together
    int accepted = 0;
    QuelvarException ex;
    for (; accepted < kTries; ++accepted) {
        tags.push_back(std::make_unique<std::pair<Outcomes *, long>>(&out, accepted));
        if (!xa->publishAsync(xa, &unit, Outcomes::done, tags.back().get(), &ex)) break;
    }
    EXPECT_LT(accepted, kTries) << "every message was buffered";
    EXPECT_GT(accepted, 3);
    EXPECT_STREQ(ex.errorCode, "communication.responseTimeout");
    EXPECT_NE(std::strstr(ex.message, "pending bytes"), nullptr) << ex.message;

    reading->release();
    xa->flush(xa, 30000, &ex);
    ASSERT_TRUE(waitUntil([&] { return out.calls.load() == accepted; }, 30s));
    EXPECT_EQ(out.failures("") + out.failures("communication.responseTimeout"), accepted);
}

// Nothing is lost silently: whatever the moment the broker goes away, every accepted message gets
// exactly one done call, a success or a failure.
TEST_F(AsyncPublishTest, SuccessesAndFailuresAddUpToTheAcceptedUnderABrokerThatDiesMidStream) {
    struct Case {
        const char *name;
        bool closeByFrameCount;
    } cases[] = {{"connections closed after 700 frames", true}, {"broker stopped while streaming", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        broker.clearFaults();
        if (broker.running()) broker.stop();
        port = broker.start();
        out.calls = 0;
        {
            std::lock_guard<std::mutex> lock(out.mutex);
            out.codes.clear();
            out.order.clear();
            out.qos.clear();
        }
        open();
        if (c.closeByFrameCount) broker.closeAfterFrames(700);
        std::thread killer;
        // The counters run on across the cases: the stream's 300th publish is counted from here.
        const uint64_t before = broker.count(qvbroker::Counter::Publishes);
        if (!c.closeByFrameCount)
            killer = std::thread([this, before] {
                broker.waitFor(qvbroker::Counter::Publishes, before + 300, 60s);
                broker.stop();
            });
        int accepted = 0;
        QuelvarException refused;
        initializeQuelvarException(&refused);
        // Until the loss is noticed (a bound only against a client that never notices it).
        for (int round = 0; round < 10000; ++round) {
            const int got = publish(100, false, &refused, accepted);
            accepted += got;
            if (got < 100) break;
        }
        if (killer.joinable()) killer.join();
        EXPECT_STREQ(refused.errorCode, "communication.noConnection");
        QuelvarException ex;
        xa->flush(xa, 20000, &ex);
        freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
        EXPECT_EQ(out.calls.load(), accepted);
        const int failed = out.failures("communication.noConnection");
        EXPECT_GT(failed + out.failures(""), 0);
        EXPECT_EQ(failed + out.failures(""), accepted);
        std::lock_guard<std::mutex> lock(out.mutex);
        for (size_t i = 0; i < out.order.size(); ++i) ASSERT_EQ(out.order[i], static_cast<long>(i));
    }
}

TEST_F(AsyncPublishTest, FreeCompletesEveryPendingMessage) {
    open();
    broker.neverAnswer("publish");
    ASSERT_EQ(publish(25, false), 25);
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 25));
    QuelvarException ex;
    char *stats = xa->statistics(xa, &ex);
    ASSERT_NE(stats, nullptr) << ex.message;
    EXPECT_NE(std::strstr(stats, "\"publishesAsyncPending\":25"), nullptr) << stats;
    quelvarFree(stats);
    freeQuelvarAccessUnparsed(xa);
    xa = nullptr;
    EXPECT_EQ(out.calls.load(), 25);
    EXPECT_EQ(out.failures("communication.noConnection"), 25);
}

// A done function may publish again and flush; it never waits for room there.
struct Chain {
    QuelvarAccessUnparsed *xa;
    std::atomic<int> calls{0};
    std::atomic<int> flushed{0};
    int max;
    static void done(void *userData, const char *, const QuelvarException *) {
        Chain *c = static_cast<Chain *>(userData);
        const int n = c->calls.fetch_add(1) + 1;
        if (n >= c->max) return;
        const std::string key = clienttest::keyOf("chain");
        const std::string content("next");
        MsgUnit unit = clienttest::unitOf(key, content);
        QuelvarException ex;
        EXPECT_TRUE(c->xa->publishAsync(c->xa, &unit, done, c, &ex)) << ex.message;
        EXPECT_TRUE(c->xa->publishAsync(c->xa, &unit, nullptr, nullptr, &ex)) << ex.message;
        if (c->xa->flush(c->xa, 10000, &ex)) c->flushed.fetch_add(1);
    }
};

TEST_F(AsyncPublishTest, DoneFunctionsMayCallTheClient) {
    open({"-dispatch/connection/maxPendingAsync", "1"});
    Chain chain{xa, {}, {}, 50};
    const std::string key = clienttest::keyOf("chain");
    const std::string content("first");
    MsgUnit unit = clienttest::unitOf(key, content);
    QuelvarException ex;
    ASSERT_TRUE(xa->publishAsync(xa, &unit, Chain::done, &chain, &ex)) << ex.message;
    EXPECT_TRUE(waitUntil([&] { return chain.calls.load() == 50; }, 20s));
    EXPECT_EQ(chain.flushed.load(), 49);
    ASSERT_TRUE(xa->flush(xa, 20000, &ex));
    EXPECT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 99));
}

TEST_F(AsyncPublishTest, RefusedCallsNeverCallDone) {
    struct Case {
        const char *name;
        bool connect;
        bool nullUnit;
        size_t contentSize;
        size_t statedLen;  // the unit's contentLen; 0: the content's size
        const char *code;
    } cases[] = {{"before initialize", false, false, 1, 0, "communication.noConnection"},
                 {"NULL message", true, true, 1, 0, "user.illegalArgument"},
                 {"larger than maxMessageSize", true, false, 1000, 0, "user.illegalArgument"},
                 // Refused on its length alone: nothing of it is read or copied (an attempt to
                 // copy runs out of memory, or past the 1-byte buffer under AddressSanitizer).
                 {"length of 2^62", true, false, 1, size_t{1} << 62, "user.illegalArgument"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.connect) {
            open({"-dispatch/connection/plugin/socket/maxMessageSize", "500"});
        } else {
            args = std::make_unique<clienttest::Args>("AsyncPublishTest", clienttest::connectionTo(port));
            xa = getQuelvarAccessUnparsed(args->argc(), args->argv());
            xa->log = nullptr;
        }
        const std::string key = clienttest::keyOf("refused");
        const std::string content(c.contentSize, 'x');
        MsgUnit unit = clienttest::unitOf(key, content);
        if (c.statedLen != 0) unit.contentLen = c.statedLen;
        QuelvarException ex;
        EXPECT_FALSE(xa->publishAsync(xa, c.nullUnit ? nullptr : &unit, Outcomes::done, nullptr, &ex));
        EXPECT_STREQ(ex.errorCode, c.code);
        EXPECT_TRUE(xa->flush(xa, 1000, &ex));
        if (c.connect) {  // the client goes on: a message that fits is taken
            const std::string small("y");
            MsgUnit fits = clienttest::unitOf(key, small);
            EXPECT_TRUE(xa->publishAsync(xa, &fits, nullptr, nullptr, &ex)) << ex.message;
            EXPECT_TRUE(xa->flush(xa, 10000, &ex)) << ex.message;
        }
        freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
    }
    EXPECT_EQ(out.calls.load(), 0);
}

}  // namespace

// The fail-safe client: the answer as a PublishReturnQos, failure at once while not logged in.
struct FailsafeOutcomes {
    std::mutex mutex;
    std::vector<long> order;  // guarded by mutex
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    static void done(void *userData, PublishReturnQos *returnQos, const QuelvarException *ex) {
        auto *tag = static_cast<std::pair<FailsafeOutcomes *, long> *>(userData);
        {
            std::lock_guard<std::mutex> lock(tag->first->mutex);
            tag->first->order.push_back(tag->second);
        }
        if (returnQos != nullptr && returnQos->isOk(returnQos) && ex == nullptr)
            tag->first->ok.fetch_add(1);
        else
            tag->first->failed.fetch_add(1);
    }
};

TEST_F(AsyncPublishTest, FailsafeClientPublishesAsyncOnlyWhileLoggedIn) {
    std::vector<std::string> all = clienttest::connectionTo(port);
    all.insert(all.end(), {"-dispatch/connection/pingInterval", "0"});
    clienttest::Args fsArgs("AsyncPublishTest", all);
    QuelvarAccess *fs = getQuelvarAccess(fsArgs.argc(), fsArgs.argv());
    ASSERT_NE(fs, nullptr);
    fs->log = nullptr;
    FailsafeOutcomes fo;
    std::vector<std::unique_ptr<std::pair<FailsafeOutcomes *, long>>> fsTags;
    const std::string key = clienttest::keyOf("failsafe");
    const std::string content("x");
    MsgUnit unit = clienttest::unitOf(key, content);
    QuelvarException ex;
    fsTags.push_back(std::make_unique<std::pair<FailsafeOutcomes *, long>>(&fo, -1));
    EXPECT_FALSE(fs->publishAsync(fs, &unit, FailsafeOutcomes::done, fsTags.back().get(), &ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_FALSE(fs->flush(fs, 100, &ex));

    const std::string login = clienttest::loginQos("failsafe", "secret");
    ConnectQos *qos = createQuelvarQos(login.c_str());
    ConnectReturnQos *ret = fs->connect(fs, qos, nullptr, &ex);
    freeQuelvarQos(qos);
    ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
    freeQuelvarReturnQos(ret);
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        fsTags.push_back(std::make_unique<std::pair<FailsafeOutcomes *, long>>(&fo, i));
        ASSERT_TRUE(fs->publishAsync(fs, &unit, FailsafeOutcomes::done, fsTags.back().get(), &ex))
            << ex.message;
    }
    ASSERT_TRUE(fs->publishAsync(fs, &unit, nullptr, nullptr, &ex)) << ex.message;  // oneway
    ASSERT_TRUE(fs->flush(fs, 20000, &ex)) << ex.message;
    EXPECT_EQ(fo.ok.load(), n);
    EXPECT_EQ(fo.failed.load(), 0);
    {
        std::lock_guard<std::mutex> lock(fo.mutex);
        for (int i = 0; i < n; ++i) ASSERT_EQ(fo.order[i], i);
    }
    EXPECT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, n + 1));
    freeQuelvarAccess(fs);
}

// The fail-safe free while another thread waits in publishAsync for room: that call returns with
// a refusal, every accepted message has had its done call by the time the free returns, and none
// comes later (the record the waiting call returns through is still there when it leaves).
TEST_F(AsyncPublishTest, FailsafeFreeEndsAPublishAsyncWaitingForRoom) {
    std::vector<std::string> all = clienttest::connectionTo(port);
    all.insert(all.end(), {"-dispatch/connection/pingInterval", "0", "-dispatch/connection/maxPendingAsync",
                           "5", "-dispatch/connection/plugin/socket/responseTimeout", "60000"});
    clienttest::Args fsArgs("AsyncPublishTest", all);
    QuelvarAccess *fs = getQuelvarAccess(fsArgs.argc(), fsArgs.argv());
    ASSERT_NE(fs, nullptr);
    fs->log = nullptr;
    const std::string login = clienttest::loginQos("failsafe", "secret");
    ConnectQos *qos = createQuelvarQos(login.c_str());
    QuelvarException ex;
    ConnectReturnQos *ret = fs->connect(fs, qos, nullptr, &ex);
    freeQuelvarQos(qos);
    ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
    freeQuelvarReturnQos(ret);
    broker.neverAnswer("publish");

    struct Counted {
        std::atomic<int> calls{0};
        std::atomic<int> afterFree{0};
        std::atomic<bool> freed{false};
        static void done(void *userData, PublishReturnQos *, const QuelvarException *) {
            Counted *c = static_cast<Counted *>(userData);
            c->calls.fetch_add(1);
            if (c->freed.load()) c->afterFree.fetch_add(1);
        }
    } counted;
    const std::string key = clienttest::keyOf("room");
    const std::string content("x");
    MsgUnit unit = clienttest::unitOf(key, content);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(fs->publishAsync(fs, &unit, Counted::done, &counted, &ex)) << ex.message;
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 5));
    std::atomic<int> acceptedLate{0};
    std::thread waiter([&] {
        MsgUnit more = clienttest::unitOf(key, content);
        QuelvarException wex;
        // Waits for room that never comes, until the free ends the wait.
        if (fs->publishAsync(fs, &more, Counted::done, &counted, &wex)) acceptedLate.fetch_add(1);
    });
    // The free may only come once the call is inside (before, the object would be gone under it).
    QuelvarAccessInternalStruct *g = fs->internalP;
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(g->asyncCallsMutex);
        return g->asyncCallsInside == 1;
    }));
    freeQuelvarAccess(fs);
    counted.freed = true;
    waiter.join();
    EXPECT_EQ(counted.afterFree.load(), 0);
    EXPECT_EQ(counted.calls.load(), 5 + acceptedLate.load());
}
