// SPDX-License-Identifier: Apache-2.0
// Update delivery under a burst, against the stand-in broker in a process of its own: a publisher
// connection sends 100,000 oneway messages of 100 bytes, a subscriber connection of the same
// program gets them as updates. Side by side in one run:
//   - BM_Burst/mode/function: the burst's rate (items per second), with the most update threads
//     alive at once (peak_update_threads; the subscriber's threads are these plus its callback
//     thread), the most updates queued at once (peak_queued) and the growth of the program's
//     resident memory during the burst (rss_growth_kB: peak RSS over the RSS before it).
//     mode 0: default settings, 1: "multiThreaded false", 2: "orderedByKey true" with the burst
//     spread over 8 keys; function 0: returns at once, 100: sleeps 100 us.
//   - BM_Latency/mode: one message in flight, from the publish to the entry of the update function
//     (p50_us, p99_us), default settings (0) beside "multiThreaded false" (1), with the context
//     switches of this program per update (switches).
//
// One CPU (broker, publisher and subscriber share it):
//   taskset -c 5 build/bench/BurstBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Split (the broker on the second CPU, publisher and subscriber on the first):
//   taskset -c 5,6 build/bench/BurstBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// On a loaded machine --benchmark_enable_random_interleaving=true runs the repetitions of the modes
// in turn, so that a change of load does not fall on one mode only.
// QUELVAR_BENCH_BROKER_PORT uses a broker already listening instead of starting quelvar-broker.

#include "QuelvarAccessUnparsed.h"

#include "BenchSupport.h"

#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kBurst = 100000;
constexpr int kKeys = 8;
const std::string kContent(100, 'x');

// The broker for the whole run: one already listening (QUELVAR_BENCH_BROKER_PORT), or the
// program of its own. With two CPUs or more allowed, the broker takes the second and this program
// the first (split); with one, they share it.
uint16_t brokerPort() {
    static const uint16_t port = [] {
        const char *external = std::getenv("QUELVAR_BENCH_BROKER_PORT");
        if (external != nullptr && *external != '\0') return static_cast<uint16_t>(std::atoi(external));
        const std::vector<int> cpus = benchsupport::allowedCpus();
        if (cpus.size() >= 2) benchsupport::pinSelf(cpus[1]);  // the broker inherits the CPU it is started on
        const uint16_t started = benchsupport::separateBrokerPort();
        if (cpus.size() >= 2)
            benchsupport::pinSelf(cpus[0]);  // the clients' threads, started later, inherit it
        if (started == 0) throw std::runtime_error("quelvar-broker did not start");
        return started;
    }();
    return port;
}

// Counts delivered messages and wakes the measuring thread when a target is reached, so that it
// waits without taking CPU time from the subscriber.
struct Delivered {
    std::atomic<long> count{0};
    std::atomic<long> target{0};
    long sleepMicros = 0;
    std::atomic<int64_t> lastEntryNanos{0};  // steady clock at the entry of the last update function
    std::mutex m;
    std::condition_variable reached;

    bool waitFor(long value) {
        std::unique_lock<std::mutex> lock(m);
        return reached.wait_for(lock, std::chrono::seconds(120), [&] { return count.load() >= value; });
    }
};

bool countUpdate(MsgUnitArr *arr, void *userData, QuelvarException *) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    auto *d = static_cast<Delivered *>(xa->userObject);
    d->lastEntryNanos.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    if (d->sleepMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(d->sleepMicros));
    const long now = d->count.fetch_add(static_cast<long>(arr->len)) + static_cast<long>(arr->len);
    if (now >= d->target.load()) {
        std::lock_guard<std::mutex> lock(d->m);
        d->reached.notify_all();
    }
    return true;
}

struct Client : benchsupport::UpdateClient {
    Client(const std::string &user, std::initializer_list<std::string> settings, UpdateFp fn = nullptr,
           void *userObject = nullptr)
        : UpdateClient("BurstBench", brokerPort(), user, settings, fn, userObject) {}
    void publishOneway(const std::string &key) { UpdateClient::publishOneway(key, kContent); }
};

