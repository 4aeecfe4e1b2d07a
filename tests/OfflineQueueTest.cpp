// SPDX-License-Identifier: Apache-2.0
// The offline queue: its stored form read back from raw bytes, the store itself (order, limits,
// reopening), the fail-safe client queueing while not logged in and sending the backlog first
// after the login, and at-least-once delivery across SIGKILLs of the publishing process.
#include "failsafe/OfflineQueue.h"
#include "util/queue/QueueInterface.h"

#include "QuelvarAccess.h"
#include "broker/Broker.h"

#include "support/FailsafeTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using failsafetest::Client;
using qvbroker::Broker;
using qvbroker::Counter;
using qvfailsafe::OfflineQueue;
using qvfailsafe::StoredMessage;

// A fresh database path per test, removed afterwards.
class TempDb {
  public:
    TempDb() {
        char name[] = "/tmp/qv_offline_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = name;
        ::unlink(path_.c_str());
    }
    ~TempDb() { ::unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// ---- The stored form ----

TEST(StoredMessageTest, RoundTripsEveryShape) {
    const std::string binary("a\0b\xff", 4);
    struct Case {
        const char *key;
        std::string content;
        const char *qos;
    } cases[] = {{"<key oid='a'/>", "hello", "<qos/>"},
                 {"<key oid='b'/>", "", "<qos/>"},
                 {"", binary, ""},
                 {"<key oid='c'/>", std::string(70000, 'x'), "<qos><persistent/></qos>"}};
    for (const Case &c : cases) {
        MsgUnit unit = clienttest::unitOf(c.key, c.content.data(), c.content.size(), c.qos);
        const std::string bytes = qvfailsafe::encodeStoredMessage(unit);
        StoredMessage m;
        ASSERT_TRUE(qvfailsafe::decodeStoredMessage(bytes.data(), bytes.size(), &m));
        EXPECT_EQ(m.key, c.key);
        EXPECT_EQ(m.content, c.content);
        EXPECT_EQ(m.qos, c.qos);
    }
}

TEST(StoredMessageTest, RefusesBytesItDidNotWrite) {
    MsgUnit unit = clienttest::unitOf("<key oid='a'/>", "hello", 5, "<qos/>");
    const std::string good = qvfailsafe::encodeStoredMessage(unit);
    std::string huge = good;
    huge[8 + 14] = '\xff';  // content length field far past the end
    const std::string cases[] = {"",         "short", good.substr(0, good.size() - 1),
                                 good + "x", huge,    std::string(8, '\xff')};
    for (const std::string &bytes : cases) {
        StoredMessage m;
        EXPECT_FALSE(qvfailsafe::decodeStoredMessage(bytes.data(), bytes.size(), &m)) << bytes.size();
    }
    StoredMessage m;
    EXPECT_FALSE(qvfailsafe::decodeStoredMessage(nullptr, 0, &m));
}

// ---- The store ----

std::vector<std::string> peekContents(OfflineQueue &q) {
    std::vector<StoredMessage> out;
    QuelvarException ex;
    EXPECT_TRUE(q.peek(1000, &out, &ex)) << ex.message;
    std::vector<std::string> contents;
    for (const StoredMessage &m : out) contents.push_back(m.content);
    return contents;
}

bool put(OfflineQueue &q, const std::string &content, QuelvarException *ex) {
    MsgUnit unit = clienttest::unitOf("<key oid='q'/>", content.data(), content.size(), "<qos/>");
    return q.put(unit, ex);
}

// A row this code did not write (a damaged file) is dropped and reported to the caller, who logs
// it through the application's logging function: nothing goes to standard error.
TEST(OfflineQueueStoreTest, UnreadableRowIsDroppedAndReportedToTheCaller) {
    TempDb db;
    QuelvarException ex;
    {
        std::unique_ptr<OfflineQueue> q = OfflineQueue::open(db.path(), 100, 1000000, &ex);
        ASSERT_TRUE(q) << ex.message;
        ASSERT_TRUE(put(*q, "kept", &ex)) << ex.message;
    }
    {
        QueueProperties props;
        std::memset(&props, 0, sizeof(props));
        strncpy0(props.dbName, db.path().c_str(), sizeof(props.dbName));
        strncpy0(props.queueName, "offline", sizeof(props.queueName));
        strncpy0(props.tablePrefix, "QV_OFFLINE_", sizeof(props.tablePrefix));
        props.maxNumOfEntries = 100;
        props.maxNumOfBytes = 1000000;
        ExceptionStruct qex;
        initializeExceptionStruct(&qex);
        I_Queue *raw = createQueue(&props, &qex);
        ASSERT_NE(raw, nullptr) << qex.message;
        QueueEntry entry;
        std::memset(&entry, 0, sizeof(entry));
        entry.uniqueId = INT64_MAX - 1;  // after the kept one
        entry.priority = QUEUE_NORM_PRIORITY;
        entry.isPersistent = true;
        strncpy0(entry.embeddedType, "MSG_RAW|publish", sizeof(entry.embeddedType));
        char garbage[] = "not a stored message";
        entry.embeddedBlob.data = garbage;
        entry.embeddedBlob.dataLen = sizeof(garbage);
        raw->put(raw, &entry, &qex);
        EXPECT_STREQ(qex.errorCode, "") << qex.message;
        raw->shutdown(&raw, &qex);
    }
    std::unique_ptr<OfflineQueue> q = OfflineQueue::open(db.path(), 100, 1000000, &ex);
    ASSERT_TRUE(q) << ex.message;
    std::vector<StoredMessage> out;
    std::vector<int64_t> dropped;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(q->peek(10, &out, &ex, &dropped)) << ex.message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, "kept");
    EXPECT_EQ(dropped, (std::vector<int64_t>{INT64_MAX - 1}));
    EXPECT_EQ(q->size(), 1);
}

TEST(OfflineQueueStoreTest, OldestFirstAcrossAReopen) {
    TempDb db;
    QuelvarException ex;
    {
        std::unique_ptr<OfflineQueue> q = OfflineQueue::open(db.path(), 100, 1000000, &ex);
        ASSERT_TRUE(q) << ex.message;
        for (const char *c : {"1", "2", "3"}) ASSERT_TRUE(put(*q, c, &ex)) << ex.message;
        std::vector<StoredMessage> two;
        ASSERT_TRUE(q->peek(2, &two, &ex));
        ASSERT_EQ(two.size(), 2u);
        EXPECT_TRUE(q->remove(two[0].id, &ex));
    }
    std::unique_ptr<OfflineQueue> q = OfflineQueue::open(db.path(), 100, 1000000, &ex);
    ASSERT_TRUE(q) << ex.message;
    ASSERT_TRUE(put(*q, "4", &ex));
    EXPECT_EQ(peekContents(*q), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(q->size(), 3);
}

TEST(OfflineQueueStoreTest, FullQueueRefusesAndKeepsWhatIsStored) {
    TempDb db;
    QuelvarException ex;
    std::unique_ptr<OfflineQueue> byCount = OfflineQueue::open(db.path(), 3, 1000000, &ex);
    ASSERT_TRUE(byCount);
    for (const char *c : {"1", "2", "3"}) ASSERT_TRUE(put(*byCount, c, &ex));
    EXPECT_FALSE(put(*byCount, "4", &ex));
    EXPECT_STREQ(ex.errorCode, "resource.overflow");
    EXPECT_NE(std::strstr(ex.message, "resource.overflow.queue.entries"), nullptr) << ex.message;
    EXPECT_EQ(peekContents(*byCount), (std::vector<std::string>{"1", "2", "3"}));
    byCount.reset();

    TempDb db2;
    std::unique_ptr<OfflineQueue> byBytes = OfflineQueue::open(db2.path(), 100, 100, &ex);
    ASSERT_TRUE(byBytes);
    EXPECT_TRUE(put(*byBytes, std::string(150, 'x'), &ex));  // admitted while below the limit
    EXPECT_FALSE(put(*byBytes, "y", &ex));
    EXPECT_STREQ(ex.errorCode, "resource.overflow");
    EXPECT_EQ(byBytes->size(), 1);
}

TEST(OfflineQueueStoreTest, UnopenableFileIsAConfigurationError) {
    QuelvarException ex;
    EXPECT_FALSE(OfflineQueue::open("/nonexistent-dir/q.db", 10, 1000, &ex));
    EXPECT_STREQ(ex.errorCode, "user.configuration");
    EXPECT_NE(std::strstr(ex.message, "/nonexistent-dir/q.db"), nullptr) << ex.message;
    EXPECT_FALSE(OfflineQueue::open("", 10, 1000, &ex));
    EXPECT_STREQ(ex.errorCode, "user.configuration");
}

// ---- The fail-safe client with an offline queue ----

// Contents of the publish frames the broker received, in arrival order.
class PublishLog {
  public:
    explicit PublishLog(Broker &broker) {
        broker.setReplyHook([this](const qvbroker::Frame &f) -> std::optional<qvbroker::Reply> {
            if (f.type == 'I' && f.method == "publish") {
                const size_t at = f.payload.find("msg-");
                if (at != std::string::npos) {
                    std::lock_guard<std::mutex> lk(mutex_);
                    seen_.push_back(std::strtoull(f.payload.c_str() + at + 4, nullptr, 10));
                }
            }
            return std::nullopt;
        });
    }
    std::vector<unsigned long long> seen() {
        std::lock_guard<std::mutex> lk(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<unsigned long long> seen_;  // guarded by mutex_
};

std::string msg(unsigned long long n) {
    return "msg-" + std::to_string(n) + ";";
}

std::vector<std::pair<std::string, std::string>> offlineSettings(uint16_t port, const std::string &db,
                                                                 const char *maxEntries = "100000") {
    return {{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
            {"dispatch/connection/plugin/socket/port", std::to_string(port)},
            {"dispatch/connection/pingInterval", "200"},
            {"dispatch/connection/delay", "100"},
            {"dispatch/connection/offlineQueue", db},
            {"dispatch/connection/offlineQueueMaxEntries", maxEntries}};
}

// ---- A file that cannot be written ----

// Runs what() in a child process without root's right to write any file (the suite may run as
// root, whom a file's mode does not stop) and returns the text it made. Nothing but the test's
// own thread exists at the fork, so the child may call the library.
std::string runUnprivileged(const std::function<std::string()> &what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const uid_t nobody = 65534;
        const bool dropped = ::geteuid() != 0 ||
                             (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0);
        const std::string text = dropped ? what() : "could not give up root";
        for (size_t at = 0; at < text.size();) {
            const ssize_t w = ::write(fds[1], text.data() + at, text.size() - at);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return text;
}

std::string errorOf(const QuelvarException &ex) {
    return std::string(ex.errorCode) + " " + ex.message;
}

// SQLite opens a file it may not write without complaint (read-only), and a directory that refuses
// the rollback journal shows only at the first change; either way every put would fail later,
// even while logged in, so creation fails at once. The stored message stays in the file.
TEST(FailsafeOfflineTest, UnwritableFileFailsTheCreation) {
    struct Case {
        const char *what;
        mode_t dirMode;
        mode_t fileMode;
    };
    const Case cases[] = {
        {"a read-only file", 0777, 0444},
        {"a writable file in a read-only directory", 0555, 0666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char dirName[] = "/tmp/qv_unwritable_XXXXXX";
        ASSERT_NE(::mkdtemp(dirName), nullptr);
        const std::string dir = dirName;
        const std::string path = dir + "/offline.db";
        QuelvarException ex;
        {
            std::unique_ptr<OfflineQueue> q = OfflineQueue::open(path, 10, 100000, &ex);
            ASSERT_TRUE(q) << errorOf(ex);
            ASSERT_TRUE(put(*q, msg(1), &ex));
        }
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);

        const std::string seen = runUnprivileged([&] {
            QuelvarException openEx;
            std::unique_ptr<OfflineQueue> q = OfflineQueue::open(path, 10, 100000, &openEx);
            // Port 1: a connect that got as far as the network would fail otherwise.
            Client client(offlineSettings(1, path));
            const bool connected = client.connect();
            return std::string(q ? "opened" : errorOf(openEx)) + "\n" +
                   (connected ? "connected" : errorOf(client.ex));
        });
        const size_t split = seen.find('\n');
        ASSERT_NE(split, std::string::npos) << seen;
        const std::string store = seen.substr(0, split);
        const std::string connect = seen.substr(split + 1);
        for (const std::string &error : {store, connect}) {
            EXPECT_EQ(error.rfind("user.configuration ", 0), 0u) << error;
            EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
            EXPECT_NE(error.find(path), std::string::npos) << error;
        }

        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        {
            std::unique_ptr<OfflineQueue> q = OfflineQueue::open(path, 10, 100000, &ex);
            ASSERT_TRUE(q) << errorOf(ex);
            EXPECT_EQ(peekContents(*q), std::vector<std::string>{msg(1)});
        }
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
}

TEST(FailsafeOfflineTest, QueuedWhileOfflineAndSentFirstAfterTheLogin) {
    TempDb db;
    Broker broker;
    PublishLog log(broker);
    const uint16_t port = broker.start();
    broker.stop();
    Client c(offlineSettings(port, db.path()));
    EXPECT_FALSE(c.connect());  // polls from now on
    for (int i = 1; i <= 5; ++i) {
        QuelvarException ex;
        std::string rq;
        ASSERT_TRUE(c.publish("offline", msg(i), &ex, &rq)) << ex.errorCode << " " << ex.message;
        EXPECT_EQ(rq, "<qos><state id='OK' info='QUEUED'/></qos>");
    }
    // Only publish is kept; the other calls fail at once as before.
    QuelvarException ex;
    SubscribeKey *key = createQuelvarKey("<key oid='offline'/>");
    EXPECT_EQ(c.xa->subscribe(c.xa, key, nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_EQ(c.xa->get(c.xa, key, nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_EQ(c.xa->erase(c.xa, key, nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    EXPECT_EQ(c.xa->unSubscribe(c.xa, key, nullptr, &ex), nullptr);
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
    freeQuelvarKey(key);

    broker.restart();
    ASSERT_TRUE(c.states.waitFor(QVCONSTATE_LOGGEDINALIVE));
    ASSERT_TRUE(clienttest::waitUntil([&] { return log.seen().size() >= 5; }));
    // New publishes are queued behind the backlog until it is out, then go out directly.
    unsigned long long n = 6;
    bool direct = false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!direct && std::chrono::steady_clock::now() < end) {
        std::string rq;
        ASSERT_TRUE(c.publish("offline", msg(n++), &ex, &rq)) << ex.message;
        direct = rq.find("QUEUED") == std::string::npos;
        if (!direct) std::this_thread::sleep_for(20ms);  // slower than the flush, so it can end
    }
    ASSERT_TRUE(direct);
    std::vector<unsigned long long> expected;
    for (unsigned long long i = 1; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(log.seen(), expected);
    c.release();
    // Every message answered was removed.
    QuelvarException qex;
    std::unique_ptr<OfflineQueue> q = OfflineQueue::open(db.path(), 100, 1000000, &qex);
    ASSERT_TRUE(q) << qex.message;
    EXPECT_EQ(q->size(), 0);
}

// A publish whose answer is still out when the connection drops got no answer: the loss is this
// side's, so with a queue the message is stored and sent after the next login, and without one the
// error says it did not come from the broker.
TEST(FailsafeOfflineTest, PublishInFlightAtAConnectionLossIsQueued) {
    for (bool withQueue : {true, false}) {
        SCOPED_TRACE(withQueue ? "offline queue" : "no queue");
        TempDb db;
        Broker broker;
        PublishLog log(broker);
        const uint16_t port = broker.start();
        auto settings = offlineSettings(port, db.path());
        if (!withQueue) settings.erase(settings.begin() + 4, settings.end());
        Client c(settings);
        ASSERT_TRUE(c.connect()) << c.ex.message;
        broker.neverAnswer("publish", 1);
        auto call = std::async(std::launch::async, [&c] {
            QuelvarException ex;
            std::string rq;
            const bool ok = c.publish("inflight", msg(1), &ex, &rq);
            return std::make_tuple(ok, rq, ex);
        });
        ASSERT_TRUE(broker.waitFor(Counter::Publishes, 1));
        broker.closeAllConnections();
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        auto [ok, rq, ex] = call.get();
        if (withQueue) {
            ASSERT_TRUE(ok) << ex.errorCode << " " << ex.message;
            EXPECT_EQ(rq, "<qos><state id='OK' info='QUEUED'/></qos>");
            // Sent again after the next login, where the broker answers it.
            ASSERT_TRUE(clienttest::waitUntil([&] { return log.seen().size() >= 2; }, 30s));
            EXPECT_EQ(log.seen(), (std::vector<unsigned long long>{1, 1}));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(ex.errorCode, "communication.noConnection");
            EXPECT_EQ(ex.remote, 0) << ex.message;
        }
    }
}

TEST(FailsafeOfflineTest, FullQueueFailsThePublishWithOverflow) {
    TempDb db;
    Broker broker;
    const uint16_t port = broker.start();
    broker.stop();
    Client c(offlineSettings(port, db.path(), "2"));
    EXPECT_FALSE(c.connect());
    QuelvarException ex;
    EXPECT_TRUE(c.publish("offline", msg(1), &ex));
    EXPECT_TRUE(c.publish("offline", msg(2), &ex));
    EXPECT_FALSE(c.publish("offline", msg(3), &ex));
    EXPECT_STREQ(ex.errorCode, "resource.overflow");
    c.release();
    std::unique_ptr<OfflineQueue> q = OfflineQueue::open(db.path(), 100, 1000000, &ex);
    ASSERT_TRUE(q);
    EXPECT_EQ(peekContents(*q), (std::vector<std::string>{msg(1), msg(2)}));
}

TEST(FailsafeOfflineTest, UnopenableQueueMakesConnectAConfigurationError) {
    Broker broker;
    const uint16_t port = broker.start();
    Client c(offlineSettings(port, "/nonexistent-dir/offline.db"));
    EXPECT_FALSE(c.connect());
    EXPECT_STREQ(c.ex.errorCode, "user.configuration");
    EXPECT_EQ(broker.count(Counter::Connections), 0u);
}

TEST(FailsafeOfflineTest, NoQueueKeepsRefusingWhileOffline) {
    Broker broker;
    const uint16_t port = broker.start();
    broker.stop();
    Client c({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1"},
              {"dispatch/connection/plugin/socket/port", std::to_string(port)}});
    EXPECT_FALSE(c.connect());
    QuelvarException ex;
    EXPECT_FALSE(c.publish("offline", msg(1), &ex));
    EXPECT_STREQ(ex.errorCode, "communication.noConnection");
}

// ---- At least once across SIGKILL ----

// Published by the last process after the backlog; above every number of the killed ones.
constexpr unsigned long long kDrainMark = 1ULL << 60;

// The publishing process: run by the parent below through this very binary. It publishes
// msg-<n> for n = start, start + 1, ... and writes every n whose publish returned to fd 3.
TEST(OfflineQueueChild, Publish) {
    const char *db = std::getenv("QV_OFFLINE_CHILD_DB");
    if (db == nullptr) GTEST_SKIP() << "only run as the child of FailsafeOfflineKillTest";
    const uint16_t port = static_cast<uint16_t>(std::atoi(std::getenv("QV_OFFLINE_CHILD_PORT")));
    unsigned long long n = std::strtoull(std::getenv("QV_OFFLINE_CHILD_START"), nullptr, 10);
    const bool drainOnly = std::getenv("QV_OFFLINE_CHILD_DRAIN") != nullptr;
    auto settings = offlineSettings(port, db);
    settings.push_back({"dispatch/connection/plugin/socket/connectTimeout", "1000"});
    settings.push_back({"dispatch/connection/plugin/socket/responseTimeout", "5000"});
    Client c(settings);
    c.connect();  // with the broker down the client polls; publishes are queued meanwhile
    if (drainOnly) {
        // Stored messages go out oldest first, before any newer publish: once the broker has the
        // mark, the backlog is out. The parent waits for it and then ends this process.
        c.states.waitFor(QVCONSTATE_LOGGEDINALIVE, 1, 30s);
        QuelvarException ex;
        if (!c.publish("killed", msg(kDrainMark), &ex)) _exit(1);
        for (;;) ::pause();
    }
    for (;;) {
        QuelvarException ex;
        if (c.publish("killed", msg(n), &ex)) {
            const ssize_t w = ::write(3, &n, sizeof(n));
            (void)w;
        }
        ++n;
        std::this_thread::sleep_for(1ms);
    }
}

pid_t startChild(const std::string &db, uint16_t port, unsigned long long start, bool drain, int *ackFd) {
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls are made (the broker's threads may hold any lock at the fork).
    std::vector<std::string> env{"QV_OFFLINE_CHILD_DB=" + db, "QV_OFFLINE_CHILD_PORT=" + std::to_string(port),
                                 "QV_OFFLINE_CHILD_START=" + std::to_string(start)};
    if (drain) env.push_back("QV_OFFLINE_CHILD_DRAIN=1");
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QV_OFFLINE_", 11) != 0) env.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=OfflineQueueChild.Publish";
    char *argv[] = {&exe[0], &filter[0], nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 3);
        ::close(fds[0]);
        if (fds[1] != 3) ::close(fds[1]);
        ::execve(argv[0], argv, envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    *ackFd = fds[0];
    return pid;
}

std::vector<unsigned long long> readAcks(int fd) {
    std::vector<unsigned long long> acks;
    unsigned long long n;
    while (::read(fd, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) acks.push_back(n);
    ::close(fd);
    return acks;
}

// QV_OFFLINE_KILLS=30 makes the long run (bench/README); the suite itself kills a few times.
TEST(FailsafeOfflineKillTest, EveryReturnedPublishIsDeliveredAtLeastOnceInOrder) {
    const char *killsText = std::getenv("QV_OFFLINE_KILLS");
    const int kills = killsText != nullptr ? std::atoi(killsText) : 4;
    TempDb db;
    Broker broker;
    PublishLog log(broker);
    const uint16_t port = broker.start();
    std::mt19937 random(std::random_device{}());
    std::set<unsigned long long> acked;
    for (int k = 0; k < kills; ++k) {
        // Every other round the broker is away for part of the child's life, so the queue fills.
        const bool brokerAway = k % 2 == 1;
        int ackFd = -1;
        const pid_t pid = startChild(db.path(), port, 1000000ULL * (k + 1), false, &ackFd);
        ASSERT_GT(pid, 0);
        // The kill comes at a random moment of a child that publishes: a slow start (a loaded
        // machine, a sanitizer) must not leave a round without a single returned publish.
        struct pollfd started = {ackFd, POLLIN, 0};
        EXPECT_EQ(::poll(&started, 1, 60000), 1) << "the child returned no publish";
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        if (brokerAway) {
            broker.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
            broker.restart();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (unsigned long long n : readAcks(ackFd)) acked.insert(n);
    }
    // A last process with the same file sends what is left.
    int ackFd = -1;
    const pid_t pid = startChild(db.path(), port, 0, true, &ackFd);
    ASSERT_GT(pid, 0);
    const bool drained = broker.waitUntil(
        [&] {
            const std::vector<unsigned long long> sofar = log.seen();
            return std::find(sofar.begin(), sofar.end(), kDrainMark) != sofar.end();
        },
        60s);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    readAcks(ackFd);
    ASSERT_TRUE(drained) << "the last process did not send its backlog (status " << status << ")";

    std::vector<unsigned long long> seen = log.seen();
    seen.erase(std::remove(seen.begin(), seen.end(), kDrainMark), seen.end());
    std::set<unsigned long long> delivered(seen.begin(), seen.end());
    size_t lost = 0;
    for (unsigned long long n : acked) lost += delivered.count(n) == 0 ? 1 : 0;
    std::vector<unsigned long long> firsts;
    std::set<unsigned long long> once;
    for (unsigned long long n : seen)
        if (once.insert(n).second) firsts.push_back(n);
    std::printf("%d SIGKILLs: %zu publishes returned, %zu deliveries (%zu duplicates), %zu lost\n", kills,
                acked.size(), seen.size(), seen.size() - once.size(), lost);
    EXPECT_GT(acked.size(), 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end())) << "first deliveries out of order";
}

}  // namespace
