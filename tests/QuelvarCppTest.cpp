// SPDX-License-Identifier: Apache-2.0
// The C++ layer against the stand-in broker on port 0: the operations of both client kinds,
// errors as exceptions, what update handlers answer, moves, a client destroyed while updates
// arrive, the fail-safe client's states, and the persistent queue.
#include "quelvar.hpp"

#include "broker/Broker.h"
#include "client/QuelvarAccessUnparsedInternal.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Clients in these tests log in with the same password and differ only in the user name.
std::string loginQos(const std::string &user) {
    return clienttest::loginQos(user, "pw");
}

std::string key(const std::string &oid) {
    return clienttest::keyOf(oid);
}

// A wait that runs out returns false instead of failing by itself, so callers wrap it in
// ASSERT_TRUE. The 10 s are an upper limit for slow machines, not a delay that a passing test sits
// out.
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10s) {
    return clienttest::waitUntil(pred, timeout, 2ms);
}

// An empty part is found in any text, so an expectation built on this says something only when
// part is not empty.
bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Updates seen by a handler, safe to read from the test thread.
class Inbox {
  public:
    // Runs on the thread that delivers the update. It stores its own copies, so the test can read
    // them after the handler has returned. The inner block ends the lock before notify_all, so
    // that a woken waiter does not run straight into a held mutex. The empty return value is a
    // valid answer, which HandlerResultIsTheAnswer checks.
    std::string take(const quelvar::Update &u) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            messages_.push_back(u.message());
            sessionIds_.emplace_back(u.sessionId());
        }
        cond_.notify_all();
        return std::string();
    }
    // The returned handler holds a plain pointer to this inbox, so the inbox must outlive the
    // client. Declaring it before the client ensures that, because locals are destroyed in reverse
    // order.
    quelvar::UpdateHandler handler() {
        return [this](const quelvar::Update &u) { return take(u); };
    }
    // n is the total since the inbox was created, not the number of new messages. EveryOperation
    // therefore waits for 1, then 2, then 3. Messages that arrived before the call count too, so
    // no wakeup can be missed.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cond_.wait_for(lk, timeout, [&] { return messages_.size() >= n; });
    }
    // Returns a copy, so the caller can index and compare it without the lock while further
    // updates arrive.
    std::vector<quelvar::Message> messages() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<quelvar::Message> messages_;  // guarded by mutex_
    std::vector<std::string> sessionIds_;     // guarded by mutex_
};

// ---- settings and errors ----

TEST(QuelvarCppSettings, PairsBecomeTheArgumentVector) {
    // Keys may come with or without the leading dash and are stored in one form. Setting logLevel
    // again replaces ERROR by TRACE in its old first position instead of appending a second pair,
    // while the new delay key goes to the end.
    quelvar::Settings s{{"logLevel", "ERROR"}, {"-dispatch/connection/plugin/socket/port", "7607"}};
    s.set("logLevel", "TRACE").set("dispatch/connection/delay", "100");
    EXPECT_EQ(s.arguments(),
              (std::vector<std::string>{"-logLevel", "TRACE", "-dispatch/connection/plugin/socket/port",
                                        "7607", "-dispatch/connection/delay", "100"}));
    ASSERT_NE(s.find("-logLevel"), nullptr);
    EXPECT_EQ(*s.find("logLevel"), "TRACE");
    // A lookup needs the whole key: this text is only the beginning of two stored keys and finds
    // neither.
    EXPECT_EQ(s.find("dispatch/connection"), nullptr);
    EXPECT_EQ(s.program(), "quelvar");
    try {
        // With the leading dash taken off nothing is left, so this counts as an empty key.
        s.set("-", "x");
        FAIL() << "an empty key was accepted";
    } catch (const quelvar::Error &e) {
        EXPECT_EQ(e.code(), "user.illegalArgument");
    }
}

TEST(QuelvarCppSettings, CommandLineIsCopied) {
    std::vector<std::string> texts = {"prog", "-logLevel", "WARN", "-plugin/socket/port", "1"};
    std::vector<const char *> argv;
    for (const std::string &t : texts) argv.push_back(t.c_str());
    // Ends the array the way main's argv ends. The count passed below is texts.size() and leaves
    // this null out.
    argv.push_back(nullptr);
    quelvar::Settings s(static_cast<int>(texts.size()), argv.data());
    // Changes the strings that argv points into. Settings that had kept the pointers instead of
    // copying the texts would fail the two comparisons below.
    texts.assign(texts.size(), "overwritten");
    EXPECT_EQ(s.program(), "prog");
    EXPECT_EQ(s.arguments(), (std::vector<std::string>{"-logLevel", "WARN", "-plugin/socket/port", "1"}));
    // An argument count of zero with a null array is accepted and gives no arguments.
    EXPECT_TRUE(quelvar::Settings(0, nullptr).arguments().empty());
}

TEST(QuelvarCppError, CarriesCodeMessageAndRemote) {
    const quelvar::Error e("user.clientCode", "refused", true);
    EXPECT_STREQ(e.what(), "[user.clientCode] refused");
    EXPECT_EQ(e.code(), "user.clientCode");
    EXPECT_EQ(e.message(), "refused");
    EXPECT_TRUE(e.remote());
    // Exceptions may be copied while they are thrown or caught, and a copy that throws at that
    // moment can end the program through std::terminate.
    static_assert(std::is_nothrow_copy_constructible<quelvar::Error>::value,
                  "Error must copy without throwing");
    const quelvar::Error copy = e;
    // Comparing addresses rather than texts shows that a copy refers to the same string object,
    // which is what lets it be made without allocating.
    EXPECT_EQ(&copy.code(), &e.code());  // the texts are shared
    EXPECT_FALSE(quelvar::Error("a", "b").remote());
}

