// SPDX-License-Identifier: Apache-2.0
// The event client against the stand-in broker, through every event-loop adapter that is built:
// each request kind, callbacks on the loop's thread only, the exactly-once rule when the broker
// dies mid-stream, goes silent or the client is freed with requests pending, connect failures and
// the TLS connect driven by the loop.
#include "QuelvarEventClient.h"

#include "support/ClientTestSupport.h"
#include "support/DroppingListener.h"
#include "support/EventLoops.h"
#include "support/TestCerts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clienttest::Args;
using clienttest::keyOf;
using clienttest::unitOf;
using qvbroker::Broker;
using qvbroker::Counter;

// One request's outcome; calls counts how often its done function ran.
struct Outcome {
    int calls = 0;
    std::string result;
    std::string code;
    std::string message;
    std::vector<std::string> contents;  // of a get
    // A default-constructed id matches no running thread, so a comparison with the loop's thread
    // also fails for a done function that never ran.
    std::thread::id thread;
    // True from the first call on, so a wait ends there and a second call would go unnoticed; the
    // exactly-once checks compare calls with 1 afterwards.
    bool done() const { return calls > 0; }
};

// ud is an Outcome that has to stay at its address until the request completes, since this writes
// through the pointer. The texts are copied into strings, so nothing in the outcome refers to the
// result or the exception afterwards.
void onDone(void *ud, const char *result, const QuelvarException *error) {
    Outcome *o = static_cast<Outcome *>(ud);
    ++o->calls;
    o->thread = std::this_thread::get_id();
    // A success leaves code as it was constructed, that is empty, and the tests read an empty code
    // that way.
    if (error != nullptr) {
        o->code = error->errorCode;
        o->message = error->message;
    } else {
        // Building a std::string from a null pointer is undefined, so a null result gets a visible
        // text of its own.
        o->result = result != nullptr ? result : "(null)";
    }
}

// Done function of a get. It takes over the array: the contents are copied out first and the array
// is released as the last step. With a failure units may be null, which the loop condition checks
// before len is read.
void onGet(void *ud, MsgUnitArr *units, const QuelvarException *error) {
    Outcome *o = static_cast<Outcome *>(ud);
    ++o->calls;
    o->thread = std::this_thread::get_id();
    if (error != nullptr) o->code = error->errorCode;
    // Contents are copied by length because they may hold NUL bytes: the 11 bytes of hello, NUL,
    // event would shrink to 5 if read as a C string.
    for (size_t i = 0; units != nullptr && i < units->len; ++i)
        o->contents.emplace_back(units->msgUnitArr[i].content, units->msgUnitArr[i].contentLen);
    freeMsgUnitArr(units);
}

// What onUpdate received and how it is to reply. One entry is added to contents and to threads per
// message unit, so equal indexes belong to the same update.
struct Updates {
    std::vector<std::string> contents;
    std::vector<std::thread::id> threads;
    bool answer = true;
    std::string errorCode;  // set with answer false to refuse
};

// Records the units, then replies as the Updates object says. The return value and the exception
// together make the reply: true acknowledges, false with an error code is counted by the broker as
// an update exception, and false without a code sends no answer. The array is read here but not
// freed, unlike the one onGet receives.
bool onUpdate(MsgUnitArr *arr, void *ud, QuelvarException *ex) {
    Updates *u = static_cast<Updates *>(ud);
    for (size_t i = 0; i < arr->len; ++i) {
        u->contents.emplace_back(arr->msgUnitArr[i].content, arr->msgUnitArr[i].contentLen);
        u->threads.push_back(std::this_thread::get_id());
    }
    if (!u->errorCode.empty()) {
        strncpy0(ex->errorCode, u->errorCode.c_str(), sizeof ex->errorCode);
        strncpy0(ex->message, "refused by the test", sizeof ex->message);
    }
    return u->answer;
}

// State changes in the order they were reported. The three vectors grow by one per call of
// onState, also when no reason is given, so an index names the same change in each.
struct States {
    std::vector<int> seen;
    std::vector<std::string> reasons;
    std::vector<std::thread::id> threads;
};

void onState(void *ud, int state, const QuelvarException *reason) {
    States *s = static_cast<States *>(ud);
    s->seen.push_back(state);
    s->reasons.push_back(reason != nullptr ? reason->errorCode : "");
    s->threads.push_back(std::this_thread::get_id());
}

