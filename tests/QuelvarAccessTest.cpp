// SPDX-License-Identifier: Apache-2.0
// Fail-safe client against the stand-in broker, which is stopped and started again on the same
// port to take the connection away. Timers run with short intervals; waits use generous bounds
// and the assertions are on the order and number of state changes.
#include "QuelvarAccess.h"

#include "broker/Broker.h"

#include "support/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kLoginQos[] =
    "<qos><securityService type='htpasswd' version='1.0'><user>failsafe</user><passwd>pw</passwd>"
    "</securityService></qos>";

struct Transition {
    QVCONSTATE from;
    QVCONSTATE to;
    std::string errorCode;
};

bool operator==(const Transition &a, const Transition &b) {
    return a.from == b.from && a.to == b.to;
}

std::ostream &operator<<(std::ostream &os, const Transition &t) {
    return os << connectionStateToStr(t.from) << "->" << connectionStateToStr(t.to);
}

Transition T(QVCONSTATE from, QVCONSTATE to) {
    return Transition{from, to, ""};
}

// Records what the connection listener sees; optionally runs an action inside the listener.
class Recorder {
  public:
    static void onChange(QuelvarAccess *xa, QVCONSTATE from, QVCONSTATE to, QuelvarException *ex, void *ud) {
        Recorder *self = static_cast<Recorder *>(ud);
        {
            std::lock_guard<std::mutex> lk(self->mutex_);
            self->seen_.push_back(Transition{from, to, ex != nullptr ? ex->errorCode : ""});
            self->calls_++;
        }
        self->cond_.notify_all();
        std::function<void(QuelvarAccess *, QVCONSTATE)> action;
        {
            std::lock_guard<std::mutex> lk(self->mutex_);
            action = self->action_;
        }
        if (action) action(xa, to);
    }

    void setAction(std::function<void(QuelvarAccess *, QVCONSTATE)> a) {
        std::lock_guard<std::mutex> lk(mutex_);
        action_ = std::move(a);
    }

    std::vector<Transition> seen() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }

    size_t count() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_.size();
    }

    // Waits until the listener has reported `to` at least `times` times in total.
    bool waitFor(QVCONSTATE to, int times = 1, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cond_.wait_for(lk, timeout, [&] {
            int n = 0;
            for (const Transition &t : seen_) n += t.to == to ? 1 : 0;
            return n >= times;
        });
    }

    QVCONSTATE last() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_.empty() ? QVCONSTATE_UNDEF : seen_.back().to;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Transition> seen_;
    size_t calls_ = 0;
    std::function<void(QuelvarAccess *, QVCONSTATE)> action_;
};

// Log lines of every client object, kept instead of printed. Lives for the whole process: a
// client's detached callback thread may still log after its object was released.
class LogCapture {
  public:
    static LogCapture &instance() {
        static LogCapture *capture = new LogCapture();  // reachable until exit, never destroyed
        return *capture;
    }

    static void log(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL level, const char *, const char *fmt, ...) {
        char buf[2048];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        LogCapture &c = instance();
        std::lock_guard<std::mutex> lk(c.mutex_);
        c.lines_.emplace_back(level, buf);
    }

    size_t mark() {
        std::lock_guard<std::mutex> lk(mutex_);
        return lines_.size();
    }

    // Lines of any level containing text since mark.
    size_t linesWith(size_t mark, const std::string &text) {
        std::lock_guard<std::mutex> lk(mutex_);
        size_t n = 0;
        for (size_t i = mark; i < lines_.size(); i++) n += lines_[i].second.find(text) != std::string::npos;
        return n;
    }

