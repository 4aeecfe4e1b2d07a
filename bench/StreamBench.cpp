// SPDX-License-Identifier: Apache-2.0
// Streaming publishes through one full client against the stand-in broker in a process of its own,
// beside raw frames written to the same broker, at 100 B, 1 KiB and 16 KiB:
//   BM_RawOneway      pre-encoded publishOneway frames, 256 per write: the floor of a oneway stream
//   BM_RawAcked       pre-encoded publish frames, 256 per write, a second thread counting the answers
//   BM_AsyncOneway    publishAsync with NULL done
//   BM_AsyncAcked     publishAsync with a done function that counts successes and failures apart
//   BM_OnewayLoop     publishOneway, one call per message
// One iteration is one burst (100,000 messages, fewer at 16 KiB so that a burst stays near 256 MB).
// A oneway burst ends with one acknowledged publish, so the time covers the broker having read it all.
// Counters per message: msgs_per_s, cpu_ns_process (user + system of the whole client process),
// cpu_ns_thread (the publishing thread alone), faults (minor + major page faults of the process);
// failures counts failed completions, which never count as messages.
//
// Placement follows the CPUs the program may use: under `taskset -c A` client and broker share A
// ("one CPU"); under `taskset -c A,B` the client runs on A and the broker on B ("split"):
//   taskset -c 3 build/bench/StreamBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   taskset -c 3,4 build/bench/StreamBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "BenchSupport.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "broker/Wire.h"

namespace {

using benchsupport::allowedCpus;
using benchsupport::pinSelf;

struct Env {
    uint16_t port = 0;
    benchsupport::ClientArgs args;
    QuelvarAccessUnparsed *xa = nullptr;
    bool split = false;

    bool setUp() {
        const std::vector<int> cpus = allowedCpus();
        if (cpus.empty()) return false;
        split = cpus.size() >= 2;
        pinSelf(split ? cpus[1] : cpus[0]);  // the broker inherits the CPU it is started on
        port = benchsupport::separateBrokerPort();
        pinSelf(cpus[0]);  // the client's threads, started from here on, inherit it
        if (port == 0) return false;
        args = benchsupport::ClientArgs("StreamBench", port);
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        QuelvarException ex;
        char *ret = xa != nullptr
                        ? xa->connect(xa, benchsupport::loginQos("stream", "pw").c_str(), nullptr, &ex)
                        : nullptr;
        if (ret == nullptr) {
            fprintf(stderr, "StreamBench: connect failed: %s %s\n", ex.errorCode, ex.message);
            return false;
        }
        quelvarFree(ret);
        return true;
    }
    void tearDown() {
        if (xa != nullptr) {
            QuelvarException ex;
            xa->disconnect(xa, nullptr, &ex);
            freeQuelvarAccessUnparsed(xa);
            xa = nullptr;
        }
    }
};
Env *env = nullptr;

int64_t burstOf(size_t size) {
    return std::min<int64_t>(100000, static_cast<int64_t>((256u << 20) / size));
}

// CPU and page faults of the process and of the calling thread, from one moment to another.
struct Usage {
    double processNs = 0, threadNs = 0, faults = 0;
    static double ns(const rusage &u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
    }
    static Usage now() {
        rusage p{}, t{};
        getrusage(RUSAGE_SELF, &p);
        getrusage(RUSAGE_THREAD, &t);
        Usage u;
        u.processNs = ns(p);
        u.threadNs = ns(t);
        u.faults = static_cast<double>(p.ru_minflt + p.ru_majflt);
        return u;
    }
};

// The per-message counters of one run: msgs are the messages completed without error.
void report(benchmark::State &state, const Usage &before, double seconds, int64_t msgs, int64_t failures) {
    const Usage after = Usage::now();
    const double n = msgs > 0 ? static_cast<double>(msgs) : 1.0;
    state.counters["msgs_per_s"] = static_cast<double>(msgs) / seconds;
    state.counters["cpu_ns_process"] = (after.processNs - before.processNs) / n;
    state.counters["cpu_ns_thread"] = (after.threadNs - before.threadNs) / n;
    state.counters["faults"] = (after.faults - before.faults) / n;
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["split"] = env->split ? 1 : 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- raw frames ----

// Reads one frame; its bytes (empty at the end of the stream).
std::string readFrame(int fd) {
    std::string buf(10, '\0');
    if (!benchsupport::recvAll(fd, &buf[0], 10)) return "";
    const size_t total = std::stoul(buf.substr(buf.find_first_not_of(' ')));
    buf.resize(total);
    if (!benchsupport::recvAll(fd, &buf[10], total - 10)) return "";
    return buf;
}

struct RawClient {
    int fd = -1;
    std::string secret;
    bool open() {
        fd = benchsupport::connectLoopback(env->port, true);
        if (fd < 0) return false;
        benchsupport::sendAll(
            fd, qvbroker::encodeFrame('I', "1", "connect", "", benchsupport::loginQos("raw", "pw")));
        secret = benchsupport::sessionIdOf(readFrame(fd));
        return !secret.empty();
    }
    ~RawClient() {
        if (fd >= 0) close(fd);
    }
    std::string batch(const char *method, size_t size, int frames) const {
        const std::string unit =
            qvbroker::encodeUnit("<qos/>", "<key oid='bench.stream.raw'/>", std::string(size, 'x'));
        std::string out;
        for (int i = 0; i < frames; ++i)
            out += qvbroker::encodeFrame('I', std::to_string(1000 + i), method, secret, unit);
        return out;
    }
};

constexpr int kRawBatch = 256;

void BM_RawOneway(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int64_t burst = burstOf(size);
    RawClient raw;
    if (!raw.open()) return state.SkipWithError("raw login failed");
    const std::string batch = raw.batch("publishOneway", size, kRawBatch);
    const std::string barrier = raw.batch("publish", size, 1);
    int64_t msgs = 0;
    const Usage before = Usage::now();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int64_t sent = 0; sent < burst; sent += kRawBatch)
            if (!benchsupport::sendAll(raw.fd, batch)) return state.SkipWithError("send failed");
        if (!benchsupport::sendAll(raw.fd, barrier) || readFrame(raw.fd).empty())
            return state.SkipWithError("barrier failed");
        msgs += (burst + kRawBatch - 1) / kRawBatch * kRawBatch;
    }
    report(state, before, secondsSince(t0), msgs, 0);
}

