// SPDX-License-Identifier: Apache-2.0
// Integration suite of the full client against the stand-in broker (in-process, port 0): concurrent
// blocking calls over one socket, time-outs, lost connections, the listener table limit, update
// delivery and its answers, broker pings, and shutdown while other threads are still busy.

#include "QuelvarAccessUnparsed.h"

#include "CallbackServerUnparsed.h"
#include "broker/Broker.h"
#include "broker/Wire.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs real client objects against a broker in the same process and checks both ends: what a call
// returned to the application and which frames the broker saw. Each test gets a fresh broker from
// the fixture, and a Client wraps one library object with its log and a Recorder that the update
// function finds through userObject. A typical test connects, sets a broker fault or injects a raw
// invocation, waits on a counter or a polled condition, and only then compares. Shutdown polls,
// the hand-over hook and the live-object count outlast a single test, so the fixture resets the
// first two and waits for the count to reach zero. Shutdown tests park an update function on a
// Gate, so that a free or a second call meets a thread that is provably inside application code.
const char *const kOkQos = "<qos><state id='OK'/></qos>";

using clienttest::LogCapture;
using clienttest::waitUntil;

using clienttest::Gate;

// What the update function saw and how it answers; reached through xa->userObject.
struct Recorder {
    // Guards the three vectors and behaviour. The counters are atomic instead, so that a test can
    // poll them in waitUntil without taking the lock.
    std::mutex m;
    std::vector<std::string> contents;
    std::vector<bool> oneway;
    std::vector<std::string> sessionIds;
    // Rises before the function does anything else, while returned rises after the behaviour has
    // run. A test that sees entered at 1 and returned at 0 knows that the function is still
    // inside.
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    std::atomic<bool> userDataWasObject{true};
    // Read by update threads without the lock, so tests set it before they connect. The Gate has
    // to stay alive until the functions blocked on it have left.
    Gate *gate = nullptr;
    // Set by the test while update threads may run: guarded by m.
    std::function<bool(QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *)> behaviour;

    // For a client that is already connected. Tests that assign behaviour directly do so before
    // connect, when no update can arrive yet.
    void setBehaviour(std::function<bool(QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *)> b) {
        std::lock_guard<std::mutex> lock(m);
        behaviour = std::move(b);
    }
};

// Records the call first, then waits at the gate, then runs the behaviour whose result becomes the
// return value. Neither the gate nor the behaviour runs under m, so many update threads can be
// blocked at once and a behaviour may call back into the client.
bool recordingUpdate(MsgUnitArr *arr, void *userData, QuelvarException *exception) {
    auto *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    auto *rec = static_cast<Recorder *>(xa->userObject);
    rec->entered.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(rec->m);
        // Contents grow by one entry per message unit, but oneway and sessionIds by one per call.
        // The indexes of the three vectors agree only while updates carry a single unit. The
        // string is built from pointer and length, so zero bytes inside a message survive.
        for (size_t i = 0; i < arr->len; ++i)
            rec->contents.emplace_back(arr->msgUnitArr[i].content, arr->msgUnitArr[i].contentLen);
        rec->oneway.push_back(arr->isOneway);
        rec->sessionIds.emplace_back(arr->secretSessionId);
    }
    // The function is copied under the lock and called without it. The copy is taken before the
    // gate, so a behaviour set while this call is blocked applies to later calls only.
    std::function<bool(QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *)> behaviour;
    {
        std::lock_guard<std::mutex> lock(rec->m);
        behaviour = rec->behaviour;
    }
    if (rec->gate != nullptr) rec->gate->wait();
    bool ok = behaviour ? behaviour(xa, arr, exception) : true;
    // The return value still has to travel back to the library after this point, so a test that
    // sees this counter rise cannot yet conclude that the broker has its answer.
    rec->returned.fetch_add(1);
    return ok;
}

// One client with its argument vector (which must outlive the object) and its log.
struct Client {
    clienttest::Args args;
    QuelvarAccessUnparsed *xa = nullptr;
    LogCapture log;
    Recorder rec;
    // Makes free() a one-time action, because a test, an update function and the destructor may
    // all call it. A test that releases the object by hand sets this to true itself.
    std::atomic<bool> freed{false};

    // Logging function and user object are set between creation and connect, so they are in place
    // before the connection exists. The library object keeps pointers to log and rec, which is why
    // a Client must stay at its address and outlive threads that still log or deliver.
    Client(uint16_t port, const std::vector<std::string> &extra)
        : args("AccessTest", withExtra(port, extra)) {
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        xa->log = LogCapture::log;
        xa->logUserP = &log;
        xa->userObject = &rec;
    }
    ~Client() { free(); }

    static std::vector<std::string> withExtra(uint16_t port, const std::vector<std::string> &extra) {
        std::vector<std::string> all = clienttest::connectionTo(port);
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Uses EXPECT, not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns a string. The reply is copied before quelvarFree releases
    // it. Passing nullptr as fn selects the library's default update handler.
    std::string connect(const std::string &user, UpdateFp fn = recordingUpdate) {
        QuelvarException ex;
        const std::string qos = clienttest::loginQos(user, "secret");
        char *ret = xa->connect(xa, qos.c_str(), fn, &ex);
        EXPECT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        std::string text = ret != nullptr ? ret : "";
        quelvarFree(ret);
        return text;
    }

    // Reports failure as an empty string with the details in ex, and makes no expectation itself,
    // since many tests want the call to fail. It may run on several threads at once, provided each
    // passes its own ex.
    std::string publish(const std::string &oid, const std::string &content, QuelvarException *ex) {
        const std::string key = clienttest::keyOf(oid);
        MsgUnit unit = clienttest::unitOf(key, content);
        char *ret = xa->publish(xa, &unit, ex);
        std::string text = ret != nullptr ? ret : "";
        quelvarFree(ret);
        return text;
    }

    void subscribe(const std::string &oid, const std::string &qos = "<qos/>") {
        QuelvarException ex;
        const std::string key = clienttest::keyOf(oid);
        char *ret = xa->subscribe(xa, key.c_str(), qos.c_str(), &ex);
        EXPECT_NE(ret, nullptr) << ex.errorCode << ": " << ex.message;
        quelvarFree(ret);
    }

    // The object may be gone once this returned (or later, when its last thread ends).
    void free() {
        // The exchange returns the old value: the first caller reads false and releases the
        // object, a later one reads true and does nothing. That lets a test free early and still
        // leave the destructor to run.
        if (!freed.exchange(true)) freeQuelvarAccessUnparsed(xa);
    }
};

// GoogleTest builds a new fixture for each test, so broker, port, request numbering and client
// list start fresh. The broker is a member and therefore still runs while TearDown releases the
// clients.
class AccessTest : public ::testing::Test {
  protected:
    AccessTest() : broker(clienttest::recordingBroker()) {}

    void SetUp() override {
        port = broker.start();
        // Undoes what an earlier test may have set. Zero does not mean that the free gives up at
        // once: FreeWaitsForUpdateThreadsAndRefusesConcurrentCalls runs with these values, and its
        // free is still waiting after 200 ms.
        quelvarAccessUnparsedSetShutdownPolls(0, 0);
        quelvarAccessUnparsedSetHandOverHook(nullptr);
    }

    void TearDown() override {
        // Destroying the Client objects frees the library objects that the test left open. It has
        // to come before the wait below, which could not reach zero while one of them is still
        // held.
        clients.clear();
        broker.clearFaults();
        // Every object, also one released by a late thread, is gone before the next test.
        EXPECT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
        // Repeated here because a failing ASSERT leaves the test body early and skips the resets
        // written there. A leftover hook or short poll count would change the tests that follow.
        quelvarAccessUnparsedSetShutdownPolls(0, 0);
        quelvarAccessUnparsedSetHandOverHook(nullptr);
    }

    // The list holds pointers, so the returned reference stays valid when further clients are
    // added. The object lives until TearDown, even if the test has already called free() on it.
    Client &client(std::vector<std::string> extra = {}) {
        clients.push_back(std::make_unique<Client>(port, std::move(extra)));
        return *clients.back();
    }

    // Finds the broker's session for a login name, skipping closed ones, and gives -1 if there is
    // none. Tests use a distinct user name per client where they need this lookup, since the first
    // match wins.
    int sessionOf(const std::string &user) {
        for (auto &s : broker.sessions())
            if (s.loginName == user && s.open) return s.id;
        return -1;
    }

    // Sends an invocation from the broker to the client and returns its request id.
    std::string sendInvocation(int session, const std::string &method,
                               const std::vector<qvbroker::Unit> &units) {
        // Ids run b1, b2 and so on within one test. They let answersTo pick out the answer to this
        // very invocation among the frames the broker has recorded. The method returns without
        // waiting for that answer.
        std::string id = "b" + std::to_string(++rawIds);
        EXPECT_TRUE(broker.sendRaw(session, qvbroker::encodeFrame('I', id, method, "NoCallbackSessionId",
                                                                  qvbroker::encodeUnits(units))));
        return id;
    }