std::initializer_list<std::string> modeSettings(int64_t mode) {
    static const std::initializer_list<std::string> def = {};
    static const std::initializer_list<std::string> single = {
        "-dispatch/callback/plugin/socket/multiThreaded", "false"};
    static const std::initializer_list<std::string> ordered = {
        "-dispatch/callback/plugin/socket/orderedByKey", "true"};
    return mode == 0 ? def : mode == 1 ? single : ordered;
}

const char *modeName(int64_t mode) {
    return mode == 0 ? "default" : mode == 1 ? "multiThreaded false" : "orderedByKey, 8 keys";
}

// kB from a "Name:   123 kB" line of /proc/self/status.
long statusKb(const char *name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return -1;
}

// Makes VmHWM start again from the RSS of now.
void resetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

int gClients = 0;  // distinct login names and topics per benchmark

void BM_Burst(benchmark::State &state) {
    const int64_t mode = state.range(0);
    const int n = ++gClients;
    Delivered delivered;
    delivered.sleepMicros = state.range(1);
    Client subscriber("burstSub" + std::to_string(n), modeSettings(mode), countUpdate, &delivered);
    std::vector<std::string> keys;
    for (int k = 0; k < (mode == 2 ? kKeys : 1); ++k) {
        const std::string oid = "bench.burst." + std::to_string(n) + "." + std::to_string(k);
        subscriber.subscribe(oid);
        keys.push_back("<key oid='" + oid + "'/>");
    }
    Client publisher("burstPub" + std::to_string(n), {});
    long target = 0;
    long growthKb = 0;
    for (auto _ : state) {
        target += kBurst;
        delivered.target = target;
        resetPeakRss();
        const long before = statusKb("VmRSS");
        for (long i = 0; i < kBurst; ++i) publisher.publishOneway(keys[static_cast<size_t>(i) % keys.size()]);
        if (!delivered.waitFor(target)) {
            state.SkipWithError("updates missing");
            break;
        }
        growthKb = std::max(growthKb, statusKb("VmHWM") - before);
    }
    long queued = 0, peakQueued = 0;
    int peakWorkers = 0;
    quelvarAccessUnparsedUpdateQueue(subscriber.xa, &queued, &peakQueued, &peakWorkers);
    state.counters["peak_update_threads"] = peakWorkers;
    state.counters["peak_queued"] = static_cast<double>(peakQueued);
    state.counters["rss_growth_kB"] = static_cast<double>(growthKb);
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetLabel(std::string(modeName(mode)) +
                   (delivered.sleepMicros > 0 ? ", 100 us function" : ", fast function"));
}
BENCHMARK(BM_Burst)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 100})
    ->Args({2, 100})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Latency(benchmark::State &state) {
    const int64_t mode = state.range(0);
    const int n = ++gClients;
    Delivered delivered;
    Client subscriber("latencySub" + std::to_string(n), modeSettings(mode), countUpdate, &delivered);
    const std::string oid = "bench.latency." + std::to_string(n);
    subscriber.subscribe(oid);
    Client publisher("latencyPub" + std::to_string(n), {});
    const std::string key = "<key oid='" + oid + "'/>";
    std::vector<double> micros;
    micros.reserve(1 << 16);
    long target = 0;
    const benchsupport::SwitchCounter switches;
    for (auto _ : state) {
        delivered.target = ++target;
        const int64_t start =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        publisher.publishOneway(key);
        if (!delivered.waitFor(target)) {
            state.SkipWithError("update missing");
            break;
        }
        micros.push_back(static_cast<double>(delivered.lastEntryNanos.load() - start) / 1000.0);
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        // This program's threads (publisher, subscriber, the waiting thread) per update: a hand-over
        // from the callback thread to a worker shows as one more.
        state.counters["switches"] =
            static_cast<double>(switches.since()) / static_cast<double>(micros.size());
    }
    state.SetLabel(modeName(mode));
}
BENCHMARK(BM_Latency)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