    // True when a line of that level containing text was logged since mark.
    bool contains(size_t mark, QUELVAR_LOG_LEVEL level, const std::string &text) {
        std::lock_guard<std::mutex> lk(mutex_);
        for (size_t i = mark; i < lines_.size(); i++) {
            if (lines_[i].first == level && lines_[i].second.find(text) != std::string::npos) return true;
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<QUELVAR_LOG_LEVEL, std::string>> lines_;
};

// An argument vector that lives as long as the object built from it.
struct Args {
    std::vector<std::string> texts;
    std::vector<const char *> ptrs;
    void build() {
        ptrs.clear();
        for (const std::string &s : texts) ptrs.push_back(s.c_str());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(ptrs.size()) - 1; }
    const char **argv() { return ptrs.data(); }
};

MsgUnit makeMsg(const char *key, const char *content) {
    return clienttest::unitOf(key, content, strlen(content));
}

class QuelvarAccessTest : public ::testing::Test {
  protected:
    void SetUp() override { port_ = broker_.start(); }

    void TearDown() override {
        if (xa_ != nullptr) freeQuelvarAccess(xa_);
        xa_ = nullptr;
    }

    // A fail-safe client for the broker; settings are pairs of key (without '-') and value.
    QuelvarAccess *make(std::vector<std::pair<std::string, std::string>> settings) {
        args_ = std::make_unique<Args>();
        args_->texts = {"QuelvarAccessTest",
                        "-dispatch/connection/plugin/socket/hostname",
                        "127.0.0.1",
                        "-dispatch/connection/plugin/socket/port",
                        std::to_string(port_),
                        "-dispatch/connection/plugin/socket/responseTimeout",
                        "4000",
                        "-logLevel",
                        "WARN"};
        for (auto &kv : settings) {
            args_->texts.push_back("-" + kv.first);
            args_->texts.push_back(kv.second);
        }
        args_->build();
        xa_ = getQuelvarAccess(args_->argc(), args_->argv());
        EXPECT_NE(xa_, nullptr);
        xa_->log = LogCapture::log;  // handed on to every client object it creates
        logMark_ = LogCapture::instance().mark();
        xa_->registerConnectionListener(xa_, Recorder::onChange, &rec_);
        return xa_;
    }

    ConnectReturnQos *connect(const char *qosText = kLoginQos) {
        ConnectQos *qos = createQuelvarQos(qosText);
        ConnectReturnQos *r = xa_->connect(xa_, qos, nullptr, &ex_);
        freeQuelvarQos(qos);
        return r;
    }

    // A connect whose return QoS is not needed; true when it succeeded (ex_ tells why not).
    bool connectOk() {
        ConnectReturnQos *r = connect();
        const bool ok = r != nullptr;
        freeQuelvarReturnQos(r);
        return ok;
    }

    // One publish; true when the broker answered.
    bool publishOnce(QuelvarException *ex, const char *oid = "failsafe") {
        std::string key = std::string("<key oid='") + oid + "'/>";
        MsgUnit m = makeMsg(key.c_str(), "hello");
        PublishReturnQos *r = xa_->publish(xa_, &m, ex);
        const bool ok = r != nullptr;
        freeQuelvarReturnQos(r);
        return ok;
    }

    qvbroker::Broker broker_;
    uint16_t port_ = 0;
    std::unique_ptr<Args> args_;
    QuelvarAccess *xa_ = nullptr;
    bool logged(QUELVAR_LOG_LEVEL level, const std::string &text) {
        return LogCapture::instance().contains(logMark_, level, text);
    }

    QuelvarException ex_{};
    Recorder rec_;
    size_t logMark_ = 0;
};

// ---- records and texts ----

TEST(QuelvarAccessRecords, CreateAndFree) {
    Qos *q = createQuelvarQos(nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->qos, "<qos/>");
    freeQuelvarQos(q);

    Key *k = createQuelvarKey(nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->key, nullptr);
    freeQuelvarKey(k);
    k = createQuelvarKey("<key oid='a'/>");
    EXPECT_STREQ(k->key, "<key oid='a'/>");
    freeQuelvarKey(k);

    ReturnQos *r = createQuelvarReturnQos(nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->isOk, nullptr);
    EXPECT_EQ(r->returnQos, nullptr);
    freeQuelvarReturnQos(r);
    r = createQuelvarReturnQos(strcpyAlloc("<qos/>"));  // taken over, released with the record
    ASSERT_NE(r->isOk, nullptr);
    EXPECT_TRUE(r->isOk(r));
    EXPECT_STREQ(r->returnQos, "<qos/>");
    freeQuelvarReturnQos(r);

    ReturnQosArr *a = createQuelvarReturnQosArr(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->len, 0u);
    freeQuelvarReturnQosArr(a);

    // A count without texts holds nothing to copy: an empty record, the argument still consumed.
    QosArr *hollow = static_cast<QosArr *>(calloc(1, sizeof(QosArr)));
    hollow->len = 2;
    a = createQuelvarReturnQosArr(hollow);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->len, 0u);
    EXPECT_EQ(a->returnQosArr, nullptr);
    freeQuelvarReturnQosArr(a);

    // Consumes the QosArr (leak checking shows it) and copies its texts in order.
    QosArr *in = static_cast<QosArr *>(calloc(1, sizeof(QosArr)));
    in->len = 3;
    in->qosArr = static_cast<const char **>(calloc(3, sizeof(char *)));
    in->qosArr[0] = strcpyAlloc("<a/>");
    in->qosArr[1] = strcpyAlloc("<b/>");
    in->qosArr[2] = strcpyAlloc("<c/>");
    a = createQuelvarReturnQosArr(in);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->len, 3u);
    EXPECT_STREQ(a->returnQosArr[0].returnQos, "<a/>");
    EXPECT_STREQ(a->returnQosArr[1].returnQos, "<b/>");
    EXPECT_STREQ(a->returnQosArr[2].returnQos, "<c/>");
    EXPECT_TRUE(a->returnQosArr[2].isOk(&a->returnQosArr[2]));
    freeQuelvarReturnQosArr(a);

    freeQuelvarKey(nullptr);
    freeQuelvarQos(nullptr);
    freeQuelvarReturnQos(nullptr);
    freeQuelvarReturnQosArr(nullptr);
    freeQuelvarAccess(nullptr);  // prints an error line, nothing else
}

