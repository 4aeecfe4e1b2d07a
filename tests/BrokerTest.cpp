// SPDX-License-Identifier: Apache-2.0
// The stand-in broker driven by a raw-socket client: logins and the session check, every
// invocation's answer bytes, updates, UDP oneway, pings, own-listener callbacks and the lifecycle.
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

// Drives an in-process broker through raw socket clients and checks both the bytes it sends and
// the state it reports. The fixture starts a new broker for each test, so session numbers,
// subscription ids and counters begin afresh and can be compared with fixed values. A client logs
// in first and then sends the secret it got with each request. Answers come back under the
// request's id, while updates and pings arrive as invocations that the client may answer. Counters
// are awaited with waitFor() where no answer shows that the broker has got that far.
class BrokerTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = broker_.start(); }
    Broker broker_;
    uint16_t port_ = 0;
};

// --- logins and the session check ---------------------------------------------------------------

TEST_F(BrokerTest, ConnectAnswersSessionNameAndSecret) {
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    Msg m = c.login("joe");
    EXPECT_EQ("1", m.id);
    EXPECT_EQ("connect", m.method);
    // The last part of the name counts the sessions of one login name, so the second "joe" below
    // gets 2.
    EXPECT_EQ("/node/quelvar/client/joe/1", between(m.payload, "session name='", "'"));
    // 32 lower-case hex digits, and different for each session, even for the same user.
    EXPECT_TRUE(std::regex_match(c.secret, std::regex("[0-9a-f]{32}"))) << c.secret;

    RawClient c2(port_);
    Msg m2 = c2.login("joe");
    EXPECT_EQ("/node/quelvar/client/joe/2", between(m2.payload, "session name='", "'"));
    EXPECT_NE(c.secret, c2.secret);

    // The session of the newest login, here that of c2.
    auto s = broker_.lastSession();
    ASSERT_TRUE(s);
    EXPECT_EQ("joe", s->loginName);
    EXPECT_EQ(c2.secret, s->secretSessionId);
    EXPECT_TRUE(s->loggedIn);
    EXPECT_EQ(2u, broker_.count(Counter::Logins));
}

TEST_F(BrokerTest, LoginNameForms) {
    // The login name comes from the user element, also inside CDATA, else from the session name,
    // else it is "anonymous". The 7 in bob's session name is not taken over: he gets number 1 like
    // any first login.
    struct Case {
        const char *qos, *sessionName;
    } cases[] = {
        {"<qos><securityService type='htpasswd' version='1.0'><![CDATA[<user>ann</user><passwd>x</passwd>]]>"
         "</securityService></qos>",
         "/node/quelvar/client/ann/1"},
        {"<qos><session name='client/bob/session/7'/></qos>", "/node/quelvar/client/bob/1"},
        {"<qos/>", "/node/quelvar/client/anonymous/1"},
    };
    for (const Case &k : cases) {
        RawClient c(port_);
        c.invoke("1", "connect", k.qos);
        auto m = c.read();
        ASSERT_TRUE(m) << k.qos;
        EXPECT_EQ('R', m->type) << k.qos;
        EXPECT_EQ(k.sessionName, between(m->payload, "session name='", "'")) << k.qos;
    }
    RawClient bad(port_);
    // XML that doesn't parse is answered with an exception rather than by closing the connection.
    bad.invoke("1", "connect", "<qos><unclosed></qos>");
    auto m = bad.read();
    ASSERT_TRUE(m);
    EXPECT_EQ('E', m->type);
    EXPECT_EQ("user.illegalArgument", texts(m->payload).at(0));
}

TEST_F(BrokerTest, EveryInvocationNeedsTheSecretSessionId) {
    RawClient anon(port_);
    anon.invoke("1", "ping", "<qos/>");
    auto m = anon.read();
    ASSERT_TRUE(m);
    EXPECT_EQ('E', m->type);
    EXPECT_EQ("user.security.authentication.accessDenied", texts(m->payload).at(0));

    RawClient c(port_);
    c.login("joe");
    // Copied because the loop overwrites c.secret, which goes into each frame's header.
    const std::string secret = c.secret;
    // An empty id, a wrong one, the right one without its first character, and the right one.
    // Rejecting the third shows that a partial match isn't enough.
    for (const std::string &sid : {std::string(), std::string("wrong"), secret.substr(1), secret}) {
        c.secret = sid;
        c.invoke("5", "ping", "<qos/>");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(sid == secret ? 'R' : 'E', r->type) << "sid '" << sid << "'";
        EXPECT_EQ("5", r->id);
    }
    // The client without a login and the three wrong ids above; the correct one adds nothing.
    EXPECT_EQ(4u, broker_.count(Counter::SessionRejects));
}

TEST(BrokerUsers, UsersFileRefusesWrongLogins) {
    std::string path = ::testing::TempDir() + "broker_users_test.txt";
    {
        std::ofstream out(path);
        // Comment lines and blank lines are skipped, and a line splits at its first colon, so
        // ann's password is "a:b".
        out << "# test users\njoe:secret1\n\nann:a:b\n";
    }
    qvbroker::Options o;
    // The file's stream is closed by the block above, so its content is on disk before the broker
    // starts.
    o.usersFile = path;
    Broker broker(o);
    uint16_t port = broker.start();
    // "secret" and "secret12" are a shorter and a longer variant of joe's password; both must
    // fail.
    struct Case {
        const char *user, *password;
        char type;
    } cases[] = {{"joe", "secret1", 'R'}, {"joe", "secret", 'E'},  {"joe", "secret12", 'E'},
                 {"ann", "a:b", 'R'},     {"eve", "secret1", 'E'}, {"", "", 'E'}};
    for (const Case &k : cases) {
        RawClient c(port);
        c.invoke("1", "connect",
                 std::string("<qos><securityService type='htpasswd' version='1.0'><user>") + k.user +
                     "</user><passwd>" + k.password + "</passwd></securityService></qos>");
        auto m = c.read();
        ASSERT_TRUE(m);
        EXPECT_EQ(k.type, m->type) << k.user << ":" << k.password;
        if (m->type == 'E') {
            EXPECT_EQ("user.security.authentication.accessDenied", texts(m->payload).at(0));
            // The refusal must not repeat the password. An empty password would be found in any
            // text, so a byte that should not occur is searched for instead.
            EXPECT_EQ(std::string::npos, m->payload.find(k.password[0] ? k.password : "\x01"));
        }
    }
    // joe twice, eve once and the empty login.
    EXPECT_EQ(4u, broker.count(Counter::LoginsRefused));
    std::remove(path.c_str());
}