void BM_RawAcked(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int64_t burst = burstOf(size);
    RawClient raw;
    if (!raw.open()) return state.SkipWithError("raw login failed");
    const std::string batch = raw.batch("publish", size, kRawBatch);
    std::atomic<uint64_t> answered{0};
    std::thread counter([&] { benchsupport::countAnswerFrames(raw.fd, answered); });
    int64_t sent = 0;
    const Usage before = Usage::now();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int64_t n = 0; n < burst; n += kRawBatch, sent += kRawBatch)
            if (!benchsupport::sendAll(raw.fd, batch)) break;
        while (answered.load() < static_cast<uint64_t>(sent)) std::this_thread::yield();
    }
    const double seconds = secondsSince(t0);
    report(state, before, seconds, static_cast<int64_t>(answered.load()), 0);
    shutdown(raw.fd, SHUT_RDWR);
    counter.join();
}

// ---- the full client ----

std::atomic<int64_t> gSucceeded{0}, gFailed{0};
void countDone(void *, const char *, const QuelvarException *error) {
    if (error != nullptr && error->errorCode[0] != '\0')
        gFailed.fetch_add(1, std::memory_order_relaxed);
    else
        gSucceeded.fetch_add(1, std::memory_order_relaxed);
}

// The acknowledged publish that ends a oneway burst; false when it failed.
bool barrier(const MsgUnit &unit) {
    QuelvarException ex;
    MsgUnit m = unit;
    char *r = env->xa->publish(env->xa, &m, &ex);
    quelvarFree(r);
    return r != nullptr;
}

void asyncBurst(benchmark::State &state, bool acked) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int64_t burst = burstOf(size);
    const std::string content(size, 'x');
    const std::string key = "<key oid='bench.stream.async'/>";
    MsgUnit unit = benchsupport::benchMsg(key, content);
    QuelvarAccessUnparsed *xa = env->xa;
    QuelvarException ex;
    gSucceeded = 0;
    gFailed = 0;
    int64_t onewayDone = 0;
    const Usage before = Usage::now();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int64_t i = 0; i < burst; ++i)
            if (!xa->publishAsync(xa, &unit, acked ? countDone : nullptr, nullptr, &ex))
                return state.SkipWithError(ex.message);
        if (!xa->flush(xa, 120000, &ex)) return state.SkipWithError(ex.message);
        if (!acked) {
            if (!barrier(unit)) return state.SkipWithError("barrier failed");
            onewayDone += burst;
        }
    }
    report(state, before, secondsSince(t0), acked ? gSucceeded.load() : onewayDone, gFailed.load());
}

void BM_AsyncOneway(benchmark::State &state) {
    asyncBurst(state, false);
}

void BM_AsyncAcked(benchmark::State &state) {
    asyncBurst(state, true);
}

void BM_OnewayLoop(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int64_t burst = burstOf(size);
    const std::string content(size, 'x');
    const std::string key = "<key oid='bench.stream.oneway'/>";
    QuelvarAccessUnparsed *xa = env->xa;
    QuelvarException ex;
    int64_t msgs = 0, failures = 0;
    const Usage before = Usage::now();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int64_t i = 0; i < burst; ++i) {
            MsgUnit unit = benchsupport::benchMsg(key, content);
            MsgUnitArr arr{};
            arr.len = 1;
            arr.msgUnitArr = &unit;
            xa->publishOneway(xa, &arr, &ex);
            if (ex.errorCode[0] != '\0')
                ++failures;
            else
                ++msgs;
        }
        if (!barrier(benchsupport::benchMsg(key, content))) return state.SkipWithError("barrier failed");
    }
    report(state, before, secondsSince(t0), msgs, failures);
}

#define STREAM_BENCH(fn) \
    BENCHMARK(fn)->Arg(100)->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)

STREAM_BENCH(BM_RawOneway);
STREAM_BENCH(BM_AsyncOneway);
STREAM_BENCH(BM_OnewayLoop);
STREAM_BENCH(BM_RawAcked);
STREAM_BENCH(BM_AsyncAcked);

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    return benchsupport::runWithEnv(argc, argv, env);
}
