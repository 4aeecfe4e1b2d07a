// SPDX-License-Identifier: Apache-2.0
// What TLS costs on the broker connection, measured with the library's TLS session (the building
// block the connection's transport uses) against the stand-in broker, side by side with the same
// frames over plain TCP.
//
// BM_TlsVsPlainPublish/size: one publish of `size` content bytes and its answer, in turn over a
// TLS connection and over a plain one (two brokers, the same code); `ratio` = TLS time / plain
// time (goals: at most 1.3 for 100 B, at most 2 for 1 MB).
// BM_HandshakeAndLogin/tls: connect, (TLS handshake,) login and its answer, disconnect; time per
// connection in `ms`.
// BM_FullClientTlsVsPlain/size: the same publish round trip made by the full client
// (QuelvarAccessUnparsed) over "-dispatch/connection/plugin/socket/tls true" and over plain TCP,
// in turn in one run; `ratio` = TLS time / plain time.
// Arg split (all): 0 = client and broker on the first CPU the process may use, 1 = broker on the
// second (run under `taskset -c A` or `taskset -c A,B`).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include "../tests/support/TestCerts.h"
#include "QuelvarAccessUnparsed.h"
#include "broker/Broker.h"
#include "broker/Wire.h"
#include "engine/quelvarTls.h"

