// SPDX-License-Identifier: Apache-2.0
// The fail-safe client after a lost login: subscriptions made again (-dispatch/connection/
// resubscribe), the listener's loginAfterLoss, logins that retrying cannot mend, and a connect
// QoS of <qos/>.
#include "QuelvarAccess.h"
#include "QuelvarAccessUnparsed.h"
#include "quelvar.hpp"
#include "util/XmlUtil.h"

#include "broker/Broker.h"
#include "support/BrokerProcess.h"
#include "support/ClientTestSupport.h"
#include "support/FailsafeTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using clienttest::keyOf;
using clienttest::loginQos;
using failsafetest::Change;
using qvbroker::Broker;
using qvbroker::Counter;
using Settings = std::vector<std::pair<std::string, std::string>>;

// The updates a fail-safe subscriber received: content and the subscription id of each.
struct Received {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<std::string, std::string>> updates;  // guarded by mutex

    // The update function of a fail-safe client: userData is its current client object, whose
    // userObject is the fail-safe client, whose userObject is this record.
    static bool onUpdate(MsgUnitArr *arr, void *userData, QuelvarException *) {
        auto *inner = static_cast<QuelvarAccessUnparsed *>(userData);
        auto *self = static_cast<Received *>(static_cast<QuelvarAccess *>(inner->userObject)->userObject);
        std::lock_guard<std::mutex> lk(self->mutex);
        for (size_t i = 0; i < arr->len; ++i) {
            const MsgUnit &u = arr->msgUnitArr[i];
            std::string qos = u.qos != nullptr ? u.qos : "";
            const size_t b = qos.find("<subscriptionId>"), e = qos.find("</subscriptionId>");
            std::string id =
                b != std::string::npos && e != std::string::npos ? qos.substr(b + 16, e - b - 16) : "";
            self->updates.emplace_back(std::string(u.content, u.contentLen), id);
        }
        self->cond.notify_all();
        return true;
    }
    bool waitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(mutex);
        return cond.wait_for(lk, bound, [&] { return updates.size() >= n; });
    }
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard<std::mutex> lk(mutex);
        return updates;
    }
};

