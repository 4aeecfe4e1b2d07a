// SPDX-License-Identifier: Apache-2.0
// The stand-in broker's fault injection and its handling of malformed frames from clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/Broker.h"
#include "broker/Wire.h"
#include "support/BrokerRawClient.h"

using namespace std::chrono_literals;
using namespace brokertest;
using qvbroker::Broker;
using qvbroker::Counter;

namespace {

// Sets faults on an in-process broker by direct calls and watches their effect on the bytes a raw
// socket client receives. The fixture starts a fresh broker for each test, so faults and counters
// don't carry over from one to the next. In most tests the client logs in first, which gives it
// the secret for its later frames, then the fault is set and pings or publishes trigger it. Tests
// that need special options build a second Broker of their own. A normal exchange at the end often
// shows that the fault is over and the connection or broker still works.
class BrokerFaultTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = broker_.start(); }
    Broker broker_;
    uint16_t port_ = 0;
};

// --- malformed input from clients ---------------------------------------------------------------

TEST(BrokerMalformedInput, ClosesTheConnectionAndGoesOn) {
    qvbroker::Options o;
    // Low enough that the "too large" case, a complete frame of 2000 bytes, exceeds it.
    o.maxMessageSize = 1000;
    Broker broker(o);
    uint16_t port = broker.start();
    std::string ping = rawFrame('I', "1", "ping", "", "");
    // Each case spoils one part of a frame. The length field takes the first 10 bytes and counts
    // itself, the type sits at offset 12 and the version at offset 15. "unterminated" has a
    // correct length, 10 + 10 = 20, but its bytes end before the request id is closed by a zero
    // byte.
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"length text", "abcdefghij" + ping.substr(10)},
        {"bad type", ping.substr(0, 12) + "Q" + ping.substr(13)},
        {"bad version", ping.substr(0, 15) + "0" + ping.substr(16)},
        {"too large", "      2000" + std::string(1990, 'x')},
        {"unterminated", "        20" + Z("||I||1abcd")},
        {"payload length text", rawFrame('I', "1", "ping", "", "ab").replace(24, 1, "7")},
    };
    // The counter runs on over all cases, so each bad frame must raise it by exactly one step.
    uint64_t n = 0;
    for (const Case &k : cases) {
        RawClient c(port);
        c.send(k.bytes);
        EXPECT_TRUE(c.waitEof()) << k.name;
        EXPECT_TRUE(broker.waitFor(Counter::MalformedFrames, ++n)) << k.name;
    }
    // A new login shows that the bad frames cost only their own connections.
    RawClient fine(port);
    fine.login("after");
    EXPECT_FALSE(fine.secret.empty());
}

// --- fault injection ---------------------------------------------------------------------------

TEST_F(BrokerFaultTest, DelaysAnswers) {
    RawClient c(port_);
    c.login("joe");
    // Set after the login, whose answer would otherwise be held back as well.
    broker_.setAnswerDelay(1000ms);
    c.invoke("2", "ping", "");
    c.invoke("3", "ping", "");
    // The 100 ms wait lies well inside the delay of 1000 ms. Both answers must then arrive in
    // request order.
    EXPECT_FALSE(c.read(100)) << "nothing before the delay";
    auto a = c.read();
    auto b = c.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ("2", a->id);
    EXPECT_EQ("3", b->id);
    broker_.setAnswerDelay(0ms);
    c.invoke("4", "ping", "");
    EXPECT_TRUE(c.read(1000));
}

TEST_F(BrokerFaultTest, ReversesTwoOutstandingAnswers) {
    RawClient c(port_);
    c.login("joe");
    broker_.reverseNextTwoAnswers();
    // Both pings leave in one write, so the second request reaches the broker while the first
    // answer is still held.
    c.send(rawFrame('I', "2", "ping", c.secret, "") + rawFrame('I', "3", "ping", c.secret, ""));
    auto a = c.read();
    auto b = c.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ("3", a->id);
    EXPECT_EQ("2", b->id);
    c.invoke("4", "ping", "");
    auto d = c.read();
    ASSERT_TRUE(d);
    EXPECT_EQ("4", d->id) << "the fault fired once";

    qvbroker::Options o;
    // Limits how long a lone answer waits for a partner to swap with. The read below allows 5000
    // ms, far more than this hold.
    o.reverseHoldMs = 100;
    Broker quick(o);
    RawClient lone(quick.start());
    lone.login("joe");
    quick.reverseNextTwoAnswers();
    lone.invoke("2", "ping", "");
    auto held = lone.read(5000);
    ASSERT_TRUE(held) << "a held answer goes out alone when no second request comes";
    EXPECT_EQ("2", held->id);
}