TEST(QuelvarCppState, NamesAreTheLibrarys) {
    EXPECT_STREQ(quelvar::toString(quelvar::State::Undef), "UNDEF");
    EXPECT_STREQ(quelvar::toString(quelvar::State::LoggedInAlive), "LOGGEDINALIVE");
    EXPECT_STREQ(quelvar::toString(quelvar::State::Polling), "POLLING");
}

// ---- both client kinds against the broker ----

template <typename C>
class QuelvarCppClientTest : public ::testing::Test {
  public:
    // Must run before settings(), which asks the broker for its port: the port is chosen at start,
    // not fixed in advance.
    void SetUp() override { broker_.start(); }

    // The extra pairs are applied last, and set() replaces the value of a key that is already
    // there, so a test can override any default. ReconnectsAfterTheBrokerCameBack, for example,
    // turns the delay of 60000 into 100.
    quelvar::Settings settings(std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
        quelvar::Settings s{{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
                            {"dispatch/connection/plugin/socket/port", std::to_string(broker_.port())},
                            {"dispatch/connection/plugin/socket/responseTimeout", "4000"},
                            {"dispatch/connection/delay", "60000"},
                            {"logLevel", "ERROR"}};
        for (const auto &kv : extra) s.set(kv.first, kv.second);
        return s;
    }

    // Returns a client that is already logged in, since connect throws when it fails. It is held
    // by pointer so that a test can destroy it at a chosen moment with reset() or move out of it
    // while the pointer stays valid. A null handler is allowed.
    std::unique_ptr<C> connected(const std::string &user, quelvar::UpdateHandler handler = nullptr,
                                 std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
        auto c = std::make_unique<C>(settings(extra));
        c->connect(loginQos(user), std::move(handler));
        return c;
    }

    // The answers the client sent to the broker's updates.
    std::vector<qvbroker::Frame> updateAnswers() const {
        std::vector<qvbroker::Frame> out;
        // The frames of one update include more than its answer. Type 'R' is a normal answer and
        // 'E' an exception, and the others are left out. The broker's order is kept, so back()
        // gives the latest answer.
        for (const qvbroker::Frame &f : broker_.recentFrames("update"))
            if (f.type == 'R' || f.type == 'E') out.push_back(f);
        return out;
    }

    // GoogleTest builds a new fixture for each test, so the counters and faults of one test do not
    // reach the next. Clients that are locals of a test body are destroyed before this member,
    // while the broker still exists.
    qvbroker::Broker broker_;
};

class ClientKindName {
  public:
    // GoogleTest calls this to name the suite for each type, so a test shows up as
    // QuelvarCppClientTest/Failsafe.EveryOperation instead of with a bare index.
    template <typename T>
    static std::string GetName(int) {
        return std::is_same<T, quelvar::Client>::value ? "Failsafe" : "Basic";
    }
};

using ClientKinds = ::testing::Types<quelvar::Client, quelvar::BasicClient>;
// Each TYPED_TEST below is compiled and run once per client kind, with the kind available as
// TypeParam. The fixture is then a dependent base class, which is why its members are reached
// through this->.
TYPED_TEST_SUITE(QuelvarCppClientTest, ClientKinds, ClientKindName);

TYPED_TEST(QuelvarCppClientTest, StatisticsAreTheCLayersCountersParsed) {
    Inbox inbox;
    auto c = this->connected("stats", inbox.handler());
    c->ping();
    c->publish(quelvar::Message{key("cpp.stats"), "x"});
    const quelvar::Statistics s = c->statistics();
    EXPECT_EQ(s.publishes, 1u);
    // The fail-safe client may have pinged meanwhile.
    EXPECT_GE(s.requestsSent, 3u);
    // Requests and their outcomes are counted separately, and one may still be under way when the
    // counters are read, so the sum can be lower than the number sent but not higher.
    EXPECT_LE(s.answersReceived + s.errorsReceived + s.timeouts, s.requestsSent);
    // Only a request that got an answer or an error has a round trip to measure. Timeouts add
    // nothing to this count.
    EXPECT_EQ(s.rttMicros.count, s.answersReceived + s.errorsReceived);
    EXPECT_LE(s.rttMicros.p50, s.rttMicros.max);
    EXPECT_GT(s.bytesSent, 0u);
    EXPECT_GT(s.bytesReceived, 0u);
    EXPECT_EQ(s.connectionState, "LOGGEDINALIVE");
    EXPECT_EQ(s.reconnects, 0u);
    EXPECT_EQ(s.json.front(), '{');
}

TYPED_TEST(QuelvarCppClientTest, EveryOperation) {
    Inbox inbox;
    auto c = this->connected("every", inbox.handler());
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(contains(c->ping(), "<state id='OK'/>"));

    const std::string sub = c->subscribe(key("cpp.every"), "<qos><initialUpdate>false</initialUpdate></qos>");
    EXPECT_TRUE(contains(sub, "__subId:")) << sub;

    // The explicit length of 4 keeps the zero byte inside the content. Built from the literal
    // alone, the string would end after the first character.
    const std::string binary("a\0b\xff", 4);
    const std::string ret = c->publish(quelvar::Message{key("cpp.every"), binary});
    EXPECT_TRUE(contains(ret, "<key oid='cpp.every'/>")) << ret;
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.messages()[0].key, key("cpp.every"));
    EXPECT_EQ(inbox.messages()[0].content, binary);
    EXPECT_TRUE(contains(inbox.messages()[0].qos, "<subscriptionId>")) << inbox.messages()[0].qos;