    // Called before a test counts answers. A ping goes to the client and back, so an answer that
    // was sent earlier on the same connection has reached the broker by then, and a missing one is
    // really missing.
    void pingBarrier() { clienttest::pingBarrier(broker); }
    std::vector<qvbroker::Frame> answersTo(const std::string &requestId) {
        return clienttest::answersTo(broker, requestId);
    }

    qvbroker::Broker broker;
    uint16_t port = 0;
    int rawIds = 0;
    std::deque<std::unique_ptr<Client>> clients;
};

// Builds n units that share one key and differ in content: units(2) holds content-0 and content-1.
// A single invocation with several units shows whether answers are formed per unit or per call.
std::vector<qvbroker::Unit> units(int n) {
    std::vector<qvbroker::Unit> out;
    for (int i = 0; i < n; ++i) out.push_back({"<qos/>", "<key oid='raw'/>", "content-" + std::to_string(i)});
    return out;
}

// ---- settings and object lifecycle (no broker needed) ----

TEST(AccessSettingsTest, DefaultsAndMultiThreadingSettings) {
    // The table fixes the precedence of settings. The general plugin/socket name applies by
    // itself, but the more specific dispatch name wins when both are given: response time-outs of
    // 5000 and 7 give 7. Without either, the time-out is 2147483647 ms, which is about 24.8 days.
    struct Case {
        std::vector<std::string> args;
        bool multi;
        long timeout;
    } cases[] = {
        {{}, true, 2147483647L},
        {{"-dispatch/callback/plugin/socket/multiThreaded", "false"}, false, 2147483647L},
        {{"-plugin/socket/multiThreaded", "false", "-dispatch/callback/plugin/socket/multiThreaded", "true"},
         true,
         2147483647L},
        {{"-plugin/socket/multiThreaded", "false"}, false, 2147483647L},
        {{"-plugin/socket/responseTimeout", "5000"}, true, 5000L},
        {{"-plugin/socket/responseTimeout", "5000", "-dispatch/connection/plugin/socket/responseTimeout",
          "7"},
         true,
         7L},
    };
    for (auto &c : cases) {
        // The first entry stands for the program name, so a case with one setting and its value
        // passes an argc of 3. The pointers refer to the strings in the table, which outlive the
        // object made from them.
        std::vector<const char *> argv{"prog"};
        for (auto &a : c.args) argv.push_back(a.c_str());
        QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(static_cast<int>(argv.size()), argv.data());
        ASSERT_NE(xa, nullptr);
        EXPECT_EQ(xa->logLevel, QUELVAR_LOG_WARN);
        EXPECT_EQ(xa->callbackMultiThreaded, c.multi) << c.args.size();
        EXPECT_EQ(xa->responseTimeout, c.timeout);
        EXPECT_FALSE(xa->lowLevelAutoAck);
        EXPECT_FALSE(xa->isInitialized);
        EXPECT_FALSE(xa->isConnected(xa));
        freeQuelvarAccessUnparsed(xa);  // never initialized: released at once
        EXPECT_EQ(quelvarAccessUnparsedLiveObjects(), 0);
    }
}

TEST(AccessSettingsTest, UsageHoldsConnectionCallbackAndOwnTextsInOrder) {
    // The buffer size is part of the contract: the function gets no length and must fit the three
    // texts into QUELVAR_ACCESS_USAGE_LEN bytes.
    char usage[QUELVAR_ACCESS_USAGE_LEN];
    ASSERT_EQ(quelvarAccessUnparsedUsage(usage), usage);
    std::string text(usage);
    size_t conn = text.find("-dispatch/connection/plugin/socket/hostname");
    size_t cb = text.find("-dispatch/callback/plugin/socket/hostname");
    size_t own = text.find("-plugin/socket/multiThreaded  [true]");
    ASSERT_NE(conn, std::string::npos);
    ASSERT_NE(cb, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    EXPECT_LT(conn, cb);
    EXPECT_LT(cb, own);
    // Strictly less, because the terminating zero needs one byte too: a text of exactly
    // QUELVAR_ACCESS_USAGE_LEN characters would already write past the array.
    EXPECT_LT(text.size(), static_cast<size_t>(QUELVAR_ACCESS_USAGE_LEN));
}

TEST(AccessSettingsTest, NullObjectsAndRecords) {
    QuelvarException ex;
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(0, nullptr);
    ASSERT_NE(xa, nullptr);
    // The function pointer is taken from a valid object while the object argument is null, which
    // is the mistake a C caller can make. It has to come back as an error record and not as a
    // crash.
    EXPECT_EQ(xa->connect(nullptr, "<qos/>", nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    EXPECT_NE(std::strstr(ex.message, "Please provide a valid QuelvarAccessUnparsed pointer to connect()"),
              nullptr);
    // Not connected yet: every operation that needs the connection refuses.
    EXPECT_EQ(xa->ping(xa, "<qos/>", &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(std::strstr(ex.message, "Not connected to quelvar, ping() failed"), nullptr);
    EXPECT_EQ(xa->connect(xa, nullptr, nullptr, &ex), nullptr);
    // This code is spelled with a lower-case a in the middle, unlike the one for a null object
    // above. EXPECT_STREQ respects case, and so must a caller who compares these texts.
    EXPECT_STREQ(ex.errorCode, "user.illegalargument");
    freeQuelvarAccessUnparsed(xa);

    // With a null object there is no logging function to call, so the complaint goes to standard
    // output and has to be captured there.
    testing::internal::CaptureStdout();
    freeQuelvarAccessUnparsed(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Please provide a valid QuelvarAccessUnparsed pointer to freeQuelvarAccessUnparsed()"),
              std::string::npos);
}

// ---- connect ----

TEST_F(AccessTest, ConnectInsertsTheCallbackSectionOrKeepsTheCallerOne) {
    // The section is inserted before the closing qos tag, and what follows that tag is dropped, as
    // the tail case shows. Markup without a closing tag has no place for it, so connect refuses it
    // locally. A QoS that already has a callback section goes out without a second one.
    struct Case {
        const char *qos;
        const char *errorCode;  // nullptr: the login is sent
        bool ownSection;        // the client's own callback section is expected
    } cases[] = {
        {"<qos><session name='plain'/></qos>", nullptr, true},
        {"<qos><session name='tail'/></qos> trailing text", nullptr, true},
        // An empty QoS logs in with no credentials: it is opened for the section.
        {"<qos/>", nullptr, true},
        {"<qos><session name='unclosed'/>", "user.illegalargument", false},
        // Sent as given; the broker then refuses the unreachable callback address.
        {"<qos><session name='given'/><callback type='SOCKET'>socket://127.0.0.1:1</callback></qos>", nullptr,
         false},
    };
    for (auto &c : cases) {
        Client &cl = client();
        QuelvarException ex;
        // The broker's record spans the clients of this loop, so a case looks at the growth: one
        // more frame if the login is sent, none if it is refused locally.
        size_t before = broker.recentFrames("connect").size();
        char *ret = cl.xa->connect(cl.xa, c.qos, nullptr, &ex);
        auto frames = broker.recentFrames("connect");
        if (c.errorCode != nullptr) {
            EXPECT_EQ(ret, nullptr);
            EXPECT_STREQ(ex.errorCode, c.errorCode);
            EXPECT_NE(std::strstr(ex.message, "Please provide valid 'qos' markup to connect()"), nullptr);
            EXPECT_EQ(frames.size(), before) << "nothing may be sent";
            continue;
        }
        if (c.ownSection) {
            ASSERT_NE(ret, nullptr) << c.qos << ": " << ex.message;
            EXPECT_NE(std::strstr(ret, "sessionId='"), nullptr);
        }
        quelvarFree(ret);
        ASSERT_EQ(frames.size(), before + 1);
        const std::string &sent = frames.back().payload;
        // The expected section is built from the host and port that the client's own callback
        // server holds, since the port differs from run to run. Spaces count: the search is for
        // the exact text.
        CallbackServerUnparsed *cb = cl.xa->callbackP;
        std::string section =
            "<queue relating='callback'>  <callback type='SOCKET' sessionId='NoCallbackSessionId'>"
            "    socket://" +
            std::string(cb->hostCB) + ":" + std::to_string(cb->portCB) + "  </callback></queue>";
        if (c.ownSection) {
            EXPECT_NE(sent.find(section), std::string::npos) << sent;
            EXPECT_EQ(sent.find("trailing text"), std::string::npos);
            EXPECT_NE(sent.find("__UTC"), std::string::npos);
        } else {
            // Checks both halves: the client's own session id is absent, so no second section was
            // added, and the caller's address is still there.
            EXPECT_EQ(sent.find("NoCallbackSessionId"), std::string::npos);
            EXPECT_NE(sent.find("socket://127.0.0.1:1"), std::string::npos);
        }
    }
}

// The login names the callback server's address, which a shutdown on another thread releases:
// connect copies it under the server's lock (the thread sanitizer build reports an unlocked read).
TEST_F(AccessTest, ConnectReadsTheCallbackAddressWhileTheServerShutsDown) {
    // The order of stop and login is left to the scheduler. Several rounds raise the chance of
    // meeting both orders, and the 5 second time-out bounds a login whose answer is lost to the
    // stop.
    for (int round = 0; round < 3; ++round) {
        Client &cl = client({"-dispatch/connection/plugin/socket/responseTimeout", "5000"});
        QuelvarException ex;
        // Initializing separately creates the callback server before connect runs, so the stopper
        // thread has an object to shut down while the login is being built.
        ASSERT_TRUE(cl.xa->initialize(cl.xa, nullptr, &ex)) << ex.message;
        CallbackServerUnparsed *cb = cl.xa->callbackP;
        std::thread stopper([cb] { cb->shutdown(cb); });
        const std::string qos = clienttest::loginQos("addr" + std::to_string(round), "pw");
        char *ret = cl.xa->connect(cl.xa, qos.c_str(), nullptr, &ex);
        stopper.join();
        // Either the login got in before the stop or it fails as a lost connection.
        if (ret == nullptr) {
            EXPECT_STREQ(ex.errorCode, "communication.noConnection") << ex.message;
        }
        quelvarFree(ret);
    }
}

// The second call succeeds without effect: it passes nullptr, yet the function from the first call
// stays registered. A connect that follows an explicit initialize therefore cannot swap the
// function through this path.
TEST_F(AccessTest, InitializeTwiceKeepsTheFirstUpdateFunction) {
    Client &cl = client();
    QuelvarException ex;
    ASSERT_TRUE(cl.xa->initialize(cl.xa, recordingUpdate, &ex)) << ex.message;
    ASSERT_TRUE(cl.xa->initialize(cl.xa, nullptr, &ex));
    EXPECT_EQ(cl.xa->clientsUpdateFp, &recordingUpdate);
    EXPECT_TRUE(cl.xa->isInitialized);
}

// Just one exact text is refused. Any other non-empty type falls back to plain sockets with a
// trace line, and zlib:streamX proves that the comparison covers the whole word and not a prefix.
// An empty type is no request at all, so no line is logged.
TEST_F(AccessTest, CompressionTypeSelectsTheSocketFunctions) {
    struct Case {
        const char *type;
        bool initializes;
    } cases[] = {{"zlib:stream", false}, {"zlib", true}, {"zlib:streamX", true}, {"", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        Client &cl =
            client({"-dispatch/connection/plugin/socket/compress/type", c.type, "-logLevel", "TRACE"});
        QuelvarException ex;
        EXPECT_EQ(cl.xa->initialize(cl.xa, nullptr, &ex), c.initializes);
        if (!c.initializes) {
            EXPECT_STREQ(ex.errorCode, "user.configuration");
            EXPECT_NE(
                std::strstr(ex.message, "Failed switching on 'plugin/socket/compress/type=zlib:stream'"),
                nullptr);
            EXPECT_FALSE(cl.xa->isInitialized);
            continue;
        }
        // Compares two truth values: for zlib the line must be there, for the empty type it must
        // be absent. The TRACE log level in the arguments is needed for the line to be seen at
        // all.
        EXPECT_EQ(cl.log.count("falling back to plain mode", QUELVAR_LOG_TRACE) > 0, c.type[0] != '\0');
    }
}

// Disconnect ends the connection but leaves the object allocated. Calls on it must still be
// possible and fail with noConnection; the memory goes when the Client frees it.
TEST_F(AccessTest, DisconnectEndsTheSession) {
    Client &cl = client();
    cl.connect("leaving");
    QuelvarException ex;
    EXPECT_TRUE(cl.xa->disconnect(cl.xa, "<qos/>", &ex)) << ex.message;
    EXPECT_EQ(broker.count(qvbroker::Counter::Disconnects), 1u);
    EXPECT_FALSE(cl.xa->isConnected(cl.xa));
    EXPECT_EQ(cl.publish("after", "x", &ex), "");
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
}

// ---- blocking calls ----

TEST_F(AccessTest, ManyThreadsEachGetTheirOwnAnswerWhileTheBrokerReordersAnswers) {
    Client &cl = client();
    cl.connect("many");
    cl.xa->responseTimeout = 10000;  // a lost answer fails the test instead of hanging it
    // 16 threads with 200 calls make 3200 publishes, far more than the 600 reordered answers. The
    // swapping is thus over while many threads still send, and no call is left holding the last
    // unpaired answer.
    constexpr int kThreads = 16;
    constexpr int kCalls = 200;
    // Pairs of answers swap places while all threads are busy (a held answer waits for the next
    // request, so a lone last thread would crawl).
    broker.reverseNextTwoAnswers(600);
    std::atomic<int> good{0};
    // A start line: the threads spin until all 16 have arrived, so that their requests overlap
    // from the first call on.
    std::atomic<int> ready{0};
    // One list per thread, written by that thread alone and read after the join, so no lock is
    // needed. Three lines per thread are kept, which limits a total failure to 48 messages.
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kCalls; ++i) {
                std::string oid = "t" + std::to_string(t) + "-" + std::to_string(i);
                QuelvarException ex;
                std::string ret = cl.publish(oid, "payload", &ex);
                // The reply names the published key. An answer delivered to the wrong thread would
                // still look like a success, but would carry another thread's oid, so the test
                // compares the oid and not just for a non-empty text.
                if (ret.find("<key oid='" + oid + "'/>") != std::string::npos)
                    good.fetch_add(1);
                else if (failures[t].size() < 3)
                    failures[t].push_back(oid + " -> '" + ret + "' " + ex.errorCode + " " + ex.message);
            }
        });
    }
    for (auto &th : threads) th.join();
    broker.clearFaults();
    for (auto &f : failures)
        for (auto &line : f) ADD_FAILURE() << line;
    EXPECT_EQ(good.load(), kThreads * kCalls);
    EXPECT_EQ(broker.count(qvbroker::Counter::Publishes), static_cast<uint64_t>(kThreads * kCalls));
    EXPECT_GE(broker.count(qvbroker::Counter::FaultsApplied), 600u);
    // Request ids must differ across threads, since they are what matches an answer to its waiting
    // call. Insert reports false for an id that is already in the set.
    std::set<std::string> ids;
    for (auto &f : broker.recentFrames("publish")) EXPECT_TRUE(ids.insert(f.requestId).second) << f.requestId;
}

TEST_F(AccessTest, ResponseTimeoutDropsTheLateAnswer) {
    struct Case {
        const char *timeout;
        const char *expectedText;
    } cases[] = {{"1", "timed out after blocking 1 millis"}, {"50", "timed out after blocking 50 millis"}};
    for (auto &c : cases) {
        Client &cl = client();
        cl.connect(std::string("late") + c.timeout);
        cl.xa->responseTimeout = std::atol(c.timeout);  // read anew by every call
        // The delay is longer than both time-outs in the table, so the caller has left by the time
        // the answer arrives.
        broker.setAnswerDelay(300ms);
        QuelvarException ex;
        EXPECT_EQ(cl.publish("late", "x", &ex), "");
        EXPECT_STREQ(ex.errorCode, "communication.responseTimeout");
        // Zero marks an error raised on this side. The broker did answer, so a remote mark would
        // point to the wrong end.
        EXPECT_EQ(ex.remote, 0);
        EXPECT_NE(std::strstr(ex.message, c.expectedText), nullptr) << ex.message;
        // Waits until the late answer has really come in and been discarded. Without this the
        // publish below could succeed before the late frame arrives, and the test would not show
        // that the connection survives it.
        EXPECT_TRUE(waitUntil([&] { return cl.log.count("is not registered", QUELVAR_LOG_ERROR) >= 1; }));
        broker.setAnswerDelay(0ms);
        cl.xa->responseTimeout = 10000;
        // The late answer was dropped; the connection goes on.
        EXPECT_NE(cl.publish("late", "y", &ex), "") << ex.message;
    }
}

TEST_F(AccessTest, ResponseTimeoutZeroOrNegativeWaitsWithoutLimit) {
    // The answer comes after 700 ms. If zero or a negative value were taken as a deadline, the
    // call would return empty at once; instead it has to deliver the reply. The lower bound of 600
    // ms leaves some room for timer tolerance.
    for (const char *timeout : {"0", "-5"}) {
        Client &cl = client({"-dispatch/connection/plugin/socket/responseTimeout", timeout});
        cl.connect(std::string("patient") + timeout);
        broker.setAnswerDelay(700ms);
        QuelvarException ex;
        auto start = std::chrono::steady_clock::now();
        std::string ret = cl.publish("patient", "x", &ex);
        auto waited = std::chrono::steady_clock::now() - start;
        // Reset before the expectations, so that the connect of the next round is not slowed down
        // too.
        broker.setAnswerDelay(0ms);
        EXPECT_NE(ret, "") << ex.errorCode << " " << ex.message;
        EXPECT_GE(waited, 600ms);
    }
}

// A time-out past what the clock can add (an FFI caller's INT64_MAX for "for ever") means no limit:
// every call goes through instead of failing at once from a deadline that overflowed.
TEST_F(AccessTest, TimeOutsBeyondTheClockMeanNoLimit) {
    const std::string huge = std::to_string(INT64_MAX);
    struct Case {
        const char *setting;
    } cases[] = {{"-dispatch/connection/plugin/socket/responseTimeout"},
                 {"-dispatch/connection/plugin/socket/connectTimeout"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        // The huge value goes into one setting per round, so a failure tells which of the two
        // deadlines, response or connect, overflowed.
        Client &cl = client({c.setting, huge.c_str()});
        cl.connect("forever");
        QuelvarException ex;
        EXPECT_NE(cl.publish("forever", "x", &ex), "") << ex.errorCode << " " << ex.message;
        const std::string key = clienttest::keyOf("forever");
        const std::string content("y");
        MsgUnit unit = clienttest::unitOf(key, content);
        // An asynchronous publish gives the flush below something to wait for. Flush takes its
        // time-out as an argument, so it is a third place where a deadline is computed.
        ASSERT_TRUE(cl.xa->publishAsync(cl.xa, &unit, nullptr, nullptr, &ex)) << ex.message;
        // The second value lies just past the edge: 9300000000000 ms are 9.3e18 ns, while a signed
        // 64-bit count ends near 9.22e18. It catches a check that compares with LONG_MAX alone.
        for (long timeout : {LONG_MAX, 9300000000000L}) {
            EXPECT_TRUE(cl.xa->flush(cl.xa, timeout, &ex))
                << timeout << ": " << ex.errorCode << " " << ex.message;
        }
        // Both rounds log in under the same name, so the first client is released before the
        // second one connects.
        cl.free();
    }
}

TEST_F(AccessTest, GivingUpWaitsForAHandOverInProgress) {
    Client &cl = client();
    cl.connect("handover");
    cl.xa->responseTimeout = 50;
    // The hook is a lambda without captures, so what it shares with the test has to be static.
    // Static values survive a repeated run in the same process, hence the reset just below.
    static std::atomic<bool> handOverDone;
    static std::atomic<int> calls;
    handOverDone = false;
    calls = 0;
    // The hand-over starts at once but takes longer than the caller is willing to wait.
    quelvarAccessUnparsedSetHandOverHook([] {
        // Only the first hand-over is slowed. It sleeps for 400 ms against a time-out of 50 ms, so
        // the caller's deadline passes in the middle of it.
        if (calls.fetch_add(1) == 0) {
            std::this_thread::sleep_for(400ms);
            handOverDone = true;
        }
    });
    // The deadline expires, but the answer is already being written. The call must wait for that
    // to end and then return the answer as a success, not a time-out.
    QuelvarException ex;
    std::string ret = cl.publish("handover", "x", &ex);
    // The caller must not have left while the callback thread still wrote into its request record.
    EXPECT_TRUE(handOverDone.load());
    quelvarAccessUnparsedSetHandOverHook(nullptr);
    EXPECT_NE(ret.find("<key oid='handover'/>"), std::string::npos) << ex.errorCode << " " << ex.message;
}

TEST_F(AccessTest, LostConnectionWakesEveryWaitingCall) {
    // No time limit, so nothing but the lost connection can end these calls. With a limit, a
    // time-out could hide a missing wake-up.
    Client &cl = client({"-dispatch/connection/plugin/socket/responseTimeout", "0"});
    cl.connect("lost");
    broker.neverAnswer("publish");
    std::vector<std::future<std::pair<std::string, QuelvarException>>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [&cl, i] {
            QuelvarException ex;
            std::string ret = cl.publish("lost" + std::to_string(i), "x", &ex);
            return std::make_pair(ret, ex);
        }));
    }
    // Ensures that the three requests have gone out before the connection is cut. A call that had
    // not sent yet would fail at the connection check and not test the wake-up.
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 3));
    broker.closeAllConnections();
    for (auto &f : calls) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        auto r = f.get();
        EXPECT_EQ(r.first, "");
        EXPECT_STREQ(r.second.errorCode, "communication.noConnection");
        EXPECT_EQ(r.second.remote, 0) << "the loss is this side's, not an error of the broker";
        EXPECT_NE(std::strstr(r.second.message, "Lost connection to quelvar with server side EOF"), nullptr);
    }
    // The callback thread sets this flag, hence the atomic read. Waiting for it first also lets
    // the next line look at the listener table without a lock.
    ASSERT_TRUE(waitUntil([&] { return __atomic_load_n(&cl.xa->callbackP->isShutdown, __ATOMIC_SEQ_CST); }));
    for (auto &slot : cl.xa->callbackP->responseListener) EXPECT_EQ(slot.msgRequestInfoP, nullptr);
    // Later calls fail at once instead of waiting for an answer nobody reads.
    QuelvarException ex;
    EXPECT_EQ(cl.publish("after", "x", &ex), "");
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_FALSE(cl.xa->isConnected(cl.xa));
}