TEST_F(BrokerFaultTest, ClosesAfterFramesAndMidFrame) {
    // The connect request is frame 1 and the ping frame 2, so the login still succeeds and the
    // ping ends the connection.
    broker_.closeAfterFrames(2);
    {
        RawClient c(port_);
        c.login("joe");
        c.invoke("2", "ping", "");
        // An empty read can mean a timeout as well as a closed connection; waitEof() tells the two
        // apart.
        EXPECT_FALSE(c.read(2000)) << "the second frame is not answered";
        EXPECT_TRUE(c.waitEof());
    }
    // Turns the first fault off before the next client logs in. Otherwise its second frame would
    // trigger that fault instead of the one under test.
    broker_.closeAfterFrames(0);
    broker_.closeMidFrame("ping");
    RawClient c(port_);
    c.login("joe");
    c.invoke("2", "ping", "");
    // The complete answer the broker would have sent. Exactly its first half, rounded down, must
    // arrive before the connection ends.
    std::string full = rawFrame('R', "2", "ping", c.secret, "<qos><state id='OK'/></qos>");
    std::string got = c.readBytes(full.size(), 5000);
    EXPECT_EQ(full.substr(0, full.size() / 2), got);
    EXPECT_TRUE(c.waitEof());
    // One for each of the two closes.
    EXPECT_EQ(2u, broker_.count(Counter::FaultsApplied));
}

TEST_F(BrokerFaultTest, SendsMalformedAnswers) {
    using qvbroker::Malformed;
    // closes tells whether the broker ends the connection after the bad answer. It does so for the
    // two kinds that stop short, where the receiver would otherwise wait for bytes that never
    // come.
    struct Case {
        Malformed kind;
        const char *name;
        bool closes;
    } cases[] = {
        {Malformed::LengthNotNumber, "length-not-number", false},
        {Malformed::LengthTooSmall, "length-too-small", false},
        {Malformed::LengthTooLarge, "length-too-large", false},
        {Malformed::BadType, "bad-type", false},
        {Malformed::BadVersion, "bad-version", false},
        {Malformed::Truncated, "truncated", true},
        {Malformed::PartialLength, "partial-length", true},
        {Malformed::UnterminatedHeader, "unterminated-header", false},
    };
    for (const Case &k : cases) {
        EXPECT_STREQ(k.name, qvbroker::malformedName(k.kind));
        EXPECT_EQ(k.kind, qvbroker::malformedFromName(k.name));
        RawClient c(port_);
        c.login("joe");
        // Set after the login and bound to "ping". It fires once, so a new call is needed in each
        // round.
        broker_.sendMalformed(k.kind, "ping");
        c.invoke("2", "ping", "");
        // The undamaged answer, from which most expected texts are cut or patched.
        std::string good = rawFrame('R', "2", "ping", c.secret, "<qos><state id='OK'/></qos>");
        std::string expected;
        switch (k.kind) {
            case Malformed::LengthNotNumber:
                // Begins with digits, so a number parser that stops at the first other character
                // would accept it as 12.
                expected = "12ab      ";
                break;
            case Malformed::LengthTooSmall:
                // Less than the 10 bytes of the length field itself.
                expected = "         5";
                break;
            case Malformed::LengthTooLarge:
                // Ten digits, which fill the length field without a leading space.
                expected = "1000000001";
                break;
            case Malformed::BadType:
                expected = good.substr(0, 12) + "X" + good.substr(13);
                break;
            case Malformed::BadVersion:
                expected = good.substr(0, 15) + "2" + good.substr(16);
                break;
            case Malformed::Truncated:
                // Claims 100 bytes more than are sent, right-aligned in 10 characters: a
                // three-digit length gets 7 spaces in front.
                expected = std::string(10 - std::to_string(good.size() + 100).size(), ' ') +
                           std::to_string(good.size() + 100) + good.substr(10);
                break;
            case Malformed::PartialLength:
                expected = good.substr(0, 5);
                break;
            case Malformed::UnterminatedHeader:
                // The length is right, 10 + 8 = 18, but the bytes end inside the header, with no
                // zero byte after the request id.
                expected = Z("        18||R||117");
                break;
        }
        EXPECT_EQ(expected, c.readBytes(expected.size())) << k.name;
        if (k.closes) {
            EXPECT_TRUE(c.waitEof()) << k.name;
        }
        // Kinds that leave the connection open must be followed by an ordinary answer on the same
        // connection.
        if (!k.closes) {
            c.invoke("3", "ping", "");
            auto m = c.read();
            ASSERT_TRUE(m) << k.name;
            EXPECT_EQ("3", m->id) << "one malformed answer, then normal ones";
        }
    }
}

