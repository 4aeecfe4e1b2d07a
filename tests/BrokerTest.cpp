// The stand-in broker, driven by a raw-socket client written here (not the library and not the
// broker's own framing), so that its bytes on the wire are checked independently.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/Broker.h"
#include "broker/Wire.h"

using namespace std::chrono_literals;
using qvbroker::Broker;
using qvbroker::Counter;

namespace {

// --- the test's own framing --------------------------------------------------------------------

// Bytes written with '|' for each zero byte.
std::string Z(const char *text) {
    std::string s = text;
    for (char &c : s)
        if (c == '|') c = '\0';
    return s;
}

std::string rawFrame(char type, const std::string &id, const std::string &method, const std::string &sid,
                     const std::string &payload) {
    std::string body;
    body += '\0';
    body += '\0';
    body += type;
    body += '\0';
    body += '\0';
    body += '1';
    body += id + '\0' + method + '\0' + sid + '\0' + std::to_string(payload.size()) + '\0' + payload;
    std::string len = std::to_string(body.size() + 10);
    return std::string(10 - len.size(), ' ') + len + body;
}

std::string rawUnit(const std::string &qos, const std::string &key, const std::string &content) {
    return qos + '\0' + key + '\0' + std::to_string(content.size()) + '\0' + content;
}

std::string keyQos(const std::string &qos, const std::string &key) {
    return qos + '\0' + key + '\0';
}

struct Msg {
    char type = 0;
    std::string id, method, sid, payload, raw;
};

// Texts of a payload split at zero bytes (the QoS texts of a QoS array are every third one).
std::vector<std::string> texts(const std::string &p) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < p.size()) {
        size_t z = p.find('\0', start);
        if (z == std::string::npos) z = p.size();
        out.push_back(p.substr(start, z - start));
        start = z + 1;
    }
    return out;
}

std::string between(const std::string &s, const std::string &a, const std::string &b) {
    size_t p = s.find(a);
    if (p == std::string::npos) return "";
    p += a.size();
    size_t q = s.find(b, p);
    return q == std::string::npos ? "" : s.substr(p, q - p);
}

class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    uint16_t localPort() const {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        return ntohs(a.sin_port);
    }

    void send(const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    void invoke(const std::string &id, const std::string &method, const std::string &payload) {
        send(rawFrame('I', id, method, secret, payload));
    }

    // Exactly n bytes, or fewer when the stream ends or nothing arrives in time.
    std::string readBytes(size_t n, int timeoutMs = 5000) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char buf[65536];
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                eof_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    std::optional<Msg> read(int timeoutMs = 5000) {
        std::string len = readBytes(10, timeoutMs);
        if (len.size() < 10) return std::nullopt;
        size_t total = std::stoul(len.substr(len.find_first_not_of(' ')));
        std::string rest = readBytes(total - 10, timeoutMs);
        if (rest.size() != total - 10) return std::nullopt;
        Msg m;
        m.raw = len + rest;
        m.type = rest[2];
        size_t pos = 6;
        auto take = [&] {
            size_t z = rest.find('\0', pos);
            std::string t = rest.substr(pos, z - pos);
            pos = z + 1;
            return t;
        };
        m.id = take();
        m.method = take();
        m.sid = take();
        std::string dataLen = take();
        m.payload = rest.substr(pos);
        EXPECT_EQ(std::to_string(m.payload.size()), dataLen) << "payload length text";
        return m;
    }

    // Reads frames until one of the method arrives (answers and callbacks may interleave).
    std::optional<Msg> readUntil(char type, const std::string &method, int timeoutMs = 5000) {
        for (int i = 0; i < 100; ++i) {
            auto m = read(timeoutMs);
            if (!m) return std::nullopt;
            if (m->type == type && m->method == method) return m;
            skipped.push_back(*m);
        }
        return std::nullopt;
    }

    // Waits for the peer to close; true when the stream ended.
    bool waitEof(int timeoutMs = 5000) {
        std::string junk = readBytes(1 << 20, timeoutMs);
        return eof_;
    }

    // Logs in as `name`; returns the connect answer and remembers the secret.
    Msg login(const std::string &name, const std::string &extraQos = "") {
        invoke("1", "connect",
               "<qos><securityService type='htpasswd' version='1.0'><user>" + name +
                   "</user><passwd>pw</passwd></securityService>" + extraQos + "</qos>");
        auto m = read();
        EXPECT_TRUE(m.has_value());
        if (!m) return Msg();
        EXPECT_EQ('R', m->type) << m->payload;
        secret = between(m->payload, "sessionId='", "'");
        return *m;
    }

    std::string secret;
    std::vector<Msg> skipped;

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
};

class BrokerTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = broker_.start(); }
    Broker broker_;
    uint16_t port_ = 0;
};

// --- framing ------------------------------------------------------------------------------------

TEST(BrokerWire, EncodesTheWorkedExampleAndUnits) {
    EXPECT_EQ(Z("        27||I||112|ping||0|"), qvbroker::encodeFrame('I', "12", "ping", "", ""));
    EXPECT_EQ(Z("||0|"), qvbroker::encodeUnit("", "", ""));
    EXPECT_EQ(Z("ec|msg|0|"), qvbroker::encodeException("ec", "msg"));
    EXPECT_EQ(Z("<q/>|<k/>|3|abc"), qvbroker::encodeUnit("<q/>", "<k/>", "abc"));
}

TEST(BrokerWire, DecodesOrRejectsFrames) {
    std::string good = rawFrame('R', "7", "publish", "s", "pay");
    struct Case {
        const char *name;
        std::string bytes;
        qvbroker::DecodeStatus status;
        const char *errorPart;
    } cases[] = {
        {"good", good, qvbroker::DecodeStatus::Ok, ""},
        {"short length field", good.substr(0, 9), qvbroker::DecodeStatus::NeedMore, ""},
        {"body missing", good.substr(0, 20), qvbroker::DecodeStatus::NeedMore, ""},
        {"length text", "  12x4" + good.substr(6), qvbroker::DecodeStatus::Malformed, "invalid length"},
        {"blank length", "          " + good.substr(10), qvbroker::DecodeStatus::Malformed, "invalid length"},
        {"length too small", "        11" + good.substr(10), qvbroker::DecodeStatus::Malformed, "shorter"},
        {"length above maximum", "    100000" + good.substr(10), qvbroker::DecodeStatus::Malformed,
         "maximum"},
        {"bad type", good.substr(0, 12) + "X" + good.substr(13), qvbroker::DecodeStatus::Malformed, "type"},
        {"bad version", good.substr(0, 15) + "2" + good.substr(16), qvbroker::DecodeStatus::Malformed,
         "version"},
        {"compressed", good.substr(0, 11) + "\x01" + good.substr(12), qvbroker::DecodeStatus::Malformed,
         "compression"},
        {"unterminated texts", "        22" + Z("||I||") + "1abcdef", qvbroker::DecodeStatus::Malformed,
         "not terminated"},
        {"data length mismatch", rawFrame('I', "1", "ping", "", "ab").replace(24, 1, "3"),
         qvbroker::DecodeStatus::Malformed, "does not match"},
    };
    for (const Case &c : cases) {
        qvbroker::DecodedFrame f;
        std::string error;
        EXPECT_EQ(c.status, qvbroker::decodeFrame(c.bytes.data(), c.bytes.size(), 1000, f, error)) << c.name;
        EXPECT_NE(std::string::npos, error.find(c.errorPart)) << c.name << ": " << error;
    }
    qvbroker::DecodedFrame f;
    std::string error;
    ASSERT_EQ(qvbroker::DecodeStatus::Ok, qvbroker::decodeFrame(good.data(), good.size(), 1000, f, error));
    EXPECT_EQ('R', f.type);
    EXPECT_EQ("7", f.requestId);
    EXPECT_EQ("publish", f.method);
    EXPECT_EQ("s", f.sessionId);
    EXPECT_EQ("pay", f.payload);
    EXPECT_EQ(good.size(), f.frameSize);
}

TEST(BrokerWire, ParsesUnitsStrictly) {
    std::vector<qvbroker::Unit> units;
    ASSERT_TRUE(qvbroker::parseUnits(rawUnit("q1", "k1", "c1") + rawUnit("", "", ""), units));
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ("q1", units[0].qos);
    EXPECT_EQ("k1", units[0].key);
    EXPECT_EQ("c1", units[0].content);
    EXPECT_TRUE(qvbroker::parseUnits("", units));
    EXPECT_TRUE(units.empty());
    for (const std::string &bad : {Z("q|k|9|ab"), Z("q|k"), Z("q|k|x|")})
        EXPECT_FALSE(qvbroker::parseUnits(bad, units));
}

