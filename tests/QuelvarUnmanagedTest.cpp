// SPDX-License-Identifier: Apache-2.0
// Integration suite of the flat interop binding against the stand-in broker (in-process, port 0):
// the heap-copied error record on success and failure, array out-parameters, get copies with a
// terminating zero byte, and the plain update callback (batches, errors, refusal, concurrency).

#include "QuelvarUnmanaged.h"

#include "QuelvarAccess.h"

#include "broker/Broker.h"
#include "broker/Wire.h"
#include "client/QuelvarAccessUnparsedInternal.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The explicit length keeps both zero bytes: three letters, a zero, three letters and a zero make
// 8. Built from the pointer alone, the string would end after "bin".
const std::string kZeroContent("bin\0ary\0", 8);

using clienttest::waitUntil;

// The flat error record after one call, its texts released.
struct Outcome {
    // Tells an empty text from a missing one, which code and message cannot do since both become
    // empty strings.
    bool textsPresent = false;
    std::string code, message;
    uint32_t remote = 0;
};

// Copies the record and then releases its texts. The pointers are set to NULL afterwards, so
// taking the same record twice frees nothing twice. It belongs after each call that fills a
// record, successful ones included, because those allocate texts too.
Outcome take(QuelvarUnmanagedException &ex) {
    Outcome o;
    o.textsPresent = ex.errorCode != nullptr && ex.message != nullptr;
    o.code = ex.errorCode != nullptr ? ex.errorCode : "";
    o.message = ex.message != nullptr ? ex.message : "";
    o.remote = ex.remote;
    quelvarFree(ex.errorCode);
    quelvarFree(ex.message);
    ex.errorCode = ex.message = nullptr;
    return o;
}

// For returned texts that the caller owns. NULL becomes an empty string, so a test that must tell
// the two apart checks the pointer itself.
std::string takeText(char *text) {
    std::string s = text != nullptr ? text : "";
    quelvarFree(text);
    return s;
}

// One call of the foreign callback as it was seen.
struct Seen {
    // Copies of the callback's arguments, so the checks do not depend on how long the library
    // keeps its own texts.
    std::string sessionId, key, content, qos;
    int32_t size = 0;
    bool terminated = false;
    bool exceptionWasZero = false;
};

// What the foreign callback records and how it answers; the callback has no user pointer, so the
// suite reaches it through one global.
struct Foreign {
    // Guards the list and the counters. The tests set behaviour and holdUntilInside without it,
    // before they send the updates that use them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> seen;
    // Returns the return QoS for call number `index` (0-based) and may fill the record.
    std::function<const char *(int index, QuelvarUnmanagedException *)> behaviour;
    int holdUntilInside = 0;  // > 0: each call waits until that many calls are inside at once
    int inside = 0;
    // The highest value that inside has reached. It never falls, which is what the waiting calls
    // rely on.
    int maxInside = 0;

    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return seen.size();
    }
    int maxInsideSoFar() {
        std::lock_guard<std::mutex> lock(m);
        return maxInside;
    }
    // Emptying seen also restarts the call index at 0, since the index is the size of the list.
    // The behaviour and the counters of calls inside are kept.
    void reset() {
        std::lock_guard<std::mutex> lock(m);
        seen.clear();
    }
};
// Set in SetUp before a client exists and cleared in TearDown after the clients are freed, because
// foreignUpdate uses it without a check.
Foreign *gForeign = nullptr;

// Records the arguments, optionally holds the call until enough others are inside, then lets the
// behaviour choose the answer. It runs on the library's threads, so everything shared goes through
// the mutex of Foreign.
const char *foreignUpdate(const char *cbSessionId, const char *key, char *content, int32_t contentSize,
                          const char *qos, QuelvarUnmanagedException *exception) {
    Foreign *f = gForeign;
    Seen s;
    s.sessionId = cbSessionId != nullptr ? cbSessionId : "";
    s.key = key != nullptr ? key : "";
    // Copied by size, because the content may hold zero bytes.
    s.content.assign(content, static_cast<size_t>(contentSize));
    s.size = contentSize;
    // Reads the byte just behind the content, which the binding has to supply as a zero beyond
    // contentSize.
    s.terminated = content[contentSize] == '\0';
    s.qos = qos != nullptr ? qos : "";
    s.exceptionWasZero =
        exception->errorCode == nullptr && exception->message == nullptr && exception->remote == 0;
    // Everything, the answer included, under the lock: the test thread then sees it all.
    std::unique_lock<std::mutex> lock(f->m);
    // The index is taken and the entry appended under one lock, so that calls running at once get
    // different numbers.
    const int index = static_cast<int>(f->seen.size());
    f->seen.push_back(s);
    ++f->inside;
    if (f->inside > f->maxInside) f->maxInside = f->inside;
    f->cv.notify_all();
    // The condition looks at maxInside, not inside: the first call to wake lowers inside again,
    // and a later one would then miss its goal. Waiting releases the mutex, which lets the other
    // calls enter. The 20 seconds keep a library with too few threads from hanging the suite.
    if (f->holdUntilInside > 0) f->cv.wait_for(lock, 20s, [f] { return f->maxInside >= f->holdUntilInside; });
    --f->inside;
    // The behaviour runs with the mutex held, so it must not call count() or reset(), which would
    // lock it again. The text it returns has to outlive this call; the tests use literals.
    return f->behaviour ? f->behaviour(index, exception) : nullptr;
}

// Each test gets a new broker, callback record and client list, since the test framework builds a
// fixture object for each one. The helpers turn the binding's raw texts and records into C++
// values and release them on the way.
class UnmanagedTest : public ::testing::Test {
  protected:
    UnmanagedTest() : broker(clienttest::recordingBroker()) {}

    // The port is known only after start, and newClient needs it to build the connection
    // arguments.
    void SetUp() override {
        port = broker.start();
        gForeign = &foreign;
    }

    void TearDown() override {
        if (HasFailure()) {
            // What the broker saw, to tell a lost request from a lost answer.
            for (auto &f : broker.recentFrames())
                std::printf("frame #%llu session %d %c %s requestId=%s\n",
                            static_cast<unsigned long long>(f.seq), f.session, f.type, f.method.c_str(),
                            f.requestId.c_str());
            std::printf("answers sent %llu\n",
                        static_cast<unsigned long long>(broker.count(qvbroker::Counter::AnswersSent)));
        }
        // Clients go first, while the broker still runs and gForeign is still set, because a
        // callback may be running until its client is freed.
        for (QuelvarAccessUnparsed *xa : clients) freeQuelvarAccessUnparsedUnmanaged(xa);
        clients.clear();
        // A client that a test created but did not register would keep this count above zero and
        // fail here.
        EXPECT_TRUE(waitUntil([] { return quelvarAccessUnparsedLiveObjects() == 0; }));
        broker.stop();
        gForeign = nullptr;
    }

