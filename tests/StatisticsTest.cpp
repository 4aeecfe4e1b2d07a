// SPDX-License-Identifier: Apache-2.0
// The statistics of the clients: the histogram's buckets and percentiles, and every counter of the
// full client against a known sequence of calls to the stand-in broker (port 0), read back through
// Python's json module so that the text is checked as JSON as well.

#include "QuelvarAccess.h"
#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"
#include "engine/Statistics.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"
#include "support/FailsafeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using clienttest::waitUntil;
using qvengine::LatencyHistogram;

TEST(LatencyHistogramTest, EveryValueLandsInABucketWhoseBoundIsWithinThreePercent) {
    // The values sit on and beside powers of two, such as 31, 32, 33 and 63, 64, where an error of
    // one in the bucket arithmetic would show.
    const uint64_t values[] = {0, 1, 31, 32, 33, 63, 64, 100, 1000, 4095, 4096, 123456, 10000000, 1ull << 40};
    // Starts below the first index so that value 0 may land in bucket 0.
    int previous = -1;
    for (uint64_t v : values) {
        const int b = LatencyHistogram::bucketOf(v);
        ASSERT_GE(b, 0);
        ASSERT_LT(b, LatencyHistogram::kBuckets);
        EXPECT_GT(b, previous) << v;  // the table is ascending and its values far enough apart
        previous = b;
        const uint64_t bound = LatencyHistogram::upperBoundOf(b);
        EXPECT_GE(bound, v);
        // The division is an integer one: below 32 it gives 0, so those values need an exact
        // bound, while 100 allows 3 and 1000 allows 31.
        EXPECT_LE(bound - v, v / 32) << v;
        // The bucket before must end below the value, so the value belongs to exactly this bucket
        // and could not have gone one lower. Bucket 0 has no predecessor to ask.
        if (b > 0) {
            EXPECT_LT(LatencyHistogram::upperBoundOf(b - 1), v) << v;
        }
    }
    // Far beyond the range: the last bucket, not past the array.
    EXPECT_EQ(LatencyHistogram::bucketOf(~0ull), LatencyHistogram::kBuckets - 1);
}

// A percentile is the sample at the rank rounded up. For 1 to 10, p50 is the 5th sample, p90 the
// 9th and p99 the 10th; with 90 samples of 20 and 10 of 5000, p90 is the 90th and still 20, p99
// the 99th and 5000. No samples give zeros.
TEST(LatencyHistogramTest, PercentilesRankTheSamples) {
    struct Case {
        std::vector<uint64_t> samples;
        uint64_t p50, p90, p99, max;
    } cases[] = {
        {{}, 0, 0, 0, 0},
        {{7}, 7, 7, 7, 7},
        // 90 fast and 10 slow: p50 fast, p99 slow; a percentile never reads above max.
        {[] {
             std::vector<uint64_t> s(90, 20);
             s.insert(s.end(), 10, 5000);
             return s;
         }(),
         20, 20, 5000, 5000},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, 9, 10, 10},
    };
    for (auto &c : cases) {
        LatencyHistogram h;
        for (uint64_t v : c.samples) h.record(v);
        const LatencyHistogram::Summary s = h.summary();
        EXPECT_EQ(s.count, c.samples.size());
        // The maximum is compared for equality: it is kept as recorded and not rounded up to a
        // bucket's bound.
        EXPECT_EQ(s.max, c.max);
        // Bucket bounds: within 1/32 above the exact value.
        EXPECT_GE(s.p50, c.p50);
        // For a small value such as 5 the allowance is 0 and the result must be exact; for 5000 it
        // would be 156.
        EXPECT_LE(s.p50, c.p50 + c.p50 / 32);
        EXPECT_GE(s.p90, c.p90);
        EXPECT_LE(s.p90, c.p90 + c.p90 / 32);
        EXPECT_GE(s.p99, c.p99);
        EXPECT_LE(s.p99, std::max(c.p99 + c.p99 / 32, s.max));
        // The cap at the maximum is tighter than the allowance. In the 5000 case the limit above
        // is 5156, but together with the lower limit this line leaves 5000 as the only value
        // accepted.
        EXPECT_LE(s.p99, s.max);
    }
}

