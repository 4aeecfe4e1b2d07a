// SPDX-License-Identifier: Apache-2.0
// The flat binding's completion queue against the stand-in broker (in-process, port 0): outcomes
// of queued publishes taken in batches under their tokens, the free completing what is pending,
// and the lean publish whose refusals stay with the thread that made them.

#include "QuelvarUnmanaged.h"

#include "broker/Broker.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"

#include "support/ClientTestSupport.h"
#include "support/FailsafeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The flat error record after one call, its texts released.
struct Outcome {
    std::string code, message;
};

Outcome take(QuelvarUnmanagedException &ex) {
    Outcome o;
    o.code = ex.errorCode != nullptr ? ex.errorCode : "";
    o.message = ex.message != nullptr ? ex.message : "";
    quelvarFree(ex.errorCode);
    quelvarFree(ex.message);
    ex.errorCode = ex.message = nullptr;
    return o;
}

// The calling thread's last lean refusal, taken.
Outcome refusal() {
    QuelvarUnmanagedException ex{};
    EXPECT_TRUE(quelvarUnmanagedTakeRefusal(&ex));
    return take(ex);
}

class CompletionQueueTest : public ::testing::Test {
  protected:
    CompletionQueueTest() : broker(clienttest::recordingBroker()) {}

    void SetUp() override { port = broker.start(); }

    void TearDown() override {
        for (QuelvarAccessUnparsed *xa : clients) freeQuelvarAccessUnparsedUnmanaged(xa);
        clients.clear();
        EXPECT_TRUE(clienttest::waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
        broker.stop();
    }

    QuelvarAccessUnparsed *newClient() {
        std::vector<std::string> args = {"CompletionQueueTest"};
        for (const std::string &a : clienttest::connectionTo(port)) args.push_back(a);
        // A lost answer fails the test instead of hanging it.
        args.insert(args.end(), {"-plugin/socket/responseTimeout", "10000"});
        std::vector<const char *> argv;
        for (const std::string &a : args) argv.push_back(a.c_str());
        QuelvarAccessUnparsed *xa =
            getQuelvarAccessUnparsedUnmanaged(static_cast<int>(argv.size()), argv.data());
        EXPECT_NE(xa, nullptr);
        clients.push_back(xa);
        return xa;
    }

    QuelvarAccessUnparsed *connected(const std::string &user) {
        QuelvarAccessUnparsed *xa = newClient();
        QuelvarUnmanagedException ex{};
        const std::string qos = clienttest::loginQos(user, "secret");
        char *ret = quelvarUnmanagedConnect(xa, qos.c_str(), nullptr, &ex);
        const Outcome o = take(ex);
        EXPECT_NE(ret, nullptr) << o.code << ": " << o.message;
        quelvarFree(ret);
        return xa;
    }

    // The queue goes only after every client object it was used with: the free of a client is
    // what ends its last done call, which may still be inside the queue after its outcome is in.
    void freeClientsThen(QuelvarUnmanagedCompletionQueue *q) {
        for (QuelvarAccessUnparsed *xa : clients) freeQuelvarAccessUnparsedUnmanaged(xa);
        clients.clear();
        quelvarUnmanagedCompletionQueueFree(q);
    }

    qvbroker::Broker broker;
    uint16_t port = 0;
    std::vector<QuelvarAccessUnparsed *> clients;
};

// Takes batches until `want` outcomes are in (each as "token ok|fail|remote text": remote is the
// broker's error answer), or a take times out.
std::vector<std::string> takeOutcomes(QuelvarUnmanagedCompletionQueue *q, size_t want) {
    std::vector<std::string> seen;
    while (seen.size() < want) {
        QuelvarUnmanagedCompletions *batch = nullptr;
        const int32_t n = quelvarUnmanagedCompletionQueueTake(q, 20000, &batch);
        if (n <= 0) break;
        const char *text = batch->texts;
        for (int32_t i = 0; i < n; ++i) {
            static const char *const kFlags[] = {" ok ", " fail ", " remote "};
            EXPECT_LE(batch->failed[i], 2);
            seen.push_back(std::to_string(batch->tokens[i]) + kFlags[std::min<int>(batch->failed[i], 2)] +
                           text);
            text += std::strlen(text) + 1;
        }
        EXPECT_EQ(text, batch->texts + batch->textsSize);
        quelvarUnmanagedFreeCompletions(batch);
    }
    return seen;
}

TEST_F(CompletionQueueTest, QueuedOutcomesArriveInBatchesInAcceptanceOrderUnderTheirTokens) {
    QuelvarAccessUnparsed *xa = connected("queued");
    broker.failOid("queued.refused", "user.publish.queued", "refused for the test");
    QuelvarUnmanagedCompletionQueue *q = quelvarUnmanagedCompletionQueueCreate();
    ASSERT_NE(q, nullptr);
    QuelvarUnmanagedException ex{};
    const char content[] = "a\0b";  // zero bytes inside travel by size
    constexpr uint64_t kMessages = 500;
    for (uint64_t token = 1; token <= kMessages; ++token) {
        const char *key = token == 7 ? "<key oid='queued.refused'/>" : "<key oid='queued.a'/>";
        ASSERT_TRUE(quelvarUnmanagedPublishQueued(xa, key, content, 3, nullptr, q, token * 10, &ex));
    }
    EXPECT_EQ(ex.errorCode, nullptr);  // accepted calls leave the record as it was
    EXPECT_TRUE(
        quelvarUnmanagedPublishQueued(xa, "<key oid='queued.a'/>", content, 3, "<qos/>", nullptr, 0, &ex));
    EXPECT_TRUE(quelvarUnmanagedFlush(xa, 20000, &ex));
    take(ex);
    EXPECT_EQ(quelvarUnmanagedCompletionQueueReached(q), kMessages);

    const std::vector<std::string> seen = takeOutcomes(q, kMessages);
    ASSERT_EQ(seen.size(), kMessages);
    for (uint64_t i = 0; i < kMessages; ++i) {
        const std::string token = std::to_string((i + 1) * 10);
        if (i + 1 == 7)
            EXPECT_EQ(seen[i], token + " remote user.publish.queued\nrefused for the test");
        else
            EXPECT_EQ(seen[i].rfind(token + " ok <qos>", 0), 0u) << seen[i];
    }
    QuelvarUnmanagedCompletions *batch = nullptr;
    EXPECT_EQ(quelvarUnmanagedCompletionQueueTake(q, 0, &batch), 0);  // empty: no wait
    EXPECT_EQ(batch, nullptr);

    // Refused before anything is taken over: the record says why, and no outcome arrives.
    struct Refusal {
        QuelvarAccessUnparsed *xa;
        const char *key, *content;
        int64_t size;
    } refusals[] = {{nullptr, "<key oid='queued.a'/>", "x", 1},
                    {xa, nullptr, "x", 1},
                    {xa, "<key oid='queued.a'/>", nullptr, 1},
                    {xa, "<key oid='queued.a'/>", "x", -1}};
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(quelvarUnmanagedPublishQueued(r.xa, r.key, r.content, r.size, nullptr, q, 1, &ex));
        EXPECT_EQ(take(ex).code, "user.illegalArgument");
    }
    EXPECT_FALSE(quelvarUnmanagedPublishQueued(xa, "<key oid='queued.a'/>", "x", 1, nullptr, q, 1, nullptr));
    EXPECT_EQ(quelvarUnmanagedCompletionQueueReached(q), kMessages);