// A message unit that owns its texts (unitOf only points into them).
struct Message {
    std::string key, content;
    MsgUnit unit;
    // Both strings are complete before the body points unit into them. Changing either one later
    // could move its buffer and leave unit dangling.
    Message(const std::string &oid, std::string body) : key(keyOf(oid)), content(std::move(body)) {
        unit = unitOf(key, content);
    }
    // A copy's unit would still point into the strings of the object it was copied from. Declaring
    // these also removes the implicit moves, so a Message stays where it was built.
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
};

void quiet(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {}

// Runs its tests once per event-loop adapter, whose name is the parameter. The fixture owns one
// broker, one loop and at most one client at a time. The tests turn the loop themselves through
// run, on their own thread, and what the client reports lands in Outcome, Updates or States
// objects. A test that wants a second client calls freeClient before the next create.
class EventClientTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        port_ = broker_.start();
        loop_ = eventtest::makeDriver(GetParam());
    }
    // The client has to go before the check, as its handles are expected to leave the loop with
    // it. A test that already freed its client arrives here with a null c_.
    void TearDown() override {
        freeClient();
        EXPECT_TRUE(loop_->idle()) << "the adapter left a handle on the loop";
    }

    // A client for this test's broker, attached to the loop; extra settings come first, so that
    // they win over the broker's port.
    QuelvarEventClient *create(std::vector<std::string> extra = {}) {
        std::vector<std::string> all = std::move(extra);
        for (const std::string &s : clienttest::connectionTo(port_)) all.push_back(s);
        // Kept in the fixture, so the argument vector lives on after create returns. The reset
        // destroys the previous one, so an earlier client is freed beforehand.
        args_.reset(new Args("EventClientTest", all));
        QuelvarException ex;
        c_ = quelvarEventClientCreate(args_->argc(), args_->argv(), &ex);
        EXPECT_NE(c_, nullptr) << ex.message;
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
        // above and the null is passed on.
        if (c_ == nullptr) return nullptr;
        quelvarEventClientSetLogger(c_, quiet, nullptr);
        quelvarEventClientOnState(c_, onState, &states_);
        EXPECT_TRUE(loop_->attach(c_));
        // The cast yields null for any other driver, so just the poll driver is handed the client
        // pointer.
        if (auto *poll = dynamic_cast<eventtest::PollDriver *>(loop_.get())) poll->c_ = c_;
        return c_;
    }

    // Creates, connects and waits for the login.
    bool connected(std::vector<std::string> extra = {}, Updates *updates = nullptr) {
        if (create(std::move(extra)) == nullptr) return false;
        Outcome login;
        QuelvarException ex;
        // Without an Updates object no update function is registered at all, and the client then
        // has to answer updates on its own.
        if (!quelvarEventClientConnect(c_, clienttest::loginQos("ev", "pw").c_str(),
                                       updates ? onUpdate : nullptr, updates, onDone, &login, &ex)) {
            ADD_FAILURE() << ex.message;
            return false;
        }
        EXPECT_TRUE(loop_->runUntil([&] { return login.done(); }));
        EXPECT_EQ(login.code, "") << login.message;
        // An empty code alone would also describe a login that never completed, so done is
        // required as well.
        return login.code.empty() && login.done();
    }

    // c_ is cleared so that a second call, as TearDown makes after a test that freed its client,
    // passes null instead of a stale pointer.
    void freeClient() {
        quelvarEventClientFree(c_);
        c_ = nullptr;
    }

    bool run(const std::function<bool()> &pred) { return loop_->runUntil(pred); }

    Broker broker_;
    uint16_t port_ = 0;
    std::unique_ptr<eventtest::Driver> loop_;
    std::unique_ptr<Args> args_;
    QuelvarEventClient *c_ = nullptr;
    // Shared by all clients of one test and not cleared between them: after a second create the
    // changes of both stand one behind the other.
    States states_;
};