Settings subscriberSettings(uint16_t port, bool resubscribe) {
    return {{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
            {"dispatch/connection/plugin/socket/port", std::to_string(port)},
            {"dispatch/connection/pingInterval", "100"},
            {"dispatch/connection/delay", "50"},
            {"dispatch/connection/resubscribe", resubscribe ? "true" : "false"}};
}

// A fail-safe subscriber whose updates go to `received`.
struct Subscriber {
    Subscriber(uint16_t port, bool resubscribe) : client(subscriberSettings(port, resubscribe)) {
        client.xa->userObject = &received;
    }
    bool connect(const std::string &qos = loginQos("sub", "pw")) {
        ConnectQos *q = createQuelvarQos(qos.c_str());
        ConnectReturnQos *r = client.xa->connect(client.xa, q, Received::onUpdate, &client.ex);
        freeQuelvarQos(q);
        const bool ok = r != nullptr;
        freeQuelvarReturnQos(r);
        return ok;
    }
    // The subscription id of the answer, "" on failure.
    std::string subscribe(const std::string &oid) {
        Key *k = createQuelvarKey(keyOf(oid).c_str());
        QuelvarException ex;
        SubscribeReturnQos *r = client.xa->subscribe(client.xa, k, nullptr, &ex);
        freeQuelvarKey(k);
        std::string id;
        if (r != nullptr) {
            char *v = quelvarExtractAttributeValue(r->returnQos, "subscribe", "id");
            id = v != nullptr ? v : "";
            free(v);
        }
        freeQuelvarReturnQos(r);
        return id;
    }
    // The subscription ids the answers name.
    std::vector<std::string> unSubscribe(const std::string &oid) {
        Key *k = createQuelvarKey(keyOf(oid).c_str());
        QuelvarException ex;
        UnSubscribeReturnQosArr *r = client.xa->unSubscribe(client.xa, k, nullptr, &ex);
        freeQuelvarKey(k);
        std::vector<std::string> ids;
        for (uint32_t i = 0; r != nullptr && i < r->len; ++i) {
            char *v = quelvarExtractAttributeValue(r->returnQosArr[i].returnQos, "subscribe", "id");
            ids.push_back(v != nullptr ? v : "");
            free(v);
        }
        freeQuelvarReturnQosArr(r);
        return ids;
    }
    // The n-th LOGGEDINALIVE the listener saw (1 = the first login).
    Change login(int n) {
        int seen = 0;
        for (const Change &c : client.states.seen())
            if (c.to == QVCONSTATE_LOGGEDINALIVE && ++seen == n) return c;
        return Change{};
    }

    Received received;
    failsafetest::Client client;
};

// A publisher on its own connection.
struct Publisher {
    explicit Publisher(uint16_t port)
        : client({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                  {"dispatch/connection/plugin/socket/port", std::to_string(port)}}) {}
    bool publish(const std::string &oid, const std::string &content) {
        QuelvarException ex;
        return client.publish(oid, content, &ex);
    }
    failsafetest::Client client;
};

// The oids of the subscribe frames a broker received since frame number `after`.
std::vector<std::string> subscribedOids(const Broker &broker, uint64_t after = 0) {
    std::vector<std::string> oids;
    for (const qvbroker::Frame &f : broker.recentFrames("subscribe")) {
        if (f.seq <= after || f.type != 'I') continue;
        const size_t b = f.payload.find("oid='");
        oids.push_back(b == std::string::npos ? ""
                                              : f.payload.substr(b + 5, f.payload.find('\'', b + 5) - b - 5));
    }
    return oids;
}

uint64_t lastFrameSeq(const Broker &broker) {
    auto f = broker.lastFrame();
    return f ? f->seq : 0;
}

// A broker process killed with SIGKILL and started again on the same port: the subscription made
// before comes back by itself, and all 300 messages published after the new login arrive once.
TEST(FailsafeResubscribeTest, SubscriberSurvivesABrokerProcessKilledAndRestarted) {
    brokerprocess::BrokerProcess broker;
    const uint16_t port = broker.start();
    if (port == 0 && brokerprocess::program().empty()) GTEST_SKIP() << "no quelvar-broker in this build";
    ASSERT_NE(0, port);
    Subscriber sub(port, true);
    ASSERT_TRUE(sub.connect()) << sub.client.ex.errorCode << " " << sub.client.ex.message;
    ASSERT_FALSE(sub.subscribe("survivor").empty());

    broker.kill();
    ASSERT_TRUE(sub.client.states.waitFor(QVCONSTATE_POLLING));
    ASSERT_EQ(port, broker.start(port));
    ASSERT_TRUE(sub.client.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    EXPECT_FALSE(sub.login(1).loginAfterLoss);
    EXPECT_TRUE(sub.login(2).loginAfterLoss);
    EXPECT_EQ("", sub.login(2).errorCode);

    constexpr int kMessages = 300;
    Publisher pub(port);
    ASSERT_TRUE(pub.client.connect());
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(pub.publish("survivor", std::to_string(i))) << i;
    ASSERT_TRUE(sub.received.waitFor(kMessages)) << sub.received.all().size() << " of " << kMessages;
    std::map<std::string, int> times;
    for (const auto &u : sub.received.all()) ++times[u.first];
    ASSERT_EQ(static_cast<size_t>(kMessages), times.size());
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(1, times[std::to_string(i)]) << "message " << i;
}

// With and without the setting: what the broker is asked after the restart, and what arrives.
TEST(FailsafeResubscribeTest, SubscribesAgainOnlyWhenAskedTo) {
    struct Case {
        bool resubscribe;
        std::vector<std::string> subscribedAgain;
        size_t updates;
    } cases[] = {{true, {"first", "second"}, 2}, {false, {}, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resubscribe ? "resubscribe true" : "resubscribe false");
        Broker broker;
        const uint16_t port = broker.start();
        Subscriber sub(port, c.resubscribe);
        ASSERT_TRUE(sub.connect());
        ASSERT_FALSE(sub.subscribe("first").empty());
        ASSERT_FALSE(sub.subscribe("second").empty());
        const uint64_t before = lastFrameSeq(broker);
        broker.restart();
        ASSERT_TRUE(sub.client.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
        EXPECT_TRUE(sub.login(2).loginAfterLoss) << "the listener can tell a later login either way";
        // The replay is over before the listener hears of the login.
        EXPECT_EQ(c.subscribedAgain, subscribedOids(broker, before));
        Publisher pub(port);
        ASSERT_TRUE(pub.client.connect());
        ASSERT_TRUE(pub.publish("first", "1"));
        ASSERT_TRUE(pub.publish("second", "2"));
        ASSERT_TRUE(broker.waitFor(Counter::Publishes, 2));
        if (c.updates > 0) {
            ASSERT_TRUE(sub.received.waitFor(c.updates));
        }
        // Nothing arrives for a subscription that is gone: the broker sent no update at all.
        EXPECT_EQ(c.updates, broker.count(Counter::UpdatesSent));
    }
}

// The replay keeps the original order; a subscription the broker refuses is reported in the
// LOGGEDINALIVE record, the others go ahead, and the next login tries it again.
TEST(FailsafeResubscribeTest, RefusedReplayIsReportedAndTheOthersGoAhead) {
    Broker broker;
    const uint16_t port = broker.start();
    Subscriber sub(port, true);
    ASSERT_TRUE(sub.connect());
    for (const char *oid : {"a", "b", "c"}) ASSERT_FALSE(sub.subscribe(oid).empty());
    broker.failOid("b", "user.security.authorization.notAuthorized", "not today", 1);
    uint64_t before = lastFrameSeq(broker);
    broker.restart();
    ASSERT_TRUE(sub.client.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), subscribedOids(broker, before));
    const Change second = sub.login(2);
    EXPECT_EQ("user.security.authorization.notAuthorized", second.errorCode);
    EXPECT_NE(std::string::npos, second.message.find("1 of 3 subscriptions")) << second.message;
    EXPECT_EQ(QVCONSTATE_LOGGEDINALIVE, sub.client.xa->connnectionState) << "a refused subscribe is no loss";

    Publisher pub(port);
    ASSERT_TRUE(pub.client.connect());
    ASSERT_TRUE(pub.publish("a", "A"));
    ASSERT_TRUE(pub.publish("c", "C"));
    ASSERT_TRUE(sub.received.waitFor(2));

    before = lastFrameSeq(broker);
    broker.restart();
    ASSERT_TRUE(sub.client.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 3));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), subscribedOids(broker, before));
    EXPECT_EQ("", sub.login(3).errorCode);
}