// The descriptors of the process that name the same socket as fd. Only fd itself is queried; the
// others are compared by their names in /proc/self/fd, so a descriptor that another thread (the
// in-process broker) closes meanwhile is never touched: an fstat racing that close is what
// ThreadSanitizer reports, and a vanished entry simply does not match.
int descriptorsOfSocket(int fd) {
    // Gives -1 when fd is closed, is not a socket, or the directory cannot be read, so a
    // comparison with 1 fails in those cases too.
    struct stat self;
    if (fstat(fd, &self) != 0 || !S_ISSOCK(self.st_mode)) return -1;
    // A duplicate made by dup shares the inode, so it shows the same link text. With descriptors 7
    // and 9 on inode 4711, both links read socket:[4711] and the count is 2.
    const std::string name = "socket:[" + std::to_string(self.st_ino) + "]";
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[128];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // Readlink does not terminate the text, so the comparison uses the returned length. It is
        // a full match of both lengths, which keeps inode 47 from matching 4711.
        const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n > 0 && name.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// One broker connection is one descriptor: neither the callback server nor the full client holds
// a copy, and a program the application starts does not inherit it.
TEST_F(AccessTest, OneBrokerConnectionIsOneCloseOnExecDescriptor) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "with UDP" : "TCP only");
        Client &cl = client({"-dispatch/connection/plugin/socket/useUdpForOneway", udp ? "true" : "false"});
        cl.connect(udp ? "oneFdUdp" : "oneFd");
        QuelvarConnectionUnparsed *conn = cl.xa->connectionP;
        // Read atomically because other threads of the client use and change this field. The same
        // holds for the UDP descriptor below.
        const int tcp = __atomic_load_n(&conn->socketToQuelvar, __ATOMIC_SEQ_CST);
        ASSERT_GE(tcp, 0);
        EXPECT_EQ(descriptorsOfSocket(tcp), 1);
        // Without this flag a program started through fork and exec would inherit the socket, and
        // the broker would not see the connection end while that program runs.
        EXPECT_NE(fcntl(tcp, F_GETFD) & FD_CLOEXEC, 0);
        if (udp) {
            const int udpFd = __atomic_load_n(&conn->socketToQuelvarUdp, __ATOMIC_SEQ_CST);
            ASSERT_GE(udpFd, 0);
            EXPECT_EQ(descriptorsOfSocket(udpFd), 1);
            EXPECT_NE(fcntl(udpFd, F_GETFD) & FD_CLOEXEC, 0);
        }
        // A publish with its reply shows that the one descriptor serves both directions: the
        // request is written on this thread and the answer is read by the callback thread.
        QuelvarException ex;
        EXPECT_NE(cl.publish("oneFd", "x", &ex), "") << ex.message;
        cl.free();
    }
}