// The steps depend on each other: the subscription is confirmed before the publish so that the
// publish causes an update, and the get is queued ahead of the erase so that it still finds the
// message. The four requests from get to erase are issued without waiting in between, so they are
// outstanding together.
TEST_P(EventClientTest, EveryRequestKindCompletesOnTheLoopThread) {
    Updates updates;
    ASSERT_TRUE(connected({}, &updates));
    QuelvarException ex;
    const std::string key = keyOf("ev.topic");
    Outcome subscribed, published, got, pinged, unsubscribed, erased, loggedOut;
    ASSERT_TRUE(quelvarEventClientSubscribe(c_, key.c_str(), "<qos/>", onDone, &subscribed, &ex))
        << ex.message;
    ASSERT_TRUE(run([&] { return subscribed.done(); }));
    // The length is given explicitly: 5 letters, one NUL and 5 letters make 11, and without it the
    // string would end after hello.
    Message msg("ev.topic", std::string("hello\0event", 11));
    ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, onDone, &published, &ex)) << ex.message;
    // The publish's answer and the update are separate messages, so the wait covers both without
    // assuming which is handled first.
    ASSERT_TRUE(run([&] { return published.done() && updates.contents.size() == 1; }));
    ASSERT_TRUE(quelvarEventClientGet(c_, key.c_str(), "<qos/>", onGet, &got, &ex));
    ASSERT_TRUE(quelvarEventClientPing(c_, "<qos/>", onDone, &pinged, &ex));
    ASSERT_TRUE(quelvarEventClientUnsubscribe(c_, key.c_str(), "<qos/>", onDone, &unsubscribed, &ex));
    ASSERT_TRUE(quelvarEventClientErase(c_, key.c_str(), "<qos/>", onDone, &erased, &ex));
    ASSERT_TRUE(run([&] { return got.done() && pinged.done() && unsubscribed.done() && erased.done(); }));
    ASSERT_TRUE(quelvarEventClientDisconnect(c_, "<qos/>", onDone, &loggedOut, &ex));
    ASSERT_TRUE(run([&] { return loggedOut.done(); }));

    EXPECT_NE(subscribed.result.find("__subId:"), std::string::npos) << subscribed.result;
    EXPECT_NE(published.result.find("<key oid='ev.topic'/>"), std::string::npos) << published.result;
    EXPECT_EQ(updates.contents, std::vector<std::string>{std::string("hello\0event", 11)});
    EXPECT_EQ(got.contents, std::vector<std::string>{std::string("hello\0event", 11)});
    EXPECT_NE(pinged.result.find("state id='OK'"), std::string::npos);
    EXPECT_NE(unsubscribed.result.find("__subId:"), std::string::npos) << unsubscribed.result;
    EXPECT_NE(erased.result.find("<key oid='ev.topic'/>"), std::string::npos) << erased.result;
    EXPECT_EQ(loggedOut.code, "");
    // After a completed logout the client has no descriptor left to watch.
    EXPECT_EQ(quelvarEventClientFd(c_), -1);
    EXPECT_TRUE(broker_.waitFor(Counter::UpdateAnswers, 1));

    // run turns the loop on this very thread, so this is the id that the callbacks must carry.
    const std::thread::id loop = std::this_thread::get_id();
    for (const Outcome *o : {&subscribed, &published, &got, &pinged, &unsubscribed, &erased, &loggedOut}) {
        EXPECT_EQ(o->calls, 1);
        EXPECT_EQ(o->thread, loop);
    }
    for (std::thread::id t : updates.threads) EXPECT_EQ(t, loop);
    for (std::thread::id t : states_.threads) EXPECT_EQ(t, loop);
    // The whole sequence is compared, so a repeated or additional state change fails as well.
    EXPECT_EQ(states_.seen, (std::vector<int>{QUELVAR_EVENT_STATE_CONNECTING, QUELVAR_EVENT_STATE_CONNECTED,
                                              QUELVAR_EVENT_STATE_DISCONNECTED}));
    EXPECT_EQ(states_.reasons.back(), "");  // a logout is no failure
}

