// SPDX-License-Identifier: Apache-2.0
// The fail-safe client over a list of brokers: configuration errors before any connection, the
// broker reached named in the listener's record and the log, the start at a random broker,
// three brokers killed and restarted in turn under a publisher and a subscriber, the backoff of
// the polls and the spread of 200 clients' reconnects with jitter.
#include "QuelvarAccess.h"
#include "broker/Broker.h"

#include "support/FailsafeTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using failsafetest::Change;
using failsafetest::Client;
using qvbroker::Broker;
using qvbroker::Counter;
using Clock = std::chrono::steady_clock;
using Settings = std::vector<std::pair<std::string, std::string>>;

std::string at(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Lets a broker pick a port, then stops it and returns the number. A connect to that port is
// refused at once instead of waiting for a timeout, which the tests use as a dead entry.
uint16_t closedPort() {
    Broker b;
    const uint16_t port = b.start();
    b.stop();
    return port;
}

// ---- Configuration errors: refused at connect, before any connection is tried ----

struct BadListCase {
    const char *name;
    std::string setting;    // -dispatch/connection/servers, "" for none
    std::string attribute;  // servers attribute of the QoS's <address>, "" for none
    const char *message;
};

class FailsafeServersConfigTest : public ::testing::TestWithParam<BadListCase> {};

// The hostname and port settings name a running broker on purpose. A client that ignored the
// faulty list and fell back to them would get through, so a connection count of zero shows that
// the list was refused before anything was dialled.
TEST_P(FailsafeServersConfigTest, RefusedNamingTheEntry) {
    const BadListCase &c = GetParam();
    Broker broker;
    const uint16_t port = broker.start();
    Settings s{{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
               {"dispatch/connection/plugin/socket/port", std::to_string(port)},
               {"dispatch/connection/delay", "50"}};
    // An empty string leaves the property out altogether, which is not the same as passing a
    // property with an empty value.
    if (!c.setting.empty()) s.push_back({"dispatch/connection/servers", c.setting});
    Client client(s);
    std::string qos = "<qos>";
    // The value is put between single quotes unescaped, so a case must not hold a single quote
    // itself.
    if (!c.attribute.empty()) qos += "<address servers='" + c.attribute + "'/>";
    qos +=
        "<securityService type='htpasswd' "
        "version='1.0'><user>u</user><passwd>p</passwd></securityService></qos>";
    EXPECT_FALSE(client.connect(qos));
    EXPECT_STREQ(client.ex.errorCode, "user.configuration");
    EXPECT_NE(std::strstr(client.ex.message, c.message), nullptr) << client.ex.message;
    // With a delay of 50 ms, a client that had gone over to polling would have reached the running
    // broker well within this time.
    std::this_thread::sleep_for(200ms);  // no poll either
    EXPECT_EQ(broker.count(Counter::Connections), 0u);
    EXPECT_TRUE(client.states.seen().empty());
    EXPECT_EQ(client.xa->connnectionState, QVCONSTATE_UNDEF);
}

// Entries are counted from 1 in the messages, so the bad second element is reported as entry 2. In
// the last case the setting is well formed and only the attribute is faulty, so the error must
// come from the attribute. The lambda turns each name into a part of the test name, where only
// letters, digits and underscores may stand.
INSTANTIATE_TEST_SUITE_P(
    Lists, FailsafeServersConfigTest,
    ::testing::Values(BadListCase{"SettingWithAnUnknownScheme", "127.0.0.1:1,nats://brokerB", "",
                                  "entry 2 'nats://brokerB' has an unknown scheme"},
                      BadListCase{"SettingPortOutOfRange", "127.0.0.1:70000", "",
                                  "entry 1 '127.0.0.1:70000' has a port out of range"},
                      BadListCase{"SettingEmptyHost", ":7607", "", "entry 1 ':7607' has an empty host"},
                      BadListCase{"AttributeWinsAndIsChecked", "127.0.0.1:1",
                                  "127.0.0.1:", "servers attribute"}),
    [](const ::testing::TestParamInfo<BadListCase> &info) { return std::string(info.param.name); });

// Three places name an address here, and only the attribute holds the port of a live broker; the
// other two hold a closed one. The single login can therefore only have come by way of the
// attribute.
TEST(FailsafeServersTest, AttributeOverridesTheSettingAndHostAndPort) {
    Broker broker;
    const uint16_t port = broker.start();
    const uint16_t closed = closedPort();
    Client client({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                   {"dispatch/connection/plugin/socket/port", std::to_string(closed)},
                   {"dispatch/connection/servers", at(closed)},
                   {"dispatch/connection/pingInterval", "0"}});
    const std::string qos =
        "<qos><address servers='" + at(port) +
        "'/><securityService type='htpasswd' version='1.0'><user>u</user><passwd>p</passwd>"
        "</securityService></qos>";
    EXPECT_TRUE(client.connect(qos)) << client.ex.message;
    EXPECT_EQ(broker.count(Counter::Logins), 1u);
}

// Lines kept for the whole process: a client's detached threads may log after it was freed.
clienttest::LogCapture &capture() {
    // The object behind this pointer is never deleted. A plain static object would be destroyed at
    // process exit, when such a thread could still be writing to it.
    static clienttest::LogCapture *c = new clienttest::LogCapture();
    return *c;
}

// The closed port stands first in the list, so the connect has to fail there and go on to the
// second entry before it can succeed.
TEST(FailsafeServersTest, ConnectTriesTheListAndNamesTheBrokerReached) {
    Broker broker;
    const uint16_t port = broker.start();
    const uint16_t closed = closedPort();
    Client client({{"dispatch/connection/servers", at(closed) + "," + at(port)},
                   {"dispatch/connection/pingInterval", "0"},
                   {"logLevel", "INFO"}},
                  clienttest::LogCapture::log);
    // Attached before the connect, because the lines checked below are written while it runs.
    client.xa->logUserP = &capture();
    client.xa->logLevel = QUELVAR_LOG_INFO;
    ASSERT_TRUE(client.connect()) << client.ex.message;
    const std::vector<Change> seen = client.states.seen();
    // Exactly two changes: the entry that did not answer shows up in the log but causes no state
    // change of its own.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].to, QVCONSTATE_SOCKALIVE);
    EXPECT_EQ(seen[0].message, "Connected to broker " + at(port));
    EXPECT_EQ(seen[1].to, QVCONSTATE_LOGGEDINALIVE);
    EXPECT_EQ(seen[1].message, "Logged in to broker " + at(port));
    EXPECT_EQ(seen[1].errorCode, "");
    EXPECT_TRUE(
        capture().contains("Transition connectionState SOCKALIVE to LOGGEDINALIVE, broker " + at(port)));
    EXPECT_TRUE(
        capture().contains("Broker " + at(closed) + " of -dispatch/connection/servers did not answer"));
}

// All three brokers are up, so a client logs in at the one it tries first and the login counts
// show where the clients started. If each start is drawn evenly and independently, 24 clients pick
// the same broker with a chance of 3 in 3^24, about one in 94 billion.
TEST(FailsafeServersTest, RandomizedClientsStartAtDifferentBrokers) {
    std::vector<std::unique_ptr<Broker>> brokers;
    std::string list;
    for (int i = 0; i < 3; ++i) {
        brokers.push_back(std::make_unique<Broker>());
        list += (i > 0 ? "," : "") + at(brokers.back()->start());
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 24; ++i) {
        clients.push_back(std::make_unique<Client>(Settings{{"dispatch/connection/servers", list},
                                                            {"dispatch/connection/serversRandomize", "true"},
                                                            {"dispatch/connection/pingInterval", "0"}}));
        ASSERT_TRUE(clients.back()->connect()) << clients.back()->ex.message;
    }
    int used = 0;
    for (auto &b : brokers) used += b->count(Counter::Logins) > 0 ? 1 : 0;
    EXPECT_GE(used, 2) << "24 randomized clients all started at the same broker";
}

// ---- Three brokers killed and restarted in turn ----

std::atomic<int> gUpdates{0};

// One call may carry several messages, so the length is added rather than 1. The total runs on for
// the whole process, which is why the test compares it with an earlier reading and not with zero.
bool countUpdate(MsgUnitArr *arr, void *, QuelvarException *) {
    gUpdates += static_cast<int>(arr->len);
    return true;
}

// The subscription belongs to the broker's session: the subscriber makes it again after every login.
void resubscribe(QuelvarAccess *xa, QVCONSTATE, QVCONSTATE to, QuelvarException *, void *ud) {
    // The listener hears of every state change, but a subscription can only be made once logged
    // in.
    if (to != QVCONSTATE_LOGGEDINALIVE) return;
    auto *subscribed = static_cast<std::atomic<int> *>(ud);
    SubscribeKey *key = createQuelvarKey("<key oid='failover'/>");
    QuelvarException ex;
    SubscribeReturnQos *r = xa->subscribe(xa, key, nullptr, &ex);
    // Counts subscriptions that succeeded, not logins. A failed one leaves the counter as it is,
    // and the test notices when its wait runs out.
    if (r != nullptr) ++*subscribed;
    freeQuelvarReturnQos(r);
    freeQuelvarKey(key);
}

TEST(FailsafeServersTest, ThreeBrokersKilledAndRestartedInTurn) {
    std::vector<std::unique_ptr<Broker>> brokers;
    std::string list;
    for (int i = 0; i < 3; ++i) {
        brokers.push_back(std::make_unique<Broker>());
        list += (i > 0 ? "," : "") + at(brokers.back()->start());
    }
    const Settings settings{{"dispatch/connection/servers", list},
                            {"dispatch/connection/pingInterval", "200"},
                            {"dispatch/connection/delay", "100"},
                            {"dispatch/connection/plugin/socket/responseTimeout", "5000"}};
    Client subscriber(settings);
    std::atomic<int> subscribed{0};
    // Registered before the connect so that the first login also makes the subscription; the test
    // itself never subscribes directly.
    subscriber.xa->registerConnectionListener(subscriber.xa, resubscribe, &subscribed);
    {
        // Calls the C function itself in order to hand over countUpdate as the update function.
        ConnectQos *q = createQuelvarQos(clienttest::loginQos("sub", "pw").c_str());
        ConnectReturnQos *r = subscriber.xa->connect(subscriber.xa, q, countUpdate, &subscriber.ex);
        ASSERT_NE(r, nullptr) << subscriber.ex.message;
        freeQuelvarReturnQos(r);
        freeQuelvarQos(q);
    }
    // The publisher starts only once the subscription exists.
    ASSERT_TRUE(clienttest::waitUntil([&] { return subscribed.load() == 1; }));
    Client publisher(settings);
    ASSERT_TRUE(publisher.connect()) << publisher.ex.message;

    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    // Publishes without pause through every outage. A failed publish is just not counted, and the
    // loop tries again 5 ms later.
    std::thread pub([&] {
        while (!stop) {
            QuelvarException ex;
            if (publisher.publish("failover", "m", &ex)) ++published;
            std::this_thread::sleep_for(5ms);
        }
    });
    // Round 0 stops broker 0 and expects the clients at broker 1. Round 2 stops broker 2 and wraps
    // round to broker 0, which works only because round 0 ended by restarting it.
    for (int round = 0; round < 3; ++round) {
        Broker &dying = *brokers[round];
        Broker &next = *brokers[(round + 1) % 3];
        ASSERT_TRUE(clienttest::waitUntil([&] { return dying.count(Counter::Publishes) > 0; }, 20s));
        // Read before the stop, so that the check below asks for updates beyond this point.
        const int updatesBefore = gUpdates.load();
        dying.stop();
        // Both move on to the next broker of the list; the publisher's messages reach the
        // subscriber there once it has subscribed again.
        EXPECT_TRUE(clienttest::waitUntil([&] { return next.count(Counter::Publishes) > 0; }, 20s)) << round;
        // One subscription from the first login plus one for each failover so far: at least 2 in
        // round 0 and 4 in round 2.
        EXPECT_TRUE(clienttest::waitUntil([&] { return subscribed.load() >= round + 2; }, 20s)) << round;
        EXPECT_TRUE(clienttest::waitUntil([&] { return gUpdates.load() > updatesBefore; }, 20s)) << round;
        // Comes back only after the waits for the next broker, so it cannot draw the clients back
        // in the middle of a round.
        dying.restart();
    }
    stop = true;
    pub.join();
    EXPECT_GT(published.load(), 0);
    // One loss in each round, and no further one from the brokers being restarted.
    EXPECT_EQ(publisher.states.times(QVCONSTATE_POLLING), 3);
    EXPECT_EQ(subscribed.load(), 4);  // the first login and one on each next broker
    for (auto &b : brokers) EXPECT_GE(b->count(Counter::Logins), 2u);  // the first one twice
}

// ---- Backoff and jitter ----

// Accepts connection attempts and closes them at once, noting when each came.
class CountingListener {
  public:
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        // Zeroing leaves the port at 0, so bind lets the system choose a free one, which
        // getsockname then reads back.
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ::bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), len);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<struct sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd pfd = {fd_, POLLIN, 0};
                // The 20 ms limit lets the loop look at stop_ regularly. A bare accept would block
                // until the next connection and hold up the join in the destructor.
                if (::poll(&pfd, 1, 20) <= 0) continue;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                ::close(c);
                std::lock_guard<std::mutex> lk(mutex_);
                times_.push_back(Clock::now());
            }
        });
    }
    // The order matters: the thread uses fd_ until it has been joined, so the socket is closed
    // last.
    ~CountingListener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Returns a copy, because the thread may go on appending while the caller evaluates the times.
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> lk(mutex_);
        return times_;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Started in the constructor body, when the mutex and the vector declared below already exist.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;  // guarded by mutex_
};

