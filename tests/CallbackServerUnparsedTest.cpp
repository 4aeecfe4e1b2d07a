// SPDX-License-Identifier: Apache-2.0
// Tests of the callback server: driven over loopback TCP (and UDP) socket pairs with raw frames
// built by the library's own encoder, and against the stand-in broker for own-listener mode.
#include "CallbackServerUnparsed.h"

#include "socket/quelvarSocket.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if __has_include("broker/Broker.h")
#include "broker/Broker.h"
// Compiles the last test of this file only where the broker's header can be found; the other tests
// do without it.
#define HAVE_STANDIN_BROKER 1
#endif

namespace {

using namespace std::chrono_literals;

// ---- log capture ----

using clienttest::LogCapture;

// ---- sockets and frames ----

// A TCP socket listening on 127.0.0.1 at a port the system chose; addr receives its address.
int listenOnLoopback(sockaddr_in &addr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the system to choose a free one in
    // bind.
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    // Only after bind is the chosen port known, so it is read back here for the caller to connect
    // to. The caller also owns the returned descriptor and has to close it.
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return fd;
}

// A connected loopback TCP pair: `client` plays the connection's socket, `peer` the broker's end.
struct TcpPair {
    // The value -1 marks an end that is not open, so the destructor skips it. A test that closes
    // an end itself must set it back to -1.
    int client = -1;
    int peer = -1;
    TcpPair() {
        sockaddr_in addr;
        int listener = listenOnLoopback(addr);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection through the listen queue, so connect returns before
        // accept is called and one thread can do both in turn.
        connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        peer = accept(listener, nullptr, nullptr);
        // The accepted connection does not depend on the listener, which has done its work after
        // one accept.
        close(listener);
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (peer >= 0) close(peer);
    }
    void closePeer() {
        close(peer);
        // Without this reset the destructor would close the number a second time, perhaps after
        // the process had given it to another descriptor.
        peer = -1;
    }
};

// Two connected loopback UDP sockets.
struct UdpPair {
    int client = -1;
    int peer = -1;
    UdpPair() {
        client = socket(AF_INET, SOCK_DGRAM, 0);
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{}, b{};
        a.sin_family = b.sin_family = AF_INET;
        a.sin_addr.s_addr = b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Both sockets are bound to port 0 and their real ports read back before either is
        // connected, since each connect needs the port of the other end.
        bind(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
        bind(peer, reinterpret_cast<sockaddr *>(&b), sizeof b);
        socklen_t len = sizeof a;
        getsockname(client, reinterpret_cast<sockaddr *>(&a), &len);
        len = sizeof b;
        getsockname(peer, reinterpret_cast<sockaddr *>(&b), &len);
        // Connecting a UDP socket fixes its partner: send needs no address afterwards, and
        // datagrams from other senders are not delivered to it.
        connect(client, reinterpret_cast<sockaddr *>(&b), sizeof b);
        connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~UdpPair() {
        if (client >= 0) close(client);
        if (peer >= 0) close(peer);
    }
};

std::string frame(char type, const std::string &requestId, const std::string &method,
                  const std::string &payload, const std::string &sessionId = "") {
    // The encoder allocates the frame and reports its size in len. The string is built with that
    // size because a frame contains zero bytes, and the raw buffer is freed here once it is
    // copied.
    size_t len = 0;
    char *raw = encodeSocketMessage(static_cast<QUELVAR_MSG_TYPE>(type), requestId.c_str(), method.c_str(),
                                    sessionId.c_str(), payload.data(), payload.size(), false, &len);
    std::string out(raw, len);
    free(raw);
    return out;
}

// Joins one encoded unit for each given qos, with the same key and content in all of them. An
// empty list gives an empty payload.
std::string units(const std::vector<std::string> &qos) {
    std::string out;
    for (auto &q : qos) {
        MsgUnit u{};
        u.qos = q.c_str();
        u.key = "<key oid='a'/>";
        u.content = "hello";
        u.contentLen = 5;
        // The encoded bytes belong to the caller, so they are appended by length and then freed
        // for each unit.
        BlobHolder b = encodeMsgUnit(&u, false);
        out.append(b.data, b.dataLen);
        free(b.data);
    }
    return out;
}

void sendAll(int fd, const std::string &bytes) {
    // A failed ASSERT leaves only this helper. The calling test goes on and notices the missing
    // bytes at its next wait or read.
    ASSERT_EQ(writen(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Adapts readn to the signature that the read function holder expects; the holder's own user
// pointer is not needed and stays unnamed.
ssize_t plainRead(void *, const int fd, char *p, const size_t n, QuelvarNumReadFunc f, void *u) {
    return readn(fd, p, n, f, u);
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // Poll also reports a closed peer, so true means that a read would not block, not that data is
    // there. A timeout gives 0 and an error -1, and both count as not readable.
    return poll(&p, 1, timeoutMs) > 0;
}

// Reads one frame from the broker's end; false when nothing arrives in time or the stream ended.
bool readFrame(int fd, SocketDataHolder &holder, int timeoutMs = 10000) {
    // Clearing the holder first gives a failed read an empty result. It also overwrites the blob
    // pointer of an earlier frame, so the caller has to free that blob before it passes the same
    // holder again.
    memset(&holder, 0, sizeof holder);
    if (!readable(fd, timeoutMs)) return false;
    QuelvarReadFromSocketFuncHolder rh{plainRead, nullptr, nullptr, nullptr};
    QuelvarException ex;
    bool stop = false;
    bool ok = parseSocketData(fd, &rh, &holder, &ex, &stop, false, false);
    // A frame counts as read only if the parser returned true and also left the error code empty.
    return ok && ex.errorCode[0] == '\0';
}

// Copies the qos texts out of the payload, so the parsed array can be freed here and the result no
// longer depends on the holder's blob.
std::vector<std::string> responseQos(const SocketDataHolder &h) {
    std::vector<std::string> out;
    QosArr *arr = parseQosArr(h.blob.dataLen, h.blob.data);
    for (size_t i = 0; i < arr->len; ++i) out.emplace_back(arr->qosArr[i]);
    freeQosArr(arr);
    return out;
}

// ---- the server under test ----

const char *const kArgs[] = {"prog", "-logLevel", "TRACE"};

// Runs one callback server on its own thread with captured logs. A test configures it through cb,
// usually with useThisSocket, then calls start, and has to bring the listen loop to its end before
// the object goes out of scope, by closing the peer or by shutdown.
struct Server {
    CallbackServerUnparsed *cb = nullptr;
    LogCapture logs;
    std::thread thread;
    // Stays at -1 until the run function has returned, so zero or more means that the loop is
    // over. The tests expect 0 after a connection that ended and 1 when none was accepted.
    std::atomic<int> result{-1};

    // The default arguments switch on TRACE, which the tests need because they wait for log lines
    // of the server. An argc of 1 hides the level option and leaves the server at WARN.
    explicit Server(UpdateCbFp updateCb = nullptr, void *userData = nullptr, int argc = 3,
                    const char *const *argv = kArgs) {
        cb = getCallbackServerUnparsed(argc, argv, updateCb, userData);
        // The capture is set after creation and before start, so the thread started below finds it
        // in place for its first line.
        cb->log = LogCapture::log;
        cb->logUserP = &logs;
    }
    void start() {
        CallbackServerUnparsed *server = cb;
        InitCallbackServer run = cb->runCallbackServer;
        // The thread works on copies of the server pointer and of the run function, and stores the
        // return value where finished can see it.
        thread = std::thread([this, server, run] { result = run(server); });
    }
    bool finished(std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // Both signs are required: the server's own flag and the returned result. The flag is
            // loaded atomically because the listen thread can be writing it while this thread
            // polls.
            if (__atomic_load_n(&cb->isShutdown, __ATOMIC_SEQ_CST) && result.load() >= 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void stop() {
        if (cb != nullptr) cb->shutdown(cb);
    }
    ~Server() {
        // The thread must have left the server before the record is freed. The join has no
        // timeout, so it blocks as long as the listen loop runs.
        if (thread.joinable()) thread.join();
        freeCallbackServerUnparsed(&cb);
    }
};

// A request record as a waiting thread would hold it.
struct Waiter {
    // Registering hands the server a pointer to this member, so a Waiter must stay at its address
    // for as long as it is registered.
    MsgRequestInfo info{};
    std::atomic<int> calls{0};
    char type = 0;
    bool local = false;  // the holder's mark of an error made on this side
    std::string payload;
    std::string requestId;
    explicit Waiter(const std::string &id) {
        strncpy0(info.requestIdStr, id.c_str(), sizeof info.requestIdStr);
        // Leads from the request record back to its Waiter, which is how recordResponse finds
        // where to store the result.
        info.xa = this;
    }
};

// One lock for the writes to all Waiters, so the tests need no mutex in each of them.
std::mutex gWaiterMutex;

// Keeps what the server hands over. The payload is copied, so a test can look at it without regard
// to the holder's blob, and a missing blob becomes an empty string. The call counter goes up last,
// after the other fields are set.
void recordResponse(MsgRequestInfo *info, void *holderP) {
    auto *h = static_cast<SocketDataHolder *>(holderP);
    Waiter *w = static_cast<Waiter *>(info->xa);
    std::lock_guard<std::mutex> lock(gWaiterMutex);
    w->type = h->type;
    w->local = h->local;
    w->payload.assign(h->blob.data != nullptr ? h->blob.data : "", h->blob.dataLen);
    w->requestId = h->requestId;
    w->calls++;
}

// Counts the occupied slots. It takes no lock, so the number is only meaningful while nothing is
// registering, removing or delivering.
int registered(CallbackServerUnparsed *cb) {
    int n = 0;
    for (auto &slot : cb->responseListener)
        if (slot.msgRequestInfoP != nullptr) ++n;
    return n;
}

// ---- creation, settings, usage ----

TEST(CallbackServerCreation, SettingsAndDefaults) {
    // The first case has no options and shows the defaults: level WARN, port 7611 and a host left
    // null. The second sets all three through the option names that the usage text lists, apart
    // from the log level.
    struct Case {
        std::vector<const char *> argv;
        QUELVAR_LOG_LEVEL level;
        const char *host;
        int port;
    } cases[] = {
        {{"prog"}, QUELVAR_LOG_WARN, nullptr, 7611},
        {{"prog", "-logLevel", "INFO", "-dispatch/callback/plugin/socket/hostname", "10.1.2.3",
          "-dispatch/callback/plugin/socket/port", "7777"},
         QUELVAR_LOG_INFO,
         "10.1.2.3",
         7777},
    };
    for (auto &c : cases) {
        CallbackServerUnparsed *cb =
            getCallbackServerUnparsed(static_cast<int>(c.argv.size()), c.argv.data(), nullptr, nullptr);
        ASSERT_NE(cb, nullptr);
        EXPECT_EQ(cb->logLevel, c.level);
        if (c.host == nullptr) {
            EXPECT_EQ(cb->hostCB, nullptr);
        } else {
            EXPECT_STREQ(cb->hostCB, c.host);
        }
        EXPECT_EQ(cb->portCB, c.port);
        // Creation opens no socket. That happens in useThisSocket or in the run function, and
        // until then the three descriptors are -1.
        EXPECT_EQ(cb->listenSocket, -1);
        EXPECT_EQ(cb->acceptSocket, -1);
        EXPECT_EQ(cb->socketUdp, -1);
        EXPECT_FALSE(cb->reusingConnectionSocket);
        EXPECT_FALSE(cb->stopListenLoop);
        EXPECT_FALSE(cb->isShutdown);
        EXPECT_FALSE(cb->isListening(cb));
        // This test uses the server directly, without the Server helper, which would have replaced
        // the logger already.
        EXPECT_EQ(cb->log, quelvarDefaultLogging);
        EXPECT_EQ(registered(cb), 0);
        EXPECT_NE(cb->writeToSocket.writeToSocketFuncP, nullptr);
        EXPECT_NE(cb->readFromSocket.readFromSocketFuncP, nullptr);
        EXPECT_EQ(cb->readFromSocket.numReadFuncP, nullptr);
        freeCallbackServerUnparsed(&cb);
        // The free function takes the address of the pointer and sets it to null, so the owner is
        // not left with a stale one.
        EXPECT_EQ(cb, nullptr);
    }
}

TEST(CallbackServerCreation, FreeAcceptsNullAndUsageText) {
    freeCallbackServerUnparsed(nullptr);
    CallbackServerUnparsed *none = nullptr;
    // Null is accepted at both levels: no address at all, and the address of a pointer that is
    // already null.
    freeCallbackServerUnparsed(&none);
    EXPECT_STREQ(
        callbackServerRawUsage(),
        "\n   -dispatch/callback/plugin/socket/hostname [localhost]\n                       The IP where to "
        "establish the callback server.\n                       Can be useful on multi homed hosts.\n   "
        "-dispatch/callback/plugin/socket/port [7611]\n                       The port of the callback "
        "server.");
}

TEST(CallbackServerReuse, UseThisSocketTakesLocalAddressOrRefusesNonSocket) {
    Server s;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A pipe has no socket address, so asking for it fails. The refusal must leave the server as
    // it was, which allows the same server to take a real socket further down.
    EXPECT_FALSE(s.cb->useThisSocket(s.cb, pipeFds[0], -1));
    EXPECT_FALSE(s.cb->reusingConnectionSocket);
    EXPECT_EQ(s.cb->acceptSocket, -1);
    EXPECT_EQ(s.logs.count("Can't determine the local socket host and port, errno="), 1);
    close(pipeFds[0]);
    close(pipeFds[1]);

    TcpPair pair;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(pair.client, reinterpret_cast<sockaddr *>(&local), &len);
    // Host and port come from the local end of the connection, not from the settings, whose
    // default port is 7611.
    EXPECT_STREQ(s.cb->hostCB, "127.0.0.1");
    EXPECT_EQ(s.cb->portCB, ntohs(local.sin_port));
    EXPECT_TRUE(s.cb->reusingConnectionSocket);
    EXPECT_TRUE(s.cb->isListening(s.cb));
    // The test does not ask for the number of pair.client, because the server may work with a
    // descriptor number of its own. Other tests here check that the connection keeps its number
    // when the server ends.
    EXPECT_GE(s.cb->acceptSocket, 0);
    EXPECT_EQ(s.cb->socketUdp, -1);
    EXPECT_EQ(s.logs.count("Forced callback server to reuse socket descriptor"), 1);
}

// ---- listener table ----

TEST(CallbackServerTable, RefusesNullAndReportsUnknownRemoval) {
    Server s;
    Waiter w("1");
    // A registration needs both the record and the function to call; if one is missing, no slot
    // may be taken.
    EXPECT_FALSE(s.cb->addResponseListener(s.cb, &w.info, nullptr));
    EXPECT_FALSE(s.cb->addResponseListener(s.cb, nullptr, recordResponse));
    EXPECT_EQ(registered(s.cb), 0);
    EXPECT_EQ(s.cb->removeResponseListener(s.cb, "7"), nullptr);
    EXPECT_EQ(s.cb->removeResponseListener(s.cb, nullptr), nullptr);
    // The first count finds the line for id 7. The second finds two lines, because the removal
    // with a null id is reported as not registered too.
    EXPECT_EQ(s.logs.count("Can't remove requestId '7', requestId is not registered"), 1);
    EXPECT_EQ(s.logs.count("is not registered"), 2);

    ASSERT_TRUE(s.cb->addResponseListener(s.cb, &w.info, recordResponse));
    ResponseListener *slot = s.cb->removeResponseListener(s.cb, "1");
    ASSERT_NE(slot, nullptr);
    // The returned slot is already empty. Its address only tells the caller that the request was
    // still waiting and is now withdrawn; null means there was nothing left to withdraw.
    EXPECT_EQ(slot->msgRequestInfoP, nullptr);
    EXPECT_EQ(slot, &s.cb->responseListener[0]);
    EXPECT_EQ(registered(s.cb), 0);
}

// Fills the table to its limit of 100 and shows that the next request is turned away, then that
// one delivered answer makes room for exactly that request.
TEST(CallbackServerTable, HundredAndFirstRegistrationFailsUntilOneIsDelivered) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    // Registered records may not move, so the vector holds pointers and may grow without moving
    // the Waiters themselves.
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 1; i <= MAX_RESPONSE_LISTENER_SIZE + 1; ++i)
        waiters.emplace_back(new Waiter(std::to_string(i)));
    for (int i = 0; i < MAX_RESPONSE_LISTENER_SIZE; ++i)
        ASSERT_TRUE(s.cb->addResponseListener(s.cb, &waiters[i]->info, recordResponse)) << i;
    Waiter &extra = *waiters.back();
    EXPECT_FALSE(s.cb->addResponseListener(s.cb, &extra.info, recordResponse));
    EXPECT_EQ(
        s.logs.count("PANIC too many requests (100) are waiting for a response, you are not registered"), 1);

    s.start();
    // Slots are filled from the start, so request id 42 sits at index 41, between its neighbours.
    // Its delivery frees a slot in the middle of the table, not at the end.
    sendAll(pair.peer, frame('R', "42", "publish", "<qos/>"));
    ASSERT_TRUE(s.logs.waitFor("Forwarded message with requestId '42' to response listener"));
    EXPECT_EQ(waiters[41]->calls.load(), 1);
    ASSERT_TRUE(s.cb->addResponseListener(s.cb, &extra.info, recordResponse));
    EXPECT_EQ(s.cb->removeResponseListener(s.cb, "101"), &s.cb->responseListener[41]);  // the freed slot
    pair.closePeer();
    // The other 99 waiters are still registered and are called when the stream ends. They are
    // destroyed before the server, as they were declared after it, so the loop has to be over
    // before this function returns.
    ASSERT_TRUE(s.finished());
}

// ---- response routing ----

TEST(CallbackServerRouting, ResponsesAndExceptionsReachTheirWaiters) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    Waiter a("11"), b("12");
    ASSERT_TRUE(s.cb->addResponseListener(s.cb, &a.info, recordResponse));
    ASSERT_TRUE(s.cb->addResponseListener(s.cb, &b.info, recordResponse));
    s.start();
    QuelvarException ex{};
    // The exception payload is made by the library's encoder, so the test covers the way from an
    // encoded error through the frame to the waiter and back into an exception.
    strncpy0(ex.errorCode, "user.clientCode", sizeof ex.errorCode);
    strncpy0(ex.message, "nope", sizeof ex.message);
    QuelvarBlob exBlob{};
    encodeQuelvarException(&exBlob, &ex, false);
    std::string exPayload(exBlob.data, exBlob.dataLen);
    freeBlobHolderContent(&exBlob);
    // Answers in the other order than the registrations, and one nobody waits for.
    sendAll(pair.peer, frame('E', "12", "publish", exPayload) + frame('R', "99", "publish", "x") +
                           frame('R', "11", "publish", "<qos><state id='OK'/></qos>"));
    // The frames are handled in the order of the stream and 11 is the last of them, so once it is
    // forwarded the results for 12 and 99 are settled as well.
    ASSERT_TRUE(s.logs.waitFor("Forwarded message with requestId '11'"));
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(a.type, 'R');
    EXPECT_EQ(a.payload, "<qos><state id='OK'/></qos>");
    EXPECT_EQ(b.calls.load(), 1);
    EXPECT_EQ(b.type, 'E');
    // The blob only points into the stored payload, so b has to outlive the conversion.
    QuelvarBlob got{b.payload.size(), &b.payload[0]};
    QuelvarException converted{};
    convertToQuelvarException(&got, &converted, false);
    EXPECT_STREQ(converted.errorCode, "user.clientCode");
    EXPECT_STREQ(converted.message, "nope");
    // A response without a waiter is reported twice: first the lookup finds no listener, then the
    // frame is treated as a call from the broker and refused there, since its type R, 82 as a
    // number, is not an invocation.
    EXPECT_EQ(s.logs.count("RequestId '99' is not registered"), 1);
    EXPECT_EQ(s.logs.count("PANIC: Did not expect an INVOCATION 'R'='82' as a callback"), 1);
    EXPECT_EQ(registered(s.cb), 0);
    pair.closePeer();
    ASSERT_TRUE(s.finished());
}

// Closing the broker's end with three open requests must give each waiter one call with an error
// of the client's own making, and leave the table empty.
TEST(CallbackServerRouting, EndOfStreamWakesEveryWaiterInSlotOrder) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    Waiter w[3] = {Waiter("5"), Waiter("6"), Waiter("7")};
    for (auto &x : w) ASSERT_TRUE(s.cb->addResponseListener(s.cb, &x.info, recordResponse));
    s.start();
    pair.closePeer();
    ASSERT_TRUE(s.finished());
    // An end of stream is a normal end of the run function, so it returns 0, not 1.
    EXPECT_EQ(s.result.load(), 0);
    for (auto &x : w) {
        EXPECT_EQ(x.calls.load(), 1);
        EXPECT_EQ(x.type, 'E');
        EXPECT_TRUE(x.local) << "the end of the stream is no error of the broker's";
        // The made-up error carries the id of the waiter it goes to, as an answer from the broker
        // would.
        EXPECT_EQ(x.requestId, std::string(x.info.requestIdStr));
        QuelvarBlob blob{x.payload.size(), &x.payload[0]};
        QuelvarException ex{};
        convertToQuelvarException(&blob, &ex, false);
        EXPECT_STREQ(ex.errorCode, "communication.noConnection");
        EXPECT_NE(std::string(ex.message).find("Lost connection to quelvar with server side EOF"),
                  std::string::npos);
    }
    EXPECT_EQ(registered(s.cb), 0);
    std::string order = s.logs.find("Notified pending requestId '5'");
    EXPECT_FALSE(order.empty());
    {
        // The captured lines are read directly here and not through find or count, so the
        // capture's lock must be held.
        std::lock_guard<std::mutex> lock(s.logs.mutex);
        std::vector<std::string> notified;
        // A match at position 0 picks the lines that begin with the notice. Their order in the log
        // shows the order of the calls: 5, 6, 7, the same as the registrations.
        for (auto &l : s.logs.lines)
            if (l.second.rfind("Notified pending requestId", 0) == 0) notified.push_back(l.second);
        ASSERT_EQ(notified.size(), 3u);
        EXPECT_NE(notified[0].find("'5'"), std::string::npos);
        EXPECT_NE(notified[2].find("'7'"), std::string::npos);
    }
    // No response can come any more: a new registration is refused instead of waiting forever.
    Waiter late("8");
    EXPECT_FALSE(s.cb->addResponseListener(s.cb, &late.info, recordResponse));
}

// A waiting thread that gives up while the dispatcher is handing a response to it must not return
// before the hand-over is over: the record is freed right after the withdrawal.
struct SlowHandOver {
    // The state is static because a response function is a plain function pointer and this test
    // reaches it from outside. It must be reset before each round.
    static std::mutex mutex;
    static std::condition_variable cv;
    static bool entered, release, done;
    static void fp(MsgRequestInfo *info, void *holderP) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        // Waiting releases the mutex, so the test can see entered and set release while the
        // server's thread is held inside the hand-over.
        cv.wait(lock, [] { return release; });
        auto *h = static_cast<SocketDataHolder *>(holderP);
        // The answer is stored in the record itself, as a blob of its own that whoever owns the
        // record must free. The done flag is set after that, still under the lock.
        blobcpyAlloc(&info->responseBlob, h->blob.data, h->blob.dataLen);
        info->responseType = h->type;
        done = true;
    }
};
std::mutex SlowHandOver::mutex;
std::condition_variable SlowHandOver::cv;
bool SlowHandOver::entered, SlowHandOver::release, SlowHandOver::done;

TEST(CallbackServerRouting, WithdrawalWaitsForAHandOverInProgress) {
    // The hand-over is tested on both ways to a waiter: a response that arrives, and the error
    // sent when the stream ends.
    for (bool byEndOfStream : {false, true}) {
        SCOPED_TRACE(byEndOfStream ? "end of stream" : "response");
        // The flags are shared between the rounds; a release left over from the first round would
        // let the second pass through without stopping.
        SlowHandOver::entered = SlowHandOver::release = SlowHandOver::done = false;
        TcpPair pair;
        Server s;
        ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
        // The record lives on the heap and is deleted right after the withdrawal, so an access by
        // the server after that point would hit freed memory.
        auto *info = new MsgRequestInfo{};
        strncpy0(info->requestIdStr, "3", sizeof info->requestIdStr);
        ASSERT_TRUE(s.cb->addResponseListener(s.cb, info, SlowHandOver::fp));
        s.start();
        if (byEndOfStream) {
            pair.closePeer();
        } else {
            sendAll(pair.peer, frame('R', "3", "publish", "answer"));
        }
        {
            std::unique_lock<std::mutex> lock(SlowHandOver::mutex);
            // The withdrawal may start only when the response function is known to be running;
            // earlier it could simply remove the waiting request and test nothing.
            ASSERT_TRUE(SlowHandOver::cv.wait_for(lock, 10s, [] { return SlowHandOver::entered; }));
        }
        std::atomic<bool> returned{false};
        bool doneWhenReturned = false;
        // The pointer starts at a value that is neither null nor a slot, so the null expected
        // below proves that the call returned it.
        ResponseListener *result = reinterpret_cast<ResponseListener *>(1);
        std::thread giveUp([&] {
            result = s.cb->removeResponseListener(s.cb, "3");
            std::lock_guard<std::mutex> lock(SlowHandOver::mutex);
            // The flag is read directly after the withdrawal came back, which shows whether the
            // hand-over was already complete at that moment.
            doneWhenReturned = SlowHandOver::done;
            returned = true;
        });
        // Gives a withdrawal that does not wait the time to return. On a slow machine the check
        // below can only pass too easily; it cannot fail wrongly, because the hand-over stays
        // blocked until release is set.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(returned.load());
        {
            std::lock_guard<std::mutex> lock(SlowHandOver::mutex);
            SlowHandOver::release = true;
            SlowHandOver::cv.notify_all();
        }
        giveUp.join();
        EXPECT_TRUE(doneWhenReturned);
        EXPECT_EQ(result, nullptr);  // delivered: the caller owns what the hand-over stored
        EXPECT_NE(info->responseType, 0);
        freeBlobHolderContent(&info->responseBlob);
        delete info;
        // In the end-of-stream round the peer is closed already; in the other round this ends the
        // listen loop.
        if (!byEndOfStream) pair.closePeer();
        ASSERT_TRUE(s.finished());
    }
}

// Once its ResponseFp has returned, a waiting thread may return while the slot is still busy, and
// its next request reuses the same stack memory for a record with a new id. Meanwhile another
// thread withdraws a request with that new id: it must find nothing at once, never take the busy
// slot of the old record for its own and wait for it.
struct ReusedRecord {
    // Shared between the server's thread, which runs fp, and the test, which makes the withdrawal.
    // removed is set by the test once its withdrawal has returned.
    static std::mutex mutex;
    static std::condition_variable cv;
    static bool handedOver, removed, removedDuringHandOver;
    static void fp(MsgRequestInfo *info, void *) {
        // The slot was taken for id 1. Writing 7 into the record while the slot is still busy
        // makes a lookup that compares the record's present text match the wrong request.
        strncpy0(info->requestIdStr, "7", sizeof info->requestIdStr);  // the thread's next request
        std::unique_lock<std::mutex> lock(mutex);
        handedOver = true;
        cv.notify_all();
        // The limit of 5 seconds prevents a deadlock: if the withdrawal waits for this hand-over,
        // the wait runs out with false, the function returns and both sides go on, so the test
        // fails instead of hanging.
        removedDuringHandOver = cv.wait_for(lock, 5s, [] { return removed; });
    }
};
std::mutex ReusedRecord::mutex;
std::condition_variable ReusedRecord::cv;
bool ReusedRecord::handedOver, ReusedRecord::removed, ReusedRecord::removedDuringHandOver;

TEST(CallbackServerRouting, WithdrawalNeverReadsARecordWhoseHandOverHasReturned) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    MsgRequestInfo info{};
    strncpy0(info.requestIdStr, "1", sizeof info.requestIdStr);
    ASSERT_TRUE(s.cb->addResponseListener(s.cb, &info, ReusedRecord::fp));
    s.start();
    sendAll(pair.peer, frame('R', "1", "publish", "answer"));
    {
        std::unique_lock<std::mutex> lock(ReusedRecord::mutex);
        ASSERT_TRUE(ReusedRecord::cv.wait_for(lock, 10s, [] { return ReusedRecord::handedOver; }));
    }
    // This runs while fp is still inside the hand-over. Nobody registered an id 7, so null must
    // come back without waiting.
    EXPECT_EQ(s.cb->removeResponseListener(s.cb, "7"), nullptr);
    {
        std::lock_guard<std::mutex> lock(ReusedRecord::mutex);
        ReusedRecord::removed = true;
        ReusedRecord::cv.notify_all();
    }
    pair.closePeer();
    ASSERT_TRUE(s.finished());
    EXPECT_TRUE(ReusedRecord::removedDuringHandOver)
        << "the withdrawal waited for another record's hand-over";
    EXPECT_EQ(registered(s.cb), 0);
}

// Many threads wait at once while the broker answers pairs in swapped order: each gets its own
// answer exactly once.
struct ConcurrentWaiter {
    // Each request has its own lock and condition here, so a waiting client thread is woken by its
    // own answer alone.
    MsgRequestInfo info{};
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    std::string payload;
    static void fp(MsgRequestInfo *info, void *holderP) {
        auto *self = static_cast<ConcurrentWaiter *>(info->xa);
        auto *h = static_cast<SocketDataHolder *>(holderP);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->payload.assign(h->blob.data != nullptr ? h->blob.data : "", h->blob.dataLen);
        self->answered = true;
        // The notification is sent with the lock held. The waiter lives on the client thread's
        // stack, and that thread cannot leave its wait and destroy the condition variable before
        // the lock is released.
        self->cv.notify_all();
    }
};

TEST(CallbackServerRouting, ConcurrentWaitersGetTheirOwnAnswers) {
    TcpPair pair;
    // With an argc of 1 the TRACE option is not seen, so 1600 requests do not fill the capture
    // with trace lines.
    Server s(nullptr, nullptr, 1, kArgs);  // log level WARN
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    s.start();
    constexpr int kThreads = 16;
    constexpr int kCalls = 100;
    // Plays the broker: it reads requests from the shared stream, keeps one answer back, and sends
    // it after the answer to the request that came next.
    std::thread broker([&] {
        std::vector<std::string> held;
        for (int n = 0; n < kThreads * kCalls; ++n) {
            // A client sends its next request only after its answer. If the held answer belongs to
            // the only client still running, no partner will come, so after 20 ms it is sent alone
            // instead of blocking both sides.
            if (!held.empty() && !readable(pair.peer, 20)) {  // no second request comes: answer alone
                sendAll(pair.peer, held[0]);
                held.clear();
            }
            SocketDataHolder h;
            if (!readFrame(pair.peer, h)) break;
            // The payload repeats the request id, so a client can tell an answer meant for another
            // thread from its own.
            std::string answer = frame('R', h.requestId, h.methodName, std::string("answer-") + h.requestId);
            freeBlobHolderContent(&h.blob);
            held.push_back(answer);
            if (held.size() == 2) {  // the second request is answered first
                sendAll(pair.peer, held[1] + held[0]);
                held.clear();
            }
        }
        // The loop can end with one answer held back, when the last request had no partner; it
        // still has to go out.
        for (auto &a : held) sendAll(pair.peer, a);
    });
    // All client threads write to one stream. The lock keeps a frame together, since bytes of two
    // frames mixed would make both unreadable.
    std::mutex writeMutex;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                ConcurrentWaiter w;
                w.info.xa = &w;
                // The ids do not overlap: thread 0 uses 1 to 100, thread 1 uses 101 to 200, and
                // thread 15 ends at 1600.
                std::string id = std::to_string(t * kCalls + i + 1);
                strncpy0(w.info.requestIdStr, id.c_str(), sizeof w.info.requestIdStr);
                // The request is registered before it is sent. The other way round, the answer
                // could arrive while no listener is there and be dropped.
                ASSERT_TRUE(s.cb->addResponseListener(s.cb, &w.info, ConcurrentWaiter::fp));
                {
                    std::lock_guard<std::mutex> lock(writeMutex);
                    sendAll(pair.client, frame('I', id, "publish", "x"));
                }
                std::unique_lock<std::mutex> lock(w.mutex);
                bool answered = w.cv.wait_for(lock, 10s, [&] { return w.answered; });
                lock.unlock();
                // After a timeout a returned slot means the request was withdrawn unanswered, and
                // it is not counted as good. Null means the answer came in between and is
                // complete, so it is checked like any other. Either way the record is out of the
                // table before w goes out of scope.
                if (!answered && s.cb->removeResponseListener(s.cb, id.c_str()) != nullptr) continue;
                std::lock_guard<std::mutex> relock(w.mutex);
                if (w.answered && w.payload == "answer-" + id) good++;
            }
        });
    }
    for (auto &c : clients) c.join();
    broker.join();
    EXPECT_EQ(good.load(), kThreads * kCalls);
    // Counts would also match if a stray answer came on top; this shows that there was no answer
    // without a waiter.
    EXPECT_EQ(s.logs.count("is not registered"), 0);
    pair.closePeer();
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(registered(s.cb), 0);
}

