// SPDX-License-Identifier: Apache-2.0
// The broker list and the bounded connect: the parser from raw texts, the connect against a host
// that drops attempts, and the connection's connect step trying the list in order.
#include "engine/ServerList.h"

#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"
#include "broker/Broker.h"

#include "support/ClientTestSupport.h"
#include "support/DroppingListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvbroker::Broker;
using qvbroker::Counter;
using qvengine::ServerAddress;

// ---- Parsing ----

struct GoodListCase {
    // Becomes the last part of the test's name through the lambda of the suite, so it must be
    // unique within the list and made of letters, digits or underscores.
    const char *name;
    // Handed to the parser as it stands, a null pointer included: null and blank text both succeed
    // and give an empty list.
    const char *text;
    std::vector<std::string> entries;  // host:port as parsed
};

class ServerListGoodTest : public ::testing::TestWithParam<GoodListCase> {};

// The entries are compared in their printed form, so one comparison covers scheme, host, port and
// brackets together.
TEST_P(ServerListGoodTest, Parses) {
    const GoodListCase &c = GetParam();
    std::vector<ServerAddress> list;
    std::string error;
    ASSERT_TRUE(qvengine::parseServerList(c.text, &list, &error)) << error;
    std::vector<std::string> got;
    for (const ServerAddress &a : list) got.push_back(a.text());
    EXPECT_EQ(got, c.entries);
}

// Several colons do not make a port when the whole entry is an IPv6 address: "::1" takes the
// default port, whereas "a:b:7607" is refused in the bad cases below.
INSTANTIATE_TEST_SUITE_P(
    Lists, ServerListGoodTest,
    ::testing::Values(
        GoodListCase{"Null", nullptr, {}}, GoodListCase{"Blank", "  \t", {}},
        GoodListCase{"One", "broker1:7607", {"broker1:7607"}},
        GoodListCase{"SeveralWithBlanks",
                     " 10.0.0.1:1 , broker2 : 65535,localhost:7607 ",
                     {"10.0.0.1:1", "broker2:65535", "localhost:7607"}},
        GoodListCase{"LeadingZeros", "h:007607", {"h:7607"}},
        GoodListCase{"BareHostTakesTheDefaultPort", "broker2", {"broker2:7607"}},
        GoodListCase{"IPv6InBrackets", "[::1]:5,[fe80::1]", {"[::1]:5", "[fe80::1]:7607"}},
        GoodListCase{"BareIPv6IsAHost", "::1, 2001:db8::7", {"[::1]:7607", "[2001:db8::7]:7607"}},
        GoodListCase{"Urls", "quelvar://a:1,quelvar://b,quelvar://[::1]:3/", {"a:1", "b:7607", "[::1]:3"}},
        GoodListCase{"TlsUrls",
                     "quelvars://a:1, TLS://b, Quelvars://[::1]",
                     {"quelvars://a:1", "quelvars://b:7607", "quelvars://[::1]:7607"}}),
    [](const ::testing::TestParamInfo<GoodListCase> &info) { return std::string(info.param.name); });

struct BadListCase {
    const char *name;
    const char *text;
    // Searched for as a part of the error, so a case may give the full sentence with entry number
    // and text or just the reason.
    const char *message;  // the sentence must name the entry
};

class ServerListBadTest : public ::testing::TestWithParam<BadListCase> {};