TEST(QuelvarAccessRecords, StateNamesAndUsage) {
    const struct {
        int state;
        const char *name;
    } cases[] = {{-1, "UNDEF"},        {0, "SOCKALIVE"}, {1, "POLLING"}, {2, "DEAD"},
                 {3, "LOGGEDINALIVE"}, {7, "UNDEF"},     {-5, "UNDEF"}};
    for (const auto &c : cases) EXPECT_STREQ(connectionStateToStr(static_cast<QVCONSTATE>(c.state)), c.name);

    std::vector<char> usage(QUELVAR_ACCESS_FAILSAFE_USAGE_LEN, 'x');
    EXPECT_EQ(QuelvarAccessUsage(usage.data()), usage.data());
    const std::string text(usage.data());
    EXPECT_LT(text.size(), QUELVAR_ACCESS_FAILSAFE_USAGE_LEN);
    EXPECT_NE(text.find(",\n   -dispatch/connection/pingInterval\n"), std::string::npos);
    EXPECT_NE(text.find("-dispatch/connection/retries"), std::string::npos);
    const std::string tail = "0 switches it off";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// ---- argument checks ----

TEST_F(QuelvarAccessTest, ArgumentChecksFailWithoutChangingState) {
    make({});
    QuelvarException ex;

    // Before the first connect there is no client object: every call fails at once naming UNDEF.
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(strstr(ex.message, "No connection to quelvar, publish() connectionState=UNDEF"), nullptr)
        << ex.message;
    EXPECT_FALSE(xa_->disconnect(xa_, nullptr, &ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_FALSE(xa_->isConnected(xa_));

    EXPECT_EQ(xa_->connect(xa_, nullptr, nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.illegalargument");
    EXPECT_NE(strstr(ex.message, "Please provide valid argument 'connectQos' to connect()"), nullptr);

    // NULL object, NULL exception record.
    MsgUnit m = makeMsg("<key oid='a'/>", "x");
    EXPECT_EQ(xa_->publish(nullptr, &m, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.illegalArgument");
    EXPECT_NE(strstr(ex.message, "Please provide a valid QuelvarAccess pointer to publish()"), nullptr);
    EXPECT_EQ(xa_->publish(xa_, &m, nullptr), nullptr);
    EXPECT_EQ(xa_->connect(xa_, nullptr, nullptr, nullptr), nullptr);
    EXPECT_FALSE(xa_->isConnected(nullptr));

    EXPECT_EQ(rec_.count(), 0u);
    EXPECT_EQ(broker_.count(qvbroker::Counter::Connections), 0u);
}

// ---- state sequences ----

TEST_F(QuelvarAccessTest, ConnectReportsSockAliveThenLoggedInBeforeReturning) {
    make({{"dispatch/connection/pingInterval", "0"}});
    ConnectReturnQos *r = connect();
    ASSERT_NE(r, nullptr) << ex_.errorCode << " " << ex_.message;
    EXPECT_NE(strstr(r->returnQos, "sessionId="), nullptr);
    EXPECT_TRUE(r->isOk(r));
    freeQuelvarReturnQos(r);  // the object keeps its own copy
    EXPECT_EQ(rec_.seen(), (std::vector<Transition>{T(QVCONSTATE_UNDEF, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE)}));
    EXPECT_TRUE(xa_->isConnected(xa_));
    ASSERT_NE(xa_->connectReturnQos, nullptr);

    // The operations, each through the typed records.
    QuelvarException ex;
    MsgUnit m = makeMsg("<key oid='ops'/>", "content");
    PublishReturnQos *p = xa_->publish(xa_, &m, &ex);
    ASSERT_NE(p, nullptr) << ex.message;
    EXPECT_NE(strstr(p->returnQos, "<state id='OK'/>"), nullptr);
    freeQuelvarReturnQos(p);

    MsgUnit units[3] = {makeMsg("<key oid='a1'/>", "1"), makeMsg("<key oid='a2'/>", "2"),
                        makeMsg("<key oid='a3'/>", "3")};
    MsgUnitArr arr;
    memset(&arr, 0, sizeof(arr));
    arr.len = 3;
    arr.msgUnitArr = units;
    PublishReturnQosArr *pa = xa_->publishArr(xa_, &arr, &ex);
    ASSERT_NE(pa, nullptr) << ex.message;
    ASSERT_EQ(pa->len, 3u);
    EXPECT_NE(strstr(pa->returnQosArr[2].returnQos, "a3"), nullptr);
    freeQuelvarReturnQosArr(pa);

    xa_->publishOneway(xa_, &arr, &ex);
    EXPECT_STREQ(ex.errorCode, "");

    Key *key = createQuelvarKey("<key oid='ops'/>");
    Qos *noInitial = createQuelvarQos("<qos><initialUpdate>false</initialUpdate></qos>");
    SubscribeReturnQos *s = xa_->subscribe(xa_, key, noInitial, &ex);
    ASSERT_NE(s, nullptr) << ex.message;
    EXPECT_NE(strstr(s->returnQos, "__subId:"), nullptr);
    freeQuelvarReturnQos(s);

    MsgUnitArr *got = xa_->get(xa_, key, nullptr, &ex);
    ASSERT_NE(got, nullptr) << ex.message;
    ASSERT_EQ(got->len, 1u);
    EXPECT_EQ(std::string(got->msgUnitArr[0].content, got->msgUnitArr[0].contentLen), "content");
    freeMsgUnitArr(got);

    UnSubscribeReturnQosArr *us = xa_->unSubscribe(xa_, key, nullptr, &ex);
    ASSERT_NE(us, nullptr) << ex.message;
    EXPECT_EQ(us->len, 1u);
    freeQuelvarReturnQosArr(us);

    EraseReturnQosArr *er = xa_->erase(xa_, key, nullptr, &ex);
    ASSERT_NE(er, nullptr) << ex.message;
    EXPECT_EQ(er->len, 1u);
    freeQuelvarReturnQosArr(er);

    PingReturnQos *pg = xa_->ping(xa_, nullptr, &ex);
    ASSERT_NE(pg, nullptr) << ex.message;
    freeQuelvarReturnQos(pg);

    // A second connect while logged in uses the same client object and changes no state.
    ConnectReturnQos *again = connect();
    ASSERT_NE(again, nullptr) << ex_.message;
    EXPECT_NE(again->returnQos, xa_->connectReturnQos->returnQos);
    freeQuelvarReturnQos(again);

    EXPECT_TRUE(xa_->disconnect(xa_, nullptr, &ex)) << ex.message;
    EXPECT_EQ(rec_.count(), 2u);
    freeQuelvarKey(key);
    freeQuelvarQos(noInitial);
}

// The loss is noticed by the timer's ping or by an application call; either way the client polls
// and logs in again without any call of the application once the broker is back. A loss noticed
// by a call while pinging once a minute must not wait for the end of that minute to poll.
struct LossCase {
    const char *name;
    const char *pingInterval;
    bool byCall;
};

class QuelvarAccessLossTest : public QuelvarAccessTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(QuelvarAccessLossTest, PollsAndLogsInAgainWhenTheBrokerIsBack) {
    const LossCase &c = GetParam();
    make({{"dispatch/connection/pingInterval", c.pingInterval}, {"dispatch/connection/delay", "100"}});
    ASSERT_TRUE(connectOk()) << ex_.message;

    broker_.stop();
    QuelvarException ex;
    if (c.byCall) {
        EXPECT_FALSE(publishOnce(&ex));
        EXPECT_STRNE(ex.errorCode, "");
    }
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_POLLING));
    {
        const std::vector<Transition> seen = rec_.seen();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2], T(QVCONSTATE_LOGGEDINALIVE, QVCONSTATE_POLLING));
        EXPECT_STRNE(seen[2].errorCode.c_str(), "") << "the listener gets the error of the failed call";
    }

    // While polling every call fails at once and names the state.
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(strstr(ex.message, "publish() connectionState=POLLING"), nullptr) << ex.message;
    EXPECT_TRUE(xa_->isConnected(xa_)) << "an earlier login keeps isConnected true";

    std::this_thread::sleep_for(300ms);  // several polls fail meanwhile, none changes the state
    EXPECT_EQ(rec_.count(), 3u);

    broker_.restart();
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    EXPECT_EQ(rec_.seen(), (std::vector<Transition>{T(QVCONSTATE_UNDEF, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE),
                                                    T(QVCONSTATE_LOGGEDINALIVE, QVCONSTATE_POLLING),
                                                    T(QVCONSTATE_POLLING, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE)}));
    EXPECT_TRUE(publishOnce(&ex)) << ex.message;

    // Once logged in again the timer no longer polls: no further logins, no further changes.
    const uint64_t logins = broker_.count(qvbroker::Counter::Logins);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(broker_.count(qvbroker::Counter::Logins), logins);
    EXPECT_EQ(rec_.count(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Loss, QuelvarAccessLossTest,
                         ::testing::Values(LossCase{"ByPing", "100", false}, LossCase{"ByCall", "0", true},
                                           LossCase{"ByCallWhilePinging", "60000", true}),
                         [](const ::testing::TestParamInfo<LossCase> &info) { return info.param.name; });

TEST_F(QuelvarAccessTest, FirstConnectToAnAbsentBrokerPollsUntilItIsThere) {
    make({{"dispatch/connection/delay", "100"}, {"dispatch/connection/pingInterval", "0"}});
    broker_.stop();
    EXPECT_EQ(connect(), nullptr);
    EXPECT_STRNE(ex_.errorCode, "");
    EXPECT_EQ(rec_.seen(), (std::vector<Transition>{T(QVCONSTATE_UNDEF, QVCONSTATE_POLLING)}));
    EXPECT_TRUE(logged(QUELVAR_LOG_WARN,
                       "Lost server connection during initialize, polling now every 100 milli seconds"));
    QuelvarException ex;
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_NE(strstr(ex.message, "connectionState=POLLING"), nullptr) << ex.message;
    EXPECT_FALSE(xa_->isConnected(xa_));

    broker_.restart();
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_LOGGEDINALIVE));
    EXPECT_EQ(rec_.seen(), (std::vector<Transition>{T(QVCONSTATE_UNDEF, QVCONSTATE_POLLING),
                                                    T(QVCONSTATE_POLLING, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE)}));
    EXPECT_TRUE(xa_->isConnected(xa_));
    EXPECT_TRUE(publishOnce(&ex)) << ex.message;
}

TEST_F(QuelvarAccessTest, BrokerErrorAnswerCountsAsLossAndRecovers) {
    make({{"dispatch/connection/delay", "100"}, {"dispatch/connection/pingInterval", "0"}});
    ASSERT_TRUE(connectOk()) << ex_.message;
    broker_.failMethod("subscribe", "user.rejected", "not you", 1);

    Key *key = createQuelvarKey("<key oid='x'/>");
    QuelvarException ex;
    EXPECT_EQ(xa_->subscribe(xa_, key, nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "user.rejected");
    EXPECT_EQ(ex.remote, 1);
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    EXPECT_EQ(rec_.seen()[2], T(QVCONSTATE_LOGGEDINALIVE, QVCONSTATE_POLLING));
    EXPECT_EQ(rec_.seen()[2].errorCode, "user.rejected");
    SubscribeReturnQos *s = xa_->subscribe(xa_, key, nullptr, &ex);
    EXPECT_NE(s, nullptr) << ex.message;
    freeQuelvarReturnQos(s);
    freeQuelvarKey(key);
}

// An answer that contradicts its own length ends the connection; the client polls and logs in
// again as after any loss, and the next publish goes through on the new connection.
TEST_F(QuelvarAccessTest, LostFrameBoundaryReconnects) {
    make({{"dispatch/connection/delay", "100"}, {"dispatch/connection/pingInterval", "0"}});
    ASSERT_TRUE(connectOk()) << ex_.message;
    const uint64_t logins = broker_.count(qvbroker::Counter::Logins);
    broker_.sendMalformed(qvbroker::Malformed::LengthNotNumber, "publish", 1);
    QuelvarException ex;
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    EXPECT_EQ(rec_.seen()[2], T(QVCONSTATE_LOGGEDINALIVE, QVCONSTATE_POLLING));
    EXPECT_EQ(broker_.count(qvbroker::Counter::Logins), logins + 1);
    EXPECT_TRUE(publishOnce(&ex)) << ex.message;
}

// Without fail-safe mode a loss is final: DEAD, no timer, nothing retried until connect.
TEST_F(QuelvarAccessTest, RetriesZeroGivesUpAsDead) {
    make({{"dispatch/connection/retries", "0"},
          {"dispatch/connection/delay", "50"},
          {"dispatch/connection/pingInterval", "50"}});
    ASSERT_TRUE(connectOk()) << ex_.message;

    broker_.stop();
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_DEAD));  // noticed by the ping
    EXPECT_EQ(rec_.seen()[2], T(QVCONSTATE_LOGGEDINALIVE, QVCONSTATE_DEAD));
    broker_.restart();
    const uint64_t connections = broker_.count(qvbroker::Counter::Connections);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(broker_.count(qvbroker::Counter::Connections), connections) << "nothing is retried";
    EXPECT_EQ(rec_.count(), 3u);

    // The kept client object answers with its own error and the state stays DEAD.
    QuelvarException ex;
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_STRNE(ex.errorCode, "");
    EXPECT_EQ(rec_.count(), 3u);

    // connect starts afresh with a new client object.
    ASSERT_TRUE(connectOk()) << ex_.message;
    EXPECT_EQ(rec_.seen(), (std::vector<Transition>{T(QVCONSTATE_UNDEF, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE),
                                                    T(QVCONSTATE_LOGGEDINALIVE, QVCONSTATE_DEAD),
                                                    T(QVCONSTATE_DEAD, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE)}));
    EXPECT_TRUE(publishOnce(&ex)) << ex.message;
}

TEST_F(QuelvarAccessTest, RetriesZeroFirstConnectIsDeadAndCallsAreNotConnected) {
    make({{"dispatch/connection/retries", "0"}});
    broker_.stop();
    EXPECT_EQ(connect(), nullptr);
    EXPECT_EQ(rec_.seen(), (std::vector<Transition>{T(QVCONSTATE_UNDEF, QVCONSTATE_DEAD)}));
    EXPECT_TRUE(logged(QUELVAR_LOG_ERROR,
                       "Lost server connection during initialize, giving up as no fail safe mode is "
                       "configured (-dispatch/connection/retries -1)."));
    QuelvarException ex;
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(strstr(ex.message, "Not connected to quelvar, publish() failed"), nullptr) << ex.message;
}

// A login answer the client cannot use (no whole secret session id) is no login: connect fails
// with the answer's fault and the state never reads LOGGEDINALIVE.
TEST_F(QuelvarAccessTest, ConnectAnswerWithoutSessionIdIsNoLogin) {
    const std::string tooLong = "<qos><session sessionId='" + std::string(300, 'k') + "'/></qos>";
    const char *answers[] = {"<qos><state id='OK'/></qos>", "<qos><session sessionId='open/></qos>",
                             tooLong.c_str()};
    for (const char *answer : answers) {
        SCOPED_TRACE(std::string(answer).substr(0, 60));
        const size_t mark = rec_.count();
        make({{"dispatch/connection/retries", "0"}});
        broker_.scriptReply("connect", qvbroker::Reply::response(answer));
        EXPECT_EQ(connect(), nullptr);
        EXPECT_STREQ(ex_.errorCode, "user.response") << ex_.message;
        const std::vector<Transition> seen = rec_.seen();
        for (size_t i = mark; i < seen.size(); ++i) EXPECT_NE(seen[i].to, QVCONSTATE_LOGGEDINALIVE);
        EXPECT_EQ(rec_.last(), QVCONSTATE_DEAD);
        freeQuelvarAccess(xa_);
        xa_ = nullptr;
    }
}

// A broker that quotes the connect QoS (with its password) and the session id back in its error
// messages: the fail-safe client logs those messages, at every level, with both masked.
TEST_F(QuelvarAccessTest, BrokerTextsInLogLinesHaveTheSecretsMasked) {
    const std::string password = "pw-4711-secret";
    const std::string login = "<qos><securityService type='htpasswd' version='1.0'><user>joe</user><passwd>" +
                              password + "</passwd></securityService></qos>";
    int logins = 0;
    for (const char *level : {"WARN", "TRACE"}) {
        SCOPED_TRACE(level);
        make({{"logLevel", level},
              {"dispatch/connection/delay", "20"},
              {"dispatch/connection/pingInterval", "0"}});
        const size_t mark = LogCapture::instance().mark();
        // Twice refused with the QoS quoted, then a login.
        broker_.failMethod("connect", "user.rejected", "cannot use " + login + " quoted back", 2);
        freeQuelvarReturnQos(connect(login.c_str()));  // refused: the polls log in
        ASSERT_TRUE(rec_.waitFor(QVCONSTATE_LOGGEDINALIVE, ++logins));
        const std::string session = broker_.lastSession()->secretSessionId;
        ASSERT_FALSE(session.empty());
        broker_.failMethod("publish", "user.publish", "session " + session + " quoted back", 1);
        QuelvarException ex;
        EXPECT_FALSE(publishOnce(&ex));
        LogCapture &log = LogCapture::instance();
        EXPECT_GT(log.linesWith(mark, "quoted back"), 0u) << "the broker's texts were logged";
        EXPECT_EQ(log.linesWith(mark, password), 0u);
        EXPECT_EQ(log.linesWith(mark, session), 0u);
        broker_.clearFaults();
        freeQuelvarAccess(xa_);
        xa_ = nullptr;
    }
}

TEST_F(QuelvarAccessTest, DelayZeroWaitsForTheApplicationsConnect) {
    make({{"dispatch/connection/delay", "0"}, {"dispatch/connection/pingInterval", "0"}});
    ASSERT_TRUE(connectOk()) << ex_.message;

    broker_.stop();
    QuelvarException ex;
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_EQ(rec_.last(), QVCONSTATE_POLLING);
    broker_.restart();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(rec_.count(), 3u) << "no reconnect without the application";
    EXPECT_EQ(broker_.count(qvbroker::Counter::Logins), 1u);
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_NE(strstr(ex.message, "connectionState=POLLING"), nullptr) << ex.message;

    ASSERT_TRUE(connectOk()) << ex_.message;
    EXPECT_EQ(rec_.last(), QVCONSTATE_LOGGEDINALIVE);
    EXPECT_EQ(rec_.count(), 5u);
    EXPECT_TRUE(publishOnce(&ex)) << ex.message;
}

// The <address> attributes of the connect QoS override the settings.
TEST_F(QuelvarAccessTest, AddressAttributesOverrideSettings) {
    make({{"dispatch/connection/pingInterval", "60000"},
          {"dispatch/connection/delay", "60000"},
          {"dispatch/connection/retries", "-1"}});
    const std::string qos =
        "<qos><securityService type='htpasswd' version='1.0'><user>failsafe</user><passwd>pw</passwd>"
        "</securityService><address type='SOCKET' pingInterval='80' retries='0' delay='70'/></qos>";
    ConnectReturnQos *r = connect(qos.c_str());
    ASSERT_NE(r, nullptr) << ex_.message;
    freeQuelvarReturnQos(r);
    EXPECT_EQ(xa_->pingInterval, 80);
    EXPECT_EQ(xa_->delay, 70);
    EXPECT_EQ(xa_->retries, 0);

    // Pinging every 80 ms, not every minute.
    EXPECT_TRUE(broker_.waitFor(qvbroker::Counter::ClientPings, 3, 10s));
    // retries='0': a loss is final.
    broker_.stop();
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_DEAD));
}