// The ids of the first answers stay valid after the broker handed out new ones: updates show
// them, an unSubscribe naming one removes that subscription, and what was removed is not made
// again.
TEST(FailsafeResubscribeTest, SubscriptionIdsOfTheFirstAnswersStayValid) {
    Broker broker;
    const uint16_t port = broker.start();
    Subscriber sub(port, true);
    ASSERT_TRUE(sub.connect());
    const std::string gone = sub.subscribe("gone");
    const std::string kept = sub.subscribe("kept");
    const std::string dropped = sub.subscribe("dropped");
    ASSERT_EQ((std::vector<std::string>{gone}), sub.unSubscribe(gone));

    broker.restart();  // hands out its ids afresh: "kept" and "dropped" come back under others
    ASSERT_TRUE(sub.client.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    ASSERT_EQ((std::vector<std::string>{dropped}), sub.unSubscribe(dropped))
        << "named by the id of its first answer, shown with it";

    Publisher pub(port);
    ASSERT_TRUE(pub.client.connect());
    ASSERT_TRUE(pub.publish("dropped", "no"));
    ASSERT_TRUE(pub.publish("kept", "yes"));
    ASSERT_TRUE(sub.received.waitFor(1));
    ASSERT_TRUE(broker.waitFor(Counter::Publishes, 2));
    const auto got = sub.received.all();
    ASSERT_EQ(1u, got.size()) << "the subscription removed after the replay sent nothing";
    EXPECT_EQ("yes", got[0].first);
    EXPECT_EQ(kept, got[0].second);

    const uint64_t before = lastFrameSeq(broker);
    broker.restart();
    ASSERT_TRUE(sub.client.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 3));
    EXPECT_EQ((std::vector<std::string>{"kept"}), subscribedOids(broker, before));
}

