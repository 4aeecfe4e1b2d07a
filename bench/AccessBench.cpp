// SPDX-License-Identifier: Apache-2.0
// Full client against the stand-in broker (in-process), each figure beside a raw-socket client
// that speaks the protocol by hand on the same broker, 100-byte messages:
//   - blocking publish round trip on one thread (the callback thread's hand-over costs one wake-up);
//   - blocking publishes from 1 and 8 threads sharing one client (aggregate items/s);
//   - update delivery to an update function that returns at once, single- and multi-threaded.
//
//   build-release/bench/AccessBench --benchmark_min_time=2

#include "QuelvarAccessUnparsed.h"

#include "BenchSupport.h"

#include "broker/Broker.h"
#include "broker/Wire.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times publishing and update delivery through two kinds of client on one in-process broker, which
// starts on first use and is shared by every benchmark here. RawClient logs in through call() and
// puts the session id it receives into the frames it sends afterwards, while AccessClient connects
// a full client in its constructor and frees it in its destructor. Clients are set up before the
// timed loops, so connecting and logging in stay out of the figures. For delivery, a RawClient
// sends bursts of oneway messages, the subscriber's side raises an atomic counter, and the
// benchmark thread waits for a running target before the next burst.
const std::string kContent(100, 'x');

qvbroker::Broker &broker() {
    return benchsupport::sharedBroker();
}

std::string loginQos(const std::string &user) {
    return benchsupport::loginQos(user, "secret");
}

// ---- raw-socket client: frames written and read by hand ----

class RawClient {
  public:
    explicit RawClient(const std::string &user) {
        fd_ = benchsupport::connectLoopback(broker().port(), true);
        if (fd_ < 0) throw std::runtime_error("raw connect failed");
        // The login itself goes out with an empty session id, because secret_ is filled only from
        // its answer.
        secret_ = benchsupport::sessionIdOf(call("connect", loginQos(user)).payload);
        if (secret_.empty()) throw std::runtime_error("raw login failed");
    }
    ~RawClient() { ::close(fd_); }

    // Takes the next frame on the socket as the answer without comparing request ids, so no other
    // request may be in flight on this connection when it is called.
    qvbroker::DecodedFrame call(const std::string &method, const std::string &payload) {
        send('I', std::to_string(++id_), method, payload);
        return read();
    }

    void send(char type, const std::string &requestId, const std::string &method,
              const std::string &payload) {
        std::string frame = qvbroker::encodeFrame(type, requestId, method, secret_, payload);
        if (!benchsupport::sendAll(fd_, frame)) throw std::runtime_error("raw send failed");
    }

    // Blocks until one whole frame is in. The extra zero byte in len ends the text for strtoul.
    // The total found there counts the length field too, so only the rest is read from the socket,
    // and the field is copied back in front because decodeFrame gets the complete frame.
    qvbroker::DecodedFrame read() {
        char len[qvbroker::kLengthFieldSize + 1] = {};
        readExactly(len, qvbroker::kLengthFieldSize);
        size_t total = std::strtoul(len, nullptr, 10);
        std::string bytes(total, '\0');
        std::memcpy(&bytes[0], len, qvbroker::kLengthFieldSize);
        readExactly(&bytes[qvbroker::kLengthFieldSize], total - qvbroker::kLengthFieldSize);
        qvbroker::DecodedFrame frame;
        std::string error;
        if (qvbroker::decodeFrame(bytes.data(), bytes.size(), bytes.size(), frame, error) !=
            qvbroker::DecodeStatus::Ok)
            throw std::runtime_error("raw frame malformed: " + error);
        return frame;
    }

    const std::string &secret() const { return secret_; }
    int fd() const { return fd_; }

  private:
    // An end of stream throws just like an error; the reader thread of BM_RawUpdateDelivery relies
    // on this to finish.
    void readExactly(char *to, size_t n) {
        if (!benchsupport::recvAll(fd_, to, n)) throw std::runtime_error("raw read failed");
    }

