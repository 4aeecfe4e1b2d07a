// SPDX-License-Identifier: Apache-2.0
// Blocking publish round trips of a 100-byte message: through the connection, and beside it a
// bare socket client that writes the same bytes to the same broker and reads the answer with the
// least work possible (one send, then the length field and the rest). Argument 0: the broker in
// this process; 1: the broker as a program of its own. The connection's figure should stay within
// 1.05x of the bare one: run both pinned to one CPU, e.g.
//   taskset -c 2 build/bench/ConnectionBench --benchmark_repetitions=5 --benchmark_min_time=0.3
#include "QuelvarConnectionUnparsed.h"

#include "BenchSupport.h"

#include "broker/Wire.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string content(100, 'c');
const char *const key = "<key oid='bench'/>";
const char *const publishQos = "<qos/>";

using benchsupport::recvAll;
using benchsupport::sendAll;

uint16_t brokerPort(const benchmark::State &state) {
    return state.range(0) == 1 ? benchsupport::separateBrokerPort() : benchsupport::sharedBroker().port();
}

void BM_ConnectionPublish(benchmark::State &state) {
    std::string port = std::to_string(brokerPort(state));
    const char *argv[] = {"ConnectionBench", "-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                          "-dispatch/connection/plugin/socket/port", port.c_str()};
    QuelvarConnectionUnparsed *conn = getQuelvarConnectionUnparsed(5, argv);
    QuelvarException ex;
    char *answer = conn->connect(conn, "<qos><session name='bench'/></qos>", &ex);
    if (answer == nullptr) {
        state.SkipWithError(ex.message);
        freeQuelvarConnectionUnparsed(&conn);
        return;
    }
    quelvarFree(answer);
    const std::string keyText = key;
    MsgUnit unit = benchsupport::benchMsg(keyText, content);
    for (auto _ : state) {
        char *ret = conn->publish(conn, &unit, &ex);
        if (ret == nullptr) {
            state.SkipWithError(ex.message);
            break;
        }
        benchmark::DoNotOptimize(ret);
        quelvarFree(ret);
    }
    conn->disconnect(conn, nullptr, &ex);
    freeQuelvarConnectionUnparsed(&conn);
}

// One answer: the length field, then the rest of the frame.
bool readAnswer(int fd, std::vector<char> &buf) {
    char lenField[11] = {0};
    if (!recvAll(fd, lenField, 10)) return false;
    size_t total = std::strtoul(lenField, nullptr, 10);
    if (total <= 10) return false;
    buf.resize(total - 10);
    return recvAll(fd, buf.data(), buf.size());
}

void BM_RawSocketPublish(benchmark::State &state) {
    int fd = benchsupport::connectLoopback(brokerPort(state), false);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<char> buf;
    std::string login = qvbroker::encodeFrame('I', "1", "connect", "", "<qos><session name='raw'/></qos>");
    if (!sendAll(fd, login) || !readAnswer(fd, buf)) {
        state.SkipWithError("login failed");
        ::close(fd);
        return;
    }
    std::string secret = benchsupport::sessionIdOf(std::string(buf.begin(), buf.end()));
    if (secret.empty()) {
        state.SkipWithError("no session id");
        ::close(fd);
        return;
    }
    // The very bytes the connection sends for this publish (same request id width).
    std::string frame =
        qvbroker::encodeFrame('I', "2", "publish", secret, qvbroker::encodeUnit(publishQos, key, content));
    for (auto _ : state) {
        if (!sendAll(fd, frame) || !readAnswer(fd, buf)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
}

}  // namespace

BENCHMARK(BM_RawSocketPublish)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ConnectionPublish)->Arg(0)->Arg(1)->UseRealTime();

BENCHMARK_MAIN();
