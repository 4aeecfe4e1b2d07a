// SPDX-License-Identifier: Apache-2.0
// A TCP relay between a client and the stand-in broker that, once armed, hands on the broker's
// next chunk of bytes except its last few and holds those until released: over TLS the client then
// meets a record that has come only in part, as behind a stalling proxy. Port 0, loopback only.
#ifndef QUELVAR_TESTS_SUPPORT_HOLDINGRELAY_H
#define QUELVAR_TESTS_SUPPORT_HOLDINGRELAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace relaytest {

class HoldingRelay {
  public:
    explicit HoldingRelay(uint16_t brokerPort) : brokerPort_(brokerPort) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd_, 1);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~HoldingRelay() {
        release();
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(m_);
            if (client_ >= 0) shutdown(client_, SHUT_RDWR);
            if (broker_ >= 0) shutdown(broker_, SHUT_RDWR);
        }
        thread_.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }

    // The local port of the relay's connection to the broker, as the broker sees its peer; 0 when
    // no client came within 10 s. A client's login names it as its callback address, so that the
    // broker takes the relayed connection for the client's own.
    uint16_t brokerSidePort() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return brokerSidePort_ != 0; });
        return brokerSidePort_;
    }

    // qos (a login QoS ending in </qos>) with the callback section that names the relay's
    // connection to the broker: the broker takes that for the client's own connection, so the
    // full client's callbacks travel on it as without the relay.
    std::string withRelayedCallback(std::string qos) {
        qos.insert(qos.rfind("</qos>"),
                   "<queue relating='callback'><callback type='SOCKET' sessionId='NoCallbackSessionId'>"
                   "socket://127.0.0.1:" +
                       std::to_string(brokerSidePort()) + "</callback></queue>");
        return qos;
    }

    // The broker's next chunk goes on without its last `keep` bytes (at least one byte goes on).
    void holdNext(size_t keep = 5) {
        std::lock_guard<std::mutex> lock(m_);
        keep_ = keep;
        armed_ = true;
        released_ = false;
    }
    // True once a chunk is being held back.
    bool holding() {
        std::lock_guard<std::mutex> lock(m_);
        return holding_;
    }
    // Hands the held bytes on; the relay goes on as usual.
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    void run() {
        const int client = accept(lfd_, nullptr, nullptr);
        if (client < 0) return;
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int broker = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        b.sin_port = htons(brokerPort_);
        if (connect(broker, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
            close(client);
            close(broker);
            return;
        }
        setsockopt(broker, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in local{};
        socklen_t localLen = sizeof local;
        getsockname(broker, reinterpret_cast<sockaddr *>(&local), &localLen);
        {
            std::lock_guard<std::mutex> lock(m_);
            client_ = client;
            broker_ = broker;
            brokerSidePort_ = ntohs(local.sin_port);
            cv_.notify_all();
        }
        std::thread up([client, broker] {
            char buf[16384];
            ssize_t n;
            while ((n = recv(client, buf, sizeof buf, 0)) > 0)
                if (send(broker, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            shutdown(broker, SHUT_WR);
        });
        char buf[16384];
        ssize_t n;
        while (!stop_ && (n = recv(broker, buf, sizeof buf, 0)) > 0) {
            size_t now = static_cast<size_t>(n);
            std::unique_lock<std::mutex> lock(m_);
            if (armed_) {
                armed_ = false;
                const size_t keep = keep_ < now ? keep_ : now - 1;
                lock.unlock();
                if (send(client, buf, now - keep, MSG_NOSIGNAL) != static_cast<ssize_t>(now - keep)) break;
                lock.lock();
                holding_ = true;
                cv_.wait(lock, [this] { return released_; });
                holding_ = false;
                lock.unlock();
                if (keep > 0 &&
                    send(client, buf + now - keep, keep, MSG_NOSIGNAL) != static_cast<ssize_t>(keep))
                    break;
                continue;
            }
            lock.unlock();
            if (send(client, buf, now, MSG_NOSIGNAL) != n) break;
        }
        shutdown(client, SHUT_RDWR);
        shutdown(broker, SHUT_RDWR);
        up.join();
        std::lock_guard<std::mutex> lock(m_);
        close(client);
        close(broker);
        client_ = broker_ = -1;
    }

    const uint16_t brokerPort_;
    uint16_t port_ = 0;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;   // with m_: released_ or brokerSidePort_ was set
    int client_ = -1;              // guarded by m_
    int broker_ = -1;              // guarded by m_
    uint16_t brokerSidePort_ = 0;  // guarded by m_
    size_t keep_ = 0;              // guarded by m_
    bool armed_ = false;           // guarded by m_
    bool holding_ = false;         // guarded by m_
    bool released_ = false;        // guarded by m_
};

}  // namespace relaytest

#endif  // QUELVAR_TESTS_SUPPORT_HOLDINGRELAY_H