// ---- calls from the broker ----

TEST(CallbackServerCalls, PingsAreAnsweredWithOneQosPerUnit) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    s.start();
    // Two units are sent, the second with a filled qos. The answer has two entries as well, but
    // both are the plain qos: the number follows the request, the text does not.
    sendAll(pair.peer, frame('I', "1", "ping", units({"<qos/>", "<qos><x/></qos>"}), "cbSession"));
    SocketDataHolder h;
    ASSERT_TRUE(readFrame(pair.peer, h));
    EXPECT_EQ(h.type, 'R');
    EXPECT_STREQ(h.requestId, "1");
    EXPECT_STREQ(h.methodName, "ping");
    // The answer returns the session id of the request, as it does with the id and the method
    // name.
    EXPECT_STREQ(h.secretSessionId, "cbSession");
    EXPECT_EQ(responseQos(h), (std::vector<std::string>{"<qos/>", "<qos/>"}));
    freeBlobHolderContent(&h.blob);

    // A ping without units is still answered, with an empty payload.
    sendAll(pair.peer, frame('I', "2", "ping", ""));
    ASSERT_TRUE(readFrame(pair.peer, h));
    EXPECT_STREQ(h.requestId, "2");
    EXPECT_EQ(h.blob.dataLen, 0u);
    freeBlobHolderContent(&h.blob);
    pair.closePeer();
    ASSERT_TRUE(s.finished());
}

