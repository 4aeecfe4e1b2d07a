// SPDX-License-Identifier: Apache-2.0
// quelvar::EventClient: std::function callbacks over the event client, errors as quelvar::Error,
// the update handler's answer, and a destructor that completes what is pending.
#include "QuelvarEventClient.hpp"

#include "broker/Broker.h"
#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using qvbroker::Broker;
using qvbroker::Counter;

// Drives quelvar::EventClient by hand against a broker that SetUp starts anew for each test.
// Requests are queued with a function for their outcome, and runUntil then turns the client's poll
// rounds until those functions have set the locals the test waits for. Failures take two routes: a
// request that cannot be queued throws, while one that fails later hands its function an Error.
// The settings depend on the port, so they are usable only once SetUp has run.
class EventClientCppTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = broker_.start(); }
    quelvar::Settings settings() const {
        return {{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                {"dispatch/connection/plugin/socket/port", std::to_string(port_)},
                {"logLevel", "ERROR"}};
    }
    // Runs the client's poll rounds until pred holds (bounded).
    static bool runUntil(quelvar::EventClient &c, const std::function<bool()> &pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tested before the clock, so one that already holds needs no round and
        // succeeds even past the deadline.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            c.runOnce(50);
        }
        return true;
    }
    Broker broker_;
    uint16_t port_ = 0;
};

TEST_F(EventClientCppTest, RequestsCompleteThroughTheirFunctions) {
    quelvar::EventClient client(settings());
    std::vector<int> states;
    // Registered before connect, otherwise the connecting state would be missed in the sequence
    // checked at the end.
    client.onState([&](int state, const quelvar::Error *) { states.push_back(state); });
    std::vector<std::string> updates;
    // An empty optional means that the function has not run yet, which an empty answer could not
    // be told from in a plain string.
    std::optional<std::string> login, subscribed, published;
    std::optional<std::vector<quelvar::Message>> got;
    client.connect(
        "<qos/>",
        [&](const quelvar::Update &u) {
            updates.emplace_back(u.content());
            return std::string("<qos><state id='OK'/><mine/></qos>");
        },
        [&](std::string_view r, const quelvar::Error *e) { login = e ? e->code() : std::string(r); });
    ASSERT_TRUE(runUntil(client, [&] { return login.has_value(); }));
    EXPECT_NE(login->find("sessionId="), std::string::npos);
    client.subscribe("<key oid='cpp'/>", "<qos/>",
                     [&](std::string_view r, const quelvar::Error *) { subscribed = r; });
    // The length is given because the content has a zero byte inside; built from the literal
    // alone, it would end after "a". The subscribe, publish and get are queued without waiting in
    // between, so the get finds the message only if they are handled in this order.
    client.publish({"<key oid='cpp'/>", std::string("a\0b", 3)},
                   [&](std::string_view r, const quelvar::Error *) { published = r; });
    client.get("<key oid='cpp'/>", "<qos/>",
               [&](std::vector<quelvar::Message> m, const quelvar::Error *) { got = std::move(m); });
    ASSERT_TRUE(runUntil(client, [&] { return got.has_value() && updates.size() == 1; }));
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].content, std::string("a\0b", 3));
    EXPECT_EQ(updates[0], std::string("a\0b", 3));
    // The handler's return does not mean its answer has reached the broker yet, so this waits for
    // the broker's count.
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, 1));
    EXPECT_EQ(states, (std::vector<int>{QUELVAR_EVENT_STATE_CONNECTING, QUELVAR_EVENT_STATE_CONNECTED}));
}

TEST_F(EventClientCppTest, ARequestThatCannotBeQueuedThrowsAndAThrowingFunctionIsContained) {
    quelvar::EventClient client(settings());
    try {
        // Nothing is connected yet, so the ping throws at once and its function must not run as
        // well.
        client.ping([](std::string_view, const quelvar::Error *) { FAIL() << "never called"; });
        FAIL() << "no throw";
    } catch (const quelvar::Error &e) {
        EXPECT_EQ(e.code(), "communication.noConnection");
    }
    bool loggedIn = false, pinged = false;
    client.connect("<qos/>", nullptr, [&](std::string_view, const quelvar::Error *) {
        // Set before the throw, so that the wait below can end.
        loggedIn = true;
        throw std::runtime_error("the application's own fault");
    });
    ASSERT_TRUE(runUntil(client, [&] { return loggedIn; }));
    // Shows that the exception stayed inside the client and left it usable: a further request
    // still completes without an error.
    client.ping([&](std::string_view, const quelvar::Error *e) { pinged = e == nullptr; });
    EXPECT_TRUE(runUntil(client, [&] { return pinged; }));
}

TEST_F(EventClientCppTest, AHandlerThatThrowsRefusesTheUpdateAndTheDestructorCompletesPending) {
    // Declared outside the block because the client's destructor is what fills it, through the
    // ping's function.
    std::optional<std::string> lost;
    {
        quelvar::EventClient client(settings());
        bool ready = false;
        client.connect(
            "<qos/>",
            [](const quelvar::Update &) -> std::string { throw quelvar::Error("user.clientCode", "no"); },
            [&](std::string_view, const quelvar::Error *) { ready = true; });
        ASSERT_TRUE(runUntil(client, [&] { return ready; }));
        bool subscribed = false, published = false;
        client.subscribe("<key oid='thr'/>", "",
                         [&](std::string_view, const quelvar::Error *) { subscribed = true; });
        client.publish({"<key oid='thr'/>", "x"},
                       [&](std::string_view, const quelvar::Error *) { published = true; });
        ASSERT_TRUE(runUntil(client, [&] { return subscribed && published; }));
        // The handler's exception reaches the broker as a refusal of the update, counted there
        // once.
        ASSERT_TRUE(runUntil(client, [&] { return broker_.count(Counter::UpdateExceptions) == 1; }));
        // Keeps the ping pending until the block ends. With no poll round after it, the destructor
        // has to complete it, and does so with an error instead of dropping the function.
        broker_.neverAnswer("ping");
        client.ping([&](std::string_view, const quelvar::Error *e) { lost = e ? e->code() : "answered"; });
    }
    EXPECT_EQ(lost, std::optional<std::string>("communication.noConnection"));
}

}  // namespace