// Maps what the update function does to what the broker counts, with a new client per case. In the
// refused case, for example, onUpdate returns false with a code, and the broker must show 0
// answers and 1 exception.
TEST_P(EventClientTest, TheUpdateFunctionsOutcomeIsTheAnswerTheBrokerGets) {
    struct Case {
        const char *name;
        bool withFunction, answer;
        std::string errorCode;
        Counter counted;  // Counter::NumCounters: no answer at all
    };
    const std::vector<Case> cases = {
        {"acknowledged", true, true, "", Counter::UpdateAnswers},
        {"refused", true, false, "user.clientCode", Counter::UpdateExceptions},
        {"no function", false, true, "", Counter::UpdateAnswers},
        {"no answer", true, false, "", Counter::NumCounters},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The broker is shared by the cases while the checks expect absolute counts of 0 or 1, so
        // counting starts anew here. It has to happen before the publish, whose update is awaited
        // as a count of exactly 1.
        broker_.resetStats();
        Updates updates;
        updates.answer = tc.answer;
        updates.errorCode = tc.errorCode;
        ASSERT_TRUE(connected({}, tc.withFunction ? &updates : nullptr));
        const std::string key = keyOf(std::string("ev.answer.") + tc.name);
        Outcome subscribed, published, pinged;
        QuelvarException ex;
        ASSERT_TRUE(quelvarEventClientSubscribe(c_, key.c_str(), "<qos/>", onDone, &subscribed, &ex));
        Message msg(std::string("ev.answer.") + tc.name, "x");
        ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, onDone, &published, &ex));
        ASSERT_TRUE(run([&] { return published.done() && broker_.count(Counter::UpdatesSent) == 1; }));
        // A ping behind the update's answer: once it is back, the answer (if any) has arrived.
        ASSERT_TRUE(quelvarEventClientPing(c_, nullptr, onDone, &pinged, &ex));
        ASSERT_TRUE(run([&] { return pinged.done(); }));
        const uint64_t answers = broker_.count(Counter::UpdateAnswers);
        const uint64_t refusals = broker_.count(Counter::UpdateExceptions);
        // NumCounters equals neither of the two counters, so the case without an answer expects 0
        // for both; the other cases expect 1 for one and 0 for the other.
        EXPECT_EQ(answers, tc.counted == Counter::UpdateAnswers ? 1u : 0u);
        EXPECT_EQ(refusals, tc.counted == Counter::UpdateExceptions ? 1u : 0u);
        freeClient();
    }
}

TEST_P(EventClientTest, BrokerPingsAreAnsweredByTheLoop) {
    ASSERT_TRUE(connected());
    // The broker counts the session as logged in once it has written the answer: wait for that.
    ASSERT_TRUE(broker_.waitUntil([&] { return broker_.pingAll() == 1; }));
    // The predicate looks at the broker, but it is the turning of the loop meanwhile that lets the
    // client read the ping and reply. No request of the application is pending here.
    EXPECT_TRUE(run([&] { return broker_.count(Counter::PingAnswers) >= 1; }));
}

