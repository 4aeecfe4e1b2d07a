// Blocking publish round trips of a 100-byte message: through the connection, and beside it a
// bare socket client that writes the same bytes to the same in-process broker and reads the answer
// with the least work possible. The connection's figure should stay within 1.15x of the bare one.
#include "QuelvarConnectionUnparsed.h"

#include "broker/Broker.h"
#include "broker/Wire.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string content(100, 'c');
const char *const key = "<key oid='bench'/>";
const char *const publishQos = "<qos/>";

qvbroker::Broker &broker() {
    static qvbroker::Broker *b = [] {
        auto *br = new qvbroker::Broker();
        br->start();
        return br;
    }();
    return *b;
}

void BM_ConnectionPublish(benchmark::State &state) {
    std::string port = std::to_string(broker().port());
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
    MsgUnit unit;
    std::memset(&unit, 0, sizeof(unit));
    unit.key = key;
    unit.content = content.data();
    unit.contentLen = content.size();
    unit.qos = publishQos;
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

bool sendAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool recvAll(int fd, char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::recv(fd, buf + done, len - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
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
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(broker().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("cannot connect");
        ::close(fd);
        return;
    }
    std::vector<char> buf;
    std::string login = qvbroker::encodeFrame('I', "1", "connect", "", "<qos><session name='raw'/></qos>");
    if (!sendAll(fd, login) || !readAnswer(fd, buf)) {
        state.SkipWithError("login failed");
        ::close(fd);
        return;
    }
    std::string answer(buf.begin(), buf.end());
    size_t at = answer.find("sessionId='");
    size_t end = at == std::string::npos ? at : answer.find('\'', at + 11);
    if (end == std::string::npos) {
        state.SkipWithError("no session id");
        ::close(fd);
        return;
    }
    std::string secret = answer.substr(at + 11, end - at - 11);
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

BENCHMARK(BM_RawSocketPublish)->UseRealTime();
BENCHMARK(BM_ConnectionPublish)->UseRealTime();

BENCHMARK_MAIN();
