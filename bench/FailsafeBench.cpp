// Blocking publish round trips through the fail-safe client beside the same through the full
// client, against one in-process broker, in one run. The fail-safe layer's share is the
// difference of the two; the goal is at most 5 % on top of the full client.
//
//   FailsafeBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "QuelvarAccess.h"

#include "broker/Broker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kLoginQos[] =
    "<qos><securityService type='htpasswd' version='1.0'><user>bench</user><passwd>pw</passwd>"
    "</securityService></qos>";

struct Env {
    qvbroker::Broker broker;
    std::vector<std::string> texts;
    std::vector<const char *> argv;
    QuelvarAccessUnparsed *full = nullptr;
    QuelvarAccess *failsafe = nullptr;

    bool setUp() {
        const uint16_t port = broker.start();
        texts = {"FailsafeBench",
                 "-dispatch/connection/plugin/socket/hostname",
                 "127.0.0.1",
                 "-dispatch/connection/plugin/socket/port",
                 std::to_string(port),
                 "-logLevel",
                 "ERROR"};
        for (const std::string &s : texts) argv.push_back(s.c_str());
        argv.push_back(nullptr);
        const int argc = static_cast<int>(texts.size());

        QuelvarException ex;
        full = getQuelvarAccessUnparsed(argc, argv.data());
        char *ret = full != nullptr ? full->connect(full, kLoginQos, nullptr, &ex) : nullptr;
        if (ret == nullptr) {
            fprintf(stderr, "full client connect failed: %s %s\n", ex.errorCode, ex.message);
            return false;
        }
        quelvarFree(ret);

        failsafe = getQuelvarAccess(argc, argv.data());
        ConnectQos *qos = createQuelvarQos(kLoginQos);
        ConnectReturnQos *r = failsafe != nullptr ? failsafe->connect(failsafe, qos, nullptr, &ex) : nullptr;
        freeQuelvarQos(qos);
        if (r == nullptr) {
            fprintf(stderr, "fail-safe client connect failed: %s %s\n", ex.errorCode, ex.message);
            return false;
        }
        freeQuelvarReturnQos(r);
        return true;
    }

    void tearDown() {
        QuelvarException ex;
        if (failsafe != nullptr) failsafe->disconnect(failsafe, nullptr, &ex);
        freeQuelvarAccess(failsafe);
        if (full != nullptr) {
            full->disconnect(full, nullptr, &ex);
            freeQuelvarAccessUnparsed(full);
        }
        broker.stop();
    }
};

Env *env = nullptr;

MsgUnit benchMsg(const std::string &key, const std::string &content) {
    MsgUnit m;
    memset(&m, 0, sizeof(m));
    m.key = key.c_str();
    m.content = content.data();
    m.contentLen = content.size();
    m.qos = "<qos/>";
    return m;
}

void BM_PublishFullClient(benchmark::State &state) {
    const std::string key = "<key oid='bench.full." + std::to_string(state.thread_index()) + "'/>";
    const std::string content(static_cast<size_t>(state.range(0)), 'x');
    QuelvarException ex;
    for (auto _ : state) {
        MsgUnit m = benchMsg(key, content);
        char *r = env->full->publish(env->full, &m, &ex);
        if (r == nullptr) {
            state.SkipWithError(ex.errorCode);
            break;
        }
        quelvarFree(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PublishFailSafe(benchmark::State &state) {
    const std::string key = "<key oid='bench.failsafe." + std::to_string(state.thread_index()) + "'/>";
    const std::string content(static_cast<size_t>(state.range(0)), 'x');
    QuelvarException ex;
    for (auto _ : state) {
        MsgUnit m = benchMsg(key, content);
        PublishReturnQos *r = env->failsafe->publish(env->failsafe, &m, &ex);
        if (r == nullptr) {
            state.SkipWithError(ex.errorCode);
            break;
        }
        freeQuelvarReturnQos(r);
    }
    state.SetItemsProcessed(state.iterations());
}

double medianOf(std::vector<double> &v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One publish through each client per iteration, timed one by one: on a loaded machine the two
// see the same conditions, and the medians give the fail-safe layer's share.
void BM_PublishInterleaved(benchmark::State &state) {
    const std::string fullKey = "<key oid='bench.il.full'/>";
    const std::string failsafeKey = "<key oid='bench.il.failsafe'/>";
    const std::string content(static_cast<size_t>(state.range(0)), 'x');
    std::vector<double> fullNs, failsafeNs;
    QuelvarException ex;
    bool fullFirst = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            const bool full = (k == 0) == fullFirst;
            MsgUnit m = benchMsg(full ? fullKey : failsafeKey, content);
            const auto t0 = std::chrono::steady_clock::now();
            bool ok;
            if (full) {
                char *r = env->full->publish(env->full, &m, &ex);
                ok = r != nullptr;
                quelvarFree(r);
            } else {
                PublishReturnQos *q = env->failsafe->publish(env->failsafe, &m, &ex);
                ok = q != nullptr;
                freeQuelvarReturnQos(q);
            }
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            if (!ok) {
                state.SkipWithError(ex.errorCode);
                return;
            }
            (full ? fullNs : failsafeNs).push_back(ns);
        }
        fullFirst = !fullFirst;  // neither client always profits from going first
    }
    const double full = medianOf(fullNs);
    const double failsafe = medianOf(failsafeNs);
    state.counters["full_us"] = full / 1000;
    state.counters["failsafe_us"] = failsafe / 1000;
    state.counters["overhead_pct"] = full > 0 ? (failsafe - full) * 100 / full : 0;
}

BENCHMARK(BM_PublishInterleaved)->Arg(64)->Iterations(20000);
BENCHMARK(BM_PublishInterleaved)->Arg(16384)->Iterations(10000);

// Alternating registration keeps the two side by side in the report.
BENCHMARK(BM_PublishFullClient)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishFailSafe)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishFullClient)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishFailSafe)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishFullClient)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PublishFailSafe)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<Env> e = std::make_unique<Env>();
    env = e.get();
    if (!env->setUp()) {
        env->tearDown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    env->tearDown();
    env = nullptr;
    benchmark::Shutdown();
    return 0;
}
