// SPDX-License-Identifier: Apache-2.0
// Hostile peers: the stand-in broker (in-process, port 0) sends bytes that break the wire format,
// in place of answers or as calls of its own, to the full client and to the blocking connection.
// The peer knows the secret session id and echoes it inside its garbage. For every mode:
// - no crash, and every waiting call ends with the error the mode calls for, long before the
//   test's generous bounds;
// - a connection that is given up logs exactly one ERROR line;
// - no fragment (6 characters) of the secret session id appears in any log line (at TRACE) or on standard
// output.

#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"

#include "CallbackServerUnparsed.h"
#include "broker/Broker.h"
#include "broker/Wire.h"
#include "client/QuelvarAccessUnparsedInternal.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using clienttest::LogCapture;
using qvbroker::Broker;
using qvbroker::Counter;
using qvbroker::encodeFrame;
using qvbroker::encodeUnit;
using qvbroker::Reply;

const std::string kSecret = "S3cr3tSess10nIdXYZ";
constexpr size_t kMaxMessageSize = 65536;  // the clients' setting in this suite

// What the client does with the peer's bytes.
enum class Outcome {
    Lost,      // the connection ends: every waiting call fails with "communication.noConnection"
    Dropped,   // a whole frame of unknown type naming the first call: that call fails with
               // "user.response", the connection stays
    Answered,  // the calls get their normal answers
    Ignored,   // nothing usable arrived: the calls keep waiting
};

struct Mode {
    const char *name;
    // The bytes the peer sends while the calls wait; ids are the waiting calls' request ids.
    std::function<std::string(const std::vector<std::string> &ids)> bytes;
    Outcome outcome;
    bool drip;        // sent one byte at a time, a millisecond apart
    bool closeAfter;  // the peer closes the connection after its bytes
    bool plainToo;    // also run against the blocking connection (one waiting call)
};

std::string echo(int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += kSecret + std::string(1, '\0');
    return out;
}

std::string okAnswer(const std::string &id) {
    return encodeFrame('R', id, "publish", kSecret,
                       qvbroker::encodeQosArray({"<qos><state id='OK'/></qos>"}));
}

std::string withLengthField(std::string frame, size_t total) {
    std::string field = std::to_string(total);
    field.insert(0, 10 - field.size(), ' ');
    frame.replace(0, 10, field);
    return frame;
}

// A frame whose length field matches its bytes, with texts chosen by the caller.
std::string rawFrame(char type, const std::string &texts) {
    std::string body = std::string("\0\0", 2) + type + std::string("\0\0", 2) + "1" + texts;
    return withLengthField(std::string(10, ' ') + body, body.size() + 10);
}