    int fd_ = -1;
    long id_ = 0;
    std::string secret_;
};

// ---- full client ----

struct AccessClient {
    // Owns the texts behind argv. Members are destroyed after the destructor body, so they outlive
    // the client freed there.
    benchsupport::ClientArgs args;
    QuelvarAccessUnparsed *xa = nullptr;

    AccessClient(const std::string &user, UpdateFp fn, bool multiThreaded, void *userObject = nullptr)
        : args("AccessBench", broker().port(),
               {"-dispatch/callback/plugin/socket/multiThreaded", multiThreaded ? "true" : "false"}) {
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        // Set before connect, so that the update function finds its object from the first update
        // on.
        xa->userObject = userObject;
        QuelvarException ex;
        char *ret = xa->connect(xa, loginQos(user).c_str(), fn, &ex);
        if (ret == nullptr) throw std::runtime_error(std::string("connect failed: ") + ex.message);
        quelvarFree(ret);
    }
    ~AccessClient() { freeQuelvarAccessUnparsed(xa); }

    bool publish(const std::string &key) {
        // The unit only points into key and kContent, so both must stay unchanged until publish
        // returns.
        MsgUnit unit = benchsupport::benchMsg(key, kContent);
        QuelvarException ex;
        char *ret = xa->publish(xa, &unit, &ex);
        quelvarFree(ret);
        return ret != nullptr;
    }
};

using benchsupport::SwitchCounter;

// ---- blocking publish round trip ----

void BM_RawPublishRoundTrip(benchmark::State &state) {
    RawClient raw("rawPublisher");
    const std::string payload = qvbroker::encodeUnit("<qos/>", "<key oid='benchRaw'/>", kContent);
    // Created after the login, so that the context switches of connecting are not spread over the
    // iterations.
    SwitchCounter switches;
    for (auto _ : state) {
        qvbroker::DecodedFrame answer = raw.call("publish", payload);
        benchmark::DoNotOptimize(answer.payload.data());
    }
    switches.report(state);
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is needed for the rate: the thread sleeps while it waits for an answer, and its
// CPU time would leave that out.
BENCHMARK(BM_RawPublishRoundTrip)->UseRealTime();

void BM_AccessPublishRoundTrip(benchmark::State &state) {
    AccessClient client("accessPublisher", nullptr, true);
    const std::string key = "<key oid='benchAccess'/>";
    SwitchCounter switches;
    for (auto _ : state) {
        if (!client.publish(key)) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError("publish failed");
            break;
        }
    }
    switches.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessPublishRoundTrip)->UseRealTime();

// ---- 1 MB publish ----

const std::string kBigContent(1 << 20, 'm');