TEST_F(QuelvarAccessTest, DisconnectStopsPinging) {
    make({{"dispatch/connection/pingInterval", "50"}, {"dispatch/connection/delay", "50"}});
    ASSERT_TRUE(connectOk()) << ex_.message;
    ASSERT_TRUE(broker_.waitFor(qvbroker::Counter::ClientPings, 2));
    QuelvarException ex;
    ASSERT_TRUE(xa_->disconnect(xa_, nullptr, &ex)) << ex.message;
    // A ping written just before the disconnect may still be on its way: count only once the
    // broker has seen the connection end, after which nothing more can arrive on it.
    ASSERT_TRUE(broker_.waitFor(qvbroker::Counter::ConnectionsClosed, 1));
    const uint64_t pings = broker_.count(qvbroker::Counter::ClientPings);
    // Eight ping intervals in which a ping timer left running would show.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(broker_.count(qvbroker::Counter::Connections), 1u);
    EXPECT_EQ(broker_.count(qvbroker::Counter::ClientPings), pings);
    EXPECT_EQ(broker_.count(qvbroker::Counter::Logins), 1u) << "a logged-out client does not log in again";
    EXPECT_EQ(rec_.last(), QVCONSTATE_LOGGEDINALIVE);
}

TEST_F(QuelvarAccessTest, UpdatesReachTheApplicationWithTheFailSafeObject) {
    struct Seen {
        std::mutex m;
        std::condition_variable c;
        std::string content;
        QuelvarAccess *owner = nullptr;
    };
    static Seen seen;
    {
        std::lock_guard<std::mutex> lk(seen.m);  // fresh for every run of the test
        seen.content.clear();
        seen.owner = nullptr;
    }
    auto update = [](MsgUnitArr *arr, void *userData, QuelvarException *) -> bool {
        QuelvarAccessUnparsed *client = static_cast<QuelvarAccessUnparsed *>(userData);
        std::lock_guard<std::mutex> lk(seen.m);
        seen.owner = static_cast<QuelvarAccess *>(client->userObject);
        seen.content.assign(arr->msgUnitArr[0].content, arr->msgUnitArr[0].contentLen);
        seen.c.notify_all();
        return true;
    };
    make({{"dispatch/connection/pingInterval", "0"}});
    ConnectQos *qos = createQuelvarQos(kLoginQos);
    ConnectReturnQos *r = xa_->connect(xa_, qos, update, &ex_);
    freeQuelvarQos(qos);
    ASSERT_NE(r, nullptr) << ex_.message;
    freeQuelvarReturnQos(r);
    Key *key = createQuelvarKey("<key oid='upd'/>");
    QuelvarException ex;
    freeQuelvarReturnQos(xa_->subscribe(xa_, key, nullptr, &ex));
    ASSERT_STREQ(ex.errorCode, "");
    EXPECT_TRUE(publishOnce(&ex, "upd"));
    std::unique_lock<std::mutex> lk(seen.m);
    ASSERT_TRUE(seen.c.wait_for(lk, 10s, [] { return !seen.content.empty(); }));
    EXPECT_EQ(seen.content, "hello");
    EXPECT_EQ(seen.owner, xa_);
    lk.unlock();
    freeQuelvarKey(key);
}

