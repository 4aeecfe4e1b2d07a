// SPDX-License-Identifier: Apache-2.0
// Broker addresses as users write them, and the name look-up behind them: the resolver against a
// scripted getaddrinfo (order, failures, a name server that never answers, its bounds), every
// address form in the connection's settings against stand-in brokers on 127.0.0.1 and ::1, and
// the full client end to end over IPv6, UDP oneway included.
#include "engine/Resolver.h"

#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"
#include "broker/Broker.h"

#include "support/ClientTestSupport.h"
#include "support/TestCerts.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using qvbroker::Broker;
using qvbroker::Counter;
using qvengine::Resolution;
using qvengine::ResolvedAddress;

// ---- A scripted name service ----

// "stall.test" never answers until the test opens the gate; "v6.test" is ::1; "both.test" is ::1
// then 127.0.0.1; "nowhere.test" does not exist; anything else goes to the system.
struct Script {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;    // guarded by mutex
    int stalled = 0;      // guarded by mutex: callers inside the stalled look-up now
    int mostStalled = 0;  // guarded by mutex
    // Atomic rather than guarded, because scriptedLookup counts the call before it takes the
    // mutex, on whichever thread does the look-up, while the test thread reads it.
    std::atomic<int> calls{0};

    // Shuts the gate again and clears the counts for the next test. stalled is left alone: it
    // counts threads that are inside the look-up, and each one takes itself off on its way out, so
    // zeroing it under them would drive it below zero.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        mostStalled = 0;
        calls = 0;
    }
    // The gate stays open until the next reset, so a look-up that starts after this call passes
    // straight through as well.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
    // Returns false when fewer than n callers have arrived after 20 seconds, so a broken resolver
    // fails the test instead of hanging it.
    bool waitStalled(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(20), [&] { return stalled >= n; });
    }
    // Every helper has left the stalled look-up (so a later reset cannot catch one inside).
    bool waitNoneStalled() {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(20), [&] { return stalled == 0; });
    }
    // The highest number of callers that were inside the stalled look-up at the same moment since
    // the last reset.
    int most() {
        std::lock_guard<std::mutex> lock(mutex);
        return mostStalled;
    }
};
// A global, because scriptedLookup has the signature of getaddrinfo and so has no argument to
// carry a context.
Script script;

// Builds a genuine getaddrinfo list for a numeric address. The two numeric flags keep any name
// service out of it, and SOCK_STREAM gives one entry per address instead of one per socket type.
// The list comes from the system, so freeaddrinfo can free it.
int literal(const char *text, const char *service, struct addrinfo **res) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    return ::getaddrinfo(text, service, &hints, res);
}

// Stands in for getaddrinfo and keeps its contract: 0 with a list in *res, or an EAI_* code. It
// runs on the resolver's threads, several at once, so the stall bookkeeping is done under the
// script's mutex.
int scriptedLookup(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res) {
    ++script.calls;
    const std::string name(node);
    if (name == "stall.test") {
        std::unique_lock<std::mutex> lock(script.mutex);
        ++script.stalled;
        if (script.stalled > script.mostStalled) script.mostStalled = script.stalled;
        // Wakes waitStalled, which shares this condition variable with the callers waiting at the
        // gate; hence notify_all and a predicate in every wait.
        script.cond.notify_all();
        // The wait gives up the mutex, so further callers can enter and be counted while this one
        // hangs.
        script.cond.wait(lock, [] { return script.open; });
        --script.stalled;
        script.cond.notify_all();
        // Even once released the name yields no address, so a caller of stall.test never ends up
        // with Resolution::Found.
        return EAI_AGAIN;
    }
    if (name == "v6.test") return literal("::1", service, res);
    if (name == "both.test") {
        // glibc frees a result list entry by entry, so two lists can be chained.
        struct addrinfo *v4 = nullptr;
        if (literal("::1", service, res) != 0 || literal("127.0.0.1", service, &v4) != 0) return EAI_FAIL;
        struct addrinfo *last = *res;
        while (last->ai_next != nullptr) last = last->ai_next;
        last->ai_next = v4;
        return 0;
    }
    if (name == "nowhere.test") return EAI_NONAME;
    return ::getaddrinfo(node, service, hints, res);
}