    // A client made from a vector that is released right away: the binding keeps its own copy.
    QuelvarAccessUnparsed *newClient(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"UnmanagedTest"};
        for (const std::string &a : clienttest::connectionTo(port)) args.push_back(a);
        // A lost answer fails the test instead of hanging it.
        args.insert(args.end(), {"-plugin/socket/responseTimeout", "10000"});
        // The test's own arguments come last, after the connection and the time-out.
        args.insert(args.end(), extra.begin(), extra.end());
        // On the heap, so that the pointer array can be released as well as the texts before the
        // client is first used.
        auto *argv = new std::vector<const char *>();
        std::vector<char *> owned;
        for (auto &a : args) {
            owned.push_back(strcpyAlloc(a.c_str()));
            argv->push_back(owned.back());
        }
        QuelvarAccessUnparsed *xa =
            getQuelvarAccessUnparsedUnmanaged(static_cast<int>(argv->size()), argv->data());
        for (char *p : owned) {
            std::memset(p, 'x',
                        std::strlen(p));  // a client that still read the caller's texts would see this
            std::free(p);
        }
        delete argv;
        EXPECT_NE(xa, nullptr);
        // Registered for release in TearDown. A test that frees its client itself must take it off
        // the list first, or it is freed twice.
        clients.push_back(xa);
        return xa;
    }

    // Connects with a login for the given user and checks for success. The client comes back even
    // if the connect failed, with the failure recorded, so the test goes on to its own checks.
    QuelvarAccessUnparsed *connected(const std::string &user, QuelvarUnmanagedUpdateFp fn = foreignUpdate,
                                     std::vector<std::string> extra = {}) {
        QuelvarAccessUnparsed *xa = newClient(std::move(extra));
        QuelvarUnmanagedException ex;
        const std::string qos = clienttest::loginQos(user, "secret");
        char *ret = quelvarUnmanagedConnect(xa, qos.c_str(), fn, &ex);
        Outcome o = take(ex);
        EXPECT_NE(ret, nullptr) << o.code << ": " << o.message;
        quelvarFree(ret);
        return xa;
    }

    // The unit points into key and content, which therefore have to live until the call returns. A
    // caller that passes no outcome does not hear of an error, and the record's texts are released
    // either way.
    std::string publish(QuelvarAccessUnparsed *xa, const std::string &oid, const std::string &content,
                        Outcome *outcome = nullptr) {
        const std::string key = clienttest::keyOf(oid);
        MsgUnit unit = clienttest::unitOf(key, content);
        QuelvarUnmanagedException ex;
        std::string ret = takeText(quelvarUnmanagedPublish(xa, &unit, &ex));
        Outcome o = take(ex);
        if (outcome != nullptr) *outcome = o;
        return ret;
    }

    // Expects success, so tests of refused subscriptions call the binding directly.
    void subscribe(QuelvarAccessUnparsed *xa, const std::string &oid, const std::string &qos = "<qos/>") {
        QuelvarUnmanagedException ex;
        const std::string key = clienttest::keyOf(oid);
        std::string ret = takeText(quelvarUnmanagedSubscribe(xa, key.c_str(), qos.c_str(), &ex));
        Outcome o = take(ex);
        EXPECT_EQ(o.code, "") << o.message;
        EXPECT_NE(ret.find("<subscribe id='"), std::string::npos) << ret;
    }

    // The newest session at the broker, so it has to be asked for right after the connect it is
    // meant for, before another client connects.
    int lastSessionId() { return broker.lastSession()->id; }

    // Sends an update from the broker to the client and returns its request id.
    std::string sendUpdate(int session, const std::vector<qvbroker::Unit> &units,
                           const std::string &method = "update") {
        // Ids run u1, u2 and so on within a test, so answers to different updates cannot be
        // confused.
        std::string id = "u" + std::to_string(++rawIds);
        // The frame is written to the connection as it is, without a publish or a subscription,
        // which gives the test control over the number of units and the callback session id.
        EXPECT_TRUE(broker.sendRaw(
            session, qvbroker::encodeFrame('I', id, method, "cbSession-7", qvbroker::encodeUnits(units))));
        return id;
    }

    // Used where a test must show that no answer, or no second one, arrives. Waiting for an answer
    // cannot show that.
    void pingBarrier() { clienttest::pingBarrier(broker); }
    std::vector<qvbroker::Frame> answersTo(const std::string &requestId) {
        return clienttest::answersTo(broker, requestId);
    }

    // Returns at the first answer. Tests that expect exactly one check the number afterwards.
    bool waitForAnswer(const std::string &requestId) {
        return waitUntil([&] { return !answersTo(requestId).empty(); });
    }

    qvbroker::Broker broker;
    Foreign foreign;
    uint16_t port = 0;
    int rawIds = 0;
    std::vector<QuelvarAccessUnparsed *> clients;
};

// Numbers the qos and content of each unit, so a test can tell which unit reached which call. The
// key is the same for all.
std::vector<qvbroker::Unit> rawUnits(int n) {
    std::vector<qvbroker::Unit> out;
    for (int i = 0; i < n; ++i)
        out.push_back({"<qos><n>" + std::to_string(i) + "</n></qos>", "<key oid='raw'/>",
                       "content-" + std::to_string(i)});
    return out;
}

// ---- the error record ----

TEST_F(UnmanagedTest, EverySuccessfulCallLeavesTwoEmptyHeapTexts) {
    QuelvarAccessUnparsed *xa = connected("ok");
    QuelvarUnmanagedException ex;
    // Whatever the record held before is the caller's and is neither read nor freed.
    ex.errorCode = reinterpret_cast<char *>(0x1);
    ex.message = reinterpret_cast<char *>(0x1);
    // A value that no call should leave behind: success has to overwrite it with 0.
    ex.remote = 7;
    std::string ret = takeText(quelvarUnmanagedPing(xa, "<qos/>", &ex));
    EXPECT_NE(ret.find("<state id='OK'/>"), std::string::npos);
    Outcome o = take(ex);
    // Success still hands over two allocated empty texts, so a caller can release both after every
    // call without looking at the outcome.
    EXPECT_TRUE(o.textsPresent);
    EXPECT_EQ(o.code, "");
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(o.remote, 0u);
    EXPECT_TRUE(quelvarUnmanagedIsConnected(xa));
    EXPECT_FALSE(quelvarUnmanagedIsConnected(nullptr));

    // The same record is used again. It needs no preparation, since the call writes it without
    // looking at what it held.
    EXPECT_TRUE(quelvarUnmanagedDisconnect(xa, "<qos/>", &ex));
    o = take(ex);
    EXPECT_TRUE(o.textsPresent);
    EXPECT_EQ(o.code, "");
}