// After the connection has closed its descriptor, the number may name another file of the
// process: nothing the client writes may reach it, through any of its write paths.
TEST_F(AccessTest, WritesNeverReachADescriptorNumberReusedForAnotherFile) {
    Client &cl = client();
    cl.connect("reuse");
    cl.xa->responseTimeout = 5000;
    QuelvarConnectionUnparsed *conn = cl.xa->connectionP;
    // The write function is copied before the shutdown, because the test later calls it directly
    // with the old number, as a holder of a stale copy would.
    QuelvarWriteToSocketFuncHolder write = conn->writeToSocket;
    const int oldFd = __atomic_load_n(&conn->socketToQuelvar, __ATOMIC_SEQ_CST);
    ASSERT_GE(oldFd, 0);
    conn->shutdown(conn);
    // The callback thread has to be finished with the socket before the number is given to another
    // file, or its own use of the number would disturb the check.
    ASSERT_TRUE(waitUntil([&] { return __atomic_load_n(&cl.xa->callbackP->isShutdown, __ATOMIC_SEQ_CST); }));

    // The process gives the number to a pipe.
    std::vector<int> pipes;
    // Will hold the read end of the pipe whose write end has the old number. Whatever the client
    // writes to that number can then be read here.
    int reader = -1;
    for (int i = 0; i < 64 && reader < 0; ++i) {
        // The system hands out the lowest free numbers, so opening pipes soon reaches the old one.
        // If it lands on a write end, the pipe is ready as it is; if on a read end, the two are
        // rearranged below.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pipes.push_back(p[0]);
        pipes.push_back(p[1]);
        if (p[1] == oldFd) reader = p[0];
        if (p[0] == oldFd) {  // make the write end take the number
            // The read end is first copied to another number, then dup2 closes the old number and
            // puts the write end there. In the other order the reading side would be lost. The
            // copy joins the list, so it is closed at the end.
            int moved = dup(p[0]);
            ASSERT_GE(dup2(p[1], oldFd), 0);
            pipes.push_back(moved);
            reader = moved;
        }
    }
    ASSERT_GE(reader, 0) << "the number was not given out again";
    // An empty pipe would block the read below. In this mode it returns -1 instead, which is what
    // the test expects. The write ends stay open meanwhile, as otherwise the read would return 0
    // for end of file.
    fcntl(reader, F_SETFL, O_NONBLOCK);

    QuelvarException ex;
    EXPECT_EQ(cl.publish("reused", "x", &ex), "");
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    // Goes past the connection check of publish and offers the old number directly. The write
    // function has to notice that the connection no longer owns it and refuse.
    EXPECT_EQ(write.writeToSocketFuncP(write.userP, oldFd, "x", 1), -1);
    char buf[64];
    EXPECT_EQ(read(reader, buf, sizeof(buf)), -1) << "request bytes reached the reused descriptor";

    cl.free();
    ASSERT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    // F_GETFD fails on a closed number. Waiting for the live-object count first makes sure that
    // the client's whole clean-up has run, so a wrong second close would have happened by now.
    EXPECT_NE(fcntl(oldFd, F_GETFD), -1) << "the client closed a number that is no longer its own";
    for (int fd : pipes) close(fd);
}