    // A taker waiting without limit is woken by the close; a closed, empty queue answers -1 at once.
    std::thread taker([q] {
        QuelvarUnmanagedCompletions *none = nullptr;
        EXPECT_EQ(quelvarUnmanagedCompletionQueueTake(q, -1, &none), -1);
    });
    quelvarUnmanagedCompletionQueueClose(q);
    taker.join();
    EXPECT_EQ(quelvarUnmanagedCompletionQueueTake(q, 0, &batch), -1);
    EXPECT_EQ(quelvarUnmanagedCompletionQueueTake(nullptr, 0, &batch), -1);
    EXPECT_EQ(quelvarUnmanagedCompletionQueueTake(q, 0, nullptr), -1);
    EXPECT_EQ(quelvarUnmanagedCompletionQueueReached(nullptr), 0u);
    quelvarUnmanagedCompletionQueueClose(nullptr);
    quelvarUnmanagedFreeCompletions(nullptr);
    quelvarUnmanagedCompletionQueueFree(nullptr);
    freeClientsThen(q);
}

TEST_F(CompletionQueueTest, QueuedMessagesPendingAtTheFreeStillReachTheQueue) {
    QuelvarAccessUnparsed *xa = connected("queued.free");
    QuelvarUnmanagedCompletionQueue *q = quelvarUnmanagedCompletionQueueCreate();
    ASSERT_NE(q, nullptr);
    QuelvarUnmanagedException ex{};
    constexpr uint64_t kMessages = 200;
    for (uint64_t token = 1; token <= kMessages; ++token)
        ASSERT_TRUE(
            quelvarUnmanagedPublishQueued(xa, "<key oid='queued.free'/>", "x", 1, nullptr, q, token, &ex));
    clients.erase(std::find(clients.begin(), clients.end(), xa));
    freeQuelvarAccessUnparsedUnmanaged(xa);  // answered or failed: each message has its outcome
    EXPECT_EQ(quelvarUnmanagedCompletionQueueReached(q), kMessages);
    const std::vector<std::string> seen = takeOutcomes(q, kMessages);
    ASSERT_EQ(seen.size(), kMessages);
    for (uint64_t i = 0; i < kMessages; ++i) {
        const std::string token = std::to_string(i + 1);
        EXPECT_TRUE(seen[i].rfind(token + " ok <qos>", 0) == 0 ||
                    seen[i].rfind(token + " fail communication.noConnection\n", 0) == 0)
            << seen[i];
    }
    quelvarUnmanagedCompletionQueueFree(q);
}

