// SPDX-License-Identifier: Apache-2.0
// Keys and QoS texts built for the caller: the C functions from raw texts, the C++ builders
// against them, and what the broker receives and understands when a login or a key holds every
// character that breaks hand-written XML.
#include "QuelvarQos.h"

#include "QuelvarAccessUnparsed.h"
#include "broker/Broker.h"
#include "quelvar.hpp"
#include "util/XmlUtil.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Deleter for texts allocated by the C library, which go back through quelvarFree and not through
// delete. std::unique_ptr does not call it for a null pointer, so a Text may also hold the NULL of
// a refused call.
struct FreeText {
    void operator()(char *p) const { quelvarFree(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// Takes ownership of p and copies the text before the Text releases it on return. NULL turns into
// "(null)", so the tables can tell a refused call from an empty text.
std::string textOf(char *p) {
    Text owned(p);
    return owned ? std::string(owned.get()) : std::string("(null)");
}

// The texts that break or change hand-written XML, and what they become.
const char *const kPassword = "<&'\"]]>";
// The '>' is escaped as well, because XML does not allow "]]>" in character data; the two brackets
// stay as they are.
const char *const kPasswordXml = "&lt;&amp;&apos;&quot;]]&gt;";
const char *const kUser = "Zo\xc3\xab Ops & co";  // "Zoë Ops & co": blanks, non-ASCII and '&'
const char *const kUserXml = "Zo\xc3\xab Ops &amp; co";

// Each row calls its function while the table is set up, and textOf frees the result at once. The
// carriage return must become &#x0D;, since an XML parser turns a literal one into a line feed;
// the line feed itself stays. NULL input gives NULL, while an empty password still gives an empty
// passwd element.
TEST(QuelvarQosTest, CFunctionsBuildEscapedTexts) {
    struct Case {
        const char *name;
        std::string got;
        std::string expected;
    } cases[] = {
        {"escape", textOf(quelvarXmlEscape("a<b>&'\"\r\n")), "a&lt;b&gt;&amp;&apos;&quot;&#x0D;\n"},
        {"escape empty", textOf(quelvarXmlEscape("")), ""},
        {"escape NULL", textOf(quelvarXmlEscape(nullptr)), "(null)"},
        {"key", textOf(quelvarKeyOid("news")), "<key oid='news'/>"},
        {"key with quote and '<'", textOf(quelvarKeyOid("it's <b>")), "<key oid='it&apos;s &lt;b&gt;'/>"},
        {"key NULL", textOf(quelvarKeyOid(nullptr)), "(null)"},
        {"login", textOf(quelvarLoginQos(kUser, kPassword)),
         std::string("<qos><securityService type='htpasswd' version='1.0'><user>") + kUserXml +
             "</user><passwd>" + kPasswordXml + "</passwd></securityService></qos>"},
        {"login empty password", textOf(quelvarLoginQos("u", "")),
         "<qos><securityService type='htpasswd' "
         "version='1.0'><user>u</user><passwd></passwd></securityService></qos>"},
        {"login NULL user", textOf(quelvarLoginQos(nullptr, "p")), "(null)"},
        {"login NULL password", textOf(quelvarLoginQos("u", nullptr)), "(null)"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
    quelvarFree(nullptr);  // a release function accepts NULL
}

// The C functions supply the expected text of the first two rows, which holds both interfaces to
// the same bytes. In the row with updateOneway the setter is called last but its element comes
// first: raw XML and client properties follow it, in the order of their calls. The zero byte needs
// a std::string with the explicit length 3, as a C string would end after "a".
TEST(QuelvarQosTest, CppBuildersGiveTheSameTexts) {
    struct Case {
        const char *name;
        std::string got;
        std::string expected;
    } cases[] = {
        {"login", quelvar::ConnectQos().user(kUser).password(kPassword).str(),
         textOf(quelvarLoginQos(kUser, kPassword))},
        {"key", quelvar::Key::oid("it's <b>").str(), textOf(quelvarKeyOid("it's <b>"))},
        {"raw key", quelvar::Key::xml("<key queryType='XPATH'>//key</key>").str(),
         "<key queryType='XPATH'>//key</key>"},
        {"empty connect QoS keeps </qos>", quelvar::ConnectQos().str(), "<qos></qos>"},
        {"empty QoS", quelvar::Qos().str(), "<qos/>"},
        {"no initial update", quelvar::SubscribeQos().initialUpdate(false).str(),
         "<qos><initialUpdate>false</initialUpdate></qos>"},
        {"client property and raw XML after the builder's own",
         quelvar::SubscribeQos().xml("<persistent/>").clientProperty("a'b", "<1>").updateOneway(true).str(),
         "<qos><updateOneway>true</updateOneway><persistent/><clientProperty name='a&apos;b'>&lt;1&gt;"
         "</clientProperty></qos>"},
        {"login with a property",
         quelvar::ConnectQos().user("u").password("p").clientProperty("n", "v").str(),
         "<qos><securityService type='htpasswd' "
         "version='1.0'><user>u</user><passwd>p</passwd></securityService>"
         "<clientProperty name='n'>v</clientProperty></qos>"},
        {"zero byte in a value", quelvar::Qos().clientProperty("n", std::string("a\0b", 3)).str(),
         "<qos><clientProperty name='n'>a&#x0;b</clientProperty></qos>"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// ---- At the broker ----

class QosBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep the users files apart when several tests run at the same
        // time.
        usersFile_ = std::filesystem::temp_directory_path() /
                     ("quelvar-qos-users-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The temporary stream is closed at the end of this statement, so the whole line is in the
        // file before the broker is given its path.
        std::ofstream(usersFile_) << kUser << ":" << kPassword << "\n";
        qvbroker::Options o = clienttest::recordingBroker();
        o.usersFile = usersFile_.string();
        broker_ = std::make_unique<qvbroker::Broker>(o);
        port_ = broker_->start();
    }
    void TearDown() override {
        // The broker goes first, so that the users file is not removed under a running broker.
        broker_.reset();
        std::filesystem::remove(usersFile_);
    }
    // The login the broker received, and what it made of it.
    void expectLoginArrivedEscaped() {
        // A failed ASSERT_ leaves only this helper; the calling test goes on, and the C test still
        // frees its access object.
        std::vector<qvbroker::Frame> logins = broker_->recentFrames("connect");
        ASSERT_FALSE(logins.empty());
        const std::string &payload = logins.back().payload;
        const std::string sent =
            std::string("<user>") + kUserXml + "</user><passwd>" + kPasswordXml + "</passwd>";
        // The payload must hold the escaped form, while the login name checked below must be the
        // plain one: together they show that the client escaped and the broker unescaped.
        EXPECT_NE(payload.find(sent), std::string::npos) << "the bytes on the wire differ";
        ASSERT_EQ(broker_->count(qvbroker::Counter::Logins), 1u);
        EXPECT_EQ(broker_->sessions().back().loginName, kUser);
    }

    std::filesystem::path usersFile_;
    std::unique_ptr<qvbroker::Broker> broker_;
    uint16_t port_ = 0;
};

TEST_F(QosBrokerTest, CLoginWithEveryBreakingCharacter) {
    clienttest::Args args("QuelvarQosTest", clienttest::connectionTo(port_));
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
    ASSERT_NE(xa, nullptr);
    Text qos(quelvarLoginQos(kUser, kPassword));
    // Zeroed, so that the failure message below prints terminated texts even if the call leaves
    // the exception untouched.
    QuelvarException ex{};
    Text answer(xa->connect(xa, qos.get(), nullptr, &ex));
    EXPECT_NE(answer, nullptr) << ex.errorCode << " " << ex.message;
    expectLoginArrivedEscaped();
    freeQuelvarAccessUnparsed(xa);
}

TEST_F(QosBrokerTest, CppLoginWithEveryBreakingCharacter) {
    quelvar::BasicClient client(
        {{"dispatch/connection/plugin/socket/hostname", "127.0.0.1:" + std::to_string(port_)},
         {"logLevel", "ERROR"}});
    client.connect(quelvar::ConnectQos().user(kUser).password(kPassword));
    expectLoginArrivedEscaped();
}

TEST_F(QosBrokerTest, CppKeyWithQuoteAndLessThanRoundTrips) {
    const std::string oid = "it's <b>";
    // The callback refers to these three by reference. They are declared before the client and
    // therefore destroyed after it.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> keys;  // guarded by mutex
    quelvar::BasicClient client({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                                 {"dispatch/connection/plugin/socket/port", std::to_string(port_)},
                                 {"logLevel", "ERROR"}});
    client.connect(quelvar::ConnectQos().user(kUser).password(kPassword), [&](const quelvar::Update &u) {
        std::lock_guard<std::mutex> lock(mutex);
        keys.emplace_back(u.key());
        cond.notify_all();
        return std::string();
    });
    client.subscribe(quelvar::Key::oid(oid), quelvar::SubscribeQos().initialUpdate(false));
    client.publish(quelvar::Key::oid(oid), "hello");
    // This oid is the beginning of the subscribed one, so a key that lost its part from the blank
    // on would be noticed by the last check of the test.
    client.publish(quelvar::Key::oid("it's"), "another topic");
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before the first wait, so an update that arrived earlier is not
        // missed; ten seconds only limit a failing run.
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return !keys.empty(); }));
    }
    std::vector<quelvar::Message> got = client.get(quelvar::Key::oid(oid));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, "hello");
    // Both ways back are checked: the key delivered to the callback and the key returned by get.
    for (const std::string &key : {keys[0], got[0].key}) {
        char *raw = quelvarExtractAttributeValue(key.c_str(), "key", "oid");
        ASSERT_NE(raw, nullptr) << key;
        int len = 0;
        EXPECT_EQ(std::string(quelvarUnEscapeXml(raw, &len)), oid) << key;
        quelvarFree(raw);
    }
    EXPECT_EQ(client.erase(quelvar::Key::oid(oid)).size(), 1u);
    EXPECT_EQ(client.unsubscribe(quelvar::Key::oid(oid)).size(), 1u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(keys.size(), 1u) << "only the subscribed topic is delivered";
}

}  // namespace