TEST_F(AccessTest, TheHundredAndFirstWaitingCallIsRefusedUntilASlotIsFree) {
    Client &cl = client({"-dispatch/connection/plugin/socket/responseTimeout", "0"});
    cl.connect("full");
    // The first 100 publishes stay unanswered and later ones are answered as usual. The refused
    // call sends nothing and so does not use up one of them, which is why the publish named next
    // gets its reply.
    broker.neverAnswer("publish", 100);
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 100; ++i) {
        waiting.push_back(std::async(std::launch::async, [&cl, i] {
            QuelvarException ex;
            return cl.publish("full" + std::to_string(i), "x", &ex);
        }));
    }
    // The 100 requests have reached the broker, so their callers are registered and the table is
    // full. Without this wait the extra call could still find a free slot.
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 100));

    QuelvarException ex;
    EXPECT_EQ(cl.publish("overflow", "x", &ex), "");
    EXPECT_STREQ(ex.errorCode, "user.internal");
    EXPECT_NE(std::strstr(ex.message, "Couldn't register as response listener"), nullptr);
    EXPECT_EQ(cl.log.count("PANIC too many requests (100) are waiting for a response, you are not registered",
                           QUELVAR_LOG_ERROR),
              1);
    EXPECT_EQ(broker.count(qvbroker::Counter::Publishes), 100u) << "a refused call sends nothing";

    // The broker answers one of the hundred by hand; its slot is free again.
    auto frames = broker.recentFrames("publish");
    ASSERT_FALSE(frames.empty());
    int session = sessionOf("full");
    // Answers the oldest recorded request as the broker would, with its request id. This wakes
    // exactly one of the waiting calls.
    ASSERT_TRUE(broker.sendRaw(session, qvbroker::encodeFrame('R', frames.front().requestId, "publish", "",
                                                              "<qos><state id='OK'/></qos>")));
    // A finished call has given its slot back, so the publish after this wait has room. Which of
    // the hundred is done does not matter; wait_for with zero only looks and leaves the result in
    // the future.
    ASSERT_TRUE(waitUntil([&] {
        for (auto &f : waiting)
            if (f.wait_for(0s) == std::future_status::ready) return true;
        return false;
    }));
    EXPECT_NE(cl.publish("next", "x", &ex), "") << ex.errorCode << " " << ex.message;

    // Freeing the object wakes the 99 others.
    cl.free();
    // An answered call returned the reply text, a woken one an empty string, so the length tells
    // them apart. Together they must make 100, with one answered by hand.
    int answered = 0, woken = 0;
    for (auto &f : waiting) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        (f.get().empty() ? woken : answered)++;
    }
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(woken, 99);
}

// ---- update delivery ----

class UpdateModeTest : public AccessTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The suite runs with delivery on the callback thread (false) and on worker threads (true).
    // Passing the setting in both cases keeps the tests independent of the default.
    std::vector<std::string> modeArgs() {
        return {"-dispatch/callback/plugin/socket/multiThreaded", GetParam() ? "true" : "false"};
    }
};

TEST_P(UpdateModeTest, PublishedMessagesReachTheUpdateFunction) {
    Client &sub = client(modeArgs());
    sub.connect("subscriber");
    sub.subscribe("news", "<qos><initialUpdate>false</initialUpdate></qos>");
    Client &pub = client();
    pub.connect("publisher");
    constexpr int kMessages = 20;
    for (int i = 0; i < kMessages; ++i) {
        QuelvarException ex;
        ASSERT_NE(pub.publish("news", "msg" + std::to_string(i), &ex), "") << ex.message;
    }
    // The answer follows the return of the update function, so with 20 answers the recorder is
    // complete. Waiting on the publishes alone would not show that, as they may finish before
    // delivery.
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, kMessages));
    std::lock_guard<std::mutex> lock(sub.rec.m);
    ASSERT_EQ(sub.rec.contents.size(), static_cast<size_t>(kMessages));
    // Workers may deliver in any order, so the messages are compared as a multiset. A count of
    // exactly 1 catches both a lost and a doubled message.
    std::multiset<std::string> got(sub.rec.contents.begin(), sub.rec.contents.end());
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got.count("msg" + std::to_string(i)), 1u);
    if (!GetParam()) {  // delivered on the callback thread: in order
        for (int i = 0; i < kMessages; ++i) EXPECT_EQ(sub.rec.contents[i], "msg" + std::to_string(i));
    }
    for (size_t i = 0; i < sub.rec.oneway.size(); ++i) {
        EXPECT_FALSE(sub.rec.oneway[i]);
        EXPECT_EQ(sub.rec.sessionIds[i], "NoCallbackSessionId");
    }
    // A worker may still be on its way out after its answer was sent, so the counter is polled and
    // not read once.
    EXPECT_TRUE(waitUntil([&] { return __atomic_load_n(&sub.xa->threadCounter, __ATOMIC_SEQ_CST) == 0; }));
}

// Messages larger than the callback thread's read-ahead, mixed with small ones, arrive intact.
TEST_P(UpdateModeTest, LargeAndSmallMessagesArriveIntact) {
    Client &sub = client(modeArgs());
    sub.connect("bigsub");
    sub.subscribe("big", "<qos><initialUpdate>false</initialUpdate></qos>");
    std::string big(300000, '\0');
    // The pattern repeats after 23 letters, from a to w. As 23 does not divide a power of two, a
    // lost or swapped block of such a size shifts the letters and breaks the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    QuelvarException ex;
    ASSERT_NE(sub.publish("big", big, &ex), "") << ex.message;
    ASSERT_NE(sub.publish("big", "small", &ex), "") << ex.message;
    ASSERT_NE(sub.publish("big", big, &ex), "") << ex.message;
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 3));
    // Asks for the last published message, which is the big one again. This sends a large payload
    // through the answer path as well, not just through update delivery.
    MsgUnitArr *got = sub.xa->get(sub.xa, "<key oid='big'/>", "<qos/>", &ex);
    ASSERT_NE(got, nullptr) << ex.message;
    ASSERT_EQ(got->len, 1u);
    EXPECT_EQ(std::string(got->msgUnitArr[0].content, got->msgUnitArr[0].contentLen), big);
    freeMsgUnitArr(got);
    std::lock_guard<std::mutex> lock(sub.rec.m);
    std::multiset<std::string> contents(sub.rec.contents.begin(), sub.rec.contents.end());
    EXPECT_EQ(contents.count(big), 2u);
    EXPECT_EQ(contents.count("small"), 1u);
}