// The statistics as Python's json module reads them, flattened to "a" and "rttMicros.p50" keys.
// Fails the test when the text is not one JSON object.
std::map<std::string, std::string> parsedByPython(const std::string &json) {
    std::map<std::string, std::string> out;
    char path[] = "/tmp/quelvarStatsXXXXXX";
    // Replaces the X's in the array itself, so the path must be a writable array, and creates the
    // file, so the name is taken from here on.
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    {
        // The stream lives in its own block: leaving it flushes and closes the file before Python
        // opens it.
        std::ofstream f(path);
        f << json;
    }
    close(fd);
    // The script stands in double quotes for the shell and therefore uses single quotes inside.
    // One level of nesting is flattened: {"rttMicros":{"p50":7}} prints the line "rttMicros.p50
    // 7".
    const std::string cmd = std::string(
                                "python3 -c \"import json,sys\n"
                                "d=json.load(open(sys.argv[1]))\n"
                                "assert isinstance(d, dict)\n"
                                "for k,v in d.items():\n"
                                " if isinstance(v, dict):\n"
                                "  [print(k+'.'+a, b) for a,b in v.items()]\n"
                                " else: print(k, v)\" ") +
                            path;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return out;
    char line[512];
    // Each line is split at white space into a key and one word, so a value containing blanks
    // would be cut after its first word.
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::istringstream in(line);
        std::string k, v;
        in >> k >> v;
        out[k] = v;
    }
    // Python ends with a non-zero status when the text does not parse or is not an object, which
    // makes this the actual JSON check.
    EXPECT_EQ(pclose(p), 0) << "not one JSON object: " << json;
    std::remove(path);
    return out;
}

// A missing key fails the test and also returns the largest value, so that it cannot pass for a
// counter that is zero.
uint64_t num(const std::map<std::string, std::string> &m, const std::string &key) {
    auto it = m.find(key);
    EXPECT_NE(it, m.end()) << key;
    return it == m.end() ? ~0ull : std::strtoull(it->second.c_str(), nullptr, 10);
}

// The JSON parsed without Python, for the polling loops.
uint64_t quickNum(const std::string &json, const std::string &key) {
    // Quotes and colon are part of the search, so "publishes" does not match
    // "publishesAsyncPending". It relies on the text having no blank before the colon.
    const std::string tag = "\"" + key + "\":";
    const size_t at = json.find(tag);
    // The first match counts, at whatever depth, which is why "count" finds the nested number of
    // round trips. A missing key gives the largest value, which no polling loop here waits for.
    return at == std::string::npos ? ~0ull : std::strtoull(json.c_str() + at + tag.size(), nullptr, 10);
}

// Counts the calls of the update callback, which ignores its user pointer and so needs a global.
// It is atomic because the test polls it while callbacks run, and SetUp resets it for each test.
std::atomic<int> gUpdates{0};
// Refuses updates of the topic "refused" with an error answer, answers nothing for "silent".
bool countingUpdate(MsgUnitArr *arr, void *, QuelvarException *exception) {
    // Counted before the outcome is decided, so refused and silent updates are included and the
    // count can rise before an answer is sent.
    gUpdates.fetch_add(1);
    if (arr->len > 0 && std::strstr(arr->msgUnitArr[0].key, "refused") != nullptr) {
        // The error code makes the difference: false with a code is answered with an error, false
        // without one leaves the update unanswered.
        std::strcpy(exception->errorCode, "user.update.error");
        return false;
    }
    if (arr->len > 0 && std::strstr(arr->msgUnitArr[0].key, "silent") != nullptr) return false;
    return true;
}