// Each row makes one failing call. The first ones fail inside the library and leave the remote
// flag 0; the two publish rows are refused by the broker and set it to 1.
TEST_F(UnmanagedTest, FailuresArriveAsCodeMessageAndRemoteFlag) {
    // Never connected, so it serves the ping that must fail and the connect that is refused for
    // its missing qos.
    QuelvarAccessUnparsed *fresh = newClient();
    QuelvarAccessUnparsed *xa = connected("errors");
    broker.failMethod("publish", "user.publish.denied", "Publishing is not allowed here");
    struct Case {
        const char *name;
        std::function<void(QuelvarUnmanagedException *)> call;
        // Compared exactly, including case: some calls report user.illegalArgument and others
        // user.illegalargument.
        const char *code;
        const char *messagePart;
        uint32_t remote;
    } cases[] = {
        {"ping before connect",
         [&](QuelvarUnmanagedException *ex) { takeText(quelvarUnmanagedPing(fresh, "<qos/>", ex)); },
         "communication.noConnection", "Not connected to quelvar, ping() failed", 0},
        {"null client",
         [&](QuelvarUnmanagedException *ex) {
             takeText(quelvarUnmanagedSubscribe(nullptr, "<key oid='a'/>", "<qos/>", ex));
         },
         "user.illegalArgument", "Please provide a valid QuelvarAccessUnparsed pointer to subscribe()", 0},
        {"connect without qos",
         [&](QuelvarUnmanagedException *ex) {
             takeText(quelvarUnmanagedConnect(fresh, nullptr, foreignUpdate, ex));
         },
         "user.illegalargument", "Please provide valid argument 'qos' to connect()", 0},
        {"broker exception",
         [&](QuelvarUnmanagedException *ex) {
             // The unit keeps a pointer into this string, which has to live until the publish has
             // returned.
             std::string key = "<key oid='x'/>";
             MsgUnit unit{key.c_str(), 1, "c", "<qos/>", nullptr};
             takeText(quelvarUnmanagedPublish(xa, &unit, ex));
         },
         "user.publish.denied", "Publishing is not allowed here", 1},
        {"publishArr broker exception",
         [&](QuelvarUnmanagedException *ex) {
             MsgUnit units[2] = {{"<key oid='a'/>", 1, "a", "<qos/>", nullptr},
                                 {"<key oid='b'/>", 1, "b", "<qos/>", nullptr}};
             MsgUnitArr arr;
             // Clears the members that the next lines do not set, so the call does not read
             // indeterminate values.
             std::memset(&arr, 0, sizeof(arr));
             arr.len = 2;
             arr.msgUnitArr = units;
             EXPECT_EQ(quelvarUnmanagedPublishArr(xa, &arr, ex), nullptr);
         },
         "user.publish.denied", "Publishing is not allowed here", 1},
        {"get without out-parameters",
         [&](QuelvarUnmanagedException *ex) {
             quelvarUnmanagedGet(xa, "<key oid='a'/>", "<qos/>", ex, nullptr, nullptr);
         },
         "user.illegalargument", "'pSize' and 'ppStruct' to get()", 0},
        {"oneway with a negative length",
         [&](QuelvarUnmanagedException *ex) { quelvarUnmanagedPublishOneway(xa, nullptr, -1, ex); },
         "user.illegalargument", "publishOneway()", 0},
    };
    for (auto &c : cases) {
        QuelvarUnmanagedException ex;
        // Starts from NULL texts, so textsPresent proves that the call itself filled the record.
        std::memset(&ex, 0, sizeof(ex));
        c.call(&ex);
        Outcome o = take(ex);
        EXPECT_TRUE(o.textsPresent) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_NE(o.message.find(c.messagePart), std::string::npos) << c.name << ": " << o.message;
        EXPECT_EQ(o.remote, c.remote) << c.name;
    }

    // Without an exception record nothing happens and nothing crashes.
    testing::internal::CaptureStdout();
    // With no record to write to, the call returns NULL and reports the mistake on stdout, hence
    // the capture.
    EXPECT_EQ(quelvarUnmanagedPing(xa, "<qos/>", nullptr), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Please provide a valid exception pointer to ping()"), std::string::npos) << out;
}

TEST_F(UnmanagedTest, ArrayOutParametersAreWrittenOnlyForResults) {
    QuelvarAccessUnparsed *xa = connected("arrays");
    // Two subscriptions to one topic make unSubscribe return two elements. The publish creates the
    // topic, so that erase has something to remove.
    subscribe(xa, "topic");
    subscribe(xa, "topic");
    publish(xa, "topic", "one");
    // Both subscriptions must have been served before the calls below remove them and the topic.
    ASSERT_TRUE(waitUntil([&] { return foreign.count() >= 2; }));

    struct Case {
        const char *name;
        // The two functions share one signature, which lets one loop check both.
        void (*fn)(QuelvarAccessUnparsed *, const char *, const char *, QuelvarUnmanagedException *,
                   uint32_t *, QuelvarUnmanagedStringArr **);
        const char *key;
        std::vector<std::string> expectedParts;  // one per element
    } cases[] = {
        {"unSubscribe",
         quelvarUnmanagedUnSubscribe,
         "<key oid='topic'/>",
         {"<subscribe id='__subId:", "<subscribe id='__subId:"}},
        {"erase", quelvarUnmanagedErase, "<key oid='topic'/>", {"<key oid='topic'/>"}},
        {"unSubscribe of nothing", quelvarUnmanagedUnSubscribe, "<key oid='nothing'/>", {}},
    };
    for (auto &c : cases) {
        QuelvarUnmanagedException ex;
        // Size 99 and the pointer 0x1 are values no call would produce, so a parameter that was
        // not written is noticed.
        uint32_t size = 99;
        QuelvarUnmanagedStringArr *arr = reinterpret_cast<QuelvarUnmanagedStringArr *>(0x1);
        c.fn(xa, c.key, "<qos/>", &ex, &size, &arr);
        Outcome o = take(ex);
        EXPECT_EQ(o.code, "") << c.name << ": " << o.message;
        // Asserted, because the loop below indexes both arrays by size.
        ASSERT_EQ(size, c.expectedParts.size()) << c.name;
        if (size == 0) {
            // No results means a size of 0 and no block, so there is nothing to release.
            EXPECT_EQ(arr, nullptr) << c.name;
        }
        for (uint32_t i = 0; i < size; ++i) {
            ASSERT_NE(arr[i].str, nullptr);
            EXPECT_NE(std::string(arr[i].str).find(c.expectedParts[i]), std::string::npos) << arr[i].str;
            // The caller owns each text and the block that holds them. The texts go first, as they
            // are reached through the block.
            quelvarFree(arr[i].str);
        }
        if (size > 0) quelvarFree(reinterpret_cast<char *>(arr));
    }

    // An error leaves both out-parameters as they were.
    broker.failMethod("unSubscribe", "user.unsubscribe.denied", "no");
    broker.failMethod("erase", "user.erase.denied", "no");
    for (auto fn : {quelvarUnmanagedUnSubscribe, quelvarUnmanagedErase}) {
        QuelvarUnmanagedException ex;
        uint32_t size = 99;
        QuelvarUnmanagedStringArr *arr = reinterpret_cast<QuelvarUnmanagedStringArr *>(0x1);
        fn(xa, "<key oid='topic'/>", "<qos/>", &ex, &size, &arr);
        Outcome o = take(ex);
        // The two functions are refused with different codes that share this ending.
        EXPECT_NE(o.code.find(".denied"), std::string::npos);
        EXPECT_EQ(o.remote, 1u);
        // The out-parameters still hold the values set before the call, so a caller must look at
        // the record before it uses them.
        EXPECT_EQ(size, 99u);
        EXPECT_EQ(arr, reinterpret_cast<QuelvarUnmanagedStringArr *>(0x1));
    }
}

TEST_F(UnmanagedTest, GetCopiesEveryMessageWithATerminatingZeroByte) {
    QuelvarAccessUnparsed *xa = connected("getter");
    // One content with zero bytes inside and at its end, and one that is empty: the cases in which
    // a copy made by text length would go wrong.
    publish(xa, "g1", kZeroContent);
    publish(xa, "g2", "");

    QuelvarUnmanagedException ex;
    uint32_t size = 0;
    MsgUnit *units = nullptr;
    // The query matches the keys of both messages.
    quelvarUnmanagedGet(xa, "<key queryType='XPATH'>//key</key>", "<qos/>", &ex, &size, &units);
    Outcome o = take(ex);
    ASSERT_EQ(o.code, "") << o.message;
    ASSERT_EQ(size, 2u);
    ASSERT_NE(units, nullptr);
    std::vector<std::string> contents;
    for (uint32_t i = 0; i < size; ++i) {
        MsgUnit &u = units[i];
        // Built from pointer and length. Built from the pointer alone, the first content would be
        // cut to "bin".
        contents.emplace_back(u.content, u.contentLen);
        // The byte after the content, not counted in contentLen, lets callers treat plain text
        // content as a C string.
        EXPECT_EQ(u.content[u.contentLen], '\0');
        EXPECT_STREQ(u.responseQos, "<qos/>");
        EXPECT_NE(std::strstr(u.key, "<key oid='g"), nullptr);
        EXPECT_NE(u.qos, nullptr);
        // The fields are declared const, yet these copies belong to the caller, so the cast
        // removes const for the release. Each message has four texts to free, and the array
        // follows once all of them are gone.
        quelvarFree(const_cast<char *>(u.key));
        quelvarFree(const_cast<char *>(u.content));
        quelvarFree(const_cast<char *>(u.qos));
        quelvarFree(u.responseQos);
    }
    quelvarFree(reinterpret_cast<char *>(units));
    // Searched rather than compared by position, so the test does not depend on the order of the
    // messages.
    EXPECT_NE(std::find(contents.begin(), contents.end(), kZeroContent), contents.end());
    EXPECT_NE(std::find(contents.begin(), contents.end(), std::string()), contents.end());

    // Nothing found: zero elements, no block.
    size = 5;
    // The size of 5 and this pointer must both be overwritten, unlike after an error, where they
    // stay.
    units = reinterpret_cast<MsgUnit *>(0x1);
    quelvarUnmanagedGet(xa, "<key oid='none'/>", "<qos/>", &ex, &size, &units);
    o = take(ex);
    EXPECT_EQ(o.code, "") << o.message;
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(units, nullptr);
}

// The same units go through both calls, which works because the binding leaves them with the
// caller.
TEST_F(UnmanagedTest, PublishArrAndOnewayUseTheCallersUnits) {
    QuelvarAccessUnparsed *xa = connected("arr");
    MsgUnit units[2] = {{"<key oid='pa1'/>", 1, "a", "<qos/>", nullptr},
                        {"<key oid='pa2'/>", 1, "b", "<qos/>", nullptr}};
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof(arr));
    arr.len = 2;
    arr.msgUnitArr = units;
    QuelvarUnmanagedException ex;
    QosArr *ret = quelvarUnmanagedPublishArr(xa, &arr, &ex);
    Outcome o = take(ex);
    ASSERT_NE(ret, nullptr) << o.message;
    ASSERT_EQ(ret->len, 2u);
    // Results keep the order of the units, so index 1 belongs to the second one.
    EXPECT_NE(std::strstr(ret->qosArr[1], "<key oid='pa2'/>"), nullptr);
    // One call releases this result with its texts, unlike the string arrays of unSubscribe and
    // erase, which are freed piece by piece.
    freeQosArr(ret);

    quelvarUnmanagedPublishOneway(xa, units, 2, &ex);
    o = take(ex);
    EXPECT_EQ(o.code, "") << o.message;
    // A oneway publish has no answer, so the broker's counters are the evidence that it arrived.
    EXPECT_TRUE(broker.waitFor(qvbroker::Counter::PublishOneways, 1));
    // Two units from the array call and two from the oneway call make 4.
    EXPECT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 4));
}

