// SPDX-License-Identifier: Apache-2.0
// The event client (driven by the poll adapter on the benchmark's own thread) against the full
// client, side by side in one run, 100-byte messages:
//   BM_EventRoundTrip     one publish, the loop runs until its done function has run
//   BM_FullRoundTrip      one blocking publish of the full client
//   BM_EventStream        10,000 acknowledged publishes per iteration, at most 1,000 in flight,
//                         each completed through its done function
//   BM_FullAsyncStream    the same through the full client's publishAsync (maxPendingAsync 1000)
//                         with a done function, flush at the end of the batch
//   BM_EventPubSub        connect, subscribe, 10,000 publishes and their 10,000 updates; the
//                         counter "threads" is how many threads the library started meanwhile
//                         (every pthread_create of the benchmark's own thread is counted)
// The broker runs in-process, or as a separate process when EVENT_BENCH_PORT names its port:
//   taskset -c 3 build/bench/EventBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   taskset -c 4 build/tools/broker/quelvar-broker --port 0 &   # prints its port
//   EVENT_BENCH_PORT=PORT taskset -c 3 build/bench/EventBench ...
#include "BenchSupport.h"

#include "QuelvarEventClient.h"
#include "adapters/poll.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kStream = 10000;
constexpr int kInFlight = 1000;
const std::string kContent(100, 'x');

pthread_t gMainThread;
std::atomic<bool> gCounting{false};
std::atomic<int> gStarted{0};

}  // namespace

// Every thread the process starts passes here; those started by the benchmark's own thread while
// counting are the library's (the in-process broker starts its threads on its own threads).
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (gCounting.load() && pthread_equal(pthread_self(), gMainThread)) gStarted.fetch_add(1);
    return real(thread, attr, start, arg);
}

