// SPDX-License-Identifier: Apache-2.0
// The full client's own log lines (no fail-safe client around it) show neither the connect QoS's
// password nor a session id it was given, at any level, also where the broker quotes them back in
// its error texts.

#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What the process writes on standard output while it lives: the frame dumps of level DUMP go
// there, not to the logging function.
class StdoutCapture {
  public:
    StdoutCapture() {
        char name[] = "/tmp/qv_stdout_XXXXXX";
        fd_ = ::mkstemp(name);
        if (fd_ >= 0) ::unlink(name);
        std::fflush(stdout);
        saved_ = ::dup(1);
        if (fd_ >= 0) ::dup2(fd_, 1);
    }
    ~StdoutCapture() { text(); }
    // Ends the capture (once) and returns what was written.
    std::string text() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, 1);
            ::close(saved_);
            saved_ = -1;
            if (fd_ >= 0) {
                char buf[4096];
                ssize_t n;
                ::lseek(fd_, 0, SEEK_SET);
                while ((n = ::read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
                ::close(fd_);
            }
        }
        return text_;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
    std::string text_;
};

TEST(LogMaskingTest, BrokerTextsQuotingTheSecretsAreMaskedAtEveryLevel) {
    const std::string password = "pw-4711-secret";
    const std::string login = "<qos><securityService type='htpasswd' version='1.0'><user>joe</user><passwd>" +
                              password + "</passwd></securityService></qos>";
    struct Case {
        const char *level;
        bool brokerTextsLogged;  // below TRACE the full client does not log the refusals
    };
    for (const Case c : {Case{"WARN", false}, Case{"INFO", false}, Case{"TRACE", true}, Case{"DUMP", true}}) {
        const char *level = c.level;
        SCOPED_TRACE(level);
        StdoutCapture out;
        qvbroker::Broker broker;
        const uint16_t port = broker.start();
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), {"-logLevel", level});
        clienttest::Args args("LogMaskingTest", all);
        QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        ASSERT_NE(xa, nullptr);
        clienttest::LogCapture log;
        xa->log = clienttest::LogCapture::log;
        xa->logUserP = &log;

        // Refused with the QoS quoted back, then a login; then calls refused with the session
        // id quoted back.
        broker.failMethod("connect", "user.rejected", "cannot use " + login + " quoted back", 1);
        QuelvarException ex;
        EXPECT_EQ(xa->connect(xa, login.c_str(), nullptr, &ex), nullptr);
        EXPECT_NE(std::string(ex.message).find("quoted back"), std::string::npos) << ex.message;
        char *ret = xa->connect(xa, login.c_str(), nullptr, &ex);
        ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);
        ASSERT_TRUE(broker.lastSession().has_value());
        const std::string session = broker.lastSession()->secretSessionId;
        ASSERT_FALSE(session.empty());
        const std::string quoted = "session " + session + " and " + login + " quoted back";
        broker.failMethod("publish", "user.refused", quoted, 1);
        broker.failMethod("get", "user.refused", quoted, 1);
        const std::string key = clienttest::keyOf("masking");
        const std::string content = "content";
        MsgUnit unit = clienttest::unitOf(key, content);
        EXPECT_EQ(xa->publish(xa, &unit, &ex), nullptr);
        EXPECT_EQ(xa->get(xa, key.c_str(), "<qos/>", &ex), nullptr);
        freeQuelvarAccessUnparsed(xa);
        const std::string printed = out.text();

        if (c.brokerTextsLogged) {
            EXPECT_GT(log.count("quoted back"), 0) << "the broker's texts were logged";
        }
        EXPECT_EQ(log.count(password), 0) << log.find(password);
        EXPECT_EQ(log.count(session), 0) << log.find(session);
        EXPECT_EQ(printed.find(password), std::string::npos) << printed;
        EXPECT_EQ(printed.find(session), std::string::npos) << printed;
        if (std::string(level) == "DUMP") {
            EXPECT_NE(printed.find("quoted back"), std::string::npos) << "the frames were dumped";
        }
    }
}

}  // namespace