std::vector<Mode> modes() {
    return {
        {"LengthNotNumber", [](auto &) { return "12ab      " + echo(4); }, Outcome::Lost, false, false, true},
        {"LengthOfSpaces", [](auto &) { return std::string(10, ' ') + echo(4); }, Outcome::Lost, false, false,
         true},
        {"LengthWithSign", [](auto &) { return "       -27" + echo(4); }, Outcome::Lost, false, false, true},
        {"LengthTooSmall", [](auto &) { return "         5" + echo(4); }, Outcome::Lost, false, false, true},
        {"LengthTooLarge", [](auto &) { return "1000000001" + echo(4); }, Outcome::Lost, false, false, true},
        {"LengthAboveMaxMessageSize",
         [](auto &ids) {
             return encodeFrame('R', ids[0], "publish", kSecret, std::string(kMaxMessageSize + 10, 'q'));
         },
         Outcome::Lost, false, false, true},
        // The reproduction of a leak: a length field 12 bytes short, then the secret over and over.
        {"LengthUnderstated",
         [](auto &ids) {
             std::string f = okAnswer(ids[0]);
             return withLengthField(f, f.size() - 12) + echo(8);
         },
         Outcome::Lost, false, false, true},
        {"LengthOverstatedThenClose",
         [](auto &ids) {
             std::string f = okAnswer(ids[0]);
             return withLengthField(f, f.size() + 40);
         },
         Outcome::Lost, false, true, true},
        {"HeaderTextsNotTerminated", [](auto &) { return rawFrame('R', kSecret + kSecret); }, Outcome::Lost,
         false, false, true},
        {"PayloadLengthTextContradictsPayload",
         [](auto &ids) {
             return rawFrame('R', ids[0] + std::string(1, '\0') + "publish" + std::string(1, '\0') + kSecret +
                                      std::string(1, '\0') + "999" + std::string(1, '\0') + kSecret);
         },
         Outcome::Lost, false, false, true},
        {"PartialLengthThenClose", [](auto &) { return std::string("   12"); }, Outcome::Lost, false, true,
         true},
        {"CloseMidFrame",
         [](auto &ids) {
             std::string f = okAnswer(ids[0]);
             return f.substr(0, f.size() / 2);
         },
         Outcome::Lost, false, true, true},
        {"UpdateWithContentPastItsEnd",
         [](auto &) {
             std::string unit = encodeUnit("<qos/>", "<key oid='u'/>", kSecret);
             unit.replace(unit.find("18"), 2, "99");
             return encodeFrame('I', "77", "update", kSecret, unit);
         },
         Outcome::Lost, false, false, false},
        {"SlowDripAnswers",
         [](auto &ids) {
             std::string all;
             for (auto &id : ids) all += okAnswer(id);
             return all;
         },
         Outcome::Answered, true, false, true},
        {"SlowDripBadLength", [](auto &) { return "abcdefghij" + echo(2); }, Outcome::Lost, true, false,
         true},
        {"UnknownTypeEchoingTheSecret",
         [](auto &ids) { return encodeFrame('X', ids[0], "publish", kSecret, echo(2)); }, Outcome::Dropped,
         false, false, true},
        {"AnswerWithTheSecretAsRequestId", [](auto &) { return okAnswer(kSecret); }, Outcome::Ignored, false,
         false, true},
        {"CallWithTheSecretAsMethod",
         [](auto &) {
             return encodeFrame('I', "78", kSecret.substr(0, 19), kSecret, encodeUnit("<qos/>", "", ""));
         },
         Outcome::Ignored, false, false, true},
        {"CallWithTheSecretAsRequestId",
         [](auto &) {
             return encodeFrame('I', kSecret, "nosuchcall", kSecret, encodeUnit("<qos/>", "", ""));
         },
         Outcome::Ignored, false, false, false},
    };
}

// Every 6 character window of the secret (shorter ones occur in ordinary words).
bool showsSecret(const std::string &text) {
    for (size_t i = 0; i + 6 <= kSecret.size(); ++i)
        if (text.find(kSecret.substr(i, 6)) != std::string::npos) return true;
    return false;
}

void expectNoSecret(LogCapture &log, const std::string &out) {
    std::lock_guard<std::mutex> lock(log.mutex);
    for (auto &line : log.lines) EXPECT_FALSE(showsSecret(line.second)) << line.second;
    EXPECT_FALSE(showsSecret(out)) << out;
}

int errorLines(LogCapture &log) {
    std::lock_guard<std::mutex> lock(log.mutex);
    int n = 0;
    for (auto &line : log.lines) n += line.first == QUELVAR_LOG_ERROR ? 1 : 0;
    return n;
}

std::string errorText(LogCapture &log) {
    std::lock_guard<std::mutex> lock(log.mutex);
    std::string all;
    for (auto &line : log.lines)
        if (line.first == QUELVAR_LOG_ERROR) all += line.second + "\n";
    return all;
}

// Standard output of the test's process while it lives; what was captured and not taken is handed
// on to standard error (gtest's own failure lines included), so that an early return loses nothing.
class StdoutCapture {
  public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) std::fputs(take().c_str(), stderr);
    }
    std::string take() {
        std::fflush(stdout);
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

  private:
    bool taken_ = false;
};

// Frees the client before the log capture it writes to goes away, on every way out of a test.
struct AccessGuard {
    QuelvarAccessUnparsed *xa;
    ~AccessGuard() { freeQuelvarAccessUnparsed(xa); }
};

class HostilePeerTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        port_ = broker_.start();
        // The login answer makes kSecret the session's secret; the broker echoes it in every answer.
        broker_.scriptReply("connect", Reply::response("<qos><session name='/node/quelvar/client/hostile/1' "
                                                       "sessionId='" +
                                                       kSecret + "'/></qos>"));
    }

    std::vector<std::string> settings(const char *level = "TRACE") {
        std::vector<std::string> args = clienttest::connectionTo(port_);
        for (const char *a : {"-logLevel", level, "-dispatch/connection/plugin/socket/responseTimeout",
                              "30000", "-dispatch/connection/plugin/socket/maxMessageSize"})
            args.emplace_back(a);
        args.push_back(std::to_string(kMaxMessageSize));
        return args;
    }

    // Waits until the broker has n publishes and returns their request ids in arrival order.
    std::vector<std::string> waitingIds(size_t n) {
        EXPECT_TRUE(broker_.waitFor(Counter::Publishes, n));
        std::vector<std::string> ids;
        for (auto &f : broker_.recentFrames("publish")) ids.push_back(f.requestId);
        return ids;
    }

    void peerSends(const Mode &mode, const std::string &bytes) {
        const int session = broker_.lastSession()->id;
        if (mode.drip) {
            for (char c : bytes) {
                if (!broker_.sendRaw(session, std::string(1, c))) break;
                std::this_thread::sleep_for(1ms);
            }
        } else {
            EXPECT_TRUE(broker_.sendRaw(session, bytes));
        }
        if (mode.closeAfter) broker_.closeSession(session);
    }

    void runBlocking(const Mode &mode, const char *level);

    Broker broker_{clienttest::recordingBroker()};
    uint16_t port_ = 0;
};

using Call = std::future<std::pair<bool, QuelvarException>>;

TEST_P(HostilePeerTest, FullClient) {
    const Mode &mode = GetParam();
    broker_.neverAnswer("publish");
    clienttest::Args args("HostilePeerTest", settings());
    LogCapture log;
    AccessGuard guard{getQuelvarAccessUnparsed(args.argc(), args.argv())};
    QuelvarAccessUnparsed *xa = guard.xa;
    ASSERT_NE(xa, nullptr);
    xa->log = LogCapture::log;
    xa->logUserP = &log;
    QuelvarException ex;
    const std::string qos = clienttest::loginQos("hostile", "pw");
    char *answer = xa->connect(xa, qos.c_str(), nullptr, &ex);
    ASSERT_NE(answer, nullptr) << ex.errorCode << " " << ex.message;
    quelvarFree(answer);
    ASSERT_STREQ(xa->connectionP->secretSessionId, kSecret.c_str());
    StdoutCapture out;

    std::vector<Call> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [xa, i] {
            const std::string key = clienttest::keyOf("h" + std::to_string(i));
            const std::string content = "x";
            MsgUnit unit = clienttest::unitOf(key, content);
            QuelvarException e;
            char *ret = xa->publish(xa, &unit, &e);
            const bool ok = ret != nullptr;
            quelvarFree(ret);
            return std::make_pair(ok, e);
        }));
    }
    // Whatever happens below, no call is left waiting when the test ends.
    struct Ender {
        Broker &broker;
        std::vector<Call> &calls;
        ~Ender() {
            broker.closeAllConnections();
            for (Call &c : calls)
                if (c.valid()) c.wait();
        }
    } ender{broker_, calls};
    const std::vector<std::string> ids = waitingIds(3);
    ASSERT_EQ(ids.size(), 3u);
    const int errorsBefore = errorLines(log);
    peerSends(mode, mode.bytes(ids));

    std::vector<std::pair<bool, QuelvarException>> results;  // of the calls that have ended
    auto collect = [&](size_t atLeast) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (results.size() < atLeast && std::chrono::steady_clock::now() < end) {
            for (Call &c : calls)
                if (c.valid() && c.wait_for(1ms) == std::future_status::ready) results.push_back(c.get());
        }
        return results.size() >= atLeast;
    };
    switch (mode.outcome) {
        case Outcome::Lost:
            ASSERT_TRUE(collect(3));
            for (auto &r : results) {
                EXPECT_FALSE(r.first);
                EXPECT_STREQ(r.second.errorCode, "communication.noConnection") << r.second.message;
            }
            EXPECT_TRUE(clienttest::waitUntil([&] { return !xa->isConnected(xa); }));
            EXPECT_EQ(errorLines(log) - errorsBefore, 1) << errorText(log);
            break;
        case Outcome::Answered:
            ASSERT_TRUE(collect(3));
            for (auto &r : results) EXPECT_TRUE(r.first) << r.second.errorCode << " " << r.second.message;
            EXPECT_TRUE(xa->isConnected(xa));
            break;
        case Outcome::Dropped:
            // The call whose id the frame names learns at once; the others keep waiting.
            ASSERT_TRUE(collect(1));
            EXPECT_FALSE(results[0].first);
            EXPECT_STREQ(results[0].second.errorCode, "user.response");
            EXPECT_NE(std::strstr(results[0].second.message, "unknown type"), nullptr)
                << results[0].second.message;
            EXPECT_TRUE(xa->isConnected(xa));
            break;
        case Outcome::Ignored:
            // A ping after the garbage is answered: everything before it has been dealt with.
            clienttest::pingBarrier(broker_);
            EXPECT_TRUE(xa->isConnected(xa));
            break;
    }
    // Calls still waiting end with the connection.
    const size_t ended = results.size();
    for (Call &c : calls)
        if (c.valid()) {
            EXPECT_EQ(c.wait_for(0ms), std::future_status::timeout) << "a call ended early";
        }
    broker_.closeAllConnections();
    ASSERT_TRUE(collect(3));
    for (size_t i = ended; i < results.size(); ++i)
        EXPECT_STREQ(results[i].second.errorCode, "communication.noConnection");
    freeQuelvarAccessUnparsed(xa);
    guard.xa = nullptr;
    expectNoSecret(log, out.take());
}