// What the flat done function saw, in call order.
struct FlatOutcomes {
    std::mutex mutex;
    std::vector<std::string> seen;  // guarded by mutex: "ok <qos>" or "<code> <message>"
    // A NULL errorCode means success, and returnQos then holds the text. The texts are copied into
    // one string, so nothing depends on them after the call.
    static void done(void *userData, const char *returnQos, const char *errorCode, const char *message) {
        FlatOutcomes *self = static_cast<FlatOutcomes *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (errorCode != nullptr)
            self->seen.push_back(std::string(errorCode) + " " + (message != nullptr ? message : ""));
        else
            self->seen.push_back(std::string("ok ") + (returnQos != nullptr ? returnQos : ""));
    }
};

TEST_F(UnmanagedTest, PublishAsyncReportsEachOutcomeAsTextsAndFlushWaitsForThem) {
    QuelvarAccessUnparsed *xa = connected("async");
    // Refuses one topic by name, so the first and third publish can succeed on the same
    // connection.
    broker.failOid("flat.refused", "user.publish.flat", "refused for the test");
    FlatOutcomes out;
    MsgUnit units[3] = {{"<key oid='flat.a'/>", 1, "a", "<qos/>", nullptr},
                        {"<key oid='flat.refused'/>", 1, "b", "<qos/>", nullptr},
                        {"<key oid='flat.a'/>", 1, "c", "<qos/>", nullptr}};
    QuelvarUnmanagedException ex;
    for (MsgUnit &u : units) {
        // True means that the message was accepted for sending. The second unit also gives true
        // here, and its refusal arrives through the done function.
        EXPECT_TRUE(quelvarUnmanagedPublishAsync(xa, &u, FlatOutcomes::done, &out, &ex));
        EXPECT_EQ(take(ex).code, "");
    }
    // Without a done function nobody is told how the message fared, so this fourth publish adds no
    // entry.
    EXPECT_TRUE(quelvarUnmanagedPublishAsync(xa, &units[0], nullptr, nullptr, &ex));  // oneway
    EXPECT_EQ(take(ex).code, "");
    // Waits up to 20 seconds for the outstanding outcomes. After it returns true the done calls
    // have been made, so the list can be checked without polling.
    EXPECT_TRUE(quelvarUnmanagedFlush(xa, 20000, &ex));
    EXPECT_EQ(take(ex).code, "");
    {
        std::lock_guard<std::mutex> lock(out.mutex);
        // Four messages were sent, but one had no done function.
        ASSERT_EQ(out.seen.size(), 3u);
        EXPECT_NE(out.seen[0].find("ok <qos>"), std::string::npos) << out.seen[0];
        EXPECT_EQ(out.seen[1], "user.publish.flat refused for the test");
        EXPECT_NE(out.seen[2].find("ok <qos>"), std::string::npos) << out.seen[2];
    }
    // Refused before anything is taken over: no done call.
    EXPECT_FALSE(quelvarUnmanagedPublishAsync(xa, nullptr, FlatOutcomes::done, &out, &ex));
    EXPECT_EQ(take(ex).code, "user.illegalArgument");
    EXPECT_FALSE(quelvarUnmanagedPublishAsync(nullptr, &units[0], FlatOutcomes::done, &out, &ex));
    EXPECT_EQ(take(ex).code, "user.illegalArgument");
    EXPECT_FALSE(quelvarUnmanagedFlush(nullptr, 10, &ex));
    EXPECT_EQ(take(ex).code, "user.illegalArgument");
    // The block above released the mutex before the refused calls were made. Had it stayed locked,
    // a done call made on this thread would have blocked instead of failing the count.
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_EQ(out.seen.size(), 3u);
}