// --- the invocations' answers ------------------------------------------------------------------

TEST_F(BrokerTest, AnswersEachInvocation) {
    RawClient c(port_);
    c.login("joe");
    // The steps build on each other and must keep their order. The publishes create a, b and c,
    // which the XPATH query then returns as three messages of 5, 1 and 0 bytes. The first
    // subscription gets id 1, and repeating the unSubscribe or the erase finds nothing more, which
    // gives an empty answer instead of an exception. The last four steps are refused.
    struct Case {
        const char *method;
        std::string payload;
        std::regex answer;  // the answer payload with zero bytes shown as '|'
    } cases[] = {
        {"publish", rawUnit("<qos/>", "<key oid='a'/>", "hello"),
         std::regex("<qos><state id='OK'/><key oid='a'/><rcvTimestamp nanos='[0-9]+'/></qos>\\|\\|0\\|")},
        {"publish", rawUnit("<qos/>", "<key oid='b'/>", "1") + rawUnit("", "<key oid='c'/>", ""),
         std::regex(
             "(<qos><state id='OK'/><key oid='[bc]'/><rcvTimestamp nanos='[0-9]+'/></qos>\\|\\|0\\|){2}")},
        {"publish", "", std::regex("")},
        {"get", keyQos("<qos/>", "<key oid='a'/>"),
         std::regex("<qos><state id='OK'/><sender>/node/quelvar/client/joe/1</sender><rcvTimestamp "
                    "nanos='[0-9]+'/></qos>\\|<key oid='a'/>\\|5\\|hello")},
        {"get", keyQos("", "<key oid='nothing'/>"), std::regex("")},
        {"get", keyQos("", "<key oid='' queryType='XPATH'>//key</key>"),
         std::regex("(<qos>.*?</qos>\\|<key oid='[abc]'/>\\|[015]\\|(hello|1)?){3}")},
        {"subscribe", keyQos("<qos><initialUpdate>false</initialUpdate></qos>", "<key oid='a'/>"),
         std::regex("<qos><state id='OK'/><subscribe id='__subId:1'/></qos>")},
        {"unSubscribe", keyQos("", "<key oid='__subId:1'/>"),
         std::regex("<qos><state id='OK'/><subscribe id='__subId:1'/></qos>\\|\\|0\\|")},
        {"unSubscribe", keyQos("", "<key oid='__subId:1'/>"), std::regex("")},
        {"erase", keyQos("", "<key oid='a'/>"),
         std::regex("<qos><state id='OK'/><key oid='a'/><rcvTimestamp nanos='[0-9]+'/></qos>\\|\\|0\\|")},
        {"erase", keyQos("", "<key oid='a'/>"), std::regex("")},
        {"ping", "<qos/>", std::regex("<qos><state id='OK'/></qos>")},
        {"subscribe", keyQos("", "<key queryType='XPATH'>/a/b</key>"), std::regex("Only the XPATH.*")},
        {"subscribe", keyQos("", "<key oid='a'/>").substr(1), std::regex("Invalid subscribe payload.*")},
        {"publish", rawUnit("", "<key oid=", ""), std::regex("Invalid key.*")},
        {"noSuchMethod", "", std::regex("Unknown method 'noSuchMethod'")},
    };
    int id = 10;
    for (const Case &k : cases) {
        // A new id for each request, so an answer can't be mistaken for that of an earlier step.
        std::string reqId = std::to_string(++id);
        c.invoke(reqId, k.method, k.payload);
        auto m = c.read();
        ASSERT_TRUE(m) << k.method;
        EXPECT_EQ(reqId, m->id);
        EXPECT_EQ(k.method, m->method);
        EXPECT_EQ(c.secret, m->sid);
        std::string shown = m->payload;
        if (m->type == 'E') {
            auto t = texts(m->payload);
            // An exception has three texts: code, message and "0". Only the message goes on to the
            // pattern.
            ASSERT_EQ(3u, t.size()) << k.method;
            EXPECT_EQ("user.illegalArgument", t[0]);
            EXPECT_EQ("0", t[2]);
            shown = t[1];
        }
        for (char &ch : shown)
            if (ch == '\0') ch = '|';
        // regex_match() needs the whole text to fit, so extra bytes in an answer fail too.
        EXPECT_TRUE(std::regex_match(shown, k.answer))
            << k.method << " answered " << m->type << " '" << shown << "'";
    }
    c.invoke("99", "disconnect", "<qos/>");
    auto m = c.read();
    // The answer to disconnect must arrive before the broker closes the connection.
    ASSERT_TRUE(m);
    EXPECT_EQ('R', m->type);
    EXPECT_TRUE(c.waitEof());
    EXPECT_TRUE(broker_.waitFor(Counter::ConnectionsClosed, 1));
    // The session's record stays readable after the logout.
    EXPECT_FALSE(broker_.lastSession()->loggedIn);
}