    // Only the third message has the subscribed key, so the inbox grows from 1 to 2 although three
    // are published. The returned texts follow the order of the messages, as many[1] shows.
    const std::vector<std::string> many = c->publish(std::vector<quelvar::Message>{
        {key("cpp.m1"), "one"}, {key("cpp.m2"), "two"}, {key("cpp.every"), "three"}});
    ASSERT_EQ(many.size(), 3u);
    EXPECT_TRUE(contains(many[1], "<key oid='cpp.m2'/>")) << many[1];
    ASSERT_TRUE(inbox.waitFor(2));

    // Oneway calls return nothing to check, so the broker's counter has to show that they arrived.
    // It is read beforehand and must grow by 3: one single message and a batch of two.
    const uint64_t published = this->broker_.count(qvbroker::Counter::Publishes);
    c->publishOneway(quelvar::Message{key("cpp.every"), "oneway"});
    c->publishOneway(std::vector<quelvar::Message>{{key("cpp.o1"), "x"}, {key("cpp.o2"), "y"}});
    EXPECT_TRUE(this->broker_.waitFor(qvbroker::Counter::Publishes, published + 3));
    ASSERT_TRUE(inbox.waitFor(3));

    const std::vector<quelvar::Message> got = c->get(key("cpp.m1"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, "one");
    EXPECT_EQ(got[0].key, key("cpp.m1"));

    // erase returns one entry per erased message. Asking for an erased key afterwards gives an
    // empty list rather than an exception.
    EXPECT_EQ(c->erase(key("cpp.m1")).size(), 1u);
    EXPECT_TRUE(c->get(key("cpp.m1")).empty());

    const std::vector<std::string> unsub = c->unsubscribe(key("cpp.every"));
    ASSERT_EQ(unsub.size(), 1u);
    EXPECT_TRUE(contains(unsub[0], "__subId:")) << unsub[0];

    c->disconnect();
    EXPECT_TRUE(this->broker_.waitFor(qvbroker::Counter::Disconnects, 1));
}

// publishAsync with a callback (in order, a throwing callback changes nothing), with a future
// (the return QoS, or the Error of a refusal by the broker), oneway, and flush.
TYPED_TEST(QuelvarCppClientTest, PublishAsyncWithCallbackOrFuture) {
    auto c = this->connected("cppasync");
    // Callbacks may run on another thread than the test, so order is touched only with this mutex
    // held.
    std::mutex m;
    std::vector<int> order;  // guarded by m
    for (int i = 0; i < 100; ++i) {
        c->publishAsync(quelvar::Message{key("cpp.async"), std::to_string(i)},
                        [&m, &order, i](const std::string &returnQos, const quelvar::Error *error) {
                            EXPECT_EQ(error, nullptr);
                            EXPECT_TRUE(contains(returnQos, "<key oid='cpp.async'/>")) << returnQos;
                            std::lock_guard<std::mutex> lock(m);
                            order.push_back(i);
                            // The index is stored before the throw, so callback 3 still counts.
                            // The test then needs the callbacks 4 to 99 to run in order, which
                            // shows that the exception stopped neither them nor the client.
                            if (i == 3) throw std::runtime_error("ignored");
                        });
    }
    // A null callback asks for no result, so this message can be observed only through the
    // broker's counter at the end of the test.
    c->publishAsync(quelvar::Message{key("cpp.async"), "oneway"}, nullptr);
    std::future<std::string> ok = c->publishAsync(quelvar::Message{key("cpp.async"), "future"});
    // The fault applies to this one key, so the other messages already queued or under way are
    // still accepted.
    this->broker_.failOid("cpp.refused", "user.publish.cpp", "refused for the test");
    std::future<std::string> refused = c->publishAsync(quelvar::Message{key("cpp.refused"), "x"});
    // Once flush returns, the callbacks have run and both futures are settled. The checks below
    // rely on it: order must hold 100 entries at once, and the future is polled with a wait of
    // zero seconds.
    c->flush(20000);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(order.size(), 100u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    }
    ASSERT_EQ(ok.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(contains(ok.get(), "<key oid='cpp.async'/>"));
    try {
        refused.get();
        ADD_FAILURE() << "no error";
    } catch (const quelvar::Error &e) {
        EXPECT_EQ(e.code(), "user.publish.cpp");
    }
    // 100 messages with callbacks, one oneway and one with a future make 102.
    EXPECT_TRUE(this->broker_.waitFor(qvbroker::Counter::Publishes, 102));  // the refused one is not counted
}

TYPED_TEST(QuelvarCppClientTest, HandlerCanBeSetBeforeAndReplacedAfterConnect) {
    Inbox before, after;
    TypeParam c(this->settings());
    EXPECT_FALSE(c.connected());
    c.onUpdate(before.handler());
    c.connect(loginQos("replace"));  // no handler here: the one set before stays
    c.subscribe(key("cpp.replace"));
    c.publish(quelvar::Message{key("cpp.replace"), "first"});
    ASSERT_TRUE(before.waitFor(1));
    // Takes effect for the updates that follow, without a new connect. The second message must
    // reach only the new inbox, so the old one stays at one entry.
    c.onUpdate(after.handler());
    c.publish(quelvar::Message{key("cpp.replace"), "second"});
    ASSERT_TRUE(after.waitFor(1));
    EXPECT_EQ(after.messages()[0].content, "second");
    EXPECT_EQ(before.messages().size(), 1u);
}

TYPED_TEST(QuelvarCppClientTest, HandlerMayCallItsOwnClient) {
    // The handler has to exist before the client it calls, so it gets the client through this
    // pointer. It is filled in after connect but before subscribe, so no update can find it null.
    std::atomic<TypeParam *> self{nullptr};
    std::atomic<int> echoed{0};
    auto c = this->connected("echo", [&](const quelvar::Update &u) {
        if (u.key() == key("cpp.ask")) {
            ++echoed;  // before the reply, which the test thread may see at once
            // A full request and answer takes place while the update is still being handled. The
            // client must therefore be able to receive the answer to this publish before its
            // handler has returned.
            self.load()->publish(quelvar::Message{key("cpp.reply"), "re: " + std::string(u.content())});
        }
        return std::string();
    });
    self = c.get();
    c->subscribe(key("cpp.ask"));
    // The asker needs its own inbox and subscription. Seeing the reply there shows that the
    // publish made inside the handler went through the broker to another client.
    Inbox replies;
    auto other = this->connected("asker", replies.handler());
    other->subscribe(key("cpp.reply"));
    other->publish(quelvar::Message{key("cpp.ask"), "hi"});
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.messages()[0].content, "re: hi");
    EXPECT_EQ(echoed.load(), 1);
}

// What a handler returns or throws is what the broker receives for the update.
struct AnswerCase {
    const char *name;
    std::function<std::string(const quelvar::Update &)> handler;
    char type;                           // 'R' or 'E'
    std::vector<std::string> inPayload;  // texts the answer's payload holds
};

TYPED_TEST(QuelvarCppClientTest, HandlerResultIsTheAnswer) {
    // A returned text is passed on as it is, an empty one becomes an empty qos element, and with
    // no handler the client itself answers OK. An Error keeps its own code. Other exceptions, an
    // Error with an empty code and thrown values that are not exceptions all get
    // user.update.error, the last with a fixed text because they carry no message.
    const AnswerCase cases[] = {
        {"returned QoS",
         [](const quelvar::Update &) { return std::string("<qos><custom/></qos>"); },
         'R',
         {"<qos><custom/></qos>"}},
        {"empty QoS", [](const quelvar::Update &) { return std::string(); }, 'R', {"<qos/>"}},
        {"no handler", nullptr, 'R', {"<qos><state id='OK'/></qos>"}},
        {"quelvar::Error",
         [](const quelvar::Update &) -> std::string {
             throw quelvar::Error("user.clientCode", "refused by test");
         },
         'E',
         {"user.clientCode", "refused by test"}},
        {"std::exception",
         [](const quelvar::Update &) -> std::string { throw std::runtime_error("boom"); },
         'E',
         {"user.update.error", "boom"}},
        {"Error without code",
         [](const quelvar::Update &) -> std::string { throw quelvar::Error("", "no code"); },
         'E',
         {"user.update.error", "no code"}},
        {"not an exception",
         [](const quelvar::Update &) -> std::string { throw 7; },
         'E',
         {"user.update.error", "unknown exception"}},
    };
    int n = 0;
    for (const AnswerCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new key for each case, so that a message stored by an earlier case cannot arrive on
        // subscribing and be taken for this one.
        const std::string oid = "cpp.answer." + std::to_string(n++);
        auto c = this->connected("answer", tc.handler);
        // The broker keeps the frames of earlier cases, so only an answer beyond this number
        // belongs to the current one.
        const size_t before = this->updateAnswers().size();
        c->subscribe(key(oid));
        c->publish(quelvar::Message{key(oid), "payload"});
        ASSERT_TRUE(waitUntil([&] { return this->updateAnswers().size() > before; }));
        const qvbroker::Frame answer = this->updateAnswers().back();
        EXPECT_EQ(answer.type, tc.type);
        for (const std::string &part : tc.inPayload)
            EXPECT_TRUE(contains(answer.payload, part)) << answer.payload;
    }
}

// Each failure of a call reaches the caller as quelvar::Error with the library's code.
struct ErrorCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool connect;
    // Runs after the connect, so the fault hits the tested call and not the login.
    std::function<void(qvbroker::Broker &)> fault;
    // A std::function has one fixed parameter type, so a call that works for both client kinds is
    // stored twice, once for each.
    std::function<void(quelvar::Client &)> failsafeCall;
    std::function<void(quelvar::BasicClient &)> basicCall;
    const char *code;
    bool remote;
};