TEST(FailsafeServersTest, PollDelayDoublesUpToDelayMax) {
    CountingListener host;
    Client client({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                   {"dispatch/connection/plugin/socket/port", std::to_string(host.port())},
                   {"dispatch/connection/delay", "50"},
                   {"dispatch/connection/delayMax", "400"},
                   {"dispatch/connection/pingInterval", "0"}});
    // The connection itself is accepted, but it is closed before any login is answered, so the
    // attempt fails and the client goes on polling.
    EXPECT_FALSE(client.connect());
    std::this_thread::sleep_for(2500ms);
    const std::vector<Clock::time_point> t = host.times();
    client.release();
    // 50, 100, 200, 400, 400, ... ms: about 8 attempts in 2.5 s; a fixed 50 ms would make 50.
    ASSERT_GE(t.size(), 4u);
    // Lies well between the few attempts of a growing delay and the 50 of a fixed one, leaving
    // room for timing noise.
    EXPECT_LE(t.size(), 15u);
    // A stall of the machine can only stretch a wait: the shortest early one stays short.
    const auto first = std::min(t[1] - t[0], t[2] - t[1]);
    // The longer of the last two waits. With at least 4 attempts the lowest index used is 1, so no
    // access runs below the start of the vector.
    auto later = t.back() - t[t.size() - 2];
    for (size_t i = t.size() - 3; i + 1 < t.size(); ++i) later = std::max(later, t[i + 1] - t[i]);
    EXPECT_GT(later, first) << "the waits did not grow";
}