// The publish key is read as XML: the common one-element forms and the ones that need the full
// parser (entities, children, odd spacing) give the same oid; texts that are not XML are refused.
TEST_F(BrokerTest, PublishKeysAreReadAsXml) {
    RawClient c(port_);
    c.login("joe");
    // The first seven keys are valid and the others are refused: repeated attribute, missing end,
    // unquoted value, open quote, space inside "/>", a name starting with a digit, and no oid.
    struct Case {
        const char *key;
        const char *oid;  // as the return QoS shows it; nullptr: refused with "user.illegalArgument"
    } cases[] = {
        {"<key oid='a'/>", "a"},
        {"<key oid=\"a.b\" contentMime='text/plain'/>", "a.b"},
        {"  <key\n  contentMime = 'x'   oid =  'spaced' />  ", "spaced"},
        {"<key oid='q&amp;a'/>", "q&amp;a"},
        {"<key oid='child'><inner/></key>", "child"},
        {"<key oid='text'>some text</key>", "text"},
        {"<?xml version='1.0'?><key oid='declared'/>", "declared"},
        {"<key oid='a' oid='b'/>", nullptr},
        {"<key oid='open'>", nullptr},
        {"<key oid=bare/>", nullptr},
        {"<key oid='unterminated/>", nullptr},
        {"<key oid='a'/ >", nullptr},
        {"<1key oid='a'/>", nullptr},
        {"<key queryType='XPATH'/>", nullptr},
    };
    int id = 10;
    // Each key twice in a row: a publisher's repeated key must read as it did the first time.
    for (const Case &k : cases)
        for (int round = 0; round < 2; ++round) {
            c.invoke(std::to_string(++id), "publish", rawUnit("<qos/>", k.key, "x"));
            auto m = c.read();
            ASSERT_TRUE(m) << k.key;
            if (k.oid == nullptr) {
                EXPECT_EQ('E', m->type) << k.key;
                EXPECT_EQ("user.illegalArgument", texts(m->payload).at(0)) << k.key;
            } else {
                // The streamed part runs only when the check fails. The payload is then an
                // exception, whose second text is the message.
                EXPECT_EQ('R', m->type) << k.key << ": " << texts(m->payload).at(1);
                // The oid comes back with its XML escaping, so "q&amp;a" is expected in the form
                // it was sent.
                EXPECT_EQ(k.oid, between(m->payload, "<key oid='", "'/>")) << k.key;
            }
        }
}

TEST_F(BrokerTest, RecordsWhatTheClientSent) {
    RawClient c(port_);
    c.login("joe");
    // The explicit length keeps the zero byte; from the literal alone the string would end after
    // "a".
    c.invoke("2", "publish", rawUnit("<qos/>", "<key oid='x'/>", std::string("a\0b", 3)));
    ASSERT_TRUE(c.read());
    auto f = broker_.lastFrame("publish");
    ASSERT_TRUE(f);
    EXPECT_EQ('I', f->type);
    EXPECT_EQ("2", f->requestId);
    EXPECT_EQ(c.secret, f->sessionId);
    EXPECT_EQ(rawUnit("<qos/>", "<key oid='x'/>", std::string("a\0b", 3)), f->payload);
    EXPECT_FALSE(f->udp);
    // Frames are kept per session in order of arrival, with the login first.
    auto all = broker_.frames(f->session);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ("connect", all[0].method);
    EXPECT_NE(std::string::npos, all[0].payload.find("<user>joe</user>"));
    EXPECT_EQ(1u, broker_.session(f->session)->invocations.at("publish"));
    EXPECT_EQ(1u, broker_.session(f->session)->count(Counter::Publishes));

    qvbroker::Options o;
    // Six frames arrive, the connect and pings 10 to 14, and only the newest three remain: 12, 13
    // and 14.
    o.frameHistory = 3;
    Broker small(o);
    RawClient c2(small.start());
    c2.login("ann");
    for (int i = 0; i < 5; ++i) {
        c2.invoke(std::to_string(10 + i), "ping", "");
        ASSERT_TRUE(c2.read());
    }
    auto kept = small.frames(small.lastSession()->id);
    ASSERT_EQ(3u, kept.size());
    EXPECT_EQ("12", kept[0].requestId);
    EXPECT_EQ("14", kept[2].requestId);
    // Clears counters and recorded frames but not the session, so the same client can go on
    // without a new login.
    small.resetStats();
    EXPECT_EQ(0u, small.count(Counter::FramesIn));
    EXPECT_TRUE(small.frames(small.lastSession()->id).empty());
    // The per-method counts go on into the emptied table, also when the method changes.
    int id = 20;
    for (const char *method : {"ping", "ping", "noSuchMethod", "ping"}) {
        c2.invoke(std::to_string(id++), method, "");
        ASSERT_TRUE(c2.read());
    }
    auto counted = small.session(small.lastSession()->id)->invocations;
    // Unknown methods are counted as well. The extra parentheses keep the commas of the map type
    // from splitting the macro's arguments.
    EXPECT_EQ((std::map<std::string, uint64_t>{{"noSuchMethod", 1}, {"ping", 3}}), counted);
}

// --- updates -----------------------------------------------------------------------------------