namespace {

uint16_t brokerPort() {
    const char *port = std::getenv("EVENT_BENCH_PORT");
    if (port != nullptr && *port != '\0') return static_cast<uint16_t>(std::atoi(port));
    return benchsupport::sharedBroker().port();
}

struct Counter {
    long done = 0;
    long failed = 0;
};

void countDone(void *ud, const char *, const QuelvarException *error) {
    Counter *c = static_cast<Counter *>(ud);
    ++c->done;
    if (error != nullptr) ++c->failed;
}

std::atomic<long> gAsyncDone{0};
void countAsyncDone(void *, const char *, const QuelvarException *) {
    gAsyncDone.fetch_add(1, std::memory_order_relaxed);
}

// An event client logged in on the poll adapter.
struct Event {
    benchsupport::ClientArgs args;
    QuelvarEventClient *c = nullptr;
    Event() : args("EventBench", brokerPort()) {}
    bool connect(UpdateFp update = nullptr, void *updateUserData = nullptr) {
        QuelvarException ex;
        c = quelvarEventClientCreate(args.argc(), args.argv(), &ex);
        Counter login;
        if (c == nullptr || !quelvarEventClientConnect(c, benchsupport::loginQos("bench", "pw").c_str(),
                                                       update, updateUserData, countDone, &login, &ex)) {
            fprintf(stderr, "event client connect failed: %s %s\n", ex.errorCode, ex.message);
            return false;
        }
        while (login.done == 0) quelvarEventClientRunOnce(c, -1);
        return login.failed == 0;
    }
    ~Event() { quelvarEventClientFree(c); }
};

struct Full {
    benchsupport::ClientArgs args;
    QuelvarAccessUnparsed *xa = nullptr;
    Full()
        : args("EventBench", brokerPort(),
               {"-dispatch/connection/maxPendingAsync", std::to_string(kInFlight)}) {
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        QuelvarException ex;
        char *ret = xa->connect(xa, benchsupport::loginQos("bench", "pw").c_str(), nullptr, &ex);
        if (ret == nullptr) {
            fprintf(stderr, "full client connect failed: %s %s\n", ex.errorCode, ex.message);
            std::abort();
        }
        quelvarFree(ret);
    }
    ~Full() {
        QuelvarException ex;
        xa->disconnect(xa, nullptr, &ex);
        freeQuelvarAccessUnparsed(xa);
    }
};

// Publishes until *sent reaches target, never more than kInFlight unanswered, and runs the loop
// until finished() holds. False (ex filled) when a publish is refused.
template <class Finished>
bool stream(Event &e, const std::string &key, long target, long *sent, Counter *answers, Finished finished,
            QuelvarException *ex) {
    while (!finished()) {
        while (*sent < target && *sent - answers->done < kInFlight) {
            MsgUnit m = benchsupport::benchMsg(key, kContent);
            if (!quelvarEventClientPublish(e.c, &m, countDone, answers, ex)) return false;
            ++*sent;
        }
        quelvarEventClientRunOnce(e.c, -1);
    }
    return true;
}

void BM_EventRoundTrip(benchmark::State &state) {
    Event e;
    if (!e.connect()) {
        state.SkipWithError("connect");
        return;
    }
    const std::string key = benchsupport::benchKey("eventrt", 0);
    QuelvarException ex;
    Counter answers;
    for (auto _ : state) {
        MsgUnit m = benchsupport::benchMsg(key, kContent);
        const long before = answers.done;
        if (!quelvarEventClientPublish(e.c, &m, countDone, &answers, &ex)) {
            state.SkipWithError(ex.errorCode);
            break;
        }
        while (answers.done == before) quelvarEventClientRunOnce(e.c, -1);
    }
    if (answers.failed != 0) state.SkipWithError("a publish failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FullRoundTrip(benchmark::State &state) {
    Full f;
    const std::string key = benchsupport::benchKey("fullrt", 0);
    state.SetLabel("100 B");
    QuelvarException ex;
    for (auto _ : state) {
        MsgUnit m = benchsupport::benchMsg(key, kContent);
        char *r = f.xa->publish(f.xa, &m, &ex);
        if (r == nullptr) {
            state.SkipWithError(ex.errorCode);
            break;
        }
        quelvarFree(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EventStream(benchmark::State &state) {
    Event e;
    if (!e.connect()) {
        state.SkipWithError("connect");
        return;
    }
    const std::string key = benchsupport::benchKey("eventstream", 0);
    QuelvarException ex;
    Counter answers;
    long sent = 0;
    for (auto _ : state) {
        const long target = sent + kStream;
        if (!stream(
                e, key, target, &sent, &answers, [&] { return answers.done >= target; }, &ex)) {
            state.SkipWithError(ex.errorCode);
            return;
        }
    }
    if (answers.failed != 0) state.SkipWithError("a publish failed");
    state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_EventStream)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FullAsyncStream(benchmark::State &state) {
    Full f;
    const std::string key = benchsupport::benchKey("fullstream", 0);
    QuelvarException ex;
    for (auto _ : state) {
        const long target = gAsyncDone.load() + kStream;
        for (int i = 0; i < kStream; ++i) {
            MsgUnit m = benchsupport::benchMsg(key, kContent);
            if (!f.xa->publishAsync(f.xa, &m, countAsyncDone, nullptr, &ex)) {
                state.SkipWithError(ex.errorCode);
                return;
            }
        }
        if (!f.xa->flush(f.xa, 30000, &ex)) {
            state.SkipWithError(ex.errorCode);
            return;
        }
        while (gAsyncDone.load() < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_FullAsyncStream)->UseRealTime()->Unit(benchmark::kMillisecond);

bool countUpdate(MsgUnitArr *arr, void *ud, QuelvarException *) {
    *static_cast<long *>(ud) += static_cast<long>(arr->len);
    return true;
}

void BM_EventPubSub(benchmark::State &state) {
    gMainThread = pthread_self();
    int started = 0;
    for (auto _ : state) {
        gStarted.store(0);
        gCounting.store(true);
        long updates = 0;
        {
            Event e;
            if (!e.connect(countUpdate, &updates)) {
                state.SkipWithError("connect");
                return;
            }
            const std::string key = benchsupport::benchKey("eventpubsub", 0);
            QuelvarException ex;
            Counter subscribed, answers;
            quelvarEventClientSubscribe(e.c, key.c_str(), "<qos><initialUpdate>false</initialUpdate></qos>",
                                        countDone, &subscribed, &ex);
            while (subscribed.done == 0) quelvarEventClientRunOnce(e.c, -1);
            long sent = 0;
            if (!stream(
                    e, key, kStream, &sent, &answers,
                    [&] { return answers.done >= kStream && updates >= kStream; }, &ex)) {
                state.SkipWithError(ex.errorCode);
                return;
            }
        }
        gCounting.store(false);
        started += gStarted.load();
    }
    state.counters["threads"] = started;
    state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_EventPubSub)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