TEST_P(ServerListBadTest, RefusedNamingTheEntry) {
    const BadListCase &c = GetParam();
    // The list starts with an entry so that the check for an empty list proves that a failed parse
    // clears it. It also shows that good entries ahead of the bad one, as in "a:1,,b:2", are not
    // handed out.
    std::vector<ServerAddress> list{ServerAddress{"left", 1}};
    std::string error;
    EXPECT_FALSE(qvengine::parseServerList(c.text, &list, &error));
    EXPECT_TRUE(list.empty());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

// Entries are counted from 1 and empty ones count too, so "a:1," fails at entry 2. 65536 is one
// above the largest port, and the twenty-digit port exceeds even 64 bits, so a conversion that
// wraps around would show up here. A single slash may end a URL, but "1/x" is refused as a port.
INSTANTIATE_TEST_SUITE_P(
    Entries, ServerListBadTest,
    ::testing::Values(
        BadListCase{"UnknownScheme", "a:1,nats://broker2:4222",
                    "entry 2 'nats://broker2:4222' has an unknown scheme 'nats://'"},
        BadListCase{"SchemeWithoutHost", "quelvar://", "entry 1 'quelvar://' has an empty host"},
        BadListCase{"UnclosedBracket", "[::1:7607", "has a '[' without ']'"},
        BadListCase{"TextAfterBracket", "[::1]7607", "has text after ']'"},
        BadListCase{"NoIPv6InBrackets", "[broker]:1", "has an invalid IPv6 address in brackets"},
        BadListCase{"BlankInsideHost", "bro ker:1", "entry 1 'bro ker:1' has an invalid host"},
        BadListCase{"PathAfterUrl", "quelvar://h:1/x", "has a port out of range"},
        BadListCase{"UserInUrl", "quelvar://u@h:1", "has an invalid host"},
        BadListCase{"EmptyPort", "broker:", "entry 1 'broker:' has no port"},
        BadListCase{"PortZero", "broker:0", "entry 1 'broker:0' has a port out of range"},
        BadListCase{"PortTooBig", "a:1,b:2,c:65536", "entry 3 'c:65536' has a port out of range"},
        BadListCase{"PortHuge", "c:99999999999999999999", "has a port out of range"},
        BadListCase{"PortNotNumber", "c:http", "entry 1 'c:http' has a port out of range"},
        BadListCase{"NegativePort", "c:-5", "has a port out of range"},
        BadListCase{"EmptyHost", "a:1, :7607", "entry 2 ':7607' has an empty host"},
        BadListCase{"EmptyEntry", "a:1,,b:2", "entry 2 '' is empty"},
        BadListCase{"TrailingComma", "a:1,", "entry 2 '' is empty"},
        BadListCase{"TwoColons", "a:b:7607", "entry 1 'a:b:7607' has an invalid host"}),
    [](const ::testing::TestParamInfo<BadListCase> &info) { return std::string(info.param.name); });

// The start index picks the first entry printed and the rest follow in a circle: index 2 of three
// gives c, a, b. An empty list with index 0 must give an empty text.
TEST(ServerListTextTest, StartsAtTheGivenEntryAndWraps) {
    std::vector<ServerAddress> list{{"a", 1}, {"b", 2}, {"c", 3}};
    EXPECT_EQ(qvengine::serverListText(list, 0), "a:1,b:2,c:3");
    EXPECT_EQ(qvengine::serverListText(list, 2), "c:3,a:1,b:2");
    EXPECT_EQ(qvengine::serverListText({}, 0), "");
}

// ---- The bounded connect ----

TEST(ConnectWithTimeoutTest, GivesUpOnAHostThatDropsAttempts) {
    clienttest::DroppingListener host;
    // Where the kernel completes the handshake the connect succeeds at once and there is no
    // time-out to observe, so the test is skipped instead of failing.
    if (!host.dropping()) GTEST_SKIP() << "the kernel accepted every attempt";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(host.port());
    const auto start = std::chrono::steady_clock::now();
    // Cleared first so that the value checked below was set by this call and not left by an
    // earlier one.
    errno = 0;
    EXPECT_EQ(qvengine::connectWithTimeout(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr), 300),
              -1);
    // The kernel reports the same code when its own retries run out, so only the elapsed time
    // below proves that the bound was applied.
    EXPECT_EQ(errno, ETIMEDOUT);
    // Without the bound this takes the kernel's SYN retries, over two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ::close(fd);
}