// One broker and at most one client at a time. A test calls create, then connect, and sets xa to
// null if it has freed the client itself, because TearDown frees whatever is left.
class StatisticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = broker.start();
        gUpdates.store(0);
    }
    void TearDown() override {
        // The client goes first, while the broker member still exists.
        if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
        broker.clearFaults();
        // Polled until no client object is left, so that one test cannot leave a live object
        // behind for the next.
        EXPECT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    }

    // The extra arguments follow those that lead to the broker. The Args object is kept in the
    // fixture so that argv stays valid while the client lives.
    void create(std::vector<std::string> extra = {}) {
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), extra.begin(), extra.end());
        args = std::make_unique<clienttest::Args>("StatisticsTest", all);
        xa = getQuelvarAccessUnparsed(args->argc(), args->argv());
        ASSERT_NE(xa, nullptr);
        xa->log = clienttest::LogCapture::log;
        xa->logUserP = &log;
    }

    void connect(const std::string &user) {
        QuelvarException ex;
        const auto start = std::chrono::steady_clock::now();
        char *ret = xa->connect(xa, clienttest::loginQos(user, "secret").c_str(), countingUpdate, &ex);
        // Taken right after the call returns. It is an upper limit for the login's own sample in
        // the histogram, which PercentilesBracketTheMeasuredRoundTrips uses.
        connectMicros = microsSince(start);
        ASSERT_NE(ret, nullptr) << ex.message;
        quelvarFree(ret);
    }

    // Copies the text and frees the original, so callers can poll without owning anything.
    std::string stats() {
        QuelvarException ex;
        char *text = xa->statistics(xa, &ex);
        EXPECT_NE(text, nullptr) << ex.message;
        std::string s = text != nullptr ? text : "";
        quelvarFree(text);
        return s;
    }

    bool publish(const std::string &oid, const std::string &content) {
        QuelvarException ex;
        // A named string and not a temporary, so that it lives until the publish has returned.
        const std::string key = clienttest::keyOf(oid);
        MsgUnit unit = clienttest::unitOf(key, content);
        char *ret = xa->publish(xa, &unit, &ex);
        quelvarFree(ret);
        return ret != nullptr;
    }

    bool ping() {
        QuelvarException ex;
        char *ret = xa->ping(xa, "<qos/>", &ex);
        quelvarFree(ret);
        return ret != nullptr;
    }

    // The steady clock is not moved by changes of the system time, so the difference cannot become
    // negative.
    static uint64_t microsSince(std::chrono::steady_clock::time_point start) {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
    }

    qvbroker::Broker broker;
    uint16_t port = 0;
    uint64_t connectMicros = 0;  // the login as the caller measured it
    std::unique_ptr<clienttest::Args> args;
    QuelvarAccessUnparsed *xa = nullptr;
    clienttest::LogCapture log;
};

