// SPDX-License-Identifier: Apache-2.0
// Blocking publish round trips through the fail-safe client beside the same through the full
// client, against one in-process broker, in one run. The fail-safe layer's share is the
// difference of the two; the goal is at most 5 % on top of the full client.
//
//   FailsafeBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Env : benchsupport::CClients {
    bool setUp() { return CClients::setUp("FailsafeBench"); }
};

Env *env = nullptr;

using benchsupport::benchMsg;

void BM_PublishFullClient(benchmark::State &state) {
    benchsupport::publishLoop(state, env->full, benchsupport::benchKey("full", state.thread_index()));
}

void BM_PublishFailSafe(benchmark::State &state) {
    benchsupport::publishLoop(state, env->failsafe, benchsupport::benchKey("failsafe", state.thread_index()));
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
    return benchsupport::runWithEnv(argc, argv, env);
}