// A refused login and a refused connect QoS end in DEAD at once, with the broker's error, and no
// further attempt is made; a connect with a QoS that is accepted logs in again.
TEST(FailsafeResubscribeTest, RefusedLoginEndsInDeadWithoutPolling) {
    char usersPath[] = "/tmp/qvusersXXXXXX";
    const int fd = mkstemp(usersPath);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(usersPath) << "joe:right\n";
    struct Case {
        const char *name;
        std::string qos;
        const char *errorCode;
    } cases[] = {
        {"wrong password", loginQos("joe", "wrong"), "user.security.authentication.accessDenied"},
        {"refused connect QoS", "<qos><securityService><user>joe</user></qos>", "user.illegalArgument"},
    };
    struct Run {
        std::unique_ptr<Broker> broker;
        std::unique_ptr<Subscriber> sub;
    };
    std::vector<Run> runs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvbroker::Options options;
        options.usersFile = usersPath;
        Run run{std::make_unique<Broker>(options), nullptr};
        const uint16_t port = run.broker->start();
        run.sub = std::make_unique<Subscriber>(port, false);
        EXPECT_FALSE(run.sub->connect(c.qos));
        EXPECT_STREQ(c.errorCode, run.sub->client.ex.errorCode);
        EXPECT_EQ(1, run.sub->client.ex.remote);
        const std::vector<Change> seen = run.sub->client.states.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(QVCONSTATE_DEAD, seen.back().to);
        EXPECT_EQ(c.errorCode, seen.back().errorCode);
        runs.push_back(std::move(run));
    }
    // Polling every 50 ms would have made some 60 attempts in this time.
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_FALSE(runs[i].broker->waitFor(Counter::Connections, 2, std::chrono::seconds(i == 0 ? 3 : 0)))
            << cases[i].name;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Subscriber &sub = *runs[i].sub;
        EXPECT_EQ(1, sub.client.states.times(QVCONSTATE_DEAD));
        QuelvarException ex;
        EXPECT_FALSE(sub.client.publish("x", "y", &ex));
        EXPECT_STREQ("communication.noConnection", ex.errorCode);
        EXPECT_NE(nullptr, strstr(ex.message, "connectionState=DEAD")) << ex.message;
        EXPECT_TRUE(sub.connect(loginQos("joe", "right"))) << sub.client.ex.errorCode;
        EXPECT_EQ(QVCONSTATE_LOGGEDINALIVE, sub.client.states.seen().back().to);
    }
    unlink(usersPath);
}