namespace {

using benchsupport::allowedCpus;

void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Pins the calling thread for the broker's start (its threads inherit), then for the client.
struct Placement {
    bool ok = true;
    std::vector<int> cpus = allowedCpus();
    cpu_set_t saved;
    explicit Placement(bool split) {
        pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
        ok = !cpus.empty() && (!split || cpus.size() >= 2);
        if (ok) pinTo(split ? cpus[1] : cpus[0]);
    }
    void client() {
        if (ok) pinTo(cpus[0]);
    }
    ~Placement() { pthread_setaffinity_np(pthread_self(), sizeof saved, &saved); }
};

qvbroker::Options brokerOptions(bool tls) {
    qvbroker::Options o;
    if (tls) {
        o.tlsCertFile = testcerts::testCerts().server;
        o.tlsKeyFile = testcerts::testCerts().serverKey;
    }
    return o;
}

// One connection, TLS or plain, with whole-frame reads and writes.
class Link {
  public:
    Link(uint16_t port, bool tls) {
        fd_ = benchsupport::connectLoopback(port, true);
        if (fd_ < 0) return;
        if (tls) {
            qvtls::Settings s;
            s.caFile = testcerts::testCerts().ca;
            QuelvarException ex;
            initializeExceptionStruct(&ex);
            session_ = qvtls::Session::handshake(fd_, "localhost", s, qvtls::LogSink(), 10000, &ex);
            if (!session_) std::fprintf(stderr, "TLS handshake failed: %s\n", ex.message);
        }
    }
    ~Link() {
        session_.reset();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool write(const std::string &bytes) {
        return session_ ? session_->writeAll(bytes.data(), bytes.size()) : benchsupport::sendAll(fd_, bytes);
    }
    bool readExact(char *p, size_t n) {
        if (!session_) return benchsupport::recvAll(fd_, p, n);
        while (n > 0) {
            ssize_t r = session_->read(p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Reads one frame into buf; its size, 0 on failure.
    size_t readFrame(std::string &buf) {
        buf.resize(10);
        if (!readExact(&buf[0], 10)) return 0;
        size_t total = std::stoul(buf.substr(buf.find_first_not_of(' ')));
        buf.resize(total);
        return readExact(&buf[10], total - 10) ? total : 0;
    }
    std::string login() {
        std::string buf;
        if (!write(qvbroker::encodeFrame('I', "1", "connect", "", benchsupport::loginQos("bench", "x"))) ||
            readFrame(buf) == 0)
            return "";
        return benchsupport::sessionIdOf(buf);
    }

  private:
    int fd_ = -1;
    std::unique_ptr<qvtls::Session> session_;
};

void BM_TlsVsPlainPublish(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Placement place(state.range(1) == 1);
    if (!place.ok) {
        state.SkipWithError("needs two allowed CPUs for the split placement");
        return;
    }
    qvbroker::Broker tlsBroker(brokerOptions(true)), plainBroker(brokerOptions(false));
    const uint16_t tlsPort = tlsBroker.start(), plainPort = plainBroker.start();
    place.client();
    Link tls(tlsPort, true), plain(plainPort, false);
    const std::string tlsSecret = tls.login(), plainSecret = plain.login();
    if (tlsSecret.empty() || plainSecret.empty()) {
        state.SkipWithError("login failed");
        return;
    }
    const std::string payload =
        qvbroker::encodeUnit("<qos/>", "<key oid='bench.tls'/>", std::string(size, 'x'));
    const std::string tlsRequest = qvbroker::encodeFrame('I', "7", "publish", tlsSecret, payload);
    const std::string plainRequest = qvbroker::encodeFrame('I', "7", "publish", plainSecret, payload);
    std::string buf;
    std::chrono::nanoseconds tlsTime{0}, plainTime{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!tls.write(tlsRequest) || tls.readFrame(buf) == 0) state.SkipWithError("TLS publish failed");
        auto t1 = std::chrono::steady_clock::now();
        if (!plain.write(plainRequest) || plain.readFrame(buf) == 0)
            state.SkipWithError("plain publish failed");
        auto t2 = std::chrono::steady_clock::now();
        tlsTime += t1 - t0;
        plainTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tls_us"] = static_cast<double>(tlsTime.count()) / n / 1000.0;
    state.counters["plain_us"] = static_cast<double>(plainTime.count()) / n / 1000.0;
    state.counters["ratio"] = static_cast<double>(tlsTime.count()) / static_cast<double>(plainTime.count());
}
BENCHMARK(BM_TlsVsPlainPublish)
    ->ArgsProduct({{100, 1 << 20}, {0, 1}})
    ->ArgNames({"size", "split"})
    ->UseRealTime()
    ->MinTime(1.0);

void BM_HandshakeAndLogin(benchmark::State &state) {
    const bool tls = state.range(0) == 1;
    Placement place(state.range(1) == 1);
    if (!place.ok) {
        state.SkipWithError("needs two allowed CPUs for the split placement");
        return;
    }
    qvbroker::Broker broker(brokerOptions(tls));
    const uint16_t port = broker.start();
    place.client();
    testcerts::testCerts();  // made before the clock runs
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Link link(port, tls);
        if (link.login().empty()) state.SkipWithError("login failed");
    }
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - t0;
    state.counters["ms"] = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandshakeAndLogin)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"tls", "split"})->UseRealTime();

// A logged-in full client, plain or over TLS; xa null when the login failed.
struct FullClient {
    std::vector<std::string> texts;
    std::vector<const char *> argv;
    QuelvarAccessUnparsed *xa = nullptr;
    FullClient(uint16_t port, bool tls) {
        texts = {"bench", "-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                 "-dispatch/connection/plugin/socket/port", std::to_string(port)};
        if (tls)
            texts.insert(texts.end(),
                         {"-dispatch/connection/plugin/socket/tls", "true",
                          "-dispatch/connection/plugin/socket/tls/caFile", testcerts::testCerts().ca});
        for (const std::string &t : texts) argv.push_back(t.c_str());
        xa = getQuelvarAccessUnparsed(static_cast<int>(argv.size()), argv.data());
        QuelvarException ex;
        const std::string qos = benchsupport::loginQos("bench", "x");
        char *ret = xa != nullptr ? xa->connect(xa, qos.c_str(), nullptr, &ex) : nullptr;
        if (ret == nullptr) {
            if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
            xa = nullptr;
        }
        quelvarFree(ret);
    }
    ~FullClient() {
        if (xa != nullptr) freeQuelvarAccessUnparsed(xa);
    }
    bool publish(MsgUnit *unit) {
        QuelvarException ex;
        char *ret = xa->publish(xa, unit, &ex);
        quelvarFree(ret);
        return ret != nullptr;
    }
};

void BM_FullClientTlsVsPlain(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    Placement place(state.range(1) == 1);
    if (!place.ok) {
        state.SkipWithError("needs two allowed CPUs for the split placement");
        return;
    }
    qvbroker::Broker tlsBroker(brokerOptions(true)), plainBroker(brokerOptions(false));
    const uint16_t tlsPort = tlsBroker.start(), plainPort = plainBroker.start();
    place.client();
    FullClient tls(tlsPort, true), plain(plainPort, false);
    if (tls.xa == nullptr || plain.xa == nullptr) {
        state.SkipWithError("login failed");
        return;
    }
    const std::string content(size, 'x');
    MsgUnit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.key = "<key oid='bench.tls'/>";
    unit.qos = "<qos/>";
    unit.content = content.data();
    unit.contentLen = content.size();
    std::chrono::nanoseconds tlsTime{0}, plainTime{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!tls.publish(&unit)) state.SkipWithError("TLS publish failed");
        auto t1 = std::chrono::steady_clock::now();
        if (!plain.publish(&unit)) state.SkipWithError("plain publish failed");
        auto t2 = std::chrono::steady_clock::now();
        tlsTime += t1 - t0;
        plainTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tls_us"] = static_cast<double>(tlsTime.count()) / n / 1000.0;
    state.counters["plain_us"] = static_cast<double>(plainTime.count()) / n / 1000.0;
    state.counters["ratio"] = static_cast<double>(tlsTime.count()) / static_cast<double>(plainTime.count());
}
BENCHMARK(BM_FullClientTlsVsPlain)
    ->ArgsProduct({{100, 1 << 20}, {0, 1}})
    ->ArgNames({"size", "split"})
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
