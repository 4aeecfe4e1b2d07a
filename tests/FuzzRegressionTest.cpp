// SPDX-License-Identifier: Apache-2.0
// Faults found by the fuzz targets (fuzz/) and the soak (bench/SoakBench.cpp), each reproduced from
// the input or the interleaving that showed it.
#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"

#include "broker/Broker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace {

// ---- The answer arriving before the connection has returned from its write ----
//
// The soak hung after a few thousand publishes from four threads: the callback thread handed the
// answer over while the publishing thread was still between its write and the post-send hook, and
// the connection then cleared the record's answer type, so the waiting thread never saw the answer
// and, after its time-out, waited for a hand-over that had already happened. The write below
// returns only after the answer has long been handed over, which makes that interleaving certain.

struct SlowWrite {
    QuelvarWriteToSocketFuncHolder original;
};

ssize_t writeThenLinger(void *userP, const int fd, const char *ptr, const size_t nbytes) {
    SlowWrite *slow = static_cast<SlowWrite *>(userP);
    const ssize_t n = slow->original.writeToSocketFuncP(slow->original.userP, fd, ptr, nbytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return n;
}

TEST(FuzzRegressionHandOver, AnswerHandedOverBeforeTheWriteReturnsIsKept) {
    qvbroker::Broker broker;
    const std::string port = std::to_string(broker.start());
    const char *argv[] = {"FuzzRegressionTest",
                          "-dispatch/connection/plugin/socket/hostname",
                          "127.0.0.1",
                          "-dispatch/connection/plugin/socket/port",
                          port.c_str(),
                          "-plugin/socket/responseTimeout",
                          "2000"};
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(7, argv);
    ASSERT_NE(xa, nullptr);
    QuelvarException ex;
    char *ret =
        xa->connect(xa, "<qos><securityService><user>race</user></securityService></qos>", nullptr, &ex);
    ASSERT_NE(ret, nullptr) << ex.errorCode << " " << ex.message;
    quelvarFree(ret);

    SlowWrite slow;
    slow.original = xa->connectionP->writeToSocket;
    xa->connectionP->writeToSocket.writeToSocketFuncP = writeThenLinger;
    xa->connectionP->writeToSocket.userP = &slow;

    // Run in a thread of its own: with the fault the call never returns.
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = done->get_future();
    std::thread([xa, done] {
        MsgUnit unit;
        std::memset(&unit, 0, sizeof unit);
        unit.key = "<key oid='race'/>";
        unit.content = "x";
        unit.contentLen = 1;
        unit.qos = "<qos/>";
        QuelvarException pex;
        char *r = xa->publish(xa, &unit, &pex);
        std::string outcome = r != nullptr ? std::string(r) : std::string("failed: ") + pex.errorCode;
        quelvarFree(r);
        done->set_value(outcome);
    }).detach();

    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The thread is stuck inside the object; leave both behind rather than hang the suite.
        FAIL() << "publish did not return although its answer had arrived";
    }
    const std::string outcome = result.get();
    EXPECT_NE(outcome.find("<key oid='race'/>"), std::string::npos) << outcome;

    xa->connectionP->writeToSocket = slow.original;
    xa->disconnect(xa, nullptr, &ex);
    freeQuelvarAccessUnparsed(xa);
}

// ---- A signal arriving while the connection is being opened ----
//
// The fuzz run of the connection's answers stopped once on a connection that had been opened and
// then given up: the fuzzer's timer signal had interrupted the blocking connect, initConnection
// reported "Interrupted system call" and closed the socket, while the kernel went on to complete
// that connection. Here the broker's listener keeps its queue full for half a second, so that the
// connect has to wait for a retransmitted handshake, and signals arrive during that wait.

void ignoreSignal(int) {}

TEST(FuzzRegressionConnect, SignalDuringConnectDoesNotFailTheConnection) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);  // room for one waiting connection
    socklen_t addrLen = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr *>(&addr), &addrLen), 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);

    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const pthread_t connecting = pthread_self();
    std::atomic<int> accepted{-1};
    std::thread broker([&] {
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            pthread_kill(connecting, SIGUSR1);
        }
        close(accept(listener, nullptr, nullptr));  // the filler: the queue has room again
        struct pollfd pfd = {listener, POLLIN, 0};
        if (poll(&pfd, 1, 10000) == 1) accepted = accept(listener, nullptr, nullptr);
    });

    const std::string port = std::to_string(ntohs(addr.sin_port));
    const char *argv[] = {"FuzzRegressionTest", "-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
                          "-dispatch/connection/plugin/socket/port", port.c_str()};
    QuelvarConnectionUnparsed *conn = getQuelvarConnectionUnparsed(5, argv);
    ASSERT_NE(conn, nullptr);
    QuelvarException ex;
    std::memset(&ex, 0, sizeof ex);
    const bool opened = conn->initConnection(conn, &ex);
    broker.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(opened) << ex.errorCode << " " << ex.message;
    EXPECT_TRUE(conn->isConnected(conn));
    EXPECT_GE(accepted.load(), 0);
    freeQuelvarConnectionUnparsed(&conn);
    if (accepted.load() >= 0) close(accepted.load());
    close(filler);
    close(listener);
}

}  // namespace