// --- logins and the session check ---------------------------------------------------------------

TEST_F(BrokerTest, ConnectAnswersSessionNameAndSecret) {
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    Msg m = c.login("joe");
    EXPECT_EQ("1", m.id);
    EXPECT_EQ("connect", m.method);
    EXPECT_EQ("/node/quelvar/client/joe/1", between(m.payload, "session name='", "'"));
    EXPECT_TRUE(std::regex_match(c.secret, std::regex("[0-9a-f]{32}"))) << c.secret;

    RawClient c2(port_);
    Msg m2 = c2.login("joe");
    EXPECT_EQ("/node/quelvar/client/joe/2", between(m2.payload, "session name='", "'"));
    EXPECT_NE(c.secret, c2.secret);

    auto s = broker_.lastSession();
    ASSERT_TRUE(s);
    EXPECT_EQ("joe", s->loginName);
    EXPECT_EQ(c2.secret, s->secretSessionId);
    EXPECT_TRUE(s->loggedIn);
    EXPECT_EQ(2u, broker_.count(Counter::Logins));
}

TEST_F(BrokerTest, LoginNameForms) {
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
    const std::string secret = c.secret;
    for (const std::string &sid : {std::string(), std::string("wrong"), secret.substr(1), secret}) {
        c.secret = sid;
        c.invoke("5", "ping", "<qos/>");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(sid == secret ? 'R' : 'E', r->type) << "sid '" << sid << "'";
        EXPECT_EQ("5", r->id);
    }
    EXPECT_EQ(4u, broker_.count(Counter::SessionRejects));
}

TEST(BrokerUsers, UsersFileRefusesWrongLogins) {
    std::string path = ::testing::TempDir() + "broker_users_test.txt";
    {
        std::ofstream out(path);
        out << "# test users\njoe:secret1\n\nann:a:b\n";
    }
    qvbroker::Options o;
    o.usersFile = path;
    Broker broker(o);
    uint16_t port = broker.start();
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
            EXPECT_EQ(std::string::npos, m->payload.find(k.password[0] ? k.password : "\x01"));
        }
    }
    EXPECT_EQ(4u, broker.count(Counter::LoginsRefused));
    std::remove(path.c_str());
}

// --- the invocations' answers ------------------------------------------------------------------

TEST_F(BrokerTest, AnswersEachInvocation) {
    RawClient c(port_);
    c.login("joe");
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
            ASSERT_EQ(3u, t.size()) << k.method;
            EXPECT_EQ("user.illegalArgument", t[0]);
            EXPECT_EQ("0", t[2]);
            shown = t[1];
        }
        for (char &ch : shown)
            if (ch == '\0') ch = '|';
        EXPECT_TRUE(std::regex_match(shown, k.answer))
            << k.method << " answered " << m->type << " '" << shown << "'";
    }
    c.invoke("99", "disconnect", "<qos/>");
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ('R', m->type);
    EXPECT_TRUE(c.waitEof());
    EXPECT_TRUE(broker_.waitFor(Counter::ConnectionsClosed, 1));
    EXPECT_FALSE(broker_.lastSession()->loggedIn);
}

TEST_F(BrokerTest, RecordsWhatTheClientSent) {
    RawClient c(port_);
    c.login("joe");
    c.invoke("2", "publish", rawUnit("<qos/>", "<key oid='x'/>", std::string("a\0b", 3)));
    ASSERT_TRUE(c.read());
    auto f = broker_.lastFrame("publish");
    ASSERT_TRUE(f);
    EXPECT_EQ('I', f->type);
    EXPECT_EQ("2", f->requestId);
    EXPECT_EQ(c.secret, f->sessionId);
    EXPECT_EQ(rawUnit("<qos/>", "<key oid='x'/>", std::string("a\0b", 3)), f->payload);
    EXPECT_FALSE(f->udp);
    auto all = broker_.frames(f->session);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ("connect", all[0].method);
    EXPECT_NE(std::string::npos, all[0].payload.find("<user>joe</user>"));
    EXPECT_EQ(1u, broker_.session(f->session)->invocations.at("publish"));
    EXPECT_EQ(1u, broker_.session(f->session)->count(Counter::Publishes));

    qvbroker::Options o;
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
    small.resetStats();
    EXPECT_EQ(0u, small.count(Counter::FramesIn));
    EXPECT_TRUE(small.frames(small.lastSession()->id).empty());
}