TEST_F(BrokerFaultTest, FailsMethodsAndOids) {
    RawClient c(port_);
    c.login("joe");
    // The last argument limits the fault to one use, so the first ping fails and the second
    // succeeds. failOid() below has no such limit and hits each step that names the oid "bad".
    broker_.failMethod("ping", "user.test", "ping refused", 1);
    broker_.failOid("bad", "resource.test", "topic refused");
    // The steps run in order on one connection. In the publish of two messages a single refused
    // oid turns the whole answer into an exception.
    struct Step {
        const char *method;
        std::string payload;
        char type;
        const char *code;
    } steps[] = {
        {"ping", "", 'E', "user.test"},
        {"ping", "", 'R', ""},
        {"publish", rawUnit("", "<key oid='bad'/>", "x"), 'E', "resource.test"},
        {"publish", rawUnit("", "<key oid='good'/>", "x") + rawUnit("", "<key oid='bad'/>", "x"), 'E',
         "resource.test"},
        {"publish", rawUnit("", "<key oid='good'/>", "x"), 'R', ""},
        {"subscribe", keyQos("", "<key oid='bad'/>"), 'E', "resource.test"},
        {"get", keyQos("", "<key oid='bad'/>"), 'E', "resource.test"},
        {"erase", keyQos("", "<key oid='bad'/>"), 'E', "resource.test"},
    };
    int id = 1;
    for (const Step &s : steps) {
        c.invoke(std::to_string(++id), s.method, s.payload);
        auto m = c.read();
        ASSERT_TRUE(m) << s.method;
        EXPECT_EQ(s.type, m->type) << s.method << " " << id;
        if (s.type == 'E') {
            auto t = texts(m->payload);
            EXPECT_EQ(s.code, t.at(0));
            // An exception payload is code, message and "0", each closed by a zero byte. The
            // std::string around the code is needed, as adding '\0' to a plain char pointer would
            // be pointer arithmetic.
            EXPECT_EQ(std::string(s.code) + '\0' +
                          (t.at(0) == "user.test" ? "ping refused" : "topic refused") + '\0' + "0" + '\0',
                      m->payload);
        }
    }
    EXPECT_EQ(std::vector<std::string>{"good"}, broker_.topics()) << "refused publishes store nothing";
}

TEST_F(BrokerFaultTest, NeverAnswersAMethod) {
    RawClient c(port_);
    c.login("joe");
    broker_.neverAnswer("ping");
    c.invoke("2", "ping", "");
    c.invoke("3", "publish", rawUnit("", "<key oid='n'/>", "x"));
    // The answer to ping 2 would have come first, so reading id 3 here shows that it was dropped.
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ("3", m->id);
    EXPECT_EQ(1u, broker_.count(Counter::ClientPings)) << "the ping was processed, only its answer dropped";
}

TEST_F(BrokerFaultTest, RefusesConnections) {
    broker_.refuseConnections(true);
    RawClient refused(port_);
    EXPECT_FALSE(refused.connected());
    broker_.refuseConnections(false);
    RawClient ok(port_);
    ASSERT_TRUE(ok.connected());
    ok.login("joe");
    // Only the second client logged in; the refused attempt leaves no trace in this count.
    EXPECT_EQ(1u, broker_.count(Counter::Logins));
}