// The refused calls share one outcome as their user data, so a single check of its count at the
// end shows that none of them called back. The refusals come in stages: before a connect, during
// the login, after it, and on a client with a small message limit.
TEST_P(EventClientTest, RequestsThatCannotBeQueuedFailAtOnceAndNeverCallBack) {
    ASSERT_NE(create(), nullptr);
    Outcome never;
    QuelvarException ex;
    Message msg("a", "x");
    EXPECT_FALSE(quelvarEventClientPublish(c_, &msg.unit, onDone, &never, &ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_FALSE(quelvarEventClientPing(nullptr, nullptr, onDone, &never, &ex));
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    EXPECT_FALSE(quelvarEventClientConnect(c_, "no markup", nullptr, nullptr, onDone, &never, &ex));
    // This code differs from the one for a null client in the case of a single letter, and
    // EXPECT_STREQ is case-sensitive.
    EXPECT_STREQ(ex.errorCode, "user.illegalargument");
    EXPECT_EQ(quelvarEventClientFd(nullptr), -1);
    EXPECT_EQ(quelvarEventClientInterest(nullptr), 0);
    EXPECT_EQ(quelvarEventClientTimeoutMillis(nullptr), -1);
    EXPECT_EQ(quelvarEventClientTimeoutMillis(c_), -1);  // nothing to wait for

    Outcome login;
    // The refused connect above has left the client usable: this one is accepted.
    ASSERT_TRUE(quelvarEventClientConnect(c_, "<qos/>", nullptr, nullptr, onDone, &login, &ex)) << ex.message;
    // The loop has not run since the accepted connect, so the login is still open. A second
    // connect is refused, and a ping gets user.notConnected rather than the
    // communication.noConnection that the publish got before any connect.
    EXPECT_FALSE(quelvarEventClientConnect(c_, "<qos/>", nullptr, nullptr, onDone, &never, &ex));
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    EXPECT_FALSE(quelvarEventClientPing(c_, nullptr, onDone, &never, &ex));
    EXPECT_STREQ(ex.errorCode, "user.notConnected");
    ASSERT_TRUE(run([&] { return login.done(); }));
    EXPECT_FALSE(quelvarEventClientSubscribe(c_, nullptr, nullptr, onDone, &never, &ex));
    EXPECT_STREQ(ex.errorCode, "user.illegalargument");
    EXPECT_FALSE(quelvarEventClientPublish(c_, nullptr, onDone, &never, &ex));
    std::string big(2000, 'x');
    Message large("a", big);
    freeClient();
    // The content is 2000 bytes against a limit of 1000, so the publish is refused in the call
    // itself.
    ASSERT_TRUE(connected({"-dispatch/connection/plugin/socket/maxMessageSize", "1000"}));
    EXPECT_FALSE(quelvarEventClientPublish(c_, &large.unit, onDone, &never, &ex));
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    // Checked last, after the loop has run for two logins, so that a late callback would be
    // counted too.
    EXPECT_EQ(never.calls, 0);
    quelvarEventClientFree(nullptr);
}

// A first burst of 50 is answered, then the broker is set to close after 151 frames: the login,
// the 50 and 100 more. The other 350 requests are queued without turning the loop. Whatever state
// a request is in when the connection goes, it has to complete once.
TEST_P(EventClientTest, ABrokerThatDiesMidStreamCompletesEveryRequestExactlyOnce) {
    ASSERT_TRUE(connected());
    const int kRequests = 400, kBefore = 50;
    // Sized once and not resized afterwards, because pointers to the elements are handed out as
    // user data.
    std::vector<Outcome> outcomes(kRequests);
    Message msg("ev.dies", std::string(100, 'p'));
    QuelvarException ex;
    for (int i = 0; i < kBefore; ++i)
        ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, onDone, &outcomes[i], &ex));
    ASSERT_TRUE(run([&] { return outcomes[kBefore - 1].done(); }));
    // The broker dies in the middle of the next burst: some of it is answered, the rest is lost
    // on the wire or still queued in the client. All of it is accepted before the loop runs.
    broker_.closeAfterFrames(1 + kBefore + 100);
    for (int i = kBefore; i < kRequests; ++i)
        ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, onDone, &outcomes[i], &ex)) << ex.message;
    ASSERT_TRUE(run([&] {
        for (const Outcome &o : outcomes)
            if (!o.done()) return false;
        return true;
    }));
    int ok = 0, lost = 0;
    // Success and a lost connection are the two permitted outcomes; any other code is reported
    // with its text.
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.calls, 1);
        if (o.code.empty()) {
            ++ok;
        } else if (o.code == "communication.noConnection") {
            ++lost;
        } else {
            ADD_FAILURE() << o.code << " " << o.message;
        }
    }
    EXPECT_EQ(ok + lost, kRequests);
    EXPECT_GE(ok, kBefore);
    // At most 100 frames of the second burst get through, so at least 400 - 50 - 100 = 250 must be
    // lost. More may be, as an answer can go down with the connection, hence bounds instead of
    // exact counts.
    EXPECT_GE(lost, kRequests - kBefore - 100);
    // Calling back on an empty vector is undefined, so an empty list has to stop the test here.
    ASSERT_FALSE(states_.seen.empty());
    EXPECT_EQ(states_.seen.back(), QUELVAR_EVENT_STATE_DISCONNECTED);
    EXPECT_EQ(states_.reasons.back(), "communication.noConnection");
    EXPECT_EQ(quelvarEventClientFd(c_), -1);

    // The application reconnects when it wants to.
    broker_.closeAfterFrames(0);
    // The same client connects again without a new attach, so the adapter has to pick up the new
    // descriptor after the client had none.
    Outcome again, pinged;
    ASSERT_TRUE(quelvarEventClientConnect(c_, "<qos/>", nullptr, nullptr, onDone, &again, &ex)) << ex.message;
    ASSERT_TRUE(run([&] { return again.done(); }));
    EXPECT_EQ(again.code, "");
    ASSERT_TRUE(quelvarEventClientPing(c_, nullptr, onDone, &pinged, &ex));
    EXPECT_TRUE(run([&] { return pinged.done(); }));
    EXPECT_EQ(pinged.code, "");
}

TEST_P(EventClientTest, ASilentBrokerMeetsTheResponseTimeoutAndTheConnectionStays) {
    ASSERT_TRUE(connected({"-dispatch/connection/plugin/socket/responseTimeout", "200"}));
    // Only publishes go unanswered. The ping at the end still gets its reply and so shows that the
    // connection outlived the time-outs.
    broker_.neverAnswer("publish");
    std::vector<Outcome> outcomes(3);
    Message msg("ev.silent", "x");
    QuelvarException ex;
    for (Outcome &o : outcomes) ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, onDone, &o, &ex));
    // Read before the loop runs, while all three requests are pending: the time left to the
    // nearest deadline cannot exceed the configured 200 ms.
    const long due = quelvarEventClientTimeoutMillis(c_);
    EXPECT_GE(due, 0);
    EXPECT_LE(due, 200);
    ASSERT_TRUE(run([&] { return outcomes[0].done() && outcomes[1].done() && outcomes[2].done(); }));
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.code, "communication.responseTimeout");
        EXPECT_NE(o.message.find("responseTimeout"), std::string::npos);
    }
    // With the expired requests gone there is no deadline left to wake up for.
    EXPECT_EQ(quelvarEventClientTimeoutMillis(c_), -1);
    Outcome pinged;
    ASSERT_TRUE(quelvarEventClientPing(c_, nullptr, onDone, &pinged, &ex));
    ASSERT_TRUE(run([&] { return pinged.done(); }));
    EXPECT_EQ(pinged.code, "");
}