TEST_F(StatisticsTest, EveryCounterFollowsAKnownSequenceOfCalls) {
    create({"-dispatch/callback/plugin/socket/multiThreaded", "true"});
    // Statistics can be read before any connection exists: the state is UNDEF and the counters
    // start at zero.
    auto before = parsedByPython(stats());
    EXPECT_EQ(before["connectionState"], "UNDEF");
    EXPECT_EQ(num(before, "requestsSent"), 0u);
    EXPECT_EQ(num(before, "rttMicros.count"), 0u);

    connect("stats");
    const int kPlain = 5;    // publishes nobody subscribed to
    const int kUpdates = 4;  // publishes that come back as updates: 2 answered, 1 refused, 1 unanswered
    const int kTimeouts = 3;
    const int kAsync = 3;
    QuelvarException ex;
    // The substrings "refused" and "silent" are what countingUpdate looks for, so the names decide
    // how each update is answered.
    const char *updateOids[kUpdates] = {"sub.a", "sub.b", "sub.refused", "sub.silent"};
    for (const char *oid : updateOids) {
        char *sub = xa->subscribe(xa, clienttest::keyOf(oid).c_str(), "<qos/>", &ex);
        ASSERT_NE(sub, nullptr) << ex.message;
        quelvarFree(sub);
    }
    for (int i = 0; i < kPlain; ++i) ASSERT_TRUE(publish("plain", "content"));
    for (const char *oid : updateOids) ASSERT_TRUE(publish(oid, "u"));
    ASSERT_TRUE(waitUntil([&] { return gUpdates.load() == kUpdates; }));
    // A second wait is needed because the callback count rises before the answers are out. Two
    // normal answers and the error answer make 3; the silent update adds none.
    ASSERT_TRUE(waitUntil([&] { return quickNum(stats(), "updatesAnswered") == 3; }));

    // A broker error answer, and a oneway publish that has no answer.
    broker.scriptReply("ping", qvbroker::Reply::exception("user.scripted", "refused ping"));
    // The scripted exception is counted as an error and not as an answer, yet it still adds a
    // round trip to the histogram.
    EXPECT_FALSE(ping());
    const std::string onewayKey = clienttest::keyOf("oneway");
    const std::string onewayContent = "o";
    MsgUnit one = clienttest::unitOf(onewayKey, onewayContent);
    MsgUnitArr arr;
    // Clears the members that are not set below, so the array carries no leftover stack contents.
    std::memset(&arr, 0, sizeof arr);
    arr.len = 1;
    arr.msgUnitArr = &one;
    xa->publishOneway(xa, &arr, &ex);
    // Without an answer, the exception is the sole sign of a failure.
    ASSERT_EQ(ex.errorCode[0], '\0') << ex.message;

    // Answers later than the response time-out.
    xa->responseTimeout = 50;
    // The answers come 300 ms later, well after the limit of 50, so each ping gives up although
    // its request was sent.
    broker.setAnswerDelay(300ms);
    for (int i = 0; i < kTimeouts; ++i) EXPECT_FALSE(ping());
    // The late answers find no waiting call and are logged. Waiting for all three drains them
    // before the delay is changed, so none arrives in the middle of the next steps.
    EXPECT_TRUE(waitUntil([&] { return log.count("is not registered") >= kTimeouts; }));
    broker.setAnswerDelay(0ms);
    // Raised again, or the delayed answers to the asynchronous publishes would run into the short
    // limit.
    xa->responseTimeout = 10000;

    // Asynchronous publishes are pending until their answers are in.
    broker.setAnswerDelay(300ms);
    // Lives on the stack and is written by the callbacks, so the flush below must finish before
    // the test returns.
    std::atomic<int> done{0};
    // Without captures the lambda converts to a plain function pointer; the counter travels
    // through userData.
    auto onDone = [](void *userData, const char *, const QuelvarException *) {
        static_cast<std::atomic<int> *>(userData)->fetch_add(1);
    };
    const std::string asyncKey = clienttest::keyOf("async");
    const std::string asyncContent = "a";
    for (int i = 0; i < kAsync; ++i) {
        MsgUnit unit = clienttest::unitOf(asyncKey, asyncContent);
        ASSERT_TRUE(xa->publishAsync(xa, &unit, onDone, &done, &ex)) << ex.message;
    }
    // Read while the delay still holds the answers back, so all three must be pending at this
    // moment.
    EXPECT_EQ(quickNum(stats(), "publishesAsyncPending"), static_cast<uint64_t>(kAsync));
    // Returns once the answers are in, after which every callback has run and nothing is pending.
    ASSERT_TRUE(xa->flush(xa, 20000, &ex)) << ex.message;
    EXPECT_EQ(done.load(), kAsync);
    broker.setAnswerDelay(0ms);

    // One large publish moves bytesSent by its size and a little header.
    const uint64_t sentBefore = quickNum(stats(), "bytesSent");
    // The content alone is 10000 bytes, which leaves less than 600 for key, qos and framing.
    ASSERT_TRUE(publish("plain", std::string(10000, 'x')));
    const uint64_t sentDelta = quickNum(stats(), "bytesSent") - sentBefore;
    EXPECT_GE(sentDelta, 10000u);
    EXPECT_LT(sentDelta, 10600u);

    auto s = parsedByPython(stats());
    // Adds up to 1 + 4 + 5 + 4 + 1 = 15 calls that got a normal answer.
    const uint64_t answered = 1 /*connect*/ + kUpdates /*subscribes*/ + kPlain + kUpdates + 1 /*large*/;
    // 15 + 1 + 3 = 19. The asynchronous and oneway publishes are not part of this counter.
    EXPECT_EQ(num(s, "requestsSent"), answered + 1 /*refused ping*/ + kTimeouts);
    EXPECT_EQ(num(s, "answersReceived"), answered);
    EXPECT_EQ(num(s, "errorsReceived"), 1u);
    EXPECT_EQ(num(s, "timeouts"), static_cast<uint64_t>(kTimeouts));
    // Every kind of publish counts here: 5 plain, 4 that return as updates, 1 large, 3
    // asynchronous and 1 oneway make 14.
    EXPECT_EQ(num(s, "publishes"), static_cast<uint64_t>(kPlain + kUpdates + 1 + kAsync + 1));
    EXPECT_EQ(num(s, "publishesAsyncPending"), 0u);
    EXPECT_EQ(num(s, "updatesReceived"), static_cast<uint64_t>(kUpdates));
    EXPECT_EQ(num(s, "updatesAnswered"), 3u);
    EXPECT_GT(num(s, "bytesReceived"), 0u);
    EXPECT_EQ(s["connectionState"], "LOGGEDINALIVE");
    EXPECT_EQ(num(s, "inFlight"), 0u);
    EXPECT_EQ(num(s, "updateThreadsBusy"), 0u);
    // 16 samples: the 15 answers and the refused ping. A call that timed out has no round trip to
    // record.
    EXPECT_EQ(num(s, "rttMicros.count"), answered + 1);
    EXPECT_EQ(s.count("reconnects"), 0u);  // the fail-safe client's

    // After the broker is gone.
    broker.stop();
    // Polled because the client needs a moment to notice the lost connection.
    EXPECT_TRUE(waitUntil([&] { return stats().find("\"DEAD\"") != std::string::npos; }));
}

