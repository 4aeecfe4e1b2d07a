// SPDX-License-Identifier: Apache-2.0
// How fast waiting calls learn that their connection is gone: three publishes of the full client
// wait for answers that never come, then the broker either sends a frame whose length field is
// no number (the client must give the connection up) or closes the connection (end of stream).
// The time measured runs from the broker's write until the last of the three calls has returned;
// the malformed frame must wake them as fast as the end of stream does (target: at most 100 ms).
//
//   WakeBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "BenchSupport.h"

#include "QuelvarAccessUnparsed.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

enum class Ending { MalformedFrame, BrokerClose };

void wakeOnce(benchmark::State &state, Ending ending) {
    qvbroker::Broker &broker = benchsupport::sharedBroker();
    broker.neverAnswer("publish");
    benchsupport::ClientArgs args("WakeBench", broker.port(),
                                  {"-dispatch/connection/plugin/socket/responseTimeout", "60000"});
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
    QuelvarException ex;
    const std::string qos = benchsupport::loginQos("wake", "pw");
    char *answer = xa != nullptr ? xa->connect(xa, qos.c_str(), nullptr, &ex) : nullptr;
    if (answer == nullptr) {
        state.SkipWithError("login failed");
        freeQuelvarAccessUnparsed(xa);
        return;
    }
    quelvarFree(answer);
    const int session = broker.lastSession()->id;
    const uint64_t before = broker.count(qvbroker::Counter::Publishes);
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [xa] {
            MsgUnit unit;
            std::memset(&unit, 0, sizeof unit);
            unit.key = "<key oid='wake'/>";
            unit.content = "x";
            unit.contentLen = 1;
            unit.qos = "<qos/>";
            QuelvarException e;
            char *ret = xa->publish(xa, &unit, &e);
            quelvarFree(ret);
            return ret == nullptr;
        }));
    }
    broker.waitFor(qvbroker::Counter::Publishes, before + 3);
    const auto start = std::chrono::steady_clock::now();
    if (ending == Ending::MalformedFrame) {
        broker.sendRaw(session, "12ab      ");
    } else {
        broker.closeSession(session);
    }
    bool allFailed = true;
    for (auto &c : calls) allFailed = c.get() && allFailed;
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!allFailed) state.SkipWithError("a call did not fail");
    freeQuelvarAccessUnparsed(xa);
}

void BM_WakeAfterMalformedFrame(benchmark::State &state) {
    for (auto _ : state) wakeOnce(state, Ending::MalformedFrame);
}

void BM_WakeAfterBrokerClose(benchmark::State &state) {
    for (auto _ : state) wakeOnce(state, Ending::BrokerClose);
}

BENCHMARK(BM_WakeAfterMalformedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_WakeAfterBrokerClose)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