TEST_F(BrokerTest, FansOutUpdatesAndCountsTheAnswers) {
    constexpr int kSubscribers = 3;
    std::vector<std::unique_ptr<RawClient>> subs;
    for (int i = 0; i < kSubscribers; ++i) {
        subs.push_back(std::make_unique<RawClient>(port_));
        // The callback address names the client's own end of this connection, and the updates come
        // back over it carrying the callback's session id "cbSid".
        subs.back()->login("sub" + std::to_string(i),
                           "<callback type='SOCKET' sessionId='cbSid'>socket://127.0.0.1:" +
                               std::to_string(subs.back()->localPort()) + "</callback>");
        subs.back()->invoke("2", "subscribe", keyQos("", "<key oid='news'/>"));
        // Waiting for each answer fixes the order of the subscriptions, so subscriber i has id i +
        // 1.
        ASSERT_TRUE(subs.back()->read());
    }
    RawClient pub(port_);
    pub.login("pub");
    pub.invoke("2", "publish",
               rawUnit("<qos><clientProperty name='n' type='int'>7</clientProperty></qos>",
                       "<key oid='news'/>", "breaking"));
    auto answer = pub.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ('R', answer->type);

    for (int i = 0; i < kSubscribers; ++i) {
        auto u = subs[i]->read();
        ASSERT_TRUE(u) << i;
        EXPECT_EQ('I', u->type);
        EXPECT_EQ("update", u->method);
        EXPECT_EQ("cbSid", u->sid);
        auto t = texts(u->payload);
        // An update payload holds QoS, key, content length and content. For "breaking" the length
        // is 8.
        ASSERT_EQ(4u, t.size());
        EXPECT_EQ("<key oid='news'/>", t[1]);
        EXPECT_EQ("8", t[2]);
        EXPECT_EQ("breaking", t[3]);
        EXPECT_NE(std::string::npos, t[0].find("<sender>/node/quelvar/client/pub/1</sender>")) << t[0];
        EXPECT_NE(std::string::npos,
                  t[0].find("<subscriptionId>__subId:" + std::to_string(i + 1) + "</subscriptionId>"));
        EXPECT_NE(std::string::npos, t[0].find("<rcvTimestamp nanos='"));
        // The client property is passed on from the publisher, with double quotes whatever it was
        // sent with.
        EXPECT_NE(std::string::npos, t[0].find("<clientProperty name=\"n\" type=\"int\">7</clientProperty>"))
            << t[0];
        // Subscriber 0 answers with an exception and the others normally, so 2 answers and 1
        // exception must be counted for the 3 updates sent.
        if (i == 0)
            subs[i]->send(rawFrame('E', u->id, "update", u->sid, rawUnit("user.update.error", "", "no")));
        else
            subs[i]->send(rawFrame('R', u->id, "update", u->sid, rawUnit("<qos/>", "", "")));
    }
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, kSubscribers - 1));
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateExceptions, 1));
    EXPECT_EQ(static_cast<uint64_t>(kSubscribers), broker_.count(Counter::UpdatesSent));
    // Session 1 belongs to the first login, subscriber 0, the one that sent the exception.
    EXPECT_EQ(1u, broker_.session(1)->count(Counter::UpdateExceptions));
}

// A publisher repeating one oid: between two of its publishes the topic is erased, subscribed,
// unsubscribed or loses its subscriber's session, and every next publish sees that change.
TEST_F(BrokerTest, RepeatedPublishesFollowChangesToTheirTopic) {
    RawClient pub(port_);
    pub.login("pub");
    int id = 10;
    // True only for a normal answer; a timeout and an exception both give false.
    auto publish = [&](const std::string &content) {
        pub.invoke(std::to_string(++id), "publish", rawUnit("<qos/>", "<key oid='t'/>", content));
        auto a = pub.read();
        return a && a->type == 'R';
    };
    // Fetches the stored content. An erased topic gives an empty answer and thus "", while a
    // timeout or exception gives "?", which no step publishes.
    auto current = [&]() -> std::string {
        pub.invoke(std::to_string(++id), "get", keyQos("", "<key oid='t'/>"));
        auto a = pub.read();
        if (!a || a->type != 'R') return "?";
        auto t = texts(a->payload);
        return t.size() == 4 ? t[3] : std::string();
    };
    ASSERT_TRUE(publish("one"));
    EXPECT_EQ("one", current());
    pub.invoke(std::to_string(++id), "erase", keyQos("", "<key oid='t'/>"));
    ASSERT_TRUE(pub.read());
    EXPECT_EQ("", current());
    EXPECT_TRUE(broker_.topics().empty());
    ASSERT_TRUE(publish("two"));
    EXPECT_EQ("two", current());

    // Held by pointer so that the connection can be closed in the middle of the test.
    auto sub = std::make_unique<RawClient>(port_);
    sub->login("sub");
    // Without the initial update, the first update to arrive must be the one for "three".
    sub->invoke("2", "subscribe",
                keyQos("<qos><initialUpdate>false</initialUpdate></qos>", "<key oid='t'/>"));
    auto subscribed = sub->read();
    ASSERT_TRUE(subscribed);
    const std::string subId = between(subscribed->payload, "subscribe id='", "'");
    ASSERT_TRUE(publish("three"));
    auto u = sub->readUntil('I', "update");
    ASSERT_TRUE(u);
    // The content is the last of the update's texts.
    EXPECT_EQ("three", texts(u->payload).back());

    // Unsubscribes by the id from the subscribe answer, not by the topic's oid.
    sub->invoke("3", "unSubscribe", keyQos("", "<key oid='" + subId + "'/>"));
    ASSERT_TRUE(sub->read());
    ASSERT_TRUE(publish("four"));
    EXPECT_EQ("four", current());
    sub->invoke("4", "subscribe",
                keyQos("<qos><initialUpdate>false</initialUpdate></qos>", "<key oid='t'/>"));
    ASSERT_TRUE(sub->read());
    sub.reset();  // its session ends with the connection
    // The broker must have noticed the close before the next publish, or it could still count an
    // update for the dead session.
    ASSERT_TRUE(broker_.waitFor(Counter::ConnectionsClosed, 1));
    ASSERT_TRUE(publish("five"));
    EXPECT_EQ("five", current());
    // Only "three" found a subscriber: "four" came after the unSubscribe and "five" after the
    // connection had closed.
    EXPECT_EQ(1u, broker_.count(Counter::UpdatesSent));

    // The publisher's next message must create the topic anew, although it has used the same oid
    // all along.
    broker_.clearTopics();
    ASSERT_TRUE(publish("six"));
    EXPECT_EQ("six", current());
    EXPECT_EQ(std::vector<std::string>{"t"}, broker_.topics());
}