// One port is used twice, first with a listener and then without, so success and refusal differ in
// nothing but the broker's state.
TEST(ConnectWithTimeoutTest, ReportsARefusalAndKeepsBlockingMode) {
    Broker broker;
    const uint16_t port = broker.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(
        qvengine::connectWithTimeout(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr), 5000), 0);
    // A connect with a bound commonly switches the socket to non-blocking for the wait. If the
    // flag stayed set, later reads would return EAGAIN instead of waiting for data.
    EXPECT_EQ(fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
    ::close(fd);
    broker.stop();  // the port is closed now
    // The first socket is closed by now, so the second attempt needs its own; the address is
    // unchanged and still names the broker's old port.
    const int fd2 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    errno = 0;
    EXPECT_EQ(
        qvengine::connectWithTimeout(fd2, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr), 5000),
        -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd2);
}

// ---- The connection's connect step ----

struct ConnDeleter {
    // The free function wants the address of a pointer. It gets that of the parameter, a copy, so
    // the pointer held by the unique_ptr is not written to.
    void operator()(QuelvarConnectionUnparsed *c) const { freeQuelvarConnectionUnparsed(&c); }
};
using ConnPtr = std::unique_ptr<QuelvarConnectionUnparsed, ConnDeleter>;

// Gives each test a running broker, a port on which nothing listens, and connections whose log
// lines can be searched.
class ConnectStepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The main broker starts first and keeps its port while the second one runs, so the closed
        // port cannot be the same number.
        port_ = broker_.start();
        Broker closed;
        closedPort_ = closed.start();
        closed.stop();
    }
    // The arguments and the log sink belong to the fixture, while the connection returned is a
    // local of the test body. The connection is therefore destroyed first and its argv and log
    // pointers stay valid throughout its life.
    ConnPtr makeConn(std::vector<std::string> args) {
        args_.push_back(std::make_unique<clienttest::Args>("ServerListTest", std::move(args)));
        ConnPtr conn(getQuelvarConnectionUnparsed(args_.back()->argc(), args_.back()->argv()));
        // The log is attached after creation, so the sink holds nothing that was logged while the
        // arguments were read.
        conn->log = clienttest::LogCapture::log;
        conn->logUserP = &sink_;
        return conn;
    }
    std::string at(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

    Broker broker_;
    uint16_t port_ = 0;
    uint16_t closedPort_ = 0;
    clienttest::LogCapture sink_;
    // Held by pointer because a growing vector moves its elements: the Args objects stay in place
    // and an argv handed out earlier remains valid.
    std::vector<std::unique_ptr<clienttest::Args>> args_;
};

// Checks that the time-out given as a property reaches the connect step, and that the failure is
// turned into an exception.
TEST_F(ConnectStepTest, ConnectTimeoutBoundsADroppedAttempt) {
    clienttest::DroppingListener host;
    if (!host.dropping()) GTEST_SKIP() << "the kernel accepted every attempt";
    ConnPtr conn = makeConn({"-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                             "-dispatch/connection/plugin/socket/port", std::to_string(host.port()),
                             "-dispatch/connection/plugin/socket/connectTimeout", "300"});
    QuelvarException ex;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn->initConnection(conn.get(), &ex));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    // The message has to name the property, so that a user can tell which setting ended the
    // attempt.
    EXPECT_NE(std::strstr(ex.message, "-dispatch/connection/plugin/socket/connectTimeout"), nullptr)
        << ex.message;
    EXPECT_FALSE(conn->isConnected(conn.get()));
}