// What the update callback does with the update it received.
struct UpdateScript {
    // Script for the update callback: success and errorCode are passed on independently, so a test
    // can also try pairs that contradict each other. The vectors below record one entry for each
    // call.
    bool success = true;
    std::string errorCode;
    std::string firstResponseQos;  // "" leaves responseQos NULL
    std::mutex mutex;
    std::vector<std::string> sessionIds;
    std::vector<bool> oneway;
    std::vector<size_t> lens;

    static void cb(MsgUnitArr *arr, void *userData, QuelvarException *exception, void *holder) {
        // The second argument is the server, not the pointer given at creation. That one is
        // reached through the server's updateCbUserData.
        auto *server = static_cast<CallbackServerUnparsed *>(userData);
        auto *self = static_cast<UpdateScript *>(server->updateCbUserData);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->sessionIds.emplace_back(arr->secretSessionId);
            self->oneway.push_back(arr->isOneway);
            self->lens.push_back(arr->len);
        }
        // Only the first unit gets a response qos. The others keep null, and the answer fills them
        // with the plain qos.
        if (!self->firstResponseQos.empty() && arr->len > 0)
            arr->msgUnitArr[0].responseQos = strcpyAlloc(self->firstResponseQos.c_str());
        if (!self->errorCode.empty()) {
            // The error is set whatever success says; which of the two decides is left to the
            // server.
            strncpy0(exception->errorCode, self->errorCode.c_str(), sizeof exception->errorCode);
            strncpy0(exception->message, "abcd", sizeof exception->message);
        }
        // Sends the answer from inside the callback and passes the array on with it, so the
        // callback must not free or use it afterwards.
        server->sendResponseOrException(self->success, server, holder, arr, exception);
    }
};

