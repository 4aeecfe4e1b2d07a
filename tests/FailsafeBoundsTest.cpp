// SPDX-License-Identifier: Apache-2.0
// The fail-safe client never makes the application wait for the network longer than its bounds:
// the free while a poll hangs on a host that drops connection attempts, the free while a ping
// waits for a broker that never answers, a failing call while such a ping waits, and disconnect.
// Without the bounds each of these waits for the kernel's SYN retries (over two minutes) or for
// the response time-out; the assertions allow a generous margin over the bound itself.
#include "QuelvarAccess.h"
#include "broker/Broker.h"

#include "support/DroppingListener.h"
#include "support/FailsafeTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using failsafetest::Client;
using qvbroker::Broker;
using qvbroker::Counter;
using Clock = std::chrono::steady_clock;

std::vector<std::pair<std::string, std::string>> at(uint16_t port,
                                                    std::vector<std::pair<std::string, std::string>> more) {
    std::vector<std::pair<std::string, std::string>> s{
        {"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
        {"dispatch/connection/plugin/socket/port", std::to_string(port)}};
    for (auto &kv : more) s.push_back(kv);
    return s;
}

TEST(FailsafeBoundsTest, FreeWhileAPollHangsOnAHostThatDropsAttempts) {
    clienttest::DroppingListener host;
    if (!host.dropping()) GTEST_SKIP() << "the kernel accepted every attempt";
    Client c(at(host.port(), {{"dispatch/connection/plugin/socket/connectTimeout", "500"},
                              {"dispatch/connection/delay", "100"},
                              {"dispatch/connection/pingInterval", "0"}}));
    EXPECT_FALSE(c.connect());
    EXPECT_STREQ(c.ex.errorCode, "communication.noConnection");
    ASSERT_TRUE(c.states.waitFor(QVCONSTATE_POLLING));
    std::this_thread::sleep_for(300ms);  // the first poll (after 100 ms) is inside its connect now
    const Clock::time_point start = Clock::now();
    c.release();
    EXPECT_LT(Clock::now() - start, 10s) << "the free waited for the kernel's SYN retries";
}

TEST(FailsafeBoundsTest, FreeWhileAPingWaitsForABrokerThatNeverAnswers) {
    Broker broker;
    const uint16_t port = broker.start();
    Client c(at(port, {{"dispatch/connection/pingInterval", "100"}}));
    ASSERT_TRUE(c.connect()) << c.ex.message;
    broker.neverAnswer("ping");
    ASSERT_TRUE(broker.waitUntil([&] { return broker.lastFrame("ping").has_value(); }));
    std::this_thread::sleep_for(100ms);
    const Clock::time_point start = Clock::now();
    c.release();
    EXPECT_LT(Clock::now() - start, 10s) << "the free waited for the unanswered ping";
}

TEST(FailsafeBoundsTest, FreeWhileAPollWaitsForALoginAnswerThatNeverComes) {
    Broker broker;
    const uint16_t port = broker.start();
    Client c(at(port, {{"dispatch/connection/pingInterval", "100"},
                       {"dispatch/connection/delay", "100"},
                       {"dispatch/connection/plugin/socket/responseTimeout", "120000"}}));
    ASSERT_TRUE(c.connect()) << c.ex.message;
    broker.neverAnswer("connect");
    broker.closeAllConnections();  // the poll's login now waits for an answer
    ASSERT_TRUE(broker.waitFor(Counter::Connections, 2));
    ASSERT_TRUE(broker.waitUntil([&] { return broker.recentFrames("connect").size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    const Clock::time_point start = Clock::now();
    c.release();
    EXPECT_LT(Clock::now() - start, 10s) << "the free waited for the poll's login";
}

TEST(FailsafeBoundsTest, FailingCallDoesNotWaitForAPingInProgress) {
    Broker broker;
    const uint16_t port = broker.start();
    Client c(at(port, {{"dispatch/connection/pingInterval", "100"},
                       {"dispatch/connection/delay", "100"},
                       {"dispatch/connection/plugin/socket/responseTimeout", "120000"}}));
    ASSERT_TRUE(c.connect()) << c.ex.message;
    broker.neverAnswer("ping");
    ASSERT_TRUE(broker.waitUntil([&] { return broker.lastFrame("ping").has_value(); }));
    std::this_thread::sleep_for(100ms);  // the timer thread waits for the ping's answer
    broker.failMethod("publish", "user.publishRefused", "refused by the test");
    QuelvarException ex;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(c.publish("bounds", "x", &ex));
    EXPECT_LT(Clock::now() - start, 10s) << "the failing call waited for the timer's ping";
    EXPECT_STREQ(ex.errorCode, "user.publishRefused");
    EXPECT_TRUE(c.states.waitFor(QVCONSTATE_POLLING));
    // The broker answers again: the poll logs in without the application's help.
    broker.clearFaults();
    EXPECT_TRUE(c.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
}

TEST(FailsafeBoundsTest, DisconnectReturnsWithinTheConnectTimeout) {
    Broker broker;
    const uint16_t port = broker.start();
    Client c(at(port, {{"dispatch/connection/pingInterval", "0"},
                       {"dispatch/connection/plugin/socket/connectTimeout", "500"},
                       {"dispatch/connection/plugin/socket/responseTimeout", "120000"}}));
    ASSERT_TRUE(c.connect()) << c.ex.message;
    broker.neverAnswer("disconnect");
    QuelvarException ex;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(c.xa->disconnect(c.xa, nullptr, &ex));
    EXPECT_LT(Clock::now() - start, 10s) << "disconnect waited for the response time-out";
    EXPECT_STREQ(ex.errorCode, "communication.noConnection") << ex.message;
}

TEST(FailsafeBoundsTest, DisconnectAnsweredInTimeIsNotCut) {
    Broker broker;
    const uint16_t port = broker.start();
    Client c(at(port, {{"dispatch/connection/pingInterval", "0"},
                       {"dispatch/connection/plugin/socket/connectTimeout", "5000"}}));
    ASSERT_TRUE(c.connect()) << c.ex.message;
    QuelvarException ex;
    EXPECT_TRUE(c.xa->disconnect(c.xa, nullptr, &ex)) << ex.message;
    EXPECT_TRUE(broker.waitFor(Counter::Disconnects, 1));
}

}  // namespace