// Picks the stored call that fits the client type. Only the two specializations below are defined,
// so using another type fails at link time.
template <typename C>
void runCall(const ErrorCase &tc, C &c);
template <>
void runCall<quelvar::Client>(const ErrorCase &tc, quelvar::Client &c) {
    tc.failsafeCall(c);
}
template <>
void runCall<quelvar::BasicClient>(const ErrorCase &tc, quelvar::BasicClient &c) {
    tc.basicCall(c);
}

// Takes a generic lambda once and converts it to both function types of ErrorCase. The lambda is
// therefore copied rather than moved, and it must compile for both client kinds.
template <typename F>
ErrorCase errorCase(const char *name, std::vector<std::pair<std::string, std::string>> settings, bool connect,
                    std::function<void(qvbroker::Broker &)> fault, F call, const char *code, bool remote) {
    return ErrorCase{name, std::move(settings), connect, std::move(fault), call, call, code, remote};
}

TYPED_TEST(QuelvarCppClientTest, FailuresThrowTheLibrarysCodes) {
    const auto none = [](qvbroker::Broker &) {};
    const auto publish = [](auto &c) { c.publish(quelvar::Message{key("cpp.err"), "x"}); };
    // Only the case in which the broker refuses expects remote to be true. A missing connection, a
    // rejected argument and an answer that does not come in time are all reported by the client
    // itself.
    const std::vector<ErrorCase> cases = {
        errorCase("publish before connect", {}, false, none, publish, "communication.noConnection", false),
        errorCase(
            "zero byte in a key", {}, true, none,
            [](auto &c) { c.subscribe(std::string("<key oid='a\0b'/>", 16)); }, "user.illegalargument",
            false),
        errorCase(
            "zero byte in a QoS", {}, true, none,
            [](auto &c) {
                // The length 12 is made up of 5 characters for the opening tag, the zero byte and
                // 6 for the closing tag. Without it the string would end before the zero byte and
                // there would be nothing to reject.
                c.publish(quelvar::Message{key("a"), "x", std::string("<qos>\0</qos>", 12)});
            },
            "user.illegalargument", false),
        errorCase(
            "broker refuses", {}, true,
            [](qvbroker::Broker &b) { b.failMethod("subscribe", "user.custom.refused", "not for you"); },
            [](auto &c) { c.subscribe(key("cpp.err")); }, "user.custom.refused", true),
        errorCase(
            "no answer in time", {{"dispatch/connection/plugin/socket/responseTimeout", "300"}}, true,
            [](qvbroker::Broker &b) { b.neverAnswer("ping"); }, [](auto &c) { c.ping(); },
            "communication.responseTimeout", false),
    };
    for (const ErrorCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The broker is shared by all cases of the loop, so a fault left from the previous case
        // would otherwise hit this one.
        this->broker_.clearFaults();
        quelvar::Settings s = this->settings();
        for (const auto &kv : tc.settings) s.set(kv.first, kv.second);
        // Each case needs a new client, because a failed call can leave a fail-safe client in the
        // polling state, where later calls fail at once with a different code.
        TypeParam client(s);
        if (tc.connect) client.connect(loginQos("errors"));
        // Read after the login, so that the comparison below covers the tested call alone.
        const uint64_t invocations = this->broker_.count(qvbroker::Counter::Invocations);
        tc.fault(this->broker_);
        try {
            runCall<TypeParam>(tc, client);
            ADD_FAILURE() << "no exception";
        } catch (const quelvar::Error &e) {
            EXPECT_EQ(e.code(), tc.code) << e.what();
            EXPECT_EQ(e.remote(), tc.remote) << e.what();
            EXPECT_FALSE(e.message().empty());
            EXPECT_TRUE(contains(e.what(), tc.code));
        }
        // Rejected arguments must not reach the broker at all. The code compared here is spelled
        // in lower case throughout, unlike the user.illegalArgument that Settings and moved-from
        // clients throw, and the comparisons are exact.
        if (std::string(tc.code) == "user.illegalargument") {
            EXPECT_EQ(this->broker_.count(qvbroker::Counter::Invocations), invocations) << "sent anyway";
        }
    }
}