// --- updates -----------------------------------------------------------------------------------

TEST_F(BrokerTest, FansOutUpdatesAndCountsTheAnswers) {
    constexpr int kSubscribers = 3;
    std::vector<std::unique_ptr<RawClient>> subs;
    for (int i = 0; i < kSubscribers; ++i) {
        subs.push_back(std::make_unique<RawClient>(port_));
        subs.back()->login("sub" + std::to_string(i),
                           "<callback type='SOCKET' sessionId='cbSid'>socket://127.0.0.1:" +
                               std::to_string(subs.back()->localPort()) + "</callback>");
        subs.back()->invoke("2", "subscribe", keyQos("", "<key oid='news'/>"));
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
        ASSERT_EQ(4u, t.size());
        EXPECT_EQ("<key oid='news'/>", t[1]);
        EXPECT_EQ("8", t[2]);
        EXPECT_EQ("breaking", t[3]);
        EXPECT_NE(std::string::npos, t[0].find("<sender>/node/quelvar/client/pub/1</sender>")) << t[0];
        EXPECT_NE(std::string::npos,
                  t[0].find("<subscriptionId>__subId:" + std::to_string(i + 1) + "</subscriptionId>"));
        EXPECT_NE(std::string::npos, t[0].find("<rcvTimestamp nanos='"));
        EXPECT_NE(std::string::npos, t[0].find("<clientProperty name=\"n\" type=\"int\">7</clientProperty>"))
            << t[0];
        if (i == 0)
            subs[i]->send(rawFrame('E', u->id, "update", u->sid, rawUnit("user.update.error", "", "no")));
        else
            subs[i]->send(rawFrame('R', u->id, "update", u->sid, rawUnit("<qos/>", "", "")));
    }
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, kSubscribers - 1));
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateExceptions, 1));
    EXPECT_EQ(static_cast<uint64_t>(kSubscribers), broker_.count(Counter::UpdatesSent));
    EXPECT_EQ(1u, broker_.session(1)->count(Counter::UpdateExceptions));
}

