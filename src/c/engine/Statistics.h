// SPDX-License-Identifier: Apache-2.0
// What a client did, counted for its statistics member: counters since creation, a few gauges read
// at the moment of the snapshot, and the round-trip times of answered requests in a fixed-size
// log-linear histogram. Internal: not installed, not exported.
//
// Threads: every counter and every histogram bucket is a relaxed atomic, so the threads that send,
// read and deliver count without any lock and without touching a lock of the hot path. A snapshot
// reads them one by one: the figures of one snapshot may be a few events apart from each other,
// never torn. Nothing here allocates while counting.
#ifndef QUELVAR_ENGINE_STATISTICS_H
#define QUELVAR_ENGINE_STATISTICS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qvengine {

// Round-trip times in microseconds. Values below 32 have a bucket each; above, every power of two
// is cut into 32 buckets, so a reported percentile is at most about 3% above the true value.
// Values beyond about 12 days land in the last bucket; max stays exact.
class LatencyHistogram {
  public:
    static constexpr int kSubBits = 5;
    static constexpr int kSubCount = 1 << kSubBits;  // 32
    static constexpr int kGroups = 36;               // octaves 2^5 .. 2^40 and the linear start
    static constexpr int kBuckets = (kGroups + 1) * kSubCount;

    void record(uint64_t micros);

    struct Summary {
        uint64_t p50 = 0;
        uint64_t p90 = 0;
        uint64_t p99 = 0;
        uint64_t max = 0;
        uint64_t count = 0;
    };
    // The percentiles are the upper bound of the bucket that holds them, never above max.
    Summary summary() const;

    static int bucketOf(uint64_t micros);
    static uint64_t upperBoundOf(int bucket);  // the largest value that falls into the bucket

  private:
    std::atomic<uint64_t> buckets_[kBuckets] = {};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> max_{0};
};

// The counters of one client. The fail-safe client shares one of these with every full client it
// creates, so its figures run on across reconnects.
struct ClientStats {
    std::atomic<uint64_t> requestsSent{0};     // requests written that wait for an answer
    std::atomic<uint64_t> answersReceived{0};  // of them answered with a response
    std::atomic<uint64_t> errorsReceived{0};   // of them answered with an exception
    std::atomic<uint64_t> timeouts{0};         // of them given up at the response time-out
    std::atomic<uint64_t> publishes{0};        // messages published with success (oneway: sent)
    std::atomic<uint64_t> updatesReceived{0};  // update and updateOneway calls of the broker
    std::atomic<uint64_t> updatesAnswered{0};  // answers (response or exception) to update calls
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> reconnects{0};  // fail-safe client: logins after a lost connection
    LatencyHistogram rtt;

    static void add(std::atomic<uint64_t> &counter, uint64_t n) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
};

// The gauges of the moment, filled by the owner of the counters.
struct StatsGauges {
    const char *connectionState = "UNDEF";  // a text without quotes or backslashes
    long inFlight = 0;
    long updateThreadsBusy = 0;
    long publishesAsyncPending = 0;
};

// One JSON object with every counter, the gauges and "rttMicros". withReconnects adds
// "reconnects" (the fail-safe client's). Throws std::bad_alloc.
std::string statisticsJson(const ClientStats &stats, const StatsGauges &gauges, bool withReconnects);

// The JSON in a malloc'ed text for quelvarFree; NULL when memory runs out.
char *mallocCopy(const std::string &text);

// Calls a statistics listener with the JSON every interval milliseconds on a thread of its own,
// never under a lock: the thread starts with a listener (and only with an interval above 0) and
// ends when the listener is removed, or with stop(). produce builds the JSON; it runs on that
// thread with no lock of the ticker held and is never called once stop() has begun.
class StatisticsTicker {
  public:
    using Listener = std::function<void(const char *json)>;
    StatisticsTicker(long intervalMillis, std::function<std::string()> produce);
    ~StatisticsTicker();
    StatisticsTicker(const StatisticsTicker &) = delete;
    StatisticsTicker &operator=(const StatisticsTicker &) = delete;

    // Replaces the listener (an empty one removes it). Returns once a call of the previous
    // listener under way has ended, except on the ticker thread itself (from inside the
    // listener). False when the thread cannot be started; the listener is kept for a later try.
    bool setListener(Listener listener);
    // No listener call begins after this; waits for one under way unless called from it.
    void stop();
    long intervalMillis() const { return interval_; }
    // True while the ticker's thread runs (a listener is set and the interval is above 0).
    bool threadRunning();

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false;                  // guarded by mutex
        bool calling = false;                  // guarded by mutex: a listener call is under way
        bool running = false;                  // guarded by mutex: the thread has not decided to end
        Listener listener;                     // guarded by mutex
        std::function<std::string()> produce;  // set at construction, read only
    };
    static void run(std::shared_ptr<State> st, long intervalMillis);

    const long interval_;
    std::shared_ptr<State> st_;
    std::mutex threadMutex_;  // guards thread_ (setListener and stop from several threads)
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};  // the ticker thread, once started
};

// Tests and benchmarks switch the counting of every client off and on (on by default).
void setStatisticsCounting(bool on);
bool statisticsCounting();

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_STATISTICS_H