// ---- threads ----

void throwingLog(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {
    throw std::runtime_error("the application's logging function failed");
}

// A logging function that throws loses its lines only: the connect and the publish succeed.
TEST_F(QuelvarAccessTest, AThrowingLoggingFunctionLosesItsLinesOnly) {
    make({{"dispatch/connection/pingInterval", "0"}});
    xa_->log = throwingLog;
    xa_->logLevel = QUELVAR_LOG_TRACE;  // every step of the connect writes a line
    ASSERT_TRUE(connectOk()) << ex_.errorCode << " " << ex_.message;
    QuelvarException ex;
    EXPECT_TRUE(publishOnce(&ex)) << ex.errorCode << " " << ex.message;
}

TEST_F(QuelvarAccessTest, ListenerMayCallOperations) {
    make({{"dispatch/connection/pingInterval", "50"}, {"dispatch/connection/delay", "50"}});
    std::atomic<int> answered{0}, failed{0};
    rec_.setAction([&](QuelvarAccess *xa, QVCONSTATE) {
        QuelvarException ex;
        MsgUnit m = makeMsg("<key oid='fromListener'/>", "x");
        PublishReturnQos *p = xa->publish(xa, &m, &ex);
        (p != nullptr ? answered : failed)++;
        freeQuelvarReturnQos(p);
        (void)xa->isConnected(xa);
    });
    ASSERT_TRUE(connectOk()) << ex_.message;
    EXPECT_EQ(rec_.count(), 2u);
    EXPECT_GE(answered.load(), 1) << "published from the listener once logged in";

    broker_.stop();  // the timer thread reports POLLING, its listener call publishes (and fails)
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_POLLING));
    broker_.restart();
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    EXPECT_TRUE(broker_.waitUntil([&] { return answered.load() >= 2; }));
    EXPECT_GE(failed.load(), 1);
    freeQuelvarAccess(xa_);  // before the counters the listener uses go away
    xa_ = nullptr;
}