// What the update function returns decides the answer the broker gets.
TEST_P(UpdateModeTest, TheUpdateFunctionResultBecomesTheAnswer) {
    // A true result gives an R answer with one QoS per unit, and <qos/> where the function set
    // none. False with an error code gives an E answer. False without a code sends nothing, and
    // neither does a oneway update, whatever its result.
    struct Case {
        const char *name;
        const char *method;
        std::function<bool(QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *)> behaviour;
        char answerType;  // 0: no answer at all
        std::vector<std::string> answerQos;
        std::string errorCode;
    } cases[] = {
        {"true", "update", nullptr, 'R', {"<qos/>", "<qos/>"}, ""},
        {"trueWithQos",
         "update",
         [](QuelvarAccessUnparsed *, MsgUnitArr *arr, QuelvarException *) {
             // Only the second of the two units gets a text, so the answer shows that the QoS
             // stays with its unit and that the first one falls back to the default.
             arr->msgUnitArr[1].responseQos = strcpyAlloc("<qos><state id='MINE'/></qos>");
             return true;
         },
         'R',
         {"<qos/>", "<qos><state id='MINE'/></qos>"},
         ""},
        {"falseWithError",
         "update",
         [](QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *ex) {
             strncpy0(ex->errorCode, "user.clientCode", sizeof(ex->errorCode));
             strncpy0(ex->message, "nope", sizeof(ex->message));
             return false;
         },
         'E',
         {},
         "user.clientCode"},
        {"falseEmpty",
         "update",
         [](QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *) { return false; },
         0,
         {},
         ""},
        {"onewayTrue", "updateOneway", nullptr, 0, {}, ""},
        {"onewayFalseWithError",
         "updateOneway",
         [](QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *ex) {
             strncpy0(ex->errorCode, "user.clientCode", sizeof(ex->errorCode));
             return false;
         },
         0,
         {},
         ""},
    };
    Client &cl = client(modeArgs());
    cl.connect("results");
    int session = sessionOf("results");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        cl.rec.setBehaviour(c.behaviour);
        // The counter runs on across the cases, so each case waits for one more than the value it
        // found here.
        int before = cl.rec.returned.load();
        std::string id = sendInvocation(session, c.method, units(2));
        ASSERT_TRUE(waitUntil([&] { return cl.rec.returned.load() == before + 1; }));
        // The function has returned, but in worker mode the answer is sent afterwards. A counter
        // of zero means that the worker is done with that as well.
        ASSERT_TRUE(waitUntil([&] { return __atomic_load_n(&cl.xa->threadCounter, __ATOMIC_SEQ_CST) == 0; }));
        pingBarrier();
        auto answers = answersTo(id);
        {
            std::lock_guard<std::mutex> lock(cl.rec.m);
            EXPECT_EQ(cl.rec.oneway.back(), std::string(c.method) == "updateOneway");
        }
        if (c.answerType == 0) {
            EXPECT_TRUE(answers.empty());
            continue;
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, c.answerType);
        EXPECT_EQ(answers[0].method, c.method);
        std::vector<qvbroker::Unit> got;
        ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
        if (c.answerType == 'R') {
            ASSERT_EQ(got.size(), c.answerQos.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].qos, c.answerQos[i]);
        } else {
            ASSERT_FALSE(got.empty());
            // An exception travels in the same unit encoding: the first unit's QoS field holds the
            // error code.
            EXPECT_EQ(got[0].qos, c.errorCode);
        }
    }
}

TEST_P(UpdateModeTest, DefaultHandlerAcknowledgesEveryUpdate) {
    Client &cl = client(modeArgs());
    // Without an update function the library answers by itself. It acknowledges with the state OK,
    // unlike a user function that leaves the QoS unset and gets <qos/>.
    cl.connect("nohandler", nullptr);
    int session = sessionOf("nohandler");
    std::string id = sendInvocation(session, "update", units(2));
    // Goes through the same handler and is logged too, but gets no answer. Hence four log lines,
    // two invocations with two units each, and just one answer.
    std::string onewayId = sendInvocation(session, "updateOneway", units(2));
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 1));
    pingBarrier();
    auto answers = answersTo(id);
    ASSERT_EQ(answers.size(), 1u);
    std::vector<qvbroker::Unit> got;
    ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
    ASSERT_EQ(got.size(), 2u);
    for (auto &u : got) EXPECT_EQ(u.qos, kOkQos);
    EXPECT_TRUE(answersTo(onewayId).empty());
    EXPECT_EQ(
        cl.log.count(
            "CALLBACK update() default handler: Asynchronous message update arrived:<key oid='raw'/> id=",
            QUELVAR_LOG_INFO),
        4);
}

TEST_P(UpdateModeTest, BrokerPingsAreAnsweredPerUnit) {
    Client &cl = client(modeArgs());
    cl.connect("pinged");
    // Two units with empty key and content. The answer must also have two, which shows that a ping
    // is confirmed per unit and not once per call.
    std::string id = sendInvocation(sessionOf("pinged"), "ping", {{"<qos/>", "", ""}, {"<qos/>", "", ""}});
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::PingAnswers, 1));
    auto answers = answersTo(id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, 'R');
    std::vector<qvbroker::Unit> got;
    ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
    ASSERT_EQ(got.size(), 2u);
    for (auto &u : got) EXPECT_EQ(u.qos, "<qos/>");
    pingBarrier();  // pingAll: one unit
    EXPECT_EQ(cl.rec.entered.load(), 0) << "pings never reach the update function";
}

// The name function replaces the numeric suffixes, so a failing test reads MultiThreaded or
// SingleThreaded in the report. GoogleTest requires these names to be unique.
INSTANTIATE_TEST_SUITE_P(Delivery, UpdateModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("MultiThreaded") : std::string("SingleThreaded");
                         });

TEST_F(AccessTest, LowLevelAutoAckAnswersBeforeTheUpdateFunctionReturns) {
    Client &cl = client();
    Gate gate;
    cl.rec.gate = &gate;
    // Tries to change the answer after it has gone out, through a new QoS, an error record and a
    // false result. None of this may reach the broker. The QoS already stored in the unit is freed
    // first, since it is replaced.
    cl.rec.behaviour = [](QuelvarAccessUnparsed *, MsgUnitArr *arr, QuelvarException *ex) {
        std::free(arr->msgUnitArr[0].responseQos);
        arr->msgUnitArr[0].responseQos = strcpyAlloc("<qos><state id='LATE'/></qos>");
        strncpy0(ex->errorCode, "user.clientCode", sizeof(ex->errorCode));
        return false;
    };
    cl.xa->lowLevelAutoAck = true;
    cl.connect("autoack");
    int session = sessionOf("autoack");
    std::string id = sendInvocation(session, "update", units(3));
    // The update function is held at the gate, so an answer that arrives here can only come from
    // the early acknowledgement.
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 1));
    EXPECT_EQ(cl.rec.returned.load(), 0) << "the acknowledgement came while the function still ran";
    gate.release();
    ASSERT_TRUE(waitUntil([&] { return __atomic_load_n(&cl.xa->threadCounter, __ATOMIC_SEQ_CST) == 0; }));
    pingBarrier();
    auto answers = answersTo(id);
    ASSERT_EQ(answers.size(), 1u) << "nothing more after the function returned";
    EXPECT_EQ(answers[0].type, 'R');
    std::vector<qvbroker::Unit> got;
    ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
    ASSERT_EQ(got.size(), 3u);
    // Three times the OK state and not LATE: the acknowledgement was built from its own text,
    // before the function touched the units.
    for (auto &u : got) EXPECT_EQ(u.qos, kOkQos);
}

// The early acknowledgement belongs to worker delivery. On the callback thread the flag is set but
// has no effect, so the function's error still decides and arrives as an E answer.
TEST_F(AccessTest, LowLevelAutoAckChangesNothingInSingleThreadedDelivery) {
    Client &cl = client({"-dispatch/callback/plugin/socket/multiThreaded", "false"});
    cl.rec.behaviour = [](QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *ex) {
        strncpy0(ex->errorCode, "user.clientCode", sizeof(ex->errorCode));
        return false;
    };
    cl.xa->lowLevelAutoAck = true;
    cl.connect("autoacksingle");
    std::string id = sendInvocation(sessionOf("autoacksingle"), "update", units(1));
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateExceptions, 1));
    pingBarrier();
    auto answers = answersTo(id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, 'E');
}

TEST_F(AccessTest, ThreadCounterCountsMoreThanAByteOfUpdateThreads) {
    // Beyond the default limit of update threads: every one of them is blocked at once.
    Client &cl = client({"-dispatch/callback/plugin/socket/maxUpdateThreads", "0"});
    Gate gate;
    cl.rec.gate = &gate;
    cl.connect("crowd");
    int session = sessionOf("crowd");
    // 150 lies beyond 127, where a signed 8-bit counter would turn negative. The setting of 0
    // above lifts the limit on update threads, so that this many can be blocked at once.
    constexpr int kUpdates = 150;
    for (int i = 0; i < kUpdates; ++i) sendInvocation(session, "update", units(1));
    // All 150 functions have entered and none can pass the gate, so the exact comparison on the
    // next line cannot race with a thread that ends.
    ASSERT_TRUE(waitUntil([&] { return cl.rec.entered.load() == kUpdates; }, 30s));
    EXPECT_EQ(__atomic_load_n(&cl.xa->threadCounter, __ATOMIC_SEQ_CST), kUpdates);
    gate.release();
    ASSERT_TRUE(
        waitUntil([&] { return __atomic_load_n(&cl.xa->threadCounter, __ATOMIC_SEQ_CST) == 0; }, 30s));
    EXPECT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, kUpdates));
}

