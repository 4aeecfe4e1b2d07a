// SPDX-License-Identifier: Apache-2.0
// The stand-in broker must never be the bottleneck of a client benchmark.
//
// BM_EchoRoundTrip / BM_BrokerPublishRoundTrip: a raw-socket client doing blocking round trips of
// a 100-byte publish through the broker, and the same byte counts against a plain TCP server that
// answers each request with as many bytes as the broker does. BM_BrokerVsEcho interleaves the two
// in batches and reports their ratio (goal: below 1.3).
// BM_FanOut10: one publisher, ten subscribers that answer every update; updates/s in total
// (goal: at least 100,000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "BrokerProcess.h"

#include "broker/Broker.h"
#include "broker/Wire.h"

namespace {

using benchsupport::recvAll;
using benchsupport::sendAll;

int connectTo(uint16_t port) {
    const int fd = benchsupport::connectLoopback(port, true);
    if (fd < 0) throw std::runtime_error("connect failed");
    return fd;
}

// Reads one whole frame into buf; returns its size (0 at end of stream).
size_t readFrame(int fd, std::string &buf) {
    buf.resize(10);
    if (!recvAll(fd, &buf[0], 10)) return 0;
    size_t total = std::stoul(buf.substr(buf.find_first_not_of(' ')));
    buf.resize(total);
    if (!recvAll(fd, &buf[10], total - 10)) return 0;
    return total;
}

// A listening socket on 127.0.0.1 and a port the system chose (stored in port).
int listenLoopback(bool reuseAddr, uint16_t &port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (reuseAddr) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A plain TCP server that answers every `requestSize` bytes with `answerSize` bytes.
class SizedEchoServer {
  public:
    SizedEchoServer(size_t requestSize, size_t answerSize) : req_(requestSize), ans_(answerSize, 'a') {
        lfd_ = listenLoopback(true, port_);
        thread_ = std::thread([this] {
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<char> buf(req_);
            while (recvAll(fd, buf.data(), req_) && sendAll(fd, ans_)) {
            }
            close(fd);
        });
    }
    ~SizedEchoServer() {
        shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }

  private:
    size_t req_;
    std::string ans_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

std::string login(int fd, const std::string &name) {
    sendAll(fd, qvbroker::encodeFrame('I', "1", "connect", "", benchsupport::loginQos(name, "x")));
    std::string buf;
    if (readFrame(fd, buf) == 0) throw std::runtime_error("login failed");
    return benchsupport::sessionIdOf(buf);
}

// One logged-in publisher against a fresh broker, with the request it repeats.
struct PublishSetup {
    qvbroker::Broker broker;
    int fd = -1;
    std::string request;
    size_t answerSize = 0;
    PublishSetup() {
        uint16_t port = broker.start();
        fd = connectTo(port);
        std::string secret = login(fd, "bench");
        request = qvbroker::encodeFrame(
            'I', "1000", "publish", secret,
            qvbroker::encodeUnit("<qos/>", "<key oid='bench.rtt'/>", std::string(100, 'x')));
        std::string buf;
        sendAll(fd, request);
        answerSize = readFrame(fd, buf);
    }
    ~PublishSetup() { close(fd); }
};

void BM_BrokerPublishRoundTrip(benchmark::State &state) {
    PublishSetup s;
    std::string buf;
    for (auto _ : state) {
        sendAll(s.fd, s.request);
        if (readFrame(s.fd, buf) != s.answerSize) state.SkipWithError("unexpected answer");
    }
    state.counters["request_bytes"] = static_cast<double>(s.request.size());
    state.counters["answer_bytes"] = static_cast<double>(s.answerSize);
}
BENCHMARK(BM_BrokerPublishRoundTrip)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State &state) {
    size_t requestSize, answerSize;
    {
        PublishSetup s;
        requestSize = s.request.size();
        answerSize = s.answerSize;
    }
    SizedEchoServer echo(requestSize, answerSize);
    int fd = connectTo(echo.port());
    std::string request(requestSize, 'r'), buf(answerSize, 0);
    for (auto _ : state) {
        sendAll(fd, request);
        if (!recvAll(fd, &buf[0], answerSize)) state.SkipWithError("echo failed");
    }
    close(fd);
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Both in one loop, one round trip each in turn, so machine noise hits them alike. Arg 1 pins the
// client to one CPU and both servers' threads (which inherit the affinity of the thread that
// starts them) to another: on virtual machines the cost of waking a thread on an idle CPU varies
// a lot between CPUs and would otherwise decide the ratio.
void BM_BrokerVsEcho(benchmark::State &state) {
    const bool pinned = state.range(0) == 1 && std::thread::hardware_concurrency() >= 2;
    cpu_set_t saved;
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    if (pinned) pinTo(1);
    auto s = std::make_unique<PublishSetup>();
    auto echo = std::make_unique<SizedEchoServer>(s->request.size(), s->answerSize);
    int efd = connectTo(echo->port());
    if (pinned) pinTo(0);
    std::string echoRequest(s->request.size(), 'r'), buf, ebuf(s->answerSize, 0);
    std::chrono::nanoseconds brokerTime{0}, echoTime{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        sendAll(s->fd, s->request);
        readFrame(s->fd, buf);
        auto t1 = std::chrono::steady_clock::now();
        sendAll(efd, echoRequest);
        recvAll(efd, &ebuf[0], ebuf.size());
        auto t2 = std::chrono::steady_clock::now();
        brokerTime += t1 - t0;
        echoTime += t2 - t1;
    }
    close(efd);
    echo.reset();
    s.reset();
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    double n = static_cast<double>(state.iterations());
    state.counters["broker_rtt_us"] = static_cast<double>(brokerTime.count()) / n / 1000.0;
    state.counters["echo_rtt_us"] = static_cast<double>(echoTime.count()) / n / 1000.0;
    state.counters["ratio"] = static_cast<double>(brokerTime.count()) / static_cast<double>(echoTime.count());
}
BENCHMARK(BM_BrokerVsEcho)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// A fan-out baseline with no broker logic: the first `subscribers` connections (ten by default)
// are subscribers, the next one publishes. Every frame from the publisher goes out as an update of the
// broker's size to each subscriber (written together per read, as the broker does), followed by an answer of
// the broker's size unless oneway. Subscribers' answers are read and counted.
class RelayServer {
  public:
    // barrierBelow: in oneway mode, frames shorter than this are still answered, so that a client
    // can end a oneway stream with a short acknowledged barrier.
    RelayServer(std::string update, std::string answer, bool oneway, int subscribers = 10,
                size_t barrierBelow = 0)
        : update_(std::move(update)),
          answer_(std::move(answer)),
          oneway_(oneway),
          subscribers_(subscribers),
          barrierBelow_(barrierBelow) {
        lfd_ = listenLoopback(false, port_);
        acceptor_ = std::thread([this] { run(); });
    }
    ~RelayServer() {
        shutdown(lfd_, SHUT_RDWR);
        acceptor_.join();
        for (auto &t : threads_) t.join();
        for (int fd : subs_) close(fd);
        close(lfd_);
    }
    uint16_t port() const { return port_; }
    uint64_t answers() const { return answers_; }

  private:
    void run() {
        int one = 1;
        for (int i = 0; i < subscribers_; ++i) {
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            subs_.push_back(fd);
            threads_.emplace_back([this, fd] {
                std::string buf;
                while (readFrame(fd, buf) > 0) ++answers_;
            });
        }
        int pfd = accept(lfd_, nullptr, nullptr);
        if (pfd < 0) return;
        setsockopt(pfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(1 << 20);
        size_t have = 0;
        std::string toSubs, toPub;
        for (;;) {
            ssize_t n = recv(pfd, in.data() + have, in.size() - have, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
            size_t pos = 0;
            toSubs.clear();
            toPub.clear();
            while (have - pos >= 10) {
                std::string len(in.data() + pos, 10);
                size_t total = std::stoul(len.substr(len.find_first_not_of(' ')));
                if (have - pos < total) break;
                pos += total;
                if (!subs_.empty()) toSubs += update_;
                if (!oneway_ || total < barrierBelow_) toPub += answer_;
            }
            std::memmove(in.data(), in.data() + pos, have - pos);
            have -= pos;
            for (int fd : subs_) sendAll(fd, toSubs);
            if (!toPub.empty()) sendAll(pfd, toPub);
        }
        close(pfd);
        for (int fd : subs_) shutdown(fd, SHUT_RDWR);
    }

    std::string update_, answer_;
    bool oneway_;
    int subscribers_;
    size_t barrierBelow_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> threads_;
    std::vector<int> subs_;
    std::atomic<uint64_t> answers_{0};
};

// A subscriber's client side: reads whatever arrived and answers every complete update in it with
// one write.
void answerUpdates(int fd, std::atomic<uint64_t> &received) {
    std::vector<char> in(1 << 20);
    size_t have = 0;
    const std::string answerPayload = qvbroker::encodeUnit("<qos/>", "", "");
    std::string out;
    for (;;) {
        ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
        size_t pos = 0;
        uint64_t frames = 0;
        out.clear();
        while (have - pos >= 10) {
            std::string len(in.data() + pos, 10);
            size_t total = std::stoul(len.substr(len.find_first_not_of(' ')));
            if (have - pos < total) break;
            const char *id = in.data() + pos + 16;
            out += qvbroker::encodeFrame('R', id, "update", "", answerPayload);
            pos += total;
            ++frames;
        }
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
        if (!out.empty() && !sendAll(fd, out)) return;
        received += frames;
    }
}

// One publisher, ten subscribers answering each update. Arg 0: blocking publish, one at a time;
// 1: publishOneway as fast as the socket takes them; 2: blocking publishes with 8 in flight (as a
// full client with several publishing threads does). Arg 1 of the pair: 0 = the broker,
// 1 = the relay baseline above.
void BM_FanOut10(benchmark::State &state) {
    constexpr int kSubscribers = 10;
    const int64_t mode = state.range(0);
    const bool oneway = mode == 1, relay = state.range(1) == 1;
    const std::string content(100, 'x');
    std::unique_ptr<qvbroker::Broker> broker;
    std::unique_ptr<RelayServer> relayServer;
    uint16_t port;
    if (relay) {
        std::string qos =
            "<qos><state id='OK'/><sender>/node/quelvar/client/pub/1</sender><subscriptionId>__subId:1"
            "</subscriptionId><rcvTimestamp nanos='1797797757604725627'/><queue index='0' size='1'/></qos>";
        relayServer = std::make_unique<RelayServer>(
            qvbroker::encodeFrame('I', "1", "update", "",
                                  qvbroker::encodeUnit(qos, "<key oid='fan'/>", content)),
            qvbroker::encodeFrame('R', "3", "publish", "", std::string(161 - 31, 'a')), oneway);
        port = relayServer->port();
    } else {
        broker = std::make_unique<qvbroker::Broker>();
        port = broker->start();
    }
    std::vector<int> subFds;
    std::atomic<uint64_t> received{0};
    for (int i = 0; i < kSubscribers; ++i) {
        int fd = connectTo(port);
        if (!relay) {
            std::string secret = login(fd, "sub" + std::to_string(i));
            sendAll(fd, qvbroker::encodeFrame('I', "2", "subscribe", secret,
                                              std::string("<qos><initialUpdate>false</initialUpdate></qos>") +
                                                  '\0' + "<key oid='fan'/>" + '\0'));
            std::string buf;
            readFrame(fd, buf);
        }
        subFds.push_back(fd);
    }
    std::vector<std::thread> readers;
    for (int fd : subFds) readers.emplace_back([fd, &received] { answerUpdates(fd, received); });
    int pfd = connectTo(port);
    std::string secret = relay ? std::string("x") : login(pfd, "pub");
    std::string request = qvbroker::encodeFrame('I', "3", oneway ? "publishOneway" : "publish", secret,
                                                qvbroker::encodeUnit("<qos/>", "<key oid='fan'/>", content));
    std::string buf;
    uint64_t published = 0;
    const int window = mode == 2 ? 8 : 1;  // publishes in flight for the windowed mode
    int inFlight = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sendAll(pfd, request);
        ++published;
        if (mode == 1) continue;
        if (++inFlight < window) continue;
        readFrame(pfd, buf);
        --inFlight;
    }
    for (; inFlight > 0; --inFlight) readFrame(pfd, buf);
    auto answered = [&] {
        return relay ? relayServer->answers() : broker->count(qvbroker::Counter::UpdateAnswers);
    };
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         answered() < published * kSubscribers && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["updates_per_s"] = static_cast<double>(received.load()) / elapsed;
    state.counters["answers"] = static_cast<double>(answered());
    close(pfd);
    if (relay) relayServer.reset();  // ends the subscribers' streams
    for (int fd : subFds) shutdown(fd, SHUT_RDWR);
    for (auto &t : readers) t.join();
    for (int fd : subFds) close(fd);
    broker.reset();
}
BENCHMARK(BM_FanOut10)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"mode", "relay"})
    ->UseRealTime()
    ->MinTime(2.0);

using benchsupport::allowedCpus;

// Broker ingest: a raw client streams pre-encoded 100-byte publishes (256 frames per write, each
// with its own request id) on one connection while a second thread counts the answers; msgs_per_s
// is messages per second of wall time, the stream drained at the end. Arg 2: 0 = acknowledged
// publishes, counted by their answers; 1 = publishOneway, the timed run ended by an acknowledged
// ping whose answer shows the broker has taken every message before it.
// Arg 0: 0 = the stand-in broker in this process, 1 = the relay baseline (no broker logic: one
// answer of the broker's size per frame, one write per read), 2 = the broker program in its own
// process (so that `perf stat -p` or the process's CPU time shows the broker alone). Arg 1: 0 = client and
// server threads on the first CPU the process may use; 1 = client on the first, server on the second (run
// under `taskset -c A,B`). Frames shorter than this are the barrier, not the stream (a 100-byte publish is
// about 200).
constexpr size_t kBarrierBelow = 100;

void BM_BrokerIngest(benchmark::State &state) {
    const bool relay = state.range(0) == 1, ownProcess = state.range(0) == 2;
    const bool split = state.range(1) == 1, oneway = state.range(2) == 1;
    const std::vector<int> cpus = allowedCpus();
    if (cpus.empty() || (split && cpus.size() < 2)) {
        state.SkipWithError("needs two allowed CPUs for the split placement");
        return;
    }
    cpu_set_t saved;
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    pinTo(split ? cpus[1] : cpus[0]);  // the server's threads inherit this
    size_t answerSize;
    {
        PublishSetup probe;
        answerSize = probe.answerSize;
    }
    std::unique_ptr<qvbroker::Broker> broker;
    std::unique_ptr<RelayServer> relayServer;
    benchsupport::BrokerProcess process;
    uint16_t port;
    if (ownProcess) {
        if (!process.start(split ? cpus[1] : cpus[0])) {
            state.SkipWithError("the broker program did not start");
            pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
            return;
        }
        port = process.port();
    } else if (relay) {
        // An answer frame of the broker's answer size (its payload has as many digits).
        const size_t head =
            qvbroker::encodeFrame('R', "1000", "publish", "", std::string(100, 'a')).size() - 100;
        relayServer = std::make_unique<RelayServer>(
            std::string(),
            qvbroker::encodeFrame('R', "1000", "publish", "", std::string(answerSize - head, 'a')), oneway, 0,
            kBarrierBelow);
        port = relayServer->port();
    } else {
        broker = std::make_unique<qvbroker::Broker>();
        port = broker->start();
    }
    pinTo(cpus[0]);
    int fd = connectTo(port);
    const std::string secret = relay ? std::string("x") : login(fd, "ingest");
    constexpr int kBatch = 256;
    std::string batch;
    const std::string payload =
        qvbroker::encodeUnit("<qos/>", "<key oid='bench.ingest'/>", std::string(100, 'x'));
    for (int i = 0; i < kBatch; ++i)
        batch += qvbroker::encodeFrame('I', std::to_string(1000 + i), oneway ? "publishOneway" : "publish",
                                       secret, payload);
    const std::string barrier = qvbroker::encodeFrame('I', "1", "ping", secret, "");
    std::atomic<uint64_t> answered{0};
    std::thread counter([fd, &answered] { benchsupport::countAnswerFrames(fd, answered); });
    uint64_t sent = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!sendAll(fd, batch)) {
            state.SkipWithError("send failed");
            break;
        }
        sent += kBatch;
    }
    const uint64_t expected = oneway ? 1 : sent;
    if (oneway && !sendAll(fd, barrier)) state.SkipWithError("send failed");
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         answered < expected && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    shutdown(fd, SHUT_RDWR);
    counter.join();
    close(fd);
    if (answered.load() != expected) state.SkipWithError("answers missing");
    state.counters["msgs_per_s"] = static_cast<double>(answered.load() == expected ? sent : 0) / elapsed;
    state.counters["frame_bytes"] = static_cast<double>(batch.size() / kBatch);
    state.counters["answer_bytes"] = static_cast<double>(answerSize);
    broker.reset();
    relayServer.reset();
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
}
BENCHMARK(BM_BrokerIngest)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->ArgNames({"server", "split", "oneway"})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