TEST_F(BrokerTest, SubscribeOptionsInitialUpdateAndOneway) {
    RawClient pub(port_);
    pub.login("pub");
    pub.invoke("2", "publish", rawUnit("", "<key oid='t'/>", "v1"));
    ASSERT_TRUE(pub.read());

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
    std::string current = "v1";
    for (const Case &k : cases) {
        RawClient sub(port_);
        sub.login("sub");
        sub.invoke("2", "subscribe", keyQos(k.qos, "<key oid='t'/>"));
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
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendUdp = [&](const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  sendto(udp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
    };
    sendUdp(rawFrame('I', "2", "publishOneway", pub.secret, rawUnit("", "<key oid='u'/>", "over udp")));
    auto u = sub.read();
    ASSERT_TRUE(u);
    EXPECT_EQ("over udp", texts(u->payload).at(3));
    EXPECT_NE(std::string::npos, texts(u->payload).at(0).find("client/pub/1"));
    auto f = broker_.lastFrame("publishOneway");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->udp);
    EXPECT_EQ(broker_.lastSession()->id, f->session);

    sendUdp(rawFrame('I', "3", "publishOneway", "not-a-session", rawUnit("", "<key oid='u'/>", "x")));
    EXPECT_TRUE(broker_.waitFor(Counter::SessionRejects, 1));
    std::string good = rawFrame('I', "4", "publishOneway", pub.secret, rawUnit("", "<key oid='u'/>", "x"));
    sendUdp(good.substr(0, good.size() - 1));  // datagram shorter than its length field
    EXPECT_TRUE(broker_.waitFor(Counter::MalformedFrames, 1));
    EXPECT_EQ(1u, broker_.count(Counter::PublishOneways));
    EXPECT_FALSE(pub.read(100)) << "publishOneway is never answered";
    ::close(udp);

    pub.invoke("5", "publishOneway", rawUnit("", "<key oid='u'/>", "over tcp"));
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
    broker_.setPingInterval(30);
    for (int i = 0; i < 3; ++i) {
        auto p = c.read();
        ASSERT_TRUE(p);
        EXPECT_EQ('I', p->type);
        EXPECT_EQ("ping", p->method);
        EXPECT_EQ("cb", p->sid);
        EXPECT_EQ(rawUnit("<qos/>", "", ""), p->payload);
        c.send(rawFrame('R', p->id, "ping", p->sid, rawUnit("<qos/>", "", "")));
    }
    broker_.setPingInterval(0);
    EXPECT_TRUE(broker_.waitFor(Counter::PingAnswers, 3));
    EXPECT_FALSE(idle.read(50));
    uint64_t sent = broker_.count(Counter::PingsSent);
    EXPECT_EQ(1, broker_.pingAll());
    EXPECT_EQ(sent + 1, broker_.count(Counter::PingsSent));
}

TEST_F(BrokerTest, CallbacksGoToTheClientsOwnListener) {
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
    c.login("own", "<queue relating='callback'><callback type='SOCKET' sessionId='x'>  " + url +
                       "  </callback></queue>");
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
    EXPECT_EQ("publish", ans->method) << "the update does not travel on the client's connection";

    char buf[4096];
    std::string got;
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
    ASSERT_EQ(static_cast<ssize_t>(reply.size()), send(cb, reply.data(), reply.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, 1));
    auto f = broker_.lastFrame("update");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->callbackLink);

    // Logging out closes the link.
    c.invoke("4", "disconnect", "");
    ASSERT_TRUE(c.read());
    pollfd q{cb, POLLIN, 0};
    ASSERT_EQ(1, poll(&q, 1, 5000));
    EXPECT_EQ(0, recv(cb, buf, sizeof buf, 0));
    ::close(cb);
    ::close(lfd);

    // A callback address nobody listens on makes the login fail.
    RawClient c2(port_);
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
    Msg fresh = c.login("joe");
    EXPECT_EQ("/node/quelvar/client/joe/2", between(fresh.payload, "session name='", "'"));
    EXPECT_NE(secret, c.secret);
    RawClient pub(port_);
    pub.login("pub");
    pub.invoke("2", "publish", rawUnit("", "<key oid='r'/>", "x"));
    ASSERT_TRUE(pub.read());
    EXPECT_FALSE(c.read(100)) << "the old session's subscription ended with it";
    const std::string newSecret = c.secret;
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

    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    pub.invoke("2", "publish", rawUnit("", "<key oid='big'/>", big));
    ASSERT_TRUE(pub.read());
    auto u = sub.read();
    ASSERT_TRUE(u);
    std::string expectedTail =
        "<key oid='big'/>" + std::string(1, '\0') + std::to_string(big.size()) + '\0' + big;
    ASSERT_GE(u->payload.size(), expectedTail.size());
    EXPECT_TRUE(
        u->payload.compare(u->payload.size() - expectedTail.size(), expectedTail.size(), expectedTail) == 0)
        << "content arrives intact";

    // Many publishes in one write: answers in request order, updates in publish order.
    constexpr int kBurst = 200;
    std::string burst;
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
    EXPECT_EQ(static_cast<size_t>(kBurst / 2 + 1), broker_.topics().size())
        << "keys without oid get their own";
}

// The program prints its port on the first line and stops on SIGTERM.
TEST(BrokerProgram, PrintsThePortAndStopsOnSigterm) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    std::string program = dir + "/../tools/broker/quelvar-broker";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << program;
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), "quelvar-broker", "--port", "0", "--quiet", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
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
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(c.waitEof());
}

TEST_F(BrokerTest, RestartsOnTheSamePort) {
    RawClient c(port_);
    c.login("joe");
    c.invoke("2", "publish", rawUnit("", "<key oid='kept'/>", "1"));
    ASSERT_TRUE(c.read());
    EXPECT_EQ(port_, broker_.restart());
    EXPECT_EQ(port_, broker_.port());
    EXPECT_TRUE(c.waitEof()) << "connections end with the restart";
    RawClient c2(port_);
    ASSERT_TRUE(c2.connected());
    c2.login("joe");
    c2.invoke("2", "get", keyQos("", "<key oid='kept'/>"));
    auto m = c2.read();
    ASSERT_TRUE(m);
    EXPECT_EQ("1", texts(m->payload).at(3)) << "topics survive a restart";
    EXPECT_EQ(2u, broker_.count(Counter::Logins));
    broker_.stop();
    EXPECT_FALSE(broker_.running());
    broker_.stop();  // harmless
    RawClient none(port_);
    EXPECT_FALSE(none.connected());
}

