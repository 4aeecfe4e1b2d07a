// SPDX-License-Identifier: Apache-2.0
// quelvar bench: blocking publishes from several threads, each with its own fail-safe client, then
// throughput and latency percentiles.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Cli.h"

namespace qvcli {

namespace {

// Measures how fast messages can be published. runBench logs in one client per thread, holds the
// threads at a start flag, and lets them publish a shared payload either blocking or through
// publishAsync. Latencies are collected per worker, so the hot path needs no lock, and are merged
// and sorted after the threads are joined. The main thread meanwhile polls an atomic counter for
// progress and turns a stop signal into the shared abort flag. In async mode the completion
// callback fills the latency cells, so a worker flushes its client before it reshapes that vector.
constexpr size_t kRttClients = 4;

// State of one publishing thread. The main thread sets session, count and the initial error before
// the thread starts and reads the results after join, so no lock is needed. With --async the
// completion callback also writes elements of latenciesNs, through pointers into the vector.
struct Worker {
    std::unique_ptr<Session> session;
    long count = 0;
    std::vector<int64_t> latenciesNs;                // written by the worker thread only, read after join
    bool failed = false;                             // written by the worker thread only, read after join
    QuelvarException error;                          // written by the worker thread only, read after join
    std::chrono::steady_clock::time_point finished;  // written by the worker thread only, read after join
};

// --async: each message's cell holds its start time until its answer replaces it with the
// latency (or -1 for a failure). Called on the library's completion thread.
std::atomic<long> gAsyncDone{0};
void onBenchPublished(void *userData, PublishReturnQos *, const QuelvarException *exception) {
    // The cell is both input and output: a start of 1000000 ns and an answer at 1250000 ns leave
    // 250000 ns in it. Both stamps must come from steady_clock, or the difference means nothing.
    int64_t *cell = static_cast<int64_t *>(userData);
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    *cell = exception != nullptr ? -1 : now - *cell;
    // Failed messages are counted too, so the waiting loop in runBench also ends when some answers
    // are exceptions.
    gAsyncDone.fetch_add(1);
}

// A number of the library's statistics JSON, searched from `from` on; -1 when it is not there.
long long statisticsNumber(const std::string &json, const char *key, size_t from = 0) {
    // The quotes and the colon are part of the search text, so a key that is merely the tail of a
    // longer name does not match.
    const std::string tag = std::string("\"") + key + "\":";
    const size_t at = json.find(tag, from);
    if (at == std::string::npos) return -1;
    // Parsing starts right behind the colon and stops at the first character that is not a digit,
    // so the rest of the JSON needs no handling.
    return std::strtoll(json.c_str() + at + tag.size(), nullptr, 10);
}

// The round trips of one client as the library's histogram saw them.
void printLibraryRtt(std::FILE *out, QuelvarAccess *xa, size_t client) {
    QuelvarException ex;
    initializeQuelvarException(&ex);
    // The text belongs to the caller; it is copied and freed at once, so the early return below
    // leaks nothing.
    char *text = xa->statistics(xa, &ex);
    if (text == nullptr) return;
    const std::string json = text;
    quelvarFree(text);
    // This offset is passed on as the start of the search, so that a p50 or count standing earlier
    // in the JSON is not picked up.
    const size_t rtt = json.find("\"rttMicros\":{");
    if (rtt == std::string::npos) return;
    std::fprintf(
        out, "  client %zu rtt (us, library histogram)  p50 %lld  p90 %lld  p99 %lld  max %lld  count %lld\n",
        client, statisticsNumber(json, "p50", rtt), statisticsNumber(json, "p90", rtt),
        statisticsNumber(json, "p99", rtt), statisticsNumber(json, "max", rtt),
        statisticsNumber(json, "count", rtt));
}

// Nearest-rank percentile of an ascending list in nanoseconds, returned in microseconds. With 5
// samples p 0.50 gives ceil(2.5) = 3, so index 2, and p 0.99 gives ceil(4.95) = 5, the largest
// sample. An empty list yields 0, and the rank is clamped to 1..size so that the index stays
// valid.
double percentileUs(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    if (rank == 0) rank = 1;
    return static_cast<double>(sorted[std::min(rank, sorted.size()) - 1]) / 1000.0;
}

int runBench(const CommandInfo &info, int argc, char **argv) {
    Args args(info, argc, argv);
    if (args.help()) return showHelp(info);
    long threads = args.getLong("threads", 1, 1, 256);
    long count = args.getLong("count", 10000, 1, 1000000000L);
    // The upper bound is 67108864 bytes; 0 publishes empty content.
    long size = args.getLong("size", 100, 0, 64L << 20);
    std::string key =
        args.has("oid") || args.has("key") ? keyFromArgs(args, true) : "<key oid='quelvar.bench'/>";
    std::string qos = args.get("qos", "<qos/>");
    const bool async = args.has("async");
    // Keeps every worker at one message or more, since count is at least 1.
    if (threads > count) threads = count;

    std::string content(static_cast<size_t>(size), 'x');
    // A repeating a to z pattern; index 26 is 'a' again.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);

    // Declared before the workers, so it is destroyed after their sessions.
    Settings settings(args);
    // Sized once and not changed again: the threads hold references to its elements.
    std::vector<Worker> workers(static_cast<size_t>(threads));
    for (long t = 0; t < threads; ++t) {
        Worker &w = workers[static_cast<size_t>(t)];
        // The remainder goes to the first workers: 10 messages on 4 threads become 3, 3, 2 and 2.
        w.count = count / threads + (t < count % threads ? 1 : 0);
        // Reserving up front keeps reallocation out of the measured loop.
        w.latenciesNs.reserve(static_cast<size_t>(w.count));
        initializeQuelvarException(&w.error);
        w.session.reset(new Session("bench", settings));
        // connect has already printed the reason, or a stop signal ended it. No thread is running
        // yet, so returning here is enough.
        if (!w.session->connect(nullptr)) return kExitError;
    }

    std::atomic<long> done{0};
    std::atomic<bool> go{false};
    std::atomic<bool> abort{false};
    std::vector<std::thread> pool;
    for (Worker &w : workers) {
        // The captured references are to locals of runBench, which stay alive because the pool is
        // joined further down. The threads spin on go, so logins and thread creation stay outside
        // the measured time.
        pool.emplace_back([&w, &done, &go, &abort, &key, &qos, &content, async]() {
            while (!go.load()) std::this_thread::yield();
            QuelvarAccess *xa = w.session->xa();
            if (async) {
                // The full size is set before the first publish because the library is handed
                // pointers to the elements; the vector must not grow or shrink while answers are
                // outstanding.
                w.latenciesNs.assign(static_cast<size_t>(w.count), -1);
                long accepted = 0;
                for (long i = 0; i < w.count && !abort.load(); ++i) {
                    MsgUnit msg;
                    // Clears the fields that are not set here. Key, content and qos are borrowed
                    // pointers into strings that outlive the thread.
                    std::memset(&msg, 0, sizeof msg);
                    msg.key = key.c_str();
                    msg.content = content.data();
                    msg.contentLen = content.size();
                    msg.qos = qos.c_str();
                    int64_t *cell = &w.latenciesNs[static_cast<size_t>(i)];
                    *cell = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
                    // The start time must be in the cell before this call, as the answer can
                    // arrive on the completion thread before publishAsync returns.
                    if (!xa->publishAsync(xa, &msg, onBenchPublished, cell, &w.error)) {
                        *cell = -1;
                        w.failed = true;
                        // One failure ends the whole run: the other workers see the flag before
                        // their next message.
                        abort.store(true);
                        break;
                    }
                    ++accepted;
                }
                QuelvarException ex;
                initializeQuelvarException(&ex);
                // The flush comes before the vector is reshaped, since callbacks write into it.
                // Its error is kept only when no earlier one was recorded, so the first cause is
                // reported.
                if (!xa->flush(xa, 0, &ex) && !w.failed) {
                    w.error = ex;
                    w.failed = true;
                }
                // First drops the cells of messages that were not accepted, then removes the -1
                // marks of failed ones, leaving latencies alone.
                w.latenciesNs.resize(static_cast<size_t>(accepted));
                w.latenciesNs.erase(std::remove(w.latenciesNs.begin(), w.latenciesNs.end(), -1),
                                    w.latenciesNs.end());
                done.fetch_add(static_cast<long>(w.latenciesNs.size()));
                w.finished = std::chrono::steady_clock::now();
                return;
            }
            for (long i = 0; i < w.count && !abort.load(); ++i) {
                MsgUnit msg;
                std::memset(&msg, 0, sizeof msg);
                msg.key = key.c_str();
                msg.content = content.data();
                msg.contentLen = content.size();
                msg.qos = qos.c_str();
                // The two clock readings enclose just the publish call; freeing the answer and
                // storing the sample are not timed.
                auto t0 = std::chrono::steady_clock::now();
                PublishReturnQos *ret = xa->publish(xa, &msg, &w.error);
                auto t1 = std::chrono::steady_clock::now();
                if (ret == nullptr) {
                    w.failed = true;
                    abort.store(true);
                    break;
                }
                freeQuelvarReturnQos(ret);
                w.latenciesNs.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
                done.fetch_add(1);
            }
            w.finished = std::chrono::steady_clock::now();
        });
    }

    Progress progress(args, "bench", count);
    auto start = std::chrono::steady_clock::now();
    // The clock is read just before the threads are released, so start is not later than the first
    // publish.
    go.store(true);
    // The blocking path counts each answer as it arrives, while for --async the callback's counter
    // is the live one.
    auto finishedCount = [&]() { return async ? gAsyncDone.load() : done.load(); };
    while (finishedCount() < count && !abort.load()) {
        // Workers check the flag between messages, so a blocking publish already under way still
        // runs to its end.
        if (stopSignal() != 0) abort.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        progress.update(finishedCount());
    }
    // After the join the workers' plain fields can be read without synchronisation.
    for (std::thread &t : pool) t.join();
    progress.clear();
    auto end = start;
    // The end is the latest finish noted by a worker itself, so the 20 ms sleep of the polling
    // loop does not stretch the measured time.
    for (const Worker &w : workers) end = std::max(end, w.finished);
    double seconds = std::chrono::duration<double>(end - start).count();

    std::vector<int64_t> all;
    all.reserve(static_cast<size_t>(count));
    long errors = 0;
    for (Worker &w : workers) {
        all.insert(all.end(), w.latenciesNs.begin(), w.latenciesNs.end());
        // Counts workers that stopped with an error, not messages.
        if (w.failed) ++errors;
    }
    std::sort(all.begin(), all.end());
    long completed = static_cast<long>(all.size());
    double rate = seconds > 0 ? static_cast<double>(completed) / seconds : 0;
    std::FILE *out = results();
    std::fprintf(out, "quelvar bench: %ld publishes of %ld bytes from %ld thread%s in %.3f s\n", completed,
                 size, threads, threads == 1 ? "" : "s", seconds);
    // For example 10000 msg/s of 100 bytes are 1000000 bytes/s, shown as 0.95 MiB/s.
    std::fprintf(out, "  throughput    %.0f msg/s, %.2f MiB/s of content\n", rate,
                 rate * static_cast<double>(size) / (1024.0 * 1024.0));
    std::fprintf(out, "  latency (us)  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", percentileUs(all, 0.50),
                 percentileUs(all, 0.90), percentileUs(all, 0.99),
                 all.empty() ? 0.0 : static_cast<double>(all.back()) / 1000.0);
    // The first clients' own histograms (the login included), which an operator's scrape would see;
    // it holds the blocking calls only.
    for (size_t i = 0; !async && i < workers.size() && i < kRttClients; ++i)
        printLibraryRtt(out, workers[i].session->xa(), i + 1);
    std::fflush(out);
    for (Worker &w : workers)
        if (w.failed) printError("bench", w.error);
    printSummary("bench", "publish", completed, count, seconds, errors);
    // An error outranks an interruption in the exit status.
    if (errors > 0) return kExitError;
    return stopSignal() != 0 ? kExitInterrupted : kExitOk;
}

}  // namespace

// The settings flag is true here, so Args also accepts the connection options and -KEY settings
// that the sessions are built from.
CommandInfo benchCommand() {
    return {"bench",
            "[--threads T] [--count N] [--size BYTES] [options]",
            "blocking (or --async) publishes: throughput and latency",
            "Publishes N messages of BYTES bytes from T threads (each with its own client, all logged in\n"
            "before the clock starts), each publish waiting for its answer. Prints throughput and the\n"
            "latency percentiles p50, p90, p99 and the maximum, then (blocking publishes only) the\n"
            "library's round-trip histogram of each of the first four clients, and a summary line on\n"
            "standard error (also when interrupted). With --async each thread streams its messages with\n"
            "publishAsync and the latency runs from the call to the answer.",
            {{nullptr,
              {{"threads", '\0', "T", "publishing threads (default 1)"},
               {"count", '\0', "N", "messages in total (default 10000)"},
               {"size", '\0', "BYTES", "content size (default 100)"},
               {"oid", '\0', "OID", "topic (default quelvar.bench)"},
               {"key", '\0', "XML", "a complete key instead of --oid"},
               {"qos", '\0', "XML", "publish QoS (default <qos/>)"},
               {"async", '\0', nullptr, "publishAsync instead of waiting for each answer"},
               progressOption()}}},
            true,
            runBench};
}

}  // namespace qvcli