TEST_F(CompletionQueueTest, LeanPublishesArriveUnderTheirTokensAndRefusalsStayWithTheirThread) {
    QuelvarAccessUnparsed *xa = connected("lean");
    broker.failOid("lean.refused", "user.publish.lean", "refused by the broker");
    QuelvarUnmanagedCompletionQueue *q = quelvarUnmanagedCompletionQueueCreate();
    ASSERT_NE(q, nullptr);
    // The whole 32-bit range comes back as it went in; the broker's refusal is an outcome.
    const uint32_t tokens[] = {1, 0x7fffffffu, 0x80000000u, 0xffffffffu};
    for (uint32_t token : tokens)
        ASSERT_EQ(quelvarUnmanagedPublishQueuedLean(xa, "<key oid='lean.a'/>", "a\0b", 3, nullptr, q, token),
                  1);
    ASSERT_EQ(quelvarUnmanagedPublishQueuedLean(xa, "<key oid='lean.refused'/>", "x", 1, "<qos/>", q, 5), 1);
    const std::vector<std::string> seen = takeOutcomes(q, 5);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(seen[i].rfind(std::to_string(tokens[i]) + " ok <qos>", 0), 0u) << seen[i];
    EXPECT_EQ(seen[4], "5 remote user.publish.lean\nrefused by the broker");
    EXPECT_EQ(refusal().code, "");  // nothing was refused on this thread

    // Refused before anything is taken over: 0, the reason kept once, and no outcome.
    QuelvarAccessUnparsed *offline = newClient();
    struct Refusal {
        QuelvarAccessUnparsed *xa;
        const char *key, *content;
        int32_t size;
        const char *code;
    } refusals[] = {{nullptr, "<key oid='lean.a'/>", "x", 1, "user.illegalArgument"},
                    {xa, nullptr, "x", 1, "user.illegalArgument"},
                    {xa, "<key oid='lean.a'/>", nullptr, 1, "user.illegalArgument"},
                    {xa, "<key oid='lean.a'/>", "x", -1, "user.illegalArgument"},
                    {offline, "<key oid='lean.a'/>", "x", 1, "communication.noConnection"}};
    for (const Refusal &r : refusals) {
        EXPECT_EQ(quelvarUnmanagedPublishQueuedLean(r.xa, r.key, r.content, r.size, nullptr, q, 9), 0);
        const Outcome o = refusal();
        EXPECT_EQ(o.code, r.code);
        EXPECT_NE(o.message, "");
        EXPECT_EQ(refusal().code, "");  // taken once
    }
    EXPECT_EQ(quelvarUnmanagedCompletionQueueReached(q), 5u);

    // Another thread neither sees nor takes this thread's refusal.
    ASSERT_EQ(quelvarUnmanagedPublishQueuedLean(offline, "<key oid='lean.a'/>", "x", 1, nullptr, q, 9), 0);
    std::string otherSaw = "not run";
    std::thread other([&otherSaw] { otherSaw = refusal().code; });
    other.join();
    EXPECT_EQ(otherSaw, "");
    EXPECT_EQ(refusal().code, "communication.noConnection");
    EXPECT_FALSE(quelvarUnmanagedTakeRefusal(nullptr));
    freeClientsThen(q);
}

TEST_F(CompletionQueueTest, FailsafeClientPublishesIntoTheQueueOnlyWhileLoggedIn) {
    failsafetest::Client c({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                            {"dispatch/connection/plugin/socket/port", std::to_string(port)}});
    ASSERT_NE(c.xa, nullptr);
    QuelvarUnmanagedCompletionQueue *q = quelvarUnmanagedCompletionQueueCreate();
    ASSERT_NE(q, nullptr);
    // Not logged in yet: refused at once, the reason kept for this thread, no outcome.
    EXPECT_EQ(quelvarUnmanagedFailsafePublishQueued(c.xa, "<key oid='fs.q'/>", "x", 1, nullptr, q, 1), 0);
    EXPECT_EQ(refusal().code, "communication.noConnection");
    EXPECT_EQ(quelvarUnmanagedFailsafePublishQueued(nullptr, "<key oid='fs.q'/>", "x", 1, nullptr, q, 1), 0);
    EXPECT_EQ(refusal().code, "user.illegalArgument");

    ASSERT_TRUE(c.connect()) << c.ex.message;
    broker.failOid("fs.refused", "user.publish.fs", "refused by the broker");
    for (uint32_t token = 1; token <= 50; ++token) {
        const char *key = token == 3 ? "<key oid='fs.refused'/>" : "<key oid='fs.q'/>";
        ASSERT_EQ(quelvarUnmanagedFailsafePublishQueued(c.xa, key, "a\0b", 3, "<qos/>", q, token), 1);
    }
    const std::vector<std::string> seen = takeOutcomes(q, 50);
    ASSERT_EQ(seen.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        if (i + 1 == 3)
            EXPECT_EQ(seen[i], "3 remote user.publish.fs\nrefused by the broker");
        else
            EXPECT_EQ(seen[i].rfind(std::to_string(i + 1) + " ok <qos>", 0), 0u) << seen[i];
    }
    c.release();  // the queue goes only after the client
    quelvarUnmanagedCompletionQueueFree(q);
}

}  // namespace