// ---- shutdown while others are busy ----

TEST_F(AccessTest, FreeWakesCallsInFlight) {
    Client &cl = client({"-dispatch/connection/plugin/socket/responseTimeout", "0"});
    cl.connect("inflight");
    broker.neverAnswer("publish");
    std::vector<std::future<std::string>> calls;
    // Sized before the threads start, because they write into its elements by reference. Growing
    // it later would move the records under them.
    std::vector<QuelvarException> exs(3);
    for (int i = 0; i < 3; ++i)
        calls.push_back(
            std::async(std::launch::async, [&cl, &exs, i] { return cl.publish("f", "x", &exs[i]); }));
    // The calls have to be waiting already. A late one would be refused with the same error code
    // at the connection check, and the test would pass without a wake-up.
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 3));
    cl.free();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(calls[i].wait_for(10s), std::future_status::ready);
        EXPECT_EQ(calls[i].get(), "");
        EXPECT_STREQ(exs[i].errorCode, "communication.noConnection");
    }
}

TEST_F(AccessTest, FreeWaitsForUpdateThreadsAndRefusesConcurrentCalls) {
    Client &cl = client();
    Gate gate;
    cl.rec.gate = &gate;
    cl.connect("freeing");
    sendInvocation(sessionOf("freeing"), "update", units(1));
    ASSERT_TRUE(waitUntil([&] { return cl.rec.entered.load() == 1; }));
    std::atomic<bool> freed{false};
    // The free blocks until the update function has left, so it needs a thread of its own while
    // this one looks at the object.
    std::thread freer([&] {
        cl.free();
        freed = true;
    });
    // From here on the free is under way, yet the object stays valid because the update function
    // at the gate holds it up. That makes the publish below legal.
    ASSERT_TRUE(waitUntil([&] { return __atomic_load_n(&cl.xa->isShutdown, __ATOMIC_SEQ_CST); }));
    // Another operation while the free is running.
    QuelvarException ex;
    EXPECT_EQ(cl.publish("during", "x", &ex), "");
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(std::strstr(ex.message, "Not connected to quelvar, publish() failed"), nullptr);
    // Gives a free that does not wait the time to return, which the next check would then notice.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(freed.load()) << "the free waits for the running update function";
    gate.release();
    freer.join();
    EXPECT_TRUE(freed.load());
    // The free ended because the update thread finished, not because its wait ran out: the log has
    // no line about giving up.
    EXPECT_EQ(cl.log.count("didn't return after sleeping"), 0);
}

// An update function that outlives the bounded wait of the free still finds a live object that
// refuses work, and the last one out releases it.
TEST_F(AccessTest, LateUpdateThreadAndDetachedCallbackThreadNeverSeeFreedMemory) {
    struct Case {
        bool multiThreaded;
        const char *expectedError;
    } cases[] = {
        {true,
         "There are active callback threads in user code which didn't return after sleeping for 50 millis"},
        {false, "Proper shutdown of callback thread failed, it seems to block on the socket"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.multiThreaded ? "update thread" : "callback thread");
        // Shortens the two bounded waits of the free, so that it gives up while the function is
        // still blocked. With 5 polls the message for the worker case reports 50 millis.
        quelvarAccessUnparsedSetShutdownPolls(5, 5);
        // Built outside the fixture's list, because the test has to decide when the Client with
        // its recorder and log goes away.
        auto cl = std::make_unique<Client>(
            port, std::vector<std::string>{"-dispatch/callback/plugin/socket/multiThreaded",
                                           c.multiThreaded ? "true" : "false"});
        Gate gate;
        std::atomic<int> lateErrors{0};
        cl->rec.gate = &gate;
        // Runs after the gate opens, when the free has long returned. The ping must fail with
        // noConnection and isConnected must say no, which makes the two counted errors expected
        // below.
        cl->rec.behaviour = [&lateErrors](QuelvarAccessUnparsed *xa, MsgUnitArr *, QuelvarException *) {
            QuelvarException ex;
            char *ret = xa->ping(xa, "<qos/>", &ex);
            if (ret == nullptr && std::strcmp(ex.errorCode, "communication.noConnection") == 0) lateErrors++;
            quelvarFree(ret);
            if (!xa->isConnected(xa)) lateErrors++;
            return true;
        };
        std::string user = c.multiThreaded ? "lateupdate" : "latecallback";
        cl->connect(user);
        sendInvocation(sessionOf(user), "update", units(1));
        ASSERT_TRUE(waitUntil([&] { return cl->rec.entered.load() == 1; }));
        cl->free();  // returns while the update function still blocks
        EXPECT_EQ(cl->log.count(c.expectedError, QUELVAR_LOG_ERROR), 1);
        // The application has let go of the object, but the blocked thread still uses it. So one
        // object remains until that thread leaves.
        EXPECT_EQ(quelvarAccessUnparsedLiveObjects(), 1);
        gate.release();
        // Must come before the Client is destroyed: the late thread still uses the recorder inside
        // it.
        ASSERT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
        EXPECT_EQ(lateErrors.load(), 2);
        cl.reset();  // already freed; released by the late thread
        quelvarAccessUnparsedSetShutdownPolls(0, 0);
    }
}

// The application releases what its logging function uses as soon as the free has returned. The
// callback thread, detached and still ending, must not log through it any more: its last line is
// held back in the logging function here, so it is still running when an unguarded free returns.
struct ClosingLog {
    std::mutex mutex;
    bool closed = false;  // guarded by mutex: the application has released the logger's memory
    int lateCalls = 0;    // guarded by mutex: calls that were still running (or began) after that

    static void log(void *userP, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *fmt, ...) {
        auto *self = static_cast<ClosingLog *>(userP);
        char line[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        // The sleep is placed before the lock. The test can thus set closed in the meantime, and a
        // line that was already under way when the free returned is counted as late.
        if (std::strstr(line, "Callbackserver thread is dying now") != nullptr)
            std::this_thread::sleep_for(200ms);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->closed) self->lateCalls++;
    }
};

TEST_F(AccessTest, NoLineReachesTheApplicationsLoggingOnceFreeHasReturned) {
    ClosingLog sink;
    Client &cl = client({"-logLevel", "TRACE"});
    // Replaces the capturing log before connect, so that the callback thread sees this function
    // from its first line on. TRACE is needed, or the line that the sink delays might not be
    // logged.
    cl.xa->log = ClosingLog::log;
    cl.xa->logUserP = &sink;
    cl.connect("closinglog");
    cl.free();
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        // Set directly after the free has returned, at the moment from which an application could
        // release its logger. A call that gets the lock after this one adds to lateCalls.
        sink.closed = true;
    }
    // Lets the detached thread run to its end first. Checking earlier could miss a line that it
    // has yet to log.
    ASSERT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.lateCalls, 0);
}

// A logging function that throws loses its lines only: the calls succeed and the free, which waits
// for the logging calls under way, does not wait for one that left by the exception.
TEST_F(AccessTest, AThrowingLoggingFunctionNeitherFailsCallsNorBlocksTheFree) {
    Client &cl = client({"-logLevel", "TRACE"});
    cl.xa->log = clienttest::ThrowingLog::log;
    cl.connect("throwinglog");
    QuelvarException ex;
    EXPECT_NE(cl.publish("throwinglog", "hello", &ex), "") << ex.errorCode << ": " << ex.message;
    QuelvarAccessUnparsed *xa = cl.xa;
    // Takes the release over from the Client, whose destructor would otherwise free the object a
    // second time.
    cl.freed = true;
    // The free runs under a time limit, so a wait for a logging call that ended by its exception
    // shows up as a failed expectation.
    EXPECT_TRUE(clienttest::returnsWithin([xa] { freeQuelvarAccessUnparsed(xa); }));
}

// An update function may free its own object: the free does not wait for the thread it runs on.
TEST_F(AccessTest, UpdateFunctionMayFreeItsOwnObject) {
    for (bool multi : {true, false}) {
        SCOPED_TRACE(multi ? "update thread" : "callback thread");
        auto cl = std::make_unique<Client>(
            port, std::vector<std::string>{"-dispatch/callback/plugin/socket/multiThreaded",
                                           multi ? "true" : "false"});
        Client *raw = cl.get();
        // After the free the function still returns through recordingUpdate, which then uses the
        // recorder in the Client and not the library object. That is why the Client itself is kept
        // until the loop's end.
        cl->rec.behaviour = [raw](QuelvarAccessUnparsed *, MsgUnitArr *, QuelvarException *) {
            raw->free();
            return true;
        };
        std::string user = multi ? "selfFreeMulti" : "selfFreeSingle";
        cl->connect(user);
        auto start = std::chrono::steady_clock::now();
        sendInvocation(sessionOf(user), "update", units(1));
        ASSERT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
        // A free that waited for the thread it runs on would be stuck until its bounded wait
        // ended. The limit tells that apart from an immediate return.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the free waited for its own thread";
        EXPECT_EQ(cl->rec.returned.load(), 1);
        cl.reset();
    }
}

