// Faults found by the fuzz targets (fuzz/) and the soak (bench/SoakBench.cpp), each reproduced from
// the input or the interleaving that showed it.
#include "QuelvarAccessUnparsed.h"
#include "QuelvarConnectionUnparsed.h"

#include "broker/Broker.h"

#include <gtest/gtest.h>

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

}  // namespace
