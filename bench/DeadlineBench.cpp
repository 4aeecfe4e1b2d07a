// SPDX-License-Identifier: Apache-2.0
// How long a call waits when its answer stops inside a TLS record: a relay between the client and
// the stand-in broker (TLS) hands on the answer without its last bytes and holds those for 8 s;
// the client's responseTimeout is 500 ms. `seconds` is the time of the call (goal: at most 0.6 s,
// the hold being 8 s), `ratio` that time over responseTimeout. Every iteration logs in on a fresh
// connection, since the connection ends after an answer cut in the middle; only the call is timed.
//
// BM_TlsAnswerHeldMidRecord/full:0  the blocking connection
// BM_TlsAnswerHeldMidRecord/full:1  the full client
//   taskset -c 2 build/bench/DeadlineBench --benchmark_repetitions=5
#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"

#include "BenchSupport.h"

#include "../tests/support/HoldingRelay.h"
#include "../tests/support/TestCerts.h"
#include "broker/Broker.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kResponseTimeoutMillis = 500;
constexpr auto kHold = std::chrono::seconds(8);

qvbroker::Options tlsBroker() {
    const testcerts::Files &f = testcerts::testCerts();
    qvbroker::Options o;
    o.tlsCertFile = f.server;
    o.tlsKeyFile = f.serverKey;
    return o;
}

bool noUpdates(MsgUnitArr *, void *, QuelvarException *) {
    return true;
}

// One login through a fresh relay, the answer of one ping held inside its record; the time of
// that ping, or a negative value when the login failed.
double heldCall(qvbroker::Broker &broker, bool full) {
    relaytest::HoldingRelay relay(broker.port());
    benchsupport::ClientArgs args(
        "DeadlineBench", relay.port(),
        {"-dispatch/connection/plugin/socket/responseTimeout", std::to_string(kResponseTimeoutMillis),
         "-dispatch/connection/plugin/socket/tls", "true", "-dispatch/connection/plugin/socket/tls/caFile",
         testcerts::testCerts().ca, "-dispatch/connection/plugin/socket/connectTimeout", "5000"});
    QuelvarException ex{};
    QuelvarConnectionUnparsed *conn = nullptr;
    QuelvarAccessUnparsed *xa = nullptr;
    const std::string qos = benchsupport::loginQos("held", "secret");
    char *answer = nullptr;
    if (full) {
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        // The broker sees the relay's address: the login names it as the callback address.
        if (xa != nullptr && xa->initialize(xa, noUpdates, &ex)) {
            answer = xa->connect(xa, relay.withRelayedCallback(qos).c_str(), noUpdates, &ex);
        }
    } else {
        conn = getQuelvarConnectionUnparsed(args.argc(), args.argv());
        if (conn != nullptr) answer = conn->connect(conn, qos.c_str(), &ex);
    }
    double seconds = -1;
    if (answer != nullptr) {
        quelvarFree(answer);
        relay.holdNext();
        // The relay lets the held bytes go after kHold at the latest, or as soon as the call is back.
        std::mutex m;
        std::condition_variable cv;
        bool back = false;  // guarded by m
        std::thread releaser([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, kHold, [&] { return back; });
            relay.release();
        });
        const auto start = std::chrono::steady_clock::now();
        QuelvarException pingEx{};
        char *pong = full ? xa->ping(xa, "<qos/>", &pingEx) : conn->ping(conn, "<qos/>", &pingEx);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        quelvarFree(pong);
        {
            std::lock_guard<std::mutex> lock(m);
            back = true;
        }
        cv.notify_all();
        releaser.join();
    }
    if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
    if (conn != nullptr) freeQuelvarConnectionUnparsed(&conn);
    return seconds;
}

void BM_TlsAnswerHeldMidRecord(benchmark::State &state) {
    static qvbroker::Broker *broker = [] {
        auto *b = new qvbroker::Broker(tlsBroker());
        b->start();
        return b;
    }();
    const bool full = state.range(0) == 1;
    double total = 0;
    for (auto _ : state) {
        const double s = heldCall(*broker, full);
        if (s < 0) {
            state.SkipWithError("login through the relay failed");
            break;
        }
        state.SetIterationTime(s);
        total += s;
    }
    const double perCall = state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["seconds"] = perCall;
    state.counters["ratio"] = perCall * 1000.0 / static_cast<double>(kResponseTimeoutMillis);
}

}  // namespace

BENCHMARK(BM_TlsAnswerHeldMidRecord)
    ->ArgName("full")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