TEST_F(BrokerTest, SubscribeOptionsInitialUpdateAndOneway) {
    RawClient pub(port_);
    pub.login("pub");
    pub.invoke("2", "publish", rawUnit("", "<key oid='t'/>", "v1"));
    ASSERT_TRUE(pub.read());

    // initial says whether the topic's current content is sent right after subscribing, which is
    // the default. An empty updateOneway element counts as true and changes the method name of
    // initial and later updates alike.
    struct Case {
        const char *qos;
        bool initial;
        const char *method;
    } cases[] = {
        {"", true, "update"},
        {"<qos><updateOneway/></qos>", true, "updateOneway"},
        {"<qos><updateOneway>false</updateOneway><initialUpdate>false</initialUpdate></qos>", false,
         "update"},
    };
    // Grows by one "+" per round, so a stale update can't match: the initial update shows "v1",
    // then "v1+", and the publish that follows adds another.
    std::string current = "v1";
    for (const Case &k : cases) {
        RawClient sub(port_);
        sub.login("sub");
        sub.invoke("2", "subscribe", keyQos(k.qos, "<key oid='t'/>"));
        // The answer to subscribe comes before the initial update.
        auto ans = sub.read();
        ASSERT_TRUE(ans);
        ASSERT_EQ('R', ans->type) << k.qos;
        if (k.initial) {
            auto u = sub.read();
            ASSERT_TRUE(u) << k.qos;
            EXPECT_EQ(k.method, u->method);
            EXPECT_EQ(current, texts(u->payload).at(3));
        } else {
            EXPECT_FALSE(sub.read(200)) << "no initial update expected";
        }
        current += "+";
        pub.invoke("3", "publish", rawUnit("", "<key oid='t'/>", current));
        ASSERT_TRUE(pub.read());
        auto u = sub.read();
        ASSERT_TRUE(u);
        EXPECT_EQ(k.method, u->method) << k.qos;
        EXPECT_EQ(current, texts(u->payload).at(3));
        // Unsubscribes by topic oid. The answer carries three texts for each subscription removed,
        // so dividing their number by 3 gives the count.
        sub.invoke("4", "unSubscribe", keyQos("", "<key oid='t'/>"));
        auto un = sub.read();
        ASSERT_TRUE(un);
        EXPECT_EQ(1u, texts(un->payload).size() / 3) << "one subscription removed by oid";
    }
}

TEST_F(BrokerTest, UdpPublishOnewayIsMatchedBySecret) {
    RawClient sub(port_);
    sub.login("sub");
    sub.invoke("2", "subscribe", keyQos("", "<key oid='u'/>"));
    ASSERT_TRUE(sub.read());
    RawClient pub(port_);
    pub.login("pub");

    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The broker takes datagrams on the same port number as its TCP connections.
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The assertion returns only from this lambda, so a failed send is reported but doesn't end
    // the test.
    auto sendUdp = [&](const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  sendto(udp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
    };
    // The datagram belongs to no connection; the secret in its header is what ties it to pub's
    // session.
    sendUdp(rawFrame('I', "2", "publishOneway", pub.secret, rawUnit("", "<key oid='u'/>", "over udp")));
    auto u = sub.read();
    ASSERT_TRUE(u);
    EXPECT_EQ("over udp", texts(u->payload).at(3));
    EXPECT_NE(std::string::npos, texts(u->payload).at(0).find("client/pub/1"));
    auto f = broker_.lastFrame("publishOneway");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->udp);
    // pub logged in last, so the recorded frame must carry that session's number.
    EXPECT_EQ(broker_.lastSession()->id, f->session);

    sendUdp(rawFrame('I', "3", "publishOneway", "not-a-session", rawUnit("", "<key oid='u'/>", "x")));
    // Nothing is ever sent back for a datagram, so the counter is the only sign that this one has
    // been handled.
    EXPECT_TRUE(broker_.waitFor(Counter::SessionRejects, 1));
    std::string good = rawFrame('I', "4", "publishOneway", pub.secret, rawUnit("", "<key oid='u'/>", "x"));
    sendUdp(good.substr(0, good.size() - 1));  // datagram shorter than its length field
    EXPECT_TRUE(broker_.waitFor(Counter::MalformedFrames, 1));
    // Neither the datagram with the unknown session nor the shortened one counts as a publish.
    EXPECT_EQ(1u, broker_.count(Counter::PublishOneways));
    EXPECT_FALSE(pub.read(100)) << "publishOneway is never answered";
    ::close(udp);

    pub.invoke("5", "publishOneway", rawUnit("", "<key oid='u'/>", "over tcp"));
    // The next update being "over tcp" also shows that neither refused datagram, both with content
    // "x", reached the subscriber.
    u = sub.read();
    ASSERT_TRUE(u);
    EXPECT_EQ("over tcp", texts(u->payload).at(3));
    EXPECT_FALSE(pub.read(100));
}

