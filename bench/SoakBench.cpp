// SPDX-License-Identifier: Apache-2.0
// Soak of the full client against the in-process stand-in broker: 4 threads publish COUNT messages
// (default one million) through one shared client with blocking publishes, while a second client
// subscribed to the topic receives every message. Resident memory of the whole process is sampled
// from /proc/self/statm every second.
//
// Goal: every message delivered exactly once, and resident memory flat after the first 10 seconds:
// the level at the end (median of the last 10 samples) no more than 5% above the level from second
// 10 on (median of the next 10 samples). The program prints the figures and exits 1 when a goal is
// missed. Not part of CI (it runs for about a minute).
//
// Usage: SoakBench [COUNT] [--single]   --single: updates on the callback thread (default: one
//                                        thread per update, the client's default delivery)
#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPublishers = 4;
constexpr int kFlatAfterSeconds = 10;
constexpr double kAllowedGrowth = 0.05;
const char *const kKey = "<key oid='soak'/>";

struct Receiver {
    std::unique_ptr<std::atomic<uint8_t>[]> seen;
    size_t count = 0;
    std::atomic<size_t> received{0};
    std::atomic<size_t> duplicates{0};
    std::atomic<size_t> foreign{0};  // content that names no message of this run
};

Receiver receiver;

bool onUpdate(MsgUnitArr *arr, void *, QuelvarException *) {
    for (size_t i = 0; i < arr->len; ++i) {
        const MsgUnit &u = arr->msgUnitArr[i];
        char text[32];
        const size_t n = u.contentLen < sizeof text - 1 ? u.contentLen : sizeof text - 1;
        std::memcpy(text, u.content, n);
        text[n] = '\0';
        char *end = nullptr;
        const unsigned long long idx = std::strtoull(text, &end, 10);
        if (end == text || *end != '\0' || idx >= receiver.count) {
            receiver.foreign++;
            continue;
        }
        if (receiver.seen[idx].exchange(1) != 0) receiver.duplicates++;
        receiver.received++;
    }
    return true;
}

long residentKb() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    if (got != 2) return -1;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void silent(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {}

}  // namespace