TEST_F(StatisticsTest, PercentilesBracketTheMeasuredRoundTrips) {
    create();
    connect("rtt");
    // Set after the login, so the login is the one sample that may be shorter than the delay.
    broker.setAnswerDelay(20ms);
    const auto countBefore = quickNum(stats(), "count");
    std::vector<uint64_t> measured;
    for (int i = 0; i < 10; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(ping());
        measured.push_back(microsSince(start));
    }
    broker.setAnswerDelay(0ms);
    auto s = parsedByPython(stats());
    EXPECT_EQ(num(s, "rttMicros.count"), countBefore + 10);
    // Every ping took at least the broker's delay; every round trip (the login is the only other
    // sample) at most what the caller measured around its call.
    const uint64_t longest = std::max(connectMicros, *std::max_element(measured.begin(), measured.end()));
    // Of the 11 samples at most the login is below 20 ms, so the middle one, the 6th, must be one
    // of the delayed pings.
    EXPECT_GE(num(s, "rttMicros.p50"), 20000u);
    EXPECT_LE(num(s, "rttMicros.p50"), num(s, "rttMicros.p90"));
    EXPECT_LE(num(s, "rttMicros.p90"), num(s, "rttMicros.p99"));
    EXPECT_LE(num(s, "rttMicros.p99"), num(s, "rttMicros.max"));
    // The maximum is no bucket bound, so it can be held against the caller's own times without any
    // allowance.
    EXPECT_LE(num(s, "rttMicros.max"), longest);
    EXPECT_GE(num(s, "rttMicros.max"), 20000u);
}

TEST_F(StatisticsTest, InFlightCountsTheCallsThatWait) {
    create();
    connect("inflight");
    broker.setAnswerDelay(3000ms);  // both calls wait at once even on a stalled machine
    // Each ping blocks its thread until the answer arrives, which leaves this thread free to read
    // the statistics meanwhile.
    std::thread a([&] { ping(); });
    std::thread b([&] { ping(); });
    EXPECT_TRUE(waitUntil([&] { return quickNum(stats(), "inFlight") == 2; }));
    a.join();
    b.join();
    broker.setAnswerDelay(0ms);
    // Both calls have returned after the joins, so the value must be zero at once and needs no
    // polling.
    EXPECT_EQ(quickNum(stats(), "inFlight"), 0u);
}