TYPED_TEST(QuelvarCppClientTest, UnreachableBrokerThrowsOnConnect) {
    this->broker_.stop();
    TypeParam c(this->settings());
    // The fail-safe client also reports a failed first connect as an exception instead of only
    // going on to poll.
    try {
        c.connect(loginQos("nobody"));
        FAIL() << "connected to a stopped broker";
    } catch (const quelvar::Error &e) {
        // No particular code is required here, only that there is one and that the error does not
        // claim to come from the broker.
        EXPECT_FALSE(e.code().empty());
        EXPECT_FALSE(e.remote());
    }
}

TYPED_TEST(QuelvarCppClientTest, MovesKeepTheConnectionAndTheHandler) {
    Inbox inbox;
    auto first = this->connected("mover", inbox.handler());
    first->subscribe(key("cpp.move"));
    TypeParam moved(std::move(*first));
    // The pointer first is still set; what is tested is the client's own conversion to bool, which
    // tells whether it still holds a connection.
    EXPECT_FALSE(static_cast<bool>(*first));
    EXPECT_TRUE(static_cast<bool>(moved));
    try {
        // A call on the emptied client has to end in an exception, not in the use of a null
        // handle.
        first->ping();
        FAIL() << "a moved-from client answered";
    } catch (const quelvar::Error &e) {
        EXPECT_EQ(e.code(), "user.illegalArgument");
    }
    first.reset();  // destroying the moved-from shell closes nothing
    EXPECT_TRUE(moved.connected());
    moved.publish(quelvar::Message{key("cpp.move"), "after the move"});
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.messages()[0].content, "after the move");

    // Assigning closes the target's own connection and takes over the other one.
    auto other = this->connected("other");
    // Counted before the assignment, so that the wait below sees exactly the connection which the
    // target gives up.
    const uint64_t closed = this->broker_.count(qvbroker::Counter::ConnectionsClosed);
    moved = std::move(*other);
    EXPECT_TRUE(this->broker_.waitFor(qvbroker::Counter::ConnectionsClosed, closed + 1));
    EXPECT_TRUE(contains(moved.ping(), "OK"));
    EXPECT_FALSE(static_cast<bool>(*other));
}