// ---- lifecycle ----

TEST(UnmanagedLifecycleTest, UsageAndNullReleases) {
    char *usage = quelvarUnmanagedUsage();
    ASSERT_NE(usage, nullptr);
    EXPECT_NE(std::strstr(usage, "-plugin/socket/multiThreaded"), nullptr);
    // Strictly less, so a buffer of that size also has room for the terminating zero.
    EXPECT_LT(std::strlen(usage), static_cast<size_t>(QUELVAR_UNMANAGED_USAGE_LEN));
    quelvarFree(usage);
    freeQuelvarAccessUnparsedUnmanaged(nullptr);
    // A vector that is NULL, or holds NULL entries, is copied as it is.
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsedUnmanaged(3, nullptr);
    ASSERT_NE(xa, nullptr);
    // The count of 3 is not kept when there is no vector to copy from.
    EXPECT_EQ(xa->argc, 0);
    freeQuelvarAccessUnparsedUnmanaged(xa);
    const char *argv[] = {"prog", "-logLevel", "ERROR", nullptr};
    // The count of 4 includes the trailing NULL entry on purpose.
    xa = getQuelvarAccessUnparsedUnmanaged(4, argv);
    ASSERT_NE(xa, nullptr);
    // The client works on a vector of its own, so the caller's may go after the call.
    EXPECT_NE(xa->argv, reinterpret_cast<const char *const *>(argv));
    EXPECT_EQ(xa->logLevel, QUELVAR_LOG_ERROR);
    freeQuelvarAccessUnparsedUnmanaged(xa);
    // Read once, without waiting, since these clients never connected.
    EXPECT_EQ(quelvarAccessUnparsedLiveObjects(), 0);
}

// ---- updates ----

