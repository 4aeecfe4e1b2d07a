// SPDX-License-Identifier: Apache-2.0
// The blocking connection against the stand-in broker (in-process, port 0), plus the hook contract
// and the request numbering with hand-made socket functions.
#include "QuelvarConnectionUnparsed.h"

#include "broker/Broker.h"
#include "broker/Wire.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvbroker::Broker;
using qvbroker::Counter;
using qvbroker::Frame;
using qvbroker::Reply;

// ---- Helpers ----

// Owns the argument vector the connection borrows.
struct Args : clienttest::Args {
    // The base class gets the test's name as a separate first argument and the settings by move,
    // so a call site lists nothing but key and value pairs.
    explicit Args(std::vector<std::string> args)
        : clienttest::Args("QuelvarConnectionUnparsedTest", std::move(args)) {}
};

using clienttest::LogCapture;

// The library frees a connection through a pointer to the caller's pointer and sets that pointer
// to null. Here it is handed the address of the deleter's own parameter, so just that local copy
// is nulled; the unique_ptr has already let go of its pointer by then.
struct ConnDeleter {
    void operator()(QuelvarConnectionUnparsed *c) const { freeQuelvarConnectionUnparsed(&c); }
};
using ConnPtr = std::unique_ptr<QuelvarConnectionUnparsed, ConnDeleter>;

