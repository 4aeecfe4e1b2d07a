// SPDX-License-Identifier: Apache-2.0
// The cost of the statistics: the full client's blocking publish round trip (100 bytes, in-process
// stand-in broker) with counting switched off, on, and on with a statistics listener called every
// 10 ms, side by side in one run. The figure to read is the ratio of the medians of "on" and of
// "listener" to "off"; BM_CountingOfOneRequest is the counting work of one request alone.
//
//   taskset -c 2 build/bench/StatisticsBench --benchmark_repetitions=7 --benchmark_min_time=1
//       --benchmark_report_aggregates_only=true   (one line)
#include "QuelvarAccessUnparsed.h"

#include "BenchSupport.h"
#include "broker/Broker.h"
#include "engine/Statistics.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {

const std::string kContent(100, 'x');

void onStatistics(QuelvarAccessUnparsed *, const char *json, void *userData) {
    static_cast<std::atomic<long> *>(userData)->fetch_add(json != nullptr ? 1 : 0);
}

// Arg 0: counting off; 1: on; 2: on, with the listener every 10 ms.
void BM_PublishRoundTrip(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0));
    qvengine::setStatisticsCounting(mode != 0);
    benchsupport::ClientArgs args("StatisticsBench", benchsupport::sharedBroker().port(),
                                  {"-dispatch/connection/statisticsInterval", mode == 2 ? "10" : "0"});
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
    QuelvarException ex;
    char *ret = xa->connect(xa, benchsupport::loginQos("statsBench", "secret").c_str(), nullptr, &ex);
    if (ret == nullptr) {
        state.SkipWithError(ex.message);
        freeQuelvarAccessUnparsed(xa);
        return;
    }
    quelvarFree(ret);
    std::atomic<long> reports{0};
    if (mode == 2) xa->registerStatisticsListener(xa, onStatistics, &reports);
    const std::string key = "<key oid='benchStatistics'/>";
    for (auto _ : state) {
        MsgUnit unit = benchsupport::benchMsg(key, kContent);
        char *answer = xa->publish(xa, &unit, &ex);
        if (answer == nullptr) {
            state.SkipWithError("publish failed");
            break;
        }
        quelvarFree(answer);
    }
    freeQuelvarAccessUnparsed(xa);
    qvengine::setStatisticsCounting(true);
    state.counters["reports"] = static_cast<double>(reports.load());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishRoundTrip)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// What counting adds to one request, alone: the two clock reads, the counters and the histogram
// sample of a round trip. Beside the round trip above it bounds the ratio from below the noise.
void BM_CountingOfOneRequest(benchmark::State &state) {
    qvengine::ClientStats stats;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        qvengine::ClientStats::add(stats.requestsSent, 1);
        qvengine::ClientStats::add(stats.bytesSent, 180);
        qvengine::ClientStats::add(stats.bytesReceived, 120);
        const auto took = std::chrono::steady_clock::now() - start;
        stats.rtt.record(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) + 20);
        qvengine::ClientStats::add(stats.answersReceived, 1);
        qvengine::ClientStats::add(stats.publishes, 1);
    }
    benchmark::DoNotOptimize(stats.rtt.summary().count);
}
BENCHMARK(BM_CountingOfOneRequest);

}  // namespace

BENCHMARK_MAIN();
