// SPDX-License-Identifier: Apache-2.0
// The stand-in broker as a child process for benchmarks that measure the client alone, and the
// CPU placement that follows the program's taskset: under `taskset -c A` client and broker share
// A ("one CPU"); under `taskset -c A,B` the client runs on A and the broker on B ("split"). The
// broker program is build/tools/broker/quelvar-broker, found beside the benchmark's build tree,
// or named by QUELVAR_BENCH_BROKER.
#ifndef QUELVAR_BENCH_BROKERPROCESS_H
#define QUELVAR_BENCH_BROKERPROCESS_H

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace benchsupport {

inline std::string brokerProgram() {
    if (const char *named = std::getenv("QUELVAR_BENCH_BROKER")) return named;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "quelvar-broker";
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));  // build/bench
    return dir.substr(0, dir.rfind('/')) + "/tools/broker/quelvar-broker";
}

// The broker as a child process pinned to one CPU, stopped by stop() or the destructor.
class BrokerProcess {
  public:
    BrokerProcess() = default;
    BrokerProcess(const BrokerProcess &) = delete;
    BrokerProcess &operator=(const BrokerProcess &) = delete;
    ~BrokerProcess() { stop(); }

    // extra: more command-line arguments of quelvar-broker (fault options, say).
    bool start(int cpu, const std::vector<std::string> &extra = {}) {
        int out[2];
        if (pipe(out) != 0) return false;
        const std::string program = brokerProgram();
        std::vector<std::string> args = {program, "--port", "0", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            pinSelf(cpu);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, STDERR_FILENO);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return false;
        }
        // First line: "quelvar-broker listening on 127.0.0.1:PORT".
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "%s did not start (\"%s\")\n", program.c_str(), line.c_str());
            stop();
            return false;
        }
        port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    uint16_t port() const { return port_; }
    // Stops (SIGSTOP) or resumes (SIGCONT) the broker: a stopped broker reads nothing.
    void pause(bool stopped) {
        if (pid_ > 0) kill(pid_, stopped ? SIGSTOP : SIGCONT);
    }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace benchsupport

#endif
