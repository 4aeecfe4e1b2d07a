// SPDX-License-Identifier: Apache-2.0
// The clients over TLS against the stand-in broker's TLS (certificates made at run time): the
// full client's login, publish, updates and ping, the blocking connection, the fail-safe client
// reconnecting after a broker restart, mutual authentication, each refused certificate with its
// reason, peers of which only one side speaks TLS, and the refusal of UDP oneways.
#include "QuelvarAccess.h"
#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"
#include "broker/Broker.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"
#include "support/FailsafeTestSupport.h"
#include "support/HoldingRelay.h"
#include "support/TestCerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using clienttest::LogCapture;
using qvbroker::Broker;

// Runs real clients against a broker started inside the test and checks what TLS changes for them.
// Broker options are built here and client arguments in tlsSettings; the broker starts first
// because its port goes into those arguments. Blocking bundles a plain connection with the objects
// it points to, while recordUpdate fills an Updates that the test thread polls. Empty cert and key
// pick the valid server pair, but they fall back separately, so a caller passes both or neither.
qvbroker::Options tlsBroker(bool requireClientCert = false, const std::string &cert = "",
                            const std::string &key = "") {
    const testcerts::Files &f = testcerts::testCerts();
    qvbroker::Options o;
    o.tlsCertFile = cert.empty() ? f.server : cert;
    o.tlsKeyFile = key.empty() ? f.serverKey : key;
    // Naming a CA is what makes the broker demand a certificate from its clients.
    if (requireClientCert) o.tlsCaFile = f.ca;
    return o;
}

// Builds a flat list of names and values, with extra at the end. An extra that repeats a name set
// here therefore comes second; the response time-out test depends on the earlier entry and puts
// its own value in front instead.
std::vector<std::string> tlsSettings(uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> all = clienttest::connectionTo(port);
    all.insert(all.end(), {"-dispatch/connection/plugin/socket/tls", "true",
                           "-dispatch/connection/plugin/socket/tls/caFile", testcerts::testCerts().ca,
                           "-dispatch/connection/plugin/socket/connectTimeout", "5000",
                           "-dispatch/connection/plugin/socket/responseTimeout", "10000"});
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

struct ConnDeleter {
    // The free function wants the address of a pointer, so it gets that of the parameter, a local
    // copy; the unique_ptr's own pointer is not touched.
    void operator()(QuelvarConnectionUnparsed *c) const { freeQuelvarConnectionUnparsed(&c); }
};
using ConnPtr = std::unique_ptr<QuelvarConnectionUnparsed, ConnDeleter>;

// A blocking connection with its arguments and log.
struct Blocking {
    clienttest::Args args;
    LogCapture log;
    // Declared after args and log, so it is destroyed before them: the connection holds a pointer
    // to log until it is freed.
    ConnPtr conn;
    // Zeroed at the start, so an errorCode that is not empty was written by a call. The calls of
    // one Blocking share it, and nothing clears it in between.
    QuelvarException ex{};

    explicit Blocking(std::vector<std::string> settings) : args("ClientTlsTest", std::move(settings)) {
        conn.reset(getQuelvarConnectionUnparsed(args.argc(), args.argv()));
        // Installed before login, so that messages logged during the handshake, such as the
        // warning about verification, are captured.
        conn->log = LogCapture::logUpToLevel;
        conn->logUserP = &log;
    }
    bool login() {
        const std::string qos = clienttest::loginQos("tls", "secret");
        char *ret = conn->connect(conn.get(), qos.c_str(), &ex);
        // Success is a non-null answer, noted before the string is released; on failure the reason
        // is left in ex.
        const bool ok = ret != nullptr;
        quelvarFree(ret);
        return ok;
    }
    bool publish(const std::string &oid, const std::string &content) {
        // A named local rather than a temporary, so the key text lives through the publish
        // whatever unit keeps of it.
        const std::string key = clienttest::keyOf(oid);
        MsgUnit unit = clienttest::unitOf(key, content);
        char *ret = conn->publish(conn.get(), &unit, &ex);
        const bool ok = ret != nullptr;
        quelvarFree(ret);
        return ok;
    }
};

// Update contents handed from the client's callback thread to the test thread, which is why even
// reading the size takes the lock.
struct Updates {
    std::mutex m;
    std::vector<std::string> contents;  // guarded by m
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return contents.size();
    }
};

// The user data is the client object itself, and its userObject leads to the Updates. A test must
// therefore set userObject before connecting and keep the Updates alive until the client is freed.
// Contents are copied by length, not up to a zero byte, and returning true accepts the update.
bool recordUpdate(MsgUnitArr *arr, void *userData, QuelvarException *) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    auto *u = static_cast<Updates *>(xa->userObject);
    std::lock_guard<std::mutex> lock(u->m);
    for (size_t i = 0; i < arr->len; ++i)
        u->contents.emplace_back(arr->msgUnitArr[i].content, arr->msgUnitArr[i].contentLen);
    return true;
}

