// SPDX-License-Identifier: Apache-2.0
// A raw-socket client for the stand-in broker's tests, with framing of its own (neither the
// library's codec nor the broker's), so that the bytes on the wire are checked independently.
// Bytes in expectations may be written with '|' for each zero byte (Z("ec|msg|0|")).
#ifndef QUELVAR_TESTS_SUPPORT_BROKERRAWCLIENT_H
#define QUELVAR_TESTS_SUPPORT_BROKERRAWCLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brokertest {

// Bytes written with '|' for each zero byte.
inline std::string Z(const char *text) {
    std::string s = text;
    for (char &c : s)
        if (c == '|') c = '\0';
    return s;
}

inline std::string rawFrame(char type, const std::string &id, const std::string &method,
                            const std::string &sid, const std::string &payload) {
    std::string body;
    body += '\0';
    body += '\0';
    body += type;
    body += '\0';
    body += '\0';
    body += '1';
    body += id + '\0' + method + '\0' + sid + '\0' + std::to_string(payload.size()) + '\0' + payload;
    std::string len = std::to_string(body.size() + 10);
    return std::string(10 - len.size(), ' ') + len + body;
}

inline std::string rawUnit(const std::string &qos, const std::string &key, const std::string &content) {
    return qos + '\0' + key + '\0' + std::to_string(content.size()) + '\0' + content;
}

inline std::string keyQos(const std::string &qos, const std::string &key) {
    return qos + '\0' + key + '\0';
}

struct Msg {
    char type = 0;
    std::string id, method, sid, payload, raw;
};

// Texts of a payload split at zero bytes (the QoS texts of a QoS array are every third one).
inline std::vector<std::string> texts(const std::string &p) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < p.size()) {
        size_t z = p.find('\0', start);
        if (z == std::string::npos) z = p.size();
        out.push_back(p.substr(start, z - start));
        start = z + 1;
    }
    return out;
}

inline std::string between(const std::string &s, const std::string &a, const std::string &b) {
    size_t p = s.find(a);
    if (p == std::string::npos) return "";
    p += a.size();
    size_t q = s.find(b, p);
    return q == std::string::npos ? "" : s.substr(p, q - p);
}

class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    uint16_t localPort() const {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        return ntohs(a.sin_port);
    }

    void send(const std::string &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    void invoke(const std::string &id, const std::string &method, const std::string &payload) {
        send(rawFrame('I', id, method, secret, payload));
    }

    // Exactly n bytes, or fewer when the stream ends or nothing arrives in time.
    std::string readBytes(size_t n, int timeoutMs = 5000) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char buf[65536];
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                eof_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    std::optional<Msg> read(int timeoutMs = 5000) {
        std::string len = readBytes(10, timeoutMs);
        if (len.size() < 10) return std::nullopt;
        size_t total = std::stoul(len.substr(len.find_first_not_of(' ')));
        std::string rest = readBytes(total - 10, timeoutMs);
        if (rest.size() != total - 10) return std::nullopt;
        Msg m;
        m.raw = len + rest;
        m.type = rest[2];
        size_t pos = 6;
        auto take = [&] {
            size_t z = rest.find('\0', pos);
            std::string t = rest.substr(pos, z - pos);
            pos = z + 1;
            return t;
        };
        m.id = take();
        m.method = take();
        m.sid = take();
        std::string dataLen = take();
        m.payload = rest.substr(pos);
        EXPECT_EQ(std::to_string(m.payload.size()), dataLen) << "payload length text";
        return m;
    }

    // Reads frames until one of the method arrives (answers and callbacks may interleave).
    std::optional<Msg> readUntil(char type, const std::string &method, int timeoutMs = 5000) {
        for (int i = 0; i < 100; ++i) {
            auto m = read(timeoutMs);
            if (!m) return std::nullopt;
            if (m->type == type && m->method == method) return m;
            skipped.push_back(*m);
        }
        return std::nullopt;
    }

    // Waits for the peer to close; true when the stream ended.
    bool waitEof(int timeoutMs = 5000) {
        std::string junk = readBytes(1 << 20, timeoutMs);
        return eof_;
    }

    // Logs in as `name`; returns the connect answer and remembers the secret.
    Msg login(const std::string &name, const std::string &extraQos = "") {
        invoke("1", "connect",
               "<qos><securityService type='htpasswd' version='1.0'><user>" + name +
                   "</user><passwd>pw</passwd></securityService>" + extraQos + "</qos>");
        auto m = read();
        EXPECT_TRUE(m.has_value());
        if (!m) return Msg();
        EXPECT_EQ('R', m->type) << m->payload;
        secret = between(m->payload, "sessionId='", "'");
        return *m;
    }

    std::string secret;
    std::vector<Msg> skipped;

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
};

}  // namespace brokertest

#endif
