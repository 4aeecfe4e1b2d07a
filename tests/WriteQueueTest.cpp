// SPDX-License-Identifier: Apache-2.0
// The full client's one write queue against the stand-in broker (in-process, port 0): publishOneway
// joins publishAsync's buffer, a later blocking request follows what was queued before it, a free
// writes what is still queued, and a broker that stops reading holds no blocking call past its
// responseTimeout, over plain TCP and over TLS.

#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"
#include "support/TestCerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Frames stay in the queue's buffer until something else writes them: neither the flush delay
// nor the buffer size sends them during a test.
const std::vector<std::string> kHoldFrames = {"-dispatch/connection/asyncFlushMillis", "600000",
                                              "-dispatch/connection/asyncFlushBytes", "100000000"};

class WriteQueueTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
        EXPECT_TRUE(clienttest::waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    }

    void open(qvbroker::Options options, std::vector<std::string> extra) {
        broker = std::make_unique<qvbroker::Broker>(options);
        const uint16_t port = broker->start();
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), extra.begin(), extra.end());
        args = std::make_unique<clienttest::Args>("WriteQueueTest", all);
        xa = getQuelvarAccessUnparsed(args->argc(), args->argv());
        ASSERT_NE(xa, nullptr);
        xa->log = nullptr;  // a lost connection's warning is expected
        QuelvarException ex;
        char *ret = xa->connect(xa, clienttest::loginQos("queue", "secret").c_str(), nullptr, &ex);
        ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);
    }

    // One publishOneway of the units with the contents given, under one key.
    void oneway(const std::vector<std::string> &contents) {
        const std::string key = clienttest::keyOf("queued");
        std::vector<MsgUnit> units;
        for (const std::string &c : contents) units.push_back(clienttest::unitOf(key, c));
        MsgUnitArr arr;
        std::memset(&arr, 0, sizeof arr);
        arr.len = units.size();
        arr.msgUnitArr = units.data();
        QuelvarException ex;
        xa->publishOneway(xa, &arr, &ex);
        ASSERT_EQ(ex.errorCode[0], '\0') << ex.message;
    }

    std::unique_ptr<qvbroker::Broker> broker;
    std::unique_ptr<clienttest::Args> args;
    QuelvarAccessUnparsed *xa = nullptr;
};

TEST_F(WriteQueueTest, ABlockingPublishFollowsTheOnewaysQueuedBeforeIt) {
    open(clienttest::recordingBroker(), kHoldFrames);
    for (int i = 0; i < 20; ++i) oneway({"single-" + std::to_string(i)});
    oneway({"first of three", "second of three", "third of three"});
    clienttest::pingBarrier(*broker);  // the broker's ping and its answer leave the queue alone
    EXPECT_EQ(broker->count(qvbroker::Counter::Publishes), 0u);

    const std::string key = clienttest::keyOf("after");
    const std::string content("blocking");
    MsgUnit unit = clienttest::unitOf(key, content);
    QuelvarException ex;
    char *ret = xa->publish(xa, &unit, &ex);
    ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
    quelvarFree(ret);

    // Arrival order at the broker: the 21 oneway frames as called, then the blocking publish.
    std::vector<qvbroker::Frame> frames;
    for (const qvbroker::Frame &f : broker->recentFrames())
        if (f.method == "publishOneway" || f.method == "publish") frames.push_back(f);
    ASSERT_EQ(frames.size(), 22u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(frames[i].method, "publishOneway");
        EXPECT_NE(frames[i].payload.find("single-" + std::to_string(i)), std::string::npos) << i;
    }
    EXPECT_EQ(frames[20].method, "publishOneway");
    for (const char *c : {"first of three", "second of three", "third of three"})
        EXPECT_NE(frames[20].payload.find(c), std::string::npos) << c;
    EXPECT_EQ(frames[21].method, "publish");
    EXPECT_EQ(broker->count(qvbroker::Counter::Publishes), 24u);  // every unit of every frame
}

TEST_F(WriteQueueTest, TheFreeWritesWhatPublishOnewayQueued) {
    open(qvbroker::Options(), kHoldFrames);
    for (int i = 0; i < 5; ++i) oneway({"before the free " + std::to_string(i)});
    freeQuelvarAccessUnparsed(xa);
    xa = nullptr;
    EXPECT_TRUE(broker->waitFor(qvbroker::Counter::Publishes, 5));
}

// The broker's reader stops at the first oneway publish; a blocking publish far larger than the
// socket buffers then cannot go out, and must give up at the response time-out.
TEST_F(WriteQueueTest, ABrokerThatStopsReadingHoldsABlockingPublishOnlyUntilTheResponseTimeout) {
    struct Case {
        const char *name;
        bool tls;
    } cases[] = {{"plain TCP", false}, {"TLS", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvbroker::Options options;
        std::vector<std::string> extra = {"-dispatch/connection/plugin/socket/responseTimeout", "500",
                                          "-dispatch/connection/asyncFlushMillis", "0"};
        if (c.tls) {
            const testcerts::Files &files = testcerts::testCerts();
            options.tlsCertFile = files.server;
            options.tlsKeyFile = files.serverKey;
            extra.insert(extra.end(), {"-dispatch/connection/plugin/socket/tls", "true",
                                       "-dispatch/connection/plugin/socket/tls/caFile", files.ca});
        }
        open(options, extra);
        // Shared with the hook, which the broker's reader thread may still be in after the test.
        auto reading = std::make_shared<clienttest::Gate>();
        struct Opener {
            std::shared_ptr<clienttest::Gate> gate;
            ~Opener() { gate->release(); }
        } opener{reading};
        auto held = std::make_shared<std::atomic<bool>>(false);
        broker->setReplyHook([reading, held](const qvbroker::Frame &f) -> std::optional<qvbroker::Reply> {
            if (f.method == "publishOneway" && !held->exchange(true)) reading->wait();
            return std::nullopt;
        });
        oneway({"stop reading here"});
        ASSERT_TRUE(clienttest::waitUntil([&] { return held->load(); }));

        const std::string key = clienttest::keyOf("stalled");
        const std::string content(48u << 20, 's');
        MsgUnit unit = clienttest::unitOf(key, content);
        QuelvarException ex;
        const auto start = std::chrono::steady_clock::now();
        char *ret = xa->publish(xa, &unit, &ex);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ret, nullptr);
        quelvarFree(ret);
        EXPECT_STREQ(ex.errorCode, "communication.responseTimeout") << ex.message;
        EXPECT_LT(took, 5s);  // 500 ms and what a loaded machine adds; without the bound: for ever
        EXPECT_FALSE(xa->isConnected(xa));

        reading->release();
        freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
        broker->clearFaults();
    }
}

}  // namespace
