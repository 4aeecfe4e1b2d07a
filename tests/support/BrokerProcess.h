// SPDX-License-Identifier: Apache-2.0
// The stand-in broker as a process of its own (quelvar-broker beside the test programs), so that a
// test can kill it with SIGKILL and start it again on the same port.
#ifndef QUELVAR_TESTS_SUPPORT_BROKERPROCESS_H
#define QUELVAR_TESTS_SUPPORT_BROKERPROCESS_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace brokerprocess {

// The quelvar-broker program of this build tree, or "" when there is none.
inline std::string program() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    const std::string path = dir + "/../tools/broker/quelvar-broker";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

class BrokerProcess {
  public:
    BrokerProcess() = default;
    ~BrokerProcess() { kill(); }
    BrokerProcess(const BrokerProcess &) = delete;
    BrokerProcess &operator=(const BrokerProcess &) = delete;

    // Starts it on port (0: a free one); the port it listens on, 0 on failure.
    uint16_t start(uint16_t port = 0) {
        const std::string path = program();
        if (path.empty()) return 0;
        int out[2];
        if (pipe(out) != 0) return 0;
        const std::string portText = std::to_string(port);
        pid_ = fork();
        if (pid_ < 0) {
            close(out[0]);
            close(out[1]);
            return 0;
        }
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(path.c_str(), "quelvar-broker", "--port", portText.c_str(), "--quiet",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The first line names the port: "quelvar-broker listening on 127.0.0.1:PORT".
        std::string line;
        char ch;
        pollfd p{out[0], POLLIN, 0};
        while (line.size() < 200 && poll(&p, 1, 20000) == 1 && ::read(out[0], &ch, 1) == 1 && ch != '\n')
            line += ch;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
            kill();
            return 0;
        }
        port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
        return port_;
    }
    // SIGKILL: the broker ends without closing anything itself, as after a crash.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace brokerprocess

#endif