quelvar::Settings cppSettings(uint16_t port) {
    return quelvar::Settings{{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                             {"dispatch/connection/plugin/socket/port", std::to_string(port)}};
}

// <qos/> as a connect QoS logs in with no credentials, through every client of C and C++ alike.
TEST(FailsafeResubscribeTest, EmptyConnectQosLogsInEverywhere) {
    Broker broker;
    const uint16_t port = broker.start();
    const std::vector<std::string> at = clienttest::connectionTo(port);
    struct Case {
        const char *name;
        std::function<std::string()> login;  // "" on success, else the error code
    } cases[] = {
        {"C full client <qos/>",
         [&] {
             clienttest::Args args("EmptyQos", at);
             QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
             QuelvarException ex;
             char *r = xa->connect(xa, " <qos /> ", nullptr, &ex);
             const std::string code = r != nullptr ? "" : ex.errorCode;
             quelvarFree(r);
             freeQuelvarAccessUnparsed(xa);
             return code;
         }},
        {"C fail-safe <qos/>",
         [&] {
             failsafetest::Client c({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                                     {"dispatch/connection/plugin/socket/port", std::to_string(port)}});
             return c.connect("<qos/>") ? std::string() : std::string(c.ex.errorCode);
         }},
        {"C fail-safe NULL text",
         [&] {
             failsafetest::Client c({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                                     {"dispatch/connection/plugin/socket/port", std::to_string(port)}});
             Qos none{nullptr};
             QuelvarException ex;
             ConnectReturnQos *r = c.xa->connect(c.xa, &none, nullptr, &ex);
             const std::string code = r != nullptr ? "" : ex.errorCode;
             freeQuelvarReturnQos(r);
             return code;
         }},
        {"C++ Client",
         [&] {
             quelvar::Client c(cppSettings(port));
             c.connect("<qos/>");
             return std::string();
         }},
        {"C++ BasicClient",
         [&] {
             quelvar::BasicClient c(cppSettings(port));
             c.connect("<qos/>");
             return std::string();
         }},
    };
    uint64_t logins = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string code;
        try {
            code = c.login();
        } catch (const quelvar::Error &e) {
            code = e.code();
        }
        EXPECT_EQ("", code);
        EXPECT_EQ(++logins, broker.count(Counter::Logins));
        const auto s = broker.lastSession();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ("anonymous", s->loginName);
        EXPECT_FALSE(s->callbackAddress.empty()) << "the callback section found its place";
    }
}

// What a failed first connect says: a broker that is down keeps the client polling with
// "communication.noConnection"; a wrong entry of the broker list is a settings error before any
// connection, and changes no state.
TEST(FailsafeResubscribeTest, ConnectErrorsTellABrokerDownFromASettingsError) {
    Broker broker;
    const uint16_t port = broker.start();
    broker.stop();  // nothing listens on the port any more: the connect is refused
    struct Case {
        const char *name;
        Settings settings;
        const char *errorCode;
        QVCONSTATE state;
    } cases[] = {
        {"connection refused",
         {{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
          {"dispatch/connection/plugin/socket/port", std::to_string(port)}},
         "communication.noConnection",
         QVCONSTATE_POLLING},
        {"bad list entry",
         {{"dispatch/connection/servers", "127.0.0.1:" + std::to_string(port) + ",nohost:"}},
         "user.configuration",
         QVCONSTATE_UNDEF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        failsafetest::Client client(c.settings);
        EXPECT_FALSE(client.connect());
        EXPECT_STREQ(c.errorCode, client.ex.errorCode) << client.ex.message;
        EXPECT_EQ(c.state, client.xa->connnectionState);
    }
}

// The C++ client tells a later login from the first one inside its state listener.
TEST(FailsafeResubscribeTest, CppClientTellsALaterLoginFromTheFirst) {
    Broker broker;
    const uint16_t port = broker.start();
    quelvar::Settings settings = cppSettings(port);
    settings.set("dispatch/connection/pingInterval", "100").set("dispatch/connection/delay", "50");
    quelvar::Client client(settings);
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> logins;  // guarded by m: loginAfterLoss at each LOGGEDINALIVE
    client.onStateChange([&](quelvar::State, quelvar::State to, const quelvar::Error *) {
        if (to != quelvar::State::LoggedInAlive) return;
        std::lock_guard<std::mutex> lk(m);
        logins.push_back(client.loginAfterLoss());
        cv.notify_all();
    });
    client.connect("<qos/>");
    broker.restart();
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return logins.size() >= 2; }));
    EXPECT_EQ((std::vector<bool>{false, true}), logins);
}

}  // namespace
