// SPDX-License-Identifier: Apache-2.0
// Update delivery of the full client: one full client publishes 100-byte oneway messages, another
// subscribes to them, through the stand-in broker. Each figure is measured side by side for the
// default delivery (update threads) and for "multiThreaded false" (the callback thread):
//   - BM_Burst: 1000 messages per iteration, the figure is messages delivered per second;
//   - BM_Latency: one message in flight, publish to the update function; p50 and p99 counters;
//   - BM_SlowFunction: 100,000 updates to an update function that sleeps 100 us, with
//     maxUpdateThreads 16 and without a limit; the counters give the most update threads alive.
//
//   taskset -c 3 build/bench/DeliveryBench --benchmark_repetitions=5 --benchmark_report_aggregates_only
// With QUELVAR_BENCH_BROKER_PORT set, the clients use a broker already listening on that port
// (for example `taskset -c 2 quelvar-broker --port 0`), so broker and clients can sit on CPUs of
// their own. QUELVAR_BENCH_SUB_CPU and QUELVAR_BENCH_PUB_CPU then place the subscriber (its
// callback and update threads inherit the CPU) and the publisher (with the measuring thread) on
// one CPU each.

#include "QuelvarAccessUnparsed.h"

#include "BenchSupport.h"

#include "broker/Broker.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kContent(100, 'x');
constexpr int kBurst = 1000;

uint16_t brokerPort() {
    static const uint16_t port = [] {
        const char *external = std::getenv("QUELVAR_BENCH_BROKER_PORT");
        if (external != nullptr && *external != '\0') return static_cast<uint16_t>(std::atoi(external));
        return benchsupport::sharedBroker().port();
    }();
    return port;
}

// Moves the calling thread to the CPU named by the environment variable, if it is set; threads it
// starts afterwards inherit the placement.
void placeOn(const char *variable) {
    const char *cpu = std::getenv(variable);
    if (cpu == nullptr || *cpu == '\0') return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Creates the subscriber on its CPU and the publisher on its own, where the measuring thread stays.
struct Placed {
    explicit Placed(bool subscriber) {
        placeOn(subscriber ? "QUELVAR_BENCH_SUB_CPU" : "QUELVAR_BENCH_PUB_CPU");
    }
};

struct Delivered {
    std::atomic<long> count{0};
    std::atomic<long> sleepMicros{0};
};

bool countUpdate(MsgUnitArr *arr, void *userData, QuelvarException *) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    auto *d = static_cast<Delivered *>(xa->userObject);
    const long sleepFor = d->sleepMicros.load(std::memory_order_relaxed);
    if (sleepFor > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleepFor));
    d->count.fetch_add(static_cast<long>(arr->len));
    return true;
}

struct Client : benchsupport::UpdateClient {
    Client(const std::string &user, std::initializer_list<std::string> settings, UpdateFp fn = nullptr,
           void *userObject = nullptr)
        : UpdateClient("DeliveryBench", brokerPort(), user, settings, fn, userObject) {}
    void publishOneway(const std::string &key) { UpdateClient::publishOneway(key, kContent); }
};

const char *modeName(int64_t mode) {
    return mode == 0 ? "default delivery" : "multiThreaded false";
}

std::initializer_list<std::string> modeSettings(int64_t mode) {
    static const std::initializer_list<std::string> def = {};
    static const std::initializer_list<std::string> single = {
        "-dispatch/callback/plugin/socket/multiThreaded", "false"};
    return mode == 0 ? def : single;
}

bool waitFor(const std::atomic<long> &counter, long target) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (counter.load() < target) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

int processThreads() {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

int gClients = 0;  // distinct login names per run

void BM_Burst(benchmark::State &state) {
    const int64_t mode = state.range(0);
    const std::string oid = "bench.burst." + std::to_string(++gClients);
    Delivered delivered;
    Placed onSubscriberCpu(true);
    Client subscriber("burstSub" + std::to_string(gClients), modeSettings(mode), countUpdate, &delivered);
    subscriber.subscribe(oid);
    Placed onPublisherCpu(false);
    Client publisher("burstPub" + std::to_string(gClients), {});
    const std::string key = "<key oid='" + oid + "'/>";
    long target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) publisher.publishOneway(key);
        target += kBurst;
        if (!waitFor(delivered.count, target)) {
            state.SkipWithError("updates missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetLabel(modeName(mode));
}
BENCHMARK(BM_Burst)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Latency(benchmark::State &state) {
    const int64_t mode = state.range(0);
    const std::string oid = "bench.latency." + std::to_string(++gClients);
    Delivered delivered;
    Placed onSubscriberCpu(true);
    Client subscriber("latencySub" + std::to_string(gClients), modeSettings(mode), countUpdate, &delivered);
    subscriber.subscribe(oid);
    Placed onPublisherCpu(false);
    Client publisher("latencyPub" + std::to_string(gClients), {});
    const std::string key = "<key oid='" + oid + "'/>";
    std::vector<double> micros;
    micros.reserve(1 << 16);
    long target = 0;
    const benchsupport::SwitchCounter switches;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        publisher.publishOneway(key);
        if (!waitFor(delivered.count, ++target)) {
            state.SkipWithError("update missing");
            break;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (!micros.empty()) {
        // Context switches of the whole process (publisher, broker, subscriber) per message.
        state.counters["switches"] =
            static_cast<double>(switches.since()) / static_cast<double>(micros.size());
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    state.SetLabel(modeName(mode));
}
BENCHMARK(BM_Latency)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs once: the burst is the measurement.
void BM_SlowFunction(benchmark::State &state) {
    const int64_t limit = state.range(0);
    constexpr long kUpdates = 100000;
    const std::string oid = "bench.slow." + std::to_string(++gClients);
    Delivered delivered;
    delivered.sleepMicros = 100;
    const std::string limitText = std::to_string(limit);
    Placed onSubscriberCpu(true);
    Client subscriber("slowSub" + std::to_string(gClients),
                      {"-dispatch/callback/plugin/socket/maxUpdateThreads", limitText}, countUpdate,
                      &delivered);
    subscriber.subscribe(oid);
    Placed onPublisherCpu(false);
    Client publisher("slowPub" + std::to_string(gClients), {});
    const std::string key = "<key oid='" + oid + "'/>";
    const int baseline = processThreads();
    int peakWorkers = 0;
    int peakThreads = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peakWorkers =
                    std::max(peakWorkers, quelvarAccessUnparsedUpdateWorkers(subscriber.xa, nullptr));
                peakThreads = std::max(peakThreads, processThreads() - baseline - 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (long i = 0; i < kUpdates; ++i) publisher.publishOneway(key);
        const bool complete = waitFor(delivered.count, kUpdates);
        done = true;
        sampler.join();
        if (!complete) state.SkipWithError("updates missing");
    }
    state.counters["peak_update_threads"] = peakWorkers;
    state.counters["peak_new_threads"] = peakThreads;
    state.SetItemsProcessed(kUpdates);
    state.SetLabel(limit > 0 ? "maxUpdateThreads " + limitText : "no limit");
}
BENCHMARK(BM_SlowFunction)->Arg(16)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