// The destructor waits for running handlers; nothing runs once it has returned, so the handler
// may use objects that die right after the client.
template <typename C>
void destroyWhileUpdatesArrive(QuelvarCppClientTest<C> &t, const char *multiThreaded) {
    struct Probe {
        std::atomic<int> delivered{0};
        std::atomic<bool> clientGone{false};
        // Counts handlers that start or are still running after the client's destructor has
        // returned. It is checked at both ends of the handler, because one that began in time
        // might still finish too late.
        std::atomic<int> lateCalls{0};
    };
    // Declared first and so destroyed last: if an assertion ends the function early, the
    // subscriber is gone before the probe its handler writes to.
    auto probe = std::make_unique<Probe>();
    Probe *p = probe.get();
    auto subscriber = t.connected("victim",
                                  [p](const quelvar::Update &) {
                                      if (p->clientGone.load()) p->lateCalls++;
                                      // Keeps each handler running for a while, which makes it
                                      // likely that one is active at the moment the client is
                                      // destroyed.
                                      std::this_thread::sleep_for(1ms);
                                      p->delivered++;
                                      if (p->clientGone.load()) p->lateCalls++;
                                      return std::string();
                                  },
                                  {{"dispatch/callback/plugin/socket/multiThreaded", multiThreaded}});
    subscriber->subscribe(key("cpp.flood"));

    // Declared before flood, so that on every way out the publishing thread is joined before the
    // client it uses is destroyed.
    auto publisher = t.connected("flooder");
    // Stops and joins the publishing thread also when an assertion ends the test early.
    struct Flood {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Flood() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } flood;
    flood.thread = std::thread([&] {
        while (!flood.stop.load()) {
            // An exception that leaves a thread's function ends the whole process, so a failed
            // publish is dropped and the loop goes on.
            try {
                publisher->publishOneway(quelvar::Message{key("cpp.flood"), "update"});
            } catch (const quelvar::Error &) {
            }
            std::this_thread::sleep_for(200us);
        }
    });
    // With 20 updates delivered the stream is running, so the destructor below meets updates in
    // progress and not an idle client.
    ASSERT_TRUE(waitUntil([&] { return p->delivered.load() >= 20; }));
    subscriber.reset();
    // Set only after reset() has returned. A handler that sees true has therefore run past the end
    // of the destructor.
    p->clientGone = true;
    // The publisher is still sending, and this pause gives a stray handler time to show up before
    // the counter is checked.
    std::this_thread::sleep_for(50ms);
    flood.stop = true;
    // Joining here leaves the thread not joinable, so the destructor of flood does not join it a
    // second time.
    flood.thread.join();
    EXPECT_EQ(p->lateCalls.load(), 0);
    probe.reset();
}

TYPED_TEST(QuelvarCppClientTest, DestroyedWhileUpdatesArrive) {
    for (const char *multiThreaded : {"true", "false"}) {
        SCOPED_TRACE(std::string("multiThreaded ") + multiThreaded);
        // A failed ASSERT inside the helper returns only from the helper, so the second mode is
        // still tried.
        destroyWhileUpdatesArrive(*this, multiThreaded);
    }
}

// The full client's free waits only a bounded time for update threads; the C++ destructor waits
// for a slow handler itself, which may still use its client until it returns.
TYPED_TEST(QuelvarCppClientTest, DestructorWaitsForASlowHandler) {
    struct ShortUpdateWait {
        ShortUpdateWait() {
            quelvarAccessUnparsedSetShutdownPolls(0, 1);
        }  // the full client gives up after 10 ms
        // The setter takes no client, so the short wait is not bound to the one tested here.
        // Restoring it in a destructor also works when an assertion ends the test early, and since
        // shortWait is the first local it happens after both clients are gone.
        ~ShortUpdateWait() { quelvarAccessUnparsedSetShutdownPolls(0, 0); }
    } shortWait;
    std::atomic<TypeParam *> self{nullptr};
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    auto c = this->connected("slow", [&](const quelvar::Update &) {
        entered = true;
        std::this_thread::sleep_for(300ms);
        // Uses the raw pointer and not c, because unique_ptr::reset clears its own pointer before
        // it destroys the object.
        self.load()->connected();  // the client is still there
        finished = true;
        return std::string();
    });
    self = c.get();
    c->subscribe(key("cpp.slow"));
    auto publisher = this->connected("slowpub");
    publisher->publishOneway(quelvar::Message{key("cpp.slow"), "take your time"});
    // The handler must have been entered before the client is destroyed. Otherwise the destructor
    // could return before the update arrived, and finished would stay false for a reason that has
    // nothing to do with waiting.
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    // Blocks for what is left of the handler's 300 ms, well beyond the 10 ms after which the full
    // client stops waiting.
    c.reset();
    EXPECT_TRUE(finished.load());
}

// ---- fail-safe client only ----

class QuelvarCppFailsafeTest : public QuelvarCppClientTest<quelvar::Client> {};

// One reported change of state. cause is the error code, or empty when the change had no error.
struct Change {
    quelvar::State from;
    quelvar::State to;
    std::string cause;
};

class Changes {
  public:
    // Keeps the code as a string rather than the pointer, which may be null, so a stored Change
    // does not depend on how long the error object lives. The function refers to this object,
    // which must exist whenever it is called.
    quelvar::StateListener listener() {
        return [this](quelvar::State from, quelvar::State to, const quelvar::Error *cause) {
            {
                std::lock_guard<std::mutex> lk(mutex_);
                seen_.push_back(Change{from, to, cause != nullptr ? cause->code() : ""});
            }
            cond_.notify_all();
        };
    }
    std::vector<Change> seen() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }
    // Counts changes into the state since the listener was set, not the current state. Waiting for
    // LoggedInAlive with times 2 thus means the first login and one reconnect, and a state that
    // was left again quickly still counts.
    bool waitFor(quelvar::State to, int times, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cond_.wait_for(lk, timeout, [&] {
            int n = 0;
            for (const Change &c : seen_) n += c.to == to ? 1 : 0;
            return n >= times;
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Change> seen_;  // guarded by mutex_
};

TEST_F(QuelvarCppFailsafeTest, ListenerSeesTheLogin) {
    quelvar::Client c(settings());
    Changes changes;
    // Set before connect, so that the first change out of UNDEF is seen too.
    c.onStateChange(changes.listener());
    EXPECT_EQ(c.state(), quelvar::State::Undef);
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(contains(c.connect(loginQos("states")), "sessionId="));
    EXPECT_EQ(c.state(), quelvar::State::LoggedInAlive);
    // Read without waiting: both changes must have been reported by the time connect returns.
    const std::vector<Change> seen = changes.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].from, quelvar::State::Undef);
    EXPECT_EQ(seen[0].to, quelvar::State::SockAlive);
    EXPECT_EQ(seen[1].to, quelvar::State::LoggedInAlive);
    EXPECT_EQ(seen[1].cause, "");
}