TEST(ClientTlsTest, FullClientLogsInPublishesReceivesUpdatesAndPings) {
    Broker broker(tlsBroker());
    const uint16_t port = broker.start();
    // Updates run on the callback thread, so they are delivered in the order they crossed the
    // session: worker threads may finish the 40 KB update after the short one behind it.
    clienttest::Args args("ClientTlsTest",
                          tlsSettings(port, {"-dispatch/callback/plugin/socket/multiThreaded", "false"}));
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
    ASSERT_NE(xa, nullptr);
    LogCapture log;
    xa->log = LogCapture::logUpToLevel;
    xa->logUserP = &log;
    Updates updates;
    xa->userObject = &updates;
    QuelvarException ex{};
    const std::string qos = clienttest::loginQos("tls", "secret");
    char *ret = xa->connect(xa, qos.c_str(), recordUpdate, &ex);
    ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
    quelvarFree(ret);

    const std::string key = clienttest::keyOf("tlsTopic");
    // Subscribing comes before publishing, so that each of the three messages produces an update.
    ret = xa->subscribe(xa, key.c_str(), "<qos/>", &ex);
    ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
    quelvarFree(ret);
    // Larger than one TLS record, so that updates and answers cross record boundaries.
    const std::vector<std::string> contents{"small", std::string(40000, 'x'), "last"};
    for (const std::string &c : contents) {
        MsgUnit unit = clienttest::unitOf(key, c);
        ret = xa->publish(xa, &unit, &ex);
        ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);
    }
    ret = xa->ping(xa, "<qos/>", &ex);
    ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
    quelvarFree(ret);
    // Updates arrive independently of the publish answers, hence the wait. Asking for at least
    // three lets a surplus update show up in the comparison below, which checks order as well as
    // content.
    ASSERT_TRUE(clienttest::waitUntil([&] { return updates.count() >= contents.size(); }, 20s));
    {
        std::lock_guard<std::mutex> lock(updates.m);
        EXPECT_EQ(updates.contents, contents);
    }
    // The broker's pings travel through the session too, and are answered.
    clienttest::pingBarrier(broker);
    const std::vector<qvbroker::SessionInfo> sessions = broker.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].tls);
    // The password given to loginQos must not turn up in the captured log.
    EXPECT_EQ(log.count("secret"), 0);
    // Freed before the scope ends, because the client still points to log and updates.
    freeQuelvarAccessUnparsed(xa);
}

TEST(ClientTlsTest, BlockingConnectionOverTls) {
    Broker broker(tlsBroker());
    const uint16_t port = broker.start();
    Blocking b(tlsSettings(port));
    ASSERT_TRUE(b.login()) << b.ex.errorCode << ": " << b.ex.message;
    // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
    // records.
    EXPECT_TRUE(b.publish("blockingTls", std::string(100000, 'b'))) << b.ex.errorCode << ": " << b.ex.message;
    // A ping answered after the large message shows that both ends are still in step on the
    // stream.
    char *ret = b.conn->ping(b.conn.get(), "<qos/>", &b.ex);
    EXPECT_NE(ret, nullptr) << b.ex.errorCode << ": " << b.ex.message;
    quelvarFree(ret);
    ASSERT_EQ(broker.sessions().size(), 1u);
    EXPECT_TRUE(broker.sessions()[0].tls);
}