int main(int argc, char **argv) {
    size_t count = 1000000;
    bool single = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--single") == 0) {
            single = true;
        } else {
            count = std::strtoull(argv[i], nullptr, 10);
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "usage: %s [COUNT] [--single]\n", argv[0]);
        return 2;
    }
    receiver.count = count;
    receiver.seen.reset(new std::atomic<uint8_t>[count]);
    for (size_t i = 0; i < count; ++i) receiver.seen[i] = 0;

    qvbroker::Broker broker;
    const std::string port = std::to_string(broker.start());
    const char *subArgv[] = {"SoakBench",
                             "-dispatch/connection/plugin/socket/hostname",
                             "127.0.0.1",
                             "-dispatch/connection/plugin/socket/port",
                             port.c_str(),
                             "-dispatch/callback/plugin/socket/multiThreaded",
                             single ? "false" : "true",
                             "-plugin/socket/responseTimeout",
                             "30000"};
    const char *pubArgv[] = {"SoakBench",  "-dispatch/connection/plugin/socket/hostname",
                             "127.0.0.1",  "-dispatch/connection/plugin/socket/port",
                             port.c_str(), "-plugin/socket/responseTimeout",
                             "30000"};
    QuelvarException ex;
    QuelvarAccessUnparsed *sub = getQuelvarAccessUnparsed(9, subArgv);
    QuelvarAccessUnparsed *pub = getQuelvarAccessUnparsed(7, pubArgv);
    if (sub == nullptr || pub == nullptr) return 1;
    sub->log = silent;
    pub->log = silent;
    char *ret = sub->connect(sub, "<qos><securityService><user>soakSub</user></securityService></qos>",
                             onUpdate, &ex);
    if (ret == nullptr) {
        std::fprintf(stderr, "subscriber connect failed: %s %s\n", ex.errorCode, ex.message);
        return 1;
    }
    quelvarFree(ret);
    ret = sub->subscribe(sub, kKey, "<qos><initialUpdate>false</initialUpdate></qos>", &ex);
    if (ret == nullptr) {
        std::fprintf(stderr, "subscribe failed: %s %s\n", ex.errorCode, ex.message);
        return 1;
    }
    quelvarFree(ret);
    ret =
        pub->connect(pub, "<qos><securityService><user>soakPub</user></securityService></qos>", nullptr, &ex);
    if (ret == nullptr) {
        std::fprintf(stderr, "publisher connect failed: %s %s\n", ex.errorCode, ex.message);
        return 1;
    }
    quelvarFree(ret);

    std::atomic<size_t> next{0};
    std::atomic<size_t> published{0};
    std::atomic<size_t> failures{0};

    // Resident memory once a second, until the run is over.
    std::vector<long> samples;
    std::mutex sampleMutex;
    std::condition_variable sampleCond;
    bool done = false;  // guarded by sampleMutex
    const auto start = std::chrono::steady_clock::now();
    std::thread sampler([&] {
        std::unique_lock<std::mutex> lock(sampleMutex);
        for (;;) {
            samples.push_back(residentKb());
            const size_t n = samples.size();
            std::fprintf(stdout, "t=%3zus rss=%ld kB published=%zu received=%zu\n", n - 1, samples.back(),
                         published.load(), receiver.received.load());
            std::fflush(stdout);
            if (sampleCond.wait_until(lock, start + std::chrono::seconds(n), [&] { return done; })) break;
        }
    });

    std::vector<std::thread> publishers;
    for (int t = 0; t < kPublishers; ++t) {
        publishers.emplace_back([&] {
            char content[32];
            MsgUnit unit;
            QuelvarException pex;
            for (;;) {
                const size_t idx = next.fetch_add(1);
                if (idx >= count) break;
                const int n = std::snprintf(content, sizeof content, "%zu", idx);
                std::memset(&unit, 0, sizeof unit);
                unit.key = kKey;
                unit.content = content;
                unit.contentLen = static_cast<size_t>(n);
                unit.qos = "<qos/>";
                char *r = pub->publish(pub, &unit, &pex);
                if (r == nullptr) {
                    if (failures.fetch_add(1) < 5)
                        std::fprintf(stderr, "publish %zu failed: %s %s\n", idx, pex.errorCode, pex.message);
                    continue;
                }
                quelvarFree(r);
                published++;
            }
        });
    }
    for (std::thread &t : publishers) t.join();
    const double publishSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The last updates may still be on their way.
    const size_t expected = count - failures.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (receiver.received.load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // catch late duplicates
    {
        std::lock_guard<std::mutex> lock(sampleMutex);
        done = true;
    }
    sampleCond.notify_all();
    sampler.join();
    const double totalSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    size_t missing = 0;
    for (size_t i = 0; i < count; ++i)
        if (receiver.seen[i].load() == 0) missing++;

    sub->disconnect(sub, nullptr, &ex);
    pub->disconnect(pub, nullptr, &ex);
    freeQuelvarAccessUnparsed(sub);
    freeQuelvarAccessUnparsed(pub);
    broker.stop();

    // Flat means no trend: the median of the last ten samples against the median of the ten samples
    // from second 10 on. Single samples jump by a megabyte or two while many update threads are
    // alive at once (each has its own stack), so the peak is shown but not judged.
    auto median = [](std::vector<long> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1L : v[v.size() / 2];
    };
    long early = -1, late = -1, peak = -1;
    const size_t window = 10;
    if (samples.size() >= static_cast<size_t>(kFlatAfterSeconds) + window) {
        early = median(std::vector<long>(samples.begin() + kFlatAfterSeconds,
                                         samples.begin() + kFlatAfterSeconds + static_cast<long>(window)));
        late = median(std::vector<long>(samples.end() - static_cast<long>(window), samples.end()));
        for (size_t i = kFlatAfterSeconds; i < samples.size(); ++i)
            if (samples[i] > peak) peak = samples[i];
    }
    const double growth = early > 0 ? static_cast<double>(late - early) / static_cast<double>(early) : 0.0;
    std::printf("\nSoak: %zu publishes from %d threads in %.1f s (%.0f/s), delivery %s\n", count, kPublishers,
                publishSeconds, static_cast<double>(count) / publishSeconds,
                single ? "on the callback thread" : "one thread per update");
    std::printf("  publish failures %zu, received %zu, missing %zu, duplicates %zu, foreign %zu\n",
                failures.load(), receiver.received.load(), missing, receiver.duplicates.load(),
                receiver.foreign.load());
    std::printf(
        "  resident memory (%zu samples over %.1f s): first %ld kB, median of s %d-%d %ld kB, median of the "
        "last %zu s %ld kB (%+.1f%%), peak after %d s %ld kB\n",
        samples.size(), totalSeconds, samples.empty() ? -1 : samples.front(), kFlatAfterSeconds,
        kFlatAfterSeconds + static_cast<int>(window) - 1, early, window, late, growth * 100.0,
        kFlatAfterSeconds, peak);
    bool ok = failures.load() == 0 && missing == 0 && receiver.duplicates.load() == 0 &&
              receiver.foreign.load() == 0;
    if (early < 0) {
        std::printf("  memory: run shorter than %zu s, flatness not judged\n", kFlatAfterSeconds + window);
    } else if (growth > kAllowedGrowth) {
        std::printf("  memory: grew more than %.0f%% after %d s\n", kAllowedGrowth * 100.0,
                    kFlatAfterSeconds);
        ok = false;
    }
    std::printf("  result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