// Times at which 200 clients polling a stopped broker log in once it is back.
std::vector<Clock::time_point> returnTimes(const char *jitter) {
    Broker broker;
    const uint16_t port = broker.start();
    // The broker ran only to settle the port; the clients are configured with it while nobody
    // listens there.
    broker.stop();
    const Settings s{{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                     {"dispatch/connection/plugin/socket/port", std::to_string(port)},
                     {"dispatch/connection/delay", "600"},
                     {"dispatch/connection/delayJitter", jitter},
                     {"dispatch/connection/pingInterval", "0"}};
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Client>(s));
    // All connects at once, so that without jitter the polls would come in one burst.
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    // Each thread takes every twentieth client: thread 3 connects clients 3, 23 and so on up to
    // 183. Together the 20 threads reach all 200 exactly once, with no client shared between two
    // threads.
    for (int t = 0; t < 20; ++t) {
        starters.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = t; i < 200; i += 20) clients[i]->connect();  // fails: every client polls
        });
    }
    go = true;
    // Every first connect has returned before the broker comes back, so the logins measured are
    // those of polling clients.
    for (std::thread &t : starters) t.join();
    broker.restart();
    std::vector<Clock::time_point> times;
    for (auto &c : clients) {
        // A client that is not back after 30 s is left out, and the caller sees it because fewer
        // than 200 times are returned.
        if (!c->states.waitFor(QVCONSTATE_LOGGEDINALIVE, 1, 30s)) continue;
        // Takes the time stored with the change, not the time of reading, since this loop visits
        // the clients one after another.
        for (const Change &ch : c->states.seen())
            if (ch.to == QVCONSTATE_LOGGEDINALIVE) times.push_back(ch.at);
    }
    clients.clear();
    return times;
}