TEST_F(BrokerTest, PingsClientsAndCountsAnswers) {
    RawClient c(port_);
    c.login("joe", "<callback type='SOCKET' sessionId='cb'>socket://127.0.0.1:" +
                       std::to_string(c.localPort()) + "</callback>");
    RawClient idle(port_);  // not logged in: never pinged
    // Pings start only now, after the login, and go out repeatedly until the interval is set to 0.
    broker_.setPingInterval(30);
    for (int i = 0; i < 3; ++i) {
        auto p = c.read();
        ASSERT_TRUE(p);
        EXPECT_EQ('I', p->type);
        EXPECT_EQ("ping", p->method);
        // Pings carry the session id from the callback element, not the secret of the login.
        EXPECT_EQ("cb", p->sid);
        EXPECT_EQ(rawUnit("<qos/>", "", ""), p->payload);
        c.send(rawFrame('R', p->id, "ping", p->sid, rawUnit("<qos/>", "", "")));
    }
    broker_.setPingInterval(0);
    EXPECT_TRUE(broker_.waitFor(Counter::PingAnswers, 3));
    EXPECT_FALSE(idle.read(50));
    // Read once the timer is off, so that the single pingAll() below accounts for the whole
    // difference.
    uint64_t sent = broker_.count(Counter::PingsSent);
    // Returns the number of clients pinged. It is 1, since the connection without a login is left
    // out.
    EXPECT_EQ(1, broker_.pingAll());
    EXPECT_EQ(sent + 1, broker_.count(Counter::PingsSent));

    // However often the broker pings, a new client's first frame is its connect answer.
    broker_.setPingInterval(1);
    for (int i = 0; i < 20; ++i) {
        RawClient fresh(port_);
        Msg m = fresh.login("fresh");
        EXPECT_EQ("connect", m.method);
        // readUntil() passes over other frames, so it doesn't matter what else arrives before the
        // ping.
        ASSERT_TRUE(fresh.readUntil('I', "ping")) << "pinged after the login";
    }
    broker_.setPingInterval(0);
}

TEST_F(BrokerTest, CallbacksGoToTheClientsOwnListener) {
    // A listener on port 0 gets a free port from the system, which getsockname() then reads back
    // for the callback address.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(lfd, 5));
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::string url = "socket://localhost:" + std::to_string(ntohs(a.sin_port));

    RawClient c(port_);
    // The spaces around the address are intended: the broker must trim them, as the check of
    // callbackAddress shows.
    c.login("own", "<queue relating='callback'><callback type='SOCKET' sessionId='x'>  " + url +
                       "  </callback></queue>");
    // The connection waits in the listener's backlog, so the login can finish before accept() is
    // called.
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000)) << "the broker connects to the listener at login";
    int cb = accept(lfd, nullptr, nullptr);
    ASSERT_GE(cb, 0);
    auto s = broker_.lastSession();
    EXPECT_TRUE(s->ownListener);
    EXPECT_EQ(url, s->callbackAddress);
    EXPECT_EQ(1u, broker_.count(Counter::CallbackConnections));

    c.invoke("2", "subscribe", keyQos("", "<key oid='o'/>"));
    ASSERT_TRUE(c.read());
    c.invoke("3", "publish", rawUnit("", "<key oid='o'/>", "via listener"));
    auto ans = c.read();
    ASSERT_TRUE(ans);
    // The client subscribes to the topic it publishes. On a shared connection the update could
    // appear here; the only frame read must be the answer.
    EXPECT_EQ("publish", ans->method) << "the update does not travel on the client's connection";

    char buf[4096];
    std::string got;
    // Reads until a whole frame is there. The first test keeps the length from being parsed before
    // its 10 bytes have arrived; std::stoul then skips the leading spaces.
    while (got.size() < 10 || got.size() < std::stoul(got.substr(0, 10))) {
        pollfd q{cb, POLLIN, 0};
        ASSERT_EQ(1, poll(&q, 1, 5000));
        ssize_t n = recv(cb, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(std::string::npos, got.find("update"));
    EXPECT_NE(std::string::npos, got.find("via listener"));
    std::string reply = rawFrame('R', "1", "update", "x", rawUnit("<qos/>", "", ""));
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program.
    ASSERT_EQ(static_cast<ssize_t>(reply.size()), send(cb, reply.data(), reply.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, 1));
    // The last recorded "update" frame is the reply just sent, marked as having come over the
    // callback connection.
    auto f = broker_.lastFrame("update");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->callbackLink);

    // Logging out closes the link.
    c.invoke("4", "disconnect", "");
    ASSERT_TRUE(c.read());
    pollfd q{cb, POLLIN, 0};
    ASSERT_EQ(1, poll(&q, 1, 5000));
    // A result of 0 is an orderly close by the broker.
    EXPECT_EQ(0, recv(cb, buf, sizeof buf, 0));
    ::close(cb);
    ::close(lfd);

    // A callback address nobody listens on makes the login fail.
    RawClient c2(port_);
    // The listener has been closed, so the same address now refuses connections.
    c2.invoke("1", "connect", "<qos><callback type='SOCKET'>" + url + "</callback></qos>");
    auto m = c2.read();
    ASSERT_TRUE(m);
    EXPECT_EQ('E', m->type);
    EXPECT_EQ("communication.noConnection", texts(m->payload).at(0));
}

// --- lifecycle ----------------------------------------------------------------------------------