// The table shows the rule: success alone decides between R and E, an error code beside a success
// is ignored, a failure without an error code is not answered at all, and updateOneway gets no
// answer in either case.
TEST(CallbackServerCalls, UpdateAnswersFollowTheUpdateResult) {
    struct Case {
        const char *method;
        bool success;
        const char *errorCode;
        char answer;  // 0: nothing is sent
    } cases[] = {
        {"update", true, "", 'R'},
        {"update", true, "user.clientCode", 'R'},
        {"update", false, "user.clientCode", 'E'},
        {"update", false, "", 0},
        {"updateOneway", true, "", 0},
        {"updateOneway", false, "user.clientCode", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " success=" + (c.success ? "true" : "false") +
                     " code=" + c.errorCode);
        TcpPair pair;
        UpdateScript script;
        script.success = c.success;
        script.errorCode = c.errorCode;
        script.firstResponseQos = "<qos><state id='FINE'/></qos>";
        Server s(UpdateScript::cb, &script);
        ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
        s.start();
        // Both updates of the frame arrive in a single call of the callback, as the recorded
        // length of 2 further down confirms.
        sendAll(pair.peer, frame('I', "7", c.method, units({"<qos>a</qos>", "<qos>b</qos>"}), "theSession"));
        // A ping behind the update shows whether the update was answered: its answer comes first.
        sendAll(pair.peer, frame('I', "8", "ping", units({"<qos/>"})));
        SocketDataHolder h;
        ASSERT_TRUE(readFrame(pair.peer, h));
        // Without an answer to 7, the ping's answer 8 is the first frame to arrive. Otherwise 7
        // comes first and 8 is read after it.
        if (c.answer == 0) {
            EXPECT_STREQ(h.requestId, "8");
        } else {
            EXPECT_STREQ(h.requestId, "7");
            EXPECT_EQ(h.type, c.answer);
            EXPECT_STREQ(h.methodName, c.method);
            EXPECT_STREQ(h.secretSessionId, "theSession");
            if (c.answer == 'R') {
                EXPECT_EQ(responseQos(h),
                          (std::vector<std::string>{"<qos><state id='FINE'/></qos>", "<qos/>"}));
            } else {
                // An exception is encoded like a message unit: the qos holds the error code and
                // the content holds a block of zero-terminated texts.
                MsgUnitArr *arr = parseMsgUnitArr(h.blob.dataLen, h.blob.data);
                ASSERT_EQ(arr->len, 1u);
                EXPECT_STREQ(arr->msgUnitArr[0].qos, "user.clientCode");
                // Eleven texts: code, three empty, message, six empty.
                ASSERT_EQ(arr->msgUnitArr[0].contentLen, 30u);
                std::string block(arr->msgUnitArr[0].content, 30);
                // The 30 bytes are 15 for the code, 4 zeros for its end and the three empty texts,
                // 4 for abcd, and 7 zeros for its end and the six empty texts.
                EXPECT_EQ(block.substr(0, 15), "user.clientCode");
                EXPECT_EQ(block.substr(15, 4), std::string(4, '\0'));
                EXPECT_EQ(block.substr(19, 4), "abcd");
                EXPECT_EQ(block.substr(23), std::string(7, '\0'));
                freeMsgUnitArr(arr);
            }
            freeBlobHolderContent(&h.blob);
            // The answer to the ping still follows, so the update was answered once and not twice.
            ASSERT_TRUE(readFrame(pair.peer, h));
            EXPECT_STREQ(h.requestId, "8");
        }
        freeBlobHolderContent(&h.blob);
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            ASSERT_EQ(script.sessionIds.size(), 1u);
            EXPECT_EQ(script.sessionIds[0], "theSession");
            // The callback learns from the array's flag that no answer is expected, not from the
            // method name.
            EXPECT_EQ(script.oneway[0], strcmp(c.method, "updateOneway") == 0);
            EXPECT_EQ(script.lens[0], 2u);
        }
        pair.closePeer();
        ASSERT_TRUE(s.finished());
    }
}

