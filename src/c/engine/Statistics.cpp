// SPDX-License-Identifier: Apache-2.0
#include "engine/Statistics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvengine {

namespace {

// Counts what a client does and turns the counts into JSON. Counting touches relaxed atomics only;
// statisticsJson reads them later one by one and adds the gauges and the percentiles that
// LatencyHistogram::summary derives from its buckets. StatisticsTicker passes the text built by
// its produce function to a listener: setListener starts the thread when needed, run waits and
// reports, stop ends it. They meet in a shared State, whose condition variable announces a new
// listener, a stop or a finished call. Nothing here consults gCounting before counting, so that is
// left to the callers.
std::atomic<bool> gCounting{true};

uint64_t load(const std::atomic<uint64_t> &v) {
    return v.load(std::memory_order_relaxed);
}

void appendNumber(std::string *out, const char *name, uint64_t value, bool comma = true) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "\"%s\":%llu%s", name, static_cast<unsigned long long>(value),
                  comma ? "," : "");
    out->append(buf);
}

}  // namespace

// Small values index directly; for larger ones the top bit picks the group and the five bits below
// it the place inside. For 100 the top bit is 6, so the group is 2, the place (100 >> 1) - 32 = 18
// and the bucket 2 * 32 + 18 = 82.
int LatencyHistogram::bucketOf(uint64_t micros) {
    if (micros < static_cast<uint64_t>(kSubCount)) return static_cast<int>(micros);
    const int msb = 63 - __builtin_clzll(micros);
    const int group = msb - kSubBits + 1;
    // Taken from 2^41 on: top bit 41 gives group 37, for which the array has no room.
    if (group > kGroups) return kBuckets - 1;
    const int sub = static_cast<int>(micros >> (msb - kSubBits)) - kSubCount;
    return group * kSubCount + sub;
}

// Undoes bucketOf: bucket 82 gives group 2, place 18 and shift 1, so its values start at (32 + 18)
// << 1 = 100 and end at 101.
uint64_t LatencyHistogram::upperBoundOf(int bucket) {
    if (bucket < kSubCount) return static_cast<uint64_t>(bucket);
    const int group = bucket / kSubCount;
    const int sub = bucket % kSubCount;
    const int shift = group - 1;
    const uint64_t lower = static_cast<uint64_t>(kSubCount + sub) << shift;
    return lower + ((uint64_t{1} << shift) - 1);
}