TEST_F(BrokerTest, ConnectAgainKeepsOrReplacesTheSession) {
    RawClient c(port_);
    Msg first = c.login("joe");
    // Kept for the comparisons below, as login() replaces c.secret.
    const std::string secret = c.secret;
    c.invoke("2", "subscribe", keyQos("", "<key oid='r'/>"));
    ASSERT_TRUE(c.read());

    // Same connection, header carrying the current secret: the same session.
    c.invoke("3", "connect", "<qos><securityService><user>joe</user></securityService></qos>");
    auto again = c.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(secret, between(again->payload, "sessionId='", "'"));
    EXPECT_NE(std::string::npos, again->payload.find("<reconnected>true</reconnected>"));

    // An empty header starts a new session; the old secret and its subscription are gone.
    c.secret.clear();
    // Still the same TCP connection, but a new session with the next number for this name.
    Msg fresh = c.login("joe");
    EXPECT_EQ("/node/quelvar/client/joe/2", between(fresh.payload, "session name='", "'"));
    EXPECT_NE(secret, c.secret);
    RawClient pub(port_);
    pub.login("pub");
    pub.invoke("2", "publish", rawUnit("", "<key oid='r'/>", "x"));
    ASSERT_TRUE(pub.read());
    EXPECT_FALSE(c.read(100)) << "the old session's subscription ended with it";
    const std::string newSecret = c.secret;
    // Sends a ping under the old secret to show that it is refused even on the connection it was
    // issued for. The new secret is put back afterwards.
    c.secret = secret;
    c.invoke("4", "ping", "");
    auto old = c.read();
    ASSERT_TRUE(old);
    EXPECT_EQ('E', old->type);
    c.secret = newSecret;
}

TEST_F(BrokerTest, LargeMessagesAndBurstsKeepTheirOrder) {
    RawClient sub(port_);
    sub.login("sub");
    sub.invoke("2", "subscribe", keyQos("", "<key oid='big'/>"));
    ASSERT_TRUE(sub.read());
    RawClient pub(port_);
    pub.login("pub");

    // 3,145,745 bytes, 17 past a multiple of 1024, so the end doesn't fall on a round buffer size.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values, zero included.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    pub.invoke("2", "publish", rawUnit("", "<key oid='big'/>", big));
    ASSERT_TRUE(pub.read());
    auto u = sub.read();
    ASSERT_TRUE(u);
    // Only the end of the payload is compared: key, length and content. The QoS before it contains
    // a timestamp that can't be known in advance.
    std::string expectedTail =
        "<key oid='big'/>" + std::string(1, '\0') + std::to_string(big.size()) + '\0' + big;
    ASSERT_GE(u->payload.size(), expectedTail.size());
    // Compared to a bool so that a failure doesn't print megabytes of content.
    EXPECT_TRUE(
        u->payload.compare(u->payload.size() - expectedTail.size(), expectedTail.size(), expectedTail) == 0)
        << "content arrives intact";

    // Many publishes in one write: answers in request order, updates in publish order.
    constexpr int kBurst = 200;
    std::string burst;
    // Odd numbers go to "big" and even ones carry a key without an oid, so the subscriber gets 100
    // of the 200 messages.
    for (int i = 0; i < kBurst; ++i)
        burst += rawFrame('I', std::to_string(100 + i), "publish", pub.secret,
                          rawUnit("", i % 2 ? "<key oid='big'/>" : "<key/>", std::to_string(i)));
    pub.send(burst);
    for (int i = 0; i < kBurst; ++i) {
        auto a = pub.read();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(std::to_string(100 + i), a->id);
    }
    for (int i = 1; i < kBurst; i += 2) {
        auto m = sub.read();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(std::to_string(i), texts(m->payload).at(3));
    }
    // 200 / 2 + 1 = 101: one new topic for each of the 100 keys without an oid, plus "big".
    EXPECT_EQ(static_cast<size_t>(kBurst / 2 + 1), broker_.topics().size())
        << "keys without oid get their own";
}