// Routes the resolver's look-ups through the script for the length of one test. The order in
// TearDown matters: open the gate, wait until the last stalled caller has left, and only then take
// the script out, so that no look-up of this test runs on into the next one.
class ResolverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script.reset();
        qvengine::setLookupFunctionForTests(scriptedLookup);
    }
    void TearDown() override {
        script.release();  // helpers stuck in the stalled look-up finish and become idle
        EXPECT_TRUE(script.waitNoneStalled());
        qvengine::setLookupFunctionForTests(nullptr);
    }
};

// Keeps the order of the list, so comparing the result also checks the order in which addresses
// would be tried.
std::vector<std::string> hostsOf(const std::vector<ResolvedAddress> &list) {
    std::vector<std::string> out;
    for (const ResolvedAddress &a : list) out.push_back(a.hostText());
    return out;
}

// Checks the result, address order, reason text and port for each kind of host. looksUp tells
// whether the look-up function may be called at all: a numeric address has to resolve without it,
// so it cannot be held up by a slow name server.
TEST_F(ResolverTest, LiteralsNamesAndFailures) {
    struct Case {
        const char *host;
        Resolution result;
        std::vector<std::string> hosts;
        const char *reason;
        bool looksUp;
    } cases[] = {
        {"127.0.0.1", Resolution::Found, {"127.0.0.1"}, "", false},
        {"::1", Resolution::Found, {"::1"}, "", false},
        {"fe80::1", Resolution::Found, {"fe80::1"}, "", false},
        {"v6.test", Resolution::Found, {"::1"}, "", true},
        {"both.test", Resolution::Found, {"::1", "127.0.0.1"}, "", true},
        {"nowhere.test", Resolution::NotFound, {}, gai_strerror(EAI_NONAME), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // The counter runs on through all cases, so only its growth during this one tells whether
        // a look-up took place.
        const int before = script.calls;
        std::vector<ResolvedAddress> found;
        std::string reason;
        EXPECT_EQ(qvengine::resolveHost(c.host, 7607, 5000, &found, &reason), c.result);
        EXPECT_EQ(hostsOf(found), c.hosts);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(script.calls > before, c.looksUp);
        for (const ResolvedAddress &a : found) {
            // The port sits in a different structure for each family and is in network byte order
            // in both, hence the casts here and ntohs below.
            const uint16_t port = a.family() == AF_INET6
                                      ? reinterpret_cast<const struct sockaddr_in6 *>(&a.addr)->sin6_port
                                      : reinterpret_cast<const struct sockaddr_in *>(&a.addr)->sin_port;
            EXPECT_EQ(ntohs(port), 7607);
        }
    }
}

// The look-up is still hanging when resolveHost returns; TearDown releases it.
TEST_F(ResolverTest, AStalledNameServerIsBoundedByTheTimeOut) {
    std::vector<ResolvedAddress> found;
    std::string reason;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(qvengine::resolveHost("stall.test", 1, 300, &found, &reason), Resolution::TimedOut);
    // The extra second is slack for a loaded machine; the call itself is given 300 ms.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300 + 1000));
    EXPECT_NE(reason.find("did not answer within 300 ms"), std::string::npos) << reason;
    EXPECT_TRUE(found.empty());
}

TEST_F(ResolverTest, StalledLookUpsHoldAtMostTheHelpersAndABoundedQueue) {
    // Fill every helper with a look-up that hangs, then the queue behind them.
    std::vector<std::thread> callers;
    std::atomic<int> timedOut{0};
    auto call = [&timedOut] {
        std::vector<ResolvedAddress> found;
        std::string reason;
        // The 60 second limit is far above the 20 second waits of this test, so callers stay where
        // they are until the gate opens instead of timing out and emptying the queue.
        if (qvengine::resolveHost("stall.test", 1, 60000, &found, &reason) != Resolution::Found) ++timedOut;
    };
    for (int i = 0; i < qvengine::kResolverThreads; ++i) callers.emplace_back(call);
    // All helpers must be occupied before the next callers start. Otherwise a free helper could
    // still take one of them, and the queue would not fill up to exactly kResolverQueued.
    ASSERT_TRUE(script.waitStalled(qvengine::kResolverThreads));
    for (size_t i = 0; i < qvengine::kResolverQueued; ++i) callers.emplace_back(call);
    ASSERT_TRUE(
        clienttest::waitUntil([] { return qvengine::resolverQueuedForTests() == qvengine::kResolverQueued; },
                              std::chrono::seconds(20)));
    // One more is refused at once rather than queued or given a thread.
    std::vector<ResolvedAddress> found;
    std::string reason;
    // Runs on the test's own thread: were the call queued instead of refused, it would sit here
    // for up to 60 seconds.
    EXPECT_EQ(qvengine::resolveHost("stall.test", 1, 60000, &found, &reason), Resolution::Busy);
    EXPECT_NE(reason.find("already waiting"), std::string::npos) << reason;
    // The queued callers have not reached the look-up, so the peak equals the number of helpers.
    EXPECT_EQ(script.most(), qvengine::kResolverThreads);
    // Has to come before the joins, since the callers are blocked behind the gate.
    script.release();
    for (std::thread &t : callers) t.join();
    // Checked again after the queue has drained: the waiting look-ups were worked off by the same
    // number of threads, with none added for them.
    EXPECT_EQ(script.most(), qvengine::kResolverThreads);
    EXPECT_EQ(qvengine::resolverQueuedForTests(), 0u);
}

// ---- The connection's settings, every address form ----

struct ConnDeleter {
    // The free function wants the address of the pointer. c is a by-value copy, so whatever is
    // done to that pointer does not reach the unique_ptr.
    void operator()(QuelvarConnectionUnparsed *c) const { freeQuelvarConnectionUnparsed(&c); }
};
using ConnPtr = std::unique_ptr<QuelvarConnectionUnparsed, ConnDeleter>;

// A host without IPv6 (a container started with it off) skips the IPv6 cases rather than fail them.
bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Creating the socket can succeed where ::1 is not configured, so only the bind settles it.
    // The port is 0 from the memset, which lets the system pick a free one and avoids a clash with
    // a running service.
    const bool ok = ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Leaves the port alone; callers use the one that start() returns.
qvbroker::Options brokerOn(const std::string &host, bool tls = false) {
    qvbroker::Options o;
    o.host = host;
    if (tls) {
        o.tlsCertFile = testcerts::testCerts().server;
        o.tlsKeyFile = testcerts::testCerts().serverKey;
    }
    return o;
}

// Runs three brokers side by side, plain IPv4, plain IPv6 and TLS on IPv4, so that a test can tell
// from their counters which one an address led to. Names still go through the script of
// ResolverTest, whose SetUp therefore runs first. On a host without IPv6 the skip returns before
// any broker is started.
class AddressFormTest : public ResolverTest {
  protected:
    void SetUp() override {
        ResolverTest::SetUp();
        if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
        p4_ = std::to_string(v4_.start());
        p6_ = std::to_string(v6_.start());
        pt_ = std::to_string(tls_.start());
    }
    // Opens and logs in; the broker that saw the login is the one the address named.
    ConnPtr login(std::vector<std::string> settings, QuelvarException *ex) {
        settings.insert(settings.end(),
                        {"-dispatch/connection/plugin/socket/connectTimeout", "5000",
                         "-dispatch/connection/plugin/socket/tls/caFile", testcerts::testCerts().ca});
        // The fixture keeps the arguments, so the argv pointers given to the connection stay valid
        // for the whole test. Holding them by unique_ptr means that growth of the vector does not
        // move them.
        args_.push_back(std::make_unique<clienttest::Args>("AddressTest", settings));
        ConnPtr conn(getQuelvarConnectionUnparsed(args_.back()->argc(), args_.back()->argv()));
        // Set before connect so that its messages are captured. All connections of a test write to
        // the same log_, which can therefore be searched once after the last case.
        conn->log = clienttest::LogCapture::logUpToLevel;
        conn->logUserP = &log_;
        conn->logLevel = QUELVAR_LOG_INFO;
        // A failure is reported through ex only; the connection is returned either way, so that
        // callers can still ask it isConnected.
        char *answer = conn->connect(conn.get(), clienttest::loginQos("u", "p").c_str(), ex);
        quelvarFree(answer);
        return conn;
    }

    Broker v4_{brokerOn("127.0.0.1")};
    Broker v6_{brokerOn("::1")};
    Broker tls_{brokerOn("127.0.0.1", true)};
    std::string p4_, p6_, pt_;
    clienttest::LogCapture log_;
    std::vector<std::unique_ptr<clienttest::Args>> args_;
};

TEST_F(AddressFormTest, EveryFormReachesTheBrokerItNames) {
    enum Target { V4, V6, TLS };
    const std::string host = "-dispatch/connection/plugin/socket/hostname";
    const std::string port = "-dispatch/connection/plugin/socket/port";
    const std::string servers = "-dispatch/connection/servers";
    struct Case {
        const char *name;
        std::vector<std::string> settings;
        Target target;
    } cases[] = {
        {"host:port", {host, "127.0.0.1:" + p4_}, V4},
        {"host:port in the list", {servers, "127.0.0.1:" + p4_}, V4},
        {"name:port", {host, "localhost:" + p4_}, V4},
        {"[v6]:port", {host, "[::1]:" + p6_}, V6},
        {"[v6]:port in the list", {servers, "[::1]:" + p6_}, V6},
        {"bare host takes the port setting", {host, "127.0.0.1", port, p4_}, V4},
        {"bare ::1 is a host", {host, "::1", port, p6_}, V6},
        {"the port in the host wins", {host, "127.0.0.1:" + p4_, port, p6_}, V4},
        {"quelvar://host:port", {servers, "quelvar://127.0.0.1:" + p4_}, V4},
        {"quelvar://[v6]:port/", {host, "quelvar://[::1]:" + p6_ + "/"}, V6},
        {"quelvar://host takes the port setting", {host, "quelvar://127.0.0.1", port, p4_}, V4},
        {"quelvars://host:port", {servers, "quelvars://127.0.0.1:" + pt_}, TLS},
        {"tls://host:port", {host, "tls://localhost:" + pt_}, TLS},
        {"a name of IPv6 only", {host, "v6.test:" + p6_}, V6},
        {"every address of a name in order", {servers, "both.test:" + p4_}, V4},
        {"the list in order, mixed forms", {servers, "[::1]:1,quelvar://127.0.0.1:" + p4_}, V4},
    };
    // Expected totals per broker, never reset because the brokers live through all cases. The
    // first three cases bring them to {3, 0, 0}, the fourth, [v6]:port, to {3, 1, 0}.
    uint64_t logins[3] = {0, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QuelvarException ex;
        ConnPtr conn = login(c.settings, &ex);
        EXPECT_STREQ(ex.errorCode, "") << ex.message;
        ++logins[c.target];
        // In the order of Target, as the same index is used for logins. Checking all three brokers
        // also catches a login that went to the wrong one.
        Broker *brokers[3] = {&v4_, &v6_, &tls_};
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(brokers[b]->count(Counter::Logins), logins[b]) << "broker " << b;
    }
    EXPECT_TRUE(log_.contains("Connected to quelvar at [::1]:" + p6_));
    EXPECT_TRUE(log_.contains("Connected to quelvar at 127.0.0.1:" + pt_ + " over TLS"));
}

// Each case must fail while the settings are read. In the list case the first entry is valid and
// its broker is running, yet the bad second entry rejects the whole list.
TEST_F(AddressFormTest, BadSettingsAreConfigurationErrorsBeforeAnySocket) {
    const std::string host = "-dispatch/connection/plugin/socket/hostname";
    struct Case {
        std::vector<std::string> settings;
        // A fragment looked up within the error text, so the rest of the wording may change.
        const char *message;
    } cases[] = {
        {{host, "nats://127.0.0.1:" + p4_}, "hostname 'nats://127.0.0.1:"},
        {{host, "[::1"}, "has a '[' without ']'"},
        {{host, "bro ker"}, "has an invalid host"},
        {{host, "127.0.0.1:0"}, "has a port out of range 1..65535"},
        {{host, "127.0.0.1", "-dispatch/connection/plugin/socket/port", "nope"},
         "-dispatch/connection/plugin/socket/port 'nope' is neither a port number"},
        {{"-dispatch/connection/servers", "127.0.0.1:" + p4_ + ",::1:" + p6_}, "entry 2 '::1:"},
        {{"-dispatch/connection/servers", "quelvars://127.0.0.1:" + pt_,
          "-dispatch/connection/plugin/socket/useUdpForOneway", "true"},
         "UDP datagrams would travel unencrypted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        QuelvarException ex;
        ConnPtr conn = login(c.settings, &ex);
        EXPECT_STREQ(ex.errorCode, "user.configuration");
        EXPECT_NE(std::strstr(ex.message, c.message), nullptr) << ex.message;
        EXPECT_FALSE(conn->isConnected(conn.get()));
    }
    // Summed after all cases: a single connection accepted by any of the brokers would show up
    // here.
    EXPECT_EQ(
        v4_.count(Counter::Connections) + v6_.count(Counter::Connections) + tls_.count(Counter::Connections),
        0u);
}

// Here the settings are well formed and the failure comes from the look-up or the connect, so the
// code is communication.noConnection and the message has to carry the underlying reason.
TEST_F(AddressFormTest, UnreachableBrokersAreNoConnectionWithTheReason) {
    const std::string host = "-dispatch/connection/plugin/socket/hostname";
    struct Case {
        const char *name;
        std::vector<std::string> settings;
        const char *message;
    } cases[] = {
        {"a name that does not resolve", {host, "nowhere.test:1"}, "can't determine hostname 'nowhere.test'"},
        {"a refused connection", {host, "[::1]:1"}, "Connection refused"},
        {"a name server that never answers",
         {host, "stall.test:1", "-dispatch/connection/plugin/socket/connectTimeout", "1000"},
         "did not answer within 1000 ms (-dispatch/connection/plugin/socket/connectTimeout)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case's own connectTimeout comes first and so wins over the fixture's.
        QuelvarException ex;
        const Clock::time_point start = Clock::now();
        ConnPtr conn = login(c.settings, &ex);
        // The stalled name may use up its full 1000 ms; the second 1000 ms is slack. The same
        // bound shows that the other cases do not wait for a time-out of 5000 ms.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000 + 1000));
        EXPECT_STREQ(ex.errorCode, "communication.noConnection");
        EXPECT_NE(std::strstr(ex.message, c.message), nullptr) << ex.message;
        EXPECT_FALSE(conn->isConnected(conn.get()));
    }
}

// ---- The full client over IPv6 ----

struct Updates {
    // Filled by recordUpdate and awaited by the test body, which may be on different threads.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> contents;  // guarded by mutex
};

// The update callback: userData is the client itself, and its userObject leads to the test's
// Updates. The contents are copied by length, so they need no terminating zero and remain usable
// after the callback returns.
bool recordUpdate(MsgUnitArr *arr, void *userData, QuelvarException *) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    auto *updates = static_cast<Updates *>(xa->userObject);
    std::lock_guard<std::mutex> lock(updates->mutex);
    for (size_t i = 0; i < arr->len; ++i)
        updates->contents.emplace_back(arr->msgUnitArr[i].content, arr->msgUnitArr[i].contentLen);
    updates->cond.notify_all();
    return true;
}

// Takes one client through a whole session on ::1. The updates are awaited before the get, because
// only then is it certain that both publishes have been handled and the topic holds the later
// content.
TEST(AddressIPv6Test, FullClientLogsInPublishesSubscribesGetsAndSendsOnewayOverUdp) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
    Broker broker(brokerOn("::1"));
    const uint16_t port = broker.start();
    clienttest::Args args("AddressTest",
                          {"-dispatch/connection/plugin/socket/hostname", "[::1]:" + std::to_string(port),
                           "-dispatch/connection/plugin/socket/useUdpForOneway", "true",
                           "-dispatch/connection/plugin/socket/responseTimeout", "10000"});
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
    ASSERT_NE(xa, nullptr);
    Updates updates;
    // Set before connect, since recordUpdate dereferences it on the first update.
    xa->userObject = &updates;
    QuelvarException ex{};
    char *ret = xa->connect(xa, clienttest::loginQos("six", "secret").c_str(), recordUpdate, &ex);
    ASSERT_NE(ret, nullptr) << ex.errorCode << " " << ex.message;
    quelvarFree(ret);
    // An assertion that stops the test, because the next lines index the first session.
    ASSERT_EQ(broker.sessions().size(), 1u);
    // rfind with position 0 can match at the very start only, which makes this a "starts with"
    // test.
    EXPECT_EQ(broker.sessions()[0].peer.rfind("[::1]:", 0), 0u) << broker.sessions()[0].peer;
    EXPECT_FALSE(broker.sessions()[0].ownListener) << "callbacks must come back over the same socket";

    const std::string key = clienttest::keyOf("v6.topic");
    ret = xa->subscribe(xa, key.c_str(), "<qos/>", &ex);
    ASSERT_NE(ret, nullptr) << ex.message;
    quelvarFree(ret);
    // The units point into these texts, so they must outlive the calls.
    const std::string overTcp = "over tcp", overUdp = "over udp";
    MsgUnit unit = clienttest::unitOf(key, overTcp);
    ret = xa->publish(xa, &unit, &ex);
    ASSERT_NE(ret, nullptr) << ex.message;
    quelvarFree(ret);
    MsgUnit oneway = clienttest::unitOf(key, overUdp);
    MsgUnitArr arr;
    // Clears the members that are not set below. The array only borrows the unit on the stack, so
    // it is not passed to freeMsgUnitArr.
    std::memset(&arr, 0, sizeof arr);
    arr.len = 1;
    arr.msgUnitArr = &oneway;
    // There is no answer to a oneway publish: ex shows a local failure only, and the arrival by
    // UDP is proved by the broker's frame counter.
    xa->publishOneway(xa, &arr, &ex);
    EXPECT_STREQ(ex.errorCode, "") << ex.message;
    EXPECT_TRUE(broker.waitFor(Counter::UdpFrames, 1));
    {
        std::unique_lock<std::mutex> lock(updates.mutex);
        EXPECT_TRUE(updates.cond.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return updates.contents.size() >= 2; }));
    }
    MsgUnitArr *got = xa->get(xa, key.c_str(), "<qos/>", &ex);
    ASSERT_NE(got, nullptr) << ex.message;
    ASSERT_EQ(got->len, 1u);
    EXPECT_EQ(std::string(got->msgUnitArr[0].content, got->msgUnitArr[0].contentLen), "over udp");
    freeMsgUnitArr(got);
    // Must happen while updates is still in scope, as the client holds a pointer to it for its
    // callback.
    freeQuelvarAccessUnparsed(xa);
}

}  // namespace
