// SPDX-License-Identifier: Apache-2.0
// Pieces the benchmark programs share: client settings for the in-process broker, a login QoS,
// the full and fail-safe C clients logged in side by side, a message of the benchmarks' shape,
// plain blocking socket I/O for the raw clients, and a main() that sets up one environment
// around the run. Every bench/*.cpp is a program of its own, so this stays a header.
#ifndef QUELVAR_BENCH_BENCHSUPPORT_H
#define QUELVAR_BENCH_BENCHSUPPORT_H

#include "QuelvarAccess.h"
#include "QuelvarAccessUnparsed.h"

#include "broker/Broker.h"

#include <sched.h>
#include <atomic>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

// One broker for the whole program, started on first use and never stopped (the benchmarks
// that use it run until exit).
inline qvbroker::Broker &sharedBroker() {
    static qvbroker::Broker *b = [] {
        auto *created = new qvbroker::Broker();
        created->start();
        return created;
    }();
    return *b;
}

inline std::string loginQos(const std::string &user, const std::string &passwd) {
    return "<qos><securityService type='htpasswd' version='1.0'><user>" + user + "</user><passwd>" + passwd +
           "</passwd></securityService></qos>";
}

// Command line of a client for the broker on 127.0.0.1:port, with extra setting pairs and errors
// only in the log. The texts live in a vector, so moving the whole keeps argv valid.
class ClientArgs {
  public:
    ClientArgs() = default;
    ClientArgs(const char *program, uint16_t port, std::initializer_list<std::string> extra = {}) {
        texts_ = {program, "-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                  "-dispatch/connection/plugin/socket/port", std::to_string(port)};
        texts_.insert(texts_.end(), extra.begin(), extra.end());
        texts_.push_back("-logLevel");
        texts_.push_back("ERROR");
        for (const std::string &s : texts_) argv_.push_back(s.c_str());
        argv_.push_back(nullptr);
    }
    ClientArgs(const ClientArgs &) = delete;
    ClientArgs &operator=(const ClientArgs &) = delete;
    ClientArgs(ClientArgs &&) = default;
    ClientArgs &operator=(ClientArgs &&) = default;

    int argc() const { return static_cast<int>(texts_.size()); }
    const char **argv() { return argv_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<const char *> argv_;
};

inline MsgUnit benchMsg(const std::string &key, const std::string &content) {
    MsgUnit m;
    std::memset(&m, 0, sizeof(m));
    m.key = key.c_str();
    m.content = content.data();
    m.contentLen = content.size();
    m.qos = "<qos/>";
    return m;
}

inline std::string benchKey(const char *kind, int thread) {
    return std::string("<key oid='bench.") + kind + "." + std::to_string(thread) + "'/>";
}

// A full client logged in on 127.0.0.1:port that subscribes and publishes oneway, for the update
// delivery benchmarks; failures throw.
struct UpdateClient {
    ClientArgs args;
    QuelvarAccessUnparsed *xa = nullptr;

    UpdateClient(const char *program, uint16_t port, const std::string &user,
                 std::initializer_list<std::string> settings, UpdateFp fn = nullptr,
                 void *userObject = nullptr)
        : args(program, port, settings) {
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        xa->userObject = userObject;
        QuelvarException ex;
        char *ret = xa->connect(xa, loginQos(user, "secret").c_str(), fn, &ex);
        if (ret == nullptr) throw std::runtime_error(std::string("connect failed: ") + ex.message);
        quelvarFree(ret);
    }
    UpdateClient(const UpdateClient &) = delete;
    UpdateClient &operator=(const UpdateClient &) = delete;
    ~UpdateClient() { freeQuelvarAccessUnparsed(xa); }

    void subscribe(const std::string &oid) {
        QuelvarException ex;
        const std::string key = "<key oid='" + oid + "'/>";
        char *ret = xa->subscribe(xa, key.c_str(), "<qos><initialUpdate>false</initialUpdate></qos>", &ex);
        if (ret == nullptr) throw std::runtime_error(std::string("subscribe failed: ") + ex.message);
        quelvarFree(ret);
    }

    void publishOneway(const std::string &key, const std::string &content) {
        MsgUnit unit = benchMsg(key, content);
        MsgUnitArr arr;
        std::memset(&arr, 0, sizeof(arr));
        arr.len = 1;
        arr.msgUnitArr = &unit;
        QuelvarException ex;
        xa->publishOneway(xa, &arr, &ex);
        if (ex.errorCode[0] != '\0')
            throw std::runtime_error(std::string("publishOneway failed: ") + ex.message);
    }
};

// A full and a fail-safe client on one fresh broker, both logged in as "bench".
struct CClients {
    qvbroker::Broker broker;
    ClientArgs args;
    QuelvarAccessUnparsed *full = nullptr;
    QuelvarAccess *failsafe = nullptr;

    bool setUp(const char *program) {
        args = ClientArgs(program, broker.start());
        const std::string login = loginQos("bench", "pw");

        QuelvarException ex;
        full = getQuelvarAccessUnparsed(args.argc(), args.argv());
        char *ret = full != nullptr ? full->connect(full, login.c_str(), nullptr, &ex) : nullptr;
        if (ret == nullptr) {
            fprintf(stderr, "full client connect failed: %s %s\n", ex.errorCode, ex.message);
            return false;
        }
        quelvarFree(ret);

        failsafe = getQuelvarAccess(args.argc(), args.argv());
        ConnectQos *qos = createQuelvarQos(login.c_str());
        ConnectReturnQos *r = failsafe != nullptr ? failsafe->connect(failsafe, qos, nullptr, &ex) : nullptr;
        freeQuelvarQos(qos);
        if (r == nullptr) {
            fprintf(stderr, "fail-safe client connect failed: %s %s\n", ex.errorCode, ex.message);
            return false;
        }
        freeQuelvarReturnQos(r);
        return true;
    }

    void tearDown() {
        QuelvarException ex;
        if (failsafe != nullptr) failsafe->disconnect(failsafe, nullptr, &ex);
        freeQuelvarAccess(failsafe);
        if (full != nullptr) {
            full->disconnect(full, nullptr, &ex);
            freeQuelvarAccessUnparsed(full);
        }
        broker.stop();
    }
};

// The publish answers of the full client (a text) and of the fail-safe client (a record).
inline void freeAnswer(char *answer) {
    quelvarFree(answer);
}
inline void freeAnswer(PublishReturnQos *answer) {
    freeQuelvarReturnQos(answer);
}

// Blocking publishes of state.range(0) bytes under `key` through a C client (full or fail-safe)
// until the run ends.
template <typename CClient>
void publishLoop(benchmark::State &state, CClient *xa, const std::string &key) {
    const std::string content(static_cast<size_t>(state.range(0)), 'x');
    QuelvarException ex;
    for (auto _ : state) {
        MsgUnit m = benchMsg(key, content);
        auto *r = xa->publish(xa, &m, &ex);
        if (r == nullptr) {
            state.SkipWithError(ex.errorCode);
            break;
        }
        freeAnswer(r);
    }
    state.SetItemsProcessed(state.iterations());
}

// main() of a program whose benchmarks all use one Env (setUp() -> bool, tearDown()), reached
// through `global` while they run.
template <typename Env>
int runWithEnv(int argc, char **argv, Env *&global) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<Env> e = std::make_unique<Env>();
    global = e.get();
    if (!global->setUp()) {
        global->tearDown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    global->tearDown();
    global = nullptr;
    benchmark::Shutdown();
    return 0;
}

// ---- CPU placement ----

// The CPUs this process may run on (taskset chooses them), in order.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Pins the calling thread; threads it starts afterwards inherit the CPU.
inline void pinSelf(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// ---- context switches ----

// Voluntary and involuntary context switches of this process (every thread of it, and of a broker
// in this process; a broker program of its own is not counted) since construction.
class SwitchCounter {
  public:
    SwitchCounter() : start_(now()) {}
    long since() const { return now() - start_; }
    // Per iteration, as the counter "ctxsw".
    void report(benchmark::State &state) const {
        state.counters["ctxsw"] =
            benchmark::Counter(static_cast<double>(since()), benchmark::Counter::kAvgIterations);
    }

  private:
    static long now() {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_nvcsw + ru.ru_nivcsw;
    }
    long start_;
};

// Counts the whole frames of a stream of answers until it ends; keeps a cut frame's head for the
// next read.
inline void countAnswerFrames(int fd, std::atomic<uint64_t> &answered) {
    std::vector<char> in(1 << 20);
    size_t have = 0;
    for (;;) {
        ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
        size_t pos = 0;
        uint64_t frames = 0;
        while (have - pos >= 10) {
            size_t total = 0;
            for (size_t i = pos; i < pos + 10; ++i)
                if (in[i] != ' ') total = total * 10 + static_cast<size_t>(in[i] - '0');
            if (total > in.size()) in.resize(total);
            if (have - pos < total) break;
            pos += total;
            ++frames;
        }
        std::memmove(in.data(), in.data() + pos, have - pos);
        have -= pos;
        answered += frames;
    }
}

// ---- raw sockets ----

// A TCP connection to 127.0.0.1:port, or -1.
inline int connectLoopback(uint16_t port, bool noDelay) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (noDelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const char *bytes, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(fd, bytes + done, len - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline bool sendAll(int fd, const std::string &bytes) {
    return sendAll(fd, bytes.data(), bytes.size());
}

inline bool recvAll(int fd, char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::recv(fd, buf + done, len - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The session id in a connect answer, or "" when there is none.
inline std::string sessionIdOf(const std::string &answer) {
    const size_t at = answer.find("sessionId='");
    if (at == std::string::npos) return "";
    const size_t end = answer.find('\'', at + 11);
    return end == std::string::npos ? "" : answer.substr(at + 11, end - at - 11);
}

#ifdef QUELVAR_BROKER_PROGRAM
// The stand-in broker as a program of its own (quelvar-broker on port 0), started on first use and
// stopped at exit, so that client and broker are two processes as in production; 0 when it
// cannot be started. Pinned with the benchmark by taskset, both share the CPUs given.
inline uint16_t separateBrokerPort() {
    static pid_t child = -1;
    static uint16_t port = [] {
        int out[2];
        if (pipe(out) != 0) return uint16_t{0};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char *const args[] = {const_cast<char *>(QUELVAR_BROKER_PROGRAM), const_cast<char *>("-p"),
                              const_cast<char *>("0"), const_cast<char *>("-q"), nullptr};
        const int rc = posix_spawn(&child, QUELVAR_BROKER_PROGRAM, &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            return uint16_t{0};
        }
        // "quelvar-broker listening on HOST:PORT"
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        std::atexit([] {
            if (child > 0) {
                kill(child, SIGTERM);
                waitpid(child, nullptr, 0);
            }
        });
        const size_t colon = line.rfind(':');
        return colon == std::string::npos
                   ? uint16_t{0}
                   : static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
    }();
    return port;
}
#endif

}  // namespace benchsupport

#endif
