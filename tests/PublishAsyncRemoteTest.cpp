// SPDX-License-Identifier: Apache-2.0
// Who a failed publishAsync is blamed on: the done function's record has `remote` set only when
// the broker answered with an error, never for a loss, a time-out or a free on this side, since
// callers (the fail-safe client among them) keep for later only what the broker did not refuse.

#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Seen {
    std::string errorCode;  // "" for a success
    int remote = -1;
};

struct Outcomes {
    std::mutex mutex;
    std::vector<Seen> seen;  // guarded by mutex, in call order

    static void done(void *userData, const char *, const QuelvarException *ex) {
        Outcomes *self = static_cast<Outcomes *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(ex != nullptr ? Seen{ex->errorCode, ex->remote} : Seen{"", 0});
    }
    std::vector<Seen> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

TEST(PublishAsyncRemoteTest, OnlyTheBrokersRefusalIsRemote) {
    struct Case {
        const char *name;
        std::vector<std::string> settings;
        std::function<void(qvbroker::Broker &)> arm;  // before the publish
        // after the publish; true when it freed the client (which makes the done call first)
        std::function<bool(qvbroker::Broker &, QuelvarAccessUnparsed *)> then;
        const char *errorCode;
        int remote;
    };
    const auto nothing = [](qvbroker::Broker &, QuelvarAccessUnparsed *) { return false; };
    const Case cases[] = {
        {"the broker refuses it",
         {},
         [](qvbroker::Broker &b) { b.failMethod("publish", "user.publish.test", "refused by the test", 1); },
         nothing,
         "user.publish.test",
         1},
        {"no answer within the response time-out",
         {"-dispatch/connection/plugin/socket/responseTimeout", "200"},
         [](qvbroker::Broker &b) { b.neverAnswer("publish", 1); },
         nothing,
         "communication.responseTimeout",
         0},
        {"the connection ends before the answer",
         {},
         [](qvbroker::Broker &b) { b.neverAnswer("publish", 1); },
         [](qvbroker::Broker &b, QuelvarAccessUnparsed *) {
             b.waitFor(qvbroker::Counter::Publishes, 1, 20s);
             b.closeAllConnections();
             return false;
         },
         "communication.noConnection",
         0},
        {"the client is freed before the answer",
         {},
         [](qvbroker::Broker &b) { b.neverAnswer("publish", 1); },
         [](qvbroker::Broker &b, QuelvarAccessUnparsed *xa) {
             b.waitFor(qvbroker::Counter::Publishes, 1, 20s);
             freeQuelvarAccessUnparsed(xa);
             return true;
         },
         "communication.noConnection",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvbroker::Broker broker(clienttest::recordingBroker());
        const uint16_t port = broker.start();
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), c.settings.begin(), c.settings.end());
        clienttest::Args args("PublishAsyncRemoteTest", all);
        QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        ASSERT_NE(xa, nullptr);
        xa->log = nullptr;  // the failures' warnings are expected
        QuelvarException ex;
        const std::string qos = clienttest::loginQos("remote", "secret");
        char *ret = xa->connect(xa, qos.c_str(), nullptr, &ex);
        ASSERT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);

        c.arm(broker);
        Outcomes out;
        const std::string key = clienttest::keyOf("remote");
        const std::string content = "content";
        MsgUnit unit = clienttest::unitOf(key, content);
        ASSERT_TRUE(xa->publishAsync(xa, &unit, Outcomes::done, &out, &ex)) << ex.message;
        if (!c.then(broker, xa)) {
            EXPECT_TRUE(clienttest::waitUntil([&] { return !out.snapshot().empty(); }, 20s));
            freeQuelvarAccessUnparsed(xa);
        }

        const std::vector<Seen> seen = out.snapshot();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].errorCode, c.errorCode);
        EXPECT_EQ(seen[0].remote, c.remote);
    }
}

}  // namespace
