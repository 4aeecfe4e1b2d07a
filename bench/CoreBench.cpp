// SPDX-License-Identifier: Apache-2.0
// The request path of the full client, each figure beside its baseline in the same run, against
// the stand-in broker in a process of its own (100 B publishes):
//   BM_RawRoundTrip / BM_ClientRoundTrip / BM_ConnectionRoundTrip
//       back to back: one pre-encoded frame per send and its answer by hand, the full client's
//       publish, the blocking connection's publish
//   BM_RawSpaced / BM_ClientSpaced
//       the same calls started 2 ms apart; only the call is timed (manual time)
//   BM_BlockingPublish / BM_AsyncPublishFlush
//       a blocking publish, against publishAsync of one message followed by flush
//   BM_RawThreads/threads:8 / BM_ClientThreads/threads:8
//       8 threads on 8 raw connections, against 8 threads sharing one full client
//   BM_WaitingCallersCpu
//       32 callers waiting for answers that never come (a second broker with --never-answer
//       publish): the client process's CPU per second of waiting, in the counter cpu_ms_per_s
//   BM_AsyncBytesBound
//       256 publishAsync of 1 MB against a broker stopped with SIGSTOP: messages accepted before
//       a call waits for room, and the resident memory that cost
//   BM_IdleClientMemory
//       the resident memory of one idle connected full client, in the counter kib_per_client
//       (run it alone: --benchmark_filter=IdleClientMemory, so that nothing else has grown the heap)
//
// Placement: `taskset -c A` runs client and broker on A ("one CPU"), `taskset -c A,B` the client on
// A and the broker on B ("split"):
//   taskset -c 3 build/bench/CoreBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   taskset -c 3,4 build/bench/CoreBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// System calls per round trip: run one benchmark under strace and divide by its iterations, e.g.
//   strace -f -c -o /tmp/calls taskset -c 3 build/bench/CoreBench --benchmark_filter='ClientRoundTrip$'

#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"

#include "BenchSupport.h"
#include "BrokerProcess.h"

#include "broker/Wire.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kContent(100, 'x');
const std::string kKey = "<key oid='core'/>";
constexpr long kSpacingNs = 2000000;  // calls 2 ms apart

struct Env {
    benchsupport::BrokerProcess broker;
    benchsupport::BrokerProcess silentBroker;  // never answers a publish
    bool setUp() {
        const std::vector<int> cpus = benchsupport::allowedCpus();
        if (cpus.empty()) return false;
        const int brokerCpu = cpus.size() >= 2 ? cpus[1] : cpus[0];
        if (!broker.start(brokerCpu)) return false;
        if (!silentBroker.start(brokerCpu, {"--never-answer", "publish"})) return false;
        benchsupport::pinSelf(cpus[0]);  // the client's threads, started from here on, inherit it
        return true;
    }
    void tearDown() {
        broker.stop();
        silentBroker.stop();
    }
};
Env *env = nullptr;

// A full client logged in to port, freed with the object.
struct Client {
    benchsupport::ClientArgs args;
    QuelvarAccessUnparsed *xa = nullptr;
    Client(const char *user, uint16_t port, std::initializer_list<std::string> extra = {})
        : args("CoreBench", port, extra) {
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        QuelvarException ex;
        char *ret = xa != nullptr ? xa->connect(xa, benchsupport::loginQos(user, "pw").c_str(), nullptr, &ex)
                                  : nullptr;
        if (ret == nullptr) {
            std::fprintf(stderr, "CoreBench: connect failed: %s %s\n", ex.errorCode, ex.message);
            freeQuelvarAccessUnparsed(xa);
            xa = nullptr;
        }
        quelvarFree(ret);
    }
    ~Client() {
        if (xa == nullptr) return;
        QuelvarException ex;
        xa->disconnect(xa, nullptr, &ex);
        freeQuelvarAccessUnparsed(xa);
    }
    bool publish(const MsgUnit &unit) {
        QuelvarException ex;
        MsgUnit copy = unit;
        char *ret = xa->publish(xa, &copy, &ex);
        quelvarFree(ret);
        return ret != nullptr;
    }
};