// Takes the vector by value because it sorts it. An empty one has no first or last element and
// counts as a spread of 0.
long long spreadMillis(std::vector<Clock::time_point> t) {
    if (t.empty()) return 0;
    std::sort(t.begin(), t.end());
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.back() - t.front()).count();
}

// The most logins that fall into any 50 ms window: the size of the burst.
size_t peakPer50ms(std::vector<Clock::time_point> t) {
    std::sort(t.begin(), t.end());
    size_t peak = 0;
    // A sliding window over the sorted times: j moves forward until the login at j is at most 50
    // ms before the one at i, and never passes i. For logins at 0, 20, 45 and 80 ms, the third
    // gives a window of 3; the fourth moves j to 45 and gives 2, so the peak is 3.
    for (size_t i = 0, j = 0; i < t.size(); ++i) {
        while (t[i] - t[j] > 50ms) ++j;
        peak = std::max(peak, i - j + 1);
    }
    return peak;
}

// Runs the same restart twice, one after the other. The run without jitter serves the printed
// comparison and only its number of logins is checked; the spread is required of the run with
// jitter alone, at half the 600 ms width of the range its first waits are drawn from.
TEST(FailsafeServersTest, JitterSpreadsTheReconnectsOf200Clients) {
    const std::vector<Clock::time_point> fixed = returnTimes("0");
    const std::vector<Clock::time_point> spread = returnTimes("0.5");
    ASSERT_EQ(fixed.size(), 200u);
    ASSERT_EQ(spread.size(), 200u);
    std::printf(
        "200 clients back after a broker restart, delay 600 ms: without jitter the logins span %lld ms "
        "(at most %zu in 50 ms), with delayJitter 0.5 they span %lld ms (at most %zu in 50 ms)\n",
        spreadMillis(fixed), peakPer50ms(fixed), spreadMillis(spread), peakPer50ms(spread));
    // Each first wait is drawn from 300..900 ms: the logins cannot come in one burst.
    EXPECT_GE(spreadMillis(spread), 300);
}

}  // namespace