// Answer texts of connect, publish, subscribe and ping go back to the library through quelvarFree,
// not delete. A failed call yields null, and unique_ptr skips its deleter for null, so a test can
// wrap a result before checking it.
struct TextDeleter {
    void operator()(char *p) const { quelvarFree(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// Used for the arrays that unSubscribe, erase and publishArr return. The array struct and its
// texts are released by one library call, so a test must not free a single entry of qosArr itself.
struct QosArrDeleter {
    void operator()(QosArr *p) const { freeQosArr(p); }
};
using QosArrPtr = std::unique_ptr<QosArr, QosArrDeleter>;

// Used for the results of get. Arrays that a test builds on its own stack, with units pointing at
// local strings, must not be put in here, because the library would then free memory it did not
// allocate.
struct MsgUnitArrDeleter {
    void operator()(MsgUnitArr *p) const { freeMsgUnitArr(p); }
};
using MsgUnitArrPtr = std::unique_ptr<MsgUnitArr, MsgUnitArrDeleter>;

// Constructing a std::string from a null pointer is undefined, so a missing answer becomes the
// empty string. That lets publishOk return a plain string even after its own expectation on the
// answer has failed.
std::string str(const char *p) {
    return p != nullptr ? std::string(p) : std::string();
}

// A complete login text with user and password. Since it ends in a closing qos tag, connect can
// add its client property to it, unlike the bare '<qos/>' that some tests pass to get a payload
// without additions.
const char *const connectQos =
    "<qos><securityService type='htpasswd' version='1.0'><user>tester</user>"
    "<passwd>secret</passwd></securityService></qos>";

// The unit points into content, which must outlive it.
MsgUnit makeUnit(const char *key, const char *content, size_t contentLen, const char *qos = "<qos/>") {
    // The length is given explicitly, so the content needs no terminator and is not looked at
    // here. The gigabyte test depends on that: it passes memory that cannot be read at all.
    return clienttest::unitOf(key, content, contentLen, qos);
}
MsgUnit makeUnit(const char *key, const std::string &content, const char *qos = "<qos/>") {
    return makeUnit(key, content.data(), content.size(), qos);
}
// A temporary string prefers this overload to the const reference one, so passing one stops the
// build. Without it the temporary would die at the end of the statement and leave the unit
// pointing at freed characters.
MsgUnit makeUnit(const char *key, std::string &&content, const char *qos = "<qos/>") = delete;
// Takes literals. Without this overload a call such as makeUnit(key, "x") would convert the
// literal to a temporary std::string and run into the deleted overload above. The strlen means
// that content with an embedded NUL byte needs the overload with a length.
MsgUnit makeUnit(const char *key, const char *content, const char *qos = "<qos/>") {
    return makeUnit(key, content, std::strlen(content), qos);
}

// Gives each test its own broker, log sink and argument storage. Connections are locals of the
// test body, so they are destroyed before these members, which they still point to while they
// close.
class ConnectionTest : public ::testing::Test {
  protected:
    // The broker reports the port it got, and that number goes into the settings of the
    // connections made later. A test that needs a closed port can therefore stop the broker and
    // still know which port to aim at.
    void SetUp() override { port_ = broker_.start(); }

    // A connection to the test broker; extra settings come first, so they win over the defaults.
    ConnPtr makeConn(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = std::move(extra);
        for (const std::string &a : clienttest::connectionTo(port_)) args.push_back(a);
        return makeConnWith(args);
    }

    ConnPtr makeConnWith(std::vector<std::string> args) {
        // The arguments are stored in the fixture before the connection is created from them,
        // because the connection goes on reading settings from that vector later, for instance
        // when it is opened.
        args_.push_back(std::make_unique<Args>(std::move(args)));
        ConnPtr conn(getQuelvarConnectionUnparsed(args_.back()->argc(), args_.back()->argv()));
        // Logging is redirected right after creation and before anything is opened, so lines about
        // host lookup, binding or compression end up in sink_. A null connection is passed on
        // unchanged for the test to deal with.
        if (conn) {
            conn->log = LogCapture::logUpToLevel;
            conn->logUserP = &sink_;
        }
        return conn;
    }

    // Opens the socket and logs in with one connect call. The checks are EXPECT and not ASSERT,
    // since a fatal assertion can only return from a void function; after a failed login the
    // caller still gets its connection and fails in its own checks.
    ConnPtr loggedIn(std::vector<std::string> extra = {}) {
        ConnPtr conn = makeConn(std::move(extra));
        QuelvarException ex;
        Text answer(conn->connect(conn.get(), connectQos, &ex));
        EXPECT_NE(answer, nullptr) << ex.errorCode << " " << ex.message;
        EXPECT_STREQ(ex.errorCode, "");
        // A filled secretSessionId is what separates a logged-in connection from one that is
        // merely open. Other calls are refused with 'user.notConnected' while it is empty.
        EXPECT_NE(conn->secretSessionId[0], '\0');
        return conn;
    }

    // Publishes one message and returns the answer text, or an empty string on failure. The key
    // and the content are borrowed by the unit, and both live until the blocking publish has
    // returned.
    std::string publishOk(QuelvarConnectionUnparsed *conn, const char *oid, const std::string &content) {
        std::string key = std::string("<key oid='") + oid + "'/>";
        MsgUnit unit = makeUnit(key.c_str(), content);
        QuelvarException ex;
        Text ret(conn->publish(conn, &unit, &ex));
        EXPECT_NE(ret, nullptr) << ex.errorCode << " " << ex.message;
        return str(ret.get());
    }

    Broker broker_;
    uint16_t port_ = 0;
    LogCapture sink_;
    // Holds one entry per connection made. The unique_ptr keeps every Args object at a fixed
    // address when the vector grows, so a second makeConn does not move the arguments that the
    // first connection borrowed.
    std::vector<std::unique_ptr<Args>> args_;
};

// ---- Creation, settings, teardown ----

TEST(ConnectionLifecycleTest, CreatedObjectHasDefaultsAndFreeIgnoresNull) {
    // No broker runs in this test: creating a connection opens nothing, which is why both sockets
    // are still -1 and shutdown has nothing to close.
    Args args({});
    QuelvarConnectionUnparsed *conn = getQuelvarConnectionUnparsed(args.argc(), args.argv());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->socketToQuelvar, -1);
    EXPECT_EQ(conn->socketToQuelvarUdp, -1);
    EXPECT_EQ(conn->requestId, 0);
    EXPECT_STREQ(conn->secretSessionId, "");
    EXPECT_FALSE(conn->isInitialized);
    EXPECT_EQ(conn->logLevel, QUELVAR_LOG_WARN);
    // The function pointer is empty after creation, so a test can install its own before the
    // connection opens. The user pointers already refer to the connection itself, and the socket
    // functions further down rely on that when they cast userP back to a connection.
    EXPECT_EQ(conn->writeToSocket.writeToSocketFuncP, nullptr);
    EXPECT_EQ(conn->writeToSocket.userP, conn);
    EXPECT_EQ(conn->readFromSocket.userP, conn);
    EXPECT_EQ(conn->preSendEvent, nullptr);
    EXPECT_EQ(conn->postSendEvent, nullptr);
    EXPECT_EQ(conn->queueP, nullptr);
    EXPECT_FALSE(conn->isConnected(conn));
    conn->shutdown(conn);  // never opened: nothing to do, twice
    conn->shutdown(conn);
    conn->shutdown(nullptr);

    QuelvarException ex;
    EXPECT_FALSE(conn->initQueue(conn, nullptr, &ex));
    // Spelled with a capital A, as for oversized messages, while the checks for null arguments
    // report 'user.illegalargument'. EXPECT_STREQ is case-sensitive, so the two spellings are not
    // interchangeable in these tests.
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    EXPECT_NE(std::strstr(ex.message, "Queue support is not compiled into the library"), nullptr);

    // The first call frees the object and nulls the variable, the second then finds a null
    // connection, and the third gets no variable at all. Both later calls must return quietly, or
    // a repeated clean-up would crash.
    freeQuelvarConnectionUnparsed(&conn);
    EXPECT_EQ(conn, nullptr);
    freeQuelvarConnectionUnparsed(&conn);
    freeQuelvarConnectionUnparsed(nullptr);
}

TEST(ConnectionLifecycleTest, UsageText) {
    std::string usage = quelvarConnectionUnparsedUsage();
    ASSERT_FALSE(usage.empty());
    // The shape of the text is part of the check: it opens with a line break and does not end with
    // one, so a caller that prints it has to add the final break. Square brackets hold the default
    // of a setting.
    EXPECT_EQ(usage.front(), '\n');
    EXPECT_NE(usage.back(), '\n');
    EXPECT_NE(usage.find("\n   -dispatch/connection/plugin/socket/port [7607]\n"
                         "                       The port where quelvar listens."),
              std::string::npos);
    EXPECT_NE(usage.find("-dispatch/connection/plugin/socket/useUdpForOneway [false]"), std::string::npos);
}

TEST_F(ConnectionTest, LogLevelSettingIsRead) {
    ConnPtr conn = makeConn({"-logLevel", "TRACE"});
    EXPECT_EQ(conn->logLevel, QUELVAR_LOG_TRACE);
}

TEST_F(ConnectionTest, SecondInitConnectionKeepsTheSocket) {
    ConnPtr conn = makeConn();
    QuelvarException ex;
    ASSERT_TRUE(conn->initConnection(conn.get(), &ex)) << ex.message;
    // The descriptor is remembered to show that the second initConnection leaves the open socket
    // alone and still reports success. The broker's count confirms it from the other end: one
    // connection, not two. waitFor comes before count because the broker may notice the connection
    // a little later than the client.
    int fd = conn->socketToQuelvar;
    EXPECT_TRUE(conn->isConnected(conn.get()));
    ASSERT_TRUE(conn->initConnection(conn.get(), &ex));
    EXPECT_EQ(conn->socketToQuelvar, fd);
    EXPECT_TRUE(broker_.waitFor(Counter::Connections, 1));
    EXPECT_EQ(broker_.count(Counter::Connections), 1u);
    conn->shutdown(conn.get());
    EXPECT_FALSE(conn->isConnected(conn.get()));
    conn->shutdown(conn.get());
}

// Host and port forms that must all reach the broker.
struct AddressCase {
    const char *name;
    // A function and not a ready list, because the table is built before any broker runs. The port
    // becomes known in SetUp, and the test passes it in then.
    std::function<std::vector<std::string>(uint16_t port)> args;
    const char *logLine;  // a line that shows how the host was taken
};

// Combines the broker fixture with a table of settings, so each row runs against a fresh broker
// and has its own log sink.
class ConnectionAddressTest : public ConnectionTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ConnectionAddressTest, Reaches) {
    const AddressCase &c = GetParam();
    // Uses makeConnWith, so the row supplies the whole set of arguments. makeConn would append the
    // default host and port, and a row whose keys were ignored could then still reach the broker.
    ConnPtr conn = makeConnWith(c.args(port_));
    // A new connection logs at WARN. The level is raised before opening so that the line telling
    // how the host was taken gets to the sink, where the last check looks for it.
    conn->logLevel = QUELVAR_LOG_INFO;
    QuelvarException ex;
    ASSERT_TRUE(conn->initConnection(conn.get(), &ex)) << ex.errorCode << " " << ex.message;
    EXPECT_TRUE(conn->isConnected(conn.get()));
    EXPECT_TRUE(broker_.waitFor(Counter::Connections, 1));
    EXPECT_TRUE(sink_.contains(c.logLine)) << c.logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectionAddressTest,
    ::testing::Values(
        AddressCase{"DottedIPv4",
                    [](uint16_t p) {
                        return std::vector<std::string>{
                            "-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                            "-dispatch/connection/plugin/socket/port", std::to_string(p)};
                    },
                    "Server IP4 usage (without DNS lookup) of IP '127.0.0.1'"},
        AddressCase{"Name",
                    [](uint16_t p) {
                        return std::vector<std::string>{
                            "-dispatch/connection/plugin/socket/hostname", "localhost",
                            "-dispatch/connection/plugin/socket/port", std::to_string(p)};
                    },
                    "Server DNS lookup of hostname 'localhost'"},
        AddressCase{"ShortKeys",
                    [](uint16_t p) {
                        return std::vector<std::string>{"-plugin/socket/hostname", "127.0.0.1",
                                                        "-plugin/socket/port", std::to_string(p)};
                    },
                    "Server IP4 usage"},
        // The long key wins over the short one.
        AddressCase{"LongKeyWins",
                    [](uint16_t p) {
                        // The short keys name an address reserved for documentation and port 1,
                        // where no broker listens. If they were used, opening would fail, so
                        // reaching the broker proves that the long keys were taken although they
                        // come later in the list.
                        return std::vector<std::string>{"-plugin/socket/hostname",
                                                        "192.0.2.1",
                                                        "-plugin/socket/port",
                                                        "1",
                                                        "-dispatch/connection/plugin/socket/hostname",
                                                        "127.0.0.1",
                                                        "-dispatch/connection/plugin/socket/port",
                                                        std::to_string(p)};
                    },
                    "Server IP4 usage (without DNS lookup) of IP '127.0.0.1'"},
        AddressCase{"LocalBinding",
                    [](uint16_t p) {
                        // Also sets the local end of the connection. The log line is the proof
                        // here, since the connection would reach the broker without the binding as
                        // well.
                        return std::vector<std::string>{
                            "-dispatch/connection/plugin/socket/hostname",      "127.0.0.1",
                            "-dispatch/connection/plugin/socket/port",          std::to_string(p),
                            "-dispatch/connection/plugin/socket/localHostname", "127.0.0.1"};
                    },
                    "Bound local port -dispatch/connection/plugin/socket/localHostname 127.0.0.1"}),
    [](const ::testing::TestParamInfo<AddressCase> &info) { return std::string(info.param.name); });

// A port given as a service name: the broker is started on the port of a free service of the
// machine's service table (skipped when none can be used).
TEST(ConnectionServicePortTest, PortAsServiceName) {
    // Names and ports are copied out first, because getservent and getservbyname may return the
    // same static storage; calling one inside the other's loop could overwrite the entry being
    // read.
    std::vector<std::pair<std::string, uint16_t>> services;
    setservent(1);
    for (struct servent *se = getservent(); se != nullptr; se = getservent()) {
        uint16_t p = ntohs(static_cast<uint16_t>(se->s_port));
        // Ports below 1024 normally need special rights to listen on, so they are left out. s_port
        // comes in network byte order and has to be converted before the comparison.
        if (std::strcmp(se->s_proto, "tcp") == 0 && p >= 1024) services.emplace_back(se->s_name, p);
    }
    endservent();
    std::unique_ptr<Broker> broker;
    std::string serviceName;
    for (const auto &svc : services) {
        // The name must map back to this port for "tcp" (the first entry of a name wins).
        struct servent *back = getservbyname(svc.first.c_str(), "tcp");
        // Suppose a name is listed for tcp with 2000 and again with 3000: the lookup yields 2000,
        // so the entry with 3000 is passed over. Otherwise the broker would listen on 3000 while
        // the connection, which resolves the name itself, went to 2000.
        if (back == nullptr || ntohs(static_cast<uint16_t>(back->s_port)) != svc.second) continue;
        qvbroker::Options opts;
        opts.port = svc.second;
        // Without UDP the broker needs just the TCP side of the port, so a service is not rejected
        // because its UDP port is in use.
        opts.udp = false;
        auto candidate = std::make_unique<Broker>(opts);
        // start throws when it cannot listen, for example because the real service is running.
        // That rules out this candidate alone, and the loop tries the next one.
        try {
            candidate->start();
        } catch (const std::exception &) {
            continue;
        }
        // Moved out of the loop so that the broker keeps running for the connection made below.
        // The variable also tells afterwards whether a usable service was found.
        broker = std::move(candidate);
        serviceName = svc.first;
        break;
    }
    if (!broker) GTEST_SKIP() << "no service port of the service table is free";
    Args args({"-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
               "-dispatch/connection/plugin/socket/port", serviceName});
    ConnPtr conn(getQuelvarConnectionUnparsed(args.argc(), args.argv()));
    QuelvarException ex;
    EXPECT_TRUE(conn->initConnection(conn.get(), &ex)) << serviceName << ": " << ex.message;
    EXPECT_TRUE(broker->waitFor(Counter::Connections, 1));
}

// Configurations that cannot be opened.
struct OpenFailureCase {
    const char *name;
    // These settings are placed in front of the working host and port of the test broker.
    // Everything else is therefore in order, and the failure can be traced to this setting alone.
    std::vector<std::string> extra;
    const char *message;
};

class ConnectionOpenFailureTest : public ConnectionTest,
                                  public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(ConnectionOpenFailureTest, RefusedWithConfigurationError) {
    const OpenFailureCase &c = GetParam();
    ConnPtr conn = makeConn(c.extra);
    QuelvarException ex;
    // connect opens the socket first and logs in afterwards, so a bad setting shows up as the
    // result of connect, without a separate initConnection.
    Text answer(conn->connect(conn.get(), connectQos, &ex));
    EXPECT_EQ(answer, nullptr);
    EXPECT_STREQ(ex.errorCode, "user.configuration");
    EXPECT_NE(std::strstr(ex.message, c.message), nullptr) << ex.message;
    EXPECT_FALSE(conn->isConnected(conn.get()));
    // A refused opening must leave the object as it was before: no socket, not initialized and no
    // compression buffers. A leftover from a half-finished opening would mislead the next attempt
    // or leak.
    EXPECT_FALSE(conn->isInitialized);
    EXPECT_EQ(conn->zlibWriteBuf, nullptr);
    EXPECT_EQ(conn->zlibReadBuf, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConnectionOpenFailureTest,
    ::testing::Values(OpenFailureCase{"ZlibStream",
                                      {"-dispatch/connection/plugin/socket/compress/type", "zlib:stream"},
                                      "Failed switching on 'plugin/socket/compress/type=zlib:stream'"},
                      OpenFailureCase{"ZlibStreamShortKey",
                                      {"-plugin/socket/compress/type", "zlib:stream"},
                                      "Failed switching on 'plugin/socket/compress/type=zlib:stream'"},
                      OpenFailureCase{"HostNameTooLong",
                                      {"-dispatch/connection/plugin/socket/hostname", std::string(300, 'h')},
                                      "is longer than 255 characters"}),
    [](const ::testing::TestParamInfo<OpenFailureCase> &info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, OtherCompressionTypeFallsBackToPlain) {
    // An unknown type is no error, unlike 'zlib:stream' in the table above: the connection opens
    // without compression and says so in the log. The log line is the caller's only hint that the
    // setting had no effect.
    ConnPtr conn = makeConn({"-plugin/socket/compress/type", "lzma"});
    QuelvarException ex;
    ASSERT_TRUE(conn->initConnection(conn.get(), &ex)) << ex.message;
    EXPECT_TRUE(sink_.contains("Unsupported compression type 'plugin/socket/compress/type=lzma'"));
}

TEST_F(ConnectionTest, UnreachableBrokerReportsTheConnectError) {
    broker_.stop();  // the port is now closed
    ConnPtr conn = makeConn();
    QuelvarException ex;
    EXPECT_EQ(conn->connect(conn.get(), connectQos, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    // The message must carry the system's own reason. The expected text is built with strerror,
    // not written out, because its wording depends on the platform.
    std::string expected = std::string("failed, ret=-1, ") + std::strerror(ECONNREFUSED);
    EXPECT_NE(std::strstr(ex.message, expected.c_str()), nullptr) << ex.message;
    EXPECT_NE(
        std::strstr(ex.message, ("-dispatch/connection/plugin/socket/port " + std::to_string(port_)).c_str()),
        nullptr);
    // No half-open socket is left behind, and a second attempt neither leaks nor succeeds.
    EXPECT_FALSE(conn->isConnected(conn.get()));
    EXPECT_EQ(conn->connect(conn.get(), connectQos, &ex), nullptr);
    EXPECT_FALSE(conn->isConnected(conn.get()));
}

// ---- Session calls and message operations end to end ----

TEST_F(ConnectionTest, AllOperationsEndToEnd) {
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;

    std::string ret = publishOk(c, "EndToEnd", "hello");
    EXPECT_NE(ret.find("<key oid='EndToEnd'/>"), std::string::npos) << ret;

    // The content is compared through its length and not as a C string, since message content is a
    // block of bytes and may hold NUL characters.
    MsgUnitArrPtr got(c->get(c, "<key oid='EndToEnd'/>", "<qos/>", &ex));
    ASSERT_NE(got, nullptr) << ex.message;
    ASSERT_EQ(got->len, 1u);
    EXPECT_EQ(std::string(got->msgUnitArr[0].content, got->msgUnitArr[0].contentLen), "hello");

    Text sub(
        c->subscribe(c, "<key oid='EndToEnd'/>", "<qos><initialUpdate>false</initialUpdate></qos>", &ex));
    ASSERT_NE(sub, nullptr) << ex.message;
    EXPECT_NE(std::strstr(sub.get(), "__subId:"), nullptr);
    // Unsubscribes by the key used for subscribing and not by the subscription id. Passing null
    // for the QoS is allowed, and the single entry in the result stands for the one subscription
    // removed.
    QosArrPtr unsub(c->unSubscribe(c, "<key oid='EndToEnd'/>", nullptr, &ex));
    ASSERT_NE(unsub, nullptr) << ex.message;
    EXPECT_EQ(unsub->len, 1u);

    Text pong(c->ping(c, "<qos/>", &ex));
    ASSERT_NE(pong, nullptr) << ex.message;
    EXPECT_NE(std::strstr(pong.get(), "OK"), nullptr);

    QosArrPtr erased(c->erase(c, "<key oid='EndToEnd'/>", "<qos/>", &ex));
    ASSERT_NE(erased, nullptr) << ex.message;
    ASSERT_EQ(erased->len, 1u);
    EXPECT_NE(std::strstr(erased->qosArr[0], "EndToEnd"), nullptr);

    // Nothing matches after the erase, and that is a success: the result is a real object with len
    // 0 and a null array. Null from get itself means an error, so callers have to tell the two
    // apart.
    MsgUnitArrPtr none(c->get(c, "<key oid='EndToEnd'/>", nullptr, &ex));
    ASSERT_NE(none, nullptr) << ex.message;
    EXPECT_EQ(none->len, 0u);
    EXPECT_EQ(none->msgUnitArr, nullptr);

    // disconnect does more than send its request: it also closes the socket and wipes the secret
    // session id, which the following checks read from the connection.
    EXPECT_TRUE(c->disconnect(c, "<qos/>", &ex)) << ex.message;
    EXPECT_STREQ(ex.errorCode, "");
    EXPECT_FALSE(c->isConnected(c));
    EXPECT_STREQ(c->secretSessionId, "");
    EXPECT_TRUE(broker_.waitFor(Counter::Disconnects, 1));

    // Every request was numbered in order, starting at 1, and carried the secret session id.
    std::vector<Frame> frames = broker_.recentFrames();
    // The calls above in their exact order, so a call added there needs an entry here. Index and
    // request id differ by one: the first publish is entry 1 and carries id '2', the final
    // disconnect is entry 8 and carries '9'.
    const char *methods[] = {"connect", "publish", "get", "subscribe", "unSubscribe",
                             "ping",    "erase",   "get", "disconnect"};
    ASSERT_EQ(frames.size(), sizeof(methods) / sizeof(methods[0]));
    std::string secret = broker_.lastSession()->secretSessionId;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].method, methods[i]);
        EXPECT_EQ(frames[i].requestId, std::to_string(i + 1));
        // The first connect has no session id to send, because the secret arrives with its answer.
        // From the second frame on the header must repeat that secret.
        EXPECT_EQ(frames[i].sessionId, i == 0 ? std::string() : secret);
    }
}

// A logging function that throws loses its lines only; no exception leaves the connection's calls.
TEST_F(ConnectionTest, AThrowingLoggingFunctionLosesItsLinesOnly) {
    // The login is written out here because loggedIn would connect with the sink still installed.
    // The throwing function has to be in place before connect, and TRACE makes sure that there are
    // many lines to throw from.
    ConnPtr conn = makeConn({"-logLevel", "TRACE"});
    conn->log = clienttest::ThrowingLog::log;
    QuelvarException ex;
    Text answer(conn->connect(conn.get(), connectQos, &ex));
    ASSERT_NE(answer, nullptr) << ex.errorCode << " " << ex.message;
    EXPECT_NE(publishOk(conn.get(), "ThrowingLog", "hello"), "");
}

TEST_F(ConnectionTest, ConnectInsertsTheUtcClientProperty) {
    // The two inputs differ in their closing tag. '<qos/>' has none, so it travels unchanged; the
    // other ends in '</qos>' followed by white space, and the property goes in front of that tag
    // while the white space is dropped.
    struct Case {
        const char *qos;
        bool inserted;
    } cases[] = {{"<qos/>", false}, {"<qos><session name='u1'/></qos> \n\t ", true}};
    for (const Case &c : cases) {
        ConnPtr conn = makeConn();
        QuelvarException ex;
        Text answer(conn->connect(conn.get(), c.qos, &ex));
        ASSERT_NE(answer, nullptr) << ex.message;
        std::optional<Frame> f = broker_.lastFrame("connect");
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->sessionId, "");
        if (c.inserted) {
            // Comparing rfind(text, 0) with 0 is a test for 'starts with'. The value of the
            // property depends on the clock and is not compared.
            EXPECT_EQ(f->payload.rfind("<qos><session name='u1'/><clientProperty name='__UTC'>", 0), 0u)
                << f->payload;
            // The expected ending has 17 characters for the closing clientProperty tag and 6 for
            // the closing qos tag, 23 in all. Trailing blanks left in the payload would shift the
            // ending and fail the comparison.
            EXPECT_EQ(f->payload.substr(f->payload.size() - 23), "</clientProperty></qos>");
            EXPECT_EQ(f->payload.find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(f->payload, "<qos/>");
        }
    }
}

// A second connect on a logged-in connection carries the current secret and keeps the session.
TEST_F(ConnectionTest, ConnectAgainCarriesTheSecret) {
    ConnPtr conn = loggedIn();
    // Copied into a string, because the field inside the connection is written again when the
    // second answer arrives and a pointer to it would compare the field with itself.
    std::string first = conn->secretSessionId;
    QuelvarException ex;
    Text again(conn->connect(conn.get(), connectQos, &ex));
    ASSERT_NE(again, nullptr) << ex.message;
    EXPECT_EQ(broker_.lastFrame("connect")->sessionId, first);
    EXPECT_EQ(broker_.lastFrame("connect")->requestId, "2");
    EXPECT_EQ(std::string(conn->secretSessionId), first);
    EXPECT_EQ(broker_.count(Counter::Connections), 1u);
}

TEST_F(ConnectionTest, PayloadShapes) {
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;

    // Key/QoS payload: QoS first, then the key; a NULL QoS is the empty text.
    Text sub(c->subscribe(c, "<key oid='a'/>", nullptr, &ex));
    ASSERT_NE(sub, nullptr) << ex.message;
    std::optional<Frame> f = broker_.lastFrame("subscribe");
    ASSERT_TRUE(f.has_value());
    // The length is spelled out because the text starts with a NUL, and a plain conversion would
    // stop there and give an empty string. The sum is 1 byte for the empty QoS, 14 for the key and
    // 1 for its terminator, 16 in all.
    EXPECT_EQ(f->payload, std::string("\0<key oid='a'/>\0", 16));

    // A unit without content goes out with length '0' and keeps contentLen 0.
    MsgUnit unit = makeUnit("<key oid='empty'/>", "");
    // The unit contradicts itself on purpose: a length of 5 with no content behind it. publish has
    // to trust the missing pointer and not the number, and it writes the corrected 0 back into the
    // caller's unit.
    unit.content = nullptr;
    unit.contentLen = 5;
    unit.responseQos = nullptr;
    Text ret(c->publish(c, &unit, &ex));
    ASSERT_NE(ret, nullptr) << ex.message;
    EXPECT_EQ(unit.contentLen, 0u);
    f = broker_.lastFrame("publish");
    // 7 bytes of QoS, 19 of key and 2 for the length text make 28, terminators included. The
    // literal is split before '0' because '\00' in one piece would be read as a single octal
    // escape and the digit would be lost.
    EXPECT_EQ(f->payload, std::string("<qos/>\0<key oid='empty'/>\0"
                                      "0\0",
                                      28));

    // publishArr: all units in one "publish" payload, the answers in order.
    std::string contents[] = {"one", "two", "three"};
    MsgUnit units[3] = {makeUnit("<key oid='arr1'/>", contents[0]),
                        makeUnit("<key oid='arr2'/>", contents[1]),
                        makeUnit("<key oid='arr3'/>", contents[2])};
    MsgUnitArr arr;
    // Clears the fields that the test does not set, so the library never sees stack garbage. The
    // array lives on the stack and just points at units, so it must not be passed to
    // freeMsgUnitArr.
    std::memset(&arr, 0, sizeof(arr));
    arr.len = 3;
    arr.msgUnitArr = units;
    QosArrPtr rets(c->publishArr(c, &arr, &ex));
    ASSERT_NE(rets, nullptr) << ex.message;
    ASSERT_EQ(rets->len, 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(std::strstr(rets->qosArr[i], ("arr" + std::to_string(i + 1)).c_str()), nullptr)
            << rets->qosArr[i];
    f = broker_.lastFrame("publish");
    std::vector<qvbroker::Unit> sent;
    // The payload is taken apart with the broker's own parser. Finding three units in one frame
    // shows that the array was sent as a single request and not as three.
    ASSERT_TRUE(qvbroker::parseUnits(f->payload, sent));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].content, "three");

    // publishArr of zero units sends an empty payload.
    broker_.scriptReply("publish", Reply::response(""));
    // A null array is fine as long as len is 0. The same null with len 3 is refused in the next
    // test, so it is the pair of values that decides.
    arr.len = 0;
    arr.msgUnitArr = nullptr;
    QosArrPtr empty(c->publishArr(c, &arr, &ex));
    ASSERT_NE(empty, nullptr) << ex.errorCode << " " << ex.message;
    EXPECT_EQ(empty->len, 0u);
    f = broker_.lastFrame("publish");
    EXPECT_EQ(f->payload, "");
}

// ---- Argument checks and calls before login ----

TEST_F(ConnectionTest, NullArgumentsAreRefused) {
    // Logged in first, so a refusal can come only from the argument check and not from a missing
    // connection or session.
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;
    MsgUnitArr hollow{};
    // Claims three units with no array behind them. Following that pointer would crash, so both
    // publishArr and publishOneway have to compare the length with the pointer before they touch a
    // unit.
    hollow.len = 3;
    hollow.msgUnitArr = nullptr;
    struct Case {
        const char *name;
        // Results are wrapped in their owning types inside the lambda, so an unexpected success is
        // freed again. publishOneway returns nothing, and its success has to be read from an empty
        // error code in the shared record.
        std::function<bool()> call;  // true when the call returned a result
        const char *message;
    } cases[] = {
        {"connect", [&] { return Text(c->connect(c, nullptr, &ex)) != nullptr; }, "quelvarConnect()"},
        {"subscribe", [&] { return Text(c->subscribe(c, nullptr, "<qos/>", &ex)) != nullptr; },
         "quelvarSubscribe()"},
        {"unSubscribe", [&] { return QosArrPtr(c->unSubscribe(c, nullptr, nullptr, &ex)) != nullptr; },
         "quelvarUnSubscribe()"},
        {"erase", [&] { return QosArrPtr(c->erase(c, nullptr, nullptr, &ex)) != nullptr; }, "quelvarErase()"},
        {"get", [&] { return MsgUnitArrPtr(c->get(c, nullptr, nullptr, &ex)) != nullptr; }, "quelvarGet()"},
        {"publish", [&] { return Text(c->publish(c, nullptr, &ex)) != nullptr; }, "quelvarPublish()"},
        {"publishArr", [&] { return QosArrPtr(c->publishArr(c, nullptr, &ex)) != nullptr; },
         "quelvarPublishArr()"},
        // An array that claims units it does not have.
        {"publishArr units missing", [&] { return QosArrPtr(c->publishArr(c, &hollow, &ex)) != nullptr; },
         "quelvarPublishArr()"},
        {"publishOneway units missing",
         [&] {
             c->publishOneway(c, &hollow, &ex);
             return ex.errorCode[0] == '\0';
         },
         "quelvarPublishOneway()"},
    };
    // The counter is compared after all refused calls. An unchanged value shows that they were
    // turned away before an id was assigned, so the numbers the broker sees have no gaps.
    long idBefore = c->requestId;
    for (const Case &k : cases) {
        EXPECT_FALSE(k.call()) << k.name;
        EXPECT_STREQ(ex.errorCode, "user.illegalargument") << k.name;
        EXPECT_NE(std::strstr(ex.message, k.message), nullptr) << k.name << ": " << ex.message;
    }
    c->publishOneway(c, nullptr, &ex);
    EXPECT_STREQ(ex.errorCode, "user.illegalargument");
    EXPECT_EQ(c->requestId, idBefore);
    // Without an exception record the call returns at once.
    EXPECT_EQ(c->ping(c, "<qos/>", nullptr), nullptr);
    EXPECT_EQ(c->get(c, "<key oid='x'/>", nullptr, nullptr), nullptr);
    EXPECT_EQ(c->connect(c, connectQos, nullptr), nullptr);
    EXPECT_EQ(c->requestId, idBefore);
}

TEST_F(ConnectionTest, CallsBeforeConnect) {
    ConnPtr conn = makeConn();
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;
    MsgUnit unit = makeUnit("<key oid='x'/>", "x");

    // Not even opened: the argument check (get: the exchange) refuses.
    EXPECT_EQ(Text(c->publish(c, &unit, &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(std::strstr(ex.message, "Not connected to quelvar, publish() failed"), nullptr) << ex.message;
    EXPECT_EQ(MsgUnitArrPtr(c->get(c, "<key oid='x'/>", nullptr, &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(std::strstr(ex.message, "No connection to quelvar"), nullptr) << ex.message;

    // Opened but not logged in: "user.notConnected", and no request id is used up.
    ASSERT_TRUE(c->initConnection(c, &ex)) << ex.message;
    EXPECT_EQ(Text(c->publish(c, &unit, &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.notConnected");
    EXPECT_NE(std::strstr(ex.message, "Please call connect() before invoking 'publish'"), nullptr)
        << ex.message;
    EXPECT_EQ(Text(c->ping(c, "<qos/>", &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.notConnected");
    // disconnect reports failure through its bool and fills the record like the other calls. It
    // does not count as a success just because there was no session to end.
    EXPECT_FALSE(c->disconnect(c, nullptr, &ex));
    EXPECT_STREQ(ex.errorCode, "user.notConnected");
    EXPECT_EQ(c->requestId, 0);

    Text answer(c->connect(c, connectQos, &ex));
    ASSERT_NE(answer, nullptr) << ex.message;
    EXPECT_EQ(broker_.lastFrame("connect")->requestId, "1");
    // The broker has received one frame, the connect. The refused calls left no trace on the wire,
    // not even the ones made while the socket was open.
    EXPECT_EQ(broker_.count(Counter::FramesIn), 1u);
}

TEST_F(ConnectionTest, RequestIdWrapsAfterTheLastId) {
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;
    // The counter holds the last id used. The first ping therefore gets 1000000001, after which
    // the counter goes back to 0, and the second ping gets 1. The id 0 is not sent at any point.
    c->requestId = 1000000000;
    Text p1(c->ping(c, nullptr, &ex));
    ASSERT_NE(p1, nullptr) << ex.message;
    EXPECT_EQ(broker_.lastFrame("ping")->requestId, "1000000001");
    EXPECT_EQ(c->requestId, 0);
    Text p2(c->ping(c, nullptr, &ex));
    ASSERT_NE(p2, nullptr) << ex.message;
    EXPECT_EQ(broker_.lastFrame("ping")->requestId, "1");
    EXPECT_EQ(c->requestId, 1);
}

// ---- Answers that are not the normal response ----

// Faults during one request; each starts from a logged-in connection and a publish.
struct FaultCase {
    const char *name;
    // Prepares the broker for a single kind of fault. It runs after the login, so the row
    // describes how a publish fails on a connection that was in good order.
    std::function<void(Broker &)> arm;
    const char *errorCode;
    const char *message;  // part of the message
    // 1 when the error was reported by the broker and 0 when the client found it itself. The two
    // can share an error code style, so this field is what tells a caller which side refused.
    int remote;
    // Says whether the connection survives. It can when the frame was read completely and just its
    // meaning was refused; it cannot when the reader no longer knows where the next frame begins.
    bool connectedAfter;
};

class ConnectionFaultTest : public ConnectionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConnectionFaultTest, Publish) {
    const FaultCase &fc = GetParam();
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    // Arming comes after the login on purpose, as a fault during connect would fail in loggedIn
    // and not in the publish under test.
    fc.arm(broker_);
    MsgUnit unit = makeUnit("<key oid='fault'/>", "payload");
    QuelvarException ex;
    Text ret(c->publish(c, &unit, &ex));
    EXPECT_EQ(ret, nullptr);
    EXPECT_STREQ(ex.errorCode, fc.errorCode);
    EXPECT_NE(std::strstr(ex.message, fc.message), nullptr) << ex.message;
    EXPECT_EQ(ex.remote, fc.remote);
    EXPECT_EQ(c->isConnected(c), fc.connectedAfter);
    if (!fc.connectedAfter) {
        // Every later call fails the argument check.
        Text again(c->publish(c, &unit, &ex));
        EXPECT_EQ(again, nullptr);
        EXPECT_STREQ(ex.errorCode, "communication.noConnection");
        EXPECT_NE(std::strstr(ex.message, "Not connected to quelvar, publish() failed"), nullptr)
            << ex.message;
    }
}

// Each message is a fragment of the expected text, chosen to pin down which check refused the
// answer. Rows with the same error code are told apart by it alone, so a reworded message in the
// library has to be followed up here.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectionFaultTest,
    ::testing::Values(
        FaultCase{"BrokerClosesDuringRequest", [](Broker &b) { b.closeAfterFrames(2); },
                  "communication.noConnection", "Lost connection to quelvar server", 0, false},
        FaultCase{"ExceptionAnswer",
                  [](Broker &b) { b.failMethod("publish", "user.publish.custom", "the broker says no", 1); },
                  "user.publish.custom", "the broker says no", 1, true},
        // A frame that contradicts its own length ends the connection: every later byte would be
        // misread.
        FaultCase{"LengthNotNumber",
                  [](Broker &b) { b.sendMalformed(qvbroker::Malformed::LengthNotNumber, "publish"); },
                  "communication.noConnection",
                  "the answer cannot be read: [quelvarSocket] ERROR Received "
                  "numRead=10 header bytes with invalid message length",
                  0, false},
        FaultCase{"LengthTooSmall",
                  [](Broker &b) { b.sendMalformed(qvbroker::Malformed::LengthTooSmall, "publish"); },
                  "communication.noConnection", "message length outside 11..1000000000", 0, false},
        FaultCase{"LengthTooLarge",
                  [](Broker &b) { b.sendMalformed(qvbroker::Malformed::LengthTooLarge, "publish"); },
                  "communication.noConnection", "message length outside 11..1000000000", 0, false},
        FaultCase{"PartialLength",
                  [](Broker &b) { b.sendMalformed(qvbroker::Malformed::PartialLength, "publish"); },
                  "communication.noConnection", "header bytes but expected 10", 0, false},
        FaultCase{"Truncated", [](Broker &b) { b.sendMalformed(qvbroker::Malformed::Truncated, "publish"); },
                  "communication.noConnection", "message bytes but expected", 0, false},
        FaultCase{"UnterminatedHeader",
                  [](Broker &b) { b.sendMalformed(qvbroker::Malformed::UnterminatedHeader, "publish"); },
                  "communication.noConnection", "header texts are not terminated", 0, false},
        // A whole frame of a type or version this side does not know: the stream is still in step.
        FaultCase{"BadType", [](Broker &b) { b.sendMalformed(qvbroker::Malformed::BadType, "publish"); },
                  "user.response", "of an unknown type", 0, true},
        FaultCase{"BadVersion",
                  [](Broker &b) { b.sendMalformed(qvbroker::Malformed::BadVersion, "publish"); },
                  "user.response", "of an unsupported version", 0, true}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ExceptionAnswerToErase) {
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    broker_.failMethod("erase", "resource.erase.denied", "no erase today", 1);
    QuelvarException ex;
    QosArrPtr ret(c->erase(c, "<key oid='x'/>", nullptr, &ex));
    EXPECT_EQ(ret, nullptr);
    EXPECT_EQ(ex.remote, 1);
    EXPECT_STREQ(ex.errorCode, "resource.erase.denied");
    EXPECT_STREQ(ex.message, "no erase today");
    // The connection goes on.
    Text pong(c->ping(c, nullptr, &ex));
    EXPECT_NE(pong, nullptr) << ex.message;
    // A successful call clears the record it is given, including the remote flag left by the
    // failed erase. A caller can therefore reuse one record and needs no reset between calls.
    EXPECT_STREQ(ex.errorCode, "");
    EXPECT_EQ(ex.remote, 0);
}

// The blocking connection reads its own answers: the full client's response time-out bounds the
// wait, and only the answer with the request's id ends it.
TEST_F(ConnectionTest, ResponseTimeoutBoundsTheWaitAndALateAnswerIsSkipped) {
    ConnPtr conn = loggedIn({"-dispatch/connection/plugin/socket/responseTimeout", "300"});
    QuelvarConnectionUnparsed *c = conn.get();
    EXPECT_EQ(c->responseTimeout, 300);
    // The login answer is counted after the client may have read it: wait for it first.
    ASSERT_TRUE(broker_.waitFor(Counter::AnswersSent, 1));
    const uint64_t answers = broker_.count(Counter::AnswersSent);
    // The delay of 900 ms is three times the time-out of 300 ms, which leaves a wide margin on a
    // slow machine. It is set after the login, which would time out as well otherwise.
    broker_.setAnswerDelay(std::chrono::milliseconds(900));
    MsgUnit unit = makeUnit("<key oid='late'/>", "x");
    QuelvarException ex;
    Text ret(c->publish(c, &unit, &ex));
    EXPECT_EQ(ret, nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.responseTimeout");
    // After the failed publish the counter still holds that call's id. The login was 1, so the
    // publish is '2' and the ping below becomes '3'; the log line checked at the end names both.
    const std::string id = std::to_string(c->requestId);
    EXPECT_NE(
        std::strstr(ex.message,
                    ("'publish()' with requestId=" + id + " timed out after blocking 300 millis").c_str()),
        nullptr)
        << ex.message;
    EXPECT_TRUE(c->isConnected(c)) << "nothing of the answer was read";

    // The late publish answer comes first; the ping takes only its own.
    ASSERT_TRUE(broker_.waitFor(Counter::AnswersSent, answers + 1));
    // The delay is switched off only after the late answer has gone out. The ping then finds
    // answer 2 waiting in the socket, skips it and takes answer 3 within its own 300 ms.
    broker_.setAnswerDelay(std::chrono::milliseconds(0));
    Text pong(c->ping(c, nullptr, &ex));
    ASSERT_NE(pong, nullptr) << ex.errorCode << " " << ex.message;
    EXPECT_NE(std::strstr(pong.get(), "<state id='OK'/>"), nullptr) << pong.get();
    EXPECT_TRUE(sink_.contains("Skipped an answer with requestId '" + id + "' while waiting for '" +
                               std::to_string(c->requestId) + "'"));
}

// An answer that starts and then stops, or comes a byte at a time, holds the call no longer than
// the time-out either; what is left of it could not be told from what follows, so the connection
// is closed.
TEST_F(ConnectionTest, ResponseTimeoutEndsAnAnswerThatStallsOrDrips) {
    for (bool drip : {false, true}) {
        SCOPED_TRACE(drip ? "drip" : "stall");
        // A new connection for each round, because the time-out in the middle of a message closes
        // the one it hits.
        ConnPtr conn = loggedIn({"-dispatch/connection/plugin/socket/responseTimeout", "300"});
        QuelvarConnectionUnparsed *c = conn.get();
        // Keeps the broker from answering the publish itself, so the only answer bytes on the wire
        // are the ones written by the thread below.
        broker_.neverAnswer("publish", 1);
        // The broker is shared by both rounds and its counter runs on. The thread waits for one
        // publish more than this starting value; waiting for a fixed 1 would let the second round
        // go ahead before its own publish had arrived.
        const uint64_t publishes = broker_.count(Counter::Publishes);
        std::atomic<bool> callEnded{false};
        std::atomic<bool> dripEnded{false};
        // Plays the broker's part from a second thread, since publish blocks this one. The frame
        // carries the right request id and session, so nothing but its timing is wrong.
        std::thread peer([&] {
            ASSERT_TRUE(broker_.waitFor(Counter::Publishes, publishes + 1));
            auto f = broker_.lastFrame("publish");
            ASSERT_TRUE(f.has_value());
            const std::string answer =
                qvbroker::encodeFrame('R', f->requestId, "publish", f->sessionId,
                                      qvbroker::encodeQosArray({std::string(400, 'q')}));
            const int session = broker_.lastSession()->id;
            if (!drip) {
                broker_.sendRaw(session, answer.substr(0, answer.size() / 2));
            } else {
                // The drip counts as waited for only when every byte went out: a send refused
                // because the call closed the connection may come before callEnded is set.
                size_t sent = 0;
                // At 50 ms a byte, an answer of more than 400 bytes would take over 20 seconds. A
                // time-out that started again with each byte would never expire at this pace, so
                // the call has to keep one deadline for the whole answer.
                while (sent < answer.size() && !callEnded.load()) {
                    if (!broker_.sendRaw(session, answer.substr(sent, 1))) break;
                    ++sent;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                dripEnded = sent == answer.size();
            }
        });
        MsgUnit unit = makeUnit("<key oid='stall'/>", "x");
        QuelvarException ex;
        Text ret(c->publish(c, &unit, &ex));
        // Set before the join, since the drip loop checks it to stop. The other way round the test
        // would wait until the rest of the answer had been sent or a send had failed.
        callEnded = true;
        peer.join();
        EXPECT_FALSE(dripEnded.load()) << "the call waited for the whole drip";
        EXPECT_EQ(ret, nullptr);
        EXPECT_STREQ(ex.errorCode, "communication.responseTimeout");
        EXPECT_NE(std::strstr(ex.message, "in the middle of a message, the connection is closed"), nullptr)
            << ex.message;
        EXPECT_FALSE(c->isConnected(c));
    }
}

TEST_F(ConnectionTest, NoResponseTimeoutByDefault) {
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    EXPECT_EQ(c->responseTimeout, 0);
    // With a time-out of 0 the wait has no limit. The delayed answer shows that 0 is not taken as
    // 'give up at once'.
    broker_.setAnswerDelay(std::chrono::milliseconds(300));
    QuelvarException ex;
    Text pong(c->ping(c, nullptr, &ex));
    EXPECT_NE(pong, nullptr) << ex.errorCode << " " << ex.message;
}

// A ping of the broker that arrives while a call waits is answered, and the call goes on waiting
// for its own answer.
TEST_F(ConnectionTest, BrokerPingWhileWaitingIsAnsweredAndSkipped) {
    // The long time-out is a safety net: if the answer never came, the call would end with an
    // error and not block the test run for good.
    ConnPtr conn = loggedIn({"-dispatch/connection/plugin/socket/responseTimeout", "20000"});
    QuelvarConnectionUnparsed *c = conn.get();
    broker_.neverAnswer("publish", 1);
    std::thread pinger([this] {
        ASSERT_TRUE(broker_.waitFor(Counter::Publishes, 1));
        ASSERT_EQ(broker_.pingAll(), 1);
        // The client has no reader thread, so the ping can only be answered from inside the
        // waiting publish. Holding the real answer back until the ping answer has arrived proves
        // that the call handles both in this order.
        ASSERT_TRUE(broker_.waitFor(Counter::PingAnswers, 1));
        // Now the real answer: the broker echoes the publish as an answer of its own.
        auto f = broker_.lastFrame("publish");
        ASSERT_TRUE(f.has_value());
        broker_.sendRaw(broker_.lastSession()->id,
                        qvbroker::encodeFrame('R', f->requestId, "publish", f->sessionId,
                                              qvbroker::encodeQosArray({"<qos><state id='OK'/></qos>"})));
    });
    MsgUnit unit = makeUnit("<key oid='pinged'/>", "x");
    QuelvarException ex;
    Text ret(c->publish(c, &unit, &ex));
    // Joined before the first ASSERT, because a fatal assertion returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    pinger.join();
    ASSERT_NE(ret, nullptr) << ex.errorCode << " " << ex.message;
    EXPECT_NE(std::strstr(ret.get(), "<state id='OK'/>"), nullptr);
    const auto answers = broker_.recentFrames("ping");
    ASSERT_FALSE(answers.empty());
    // The broker records the client's reply as a frame of the method 'ping' with type 'R', a
    // response and not a request, and with one QoS text as its payload.
    EXPECT_EQ(answers.back().type, 'R');
    EXPECT_EQ(answers.back().payload, qvbroker::encodeQosArray({"<qos/>"}));
}

// A message over the largest message size is refused before anything is encoded or sent, with
// its size in the message; the connection goes on.
TEST_F(ConnectionTest, OutgoingMessageOverTheLimitFailsAtOnce) {
    ConnPtr conn = loggedIn({"-dispatch/connection/plugin/socket/maxMessageSize", "1000"});
    QuelvarConnectionUnparsed *c = conn.get();
    EXPECT_EQ(c->maxMessageSize, 1000u);
    // 2000 bytes against a limit of 1000. The content is over the limit by itself, and so is the
    // long key built from it, which makes get fail without any content.
    const std::string big(2000, 'b');
    MsgUnit unit = makeUnit("<key oid='big'/>", big);
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof(arr));
    arr.len = 1;
    arr.msgUnitArr = &unit;
    const std::string bigKey = "<key oid='" + big + "'/>";
    struct Case {
        const char *name;
        std::function<bool(QuelvarException *)> call;  // true when it returned a result
    } cases[] = {
        {"publish", [&](QuelvarException *ex) { return Text(c->publish(c, &unit, ex)) != nullptr; }},
        {"publishArr",
         [&](QuelvarException *ex) { return QosArrPtr(c->publishArr(c, &arr, ex)) != nullptr; }},
        {"publishOneway",
         [&](QuelvarException *ex) {
             c->publishOneway(c, &arr, ex);
             return ex->errorCode[0] == '\0';
         }},
        {"get",
         [&](QuelvarException *ex) {
             return MsgUnitArrPtr(c->get(c, bigKey.c_str(), nullptr, ex)) != nullptr;
         }},
    };
    // Taken after the login, so the final comparison counts just what this test sends. The four
    // refused calls and the extra publish must add nothing, and the closing ping adds one.
    const uint64_t invocations = broker_.count(Counter::Invocations);
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        QuelvarException ex;
        EXPECT_FALSE(cs.call(&ex));
        EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
        EXPECT_NE(std::strstr(ex.message, "larger than the largest message of 1000 bytes"), nullptr)
            << ex.message;
    }
    QuelvarException ex;
    c->publish(c, &unit, &ex);
    // The size is matched by its first digit alone: 2000 bytes of content plus key, QoS and header
    // stay between 2000 and 2999, and the test need not know the exact overhead.
    EXPECT_NE(std::strstr(ex.message, "The message of 2"), nullptr) << "names the size: " << ex.message;
    Text pong(c->ping(c, nullptr, &ex));
    EXPECT_NE(pong, nullptr) << ex.message;
    EXPECT_EQ(broker_.count(Counter::Invocations), invocations + 1) << "only the ping went out";
}

// The default limit is the protocol's 10^9 bytes: a publish of that much content is refused at
// once, without touching (or copying) the content.
TEST_F(ConnectionTest, PublishOfAGigabyteIsRefusedWithoutCopyingIt) {
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    EXPECT_EQ(c->maxMessageSize, 1000000000u);
    const size_t size = 1000000000;
    // PROT_NONE makes any access to the pages fault, and MAP_NORESERVE lets the system grant the
    // range without setting memory aside. A copy, a checksum or even a look at the first byte
    // would end the test with a signal.
    void *content = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(content, MAP_FAILED);
    MsgUnit unit = makeUnit("<key oid='giga'/>", static_cast<const char *>(content), size);
    QuelvarException ex;
    Text ret(c->publish(c, &unit, &ex));  // reading the content would fault: it is never readable
    munmap(content, size);
    EXPECT_EQ(ret, nullptr);
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    // 10^9 bytes of content plus a few dozen for the rest give a number that starts with 1000000,
    // so this prefix shows that the overhead was counted in.
    EXPECT_NE(std::strstr(ex.message, "The message of 1000000"), nullptr) << ex.message;
}

TEST_F(ConnectionTest, LostConnectionOnWrite) {
    ConnPtr conn = loggedIn();
    QuelvarConnectionUnparsed *c = conn.get();
    // The close starts at the broker, so the client is not told about it and finds out with its
    // next calls. Waiting for the counter makes sure that the socket is really closed before the
    // first ping.
    ASSERT_TRUE(broker_.closeSession(broker_.lastSession()->id));
    ASSERT_TRUE(broker_.waitFor(Counter::ConnectionsClosed, 1));
    QuelvarException ex;
    // The first write after the close may still be taken by the kernel; within a few calls the
    // loss is seen, and never raises SIGPIPE.
    for (int i = 0; i < 5 && c->isConnected(c); i++) Text(c->ping(c, nullptr, &ex));
    // The loop stops as soon as the connection is given up, so the record still holds the error of
    // the call that noticed the loss and not that of a later refusal.
    EXPECT_FALSE(c->isConnected(c));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(std::strstr(ex.message, "Lost connection to quelvar server"), nullptr) << ex.message;
    EXPECT_TRUE(sink_.contains("Lost connection to quelvar server"));
}

// Secret session ids of the connect answer around the field size (255 characters and its
// terminator): a connect either returns the answer and keeps the whole id, or fails and keeps none.
struct SessionIdCase {
    size_t len;
    bool stored;
};

class ConnectionSessionIdTest : public ConnectionTest, public ::testing::WithParamInterface<SessionIdCase> {};

TEST_P(ConnectionSessionIdTest, StoredWholeOrConnectFails) {
    const SessionIdCase &sc = GetParam();
    // Different first and last characters mark the ends of the id. With equal letters throughout,
    // an id with shifted characters would look right.
    std::string id(sc.len, 'k');
    id[0] = 'A';
    id[sc.len - 1] = 'Z';
    // The scripted answer replaces the broker's own, as that is the way to dictate the length of
    // the session id.
    broker_.scriptReply(
        "connect", Reply::response("<qos><session name='/node/q/client/t/1' sessionId='" + id + "'/></qos>"));
    ConnPtr conn = makeConn();
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;
    Text answer(c->connect(c, "<qos/>", &ex));
    if (sc.stored) {
        ASSERT_NE(answer, nullptr) << ex.message;
        EXPECT_NE(std::strstr(answer.get(), id.c_str()), nullptr);
        // Success and error exclude each other. A length of 255 just fits the field with its
        // terminator and must not leave a warning in the record.
        EXPECT_STREQ(ex.errorCode, "") << "a result and an error at once";
        EXPECT_EQ(std::string(c->secretSessionId), id);
        Text pong(c->ping(c, nullptr, &ex));
        EXPECT_NE(pong, nullptr) << ex.errorCode << " " << ex.message;
        EXPECT_EQ(broker_.lastFrame("ping")->sessionId, id);
    } else {
        EXPECT_EQ(answer, nullptr) << "an id the client cannot keep is no login";
        EXPECT_STREQ(ex.errorCode, "user.response");
        EXPECT_NE(std::strstr(ex.message, "longer than the client keeps"), nullptr) << ex.message;
        EXPECT_STREQ(c->secretSessionId, "");
        EXPECT_EQ(Text(c->ping(c, nullptr, &ex)), nullptr);
        // The code is 'user.notConnected' and not 'communication.noConnection': the socket is
        // still open after the failed connect, but no login is in force. A shortened id would be
        // worse, as later calls would go out under an id that is not the one given.
        EXPECT_STREQ(ex.errorCode, "user.notConnected");
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ConnectionSessionIdTest,
                         ::testing::Values(SessionIdCase{254, true}, SessionIdCase{255, true},
                                           SessionIdCase{256, false}, SessionIdCase{300, false}),
                         [](const ::testing::TestParamInfo<SessionIdCase> &info) {
                             // Turns a row into a readable test name such as Len255. Test names
                             // may hold letters, digits and underscores, and the number alone
                             // would not tell what is varied.
                             return "Len" + std::to_string(info.param.len);
                         });

TEST_F(ConnectionTest, ConnectAnswerWithoutAWholeSessionIdFailsTheConnect) {
    // One answer without the attribute, one whose value is not closed and one with an empty value.
    // Each needs its own reason in the message, since all three share the error code.
    struct Case {
        const char *answer;
        const char *reason;
    } cases[] = {{"<qos><state id='OK'/></qos>", "without a secret session id"},
                 {"<qos><session sessionId='unterminated/></qos>", "has no closing quote"},
                 {"<qos><session sessionId=''/></qos>", "with an empty secret session id"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.answer);
        broker_.scriptReply("connect", Reply::response(k.answer));
        // A new connection per answer, so no secret from an earlier round can hide that the
        // current one stored nothing.
        ConnPtr conn = makeConn();
        QuelvarConnectionUnparsed *c = conn.get();
        QuelvarException ex;
        Text answer(c->connect(c, "<qos/>", &ex));
        EXPECT_EQ(answer, nullptr);
        EXPECT_STREQ(ex.errorCode, "user.response");
        EXPECT_NE(std::strstr(ex.message, k.reason), nullptr) << ex.message;
        EXPECT_STREQ(c->secretSessionId, "");
        MsgUnit unit = makeUnit("<key oid='x'/>", "x");
        EXPECT_EQ(Text(c->publish(c, &unit, &ex)), nullptr);
        EXPECT_STREQ(ex.errorCode, "user.notConnected");
    }
}

// ---- Oneway publishing ----

struct ReadCounter {
    std::atomic<int> reads{0};
};

// Replaces the plain socket read and counts calls, not bytes. userP is the connection, as set at
// creation, and the counter is fetched from numReadUserP, which is free for this use because the
// test installs no progress function.
ssize_t countingRead(void *userP, const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fp,
                     void *) {
    QuelvarConnectionUnparsed *conn = static_cast<QuelvarConnectionUnparsed *>(userP);
    static_cast<ReadCounter *>(conn->readFromSocket.numReadUserP)->reads++;
    (void)fp;
    return readn(fd, ptr, nbytes, nullptr, nullptr);
}

// Passes straight on to the library's writen. Its purpose is to be a function other than the
// default, so the test shows that a function installed beforehand is kept when the connection
// opens.
ssize_t plainWrite(void *, const int fd, const char *ptr, const size_t nbytes) {
    return writen(fd, ptr, nbytes);
}

TEST_F(ConnectionTest, PublishOnewayOverTcpAndUdp) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        // Both rounds use the same broker. With the counts of the TCP round still in place, the
        // waits of the UDP round would return before its message had arrived.
        broker_.resetStats();
        ConnPtr conn =
            makeConn({"-dispatch/connection/plugin/socket/useUdpForOneway", udp ? "true" : "false"});
        QuelvarConnectionUnparsed *c = conn.get();
        ReadCounter counter;
        // Own socket functions installed before opening win over the plain ones.
        c->writeToSocket.writeToSocketFuncP = plainWrite;
        c->readFromSocket.readFromSocketFuncP = countingRead;
        c->readFromSocket.numReadUserP = &counter;
        QuelvarException ex;
        Text answer(c->connect(c, connectQos, &ex));
        ASSERT_NE(answer, nullptr) << ex.message;
        EXPECT_EQ(c->useUdpForOneway, udp);
        EXPECT_EQ(c->socketToQuelvarUdp > -1, udp);

        std::string content = "oneway";
        MsgUnit units[2] = {makeUnit("<key oid='ow1'/>", content), makeUnit("<key oid='ow2'/>", content)};
        MsgUnitArr arr;
        std::memset(&arr, 0, sizeof(arr));
        arr.len = 2;
        arr.msgUnitArr = units;
        // Taken after the connect, which reads its answer through the same function. What counts
        // is that the number stays the same across the oneway call.
        int readsBefore = counter.reads.load();
        c->publishOneway(c, &arr, &ex);
        EXPECT_STREQ(ex.errorCode, "") << ex.message;
        EXPECT_EQ(counter.reads.load(), readsBefore) << "nothing is read for a oneway call";
        ASSERT_TRUE(broker_.waitFor(Counter::PublishOneways, 1));
        // The single oneway request counts as one PublishOneways but as two Publishes, one for
        // each unit in the array.
        ASSERT_TRUE(broker_.waitFor(Counter::Publishes, 2));
        std::optional<Frame> f = broker_.lastFrame("publishOneway");
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->udp, udp);
        // Holds for UDP as well: the datagram does not travel on the TCP connection, and still the
        // broker has to assign it to that session.
        EXPECT_EQ(f->session, broker_.lastSession()->id);
        EXPECT_EQ(broker_.count(Counter::UdpFrames), udp ? 1u : 0u);

        if (udp) {
            // The datagrams leave from the TCP connection's own address and port.
            struct sockaddr_in tcpLocal, udpLocal;
            socklen_t l1 = sizeof(tcpLocal), l2 = sizeof(udpLocal);
            ASSERT_EQ(getsockname(c->socketToQuelvar, reinterpret_cast<sockaddr *>(&tcpLocal), &l1), 0);
            ASSERT_EQ(getsockname(c->socketToQuelvarUdp, reinterpret_cast<sockaddr *>(&udpLocal), &l2), 0);
            EXPECT_EQ(tcpLocal.sin_addr.s_addr, udpLocal.sin_addr.s_addr);
            EXPECT_EQ(tcpLocal.sin_port, udpLocal.sin_port);
        }
        // The stream is still in step: the next request gets its own answer.
        Text pong(c->ping(c, nullptr, &ex));
        EXPECT_NE(pong, nullptr) << ex.message;
        // Confirms that the counting function is in use. If it had been ignored, the earlier
        // 'nothing is read' check would pass without meaning anything.
        EXPECT_GT(counter.reads.load(), readsBefore);
        c->shutdown(c);
        EXPECT_EQ(c->socketToQuelvarUdp, -1);
    }
}

// A oneway message too big for one datagram goes over TCP instead of failing the connection.
TEST_F(ConnectionTest, OnewayTooBigForUdpTravelsOverTcp) {
    ConnPtr conn = loggedIn({"-plugin/socket/useUdpForOneway", "true"});
    QuelvarConnectionUnparsed *c = conn.get();
    // Makes sure that the UDP socket is open. Otherwise the message would go over TCP for lack of
    // a choice and the test would show nothing about its size.
    ASSERT_GT(c->socketToQuelvarUdp, -1);
    std::string big(20000, 'b');
    MsgUnit unit = makeUnit("<key oid='big'/>", big);
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof(arr));
    arr.len = 1;
    arr.msgUnitArr = &unit;
    QuelvarException ex;
    c->publishOneway(c, &arr, &ex);
    EXPECT_STREQ(ex.errorCode, "") << ex.message;
    ASSERT_TRUE(broker_.waitFor(Counter::PublishOneways, 1));
    std::optional<Frame> f = broker_.lastFrame("publishOneway");
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->udp);
    EXPECT_TRUE(c->isConnected(c));
    Text pong(c->ping(c, nullptr, &ex));
    EXPECT_NE(pong, nullptr) << ex.message;
}

// A hand-made peer that listens for TCP and UDP on one port, to see where a datagram comes from.
TEST(ConnectionUdpSourceTest, DatagramComesFromTheTcpConnectionsAddress) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 5), 0);
    socklen_t len = sizeof(addr);
    // The port was left at 0 for the bind, so the system picked one. Reading the address back puts
    // the real port into addr, which the UDP bind below then uses again.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    int udpPeer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udpPeer, 0);
    // TCP and UDP ports are handed out separately, so a port that was free for TCP may be in use
    // for UDP. That is bad luck and not a failure, hence the skip.
    if (bind(udpPeer, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(udpPeer);
        close(listener);
        GTEST_SKIP() << "UDP port of the listener is taken";
    }
    std::string port = std::to_string(ntohs(addr.sin_port));
    Args args({"-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
               "-dispatch/connection/plugin/socket/port", port, "-plugin/socket/useUdpForOneway", "true"});
    ConnPtr conn(getQuelvarConnectionUnparsed(args.argc(), args.argv()));
    QuelvarException ex;
    ASSERT_TRUE(conn->initConnection(conn.get(), &ex)) << ex.message;
    // The system completes the connection from the listen queue before accept is called. That is
    // why one thread can open the client side first and accept afterwards without blocking itself.
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // This peer speaks no protocol and would never answer a connect. publishOneway just needs a
    // non-empty secret and waits for no answer, so a value set by hand is enough.
    strncpy0(conn->secretSessionId, "sid", sizeof(conn->secretSessionId));  // as after a login

    std::string content = "x";
    MsgUnit unit = makeUnit("<key oid='u'/>", content);
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof(arr));
    arr.len = 1;
    arr.msgUnitArr = &unit;
    conn->publishOneway(conn.get(), &arr, &ex);
    EXPECT_STREQ(ex.errorCode, "") << ex.message;

    char buf[2048];
    struct sockaddr_in from, tcpPeer;
    socklen_t fromLen = sizeof(from), peerLen = sizeof(tcpPeer);
    ssize_t n = recvfrom(udpPeer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    ASSERT_GT(n, 16);
    // The client's TCP address as this peer sees it. Comparing it with the sender of the datagram
    // checks the match from the receiving side and not from the client's own sockets.
    ASSERT_EQ(getpeername(accepted, reinterpret_cast<sockaddr *>(&tcpPeer), &peerLen), 0);
    EXPECT_EQ(from.sin_addr.s_addr, tcpPeer.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, tcpPeer.sin_port);
    // Ends the data with a NUL so that it can be compared as text; a datagram that fills the
    // buffer loses its last byte to it. The id '1' and its terminator take offsets 16 and 17, so
    // the method name starts at 18.
    buf[n < static_cast<ssize_t>(sizeof(buf)) ? n : sizeof(buf) - 1] = '\0';
    EXPECT_STREQ(buf + 16, "1");              // the request id
    EXPECT_STREQ(buf + 18, "publishOneway");  // the method name
    close(accepted);
    close(udpPeer);
    close(listener);
}

// ---- Secrets never printed ----

TEST(ConnectionSecretsTest, PasswordAndSessionIdNeverPrintedAtDump) {
    const char *password = "Pw-7f3b9c1d2e";
    // A writable array, because mkstemp replaces the six X characters in place. The resulting name
    // is then given to the broker and used for the removal at the end.
    char usersFile[] = "/tmp/qvconn_usersXXXXXX";
    int fd = mkstemp(usersFile);
    ASSERT_GE(fd, 0);
    std::string line = std::string("alice:") + password + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
    qvbroker::Options opts;
    opts.usersFile = usersFile;
    Broker broker(opts);
    uint16_t port = broker.start();

    Args args({"-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
               "-dispatch/connection/plugin/socket/port", std::to_string(port), "-logLevel", "DUMP"});
    // The log function is left as created, unlike in the fixture, so the library's own logger
    // prints to standard output, which the test captures.
    ConnPtr conn(getQuelvarConnectionUnparsed(args.argc(), args.argv()));
    ASSERT_EQ(conn->logLevel, QUELVAR_LOG_DUMP);
    std::string qos =
        std::string("<qos><securityService type='htpasswd' version='1.0'><user>alice</user><passwd>") +
        password + "</passwd></securityService></qos>";
    QuelvarException ex;
    std::string content = "dump me";
    MsgUnit unit = makeUnit("<key oid='dump'/>", content);

    testing::internal::CaptureStdout();
    Text answer(conn->connect(conn.get(), qos.c_str(), &ex));
    // Each call is made only if the one before it succeeded, and the assertions wait until the
    // capture has ended. An ASSERT in between would return with standard output still redirected.
    Text ret(answer != nullptr ? conn->publish(conn.get(), &unit, &ex) : nullptr);
    Text pong(ret != nullptr ? conn->ping(conn.get(), nullptr, &ex) : nullptr);
    // Text still held in the stdio buffer would be missing from the captured output, and a secret
    // in it would go unnoticed.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Removed before the assertions that follow, so the file with the password does not stay
    // behind when one of them fails.
    unlink(usersFile);

    ASSERT_NE(answer, nullptr) << ex.errorCode << " " << ex.message;
    ASSERT_NE(ret, nullptr) << ex.message;
    ASSERT_NE(pong, nullptr) << ex.message;
    std::string secret = broker.lastSession()->secretSessionId;
    ASSERT_FALSE(secret.empty());
    EXPECT_NE(std::strstr(answer.get(), secret.c_str()), nullptr);
    // Shows that dumping was on and was captured. Without it, an empty output would pass both
    // searches for the secrets.
    EXPECT_NE(out.find("dump me"), std::string::npos) << "the dumps were printed";
    // The id is replaced by one star per character, so its length stays visible. The answer handed
    // to the caller still contains the real id, as checked just above; the masking concerns the
    // log alone.
    EXPECT_NE(out.find("Got response for connect(secretSessionId=" + std::string(secret.size(), '*') + ")"),
              std::string::npos);
    EXPECT_EQ(out.find(password), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

// ---- Hooks and request numbering ----

// An owner that answers every request itself: records what it is given and never lets the
// connection read.
struct FakeOwner {
    std::mutex mutex;
    // A set drops duplicates, so its size equals the number of calls exactly when no two requests
    // shared an id.
    std::set<std::string> ids;  // guarded by mutex
    // Atomic, because the hooks run in the sending threads and one test sends from eight of them
    // at once. The plain fields below are changed between calls and not while threads are running.
    std::atomic<int> preCalls{0}, postCalls{0}, rollbacks{0}, reads{0};
    std::string swapPayload;      // when set, the pre-send hook sends this instead
    bool preFails = false;        // pre-send writes an exception
    bool preReturnsNull = false;  // pre-send returns NULL without exception
    char answerType = 'R';
    std::string answer = "<qos><state id='OK'/></qos>";
    std::atomic<bool> failWrites{false};
};

// Stands in for the owner's pre-send hook, with the owner passed in info->xa. It notes the id
// first, so refused requests are recorded too, and then refuses, returns nothing, swaps the
// payload or lets the request through.
MsgRequestInfo *fakePreSend(MsgRequestInfo *info, QuelvarException *ex) {
    FakeOwner *o = static_cast<FakeOwner *>(info->xa);
    o->preCalls++;
    {
        std::lock_guard<std::mutex> lock(o->mutex);
        o->ids.insert(info->requestIdStr);
    }
    if (o->preFails) {
        // An error code in the record is what makes this a refusal: the caller gets code and text
        // unchanged. Null with an empty record is treated as misuse of the hook and gives a
        // different error.
        strncpy0(ex->errorCode, "user.hook", sizeof(ex->errorCode));
        strncpy0(ex->message, "pre-send refused", sizeof(ex->message));
        return nullptr;
    }
    if (o->preReturnsNull) return nullptr;
    if (!o->swapPayload.empty()) {
        // The first copy is left alone: the connection releases it.
        char *other = static_cast<char *>(std::malloc(o->swapPayload.size()));
        std::memcpy(other, o->swapPayload.data(), o->swapPayload.size());
        info->blob.data = other;
        info->blob.dataLen = o->swapPayload.size();
    }
    return info;
}

// Runs after the request has been written and supplies the answer in place of a read. With
// rollback set the write has failed, so there is nothing to answer and the call is just counted.
MsgRequestInfo *fakePostSend(MsgRequestInfo *info, QuelvarException *) {
    FakeOwner *o = static_cast<FakeOwner *>(info->xa);
    o->postCalls++;
    if (info->rollback) {
        o->rollbacks++;
        return nullptr;
    }
    // The record arrives without a response type and without data, so the request's own payload
    // cannot be mistaken for an answer.
    EXPECT_EQ(info->responseType, 0);
    EXPECT_EQ(info->blob.data, nullptr);
    info->responseType = o->answerType;
    // The answer is copied into the blob, so the owner's text stays intact and serves the next
    // request as well.
    blobcpyAlloc(&info->blob, o->answer.data(), o->answer.size());
    return info;
}

// Claims that all bytes were written, or reports failure with -1 when the owner asks for it. It
// gets the connection as userP and reaches the owner through the hook's user pointer.
ssize_t fakeWrite(void *userP, const int, const char *, const size_t nbytes) {
    QuelvarConnectionUnparsed *conn = static_cast<QuelvarConnectionUnparsed *>(userP);
    FakeOwner *o = static_cast<FakeOwner *>(conn->preSendEvent_userP);
    return o->failWrites ? -1 : static_cast<ssize_t>(nbytes);
}

// Returning 0 looks like the end of the stream, so a call that did read would fail and not hang.
// The counter shows that it did not happen.
ssize_t fakeRead(void *userP, const int, char *, const size_t, QuelvarNumReadFunc, void *) {
    QuelvarConnectionUnparsed *conn = static_cast<QuelvarConnectionUnparsed *>(userP);
    static_cast<FakeOwner *>(conn->preSendEvent_userP)->reads++;
    return 0;
}

class ConnectionHookTest : public ConnectionTest {
  protected:
    // Logged in for real, then the owner's hooks take over.
    ConnPtr hooked(bool fakeIo) {
        // The login runs through the real socket functions and without hooks, so the secret is a
        // real one and the owner's counters start at zero with the first call of the test.
        ConnPtr conn = loggedIn();
        conn->preSendEvent = fakePreSend;
        conn->preSendEvent_userP = &owner_;
        conn->postSendEvent = fakePostSend;
        conn->postSendEvent_userP = &owner_;
        // Reading is replaced in both variants, since the post-send hook delivers the answers. The
        // choice concerns writing alone: real writes let the broker check the payload, fake ones
        // can be made to fail.
        conn->readFromSocket.readFromSocketFuncP = fakeRead;
        if (fakeIo) conn->writeToSocket.writeToSocketFuncP = fakeWrite;
        return conn;
    }
    FakeOwner owner_;
};

TEST_F(ConnectionHookTest, PostSendDeliversTheAnswerWithoutReading) {
    ConnPtr conn = hooked(false);
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;
    // 33 bytes in all: 7 for the QoS, 21 for the key, 2 for the length text '3' and 3 of content
    // without a terminator. The split literal keeps '\0' and the digit 3 from merging into one
    // escape.
    owner_.swapPayload = std::string(
        "<qos/>\0<key oid='swapped'/>\0"
        "3\0abc",
        33);
    MsgUnit unit = makeUnit("<key oid='original'/>", "original");
    Text ret(c->publish(c, &unit, &ex));
    ASSERT_NE(ret, nullptr) << ex.message;
    EXPECT_STREQ(ret.get(), "<qos><state id='OK'/></qos>");
    EXPECT_EQ(owner_.reads.load(), 0);
    EXPECT_EQ(owner_.preCalls.load(), 1);
    EXPECT_EQ(owner_.postCalls.load(), 1);
    // The broker got the swapped payload (its own answer stays unread in the socket).
    ASSERT_TRUE(broker_.waitFor(Counter::Publishes, 1));
    EXPECT_EQ(broker_.lastFrame("publish")->payload, owner_.swapPayload);

    // A oneway call sees the pre-send hook but never the post-send hook.
    owner_.swapPayload.clear();
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof(arr));
    arr.len = 1;
    arr.msgUnitArr = &unit;
    c->publishOneway(c, &arr, &ex);
    EXPECT_STREQ(ex.errorCode, "");
    // The counters continue from the publish above: 2 pre-send calls, but still 1 post-send call,
    // because a oneway request has no answer to deliver.
    EXPECT_EQ(owner_.preCalls.load(), 2);
    EXPECT_EQ(owner_.postCalls.load(), 1);
}

TEST_F(ConnectionHookTest, HookFailures) {
    ConnPtr conn = hooked(true);
    QuelvarConnectionUnparsed *c = conn.get();
    QuelvarException ex;

    owner_.preFails = true;
    EXPECT_EQ(Text(c->ping(c, nullptr, &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.hook");
    EXPECT_STREQ(ex.message, "pre-send refused");
    owner_.preFails = false;

    owner_.preReturnsNull = true;
    EXPECT_EQ(Text(c->ping(c, nullptr, &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.illegalargument");
    EXPECT_NE(std::strstr(ex.message, "returning requestInfo 0 without exception is not supported"), nullptr);
    owner_.preReturnsNull = false;
    // Both pre-send failures end the call before anything is written, so the post-send hook is not
    // called, not even for a rollback.
    EXPECT_EQ(owner_.postCalls.load(), 0);

    // An exception answer handed over by the post-send hook becomes the caller's error.
    owner_.answerType = 'E';
    // Error code and message with 12 bytes each and a final '0' with its terminator give 26. The
    // explicit length keeps the parts behind the first NUL.
    owner_.answer = std::string(
        "user.remote\0remote text\0"
        "0\0",
        26);
    EXPECT_EQ(Text(c->ping(c, nullptr, &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.remote");
    EXPECT_STREQ(ex.message, "remote text");
    EXPECT_EQ(ex.remote, 1);
    owner_.answerType = 'R';

    // A failed write rolls the hook back and closes the connection.
    owner_.failWrites = true;
    EXPECT_EQ(Text(c->ping(c, nullptr, &ex)), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(std::strstr(ex.message, "Lost connection to quelvar server"), nullptr);
    EXPECT_EQ(owner_.rollbacks.load(), 1);
    EXPECT_FALSE(c->isConnected(c));
    EXPECT_EQ(owner_.reads.load(), 0);
}

// Many threads sending through one connection (as the full client does) never share an id.
TEST_F(ConnectionHookTest, ConcurrentSendersGetDistinctIds) {
    ConnPtr conn = hooked(true);
    QuelvarConnectionUnparsed *c = conn.get();
    // 8 threads with 500 calls each use 4000 ids: about the last 1000 before the wrap and then
    // about 3000 from 1 upwards. The ranges do not meet, so a repeated id can only come from two
    // threads being given the same number.
    c->requestId = QUELVAR_MAX_REQUEST_ID - 1000;  // cross the wrap while the threads run
    constexpr int threads = 8;
    constexpr int perThread = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (int i = 0; i < perThread; i++) {
                QuelvarException ex;
                // Plain pointers and a shared failure count are used inside the threads, and the
                // expectation on the count follows after the join. Each call has its own record,
                // as a shared one would be written by several threads at once.
                char *ret = c->ping(c, nullptr, &ex);
                if (ret == nullptr) failures++;
                quelvarFree(ret);
            }
        });
    }
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::lock_guard<std::mutex> lock(owner_.mutex);
    EXPECT_EQ(owner_.ids.size(), static_cast<size_t>(threads * perThread));
    // The last id before the wrap and the first after it are both used once, and neither 0 nor a
    // number past the end appears. The login's own id '1' is not in the set, because the hooks
    // were installed after it.
    EXPECT_EQ(owner_.ids.count("1000000001"), 1u);
    EXPECT_EQ(owner_.ids.count("1"), 1u);
    EXPECT_EQ(owner_.ids.count("0"), 0u);
    EXPECT_EQ(owner_.ids.count("1000000002"), 0u);
}

}  // namespace
