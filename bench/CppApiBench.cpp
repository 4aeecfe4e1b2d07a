// SPDX-License-Identifier: Apache-2.0
// Blocking publish round trips through the C++ layer beside the same through the C interface of
// the same client kind, against one in-process broker, in one run. The C++ layer's share is the
// difference of each pair; the goal is at most 5 % on top of the C call.
//
//   CppApiBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "quelvar.hpp"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The C clients, and beside them a C++ client of each kind on the same broker.
struct Env : benchsupport::CClients {
    std::unique_ptr<quelvar::BasicClient> basicClient;
    std::unique_ptr<quelvar::Client> client;

    bool setUp() {
        if (!CClients::setUp("CppApiBench")) return false;
        const std::string login = benchsupport::loginQos("bench", "pw");
        try {
            const quelvar::Settings settings(args.argc(), args.argv());
            basicClient = std::make_unique<quelvar::BasicClient>(settings);
            basicClient->connect(login);
            client = std::make_unique<quelvar::Client>(settings);
            client->connect(login);
        } catch (const quelvar::Error &e) {
            fprintf(stderr, "C++ client connect failed: %s\n", e.what());
            return false;
        }
        return true;
    }

    void tearDown() {
        client.reset();
        basicClient.reset();
        CClients::tearDown();
    }
};

Env *env = nullptr;

using benchsupport::benchKey;
using benchsupport::benchMsg;

void BM_PublishC_Full(benchmark::State &state) {
    benchsupport::publishLoop(state, env->full, benchKey("cfull", state.thread_index()));
}

// Blocking publishes of state.range(0) bytes through a C++ client until the run ends.
template <typename CppClient>
void cppPublishLoop(benchmark::State &state, CppClient &client, const char *kind) {
    const quelvar::Message msg{benchKey(kind, state.thread_index()),
                               std::string(static_cast<size_t>(state.range(0)), 'x')};
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(client.publish(msg));
        } catch (const quelvar::Error &e) {
            state.SkipWithError(e.code().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PublishCpp_BasicClient(benchmark::State &state) {
    cppPublishLoop(state, *env->basicClient, "cppbasic");
}

void BM_PublishC_FailSafe(benchmark::State &state) {
    benchsupport::publishLoop(state, env->failsafe, benchKey("cfailsafe", state.thread_index()));
}

void BM_PublishCpp_Client(benchmark::State &state) {
    cppPublishLoop(state, *env->client, "cppclient");
}

// One C publish and one C++ publish per iteration through the same C object (the C++ client's
// native()), so that both see the same connection and the same moment of a noisy machine; the
// order alternates. Reports the mean of each and their ratio.
template <typename CppClient, typename CPublish>
void pairedRun(benchmark::State &state, CppClient &cpp, CPublish cPublish, const char *kind) {
    const std::string content(static_cast<size_t>(state.range(0)), 'x');
    const std::string key = benchKey(kind, state.thread_index());
    const quelvar::Message msg{key, content};
    double cNanos = 0, cppNanos = 0;
    bool cFirst = true;
    const auto timed = [](auto &&call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        try {
            const auto runC = [&] {
                MsgUnit m = benchMsg(key, content);
                if (!cPublish(&m)) throw quelvar::Error("bench", "C publish failed");
            };
            const auto runCpp = [&] { benchmark::DoNotOptimize(cpp.publish(msg)); };
            if (cFirst) {
                cNanos += timed(runC);
                cppNanos += timed(runCpp);
            } else {
                cppNanos += timed(runCpp);
                cNanos += timed(runC);
            }
            cFirst = !cFirst;
        } catch (const quelvar::Error &e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["c_us"] = benchmark::Counter(cNanos / n / 1000.0, benchmark::Counter::kAvgThreads);
    state.counters["cpp_us"] = benchmark::Counter(cppNanos / n / 1000.0, benchmark::Counter::kAvgThreads);
    state.counters["cpp_per_c"] =
        benchmark::Counter(cNanos > 0 ? cppNanos / cNanos : 0, benchmark::Counter::kAvgThreads);
}

void BM_PairedFull(benchmark::State &state) {
    QuelvarAccessUnparsed *xa = env->basicClient->native();
    QuelvarException ex;
    pairedRun(
        state, *env->basicClient,
        [&](MsgUnit *m) {
            char *r = xa->publish(xa, m, &ex);
            quelvarFree(r);
            return r != nullptr;
        },
        "pairfull");
}

void BM_PairedFailSafe(benchmark::State &state) {
    QuelvarAccess *xa = env->client->native();
    QuelvarException ex;
    pairedRun(
        state, *env->client,
        [&](MsgUnit *m) {
            PublishReturnQos *r = xa->publish(xa, m, &ex);
            freeQuelvarReturnQos(r);
            return r != nullptr;
        },
        "pairfailsafe");
}

BENCHMARK(BM_PairedFull)->Arg(64)->UseRealTime();
BENCHMARK(BM_PairedFailSafe)->Arg(64)->UseRealTime();
BENCHMARK(BM_PairedFull)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PairedFailSafe)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PairedFull)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(BM_PairedFailSafe)->Arg(64)->Threads(4)->UseRealTime();

// Registered in pairs so that each C++ figure stands right below its C counterpart.
BENCHMARK(BM_PublishC_Full)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishCpp_BasicClient)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishC_FailSafe)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishCpp_Client)->Arg(64)->UseRealTime();
BENCHMARK(BM_PublishC_Full)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishCpp_BasicClient)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishC_FailSafe)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishCpp_Client)->Arg(64)->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishC_Full)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PublishCpp_BasicClient)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PublishC_FailSafe)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PublishCpp_Client)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return benchsupport::runWithEnv(argc, argv, env);
}
