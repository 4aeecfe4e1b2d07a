// SPDX-License-Identifier: Apache-2.0
/*
 * FailoverBench: the figures of the fail-safe client's broker list, bounds and offline queue,
 * each measured side by side in one run, medians of `--reps` repetitions (default 5):
 *
 *   free      freeQuelvarAccess while a poll hangs on a host that drops connection attempts
 *             (connectTimeout 500 ms), beside the free of an idle polling client;
 *   failover  time from a broker's death to the first publish answered by the next broker of the
 *             list, pingInterval 200 ms, delay 100 ms: with a publisher calling every millisecond
 *             (it notices the loss itself) and with an idle client (its ping notices it);
 *   offline   a publish queued offline beside a plain persistent-queue put of the same bytes,
 *             interleaved one by one; the ratio of the medians.
 *
 *   taskset -c 2 build/bench/FailoverBench          # client and broker threads on one CPU
 *   taskset -c 2,3 build/bench/FailoverBench        # on two CPUs
 *
 * The broker runs in-process, so the two placements differ in how many CPUs the threads share.
 */
#include "QuelvarAccess.h"
#include "broker/Broker.h"
#include "util/queue/QueueInterface.h"

#include "../tests/support/DroppingListener.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void quiet(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {}

class Args {
  public:
    explicit Args(std::vector<std::string> settings) : texts_(std::move(settings)) {
        texts_.insert(texts_.begin(), {"FailoverBench", "-logLevel", "ERROR"});
        for (const std::string &t : texts_) ptrs_.push_back(t.c_str());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
    const char **argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<const char *> ptrs_;
};

struct Client {
    explicit Client(std::vector<std::string> settings) : args(std::move(settings)) {
        xa = getQuelvarAccess(args.argc(), args.argv());
        xa->log = quiet;
    }
    ~Client() {
        if (xa != nullptr) freeQuelvarAccess(xa);
    }
    bool connect() {
        ConnectQos *q = createQuelvarQos(
            "<qos><securityService type='htpasswd' version='1.0'><user>bench</user><passwd>pw</passwd>"
            "</securityService></qos>");
        QuelvarException ex;
        ConnectReturnQos *r = xa->connect(xa, q, nullptr, &ex);
        freeQuelvarQos(q);
        const bool ok = r != nullptr;
        freeQuelvarReturnQos(r);
        return ok;
    }
    bool publish(const std::string &content, std::string *rq = nullptr) {
        MsgUnit m;
        std::memset(&m, 0, sizeof(m));
        m.key = "<key oid='failover'/>";
        m.content = content.data();
        m.contentLen = content.size();
        m.qos = "<qos/>";
        QuelvarException ex;
        PublishReturnQos *r = xa->publish(xa, &m, &ex);
        if (r != nullptr && rq != nullptr) *rq = r->returnQos;
        const bool ok = r != nullptr;
        freeQuelvarReturnQos(r);
        return ok;
    }
    Args args;
    QuelvarAccess *xa = nullptr;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string tempFile(const char *name) {
    return std::string("/tmp/qv_failoverbench_") + std::to_string(getpid()) + "_" + name;
}

// ---- free while a poll hangs ----

double freeTime(uint16_t port) {
    Client c({"-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
              "-dispatch/connection/plugin/socket/port", std::to_string(port),
              "-dispatch/connection/plugin/socket/connectTimeout", "500", "-dispatch/connection/delay", "100",
              "-dispatch/connection/pingInterval", "0"});
    c.connect();                         // fails (time-out or refusal): polls from now on
    std::this_thread::sleep_for(300ms);  // the first poll is inside its connect now
    const Clock::time_point t = Clock::now();
    freeQuelvarAccess(c.xa);
    c.xa = nullptr;
    return msSince(t);
}

void benchFree(int reps) {
    clienttest::DroppingListener host;
    if (!host.dropping()) {
        std::printf("free: skipped, the kernel accepted every connection attempt\n");
        return;
    }
    qvbroker::Broker closed;
    const uint16_t closedPort = closed.start();
    closed.stop();
    std::vector<double> stuck, idle;
    for (int i = 0; i < reps; ++i) {
        stuck.push_back(freeTime(host.port()));
        idle.push_back(freeTime(closedPort));
    }
    std::printf(
        "free while a poll hangs on a dropping host (connectTimeout 500 ms): median %.0f ms "
        "(idle polling client: %.0f ms); target <= 1500 ms, before the bound 129000 ms\n",
        median(stuck), median(idle));
}

// ---- failover ----

double failoverTime(bool publisher) {
    qvbroker::Broker a, b;
    const uint16_t pa = a.start();
    const uint16_t pb = b.start();
    Client c({"-dispatch/connection/servers",
              "127.0.0.1:" + std::to_string(pa) + ",127.0.0.1:" + std::to_string(pb),
              "-dispatch/connection/pingInterval", "200", "-dispatch/connection/delay", "100"});
    if (!c.connect()) return -1;
    std::this_thread::sleep_for(50ms);
    std::atomic<bool> stop{false};
    std::thread pub;
    if (publisher) {
        pub = std::thread([&] {
            while (!stop) {
                c.publish("m");
                std::this_thread::sleep_for(1ms);
            }
        });
        std::this_thread::sleep_for(50ms);
    }
    const Clock::time_point t = Clock::now();
    a.stop();
    double ms = -1;
    while (msSince(t) < 10000) {
        // The idle client calls nothing until its own ping has found the loss and its poll has
        // logged in at the next broker.
        if (!publisher && b.count(qvbroker::Counter::Logins) > 0) c.publish("m");
        if (b.count(qvbroker::Counter::Publishes) > 0) {
            ms = msSince(t);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    if (pub.joinable()) pub.join();
    return ms;
}

void benchFailover(int reps) {
    std::vector<double> busy, idle;
    for (int i = 0; i < reps; ++i) {
        busy.push_back(failoverTime(true));
        idle.push_back(failoverTime(false));
    }
    std::printf(
        "failover, pingInterval 200 ms, delay 100 ms: broker death to a publish through the next "
        "broker: median %.0f ms with a publisher every ms, %.0f ms for a client that is told by its "
        "ping; target <= 2 x 200 + 100 = 500 ms\n",
        median(busy), median(idle));
}

// ---- offline publish against a plain queue put ----

void benchOffline(int reps, size_t bytes) {
    const std::string content(bytes, 'x');
    const std::string plainDb = tempFile("plain.db");
    const std::string offlineDb = tempFile("offline.db");
    unlink(plainDb.c_str());
    unlink(offlineDb.c_str());
    QueueProperties props;
    std::memset(&props, 0, sizeof(props));
    strncpy0(props.dbName, plainDb.c_str(), sizeof(props.dbName));
    strncpy0(props.queueName, "plain", sizeof(props.queueName));
    strncpy0(props.tablePrefix, "QV_OFFLINE_", sizeof(props.tablePrefix));
    props.maxNumOfEntries = 10000000;
    props.maxNumOfBytes = 10000000000LL;
    ExceptionStruct ex;
    I_Queue *q = createQueue(&props, &ex);
    qvbroker::Broker closed;
    const uint16_t port = closed.start();
    closed.stop();
    Client c({"-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
              "-dispatch/connection/plugin/socket/port", std::to_string(port),
              "-dispatch/connection/offlineQueue", offlineDb, "-dispatch/connection/offlineQueueMaxEntries",
              "10000000", "-dispatch/connection/offlineQueueMaxBytes", "10000000000",
              "-dispatch/connection/delay", "60000"});
    c.connect();  // fails: offline from now on
    std::vector<double> ratios;
    double lastPlain = 0, lastOffline = 0;
    for (int r = 0; r < reps; ++r) {
        std::vector<double> plainNs, offlineNs;
        for (int i = 0; i < 500; ++i) {
            QueueEntry e;
            std::memset(&e, 0, sizeof(e));
            e.uniqueId = static_cast<int64_t>(r) * 1000000 + i + 1;
            e.priority = 4;
            e.isPersistent = true;
            strncpy0(e.embeddedType, "MSG_RAW|publish", sizeof(e.embeddedType));
            // The same bytes the offline queue stores: key, content and qos with their lengths.
            std::string blob(24 + 21 + 6 + bytes, 'x');
            e.embeddedBlob.data = &blob[0];
            e.embeddedBlob.dataLen = blob.size();
            e.sizeInBytes = static_cast<int64_t>(blob.size());
            Clock::time_point t = Clock::now();
            q->put(q, &e, &ex);
            plainNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
            t = Clock::now();
            std::string rq;
            c.publish(content, &rq);
            offlineNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
        }
        lastPlain = median(plainNs);
        lastOffline = median(offlineNs);
        ratios.push_back(lastOffline / lastPlain);
    }
    std::printf(
        "offline publish, %zu byte content: median ratio %.3f x a plain queue put (last repetition "
        "%.1f us vs %.1f us); target <= 1.2\n",
        bytes, median(ratios), lastOffline / 1000, lastPlain / 1000);
    q->shutdown(&q, &ex);
    unlink(plainDb.c_str());
    unlink(offlineDb.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int reps = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    benchFree(reps);
    benchFailover(reps);
    benchOffline(reps, 64);
    benchOffline(reps, 4096);
    return 0;
}