// responseTimeout holds when an answer stops inside a TLS record (a proxy holds its last bytes):
// the call ends with the time-out instead of waiting for the rest of the record.
TEST(ClientTlsTest, ResponseTimeoutHoldsWhenAnAnswerStopsInsideARecord) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full client" : "blocking connection");
        Broker broker(tlsBroker());
        // The relay sits between client and broker: it is given the broker's port, and the client
        // connects to the relay's.
        relaytest::HoldingRelay relay(broker.start());
        // Placed ahead of the 10000 that tlsSettings adds, because the earlier entry has to win:
        // with the longer limit the ping would outlast the five-second wait below.
        std::vector<std::string> settings{"-dispatch/connection/plugin/socket/responseTimeout", "500"};
        for (const std::string &s : tlsSettings(relay.port())) settings.push_back(s);
        clienttest::Args args("ClientTlsTest", settings);
        LogCapture log;
        Updates updates;
        QuelvarConnectionUnparsed *conn = nullptr;
        QuelvarAccessUnparsed *xa = nullptr;
        QuelvarException ex{};
        const std::string qos = clienttest::loginQos("tls", "secret");
        char *ret;
        if (full) {
            xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
            ASSERT_NE(xa, nullptr);
            xa->log = LogCapture::logUpToLevel;
            xa->logUserP = &log;
            xa->userObject = &updates;
            // The broker sees the relay's address: the login names it as the callback address.
            ASSERT_TRUE(xa->initialize(xa, recordUpdate, &ex)) << ex.errorCode << ": " << ex.message;
            ret = xa->connect(xa, relay.withRelayedCallback(qos).c_str(), recordUpdate, &ex);
        } else {
            conn = getQuelvarConnectionUnparsed(args.argc(), args.argv());
            ASSERT_NE(conn, nullptr);
            conn->log = LogCapture::logUpToLevel;
            conn->logUserP = &log;
            ret = conn->connect(conn, qos.c_str(), &ex);
        }
        ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);

        // Armed after the login has been answered, so that the ping's answer is the one cut short.
        relay.holdNext();
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;  // guarded by m
        std::string code;
        // The ping runs on its own thread so that a call that hangs can be reported and then
        // released, rather than blocking the whole test.
        std::thread call([&] {
            // A separate exception record keeps this thread away from ex, which belongs to the
            // test thread.
            QuelvarException pingEx{};
            char *answer = full ? xa->ping(xa, "<qos/>", &pingEx) : conn->ping(conn, "<qos/>", &pingEx);
            quelvarFree(answer);
            std::lock_guard<std::mutex> lock(m);
            code = pingEx.errorCode;
            returned = true;
            cv.notify_all();
        });
        bool inTime;
        {
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers a ping that returned before the wait began, as well as spurious
            // wake-ups. Five seconds leave ample room over the configured 500.
            inTime = cv.wait_for(lock, 5s, [&] { return returned; });
        }
        // Checked before the release, and needed for the result to mean anything: a time-out with
        // no answer held back would have another cause.
        EXPECT_TRUE(relay.holding()) << "the answer was not held inside its record";
        relay.release();  // lets a call that did not give up finish, so that it can be joined
        call.join();
        EXPECT_TRUE(inTime) << "the call waited for the rest of the record";
        EXPECT_EQ(code, QUELVAR_ERR_RESPONSE_TIMEOUT);
        // Freed after the join, when the ping no longer uses the client, and before log and
        // updates go out of scope.
        if (full) freeQuelvarAccessUnparsed(xa);
        if (conn != nullptr) freeQuelvarConnectionUnparsed(&conn);
    }
}

TEST(ClientTlsTest, MutualAuthentication) {
    const testcerts::Files &f = testcerts::testCerts();
    Broker broker(tlsBroker(true));
    const uint16_t port = broker.start();
    // Both clients trust the same CA and use the same broker; the certificate and key given here
    // are the sole difference between them.
    Blocking with(tlsSettings(port, {"-dispatch/connection/plugin/socket/tls/certFile", f.client,
                                     "-dispatch/connection/plugin/socket/tls/keyFile", f.clientKey}));
    EXPECT_TRUE(with.login()) << with.ex.errorCode << ": " << with.ex.message;
    // Without a certificate the broker breaks off (with TLS 1.3 only after the client's side of
    // the handshake is done): the login fails, it neither hangs nor succeeds.
    Blocking without(tlsSettings(port));
    EXPECT_FALSE(without.login());
    EXPECT_STRNE(without.ex.errorCode, "");
    // The refusal names its reason, not only the lost connection.
    EXPECT_NE(std::string(without.ex.message).find("client certificate"), std::string::npos)
        << without.ex.message;
}