// A null object is reported through the exception; a null exception leaves just the null result,
// and a listener on a null object is refused.
TEST_F(StatisticsTest, NullArgumentsFailCleanly) {
    QuelvarException ex;
    create();
    EXPECT_EQ(xa->statistics(nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    EXPECT_EQ(xa->statistics(xa, nullptr), nullptr);
    EXPECT_FALSE(xa->registerStatisticsListener(nullptr, nullptr, nullptr));
}

// What a statistics listener saw.
struct ListenerLog {
    std::mutex m;
    std::vector<std::string> calls;  // guarded by m
    // Works once: the listener swaps it back to false, and the test reads that as a sign that the
    // free has begun.
    std::atomic<bool> freeOnCall{false};
    // True while a report is being stored, so a test can see whether a callback is still running
    // in here.
    std::atomic<bool> inside{false};

    void add(const char *json) {
        inside.store(true);
        std::lock_guard<std::mutex> lock(m);
        calls.emplace_back(json != nullptr ? json : "");
        inside.store(false);
    }
    // Takes the lock because reports may be added while the test is polling.
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return calls.size();
    }
    // Returns a copy made under the lock; a reference could dangle when the vector grows.
    std::string last() {
        std::lock_guard<std::mutex> lock(m);
        return calls.empty() ? "" : calls.back();
    }
};

void onAccessStatistics(QuelvarAccessUnparsed *xa, const char *json, void *userData) {
    auto *log = static_cast<ListenerLog *>(userData);
    // The report is stored before the object is freed, so the test sees the call that caused the
    // free.
    log->add(json);
    if (log->freeOnCall.exchange(false)) freeQuelvarAccessUnparsed(xa);
}

TEST_F(StatisticsTest, TheListenerGetsTheJsonOnItsIntervalUntilRemovedOrFreed) {
    create({"-dispatch/connection/statisticsInterval", "20"});
    connect("ticker");
    ListenerLog seen;
    ASSERT_TRUE(xa->registerStatisticsListener(xa, onAccessStatistics, &seen));
    // Three reports, and not one, show that the interval repeats.
    ASSERT_TRUE(waitUntil([&] { return seen.count() >= 3; }));
    auto s = parsedByPython(seen.last());
    EXPECT_EQ(s["connectionState"], "LOGGEDINALIVE");
    // The login is the only request; producing the reports sends none.
    EXPECT_EQ(num(s, "requestsSent"), 1u);

    // Removed: once the call returned no further report comes.
    ASSERT_TRUE(xa->registerStatisticsListener(xa, nullptr, nullptr));
    // Sampled after the removal has returned, so a report that was already under way is included
    // and any later one is a failure.
    const size_t afterRemoval = seen.count();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(seen.count(), afterRemoval);

    // Registered again and the object freed: no report after the free has returned.
    ASSERT_TRUE(xa->registerStatisticsListener(xa, onAccessStatistics, &seen));
    // Waits for a fresh report, so the free below meets a listener that is known to be active.
    ASSERT_TRUE(waitUntil([&] { return seen.count() > afterRemoval; }));
    freeQuelvarAccessUnparsed(xa);
    // Keeps TearDown from freeing the object a second time.
    xa = nullptr;
    const size_t afterFree = seen.count();
    // The free must not return while a callback is still busy with the log.
    EXPECT_FALSE(seen.inside.load());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(seen.count(), afterFree);
}

TEST_F(StatisticsTest, TheListenerMayFreeItsObjectAndAZeroIntervalNeverCalls) {
    // With interval 0 the registration succeeds but nothing is reported. With 15 the first report
    // frees the object, so exactly one is expected.
    struct Case {
        const char *interval;
        bool freeOnCall;
        size_t expectCalls;
    } cases[] = {{"0", false, 0}, {"15", true, 1}};
    for (auto &c : cases) {
        create({"-dispatch/connection/statisticsInterval", c.interval});
        ListenerLog seen;
        seen.freeOnCall.store(c.freeOnCall);
        ASSERT_TRUE(xa->registerStatisticsListener(xa, onAccessStatistics, &seen));
        if (c.freeOnCall) {
            // Both conditions are needed: the report is stored first, and the flag is cleared only
            // afterwards, just before the free.
            ASSERT_TRUE(waitUntil([&] { return seen.count() >= 1 && !seen.freeOnCall.load(); }));
            xa = nullptr;  // freed by the listener
            // The cleared flag shows that the free has started, not that it is finished, so the
            // live count is polled before the pause below.
            EXPECT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(seen.count(), c.expectCalls) << c.interval;
        // Reached with an object only in the case of interval 0; the other case has set the
        // pointer to null.
        if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
        xa = nullptr;
    }
}

void onFailsafeStatistics(QuelvarAccess *, const char *json, void *userData) {
    static_cast<ListenerLog *>(userData)->add(json);
}

// The fail-safe client sums the counters of every client object it creates and counts the logins
// after a lost one; a first login that had to poll is none.
TEST(FailsafeStatisticsTest, CountersRunOnAcrossOneReconnect) {
    qvbroker::Broker broker;
    const uint16_t port = broker.start();
    // Starting and stopping yields a port number that the client can be given in advance and that
    // the restart is to serve again.
    broker.stop();  // the first connect polls until the broker is there
    failsafetest::Client c({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                            {"dispatch/connection/plugin/socket/port", std::to_string(port)},
                            {"dispatch/connection/pingInterval", "50"},
                            {"dispatch/connection/delay", "50"},
                            {"dispatch/connection/statisticsInterval", "20"}});
    ASSERT_NE(c.xa, nullptr);
    ListenerLog seen;
    ASSERT_TRUE(c.xa->registerStatisticsListener(c.xa, onFailsafeStatistics, &seen));
    EXPECT_FALSE(c.connect());
    // Reports arrive before the first login too, so a client that is still polling can be watched.
    ASSERT_TRUE(waitUntil([&] { return seen.last().find("\"POLLING\"") != std::string::npos; }));
    broker.restart();
    // The number is how often the state has been reached: 1 is the first login, and the wait for 2
    // below is the login after the loss.
    ASSERT_TRUE(c.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 1));

    auto text = [&] {
        QuelvarException ex;
        char *json = c.xa->statistics(c.xa, &ex);
        EXPECT_NE(json, nullptr) << ex.message;
        std::string t = json != nullptr ? json : "";
        quelvarFree(json);
        return t;
    };
    // The first login came only after polling but replaced no earlier one, so it is not a
    // reconnect.
    EXPECT_EQ(quickNum(text(), "reconnects"), 0u);
    QuelvarException ex;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.publish("before", "b", &ex)) << ex.message;

    // Only the connections are cut. The broker keeps listening, so the client can log in again
    // without a restart.
    broker.closeAllConnections();
    ASSERT_TRUE(c.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.publish("after", "a", &ex)) << ex.message;

    auto s = parsedByPython(text());
    EXPECT_EQ(num(s, "reconnects"), 1u);
    // 3 before the loss and 2 after it: the sum must not start again from zero with the new
    // connection.
    EXPECT_EQ(num(s, "publishes"), 5u);
    // A lower limit and no exact number, because the pings at the short interval may add requests
    // of their own. The same holds for the round trips below.
    EXPECT_GE(num(s, "requestsSent"), 2u /*logins*/ + 5u);
    EXPECT_EQ(s["connectionState"], "LOGGEDINALIVE");
    EXPECT_GT(num(s, "bytesSent"), 0u);
    EXPECT_GE(num(s, "rttMicros.count"), 7u);
    EXPECT_NE(seen.count(), 0u);
    EXPECT_TRUE(waitUntil([&] { return seen.last().find("\"reconnects\":1") != std::string::npos; }));

    // The log was declared after the client and would be destroyed before it. Releasing the client
    // here ends the reports while the log still exists.
    c.release();
    const size_t afterFree = seen.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.count(), afterFree);
}

}  // namespace
