// SPDX-License-Identifier: Apache-2.0
// A loopback listener that behaves like a host whose firewall drops connection attempts: its
// accept queue is full and nobody accepts, so a further SYN is dropped and a connect hangs until
// the kernel gives up (over two minutes) unless the client bounds it.
#ifndef QUELVAR_TESTS_SUPPORT_DROPPINGLISTENER_H
#define QUELVAR_TESTS_SUPPORT_DROPPINGLISTENER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace clienttest {

class DroppingListener {
  public:
    DroppingListener() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0) return;
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), len) != 0 ||
            ::listen(listenFd_, 0) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        // Fill the accept queue until an attempt stays pending: from then on SYNs are dropped.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return;
            const int rc = ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
            if (rc != 0 && errno != EINPROGRESS) {
                ::close(fd);
                return;
            }
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (rc != 0 && ::poll(&pfd, 1, 300) == 0) {
                ::close(fd);
                dropping_ = true;
                return;
            }
            fillers_.push_back(fd);
        }
    }
    ~DroppingListener() {
        for (int fd : fillers_) ::close(fd);
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    DroppingListener(const DroppingListener &) = delete;
    DroppingListener &operator=(const DroppingListener &) = delete;

    // False when the kernel accepted every attempt (the test then cannot show a dropped SYN).
    bool dropping() const { return dropping_; }
    uint16_t port() const { return port_; }

  private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    bool dropping_ = false;
    std::vector<int> fillers_;
};

}  // namespace clienttest

#endif  // QUELVAR_TESTS_SUPPORT_DROPPINGLISTENER_H