void BM_RawPublish1MB(benchmark::State &state) {
    RawClient raw("rawBigPublisher");
    // Encoded once: the floor is the socket and the broker, not the building of the frame.
    const std::string frame =
        qvbroker::encodeFrame('I', "1", "publish", raw.secret(),
                              qvbroker::encodeUnit("<qos/>", "<key oid='benchRawBig'/>", kBigContent));
    for (auto _ : state) {
        if (!benchsupport::sendAll(raw.fd(), frame)) {
            state.SkipWithError("raw send failed");
            break;
        }
        // Waiting for the answer keeps one request in flight, which is why the same frame with
        // request id 1 can be sent again.
        qvbroker::DecodedFrame answer = raw.read();
        benchmark::DoNotOptimize(answer.payload.data());
    }
    // Counts message content only, 1,048,576 bytes per iteration, without key, QoS or frame
    // header.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBigContent.size()));
}
BENCHMARK(BM_RawPublish1MB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AccessPublish1MB(benchmark::State &state) {
    AccessClient client("accessBigPublisher", nullptr, true);
    const std::string key = "<key oid='benchAccessBig'/>";
    for (auto _ : state) {
        MsgUnit unit = benchsupport::benchMsg(key, kBigContent);
        QuelvarException ex;
        char *ret = client.xa->publish(client.xa, &unit, &ex);
        if (ret == nullptr) {
            state.SkipWithError("publish failed");
            break;
        }
        quelvarFree(ret);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBigContent.size()));
}
BENCHMARK(BM_AccessPublish1MB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- many threads on one client ----

std::unique_ptr<AccessClient> gShared;

void BM_AccessPublishThreads(benchmark::State &state) {
    // Every thread's loop starts behind a barrier, so the others see the client thread 0 made.
    if (state.thread_index() == 0) gShared = std::make_unique<AccessClient>("sharedPublisher", nullptr, true);
    // One key per thread, for example benchShared3 for thread 3, so the threads share the client
    // but not a message key.
    const std::string key = "<key oid='benchShared" + std::to_string(state.thread_index()) + "'/>";
    for (auto _ : state) {
        if (!gShared->publish(key)) {
            state.SkipWithError("publish failed");
            break;
        }
    }
    // Each thread reports its own iterations and the library adds them up: 8 threads with 1000
    // each give 8000 items.
    state.SetItemsProcessed(state.iterations());
    // The loop ends with a barrier of all threads, so nobody uses the client any more.
    if (state.thread_index() == 0) gShared.reset();
}
BENCHMARK(BM_AccessPublishThreads)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawPublishThreads(benchmark::State &state) {
    // One raw connection per thread: what 8 independent blocking clients reach on this broker.
    RawClient raw("rawThread" + std::to_string(state.thread_index()));
    const std::string payload = qvbroker::encodeUnit("<qos/>", "<key oid='benchRawThreads'/>", kContent);
    for (auto _ : state) {
        qvbroker::DecodedFrame answer = raw.call("publish", payload);
        benchmark::DoNotOptimize(answer.payload.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPublishThreads)->Threads(1)->Threads(8)->UseRealTime();

// One raw connection with 8 requests in flight at a time: what the broker serves on a single
// connection (its reader handles one connection's frames one after the other), the ceiling of
// any number of threads sharing one client.
void BM_RawPublishPipelined8(benchmark::State &state) {
    RawClient raw("rawPipelined");
    const std::string payload = qvbroker::encodeUnit("<qos/>", "<key oid='benchRawPipelined'/>", kContent);
    constexpr int kWindow = 8;
    // Fills the window before timing starts. From then on each iteration takes one answer and
    // sends one request, so 8 stay outstanding.
    for (int i = 0; i < kWindow; ++i) raw.send('I', "p" + std::to_string(i), "publish", payload);
    long id = kWindow;
    for (auto _ : state) {
        qvbroker::DecodedFrame answer = raw.read();
        benchmark::DoNotOptimize(answer.payload.data());
        // Ids stay unique on the connection: p0 to p7 went out above, and the first one sent here
        // is p9, because id starts at 8 and is raised before use.
        raw.send('I', "p" + std::to_string(++id), "publish", payload);
    }
    // Collects the 8 answers still outstanding, outside the timed loop and not counted as items.
    for (int i = 0; i < kWindow; ++i) raw.read();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPublishPipelined8)->UseRealTime();

// ---- update delivery ----

constexpr int kBurst = 1000;

// Atomic because the update function adds to it while the benchmark thread polls it in waitFor.
struct Delivered {
    std::atomic<long> count{0};
};

// The client passes itself as userData, and the counter is reached through its userObject. Adding
// arr->len counts messages rather than calls, so an array of 3 units adds 3.
bool countUpdate(MsgUnitArr *arr, void *userData, QuelvarException *) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    static_cast<Delivered *>(xa->userObject)->count.fetch_add(static_cast<long>(arr->len));
    return true;
}

// Yields instead of sleeping, so no sleep interval is added to the measured time. After 30 seconds
// it returns without reporting the timeout, so a caller that must know has to compare the counter
// itself.
void waitFor(const std::atomic<long> &counter, long target) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counter.load() < target && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

// Publishes kBurst oneway messages per iteration; the figure is how fast they reach the subscriber.
void publishBurst(RawClient &publisher, const std::string &oid) {
    const std::string payload = qvbroker::encodeUnit("<qos/>", "<key oid='" + oid + "'/>", kContent);
    // All messages carry the same request id, since no reply to them is read here.
    for (int i = 0; i < kBurst; ++i) publisher.send('I', "ow", "publishOneway", payload);
}

void BM_AccessUpdateDelivery(benchmark::State &state) {
    const bool multi = state.range(0) != 0;
    const std::string oid = multi ? "benchUpdatesMulti" : "benchUpdatesSingle";
    // Declared before the subscriber, so it is destroyed after the client whose update function
    // writes to it.
    Delivered delivered;
    AccessClient subscriber(multi ? "subscriberMulti" : "subscriberSingle", countUpdate, multi, &delivered);
    QuelvarException ex;
    const std::string key = "<key oid='" + oid + "'/>";
    // Initial updates are switched off because one would raise the count without being part of
    // target.
    char *ret = subscriber.xa->subscribe(subscriber.xa, key.c_str(),
                                         "<qos><initialUpdate>false</initialUpdate></qos>", &ex);
    quelvarFree(ret);
    RawClient publisher(multi ? "burstMulti" : "burstSingle");
    long target = 0;
    for (auto _ : state) {
        publishBurst(publisher, oid);
        // The counter is never reset, so the target grows with it: 1000 after the first burst,
        // 3000 after the third.
        target += kBurst;
        waitFor(delivered.count, target);
    }
    // A burst that ran into the timeout of waitFor shows up here as a count below the target.
    if (delivered.count.load() < target) state.SkipWithError("updates missing");
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetLabel(multi ? "multi-threaded" : "single-threaded");
}
BENCHMARK(BM_AccessUpdateDelivery)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A raw subscriber that reads every update and answers it by hand, on one thread.
void BM_RawUpdateDelivery(benchmark::State &state) {
    RawClient subscriber("rawSubscriber");
    // The payload is the QoS and the key, each closed by a zero byte. The zeros are appended as
    // characters because a literal converted to std::string would end at the first one. This call
    // must finish before the reader starts, which from then on is the only one reading this
    // socket.
    subscriber.call("subscribe", std::string("<qos><initialUpdate>false</initialUpdate></qos>") + '\0' +
                                     "<key oid='benchUpdatesRaw'/>" + '\0');
    std::atomic<long> delivered{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        try {
            while (!stop.load()) {
                qvbroker::DecodedFrame f = subscriber.read();
                if (f.type == 'I' && f.method == "update") {
                    // The answer repeats the request id of the update. The message is counted only
                    // once its answer is sent, so the figure includes the cost of answering.
                    subscriber.send('R', f.requestId, "update", qvbroker::encodeUnit("<qos/>", "", ""));
                    delivered.fetch_add(1);
                } else if (f.type == 'I' && f.method == "ping") {
                    subscriber.send('R', f.requestId, "ping", qvbroker::encodeUnit("<qos/>", "", ""));
                }
            }
        } catch (const std::exception &) {
        }
    });
    RawClient publisher("rawBurst");
    long target = 0;
    for (auto _ : state) {
        publishBurst(publisher, "benchUpdatesRaw");
        target += kBurst;
        waitFor(delivered, target);
    }
    // The flag alone cannot end the reader, which is usually blocked in read(). The shutdown makes
    // that read fail, the exception leaves the loop, and the join has to come before the locals it
    // captured by reference go away. The descriptor itself is closed later by the destructor of
    // subscriber.
    stop = true;
    ::shutdown(subscriber.fd(), SHUT_RDWR);
    reader.join();
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_RawUpdateDelivery)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