TEST_P(EventClientTest, FreeCompletesEveryPendingRequestBeforeItReturns) {
    ASSERT_TRUE(connected());
    broker_.neverAnswer("publish");
    std::vector<Outcome> outcomes(5);
    Message msg("ev.free", "x");
    QuelvarException ex;
    for (Outcome &o : outcomes) ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, onDone, &o, &ex));
    // All five have reached the broker by now, so the free meets requests that were sent and wait
    // for an answer, not ones still queued.
    ASSERT_TRUE(run([&] { return broker_.count(Counter::Publishes) >= 5; }));
    freeClient();
    // The loop is not turned after the free, so these outcomes must have been written before it
    // returned.
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.code, "communication.noConnection");
    }
}

// Holds the address of the owner's client pointer, so the callback can clear it after the free and
// TearDown does not free the client twice.
struct FreeingDone {
    QuelvarEventClient **client;
    int calls = 0;
};

void freeOnFirstDone(void *ud, const char *, const QuelvarException *) {
    FreeingDone *f = static_cast<FreeingDone *>(ud);
    // Calls are counted throughout but only the first one frees, so a second completion would show
    // up in calls.
    if (++f->calls == 1) {
        quelvarEventClientFree(*f->client);
        *f->client = nullptr;
    }
}

// The free happens inside one of the client's own callbacks, so nothing of the client may be used
// once that done function returns. The loop has to cope with the client vanishing during its turn.
TEST_P(EventClientTest, ADoneFunctionMayFreeTheClient) {
    ASSERT_TRUE(connected());
    FreeingDone first{&c_};
    std::vector<Outcome> rest(3);
    QuelvarException ex;
    ASSERT_TRUE(quelvarEventClientPing(c_, nullptr, freeOnFirstDone, &first, &ex));
    for (Outcome &o : rest) ASSERT_TRUE(quelvarEventClientPing(c_, nullptr, onDone, &o, &ex));
    // Only the first outcome is awaited: the free inside it has to complete the others, so no
    // further turn of the loop is needed.
    ASSERT_TRUE(run([&] { return first.calls > 0; }));
    EXPECT_EQ(c_, nullptr);
    EXPECT_EQ(first.calls, 1);
    for (const Outcome &o : rest) {
        EXPECT_EQ(o.calls, 1);  // answered in the same read, or failed by the free
        EXPECT_TRUE(o.code.empty() || o.code == "communication.noConnection") << o.code;
    }
}

// The first failure of a lost connection frees the client: every other request has had its
// outcome by the time that free returns, so the application may drop what they point to.
struct FreeOnLoss {
    QuelvarEventClient **client;
    std::vector<Outcome> *others;
    int calls = 0;
    // Stays -1 if the free never returned; otherwise the sum of the others' calls, taken straight
    // after it.
    int othersDoneAtFree = -1;
};

void freeOnLoss(void *ud, const char *, const QuelvarException *) {
    FreeOnLoss *f = static_cast<FreeOnLoss *>(ud);
    if (++f->calls > 1) return;
    // The done functions of the requests still pending run nested inside this call, so the
    // outcomes in others must stay valid until it returns.
    quelvarEventClientFree(*f->client);
    *f->client = nullptr;
    // Summed right after the free, so a completion that came later would be missing: four others
    // with one call each give 4.
    f->othersDoneAtFree = 0;
    for (const Outcome &o : *f->others) f->othersDoneAtFree += o.calls;
}

TEST_P(EventClientTest, AFreeInsideALossCompletesTheRestBeforeItReturns) {
    ASSERT_TRUE(connected());
    broker_.neverAnswer("publish");
    std::vector<Outcome> others(4);
    FreeOnLoss first{&c_, &others};
    Message msg("ev.loss", "x");
    QuelvarException ex;
    ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, freeOnLoss, &first, &ex));
    for (Outcome &o : others) ASSERT_TRUE(quelvarEventClientPublish(c_, &msg.unit, onDone, &o, &ex));
    // The 5 are the publish with freeOnLoss and the four others. All have arrived before the
    // connections are cut, so each of them is waiting for an answer.
    ASSERT_TRUE(run([&] { return broker_.count(Counter::Publishes) >= 5; }));
    broker_.closeAllConnections();
    ASSERT_TRUE(run([&] { return first.calls > 0; }));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.othersDoneAtFree, 4);
    for (const Outcome &o : others) {
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.code, "communication.noConnection");
    }
}