TEST_F(UnmanagedTest, BatchOfTwoCallsTheCallbackTwiceAndAnswersWithBothTexts) {
    // The second entry makes the callback return NULL, which has to reach the broker as a default
    // qos.
    const char *returned[] = {"<qos><first/></qos>", nullptr};
    // Picks by position in the batch. This holds because each round resets the record, so its two
    // calls have the indexes 0 and 1.
    foreign.behaviour = [&](int index, QuelvarUnmanagedException *) { return returned[index % 2]; };
    // Both threading modes have to give the same answer, calls and output.
    for (const char *mode : {"true", "false"}) {
        SCOPED_TRACE(mode);
        foreign.reset();
        connected("batch", foreignUpdate, {"-dispatch/callback/plugin/socket/multiThreaded", mode});
        // Started after the connect, so the captured text covers just the update.
        testing::internal::CaptureStdout();
        std::string id = sendUpdate(lastSessionId(), rawUnits(2));
        ASSERT_TRUE(waitForAnswer(id));
        std::string out = testing::internal::GetCapturedStdout();
        auto answers = answersTo(id);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, 'R');
        std::vector<qvbroker::Unit> got;
        // The answer to a batch holds one unit for each message, in the order of the batch.
        ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].qos, "<qos><first/></qos>");
        EXPECT_EQ(got[1].qos, "<qos/>");  // NULL returned
        ASSERT_EQ(foreign.count(), 2u);
        for (int i = 0; i < 2; ++i) {
            // Read without the lock: the answer has arrived, so both callback calls are over.
            const Seen &s = foreign.seen[static_cast<size_t>(i)];
            EXPECT_EQ(s.sessionId, "cbSession-7");
            EXPECT_EQ(s.key, "<key oid='raw'/>");
            EXPECT_EQ(s.content, "content-" + std::to_string(i));
            // "content-0" and "content-1" have 9 characters, and the terminating zero is not
            // counted.
            EXPECT_EQ(s.size, 9);
            EXPECT_TRUE(s.terminated);
            EXPECT_EQ(s.qos, "<qos><n>" + std::to_string(i) + "</n></qos>");
            EXPECT_TRUE(s.exceptionWasZero);
        }
        EXPECT_NE(out.find("QuelvarUnmanaged: update() done with <qos><first/></qos>\n"), std::string::npos)
            << out;
        // A NULL text prints as an empty one.
        EXPECT_NE(out.find("QuelvarUnmanaged: update() done with \n"), std::string::npos) << out;
        EXPECT_NE(out.find("QuelvarUnmanaged: update() done\n"), std::string::npos) << out;
    }
}

// One failing message turns the answer for the whole batch into a single exception, whichever
// position it has and whatever the other call returned.
TEST_F(UnmanagedTest, ForeignErrorBecomesTheExceptionAnswer) {
    struct Case {
        const char *name;
        int failingIndex;  // which message of a batch of two reports the error
        const char *code;
        const char *message;  // nullptr: the callback leaves it unset
        uint32_t remote;
        const char *expectedMessage;
    } cases[] = {
        {"first of two, with message", 0, "user.clientCode", "refused by the test", 0, "refused by the test"},
        {"second of two, without message", 1, "user.clientCode", nullptr, 1, ""},
        {"code longer than the record", 0,
         "user.aVeryLongErrorCodeThatDoesNotFitIntoFiftyFiveCharactersAtAll", "long", 0, "long"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        foreign.reset();
        // Replaced in each round before that round's update is sent. It refers to the current row,
        // which lives until the round ends.
        foreign.behaviour = [&](int index, QuelvarUnmanagedException *ex) -> const char * {
            if (index == c.failingIndex) {
                // The texts are literals, so the binding may read them but must neither free nor
                // change them.
                ex->errorCode = const_cast<char *>(c.code);
                ex->message = const_cast<char *>(c.message);
                ex->remote = c.remote;
            }
            // Also returned by the call that reports an error, where the filled record takes
            // precedence over this text.
            return "<qos/>";
        };
        QuelvarAccessUnparsed *xa = connected("fails");
        (void)xa;
        // The broker keeps counting across the rows, so each one compares with its own starting
        // value.
        const uint64_t before = broker.count(qvbroker::Counter::UpdateExceptions);
        std::string id = sendUpdate(lastSessionId(), rawUnits(2));
        ASSERT_TRUE(waitForAnswer(id));
        auto answers = answersTo(id);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, 'E');
        // The code leads the payload; the message travels in the unit's content block.
        std::vector<qvbroker::Unit> got;
        ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
        ASSERT_EQ(got.size(), 1u);
        // The third row's code has 65 characters; its first 55 arrive, ending in "FiftyFiveChara".
        // Shorter codes pass unchanged.
        EXPECT_EQ(got[0].qos, std::string(c.code).substr(0, 55));
        std::vector<std::string> block = qvbroker::splitTexts(got[0].content);
        // The content is a sequence of zero-terminated texts, and the message is at index 4, so at
        // least five are needed before it is read.
        ASSERT_GE(block.size(), 5u);
        EXPECT_EQ(block[4], c.expectedMessage);
        // The broker keeps the frame before it counts it: wait for the count, then check it is one.
        EXPECT_TRUE(broker.waitFor(qvbroker::Counter::UpdateExceptions, before + 1, 20s));
        EXPECT_EQ(broker.count(qvbroker::Counter::UpdateExceptions), before + 1);
        // Each message of the batch starts with a clean record.
        ASSERT_EQ(foreign.count(), 2u);
        // In the rows where the first message fails, the record had been filled one call earlier.
        // Both messages are delivered even then.
        EXPECT_TRUE(foreign.seen[1].exceptionWasZero);
    }
}

// The binding remembers a callback for each client. This follows it from initialize through a
// connect that names none to an initialize that removes it.
TEST_F(UnmanagedTest, StoredCallbackFollowsInitializeAndConnect) {
    // initialize stores the callback, connect with NULL keeps it.
    QuelvarAccessUnparsed *xa = newClient();
    QuelvarUnmanagedException ex;
    // Called before the connect, so the callback is in place when the first update can arrive.
    ASSERT_TRUE(quelvarUnmanagedInitialize(xa, foreignUpdate, &ex));
    take(ex);
    char *ret = quelvarUnmanagedConnect(xa, "<qos><session name='keeper'/></qos>", nullptr, &ex);
    Outcome o = take(ex);
    ASSERT_NE(ret, nullptr) << o.message;
    quelvarFree(ret);
    std::string id = sendUpdate(lastSessionId(), rawUnits(1));
    ASSERT_TRUE(waitForAnswer(id));
    EXPECT_EQ(answersTo(id)[0].type, 'R');
    EXPECT_EQ(foreign.count(), 1u);

    // initialize with NULL clears it: later updates are refused without any answer.
    ASSERT_TRUE(quelvarUnmanagedInitialize(xa, nullptr, &ex));
    o = take(ex);
    EXPECT_EQ(o.code, "");
    id = sendUpdate(lastSessionId(), rawUnits(1));
    // An answer that never comes cannot be waited for, so the barrier marks the point at which the
    // check is made.
    pingBarrier();
    EXPECT_TRUE(answersTo(id).empty());
    // Still the one call from the first update, so the cleared callback was not used.
    EXPECT_EQ(foreign.count(), 1u);
}