TEST_F(QuelvarCppFailsafeTest, ReconnectsAfterTheBrokerCameBack) {
    Inbox inbox;
    // With the short ping interval the client notices the lost connection without a call from the
    // test, and with the short delay it soon tries again.
    quelvar::Client c(
        settings({{"dispatch/connection/pingInterval", "100"}, {"dispatch/connection/delay", "100"}}));
    Changes changes;
    c.onStateChange(changes.listener());
    c.connect(loginQos("phoenix"), inbox.handler());
    broker_.restart();
    ASSERT_TRUE(changes.waitFor(quelvar::State::Polling, 1));
    // The first LoggedInAlive came from the connect above, so the second one is the reconnect.
    // Waiting for the state alone could succeed before the loss was even noticed.
    ASSERT_TRUE(changes.waitFor(quelvar::State::LoggedInAlive, 2));
    EXPECT_EQ(c.state(), quelvar::State::LoggedInAlive);
    // Overwritten at each change to POLLING, so the result is that of the latest one.
    bool sawCause = false;
    for (const Change &ch : changes.seen())
        if (ch.to == quelvar::State::Polling) sawCause = !ch.cause.empty();
    EXPECT_TRUE(sawCause) << "the change to POLLING names no error";
    // The reconnected client delivers to the handler given at the first connect.
    c.subscribe(key("cpp.phoenix"));
    c.publish(quelvar::Message{key("cpp.phoenix"), "back"});
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.messages()[0].content, "back");
}

TEST_F(QuelvarCppFailsafeTest, RefusedCallMovesToPollingAndLaterCallsFailAtOnce) {
    quelvar::Client c(settings());
    Changes changes;
    c.onStateChange(changes.listener());
    c.connect(loginQos("refused"));
    broker_.failMethod("subscribe", "user.custom.refused", "no");
    // The broker is reachable and answers, yet the refusal is enough to take the fail-safe client
    // out of LoggedInAlive. The state and the listener show this as soon as the exception has been
    // caught.
    EXPECT_THROW(c.subscribe(key("cpp.x")), quelvar::Error);
    EXPECT_EQ(c.state(), quelvar::State::Polling);
    EXPECT_EQ(changes.seen().back().cause, "user.custom.refused");
    // The fault covers only subscribe, so this ping fails because of the client's state. The
    // message names that state, which tells this failure from a real network error.
    try {
        c.ping();
        FAIL() << "ping while polling";
    } catch (const quelvar::Error &e) {
        EXPECT_EQ(e.code(), "communication.noConnection");
        EXPECT_TRUE(contains(e.message(), "POLLING")) << e.message();
    }
}

TEST_F(QuelvarCppFailsafeTest, ThrowingListenerIsContained) {
    quelvar::Client c(settings());
    std::atomic<int> calls{0};
    c.onStateChange([&](quelvar::State, quelvar::State, const quelvar::Error *) {
        ++calls;
        throw std::runtime_error("listener failed");
    });
    c.connect(loginQos("thrower"));
    // The same two changes as in ListenerSeesTheLogin: the exception from the first call
    // suppresses neither the second call nor the login.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(c.state(), quelvar::State::LoggedInAlive);
    EXPECT_TRUE(contains(c.ping(), "OK"));
    // calls is declared after the client and so destroyed before it. Without a listener, a change
    // during the client's destruction cannot reach the dead counter.
    c.onStateChange(nullptr);
}

// ---- the persistent queue ----

class QuelvarCppQueueTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The process id and the test name give each test its own database file, so test processes
        // running side by side do not share a queue. A file left by an earlier run under the same
        // name is removed first.
        path_ = ::testing::TempDir() + "quelvar_cpp_queue_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
        std::remove(path_.c_str());
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // The default limits are high enough not to matter. Two queues opened with the same options
    // work on the same stored entries, since the file, the table prefix and the queue name are
    // equal.
    quelvar::QueueOptions options(int32_t maxEntries = 1000, int64_t maxBytes = 1000000) const {
        quelvar::QueueOptions o;
        o.dbName = path_;
        o.queueName = "cppQueue";
        o.tablePrefix = "CPP_";
        o.maxEntries = maxEntries;
        o.maxBytes = maxBytes;
        return o;
    }

    static quelvar::QueueEntry entry(int64_t id, int16_t priority, std::string content) {
        quelvar::QueueEntry e;
        e.uniqueId = id;
        e.priority = priority;
        e.content = std::move(content);
        return e;
    }

    // Keeps the order of the entries, which lets a test check both the selection and the sorting
    // in one comparison.
    static std::vector<int64_t> ids(const std::vector<quelvar::QueueEntry> &entries) {
        std::vector<int64_t> out;
        for (const auto &e : entries) out.push_back(e.uniqueId);
        return out;
    }

    std::string path_;
};