TEST_F(ConnectStepTest, ListIsTriedInOrderAndOverridesHostAndPort) {
    clienttest::DroppingListener host;
    // With a dropping host the list is closed, dropping, live, so the step must get past a refusal
    // and a time-out. Without one it is closed, live and still covers the refusal.
    std::string list = at(closedPort_) + "," + (host.dropping() ? at(host.port()) + "," : "") + at(port_);
    // hostname and port point at the closed port: the list must win over them.
    ConnPtr conn =
        makeConn({"-dispatch/connection/servers", list, "-dispatch/connection/plugin/socket/hostname",
                  "127.0.0.1", "-dispatch/connection/plugin/socket/port", std::to_string(closedPort_),
                  "-dispatch/connection/plugin/socket/connectTimeout", "300", "-logLevel", "INFO"});
    // Set on the object as well, so that the log checks below do not depend on the argument alone.
    conn->logLevel = QUELVAR_LOG_INFO;
    QuelvarException ex;
    ASSERT_TRUE(conn->initConnection(conn.get(), &ex)) << ex.errorCode << " " << ex.message;
    // The client's connect can return before the broker has accepted and counted the connection,
    // hence a wait and not a plain read.
    EXPECT_TRUE(broker_.waitFor(Counter::Connections, 1));
    EXPECT_TRUE(sink_.contains("Connected to quelvar at " + at(port_)));
    EXPECT_TRUE(sink_.contains("Trying the next broker of -dispatch/connection/servers: " + at(port_)));
    // A login over the chosen socket shows that it is usable after the failed attempts.
    char *answer = conn->connect(conn.get(), clienttest::loginQos("u", "p").c_str(), &ex);
    EXPECT_NE(answer, nullptr) << ex.message;
    quelvarFree(answer);
}

TEST_F(ConnectStepTest, EveryBrokerDownReportsTheLastError) {
    ConnPtr conn = makeConn({"-dispatch/connection/servers", at(closedPort_) + "," + at(closedPort_)});
    QuelvarException ex;
    EXPECT_FALSE(conn->initConnection(conn.get(), &ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    // The system's own text for the refusal must survive into the message after the list is
    // exhausted.
    EXPECT_NE(std::strstr(ex.message, std::strerror(ECONNREFUSED)), nullptr) << ex.message;
    EXPECT_FALSE(conn->isConnected(conn.get()));
}

TEST_F(ConnectStepTest, BadEntryRefusesBeforeAnyConnection) {
    // The first entry is a broker that would accept. Only a parse of the whole list ahead of the
    // first attempt can leave it uncontacted.
    ConnPtr conn = makeConn({"-dispatch/connection/servers", at(port_) + ",broker2:"});
    QuelvarException ex;
    EXPECT_FALSE(conn->initConnection(conn.get(), &ex));
    EXPECT_STREQ(ex.errorCode, "user.configuration");
    EXPECT_NE(std::strstr(ex.message, "-dispatch/connection/servers: entry 2 'broker2:' has no port"),
              nullptr)
        << ex.message;
    EXPECT_FALSE(conn->isConnected(conn.get()));
    // Gives a connection opened by mistake time to be counted; without the pause a zero could
    // simply be read too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(broker_.count(Counter::Connections), 0u);
}

TEST_F(ConnectStepTest, FullClientTriesTheListAtConnect) {
    args_.push_back(std::make_unique<clienttest::Args>(
        "ServerListTest",
        std::vector<std::string>{"-dispatch/connection/servers", at(closedPort_) + "," + at(port_),
                                 "-dispatch/callback/plugin/socket/hostname", "127.0.0.1"}));
    // Built directly because makeConn creates just the connection layer, while here the list must
    // work through the full client's connect.
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args_.back()->argc(), args_.back()->argv());
    ASSERT_NE(xa, nullptr);
    QuelvarException ex;
    char *answer = xa->connect(xa, clienttest::loginQos("u", "p").c_str(), nullptr, &ex);
    EXPECT_NE(answer, nullptr) << ex.errorCode << " " << ex.message;
    // The refused first entry must leave no trace: exactly one login arrives at the running
    // broker.
    EXPECT_EQ(broker_.count(Counter::Logins), 1u);
    quelvarFree(answer);
    freeQuelvarAccessUnparsed(xa);
}

}  // namespace