TEST_F(UnmanagedTest, UpdatesRunOnSeveralLibraryThreadsAtOnce) {
    constexpr int kUpdates = 4;
    // Holds every callback until four are inside together. A library that delivered updates one
    // after another would keep the first for its full 20 seconds, and maxInside would stay 1.
    foreign.holdUntilInside = kUpdates;
    foreign.behaviour = [](int, QuelvarUnmanagedException *) { return "<qos><state id='OK'/></qos>"; };
    QuelvarAccessUnparsed *xa = connected("parallel");
    // Leaves out an initial update, so the callback calls are just those of the four publishes.
    subscribe(xa, "par", "<qos><initialUpdate>false</initialUpdate></qos>");
    for (int i = 0; i < kUpdates; ++i) {
        Outcome o;
        // The digit makes each content different, while the leading bytes keep zeros in the data.
        publish(xa, "par", kZeroContent + std::to_string(i), &o);
        EXPECT_EQ(o.code, "") << o.message;
    }
    // The answers are sent after the callbacks return, so from here on the record no longer
    // changes.
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::UpdateAnswers, kUpdates, 20s));
    EXPECT_EQ(foreign.maxInsideSoFar(), kUpdates);
    ASSERT_EQ(foreign.count(), static_cast<size_t>(kUpdates));
    for (const Seen &s : foreign.seen) {
        // Only the common part is compared, because calls on several threads may be recorded in
        // any order.
        EXPECT_EQ(s.content.substr(0, kZeroContent.size()), kZeroContent);
        // 8 bytes of the constant and one digit give 9.
        EXPECT_EQ(s.size, static_cast<int32_t>(kZeroContent.size() + 1));
        EXPECT_EQ(s.sessionId, "NoCallbackSessionId");
        EXPECT_NE(s.qos.find("<subscriptionId>__subId:"), std::string::npos);
    }
    EXPECT_EQ(broker.count(qvbroker::Counter::UpdateExceptions), 0u);
}

// The client acknowledges by itself, and the callback then returns another text. The broker must
// receive the automatic texts and nothing later.
TEST_F(UnmanagedTest, AutoAcknowledgedUpdatesDoNotLeakTheAutomaticReturnQos) {
    foreign.behaviour = [](int, QuelvarUnmanagedException *) { return "<qos><late/></qos>"; };
    // Set before the callback thread exists.
    QuelvarAccessUnparsed *xa = newClient();
    xa->lowLevelAutoAck = true;
    QuelvarUnmanagedException ex;
    char *ret = quelvarUnmanagedConnect(xa, "<qos><session name='autoack'/></qos>", foreignUpdate, &ex);
    Outcome o = take(ex);
    ASSERT_NE(ret, nullptr) << o.message;
    quelvarFree(ret);
    std::string id = sendUpdate(lastSessionId(), rawUnits(2));
    // The acknowledgement does not wait for the callback, so its arrival does not show that the
    // callback has run.
    ASSERT_TRUE(waitForAnswer(id));
    // Both calls must have returned their texts before the test can claim that these were not
    // sent. The barrier after it gives a second answer the chance to show up.
    ASSERT_TRUE(waitUntil([&] { return foreign.count() == 2; }));
    pingBarrier();
    auto answers = answersTo(id);
    // Exactly one: a second answer would be the callback's own text leaking through.
    ASSERT_EQ(answers.size(), 1u);
    std::vector<qvbroker::Unit> got;
    ASSERT_TRUE(qvbroker::parseUnits(answers[0].payload, got));
    EXPECT_EQ(answers[0].type, 'R');
    // One automatic acknowledgement per message, whatever the callback returned later.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].qos, "<qos><state id='OK'/></qos>");
    EXPECT_EQ(got[1].qos, "<qos><state id='OK'/></qos>");
}

}  // namespace