// The program prints its port on the first line and stops on SIGTERM.
TEST(BrokerProgram, PrintsThePortAndStopsOnSigterm) {
    char self[4096];
    // readlink() doesn't add a terminating zero, so the string below is built from the returned
    // length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    std::string program = dir + "/../tools/broker/quelvar-broker";
    // The program may not have been built; the test is then skipped instead of failing.
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << program;
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's standard output becomes the pipe. Both original descriptors are then closed,
        // as the copy is all it needs.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // Port 0 lets the system choose, which is why the port has to be read from the output. The
        // cast is needed because a variadic call doesn't convert the end marker to a pointer.
        execl(program.c_str(), "quelvar-broker", "--port", "0", "--quiet", static_cast<char *>(nullptr));
        // Reached only if execl() fails. _exit() leaves without running the exit handlers and
        // buffer flushes copied from the test program.
        _exit(127);
    }
    // The parent must give up its write end, or the read below would never see the end of input if
    // the program died early.
    close(out[1]);
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    // Reads single bytes so as to stop right at the newline. The length limit and the 10 second
    // wait per byte keep a program that prints nothing useful from hanging the test.
    while (line.size() < 200 && poll(&p, 1, 10000) == 1 && ::read(out[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    close(out[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("quelvar-broker listening on 127\\.0\\.0\\.1:([0-9]+)")))
        << line;
    RawClient c(static_cast<uint16_t>(std::stoi(m[1])));
    ASSERT_TRUE(c.connected());
    c.login("cli");
    EXPECT_FALSE(c.secret.empty());
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A normal exit with status 0 shows that the program handles SIGTERM; the signal's default
    // action would have killed it, and WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(c.waitEof());
}

TEST_F(BrokerTest, RestartsOnTheSamePort) {
    RawClient c(port_);
    c.login("joe");
    c.invoke("2", "publish", rawUnit("", "<key oid='kept'/>", "1"));
    ASSERT_TRUE(c.read());
    // The port was chosen when the broker first started, and clients rely on it staying the same.
    EXPECT_EQ(port_, broker_.restart());
    EXPECT_EQ(port_, broker_.port());
    EXPECT_TRUE(c.waitEof()) << "connections end with the restart";
    RawClient c2(port_);
    ASSERT_TRUE(c2.connected());
    // Sessions don't survive the restart as topics do, so the new connection logs in again.
    c2.login("joe");
    c2.invoke("2", "get", keyQos("", "<key oid='kept'/>"));
    auto m = c2.read();
    ASSERT_TRUE(m);
    EXPECT_EQ("1", texts(m->payload).at(3)) << "topics survive a restart";
    // One login before and one after: the counters run on across the restart.
    EXPECT_EQ(2u, broker_.count(Counter::Logins));
    broker_.stop();
    EXPECT_FALSE(broker_.running());
    broker_.stop();  // harmless
    RawClient none(port_);
    EXPECT_FALSE(none.connected());
}

TEST_F(BrokerTest, ServesManyClientsAtOnce) {
    // 16 clients with 50 publishes each must give 800 answers. With t % 4 they share 4 topics, so
    // four clients write to each one at the same time.
    constexpr int kClients = 16, kPublishes = 50;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        // t is copied because the loop changes it. The rest is captured by reference, which holds
        // since all threads are joined before the function returns.
        threads.emplace_back([&, t] {
            RawClient c(port_);
            c.login("c" + std::to_string(t));
            for (int i = 0; i < kPublishes; ++i) {
                // Ids start at 2, as the login has used "1".
                c.invoke(std::to_string(i + 2), "publish",
                         rawUnit("", "<key oid='k" + std::to_string(t % 4) + "'/>", "x"));
                auto m = c.read();
                if (m && m->type == 'R' && m->id == std::to_string(i + 2)) ++answered;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(kClients * kPublishes, answered.load());
    EXPECT_EQ(static_cast<uint64_t>(kClients * kPublishes), broker_.count(Counter::Publishes));
    EXPECT_EQ(4u, broker_.topics().size());
}

// Publishers, answering subscribers, broker pings and a restart all at once: nothing is lost
// before the restart, and the broker stays usable after it (a race detector run is the point).
TEST_F(BrokerTest, ConcurrentTrafficAndRestart) {
    // Each of the 4 * 100 publishes goes to 4 subscribers, which makes 1600 updates to be sent and
    // answered.
    constexpr int kSubscribers = 4, kPublishers = 4, kPublishes = 100;
    std::vector<std::unique_ptr<RawClient>> subs;
    for (int i = 0; i < kSubscribers; ++i) {
        subs.push_back(std::make_unique<RawClient>(port_));
        subs.back()->login("sub");
        subs.back()->invoke("2", "subscribe", keyQos("", "<key oid='hot'/>"));
        ASSERT_TRUE(subs.back()->read());
    }
    std::atomic<int> updates{0};
    std::vector<std::thread> readers;
    for (auto &sub : subs) {
        // Copies the pointer, as the loop variable refers to another element in the next round.
        // subs outlives the threads, which are joined below.
        readers.emplace_back([&, c = sub.get()] {
            // Until the restart ends the connection; the bound only stops a broker that hangs.
            while (auto m = c->read(60000)) {
                if (m->type != 'I') continue;
                // Broker pings are answered too, but not counted as updates.
                if (m->method == "update") ++updates;
                // The restart may end the connection under this answer: no assertion on the write.
                std::string answer = rawFrame('R', m->id, m->method, m->sid, rawUnit("<qos/>", "", ""));
                // The raw send() returns an error once the connection is gone, and the reader then
                // simply ends.
                if (::send(c->fd(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            }
        });
    }
    // Started after the subscriptions, whose answers are read with a plain read() that a ping
    // could get in front of.
    broker_.setPingInterval(5);
    std::atomic<int> answered{0};
    std::vector<std::thread> pubs;
    for (int p = 0; p < kPublishers; ++p) {
        pubs.emplace_back([&] {
            RawClient c(port_);
            c.login("pub");
            for (int i = 0; i < kPublishes; ++i) {
                c.invoke(std::to_string(i + 2), "publish",
                         rawUnit("", "<key oid='hot'/>", std::to_string(i)));
                // Skips the pings that reach the publisher in between. They stay unanswered here,
                // which must not hold up its publishes.
                if (auto m = c.readUntil('R', "publish", 30000)) ++answered;
            }
        });
    }
    for (auto &t : pubs) t.join();
    EXPECT_EQ(kPublishers * kPublishes, answered.load());
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, kSubscribers * kPublishers * kPublishes, 60s));
    // Each reader counts an update before answering it, so once all 1600 answers have been seen
    // this number is complete.
    EXPECT_EQ(kSubscribers * kPublishers * kPublishes, updates.load());
    // The traffic may end before the first ping is answered: wait for one rather than read the count.
    EXPECT_TRUE(broker_.waitFor(Counter::PingAnswers, 1, 60s));
    broker_.restart();
    for (auto &t : readers) t.join();  // their connections ended with the restart
    RawClient after(port_);
    after.login("after");
    after.invoke("2", "ping", "");
    // The restart leaves room for a ping to arrive ahead of the answer, so the answer is searched
    // for rather than expected first.
    EXPECT_TRUE(after.readUntil('R', "ping", 30000));
}

TEST_F(BrokerTest, StopEndsBlockedClientsQuickly) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->login("c");
    }
    // 15 bytes end just before the version, which leaves the broker waiting for the rest of the
    // frame when stop() is called.
    clients[0]->send(rawFrame('I', "9", "publish", clients[0]->secret, "").substr(0, 15));  // half a frame
    ASSERT_TRUE(broker_.waitFor(Counter::Logins, 5));
    auto t0 = std::chrono::steady_clock::now();
    broker_.stop();
    // A generous bound: it is there to catch a stop that waits for idle clients or for the missing
    // half of the frame.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    for (auto &c : clients) EXPECT_TRUE(c->waitEof());
}

}  // namespace