TEST_F(QuelvarCppQueueTest, PutPeekRemoveClear) {
    quelvar::Queue q(options());
    EXPECT_TRUE(q.empty());
    q.put(entry(30, 5, "thirty"));
    q.put(entry(20, 9, std::string("tw\0enty", 7)));
    q.put(entry(10, 9, "ten"));
    EXPECT_EQ(q.size(), 3);
    // Only the content counts, with the zero byte included: 6 for thirty, 7 for the text with the
    // zero byte and 3 for ten, 16 in all.
    EXPECT_EQ(q.bytes(), 6 + 7 + 3);

    // Without a limit, peek returns only the entries of the highest priority, lowest id first. Ids
    // 10 and 20 have priority 9 and come in that order although 20 was put first; 30 with priority
    // 5 is left out. Nothing is removed.
    std::vector<quelvar::QueueEntry> urgent = q.peek();
    EXPECT_EQ(ids(urgent), (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(urgent[1].content, std::string("tw\0enty", 7));
    EXPECT_EQ(urgent[1].priority, 9);
    EXPECT_EQ(urgent[1].type, "MSG_RAW");
    EXPECT_EQ(ids(q.peek(1)), (std::vector<int64_t>{10}));
    // Reading and removing are separate steps: the entries returned by peek are handed back here.
    // With both entries of priority 9 gone, 30 becomes the most urgent one.
    EXPECT_EQ(q.remove(urgent), 2);
    EXPECT_EQ(ids(q.peek()), (std::vector<int64_t>{30}));

    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.peek().empty());
}

TEST_F(QuelvarCppQueueTest, FailuresThrowTheQueuesCodes) {
    struct Case {
        const char *name;
        std::function<void(QuelvarCppQueueTest &)> call;
        const char *code;
    };
    const Case cases[] = {
        {"entries limit",
         [](QuelvarCppQueueTest &t) {
             // The limit is 2 entries, so the third put is the one that no longer fits.
             quelvar::Queue q(t.options(2));
             q.put(entry(1, 5, "a"));
             q.put(entry(2, 5, "b"));
             q.put(entry(3, 5, "c"));
         },
         "resource.overflow.queue.entries"},
        {"bytes limit",
         [](QuelvarCppQueueTest &t) {
             // The first content has 6 bytes against a limit of 4. The case passes whichever of
             // the two calls throws.
             quelvar::Queue q(t.options(1000, 4));
             q.put(entry(1, 5, "abcdef"));
             q.put(entry(2, 5, "b"));
         },
         "resource.overflow.queue.bytes"},
        {"type too long",
         [](QuelvarCppQueueTest &t) {
             quelvar::Queue q(t.options());
             quelvar::QueueEntry e = entry(1, 5, "a");
             e.type = std::string(28, 't');
             q.put(e);
         },
         "user.illegalArgument"},
        {"table prefix not an identifier",
         [](QuelvarCppQueueTest &t) {
             // The prefix is checked when the queue is opened, so the constructor throws and no
             // queue object comes into being.
             quelvar::QueueOptions o = t.options();
             o.tablePrefix = "X; DROP TABLE";
             quelvar::Queue q(o);
         },
         "user.illegalArgument"},
        {"path too long",
         [](QuelvarCppQueueTest &t) {
             quelvar::QueueOptions o = t.options();
             o.dbName = "/tmp/" + std::string(300, 'p');
             quelvar::Queue q(o);
         },
         "user.illegalArgument"},
        {"closed queue",
         [](QuelvarCppQueueTest &t) {
             quelvar::Queue q(t.options());
             // A closed queue reports resource.db.unavailable, while a moved-from one reports
             // user.illegalArgument, so a caller can tell the two apart.
             q.close();
             q.size();
         },
         "resource.db.unavailable"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Entries stay in the file when a queue object is gone. Without this, what the
        // entries-limit case stored would already be in the queue of the next case and change
        // which limit is hit.
        std::remove(path_.c_str());
        try {
            tc.call(*this);
            ADD_FAILURE() << "no exception";
        } catch (const quelvar::Error &e) {
            EXPECT_EQ(e.code(), tc.code) << e.what();
        }
    }
}

TEST_F(QuelvarCppQueueTest, EntriesOutliveTheObjectAndMovesCarryTheQueue) {
    {
        quelvar::Queue q(options());
        q.put(entry(7, 3, "kept"));
    }
    quelvar::Queue reopened(options());
    ASSERT_EQ(reopened.size(), 1);
    EXPECT_EQ(reopened.peek()[0].content, "kept");

    quelvar::Queue moved(std::move(reopened));
    EXPECT_FALSE(static_cast<bool>(reopened));
    EXPECT_EQ(moved.size(), 1);
    try {
        reopened.size();
        FAIL() << "a moved-from queue answered";
    } catch (const quelvar::Error &e) {
        EXPECT_EQ(e.code(), "user.illegalArgument");
    }
    // Same file and prefix but another queue name. Nothing is put into this queue, so the size of
    // 1 after the assignment can only come from the queue that was moved in.
    quelvar::QueueOptions otherOptions = options();
    otherOptions.queueName = "other";
    quelvar::Queue other(otherOptions);
    other = std::move(moved);  // closes "other", takes over cppQueue
    EXPECT_EQ(other.size(), 1);
}

TEST_F(QuelvarCppQueueTest, CallsOfSeveralThreadsAreSerialized) {
    quelvar::Queue q(options());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&q, t] {
            // The ids of the threads do not overlap: thread 0 uses 1 to 25, thread 1 uses 101 to
            // 125, and so on. 4 times 25 entries must therefore all be present, and a lower size
            // means that a put was lost.
            for (int i = 0; i < 25; ++i) q.put(entry(t * 100 + i + 1, static_cast<int16_t>(i % 3), "x"));
        });
    }
    // The threads use q by reference, so they have to end before the size is read and before q is
    // destroyed.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(q.size(), 100);
}

}  // namespace