struct ConnDeleter {
    void operator()(QuelvarConnectionUnparsed *c) const { freeQuelvarConnectionUnparsed(&c); }
};

// One publish of the blocking connection at the log level given while the peer sends its bytes.
void HostilePeerTest::runBlocking(const Mode &mode, const char *level) {
    broker_.neverAnswer("publish");
    clienttest::Args args("HostilePeerTest", settings(level));
    LogCapture log;
    std::unique_ptr<QuelvarConnectionUnparsed, ConnDeleter> conn(
        getQuelvarConnectionUnparsed(args.argc(), args.argv()));
    ASSERT_NE(conn, nullptr);
    QuelvarConnectionUnparsed *c = conn.get();
    c->log = LogCapture::log;
    c->logUserP = &log;
    QuelvarException ex;
    const std::string qos = clienttest::loginQos("hostile", "pw");
    char *answer = c->connect(c, qos.c_str(), &ex);
    ASSERT_NE(answer, nullptr) << ex.errorCode << " " << ex.message;
    quelvarFree(answer);
    ASSERT_STREQ(c->secretSessionId, kSecret.c_str());
    StdoutCapture out;  // the dumps of DUMP go there

    Call call = std::async(std::launch::async, [c] {
        const std::string key = clienttest::keyOf("h");
        const std::string content = "x";
        MsgUnit unit = clienttest::unitOf(key, content);
        QuelvarException e;
        char *ret = c->publish(c, &unit, &e);
        const bool ok = ret != nullptr;
        quelvarFree(ret);
        return std::make_pair(ok, e);
    });
    const std::vector<std::string> ids = waitingIds(1);
    ASSERT_EQ(ids.size(), 1u);
    const int errorsBefore = errorLines(log);
    peerSends(mode, mode.bytes(ids));
    if (mode.outcome == Outcome::Ignored) {
        // The waiting call answers the broker's ping and reads on past what it cannot use.
        clienttest::pingBarrier(broker_);
        EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
        broker_.closeAllConnections();
    }
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    auto r = call.get();
    switch (mode.outcome) {
        case Outcome::Lost:
            EXPECT_FALSE(r.first);
            EXPECT_STREQ(r.second.errorCode, "communication.noConnection") << r.second.message;
            EXPECT_FALSE(c->isConnected(c));
            EXPECT_EQ(errorLines(log) - errorsBefore, 1) << errorText(log);
            break;
        case Outcome::Answered:
            EXPECT_TRUE(r.first) << r.second.errorCode << " " << r.second.message;
            break;
        case Outcome::Dropped:
            EXPECT_FALSE(r.first);
            EXPECT_STREQ(r.second.errorCode, "user.response");
            EXPECT_TRUE(c->isConnected(c));
            break;
        case Outcome::Ignored:
            EXPECT_STREQ(r.second.errorCode, "communication.noConnection") << r.second.message;
            break;
    }
    conn.reset();
    const std::string printed = out.take();
    if (std::strcmp(level, "DUMP") == 0) {
        EXPECT_NE(printed.find("[quelvarSocket] Sending now"), std::string::npos) << "nothing was dumped";
    }
    expectNoSecret(log, printed);
}