// The binding's two lines per update are for a console program; a host program with output of
// its own turns them off.
TEST_F(UnmanagedTest, PrintUpdatesSettingDecidesTheTwoLinesPerUpdate) {
    // The lines are printed when the setting is absent or "true", and left out for "false" and
    // "0".
    struct Case {
        const char *value;  // nullptr: the setting is not given
        bool printed;
    } cases[] = {{nullptr, true}, {"true", true}, {"false", false}, {"0", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(not given)");
        std::vector<std::string> extra;
        if (c.value != nullptr) extra = {"-dispatch/callback/unmanaged/printUpdates", c.value};
        connected("print", foreignUpdate, extra);
        testing::internal::CaptureStdout();
        // Clients of earlier rows stay connected, but the newest session belongs to the client
        // with this row's setting.
        std::string id = sendUpdate(lastSessionId(), rawUnits(2));
        // Kept and asserted after the capture has ended. An assertion here would leave the test
        // with stdout still captured.
        const bool answered = waitForAnswer(id);
        // Text still in the stdio buffer would otherwise miss the capture.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(answered);
        EXPECT_EQ(answersTo(id)[0].type, 'R');
        EXPECT_EQ(out.find("QuelvarUnmanaged: update() done\n") != std::string::npos, c.printed) << out;
        if (!c.printed) {
            // For a host with its own output, silence means no text at all, not just the absence
            // of the line searched above.
            EXPECT_EQ(out, "");
        }
    }
}

// Lines as the foreign logging function received them.
struct ForeignLog {
    std::mutex m;
    std::vector<std::pair<int32_t, std::string>> lines;  // level, location + " " + message

    // The binding hands over finished text, so there is nothing to format here. The lock is needed
    // because the library may log from several threads.
    static void log(void *userP, int32_t level, const char *location, const char *message) {
        auto *self = static_cast<ForeignLog *>(userP);
        std::lock_guard<std::mutex> lock(self->m);
        self->lines.emplace_back(level, std::string(location) + " " + message);
    }
    // The level has to match exactly; a line at another level does not count, even with the same
    // text.
    bool has(int32_t level, const std::string &text) {
        std::lock_guard<std::mutex> lock(m);
        for (auto &l : lines)
            if (l.first == level && l.second.find(text) != std::string::npos) return true;
        return false;
    }
    std::string dump() {
        std::lock_guard<std::mutex> lock(m);
        std::string out;
        for (auto &l : lines) out += std::to_string(l.first) + " " + l.second + "\n";
        return out;
    }
    // Larger numbers are more verbose, so the maximum shows how far the filter let lines through.
    // An empty log gives 0.
    int32_t mostVerbose() {
        std::lock_guard<std::mutex> lock(m);
        int32_t most = 0;
        for (auto &l : lines) most = std::max(most, l.first);
        return most;
    }
};

// Takes a client through connect, a lost connection and release at two levels, and checks which
// lines the foreign function gets and that none goes to stdout.
TEST_F(UnmanagedTest, ForeignLoggingGetsFormattedLinesAtTheObjectsLevel) {
    for (const char *level : {"WARN", "TRACE"}) {
        SCOPED_TRACE(level);
        ForeignLog log;
        QuelvarAccessUnparsed *xa = newClient({"-logLevel", level});
        QuelvarUnmanagedException ex;
        // Set before the connect, because it is refused once the client is initialized.
        EXPECT_TRUE(quelvarUnmanagedSetLogging(xa, &ForeignLog::log, &log, &ex));
        EXPECT_EQ(take(ex).code, "");
        testing::internal::CaptureStdout();
        const std::string qos = clienttest::loginQos("logs", "pw-q7x");
        // The login carries a password that no line may show, not even at the TRACE level.
        takeText(quelvarUnmanagedConnect(xa, qos.c_str(), foreignUpdate, &ex));
        EXPECT_EQ(take(ex).code, "");
        // Once initialized, the logging function stays.
        EXPECT_FALSE(quelvarUnmanagedSetLogging(xa, nullptr, nullptr, &ex));
        EXPECT_EQ(take(ex).code, "user.illegalArgument");
        // A call over a connection the broker closed logs a WARN.
        ASSERT_TRUE(broker.closeSession(lastSessionId()));
        // The client notices the closed connection in its own time. A ping sent before that might
        // end in another way than the one checked below.
        EXPECT_TRUE(waitUntil([&] { return !quelvarUnmanagedIsConnected(xa); }));
        takeText(quelvarUnmanagedPing(xa, "<qos/>", &ex));
        EXPECT_EQ(take(ex).code, "communication.noConnection");
        EXPECT_TRUE(log.has(QUELVAR_LOG_WARN, "")) << log.dump();
        std::fflush(stdout);
        // Checked after the failed ping, so connect, disconnection and error are all covered.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing reached the default logger
        const int32_t expected = std::string(level) == "WARN" ? QUELVAR_LOG_WARN : QUELVAR_LOG_TRACE;
        // Equality checks two things: nothing more detailed than the level got through, and at
        // least one line of that level did.
        EXPECT_EQ(log.mostVerbose(), expected);
        // The object logs until its free returns, and not after it: then log may go.
        clients.pop_back();
        freeQuelvarAccessUnparsedUnmanaged(xa);
        // No secret in clear at any level.
        std::lock_guard<std::mutex> lock(log.m);
        for (auto &l : log.lines) EXPECT_EQ(l.second.find("pw-q7x"), std::string::npos) << l.second;
    }
}

TEST(UnmanagedLifecycleTest, ForeignLoggingNeedsAnObjectOfTheBinding) {
    QuelvarUnmanagedException ex;
    EXPECT_FALSE(quelvarUnmanagedSetLogging(nullptr, &ForeignLog::log, nullptr, &ex));
    EXPECT_EQ(take(ex).code, "user.illegalArgument");
    // A NULL function gives the lines back to the default logger.
    const char *argv[] = {"UnmanagedTest"};
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsedUnmanaged(1, argv);
    ASSERT_NE(xa, nullptr);
    ForeignLog log;
    // Allowed here, and again two lines below, because the client was never initialized.
    EXPECT_TRUE(quelvarUnmanagedSetLogging(xa, &ForeignLog::log, &log, &ex));
    EXPECT_EQ(take(ex).code, "");
    EXPECT_TRUE(quelvarUnmanagedSetLogging(xa, nullptr, nullptr, &ex));
    EXPECT_EQ(take(ex).code, "");
    // The client's log member is back at the library's own function, so the foreign one is no
    // longer reached.
    EXPECT_EQ(xa->log, &quelvarDefaultLogging);
    freeQuelvarAccessUnparsedUnmanaged(xa);
}

// The same forwarding for objects the binding does not make: a fail-safe client, or a direct call.
TEST(UnmanagedLifecycleTest, ForwardLoggingFormatsAndFiltersForAnyObject) {
    ForeignLog log;
    // Pairs the function with its user pointer, because a client has a single logUserP. It has to
    // outlive each object that logs through it.
    QuelvarUnmanagedLogTarget target{&ForeignLog::log, &log};
    struct Case {
        QUELVAR_LOG_LEVEL level;
        bool passed;
    } cases[] = {{QUELVAR_LOG_ERROR, true}, {QUELVAR_LOG_WARN, true}, {QUELVAR_LOG_INFO, false}};
    for (const Case &c : cases)
        quelvarUnmanagedForwardLogging(&target, QUELVAR_LOG_WARN, c.level, "here", "n=%d %s", 7, "x");
    // The threshold is WARN, so ERROR and WARN pass and INFO is dropped. The arguments 7 and "x"
    // arrive already formatted behind the location, as "here n=7 x".
    for (const Case &c : cases) EXPECT_EQ(log.has(c.level, "here n=7 x"), c.passed) << c.level;
    // A target without a function, or no target, drops the line without a crash.
    QuelvarUnmanagedLogTarget silent{nullptr, nullptr};
    quelvarUnmanagedForwardLogging(&silent, QUELVAR_LOG_WARN, QUELVAR_LOG_ERROR, "here", "%s", "dropped");
    quelvarUnmanagedForwardLogging(nullptr, QUELVAR_LOG_WARN, QUELVAR_LOG_ERROR, "here", "%s", "dropped");

    // A fail-safe client whose broker list is refused logs that as an ERROR, here and not on stdout.
    const char *argv[] = {"UnmanagedTest", "-dispatch/connection/servers", ":1"};
    QuelvarAccess *fs = getQuelvarAccess(3, argv);
    ASSERT_NE(fs, nullptr);
    // This client is not made by the binding, so its log members are set directly, before the
    // connect that should produce the line.
    fs->log = quelvarUnmanagedForwardLogging;
    fs->logUserP = &target;
    testing::internal::CaptureStdout();
    QuelvarException ex;
    ConnectQos *qos = createQuelvarQos("<qos/>");
    freeQuelvarReturnQos(fs->connect(fs, qos, nullptr, &ex));
    freeQuelvarQos(qos);
    // Freed before the output is read, so lines logged during the release would also be caught.
    // log and target are still alive at this point.
    freeQuelvarAccess(fs);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(ex.errorCode, "user.configuration");
    // The direct calls above wrote to the same log, so the check looks for the text about the
    // refused entry and not just for an ERROR line.
    EXPECT_TRUE(log.has(QUELVAR_LOG_ERROR, "entry 1 ':1' has an empty host")) << log.dump();
}