TEST_P(EventClientTest, ConnectFailuresReachTheConnectDoneFunction) {
    clienttest::DroppingListener dropping;
    Broker refusing;
    const uint16_t refusingPort = refusing.start();
    refusing.refuseConnections(true);
    struct Case {
        const char *name;
        // Passed to create as extras, so the port given here takes precedence over that of the
        // fixture's broker.
        std::vector<std::string> settings;
        std::string code, text;
    };
    const std::vector<Case> cases = {
        {"dropped attempt",
         {"-dispatch/connection/plugin/socket/port", std::to_string(dropping.port()),
          "-dispatch/connection/plugin/socket/connectTimeout", "200"},
         "user.configuration",
         "connectTimeout"},
        {"refused",
         {"-dispatch/connection/plugin/socket/port", std::to_string(refusingPort)},
         "user.configuration",
         "failed"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_NE(create(tc.settings), nullptr);
        Outcome login;
        QuelvarException ex;
        const bool started = quelvarEventClientConnect(c_, "<qos/>", nullptr, nullptr, onDone, &login, &ex);
        if (started) {
            ASSERT_TRUE(run([&] { return login.done(); }));
        } else {
            // A connect that fails in the call itself makes no callback, so the exception is
            // copied into the outcome and the same checks fit both ways. The count of calls then
            // has to be 0.
            login.code = ex.errorCode;
            login.message = ex.message;
        }
        EXPECT_EQ(login.calls, started ? 1 : 0);
        EXPECT_EQ(login.code, tc.code);
        EXPECT_NE(login.message.find(tc.text), std::string::npos) << login.message;
        EXPECT_EQ(quelvarEventClientFd(c_), -1);
        freeClient();
    }
}

TEST_P(EventClientTest, TheNextBrokerOfTheListIsTriedWhenOneRefuses) {
    Broker refusing;
    const uint16_t refusingPort = refusing.start();
    refusing.refuseConnections(true);
    // The refusing broker stands first, so reaching broker_ through the list takes a second
    // attempt.
    const std::string list =
        "127.0.0.1:" + std::to_string(refusingPort) + ",127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(connected({"-dispatch/connection/servers", list}));
    EXPECT_EQ(broker_.count(Counter::Logins), 1u);
}

TEST_P(EventClientTest, TheBrokerAddressTakesEveryFormTheFullClientTakes) {
    qvbroker::Options v6Options, tlsOptions;
    v6Options.host = "::1";
    tlsOptions.tlsCertFile = testcerts::testCerts().server;
    tlsOptions.tlsKeyFile = testcerts::testCerts().serverKey;
    Broker v6(v6Options), secured(tlsOptions);
    const std::string p6 = std::to_string(v6.start()), pt = std::to_string(secured.start());
    struct Case {
        const char *name;
        std::string hostname;
        Broker *expected;
    };
    const std::vector<Case> cases = {
        {"host:port wins over the port setting", "127.0.0.1:" + std::to_string(port_), &broker_},
        {"IPv6 literal in brackets", "[::1]:" + p6, &v6},
        {"quelvars:// turns TLS on", "quelvars://127.0.0.1:" + pt, &secured},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The brokers keep their counts through the loop, so a case looks for one login more than
        // before.
        const uint64_t before = tc.expected->count(Counter::Logins);
        ASSERT_TRUE(connected({"-dispatch/connection/plugin/socket/hostname", tc.hostname,
                               "-dispatch/connection/plugin/socket/port", "1",
                               "-dispatch/connection/plugin/socket/tls/caFile", testcerts::testCerts().ca}));
        EXPECT_TRUE(tc.expected->waitFor(Counter::Logins, before + 1));
        freeClient();
    }
    EXPECT_EQ(secured.count(Counter::TlsHandshakes), 1u);
}

TEST_P(EventClientTest, ALoginTheBrokerRefusesEndsTheConnection) {
    // mkstemp writes the final name into this buffer, so it has to be a modifiable array and not a
    // pointer to a literal.
    char path[] = "/tmp/quelvar-users-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ev:right\n", 9), 9);
    close(fd);
    // A broker with a users file takes the place of the fixture's own; port_ is set to its port
    // before create builds the settings from it.
    broker_.stop();
    qvbroker::Options options;
    options.usersFile = path;
    Broker strict(options);
    port_ = strict.start();
    ASSERT_NE(create(), nullptr);
    Outcome login;
    QuelvarException ex;
    // The call itself succeeds, as the password is judged by the broker: the refusal arrives
    // through the done function.
    ASSERT_TRUE(quelvarEventClientConnect(c_, clienttest::loginQos("ev", "wrong").c_str(), nullptr, nullptr,
                                          onDone, &login, &ex));
    ASSERT_TRUE(run([&] { return login.done(); }));
    std::remove(path);
    EXPECT_EQ(login.code, "user.security.authentication.accessDenied");
    EXPECT_EQ(quelvarEventClientFd(c_), -1);
    EXPECT_EQ(states_.seen.back(), QUELVAR_EVENT_STATE_DISCONNECTED);
}

