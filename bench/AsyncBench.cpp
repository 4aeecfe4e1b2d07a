// SPDX-License-Identifier: Apache-2.0
// Streaming 100-byte publishes through one full client, side by side in one run:
//   BM_PublishOnewayLoop      publishOneway of one unit per call (one write each)
//   BM_PublishArr64           publishArr with 64 units per request, waiting for each answer
//   BM_AsyncAcked             publishAsync with a done function, flush at the end of each batch
//   BM_AsyncOneway            publishAsync with NULL done (oneway), flush at the end of each batch
//   BM_AsyncOnewayDiscard     the same against a socket that answers the login and then only
//                             discards: the client's own cost per message
// Each iteration is one batch of kBatch messages; items_per_second is messages per second.
// Pin the whole program (client and in-process broker) to one CPU for the figures of the README:
//   taskset -c 3 build/bench/AsyncBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "BenchSupport.h"

#include <atomic>
#include <thread>

namespace {

constexpr int kBatch = 10000;
const std::string kContent(100, 'x');

// Outcomes of the acknowledged publishes, from the completion thread: a failure is not a
// message sent, so it is counted apart and fails the run.
std::atomic<long> gAcknowledged{0};
std::atomic<long> gFailed{0};
void countDone(void *, const char *, const QuelvarException *exception) {
    (exception == nullptr ? gAcknowledged : gFailed).fetch_add(1, std::memory_order_relaxed);
}

struct Full {
    benchsupport::CClients c;
    Full() {
        if (!c.setUp("AsyncBench")) std::abort();
    }
    ~Full() { c.tearDown(); }
};

Full &full() {
    static Full *f = new Full();  // lives until exit, like the broker it uses
    return *f;
}

void publishAsyncBatch(benchmark::State &state, QuelvarAccessUnparsed *xa, bool acked) {
    const std::string key = benchsupport::benchKey(acked ? "async" : "asyncOneway", 0);
    MsgUnit unit = benchsupport::benchMsg(key, kContent);
    QuelvarException ex;
    const long acknowledgedBefore = gAcknowledged.load();
    const long failedBefore = gFailed.load();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!xa->publishAsync(xa, &unit, acked ? countDone : nullptr, nullptr, &ex)) {
                state.SkipWithError(ex.message);
                return;
            }
        }
        if (!xa->flush(xa, 60000, &ex)) {
            state.SkipWithError(ex.message);
            return;
        }
    }
    // flush returned, so every done function of these batches has run.
    const long failed = gFailed.load() - failedBefore;
    state.counters["failed"] = static_cast<double>(failed);
    if (acked) {
        const long acknowledged = gAcknowledged.load() - acknowledgedBefore;
        state.counters["acknowledged"] = static_cast<double>(acknowledged);
        state.SetItemsProcessed(acknowledged);
    } else {
        state.SetItemsProcessed(state.iterations() * kBatch);
    }
    if (failed > 0) state.SkipWithError("some acknowledged publishes failed (see the counter 'failed')");
}

void BM_PublishOnewayLoop(benchmark::State &state) {
    QuelvarAccessUnparsed *xa = full().c.full;
    const std::string key = benchsupport::benchKey("oneway", 0);
    MsgUnit unit = benchsupport::benchMsg(key, kContent);
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof(arr));
    arr.len = 1;
    arr.msgUnitArr = &unit;
    QuelvarException ex;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) xa->publishOneway(xa, &arr, &ex);
        char *pong = xa->ping(xa, "<qos/>", &ex);  // the broker has read every message before
        quelvarFree(pong);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PublishOnewayLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PublishArr64(benchmark::State &state) {
    QuelvarAccessUnparsed *xa = full().c.full;
    const std::string key = benchsupport::benchKey("arr", 0);
    std::vector<MsgUnit> units(64, benchsupport::benchMsg(key, kContent));
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof(arr));
    arr.len = units.size();
    arr.msgUnitArr = units.data();
    QuelvarException ex;
    for (auto _ : state) {
        for (int i = 0; i < kBatch / 64; ++i) freeQosArr(xa->publishArr(xa, &arr, &ex));
    }
    state.SetItemsProcessed(state.iterations() * (kBatch / 64) * 64);
}
BENCHMARK(BM_PublishArr64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AsyncAcked(benchmark::State &state) {
    publishAsyncBatch(state, full().c.full, true);
}
BENCHMARK(BM_AsyncAcked)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AsyncOneway(benchmark::State &state) {
    publishAsyncBatch(state, full().c.full, false);
}
BENCHMARK(BM_AsyncOneway)->UseRealTime()->Unit(benchmark::kMillisecond);

// A peer that answers the login and then reads and throws away whatever arrives.
class DiscardPeer {
  public:
    DiscardPeer() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            ::listen(listenFd_, 4) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        // The login: one frame, answered with a session id.
        char lenField[10];
        if (!benchsupport::recvAll(fd, lenField, 10)) return;
        const size_t total = std::strtoul(std::string(lenField, 10).c_str(), nullptr, 10);
        std::string body(total - 10, '\0');
        if (!benchsupport::recvAll(fd, &body[0], body.size())) return;
        const std::string requestId(body.c_str() + 6);
        const std::string payload = "<qos><state id='OK'/><session name='bench' sessionId='discard'/></qos>";
        std::string frame;
        frame += std::string(
            "\0\0R\0\0"
            "1",
            6);
        frame += requestId + '\0' + "connect" + '\0' + '\0' + std::to_string(payload.size()) + '\0' + payload;
        const std::string totalText = std::to_string(frame.size() + 10);
        frame = std::string(10 - totalText.size(), ' ') + totalText + frame;
        if (!benchsupport::sendAll(fd, frame)) return;
        std::vector<char> sink(1 << 20);
        while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
        }
        ::close(fd);
    }
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void BM_AsyncOnewayDiscard(benchmark::State &state) {
    static DiscardPeer *peer = new DiscardPeer();
    static benchsupport::ClientArgs *args = new benchsupport::ClientArgs("AsyncBench", peer->port());
    static QuelvarAccessUnparsed *xa = [] {
        QuelvarAccessUnparsed *c = getQuelvarAccessUnparsed(args->argc(), args->argv());
        QuelvarException ex;
        const std::string login = benchsupport::loginQos("bench", "pw");
        char *ret = c->connect(c, login.c_str(), nullptr, &ex);
        if (ret == nullptr) {
            std::fprintf(stderr, "connect to the discarding peer failed: %s %s\n", ex.errorCode, ex.message);
            std::abort();
        }
        quelvarFree(ret);
        return c;
    }();
    publishAsyncBatch(state, xa, false);
}
BENCHMARK(BM_AsyncOnewayDiscard)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