// ---- own-listener mode of the callback server ----

struct OwnListenerState {
    std::mutex m;
    std::vector<std::string> contents;
};

// The callback server's own update function differs from the client's: userData is the server, and
// it returns nothing. It therefore has to send the answer itself.
void ownListenerUpdate(MsgUnitArr *arr, void *userData, QuelvarException *exception, void *holder) {
    auto *cb = static_cast<CallbackServerUnparsed *>(userData);
    auto *state = static_cast<OwnListenerState *>(cb->updateCbUserData);
    {
        std::lock_guard<std::mutex> lock(state->m);
        for (size_t i = 0; i < arr->len; ++i)
            state->contents.emplace_back(arr->msgUnitArr[i].content, arr->msgUnitArr[i].contentLen);
    }
    // The first argument reports success, and holder ties the answer to the request. Without this
    // call the broker would get no update answer, and the test would wait in vain.
    cb->sendResponseOrException(true, cb, holder, arr, exception);
}

// Binding to port 0 lets the system choose a free port, and getsockname reads which one it was.
// The result is in host byte order, ready to be printed as a setting.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

TEST_F(AccessTest, OwnListenerCallbackServerReceivesTheBrokersCallbacks) {
    // Named, because the argument list below keeps a pointer into this string, which has to stay
    // valid for the life of the server.
    const std::string cbPort = std::to_string(freePort());
    std::vector<const char *> cbArgv{"cb", "-dispatch/callback/plugin/socket/hostname", "127.0.0.1",
                                     "-dispatch/callback/plugin/socket/port", cbPort.c_str()};
    OwnListenerState state;
    CallbackServerUnparsed *cb =
        getCallbackServerUnparsed(static_cast<int>(cbArgv.size()), cbArgv.data(), ownListenerUpdate, &state);
    ASSERT_NE(cb, nullptr);
    LogCapture cbLog;
    cb->log = LogCapture::log;
    cb->logUserP = &cbLog;
    // The server's loop blocks until it is shut down, so it runs on its own thread. The join near
    // the end waits for exactly this call.
    std::thread server([cb] { cb->runCallbackServer(cb); });
    // A probing connect would take the one accept: wait for the start line instead.
    ASSERT_TRUE(waitUntil([&] { return cbLog.count("Starting callback server") == 1; }));
    // The line shows that the server has begun, not that it is already listening. The pause gives
    // it time to get there before the broker connects.
    std::this_thread::sleep_for(100ms);

    Client &cl = client();
    QuelvarException ex;
    // This QoS has its own callback section, so connect leaves it alone, and the broker opens a
    // connection to the server above instead of using the client's socket.
    std::string qos =
        "<qos><securityService type='htpasswd' version='1.0'><user>own</user><passwd>x</passwd>"
        "</securityService><callback type='SOCKET' sessionId='ownCb'>socket://127.0.0.1:" +
        cbPort + "</callback></qos>";
    char *ret = cl.xa->connect(cl.xa, qos.c_str(), recordingUpdate, &ex);
    ASSERT_NE(ret, nullptr) << ex.errorCode << " " << ex.message;
    quelvarFree(ret);
    EXPECT_EQ(broker.count(qvbroker::Counter::CallbackConnections), 1u);
    cl.subscribe("own", "<qos><initialUpdate>false</initialUpdate></qos>");
    ASSERT_NE(cl.publish("own", "over the own link", &ex), "") << ex.message;
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, 1));
    {
        std::lock_guard<std::mutex> lock(state.m);
        ASSERT_EQ(state.contents.size(), 1u);
        EXPECT_EQ(state.contents[0], "over the own link");
    }
    EXPECT_EQ(cl.rec.entered.load(), 0) << "the update went to the own listener, not over the client socket";
    // The client goes first, then the broker's connections, then the server. The thread has to be
    // joined before the server is freed, as it uses the object until its loop ends.
    cl.free();
    broker.closeAllConnections();
    cb->shutdown(cb);
    server.join();
    freeCallbackServerUnparsed(&cb);
}

}  // namespace

// ---- no application code under a library lock ----

// Looks, from inside an application callback, whether the calling thread holds one of the full
// client's locks: a lock that stays taken over repeated tries (another thread would have let go
// of it within a write) is held by this very thread.
struct LockProbe {
    // All state is static, because the probe's functions are plain function pointers and ignore
    // the user data they are given. The test sets it anew for each case.
    static std::atomic<QuelvarAccessUnparsed *> xa;
    // The listen mutex is probed only in the UDP cases, where a second listen loop runs.
    static std::atomic<bool> withListenMutex;
    // Calls on this thread are skipped. The probe is about the callback side, not about lines
    // logged from within the test's own client calls.
    static std::atomic<pthread_t> testThread;
    // Limits the probing to the time in which updates are delivered, which leaves out connect,
    // subscribe and the free.
    static std::atomic<bool> armed;
    static std::atomic<int> probes;
    static std::atomic<int> heldOnEntry;

    // A try on a mutex that the calling thread already holds fails each time, as nobody else can
    // release it. 50 tries with 1 ms between them outlast the short hold of another thread, so
    // that one is not mistaken for it.
    static bool heldByCaller(pthread_mutex_t *m) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (pthread_mutex_trylock(m) == 0) {
                pthread_mutex_unlock(m);
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    static void check() {
        QuelvarAccessUnparsed *target = xa.load();
        if (!armed.load() || target == nullptr || pthread_equal(pthread_self(), testThread.load())) return;
        bool held = heldByCaller(&target->writenMutex) || heldByCaller(&target->readnMutex);
        if (withListenMutex.load()) held = held || heldByCaller(&target->callbackP->listenMutex);
        // Counted separately from the hits. With heldOnEntry alone, a test in which no callback
        // ran would pass as well.
        probes.fetch_add(1);
        if (held) heldOnEntry.fetch_add(1);
    }

    static bool update(MsgUnitArr *, void *, QuelvarException *) {
        check();
        return true;
    }

    static void log(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {
        check();
    }
};
std::atomic<QuelvarAccessUnparsed *> LockProbe::xa{nullptr};
std::atomic<bool> LockProbe::withListenMutex{false};
std::atomic<pthread_t> LockProbe::testThread{};
std::atomic<bool> LockProbe::armed{false};
std::atomic<int> LockProbe::probes{0};
std::atomic<int> LockProbe::heldOnEntry{0};

// Update functions and logging functions run on the callback side with no lock of the client
// held, whether a UDP socket (and with it a second listen loop) exists or not, and whether
// updates are delivered on the callback thread or on workers.
TEST_F(AccessTest, ApplicationCallbacksRunWithNoLibraryLockHeld) {
    struct Case {
        bool udp;
        bool multiThreaded;
    };
    for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.udp ? "UDP" : "TCP") +
                     (c.multiThreaded ? ", workers" : ", callback thread"));
        Client &sub = client({"-dispatch/connection/plugin/socket/useUdpForOneway", c.udp ? "true" : "false",
                              "-dispatch/callback/plugin/socket/multiThreaded",
                              c.multiThreaded ? "true" : "false", "-logLevel", "TRACE"});
        sub.xa->log = LockProbe::log;
        // The probe is set up before connect, because the threads that call it start there. It
        // stays disarmed until the publisher is ready.
        LockProbe::xa = sub.xa;
        LockProbe::withListenMutex = c.udp;
        LockProbe::testThread = pthread_self();
        LockProbe::probes = 0;
        LockProbe::heldOnEntry = 0;
        sub.connect(c.udp ? "probeUdp" : "probeTcp", LockProbe::update);
        sub.subscribe("probe", "<qos><initialUpdate>false</initialUpdate></qos>");
        Client &pub = client();
        pub.connect("probePublisher");
        // The broker counts across the four cases, so each one waits for five more than it found.
        // The second case, for example, starts at 5 and waits for 10.
        const size_t before = broker.count(qvbroker::Counter::UpdateAnswers);
        LockProbe::armed = true;
        for (int i = 0; i < 5; ++i) {
            QuelvarException ex;
            ASSERT_NE(pub.publish("probe", "m" + std::to_string(i), &ex), "") << ex.message;
        }
        ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, before + 5));
        LockProbe::armed = false;
        // Five updates give at least five probes. The trace lines on the callback side add more,
        // in a number that the test does not fix.
        EXPECT_GE(LockProbe::probes.load(), 5) << "every update and its log lines were probed";
        EXPECT_EQ(LockProbe::heldOnEntry.load(), 0);
        // Cleared before the free, so that a log line written during the shutdown cannot lead the
        // probe to the mutexes of an object that is going away.
        LockProbe::xa = nullptr;
        sub.free();
        pub.free();
    }
}