TEST_F(QuelvarAccessTest, StressPublishersWhileTheBrokerComesAndGoes) {
    make({{"dispatch/connection/pingInterval", "50"},
          {"dispatch/connection/delay", "30"},
          {"dispatch/connection/plugin/socket/responseTimeout", "2000"}});
    ASSERT_TRUE(connectOk()) << ex_.message;

    std::atomic<bool> stop{false};
    std::atomic<long> answers{0}, errors{0}, inconsistent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&, i] {
            const std::string key = "<key oid='stress" + std::to_string(i) + "'/>";
            while (!stop.load()) {
                QuelvarException ex;
                MsgUnit m = makeMsg(key.c_str(), "payload");
                PublishReturnQos *p = xa_->publish(xa_, &m, &ex);
                const bool hasError = ex.errorCode[0] != '\0';
                if ((p != nullptr) == hasError) inconsistent++;
                if (p != nullptr) {
                    answers++;
                    freeQuelvarReturnQos(p);
                } else {
                    errors++;
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    }
    for (int round = 0; round < 4; round++) {
        std::this_thread::sleep_for(250ms);
        broker_.stop();
        std::this_thread::sleep_for(150ms);
        broker_.restart();
    }
    // Stays up now: the client ends logged in and the publishers get answers again.
    ASSERT_TRUE(broker_.waitUntil([&] { return rec_.last() == QVCONSTATE_LOGGEDINALIVE; }, 15s));
    const long before = answers.load();
    EXPECT_TRUE(broker_.waitUntil([&] { return answers.load() > before + 50; }, 15s));
    stop = true;
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(inconsistent.load(), 0) << "every call returns either an answer or an error";
    EXPECT_GT(answers.load(), 0);
    EXPECT_GT(errors.load(), 0);
    // The listener saw one consistent chain of changes.
    const std::vector<Transition> seen = rec_.seen();
    ASSERT_GE(seen.size(), 5u);
    for (size_t i = 1; i < seen.size(); i++) EXPECT_EQ(seen[i].from, seen[i - 1].to) << "at change " << i;
    EXPECT_EQ(seen.back().to, QVCONSTATE_LOGGEDINALIVE);
    QuelvarException ex;
    EXPECT_TRUE(publishOnce(&ex)) << ex.message;
}

// freeQuelvarAccess waits for the timer's ping or poll in progress and for its listener calls.
TEST_F(QuelvarAccessTest, FreeDuringPing) {
    make({{"dispatch/connection/pingInterval", "50"}});
    ASSERT_TRUE(connectOk()) << ex_.message;
    broker_.setAnswerDelay(400ms);
    const uint64_t pings = broker_.count(qvbroker::Counter::ClientPings);
    ASSERT_TRUE(broker_.waitFor(qvbroker::Counter::ClientPings, pings + 1));  // a ping waits for its answer
    freeQuelvarAccess(xa_);
    xa_ = nullptr;
    broker_.setAnswerDelay(0ms);
}

// Takes the connection away while the broker answers slowly, and waits until a poll's login has
// reached the broker: the poll is then waiting for its answer.
static void lossThenSlowLogin(qvbroker::Broker &broker, Recorder &rec, QuelvarAccess *xa) {
    broker.setAnswerDelay(500ms);
    broker.closeAllConnections();
    QuelvarException ex;
    MsgUnit m = makeMsg("<key oid='loss'/>", "x");
    freeQuelvarReturnQos(xa->publish(xa, &m, &ex));
    ASSERT_TRUE(rec.waitFor(QVCONSTATE_POLLING));
    ASSERT_TRUE(broker.waitUntil([&] { return broker.recentFrames("connect").size() >= 2; }));
}

TEST_F(QuelvarAccessTest, FreeDuringPoll) {
    make({{"dispatch/connection/pingInterval", "0"}, {"dispatch/connection/delay", "30"}});
    ASSERT_TRUE(connectOk()) << ex_.message;
    lossThenSlowLogin(broker_, rec_, xa_);
    freeQuelvarAccess(xa_);  // waits for the login answer, then releases the new client object
    xa_ = nullptr;
    broker_.setAnswerDelay(0ms);
}

// While a reconnect builds its client object, calls fail at once instead of reaching it half set up.
TEST_F(QuelvarAccessTest, CallsDuringAReconnectFailAtOnce) {
    make({{"dispatch/connection/pingInterval", "0"}, {"dispatch/connection/delay", "30"}});
    ASSERT_TRUE(connectOk()) << ex_.message;
    lossThenSlowLogin(broker_, rec_, xa_);
    QuelvarException ex;
    EXPECT_FALSE(publishOnce(&ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_NE(strstr(ex.message, "publish() connectionState=SOCKALIVE"), nullptr) << ex.message;
    broker_.setAnswerDelay(0ms);
    ASSERT_TRUE(rec_.waitFor(QVCONSTATE_LOGGEDINALIVE, 2));
    EXPECT_EQ(rec_.seen(), (std::vector<Transition>{T(QVCONSTATE_UNDEF, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE),
                                                    T(QVCONSTATE_LOGGEDINALIVE, QVCONSTATE_POLLING),
                                                    T(QVCONSTATE_POLLING, QVCONSTATE_SOCKALIVE),
                                                    T(QVCONSTATE_SOCKALIVE, QVCONSTATE_LOGGEDINALIVE)}));
    EXPECT_TRUE(publishOnce(&ex)) << ex.message;
}

TEST_F(QuelvarAccessTest, FreeWhileTheListenerCallsOperations) {
    make({{"dispatch/connection/pingInterval", "20"}, {"dispatch/connection/delay", "20"}});
    std::atomic<int> listenerCalls{0};
    rec_.setAction([&](QuelvarAccess *xa, QVCONSTATE) {
        listenerCalls++;
        QuelvarException ex;
        freeQuelvarReturnQos(xa->ping(xa, nullptr, &ex));
        MsgUnit m = makeMsg("<key oid='l'/>", "x");
        freeQuelvarReturnQos(xa->publish(xa, &m, &ex));
        std::this_thread::sleep_for(20ms);  // keep the listener busy while free runs
    });
    ASSERT_TRUE(connectOk()) << ex_.message;
    const int before = listenerCalls.load();
    broker_.closeAllConnections();  // the next ping fails on the timer thread
    ASSERT_TRUE(broker_.waitUntil([&] { return listenerCalls.load() > before; }));
    freeQuelvarAccess(xa_);
    xa_ = nullptr;
}

TEST_F(QuelvarAccessTest, RemovedListenerIsNotCalled) {
    make({{"dispatch/connection/pingInterval", "0"}});
    xa_->registerConnectionListener(xa_, nullptr, nullptr);
    ASSERT_TRUE(connectOk()) << ex_.message;
    EXPECT_EQ(rec_.count(), 0u);
}

}  // namespace