TEST_F(BrokerFaultTest, ScriptedRepliesAndHook) {
    const std::string longId(255, 's');
    broker_.scriptReply("connect",
                        qvbroker::Reply::response("<qos><session name='/node/x/client/joe/1' sessionId='" +
                                                  longId + "'/></qos>"));
    // Replies for one method queue up and are used in the order they were scripted, one per
    // request: exception, raw bytes, nothing. After the third, pings get normal answers again.
    broker_.scriptReply("ping", qvbroker::Reply::exception("user.scripted", "scripted"));
    broker_.scriptReply("ping", qvbroker::Reply::raw("raw bytes"));
    broker_.scriptReply("ping", qvbroker::Reply::none());
    RawClient c(port_);
    Msg m = c.login("joe");
    EXPECT_EQ("<qos><session name='/node/x/client/joe/1' sessionId='" + longId + "'/></qos>", m.payload);
    EXPECT_EQ(longId, c.secret);
    // The broker must adopt the scripted secret, or the pings below would be rejected.
    EXPECT_EQ(longId, broker_.lastSession()->secretSessionId) << "the scripted secret is the session's";

    c.invoke("2", "ping", "");
    auto e = c.read();
    ASSERT_TRUE(e);
    EXPECT_EQ('E', e->type);
    EXPECT_EQ(Z("user.scripted|scripted|0|"), e->payload);
    c.invoke("3", "ping", "");
    EXPECT_EQ("raw bytes", c.readBytes(9));
    c.invoke("4", "ping", "");
    c.invoke("5", "ping", "");
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ("5", next->id) << "the None script swallowed request 4, and the script is used up";

    // Atomic because the hook may run on another thread than the test.
    std::atomic<int> seen{0};
    // Returning nullopt leaves the normal answer in place. A Response replaces only the answer's
    // payload, and the publish itself is still carried out.
    broker_.setReplyHook([&](const qvbroker::Frame &f) -> std::optional<qvbroker::Reply> {
        ++seen;
        if (f.method == "publish") return qvbroker::Reply::response("hooked");
        return std::nullopt;
    });
    c.invoke("6", "publish", rawUnit("", "<key oid='h'/>", "x"));
    auto h = c.read();
    ASSERT_TRUE(h);
    EXPECT_EQ("hooked", h->payload);
    EXPECT_EQ(std::vector<std::string>{"h"}, broker_.topics()) << "a Response reply keeps the processing";
    c.invoke("7", "ping", "");
    auto p = c.read();
    ASSERT_TRUE(p);
    EXPECT_EQ("<qos><state id='OK'/></qos>", p->payload);
    EXPECT_EQ(2, seen.load());
    // Removes the hook, which refers to the local counter; the broker is a fixture member and
    // outlives this function.
    broker_.clearFaults();
    c.invoke("8", "publish", rawUnit("", "<key oid='h'/>", "x"));
    auto q = c.read();
    ASSERT_TRUE(q);
    EXPECT_NE("hooked", q->payload);
}

TEST_F(BrokerFaultTest, ServerSideCloseAndRawSends) {
    RawClient c(port_);
    c.login("joe");
    // The broker's own number for the session, used to address it below. It is not the secret id.
    int id = broker_.lastSession()->id;
    std::string frame =
        qvbroker::encodeFrame('I', "77", "update", "", qvbroker::encodeUnit("<qos/>", "<key/>", "c"));
    EXPECT_TRUE(broker_.sendRaw(id, frame));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ("77", m->id);
    EXPECT_EQ("update", m->method);
    // An unknown session number is reported by the return value.
    EXPECT_FALSE(broker_.sendRaw(999, frame));
    EXPECT_TRUE(broker_.closeSession(id));
    EXPECT_TRUE(c.waitEof());
    // The session's record can still be looked up after the close, with open set to false.
    EXPECT_TRUE(broker_.waitUntil([&] { return !broker_.session(id)->open; }));
}

}  // namespace