TEST_P(HostilePeerTest, BlockingConnection) {
    const Mode &mode = GetParam();
    if (!mode.plainToo) GTEST_SKIP() << "a mode of the full client only";
    runBlocking(mode, "TRACE");
}

// At DUMP every message that passed the checks is dumped (the secret session id masked), but
// nothing of a frame whose boundary was lost: its bytes may be any part of the stream.
TEST_P(HostilePeerTest, BlockingConnectionAtDump) {
    const Mode &mode = GetParam();
    if (!mode.plainToo || mode.outcome != Outcome::Lost)
        GTEST_SKIP() << "a mode that loses no frame boundary";
    runBlocking(mode, "DUMP");
}

INSTANTIATE_TEST_SUITE_P(Modes, HostilePeerTest, ::testing::ValuesIn(modes()),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             return std::string(info.param.name);
                         });

// A get whose answer holds a content length running past its end: the cut content is never
// returned as the message, the connection ends, and a call waiting beside it is woken as well.
TEST_F(HostilePeerTest, CutGetAnswerIsAnErrorNeverAResult) {
    broker_.neverAnswer("publish");
    broker_.setReplyHook([](const qvbroker::Frame &f) -> std::optional<Reply> {
        if (f.method != "get") return std::nullopt;
        std::string unit = encodeUnit("<qos/>", "<key oid='g'/>", "hello");
        unit.replace(unit.find(std::string(1, '\0') + "5" + std::string(1, '\0')), 3,
                     std::string(1, '\0') + "50" + std::string(1, '\0'));
        return Reply::raw(encodeFrame('R', f.requestId, "get", kSecret, unit));
    });
    clienttest::Args args("HostilePeerTest", settings());
    LogCapture log;
    AccessGuard guard{getQuelvarAccessUnparsed(args.argc(), args.argv())};
    QuelvarAccessUnparsed *xa = guard.xa;
    ASSERT_NE(xa, nullptr);
    xa->log = LogCapture::log;
    xa->logUserP = &log;
    QuelvarException ex;
    const std::string qos = clienttest::loginQos("hostile", "pw");
    char *answer = xa->connect(xa, qos.c_str(), nullptr, &ex);
    ASSERT_NE(answer, nullptr) << ex.message;
    quelvarFree(answer);

    Call waiting = std::async(std::launch::async, [xa] {
        const std::string key = "<key oid='w'/>";  // the unit points into key and content
        const std::string content = "x";
        MsgUnit unit = clienttest::unitOf(key, content);
        QuelvarException e;
        char *ret = xa->publish(xa, &unit, &e);
        quelvarFree(ret);
        return std::make_pair(ret != nullptr, e);
    });
    ASSERT_TRUE(broker_.waitFor(Counter::Publishes, 1));
    MsgUnitArr *got = xa->get(xa, "<key oid='g'/>", nullptr, &ex);
    EXPECT_EQ(got, nullptr);
    freeMsgUnitArr(got);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(std::strstr(ex.message, "a content length running past the end of the payload"), nullptr)
        << ex.message;
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_STREQ(waiting.get().second.errorCode, "communication.noConnection");
    EXPECT_EQ(errorLines(log), 1) << errorText(log);
}

}  // namespace