TEST(ClientTlsTest, RefusedCertificatesNameTheirReason) {
    const testcerts::Files &f = testcerts::testCerts();
    // The first three cases change the certificate the broker presents. The last keeps the valid
    // one and changes the name the client expects, so both routes to a name mismatch are covered.
    // The reason is searched for as a part of the error message.
    struct Case {
        const char *name;
        std::string cert, key;
        std::vector<std::string> extra;
        const char *reason;
    } cases[] = {
        {"expired", f.expired, f.expiredKey, {}, "expired"},
        {"unknown CA", f.untrusted, f.untrustedKey, {}, "unknown CA"},
        {"other name", f.otherName, f.otherNameKey, {}, "name mismatch"},
        {"server name set",
         f.server,
         f.serverKey,
         {"-dispatch/connection/plugin/socket/tls/serverName", "wrong.example"},
         "name mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker(tlsBroker(false, c.cert, c.key));
        const uint16_t port = broker.start();
        Blocking b(tlsSettings(port, c.extra));
        EXPECT_FALSE(b.login());
        EXPECT_STREQ(b.ex.errorCode, QUELVAR_ERR_CONFIGURATION);
        EXPECT_NE(std::string(b.ex.message).find(c.reason), std::string::npos) << b.ex.message;
        // The client breaks off over the certificate, so no login gets counted at the broker.
        EXPECT_EQ(broker.count(qvbroker::Counter::Logins), 0u);
    }
}

TEST(ClientTlsTest, VerifyFalseConnectsAndWarnsEveryTime) {
    const testcerts::Files &f = testcerts::testCerts();
    // The same certificate that is refused as "unknown CA" while verification is on.
    Broker broker(tlsBroker(false, f.untrusted, f.untrustedKey));
    const uint16_t port = broker.start();
    // Each round has a new connection with its own log, so one warning in both shows that it is
    // given per connection, not once per process.
    for (int i = 0; i < 2; ++i) {
        Blocking b(tlsSettings(port, {"-dispatch/connection/plugin/socket/tls/verify", "false"}));
        EXPECT_TRUE(b.login()) << b.ex.errorCode << ": " << b.ex.message;
        EXPECT_EQ(b.log.count("verification is off", QUELVAR_LOG_WARN), 1);
    }
}

TEST(ClientTlsTest, OnlyOneSideSpeaksTls) {
    {
        SCOPED_TRACE("TLS client, plain broker");
        // Default options name no certificate, which leaves this broker without TLS.
        Broker plain;
        const uint16_t port = plain.start();
        Blocking b(tlsSettings(port));
        EXPECT_FALSE(b.login());
        // Only some error is required here, not a particular code, as the client merely meets
        // bytes that are not TLS.
        EXPECT_STRNE(b.ex.errorCode, "");
        EXPECT_EQ(plain.count(qvbroker::Counter::Logins), 0u);
    }
    {
        SCOPED_TRACE("plain client, TLS broker");
        Broker broker(tlsBroker());
        const uint16_t port = broker.start();
        std::vector<std::string> settings = clienttest::connectionTo(port);
        // tlsSettings would switch TLS on, so the time-out is given directly; it bounds the login
        // should the broker stay silent.
        settings.insert(settings.end(), {"-dispatch/connection/plugin/socket/responseTimeout", "10000"});
        Blocking b(settings);
        EXPECT_FALSE(b.login());
        EXPECT_STRNE(b.ex.errorCode, "");
        EXPECT_EQ(broker.count(qvbroker::Counter::Logins), 0u);
    }
}

TEST(ClientTlsTest, UdpOnewayIsRefusedWithTls) {
    Broker broker(tlsBroker());
    const uint16_t port = broker.start();
    Blocking b(tlsSettings(port, {"-dispatch/connection/plugin/socket/useUdpForOneway", "true"}));
    EXPECT_FALSE(b.login());
    EXPECT_STREQ(b.ex.errorCode, QUELVAR_ERR_CONFIGURATION);
    EXPECT_NE(std::string(b.ex.message).find("unencrypted"), std::string::npos) << b.ex.message;
    // Besides the configuration error, the broker must be left without a session.
    EXPECT_EQ(broker.sessions().size(), 0u);
}

TEST(ClientTlsTest, FailsafeClientReconnectsOverTlsAfterBrokerRestart) {
    Broker broker(tlsBroker());
    const uint16_t port = broker.start();
    // The small delay and ping interval let the client notice the lost connection and retry well
    // within the 30 seconds allowed below. The port is fixed here, so reconnecting relies on the
    // broker returning on the same one.
    failsafetest::Client c({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                            {"dispatch/connection/plugin/socket/port", std::to_string(port)},
                            {"dispatch/connection/plugin/socket/tls", "true"},
                            {"dispatch/connection/plugin/socket/tls/caFile", testcerts::testCerts().ca},
                            {"dispatch/connection/delay", "200"},
                            {"dispatch/connection/pingInterval", "200"}});
    ASSERT_NE(c.xa, nullptr);
    ASSERT_TRUE(c.connect()) << c.ex.errorCode << ": " << c.ex.message;
    ASSERT_TRUE(c.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 1, 20s));
    broker.restart();
    // Waits for a count of two, because the login before the restart already accounts for the
    // first.
    ASSERT_TRUE(c.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 2, 30s));
    QuelvarException ex{};
    EXPECT_TRUE(c.publish("afterRestart", "again", &ex)) << ex.errorCode << ": " << ex.message;
    for (const qvbroker::SessionInfo &s : broker.sessions()) EXPECT_TRUE(s.tls);
    // The loop above passes without checking anything if there are no sessions, so at least one is
    // required.
    EXPECT_GE(broker.sessions().size(), 1u);
}

}  // namespace
