// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the fuzz targets: taking fields out of the fuzzer's bytes, and a
// loopback TCP pair whose far end is served by a thread (it writes the fuzzer's frames, then
// drains whatever the library sends back, so no write of the library can block).
#ifndef QUELVAR_FUZZ_FUZZSUPPORT_H
#define QUELVAR_FUZZ_FUZZSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace fuzzsupport {

// Reads fields off the front of the input; an exhausted input yields zeros and empty texts.
class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // A text up to the next zero byte (the zero byte is consumed), at most maxLen bytes long.
    std::string text(size_t maxLen = 4096) {
        std::string out;
        while (pos_ < size_ && out.size() < maxLen) {
            char c = static_cast<char>(data_[pos_++]);
            if (c == '\0') break;
            out.push_back(c);
        }
        return out;
    }

    // The rest of the input as raw bytes.
    std::string rest() {
        std::string out(reinterpret_cast<const char *>(data_) + pos_, size_ - pos_);
        pos_ = size_;
        return out;
    }

    bool empty() const { return pos_ >= size_; }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// A listening socket on 127.0.0.1 with a system-chosen port, opened once per process.
inline int loopbackListener(int *portOut) {
    static int fd = -1;
    static int port = 0;
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
            std::perror("fuzz listener");
            std::abort();
        }
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    if (portOut != nullptr) *portOut = port;
    return fd;
}

// Closing with a reset leaves no TIME_WAIT entry behind: millions of runs would use up the ports.
inline void closeWithReset(int fd) {
    struct linger lin;
    lin.l_onoff = 1;
    lin.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    close(fd);
}

// The broker's end of one connection: writes the frames, half-closes, then reads until the
// library closes its end. join() waits for that.
class PeerThread {
  public:
    PeerThread(int fd, std::string frames) : fd_(fd), frames_(std::move(frames)) {
        thread_ = std::thread([this] { run(); });
    }
    ~PeerThread() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            closeWithReset(fd_);
            fd_ = -1;
        }
    }

    // Stops the draining at once (the library keeps its end open).
    void stopReading() { shutdown(fd_, SHUT_RD); }

    size_t received() const { return received_; }

  private:
    void run() {
        size_t off = 0;
        while (off < frames_.size()) {
            ssize_t n = send(fd_, frames_.data() + off, frames_.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        shutdown(fd_, SHUT_WR);
        char buf[16384];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            received_ += static_cast<size_t>(n);
        }
    }

    int fd_;
    std::string frames_;
    std::thread thread_;
    size_t received_ = 0;
};

// Connects a client socket to the loopback listener and accepts it; returns {client, peer}.
// Millions of short connections leave the loopback tables crowded with closing entries, so that a
// connect may fail now and then: that is the machine, not a finding, and is retried.
inline bool loopbackPair(int *client, int *peer) {
    int port = 0;
    int lfd = loopbackListener(&port);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(c, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            close(c);
            usleep(10000);
            continue;
        }
        // The broker's end of exactly this connection (an earlier run may have left one queued).
        struct sockaddr_in local;
        socklen_t localLen = sizeof local;
        getsockname(c, reinterpret_cast<struct sockaddr *>(&local), &localLen);
        int p = -1;
        for (;;) {
            struct sockaddr_in remote;
            socklen_t remoteLen = sizeof remote;
            p = accept4(lfd, reinterpret_cast<struct sockaddr *>(&remote), &remoteLen, SOCK_CLOEXEC);
            if (p < 0 || remote.sin_port == local.sin_port) break;
            closeWithReset(p);
        }
        if (p < 0) {
            close(c);
            continue;
        }
        *client = c;
        *peer = p;
        return true;
    }
    std::perror("fuzz loopback connect");
    return false;
}

// One raw message as the broker would frame it (the library's own encoder is not used, so that
// the seeds do not depend on the code under test).
inline std::string frame(char type, const std::string &requestId, const std::string &method,
                         const std::string &sessionId, const std::string &payload) {
    std::string body;
    body.append(1, '\0');
    body.append(1, '\0');
    body.append(1, type);
    body.append(1, '\0');
    body.append(1, '\0');
    body.append(1, '1');
    body += requestId;
    body.append(1, '\0');
    body += method;
    body.append(1, '\0');
    body += sessionId;
    body.append(1, '\0');
    body += std::to_string(payload.size());
    body.append(1, '\0');
    body += payload;
    char len[16];
    std::snprintf(len, sizeof len, "%10zu", body.size() + 10);
    return std::string(len, 10) + body;
}

// One message unit payload: qos 0x00 key 0x00 length 0x00 content.
inline std::string unit(const std::string &qos, const std::string &key, const std::string &content) {
    std::string out = qos;
    out.append(1, '\0');
    out += key;
    out.append(1, '\0');
    out += std::to_string(content.size());
    out.append(1, '\0');
    out += content;
    return out;
}

}  // namespace fuzzsupport

#endif  // QUELVAR_FUZZ_FUZZSUPPORT_H