TEST(CallbackServerCalls, UpdatesWithoutCallbackAndUnusableMessages) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    s.start();
    std::string badVersion = frame('I', "3", "ping", "");
    // Offset 15 holds the protocol version. The frame keeps its right length, so the server can
    // report it and still find the start of the next one.
    badVersion[15] = '2';
    sendAll(pair.peer, frame('I', "1", "updateOneway", units({"<qos/>"})) +
                           frame('I', "2", "sing", units({"<qos/>"})) + badVersion +
                           frame('I', "4", "update", units({"<qos/>", "<qos/>"})));
    SocketDataHolder h;
    // The first answer to arrive is the one for 4, which proves that the oneway update, the
    // unknown method and the damaged frame were passed over without an answer and without ending
    // the loop.
    ASSERT_TRUE(readFrame(pair.peer, h));
    EXPECT_STREQ(h.requestId, "4");
    // With no callback registered, an update is still confirmed with the state OK for each unit,
    // two here.
    EXPECT_EQ(responseQos(h),
              (std::vector<std::string>{"<qos><state id='OK'/></qos>", "<qos><state id='OK'/></qos>"}));
    freeBlobHolderContent(&h.blob);
    EXPECT_EQ(
        s.logs.count("Ignoring unexpected updateOneway() message as client has not registered a callback, "
                     "requestId is '1'"),
        1);
    EXPECT_EQ(s.logs.count("Ignoring unexpected update() message"), 1);
    // A method name the protocol does not know is shown by its length only: it came from the network.
    EXPECT_EQ(s.logs.count("Received unknown callback methodName=(4 bytes)"), 1);
    EXPECT_EQ(s.logs.count("Couldn't read message from quelvar: errorCode=user.response"), 1);
    pair.closePeer();
    ASSERT_TRUE(s.finished());
}

TEST(CallbackServerCalls, ResponseOrExceptionWithoutServerStillFreesTheArray) {
    MsgUnitArr *arr = parseMsgUnitArr(0, nullptr);
    // Without a server there is nowhere to log, so of the two calls in this test only the second
    // adds to the count checked below.
    Server s;
    // No socket: nothing can be written, the array is released either way (leak check in ASan).
    s.cb->sendResponseOrException(true, nullptr, nullptr, arr, nullptr);
    SocketDataHolder h{};
    strncpy0(h.methodName, "update", sizeof h.methodName);
    // A failure with no exception has no error code to send, so the server notes that nothing is
    // returned. The array passed here is not kept, because the call takes it over.
    s.cb->sendResponseOrException(false, s.cb, &h, parseMsgUnitArr(0, nullptr), nullptr);
    EXPECT_EQ(s.logs.count("We don't return anything for requestId"), 1);
}

// ---- descriptors in reuse mode ----