// The protocol by hand: a login, then one pre-encoded publish frame per send and its answer read
// with as few receives as the bytes allow (one, when the answer is there whole).
class RawClient {
  public:
    explicit RawClient(const std::string &user) : buf_(64 * 1024) {
        fd_ = benchsupport::connectLoopback(env->broker.port(), true);
        if (fd_ < 0) return;
        const std::string login =
            qvbroker::encodeFrame('I', "1", "connect", "", benchsupport::loginQos(user, "pw"));
        std::string answer;
        if (!benchsupport::sendAll(fd_, login) || !readFrame(&answer)) return;
        const std::string secret = benchsupport::sessionIdOf(answer);
        frame_ = qvbroker::encodeFrame('I', "2", "publish", secret,
                                       qvbroker::encodeUnit("<qos/>", kKey, kContent));
        ok_ = !secret.empty();
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    bool roundTrip() { return benchsupport::sendAll(fd_, frame_) && readFrame(nullptr); }

  private:
    bool readFrame(std::string *out) {
        size_t have = 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
            if (have < qvbroker::kLengthFieldSize) continue;
            const size_t total =
                std::strtoul(std::string(buf_.data(), qvbroker::kLengthFieldSize).c_str(), nullptr, 10);
            if (total > buf_.size()) buf_.resize(total);
            if (have < total) continue;
            if (out != nullptr) out->assign(buf_.data(), total);
            return true;
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string frame_;
    std::vector<char> buf_;
};

MsgUnit unit() {
    return benchsupport::benchMsg(kKey, kContent);
}

void BM_RawRoundTrip(benchmark::State &state) {
    RawClient raw("raw");
    if (!raw.ok()) return state.SkipWithError("raw login failed");
    for (auto _ : state)
        if (!raw.roundTrip()) return state.SkipWithError("raw round trip failed");
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ClientRoundTrip(benchmark::State &state) {
    Client c("client", env->broker.port());
    if (c.xa == nullptr) return state.SkipWithError("connect failed");
    const MsgUnit u = unit();
    for (auto _ : state)
        if (!c.publish(u)) return state.SkipWithError("publish failed");
}
BENCHMARK(BM_ClientRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConnectionRoundTrip(benchmark::State &state) {
    benchsupport::ClientArgs args("CoreBench", env->broker.port());
    QuelvarConnectionUnparsed *conn = getQuelvarConnectionUnparsed(args.argc(), args.argv());
    QuelvarException ex;
    char *ret =
        conn != nullptr ? conn->connect(conn, benchsupport::loginQos("conn", "pw").c_str(), &ex) : nullptr;
    if (ret == nullptr) {
        freeQuelvarConnectionUnparsed(&conn);
        return state.SkipWithError("connect failed");
    }
    quelvarFree(ret);
    MsgUnit u = unit();
    for (auto _ : state) {
        ret = conn->publish(conn, &u, &ex);
        if (ret == nullptr) {
            state.SkipWithError(ex.message);
            break;
        }
        quelvarFree(ret);
    }
    conn->disconnect(conn, nullptr, &ex);
    freeQuelvarConnectionUnparsed(&conn);
}
BENCHMARK(BM_ConnectionRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs call() once per iteration, started kSpacingNs after the previous start; only the call is
// timed.
template <typename Call>
void spaced(benchmark::State &state, Call &&call) {
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (auto _ : state) {
        next.tv_nsec += kSpacingNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        if (!call()) return state.SkipWithError("call failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

void BM_RawSpaced(benchmark::State &state) {
    RawClient raw("rawSpaced");
    if (!raw.ok()) return state.SkipWithError("raw login failed");
    spaced(state, [&] { return raw.roundTrip(); });
}
BENCHMARK(BM_RawSpaced)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_ClientSpaced(benchmark::State &state) {
    Client c("clientSpaced", env->broker.port());
    if (c.xa == nullptr) return state.SkipWithError("connect failed");
    const MsgUnit u = unit();
    spaced(state, [&] { return c.publish(u); });
}
BENCHMARK(BM_ClientSpaced)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_BlockingPublish(benchmark::State &state) {
    Client c("blocking", env->broker.port());
    if (c.xa == nullptr) return state.SkipWithError("connect failed");
    const MsgUnit u = unit();
    for (auto _ : state)
        if (!c.publish(u)) return state.SkipWithError("publish failed");
}
BENCHMARK(BM_BlockingPublish)->UseRealTime()->Unit(benchmark::kMicrosecond);

void countDone(void *userData, const char *returnQos, const QuelvarException *) {
    if (returnQos != nullptr) static_cast<std::atomic<long> *>(userData)->fetch_add(1);
}

void BM_AsyncPublishFlush(benchmark::State &state) {
    Client c("async", env->broker.port());
    if (c.xa == nullptr) return state.SkipWithError("connect failed");
    MsgUnit u = unit();
    std::atomic<long> ok{0};
    QuelvarException ex;
    for (auto _ : state) {
        if (!c.xa->publishAsync(c.xa, &u, countDone, &ok, &ex) || !c.xa->flush(c.xa, 20000, &ex))
            return state.SkipWithError(ex.message);
    }
    if (ok.load() != static_cast<long>(state.iterations())) state.SkipWithError("a publish failed");
}
BENCHMARK(BM_AsyncPublishFlush)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawThreads(benchmark::State &state) {
    RawClient raw("rawThread" + std::to_string(state.thread_index()));
    if (!raw.ok()) return state.SkipWithError("raw login failed");
    for (auto _ : state)
        if (!raw.roundTrip()) return state.SkipWithError("raw round trip failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawThreads)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::unique_ptr<Client> gShared;  // the client of BM_ClientThreads, made by its first thread

void BM_ClientThreads(benchmark::State &state) {
    if (state.thread_index() == 0) gShared.reset(new Client("threads", env->broker.port()));
    const MsgUnit u = unit();
    for (auto _ : state) {
        if (gShared->xa == nullptr || !gShared->publish(u)) {
            state.SkipWithError("publish failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) gShared.reset();
}
BENCHMARK(BM_ClientThreads)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

double processCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One iteration: one second with 32 callers waiting on one client, none of them answered.
void BM_WaitingCallersCpu(benchmark::State &state) {
    constexpr int kCallers = 32;
    Client c("waiting", env->silentBroker.port(),
             {"-dispatch/connection/plugin/socket/responseTimeout", "600000"});
    if (c.xa == nullptr) return state.SkipWithError("connect failed");
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&c] { c.publish(unit()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every caller is waiting
    double cpuMs = 0, seconds = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpuMs += processCpuMs() - cpu0;
        seconds += s;
        state.SetIterationTime(s);
    }
    state.counters["cpu_ms_per_s"] = cpuMs / seconds;
    // The free fails the waiting calls with "communication.noConnection".
    freeQuelvarAccessUnparsed(c.xa);
    c.xa = nullptr;
    for (std::thread &t : callers) t.join();
}
BENCHMARK(BM_WaitingCallersCpu)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

long residentKiB();

// One iteration: 256 publishAsync of 1 MB each against a broker that has stopped reading (SIGSTOP),
// with the default maxPendingAsyncBytes: accepted counts the messages taken before a call had to
// wait for room (responseTimeout 2000 ms), rss_growth_mib the resident memory it cost.
void BM_AsyncBytesBound(benchmark::State &state) {
    const std::string big(1 << 20, 'b');
    MsgUnit u = benchsupport::benchMsg(kKey, big);
    double accepted = 0, growthMiB = 0;
    for (auto _ : state) {
        Client c("bytes", env->broker.port(), {"-dispatch/connection/plugin/socket/responseTimeout", "2000"});
        if (c.xa == nullptr) return state.SkipWithError("connect failed");
        const long before = residentKiB();
        env->broker.pause(true);
        std::atomic<long> ok{0};
        QuelvarException ex;
        int n = 0;
        while (n < 256 && c.xa->publishAsync(c.xa, &u, countDone, &ok, &ex)) ++n;
        growthMiB = static_cast<double>(residentKiB() - before) / 1024.0;
        accepted = n;
        env->broker.pause(false);
        c.xa->flush(c.xa, 60000, &ex);
    }
    state.counters["accepted"] = accepted;
    state.counters["rss_growth_mib"] = growthMiB;
}
BENCHMARK(BM_AsyncBytesBound)->Iterations(1)->Unit(benchmark::kMillisecond);

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One iteration: 50 connected full clients that then sit idle; the counter kib_per_client is the
// growth of the resident set per client, once each has made one call.
void BM_IdleClientMemory(benchmark::State &state) {
    constexpr int kClients = 50;
    double perClient = 0, heapPerClient = 0;
    for (auto _ : state) {
        const long before = residentKiB();
        const size_t heapBefore = mallinfo2().uordblks;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(new Client(("idle" + std::to_string(i)).c_str(), env->broker.port()));
            if (clients.back()->xa == nullptr || !clients.back()->publish(unit()))
                return state.SkipWithError("connect or publish failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the callback threads are idle
        perClient = static_cast<double>(residentKiB() - before) / kClients;
        heapPerClient = static_cast<double>(mallinfo2().uordblks - heapBefore) / 1024.0 / kClients;
    }
    state.counters["kib_per_client"] = perClient;
    state.counters["heap_kib_per_client"] = heapPerClient;
}
BENCHMARK(BM_IdleClientMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return benchsupport::runWithEnv(argc, argv, env);
}