TEST_F(BrokerTest, ServesManyClientsAtOnce) {
    constexpr int kClients = 16, kPublishes = 50;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            RawClient c(port_);
            c.login("c" + std::to_string(t));
            for (int i = 0; i < kPublishes; ++i) {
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
        readers.emplace_back([&, c = sub.get()] {
            while (auto m = c->read(3000)) {
                if (m->type != 'I') continue;
                if (m->method == "update") ++updates;
                // The restart may end the connection under this answer: no assertion on the write.
                std::string answer = rawFrame('R', m->id, m->method, m->sid, rawUnit("<qos/>", "", ""));
                if (::send(c->fd(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            }
        });
    }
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
                if (auto m = c.readUntil('R', "publish")) ++answered;
            }
        });
    }
    for (auto &t : pubs) t.join();
    EXPECT_EQ(kPublishers * kPublishes, answered.load());
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, kSubscribers * kPublishers * kPublishes));
    EXPECT_EQ(kSubscribers * kPublishers * kPublishes, updates.load());
    EXPECT_GT(broker_.count(Counter::PingAnswers), 0u);
    broker_.restart();
    for (auto &t : readers) t.join();  // their connections ended with the restart
    RawClient after(port_);
    after.login("after");
    after.invoke("2", "ping", "");
    EXPECT_TRUE(after.readUntil('R', "ping"));
}

TEST_F(BrokerTest, StopEndsBlockedClientsQuickly) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->login("c");
    }
    clients[0]->send(rawFrame('I', "9", "publish", clients[0]->secret, "").substr(0, 15));  // half a frame
    ASSERT_TRUE(broker_.waitFor(Counter::Logins, 5));
    auto t0 = std::chrono::steady_clock::now();
    broker_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    for (auto &c : clients) EXPECT_TRUE(c->waitEof());
}

// --- malformed input from clients ---------------------------------------------------------------

TEST(BrokerMalformedInput, ClosesTheConnectionAndGoesOn) {
    qvbroker::Options o;
    o.maxMessageSize = 1000;
    Broker broker(o);
    uint16_t port = broker.start();
    std::string ping = rawFrame('I', "1", "ping", "", "");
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
    uint64_t n = 0;
    for (const Case &k : cases) {
        RawClient c(port);
        c.send(k.bytes);
        EXPECT_TRUE(c.waitEof()) << k.name;
        EXPECT_TRUE(broker.waitFor(Counter::MalformedFrames, ++n)) << k.name;
    }
    RawClient fine(port);
    fine.login("after");
    EXPECT_FALSE(fine.secret.empty());
}

// --- fault injection ---------------------------------------------------------------------------

TEST_F(BrokerTest, DelaysAnswers) {
    RawClient c(port_);
    c.login("joe");
    broker_.setAnswerDelay(1000ms);
    c.invoke("2", "ping", "");
    c.invoke("3", "ping", "");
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

TEST_F(BrokerTest, ReversesTwoOutstandingAnswers) {
    RawClient c(port_);
    c.login("joe");
    broker_.reverseNextTwoAnswers();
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

TEST_F(BrokerTest, ClosesAfterFramesAndMidFrame) {
    broker_.closeAfterFrames(2);
    {
        RawClient c(port_);
        c.login("joe");
        c.invoke("2", "ping", "");
        EXPECT_FALSE(c.read(2000)) << "the second frame is not answered";
        EXPECT_TRUE(c.waitEof());
    }
    broker_.closeAfterFrames(0);
    broker_.closeMidFrame("ping");
    RawClient c(port_);
    c.login("joe");
    c.invoke("2", "ping", "");
    std::string full = rawFrame('R', "2", "ping", c.secret, "<qos><state id='OK'/></qos>");
    std::string got = c.readBytes(full.size(), 5000);
    EXPECT_EQ(full.substr(0, full.size() / 2), got);
    EXPECT_TRUE(c.waitEof());
    EXPECT_EQ(2u, broker_.count(Counter::FaultsApplied));
}

TEST_F(BrokerTest, SendsMalformedAnswers) {
    using qvbroker::Malformed;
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
        broker_.sendMalformed(k.kind, "ping");
        c.invoke("2", "ping", "");
        std::string good = rawFrame('R', "2", "ping", c.secret, "<qos><state id='OK'/></qos>");
        std::string expected;
        switch (k.kind) {
            case Malformed::LengthNotNumber:
                expected = "12ab      ";
                break;
            case Malformed::LengthTooSmall:
                expected = "         5";
                break;
            case Malformed::LengthTooLarge:
                expected = "1000000001";
                break;
            case Malformed::BadType:
                expected = good.substr(0, 12) + "X" + good.substr(13);
                break;
            case Malformed::BadVersion:
                expected = good.substr(0, 15) + "2" + good.substr(16);
                break;
            case Malformed::Truncated:
                expected = std::string(10 - std::to_string(good.size() + 100).size(), ' ') +
                           std::to_string(good.size() + 100) + good.substr(10);
                break;
            case Malformed::PartialLength:
                expected = good.substr(0, 5);
                break;
            case Malformed::UnterminatedHeader:
                expected = Z("        18||R||117");
                break;
        }
        EXPECT_EQ(expected, c.readBytes(expected.size())) << k.name;
        if (k.closes) {
            EXPECT_TRUE(c.waitEof()) << k.name;
        }
        if (!k.closes) {
            c.invoke("3", "ping", "");
            auto m = c.read();
            ASSERT_TRUE(m) << k.name;
            EXPECT_EQ("3", m->id) << "one malformed answer, then normal ones";
        }
    }
}

TEST_F(BrokerTest, FailsMethodsAndOids) {
    RawClient c(port_);
    c.login("joe");
    broker_.failMethod("ping", "user.test", "ping refused", 1);
    broker_.failOid("bad", "resource.test", "topic refused");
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
            EXPECT_EQ(std::string(s.code) + '\0' +
                          (t.at(0) == "user.test" ? "ping refused" : "topic refused") + '\0' + "0" + '\0',
                      m->payload);
        }
    }
    EXPECT_EQ(std::vector<std::string>{"good"}, broker_.topics()) << "refused publishes store nothing";
}