TEST(CallbackServerReuse, EndOfStreamNeverClosesOrLaterWritesTheConnectionsNumber) {
    TcpPair pair;
    UpdateScript unused;
    // The update callback keeps the update to answer it after the connection ended.
    static std::mutex keptMutex;
    // The lambda below may not capture anything if it is to become a plain function pointer, so
    // what it keeps is static.
    static MsgUnitArr *kept = nullptr;
    static SocketDataHolder keptHolder;
    auto keep = [](MsgUnitArr *arr, void *, QuelvarException *, void *holder) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept = arr;
        // This copies the holder's fields as they are. Together with the array it is enough to
        // answer later, when the callback has long returned.
        keptHolder = *static_cast<SocketDataHolder *>(holder);
    };
    Server s(keep, &unused);
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    s.start();
    sendAll(pair.peer, frame('I', "1", "update", units({"<qos/>"})));
    // The line shows that the update has been read and is on its way to the callback, so closing
    // the peer cannot overtake it.
    ASSERT_TRUE(s.logs.waitFor("Calling client update() for requestId '1'"));
    pair.closePeer();
    ASSERT_TRUE(s.finished());
    // The server has given up its own descriptor numbers, so a late answer no longer has a socket
    // to go to.
    EXPECT_EQ(s.cb->acceptSocket, -1);
    EXPECT_EQ(s.cb->listenSocket, -1);

    // The connection's descriptor is still its own, and its writes now fail.
    EXPECT_NE(fcntl(pair.client, F_GETFD), -1);
    EXPECT_EQ(send(pair.client, "x", 1, MSG_NOSIGNAL), -1);

    // The connection closes its number and the process reuses it (and any other free number).
    close(pair.client);
    pair.client = -1;
    std::vector<int> pipes;
    // The system hands out the lowest free numbers, so the first of these 16 descriptors take the
    // number just closed and others that the server may have released.
    for (int i = 0; i < 8; ++i) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // Without this flag the read below would block on an empty pipe; with it, an empty pipe
        // gives -1 at once.
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        pipes.push_back(p[0]);
        pipes.push_back(p[1]);
    }
    QuelvarException ex{};
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        ASSERT_NE(kept, nullptr);
        // The late answer must do nothing but release the kept array, although the holder still
        // describes an update that was never answered.
        s.cb->sendResponseOrException(true, s.cb, &keptHolder, kept, &ex);
        kept = nullptr;
    }
    // Even positions hold the read ends. A byte found in one of them would mean that the answer
    // was written to a number that now belongs to the pipe.
    for (size_t i = 0; i < pipes.size(); i += 2) {
        char c;
        EXPECT_EQ(read(pipes[i], &c, 1), -1) << "an answer landed in a reused descriptor";
    }
    for (int fd : pipes) close(fd);
}

TEST(CallbackServerReuse, ShutdownClosesNothingAndDropsWhatIsReadAfterwards) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    s.start();
    // The thread should be inside the read when the shutdown comes, since that is the state in
    // which the connection's socket could be disturbed.
    ASSERT_TRUE(s.logs.waitFor("Going to block on socket read"));
    s.cb->shutdown(s.cb);
    // A second shutdown has to be harmless, because an owner may call it and then free the server
    // as well.
    s.cb->shutdown(s.cb);
    EXPECT_TRUE(s.cb->stopListenLoop);
    EXPECT_EQ(s.cb->hostCB, nullptr);
    // The peer is left open, so this ping is what ends the blocked read. The loop then sees the
    // stop flag, drops the message and returns.
    sendAll(pair.peer, frame('I', "1", "ping", units({"<qos/>"})));
    ASSERT_TRUE(s.finished());
    EXPECT_FALSE(readable(pair.peer, 200)) << "a message read after the stop was answered";
    EXPECT_EQ(send(pair.client, "x", 1, MSG_NOSIGNAL), 1);  // the connection's socket is untouched
}

TEST(CallbackServerReuse, ShutdownWakesWaitersAndRefusesNewOnes) {
    TcpPair pair;
    Server s;
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, pair.client, -1));
    Waiter w("9");
    ASSERT_TRUE(s.cb->addResponseListener(s.cb, &w.info, recordResponse));
    // The thread was never started, so the shutdown itself calls the waiter, on this thread. That
    // is why the result can be checked right after it without waiting.
    s.cb->shutdown(s.cb);
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_EQ(w.type, 'E');
    EXPECT_EQ(registered(s.cb), 0);
    Waiter late("10");
    EXPECT_FALSE(s.cb->addResponseListener(s.cb, &late.info, recordResponse));
}

TEST(CallbackServerReuse, UdpUpdatesAreAnsweredOverTcpAndBothLoopsEnd) {
    TcpPair tcp;
    UdpPair udp;
    UpdateScript script;
    Server s(UpdateScript::cb, &script);
    // The third argument hands over the UDP socket as well. Requests may then arrive on either
    // socket, while the answers go out over TCP.
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, tcp.client, udp.client));
    EXPECT_GE(s.cb->socketUdp, 0);
    s.start();
    std::string update = frame('I', "21", "update", units({"<qos/>"}));
    // One datagram carries the whole frame, so a single send is enough.
    ASSERT_EQ(send(udp.peer, update.data(), update.size(), 0), static_cast<ssize_t>(update.size()));
    SocketDataHolder h;
    ASSERT_TRUE(readFrame(tcp.peer, h));
    EXPECT_STREQ(h.requestId, "21");
    EXPECT_EQ(h.type, 'R');
    freeBlobHolderContent(&h.blob);
    sendAll(tcp.peer, frame('I', "22", "ping", units({"<qos/>"})));
    ASSERT_TRUE(readFrame(tcp.peer, h));
    EXPECT_STREQ(h.requestId, "22");
    freeBlobHolderContent(&h.blob);
    // The stream is closed only after the TCP loop has become a thread that the run function waits
    // for, so the end is tested while that join is in progress.
    ASSERT_TRUE(s.logs.waitFor("Waiting to join tcpListenThread"));
    tcp.closePeer();  // the end of the TCP stream ends the UDP loop too
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.cb->socketUdp, -1);
    // The connection's UDP socket stays open for the connection to close.
    EXPECT_NE(fcntl(udp.client, F_GETFD), -1);
}