void LatencyHistogram::record(uint64_t micros) {
    buckets_[bucketOf(micros)].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = max_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop also ends once another thread has stored a
    // maximum at least as large.
    while (micros > seen && !max_.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

LatencyHistogram::Summary LatencyHistogram::summary() const {
    Summary s;
    s.max = load(max_);
    // The buckets are summed rather than count_ read, so that the ranks below always fall inside
    // the buckets seen even while other threads record.
    uint64_t copy[kBuckets];
    uint64_t total = 0;
    for (int i = 0; i < kBuckets; ++i) {
        copy[i] = load(buckets_[i]);
        total += copy[i];
    }
    s.count = total;
    if (total == 0) return s;
    // Ranks count from 1 and are rounded up: 10 samples give 5, 9 and 10, a single sample gives 1
    // three times.
    const uint64_t ranks[3] = {(total * 50 + 99) / 100, (total * 90 + 99) / 100, (total * 99 + 99) / 100};
    uint64_t *outs[3] = {&s.p50, &s.p90, &s.p99};
    uint64_t seen = 0;
    int next = 0;
    for (int i = 0; i < kBuckets && next < 3; ++i) {
        seen += copy[i];
        // One bucket may hold several of the ranks, hence a loop.
        while (next < 3 && seen >= ranks[next]) {
            uint64_t v = upperBoundOf(i);
            // A sample recorded between the reads of max and of its bucket may lie above max.
            if (v > s.max && s.max > 0) v = s.max;
            *outs[next++] = v;
        }
    }
    // Needed when max_ was still 0 at its read but a first sample was then found in the buckets:
    // the percentiles were not capped, and max must not lie below them.
    if (s.max < s.p99) s.max = s.p99;
    return s;
}

std::string statisticsJson(const ClientStats &st, const StatsGauges &gauges, bool withReconnects) {
    std::string out;
    out.reserve(512);
    out.append("{");
    appendNumber(&out, "requestsSent", load(st.requestsSent));
    appendNumber(&out, "answersReceived", load(st.answersReceived));
    appendNumber(&out, "errorsReceived", load(st.errorsReceived));
    appendNumber(&out, "timeouts", load(st.timeouts));
    appendNumber(&out, "publishes", load(st.publishes));
    // The gauges are signed; a negative one is reported as 0, since the cast would make it a huge
    // number.
    appendNumber(&out, "publishesAsyncPending",
                 gauges.publishesAsyncPending > 0 ? static_cast<uint64_t>(gauges.publishesAsyncPending) : 0);
    appendNumber(&out, "updatesReceived", load(st.updatesReceived));
    appendNumber(&out, "updatesAnswered", load(st.updatesAnswered));
    appendNumber(&out, "bytesSent", load(st.bytesSent));
    appendNumber(&out, "bytesReceived", load(st.bytesReceived));
    if (withReconnects) appendNumber(&out, "reconnects", load(st.reconnects));
    out.append("\"connectionState\":\"");
    out.append(gauges.connectionState != nullptr ? gauges.connectionState : "UNDEF");
    out.append("\",");
    appendNumber(&out, "inFlight", gauges.inFlight > 0 ? static_cast<uint64_t>(gauges.inFlight) : 0);
    appendNumber(&out, "updateThreadsBusy",
                 gauges.updateThreadsBusy > 0 ? static_cast<uint64_t>(gauges.updateThreadsBusy) : 0);
    const LatencyHistogram::Summary rtt = st.rtt.summary();
    out.append("\"rttMicros\":{");
    appendNumber(&out, "p50", rtt.p50);
    appendNumber(&out, "p90", rtt.p90);
    appendNumber(&out, "p99", rtt.p99);
    appendNumber(&out, "max", rtt.max);
    appendNumber(&out, "count", rtt.count, false);
    out.append("}}");
    return out;
}

char *mallocCopy(const std::string &text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

StatisticsTicker::StatisticsTicker(long intervalMillis, std::function<std::string()> produce)
    : interval_(intervalMillis), st_(std::make_shared<State>()) {
    st_->produce = std::move(produce);
}

StatisticsTicker::~StatisticsTicker() {
    stop();
}

// Holds its own reference to the state, so it can still finish when stop() has detached it and the
// ticker is gone.
void StatisticsTicker::run(std::shared_ptr<State> st, long intervalMillis) {
    std::unique_lock<std::mutex> lock(st->mutex);
    for (;;) {
        // A replaced listener wakes the wait but does not restart the interval. The interval runs
        // from the end of the previous call: 1000 ms and a call of 200 ms give a report about
        // every 1200 ms.
        st->changed.wait_for(lock, std::chrono::milliseconds(intervalMillis),
                             [&] { return st->stopped || !st->listener; });
        // Without a listener the thread ends; the next one starts it again.
        if (st->stopped || !st->listener) break;
        // The copy keeps the function alive if setListener replaces it during the call.
        Listener listener = st->listener;
        st->calling = true;
        lock.unlock();
        try {
            const std::string json = st->produce();
            listener(json.c_str());
        } catch (...) {
            // No memory for this report: the next one tries again.
        }
        lock.lock();
        st->calling = false;
        st->changed.notify_all();
    }
    // Still under the lock of the check that ended the loop: setListener finds either running
    // true, and this thread will see its listener, or false, and starts a new thread.
    st->running = false;
}

bool StatisticsTicker::threadRunning() {
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->running;
}

bool StatisticsTicker::setListener(Listener listener) {
    const bool wanted = static_cast<bool>(listener);
    {
        std::unique_lock<std::mutex> lock(st_->mutex);
        st_->listener = std::move(listener);
        st_->changed.notify_all();  // a removed listener ends the thread
        // The ticker thread must not wait here: calling stays true until the listener call it is
        // in returns.
        if (!st_->stopped && std::this_thread::get_id() != threadId_.load())
            st_->changed.wait(lock, [&] { return !st_->calling; });
        if (st_->stopped) return true;
    }
    if (!wanted || interval_ <= 0) return true;
    std::lock_guard<std::mutex> lock(threadMutex_);
    {
        std::lock_guard<std::mutex> stateLock(st_->mutex);
        if (st_->running) return true;
        st_->running = true;  // set before the thread exists: a second caller does not start one more
    }
    // A thread that has decided to end needs nothing more of the ticker: it is joined here (unless
    // this is that thread, in its last listener call).
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    try {
        thread_ = std::thread(run, st_, interval_);
        threadId_.store(thread_.get_id());
    } catch (...) {
        std::lock_guard<std::mutex> stateLock(st_->mutex);
        // Taken back so that a later call tries again instead of believing that a thread runs.
        st_->running = false;
        return false;
    }
    return true;
}

void StatisticsTicker::stop() {
    {
        std::unique_lock<std::mutex> lock(st_->mutex);
        // Not cleared again: a later setListener stores its listener but starts nothing. The
        // state's mutex is released before the join, because run needs it to leave its loop.
        st_->stopped = true;
        st_->changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // from inside the listener: the thread ends when the listener returns
    else
        thread_.join();
}

void setStatisticsCounting(bool on) {
    gCounting.store(on, std::memory_order_relaxed);
}

bool statisticsCounting() {
    return gCounting.load(std::memory_order_relaxed);
}

}  // namespace qvengine