TEST_F(BrokerTest, NeverAnswersAMethod) {
    RawClient c(port_);
    c.login("joe");
    broker_.neverAnswer("ping");
    c.invoke("2", "ping", "");
    c.invoke("3", "publish", rawUnit("", "<key oid='n'/>", "x"));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ("3", m->id);
    EXPECT_EQ(1u, broker_.count(Counter::ClientPings)) << "the ping was processed, only its answer dropped";
}

TEST_F(BrokerTest, RefusesConnections) {
    broker_.refuseConnections(true);
    RawClient refused(port_);
    EXPECT_FALSE(refused.connected());
    broker_.refuseConnections(false);
    RawClient ok(port_);
    ASSERT_TRUE(ok.connected());
    ok.login("joe");
    EXPECT_EQ(1u, broker_.count(Counter::Logins));
}

TEST_F(BrokerTest, ScriptedRepliesAndHook) {
    const std::string longId(255, 's');
    broker_.scriptReply("connect",
                        qvbroker::Reply::response("<qos><session name='/node/x/client/joe/1' sessionId='" +
                                                  longId + "'/></qos>"));
    broker_.scriptReply("ping", qvbroker::Reply::exception("user.scripted", "scripted"));
    broker_.scriptReply("ping", qvbroker::Reply::raw("raw bytes"));
    broker_.scriptReply("ping", qvbroker::Reply::none());
    RawClient c(port_);
    Msg m = c.login("joe");
    EXPECT_EQ("<qos><session name='/node/x/client/joe/1' sessionId='" + longId + "'/></qos>", m.payload);
    EXPECT_EQ(longId, c.secret);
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

    std::atomic<int> seen{0};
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
    broker_.clearFaults();
    c.invoke("8", "publish", rawUnit("", "<key oid='h'/>", "x"));
    auto q = c.read();
    ASSERT_TRUE(q);
    EXPECT_NE("hooked", q->payload);
}

TEST_F(BrokerTest, ServerSideCloseAndRawSends) {
    RawClient c(port_);
    c.login("joe");
    int id = broker_.lastSession()->id;
    std::string frame =
        qvbroker::encodeFrame('I', "77", "update", "", qvbroker::encodeUnit("<qos/>", "<key/>", "c"));
    EXPECT_TRUE(broker_.sendRaw(id, frame));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ("77", m->id);
    EXPECT_EQ("update", m->method);
    EXPECT_FALSE(broker_.sendRaw(999, frame));
    EXPECT_TRUE(broker_.closeSession(id));
    EXPECT_TRUE(c.waitEof());
    EXPECT_TRUE(broker_.waitUntil([&] { return !broker_.session(id)->open; }));
}

}  // namespace