// With a UDP socket two loops read; the update function runs with neither loop's lock held, for
// updates that came over UDP as for those over TCP (a lock still taken after repeated tries is
// held by the calling thread itself).
TEST(CallbackServerReuse, UpdatesOverUdpAndTcpRunWithTheListenMutexFree) {
    TcpPair tcp;
    UdpPair udp;
    // The probe cannot capture anything, so its counters are static and are set back to 0 at the
    // start of the test.
    static std::atomic<int> probed, held;
    probed = 0;
    held = 0;
    auto probe = [](MsgUnitArr *arr, void *userData, QuelvarException *exception, void *holder) {
        auto *server = static_cast<CallbackServerUnparsed *>(userData);
        bool free = false;
        for (int attempt = 0; attempt < 50 && !free; ++attempt) {
            // One failed try proves little, as the other loop may hold the mutex for a moment. Up
            // to 50 tries about 1 ms apart tell that from a lock held by this very thread, which
            // would not become free before the callback returns.
            if (pthread_mutex_trylock(&server->listenMutex) == 0) {
                pthread_mutex_unlock(&server->listenMutex);
                free = true;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        if (!free) held.fetch_add(1);
        probed.fetch_add(1);
        server->sendResponseOrException(true, server, holder, arr, exception);
    };
    Server s(probe, nullptr);
    ASSERT_TRUE(s.cb->useThisSocket(s.cb, tcp.client, udp.client));
    s.start();
    ASSERT_TRUE(s.logs.waitFor("Waiting to join tcpListenThread"));
    // Updates go out over both sockets in turn, so each loop has callbacks to run while the other
    // one is reading.
    for (int i = 0; i < 3; ++i) {
        std::string viaUdp = frame('I', "u" + std::to_string(i), "update", units({"<qos/>"}));
        ASSERT_EQ(send(udp.peer, viaUdp.data(), viaUdp.size(), 0), static_cast<ssize_t>(viaUdp.size()));
        sendAll(tcp.peer, frame('I', "t" + std::to_string(i), "update", units({"<qos/>"})));
    }
    // The two loops may finish in any order, so the test counts six answers and does not compare
    // ids.
    for (int answers = 0; answers < 6; ++answers) {
        SocketDataHolder h;
        ASSERT_TRUE(readFrame(tcp.peer, h));
        EXPECT_EQ(h.type, 'R');
        freeBlobHolderContent(&h.blob);
    }
    EXPECT_EQ(probed.load(), 6);
    EXPECT_EQ(held.load(), 0);
    tcp.closePeer();
    ASSERT_TRUE(s.finished());
}

// ---- lifetime ----

struct BlockingUpdate {
    // Holds the server's thread inside the update until the test sets release. The test sees
    // through entered and returned how far the callback has come.
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false, returned = false;
    static void cb(MsgUnitArr *arr, void *userData, QuelvarException *exception, void *holder) {
        auto *server = static_cast<CallbackServerUnparsed *>(userData);
        auto *self = static_cast<BlockingUpdate *>(server->updateCbUserData);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lock, [self] { return self->release; });
        // The answer is sent without the mutex held, so a test that waits for returned cannot
        // block the server's work.
        lock.unlock();
        // The owner has freed the server meanwhile: this must neither crash nor write.
        server->sendResponseOrException(true, server, holder, arr, exception);
        lock.lock();
        self->returned = true;
        self->cv.notify_all();
    }
};

TEST(CallbackServerLifetime, FreeWhileTheThreadIsInsideAnUpdateKeepsTheRecordAlive) {
    TcpPair pair;
    BlockingUpdate blocking;
    LogCapture logs;
    // The Server helper is not used, because its destructor joins the thread before it frees the
    // record, and this test needs the opposite order.
    CallbackServerUnparsed *cb = getCallbackServerUnparsed(3, kArgs, BlockingUpdate::cb, &blocking);
    cb->log = LogCapture::log;
    cb->logUserP = &logs;
    ASSERT_TRUE(cb->useThisSocket(cb, pair.client, -1));
    InitCallbackServer run = cb->runCallbackServer;
    std::atomic<bool> threadDone{false};
    std::thread t([cb, run, &threadDone] {
        run(cb);
        threadDone = true;
    });
    // The thread is still busy when the server is freed and ends on its own later, so the test
    // follows it through threadDone.
    t.detach();
    sendAll(pair.peer, frame('I', "1", "update", units({"<qos/>"})));
    {
        std::unique_lock<std::mutex> lock(blocking.mutex);
        ASSERT_TRUE(blocking.cv.wait_for(lock, 10s, [&] { return blocking.entered; }));
    }
    // Free sets the pointer it is given to null. Using a second one leaves cb as it was; the
    // thread has its own copy in any case.
    CallbackServerUnparsed *owned = cb;
    freeCallbackServerUnparsed(&owned);  // returns although the thread is still in the update
    EXPECT_EQ(owned, nullptr);
    // The number of lines at this point is compared at the end, since the owner may dispose of its
    // logger once free has returned.
    size_t linesAtFree = logs.size();
    {
        std::lock_guard<std::mutex> lock(blocking.mutex);
        blocking.release = true;
        blocking.cv.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(blocking.mutex);
        ASSERT_TRUE(blocking.cv.wait_for(lock, 10s, [&] { return blocking.returned; }));
    }
    // Waits about 10 seconds at most. The thread writes to threadDone on this stack, so the
    // function should not return before it has ended.
    for (int i = 0; i < 10000 && !threadDone; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(threadDone.load());
    EXPECT_EQ(logs.size(), linesAtFree) << "the owner's logger was called after free";
    EXPECT_FALSE(readable(pair.peer, 100)) << "an answer was written after free";
}

TEST(CallbackServerLifetime, FreeWhileTheOwnListenerWaitsForTheBroker) {
    const char *argv[] = {"prog",      "-dispatch/callback/plugin/socket/hostname",
                          "127.0.0.1", "-dispatch/callback/plugin/socket/port",
                          "0",         "-logLevel",
                          "TRACE"};
    LogCapture logs;
    CallbackServerUnparsed *cb = getCallbackServerUnparsed(7, argv, nullptr, nullptr);
    cb->log = LogCapture::log;
    cb->logUserP = &logs;
    InitCallbackServer run = cb->runCallbackServer;
    std::atomic<int> result{-1};
    std::thread t([cb, run, &result] { result = run(cb); });
    // The thread has to be at the accept, with no broker in sight, or the free would not meet the
    // blocked call that this test is about.
    ASSERT_TRUE(logs.waitFor("Waiting for quelvar to connect"));
    freeCallbackServerUnparsed(&cb);  // wakes the accept; the thread releases the record
    t.join();
    // Ending without an accepted connection gives 1, the same result as after a shutdown in that
    // state.
    EXPECT_EQ(result.load(), 1);
}

// ---- owner functions that throw ----

// The owner's function that throws in a case, and the state the throwing functions share.
enum class Thrower { Log, Response, Write, Update, Read };

// Supplies all functions an owner can install, of which the one named by which throws. The others
// work normally, so a failure can be traced to that function.
struct ThrowingOwner {
    Thrower which;
    std::atomic<int> thrown{0};

    // Throws the first time only (the logger: every time), so the server's later work is seen.
    void maybeThrow(Thrower at) {
        if (which != at) return;
        // fetch_add returns the old value: 0 lets the first call go on to the throw, and later
        // calls see 1 or more and return. The counter therefore also counts calls that did not
        // throw.
        if (which != Thrower::Log && thrown.fetch_add(1) > 0) return;
        if (which == Thrower::Log) thrown.fetch_add(1);
        throw std::runtime_error("the owner's function failed");
    }
    static void log(void *userP, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {
        static_cast<ThrowingOwner *>(userP)->maybeThrow(Thrower::Log);
    }
    static void response(MsgRequestInfo *info, void *) {
        // A response function gets no user pointer, so the owner is found through the request
        // record.
        static_cast<ThrowingOwner *>(info->xa)->maybeThrow(Thrower::Response);
    }
    static ssize_t write(void *userP, const int fd, const char *p, const size_t n) {
        static_cast<ThrowingOwner *>(userP)->maybeThrow(Thrower::Write);
        return writen(fd, p, n);
    }
    static ssize_t read(void *userP, const int fd, char *p, const size_t n, QuelvarNumReadFunc f, void *u) {
        static_cast<ThrowingOwner *>(userP)->maybeThrow(Thrower::Read);
        return readn(fd, p, n, f, u);
    }
    static void update(MsgUnitArr *arr, void *userData, QuelvarException *, void *) {
        auto *server = static_cast<CallbackServerUnparsed *>(userData);
        auto *self = static_cast<ThrowingOwner *>(server->updateCbUserData);
        // This callback does not send an answer, so it must free the array itself, and before the
        // throw, which would skip anything that follows.
        freeMsgUnitArr(arr);
        self->maybeThrow(Thrower::Update);
    }
};

// An exception out of any function of the owner is contained: the server goes on answering (or,
// when the read itself failed, ends its loop), and the free does not wait for the count of a call
// that left by the exception.
TEST(CallbackServerLifetime, AnOwnerFunctionThatThrowsNeitherStopsTheServerNorBlocksTheFree) {
    const struct Case {
        Thrower which;
        const char *name;
        bool goesOn;  // a ping after the throw is still answered
    } cases[] = {
        {Thrower::Log, "logging function", true}, {Thrower::Response, "response listener", true},
        {Thrower::Write, "write function", true}, {Thrower::Update, "update function", true},
        {Thrower::Read, "read function", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        // Shared ownership lets the call of the free at the end keep the owner alive, even if that
        // call is given up on after its time limit.
        auto owner = std::make_shared<ThrowingOwner>();
        owner->which = c.which;
        CallbackServerUnparsed *cb = getCallbackServerUnparsed(3, kArgs, ThrowingOwner::update, owner.get());
        ASSERT_NE(cb, nullptr);
        ASSERT_TRUE(cb->useThisSocket(cb, pair.client, -1));
        // The throwing functions are installed after useThisSocket, so in this order the setup
        // itself runs with the default logger.
        cb->log = ThrowingOwner::log;
        cb->logUserP = owner.get();
        cb->writeToSocket.writeToSocketFuncP = ThrowingOwner::write;
        cb->writeToSocket.userP = owner.get();
        cb->readFromSocket.readFromSocketFuncP = ThrowingOwner::read;
        cb->readFromSocket.userP = owner.get();
        MsgRequestInfo info{};
        strncpy0(info.requestIdStr, "7", sizeof info.requestIdStr);
        info.xa = owner.get();
        // The request is registered in all five cases, but it is answered only in the response
        // case. In the others it is still waiting when the loop ends, and its function returns
        // without throwing.
        ASSERT_TRUE(cb->addResponseListener(cb, &info, ThrowingOwner::response));
        std::atomic<bool> ended{false};
        InitCallbackServer run = cb->runCallbackServer;
        std::thread loop([cb, run, &ended] {
            run(cb);
            ended = true;
        });
        // Sends the frame that leads to the function under test: a response, an update, or a ping,
        // which involves the read, the write and the logger.
        switch (c.which) {
            case Thrower::Response:
                sendAll(pair.peer, frame('R', "7", "publish", "<qos/>"));
                break;
            case Thrower::Update:
                sendAll(pair.peer, frame('I', "1", "update", units({"<qos/>"})));
                break;
            default:
                sendAll(pair.peer, frame('I', "1", "ping", ""));
                break;
        }
        SocketDataHolder h;
        if (c.goesOn) {
            sendAll(pair.peer, frame('I', "2", "ping", ""));
            // The answer to the first ping comes first when only the logging function throws.
            std::string id;
            // Up to two answers are read. If only the logger throws, ping 1 is answered before 2;
            // if the write throws, the answer to 1 is lost, and a response or an update leaves 2
            // as the only answer.
            for (int i = 0; i < 2 && id != "2"; ++i) {
                ASSERT_TRUE(readFrame(pair.peer, h)) << "the server stopped after the exception";
                id = h.requestId;
                freeBlobHolderContent(&h.blob);
            }
            EXPECT_EQ(id, "2");
            // Only needed where the loop goes on. After a failed read it ends by itself with the
            // peer still open.
            pair.closePeer();
        }
        EXPECT_TRUE(clienttest::waitUntil([&] { return ended.load(); })) << "the listen loop did not end";
        EXPECT_GE(owner->thrown.load(), 1);
        loop.join();
        // Runs the free under a time limit, because a call that was counted on entry and left by
        // an exception without being counted off would make it wait forever.
        EXPECT_TRUE(clienttest::returnsWithin([cb, owner]() mutable { freeCallbackServerUnparsed(&cb); }))
            << "the free waits for a call that ended by an exception";
    }
}

// ---- own-listener mode ----

TEST(CallbackServerOwnListener, AcceptsOneConnectionTreatsEverythingAsCallsAndEnds) {
    const char *argv[] = {"prog",      "-logLevel",
                          "TRACE",     "-dispatch/callback/plugin/socket/hostname",
                          "127.0.0.1", "-dispatch/callback/plugin/socket/port",
                          "0"};
    Server s(nullptr, nullptr, 7, argv);
    s.start();
    ASSERT_TRUE(s.logs.waitFor("Callback server listens on"));
    EXPECT_EQ(s.logs.count("Starting callback server -dispatch/callback/plugin/socket/hostname 127.0.0.1 "
                           "-dispatch/callback/plugin/socket/port 0 ..."),
              1);
    // The setting was 0 and is logged as such, but once the server listens this field holds the
    // port the system chose.
    int port = s.cb->portCB;
    ASSERT_GT(port, 0);
    EXPECT_TRUE(s.cb->isListening(s.cb));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_TRUE(s.logs.waitFor("[CallbackServerUnparsed] Quelvar connected from 127.0.0.1:"));
    // A response type is a call in this mode; "publish" is no callback method.
    sendAll(fd, frame('R', "1", "publish", "") + frame('I', "2", "ping", units({"<qos/>"})));
    SocketDataHolder h;
    ASSERT_TRUE(readFrame(fd, h));
    // The first answer is for 2, so the frame of type R before it was not answered.
    EXPECT_STREQ(h.requestId, "2");
    freeBlobHolderContent(&h.blob);
    // This name is printed in full because the protocol knows it, unlike the unknown name in the
    // earlier test, of which only the length is shown.
    EXPECT_EQ(s.logs.count("Received unknown callback methodName=publish"), 1);
    close(fd);
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.result.load(), 0);
    EXPECT_EQ(s.logs.count("Lost callback socket connection to quelvar (EOF)"), 1);
    // The end of the stream closes the accepted connection, not the listener; that takes a
    // shutdown.
    EXPECT_EQ(s.cb->acceptSocket, -1);
    EXPECT_TRUE(s.cb->isListening(s.cb));  // the listener stays until shutdown
    s.cb->shutdown(s.cb);
    s.cb->shutdown(s.cb);
    EXPECT_FALSE(s.cb->isListening(s.cb));
    EXPECT_EQ(s.cb->listenSocket, -1);
}

TEST(CallbackServerOwnListener, ShutdownEndsAWaitingAcceptAndFailedSetupReports) {
    {
        const char *argv[] = {"prog",      "-dispatch/callback/plugin/socket/hostname",
                              "127.0.0.1", "-dispatch/callback/plugin/socket/port",
                              "0",         "-logLevel",
                              "TRACE"};
        Server s(nullptr, nullptr, 7, argv);
        s.start();
        ASSERT_TRUE(s.logs.waitFor("Waiting for quelvar to connect"));
        s.cb->shutdown(s.cb);
        ASSERT_TRUE(s.finished());
        EXPECT_EQ(s.result.load(), 1);
        EXPECT_EQ(s.cb->listenSocket, -1);
        // A wait ended by shutdown is intended, so it may not appear in the log as a failed
        // accept.
        EXPECT_EQ(s.logs.count("[CallbackServerUnparsed] accept failed"), 0);
    }
    {
        // Without the host setting the listener takes the local host name.
        const char *argv[] = {"prog", "-dispatch/callback/plugin/socket/port", "0", "-logLevel", "TRACE"};
        Server s(nullptr, nullptr, 5, argv);
        s.start();
        // The array starts out filled with zeros and its last byte is not offered to gethostname,
        // so even a name that is cut off ends with a zero.
        char name[126] = "";
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
            strncpy0(name, "localhost", sizeof name);
        ASSERT_TRUE(s.logs.waitFor(
            std::string("Starting callback server -dispatch/callback/plugin/socket/hostname ") + name +
            " -dispatch/callback/plugin/socket/port 0 ..."));
        ASSERT_TRUE(s.logs.waitFor("Waiting for quelvar to connect"));
        s.cb->shutdown(s.cb);
        ASSERT_TRUE(s.finished());
    }
    {
        // Binding a port that is taken fails the setup.
        sockaddr_in addr;
        // This listener stays open until the check is done, so the port is really in use when the
        // server tries to bind it.
        int taken = listenOnLoopback(addr);
        std::string port = std::to_string(ntohs(addr.sin_port));
        const char *argv[] = {"prog", "-dispatch/callback/plugin/socket/hostname", "127.0.0.1",
                              "-dispatch/callback/plugin/socket/port", port.c_str()};
        Server s(nullptr, nullptr, 5, argv);
        s.start();
        ASSERT_TRUE(s.finished());
        EXPECT_EQ(s.result.load(), 1);
        EXPECT_EQ(s.logs.count("Failed binding port for callback server"), 1);
        close(taken);
    }
}

#ifdef HAVE_STANDIN_BROKER
// The broker logs in a client whose callback address is our own listener, connects to it and
// sends its updates and pings there.
TEST(CallbackServerOwnListener, StandInBrokerDeliversUpdatesAndPings) {
    qvbroker::Broker broker;
    uint16_t brokerPort = broker.start();
    const char *argv[] = {"prog",      "-dispatch/callback/plugin/socket/hostname",
                          "127.0.0.1", "-dispatch/callback/plugin/socket/port",
                          "0",         "-logLevel",
                          "INFO"};
    UpdateScript script;
    Server s(UpdateScript::cb, &script, 7, argv);
    s.start();
    // The server must be listening before the login, because its port is part of the callback
    // address in the connect qos.
    ASSERT_TRUE(s.logs.waitFor("Callback server listens on"));
    int cbPort = s.cb->portCB;

    // Log in over a plain socket with frames from the library's encoder.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(brokerPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string qos =
        "<qos><securityService type='htpasswd' version='1.0'><user>cbtest</user><passwd>x</passwd>"
        "</securityService><queue relating='callback'><callback type='SOCKET' sessionId='cbs'>"
        "socket://127.0.0.1:" +
        std::to_string(cbPort) + "</callback></queue></qos>";
    sendAll(fd, frame('I', "1", "connect", qos));
    SocketDataHolder h;
    ASSERT_TRUE(readFrame(fd, h));
    ASSERT_EQ(h.type, 'R');
    std::string answer(h.blob.data, h.blob.dataLen);
    freeBlobHolderContent(&h.blob);
    size_t at = answer.find("sessionId='");
    ASSERT_NE(at, std::string::npos);
    // The search text has 11 characters, so the id begins at at + 11 and reaches up to the next
    // quote; the length is that quote's position minus at minus 11.
    std::string secret = answer.substr(at + 11, answer.find('\'', at + 11) - at - 11);
    // The broker opens the callback connection as a result of the login, so this comes before
    // anything is subscribed.
    ASSERT_TRUE(s.logs.waitFor("[CallbackServerUnparsed] Quelvar connected from 127.0.0.1:"));

    // A subscribe payload is just the two texts with their terminators, without a content length.
    // The zeros are added as characters because a string literal would be cut at them.
    std::string keyQos = std::string("<qos/>") + '\0' + "<key oid='cbTopic'/>" + '\0';
    sendAll(fd, frame('I', "2", "subscribe", keyQos, secret));
    ASSERT_TRUE(readFrame(fd, h));
    EXPECT_EQ(h.type, 'R');
    freeBlobHolderContent(&h.blob);
    MsgUnit unit{};
    unit.key = "<key oid='cbTopic'/>";
    unit.qos = "<qos/>";
    unit.content = "payload";
    unit.contentLen = 7;
    BlobHolder b = encodeMsgUnit(&unit, false);
    sendAll(fd, frame('I', "3", "publish", std::string(b.data, b.dataLen), secret));
    free(b.data);
    ASSERT_TRUE(readFrame(fd, h));
    EXPECT_EQ(h.type, 'R');
    freeBlobHolderContent(&h.blob);

    // The broker counts the answer to its update, and the callback records the update before it
    // answers, so the script's entry is complete at this point.
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 1));
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        ASSERT_EQ(script.sessionIds.size(), 1u);
        // The update carries the session id given in the callback element of the login, not the
        // secret one returned to the client.
        EXPECT_EQ(script.sessionIds[0], "cbs");
    }
    EXPECT_EQ(broker.pingAll(), 1);
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::PingAnswers, 1));

    auto session = broker.lastSession();
    ASSERT_TRUE(session.has_value());
    // Closing the session on the broker's side ends the callback connection, which the server sees
    // as the end of the stream.
    broker.closeSession(session->id);
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(s.logs.count("Lost callback socket connection to quelvar (EOF)"), 1);
    close(fd);
    broker.stop();
}
#endif

}  // namespace
