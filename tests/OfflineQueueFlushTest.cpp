// SPDX-License-Identifier: Apache-2.0
// The offline queue's backlog when the connection ends in the middle of sending it: a message the
// broker never answered stays queued and goes out after the next login. (Found by the chaos round:
// a broker killed while a publisher sent its backlog lost the message in flight.)
#include "QuelvarAccess.h"
#include "broker/Broker.h"
#include "broker/Wire.h"

#include "support/FailsafeTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using failsafetest::Client;
using qvbroker::Broker;
using qvbroker::Counter;

std::string tempDbPath() {
    char name[] = "/tmp/qv_offline_flush_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) ::close(fd);
    ::unlink(name);
    return name;
}

// Contents of the publishes that arrived after frame number `after` (Frame::seq).
std::set<std::string> publishedSince(const Broker &broker, uint64_t after) {
    std::set<std::string> out;
    for (const qvbroker::Frame &f : broker.recentFrames("publish")) {
        std::vector<qvbroker::Unit> units;
        if (f.seq > after && qvbroker::parseUnits(f.payload, units))
            for (const qvbroker::Unit &u : units) out.insert(u.content);
    }
    return out;
}

uint64_t lastFrameSeq(const Broker &broker) {
    std::optional<qvbroker::Frame> f = broker.lastFrame();
    return f ? f->seq : 0;
}

// How the connection ends while the first message of the backlog is on its way.
struct Cut {
    const char *name;
    void (*arm)(Broker &);
    void (*then)(Broker &);  // after the login, once the message has arrived
};

const Cut kCuts[] = {
    // The broker closes the connection when the message arrives, without carrying it out.
    {"closed before processing", [](Broker &b) { b.closeAfterFrames(2); }, [](Broker &) {}},
    // The broker carries it out but never answers, and the connection ends under the waiting call.
    {"closed while unanswered", [](Broker &b) { b.neverAnswer("publish", 1); },
     [](Broker &b) {
         ASSERT_TRUE(b.waitUntil([&] { return !b.recentFrames("publish").empty(); }, 20s));
         b.closeAllConnections();
     }},
};

TEST(OfflineQueueFlushTest, AMessageWithoutAnswerStaysQueuedForTheNextLogin) {
    for (const Cut &cut : kCuts) {
        SCOPED_TRACE(cut.name);
        Broker broker(clienttest::recordingBroker());
        const uint16_t port = broker.start();
        const std::string db = tempDbPath();
        {
            Client c({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                      {"dispatch/connection/plugin/socket/port", std::to_string(port)},
                      {"dispatch/connection/plugin/socket/responseTimeout", "20000"},
                      {"dispatch/connection/pingInterval", "0"},
                      {"dispatch/connection/delay", "100"},
                      {"dispatch/connection/offlineQueue", db}});
            ASSERT_TRUE(c.connect()) << c.ex.message;

            // Lose the login; the next publish notices it (what it returns does not matter here).
            broker.stop();
            QuelvarException ex;
            c.publish("flush", "noticing", &ex);
            ASSERT_TRUE(c.states.waitFor(QVCONSTATE_POLLING));

            const std::vector<std::string> backlog = {"m1", "m2", "m3"};
            for (const std::string &m : backlog) {
                std::string returnQos;
                ASSERT_TRUE(c.publish("flush", m, &ex, &returnQos)) << ex.errorCode << " " << ex.message;
                ASSERT_NE(returnQos.find("QUEUED"), std::string::npos) << returnQos;
            }

            const uint64_t closedBefore = broker.count(Counter::ConnectionsClosed);
            cut.arm(broker);
            broker.restart();
            cut.then(broker);
            ASSERT_TRUE(broker.waitFor(Counter::ConnectionsClosed, closedBefore + 1, 20s));
            broker.clearFaults();
            const uint64_t mark = lastFrameSeq(broker);

            // The next login sends the whole backlog again, the unanswered message first.
            const bool all = broker.waitUntil(
                [&] {
                    const std::set<std::string> seen = publishedSince(broker, mark);
                    for (const std::string &m : backlog)
                        if (seen.count(m) == 0) return false;
                    return true;
                },
                20s);
            std::string seen;
            for (const std::string &m : publishedSince(broker, mark)) seen += m + " ";
            EXPECT_TRUE(all) << "published after the cut: " << seen;
        }
        ::unlink(db.c_str());
    }
}

}  // namespace