// The parameter becomes part of the test name, where GoogleTest takes only letters, digits and
// underscores, so the driver names have to keep to those.
INSTANTIATE_TEST_SUITE_P(Loops, EventClientTest, ::testing::ValuesIn(eventtest::driverNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// The TLS handshake runs inside Process like the rest of the connect.
class EventClientTlsTest : public ::testing::TestWithParam<std::string> {};

// Certificates are broker options, so each case has a broker, a client and a loop of its own. In
// the failing cases the connect call is still accepted, and the rejected certificate comes back as
// the login's error.
TEST_P(EventClientTlsTest, TheHandshakeIsDrivenByTheLoop) {
    const testcerts::Files &f = testcerts::testCerts();
    struct Case {
        const char *name;
        std::string serverCert, serverKey;
        std::string code, text;
    };
    const std::vector<Case> cases = {
        {"trusted", f.server, f.serverKey, "", ""},
        {"unknown CA", f.untrusted, f.untrustedKey, "user.configuration", "unknown CA"},
        {"expired", f.expired, f.expiredKey, "user.configuration", "expired"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        qvbroker::Options options;
        options.tlsCertFile = tc.serverCert;
        options.tlsKeyFile = tc.serverKey;
        Broker broker(options);
        const uint16_t port = broker.start();
        std::vector<std::string> settings = clienttest::connectionTo(port);
        settings.insert(settings.end(), {"-dispatch/connection/plugin/socket/tls", "true",
                                         "-dispatch/connection/plugin/socket/tls/caFile", f.ca});
        Args args("EventClientTlsTest", settings);
        QuelvarException ex;
        QuelvarEventClient *c = quelvarEventClientCreate(args.argc(), args.argv(), &ex);
        ASSERT_NE(c, nullptr);
        quelvarEventClientSetLogger(c, quiet, nullptr);
        std::unique_ptr<eventtest::Driver> loop = eventtest::makeDriver(GetParam());
        ASSERT_TRUE(loop->attach(c));
        if (auto *poll = dynamic_cast<eventtest::PollDriver *>(loop.get())) poll->c_ = c;
        Outcome login, published;
        ASSERT_TRUE(quelvarEventClientConnect(c, clienttest::loginQos("tls", "pw").c_str(), nullptr, nullptr,
                                              onDone, &login, &ex));
        ASSERT_TRUE(loop->runUntil([&] { return login.done(); }));
        EXPECT_EQ(login.code, tc.code) << login.message;
        EXPECT_NE(login.message.find(tc.text), std::string::npos) << login.message;
        if (tc.code.empty()) {
            // A message larger than one TLS record, and its answer.
            std::string content(40000, 'q');
            // A TLS record carries at most 16384 bytes of plaintext, so 40000 bytes need three
            // records or more.
            Message msg("ev.tls", content);
            ASSERT_TRUE(quelvarEventClientPublish(c, &msg.unit, onDone, &published, &ex));
            ASSERT_TRUE(loop->runUntil([&] { return published.done(); }));
            EXPECT_EQ(published.code, "");
            // The session is an optional, and reading an empty one is undefined, so has_value is
            // asserted before tls is looked at.
            auto session = broker.lastSession();
            ASSERT_TRUE(session.has_value());
            EXPECT_TRUE(session->tls);
        }
        // The client goes before its loop, and the loop is checked for leftover handles after each
        // case, failed handshakes included.
        quelvarEventClientFree(c);
        EXPECT_TRUE(loop->idle());
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, EventClientTlsTest, ::testing::ValuesIn(eventtest::driverNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
