// SPDX-License-Identifier: Apache-2.0
#include "util/queue/QueueInterface.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/* ---- helpers shared by the suites ---- */

std::string makeTempDir() {
    // TMPDIR counts only when it is set and not empty; otherwise the directory is made under /tmp.
    // Callers get an empty string when the directory could not be made.
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/qvqueueXXXXXX";
    // mkdtemp writes the chosen name over the six trailing X characters, so it needs a writable
    // buffer with its own terminating zero rather than the string's read-only data.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    const char *dir = mkdtemp(buf.data());
    return dir != nullptr ? std::string(dir) : std::string();
}

// Builds the property record the suites start from. The default limits of 1000 entries and
// 10000000 bytes are far above what the tests using them store, so only tests that pass their own
// limits run into one.
QueueProperties makeProps(const std::string &dbName, const char *queueName = "q1", int32_t maxEntries = 1000,
                          int64_t maxBytes = 10000000, const char *prefix = "") {
    QueueProperties p;
    // Zeroing first leaves the fields not set below, such as logFp and userObject, null. Tests
    // that need them set them on the returned record.
    memset(&p, 0, sizeof p);
    strncpy0(p.dbName, dbName.c_str(), sizeof p.dbName);
    strncpy0(p.queueName, queueName, sizeof p.queueName);
    strncpy0(p.tablePrefix, prefix, sizeof p.tablePrefix);
    p.maxNumOfEntries = maxEntries;
    p.maxNumOfBytes = maxBytes;
    p.logLevel = QUELVAR_LOG_WARN;
    return p;
}

/* A direct connection to the queue file, to look at what really is stored. */
class SqlFile {
  public:
    // This opens read-write and creates a missing database, so looking at a path where no queue
    // was made shows an empty schema instead of failing.
    explicit SqlFile(const std::string &path) { sqlite3_open(path.c_str(), &db_); }
    // The destructor also ends a transaction left open through exec(), which releases its lock on
    // the file.
    ~SqlFile() { sqlite3_close(db_); }
    // Copying is ruled out because two objects holding the same handle would both close it.
    SqlFile(const SqlFile &) = delete;
    SqlFile &operator=(const SqlFile &) = delete;

    // Runs one statement and returns each row as text, so numbers are compared as strings such as
    // "3". A statement that does not compile is recorded as a test failure and gives no rows, and
    // the calling test goes on. Because cells are read as C strings, a blob with zero bytes would
    // come back cut; tests ask for length(blob) or typeof(blob) instead.
    std::vector<std::vector<std::string>> query(const std::string &sql) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite gives a null pointer for an SQL NULL, which may not be turned into a
                // std::string. The text is copied at once because the pointer lasts only until the
                // next step or the finalize.
                const unsigned char *t = sqlite3_column_text(stmt, i);
                row.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "NULL");
            }
            rows.push_back(row);
        }
        // The statement has to be finalized before the destructor runs, since sqlite3_close
        // refuses to close a connection that still has statements.
        sqlite3_finalize(stmt);
        return rows;
    }
    // Gives the first cell of the first row. The marker for an empty result cannot be mistaken for
    // a count or a type name, so a comparison with "0" fails when there was no row at all.
    std::string scalar(const std::string &sql) {
        auto rows = query(sql);
        return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
    }
    // Returns SQLite's own result code. The lock tests use it to open and end a transaction that
    // spans several calls on the queue.
    int exec(const std::string &sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  private:
    sqlite3 *db_ = nullptr;
};

// Keeps the order of the array, so comparing the result with a list checks the order of a peek as
// well as its content. A null array gives an empty list.
std::vector<int64_t> idsOf(const QueueEntryArr *arr) {
    std::vector<int64_t> ids;
    for (size_t i = 0; arr != nullptr && i < arr->len; ++i) ids.push_back(arr->queueEntryArr[i].uniqueId);
    return ids;
}

// Gives each test a directory and database file of its own, and one exception record that the
// helpers share. Queues opened through open() are shut down in TearDown unless the test hands them
// to forget() first; the bytes that entries point to live in the fixture until it is destroyed.
class SQLiteQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = makeTempDir();
        ASSERT_FALSE(dir_.empty());
        dbName_ = dir_ + "/queue.db";
        initializeExceptionStruct(&ex_);
    }
    void TearDown() override {
        // The loop takes references because shutdown() wants the address of the pointer and sets
        // it to null. Queues are closed before their directory is deleted.
        for (I_Queue *&q : queues_) {
            if (q != nullptr) q->shutdown(&q, &ex_);
        }
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* Opens a queue that the fixture shuts down at the end. */
    I_Queue *open(const QueueProperties &props) {
        // A null result is not registered, so tests that expect a refusal can use this helper too.
        // A queue that was created with an error in ex_, as on a locked file, is registered like
        // any other.
        I_Queue *q = createQueue(&props, &ex_);
        if (q != nullptr) queues_.push_back(q);
        return q;
    }
    I_Queue *open(const char *queueName = "q1", int32_t maxEntries = 1000, int64_t maxBytes = 10000000,
                  const char *prefix = "") {
        return open(makeProps(dbName_, queueName, maxEntries, maxBytes, prefix));
    }
    /* Forget a queue that the test has shut down or destroyed itself. */
    void forget(I_Queue *q) {
        // Must be called before the test's own shutdown() or destroy(): those set the test's
        // pointer to null, which would no longer match the slot, and TearDown would then shut down
        // a released queue.
        for (I_Queue *&slot : queues_) {
            if (slot == q) slot = nullptr;
        }
    }

    // Builds a persistent entry whose content is len copies of one letter chosen by the id: id 2
    // gives 'a' + 2, so fifty bytes for id 2 are fifty times 'c'. The entry only borrows its bytes
    // from contents_, so it can be passed to put() again later in the same test but must not be
    // given to freeQueueEntry().
    QueueEntry entry(int64_t id, int16_t prio, size_t len = 6, const char *type = "MSG_RAW") {
        contents_.emplace_back(len, static_cast<char>('a' + id % 26));
        QueueEntry e;
        memset(&e, 0, sizeof e);
        e.uniqueId = id;
        e.priority = prio;
        e.isPersistent = true;
        strncpy0(e.embeddedType, type, sizeof e.embeddedType);
        e.embeddedBlob.data = const_cast<char *>(contents_.back().data());
        e.embeddedBlob.dataLen = len;
        return e;
    }
    // Puts an entry that is expected to be accepted. A failing ASSERT here leaves only this
    // helper; the test goes on with its next line.
    void put(I_Queue *q, int64_t id, int16_t prio, size_t len = 6) {
        QueueEntry e = entry(id, prio, len);
        q->put(q, &e, &ex_);
        ASSERT_STREQ(ex_.errorCode, "") << ex_.message;
    }
    // The defaults of -1 mean no limit on entries and none on bytes. A null result is recorded as
    // a failure and then yields an empty list, so the caller's comparison still runs.
    std::vector<int64_t> peekIds(I_Queue *q, int32_t maxEntries = -1, int64_t maxBytes = -1) {
        QueueEntryArr *arr = q->peekWithSamePriority(q, maxEntries, maxBytes, &ex_);
        EXPECT_NE(arr, nullptr) << ex_.errorCode << " " << ex_.message;
        std::vector<int64_t> ids = idsOf(arr);
        freeQueueEntryArr(arr);
        return ids;
    }
    // Removal goes by uniqueId, so the other fields stay zero except the length. The 6 matches the
    // default length in put(), which keeps byte counts right in tests that use that default. The
    // return value is the number of entries the queue says it removed.
    int32_t removeIds(I_Queue *q, const std::vector<int64_t> &ids) {
        std::vector<QueueEntry> entries(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            memset(&entries[i], 0, sizeof entries[i]);
            entries[i].uniqueId = ids[i];
            entries[i].embeddedBlob.dataLen = 6;
        }
        // The array record points into the local vector, so it must not be passed to
        // freeQueueEntryArr().
        QueueEntryArr arr{entries.size(), entries.data()};
        return q->randomRemove(q, &arr, &ex_);
    }

    std::string dir_;
    std::string dbName_;
    ExceptionStruct ex_;
    // A null slot stands for a queue that forget() took out of TearDown's care.
    std::vector<I_Queue *> queues_;
    // A deque, because entries keep pointers into these strings. Appending to a deque leaves the
    // existing elements where they are, while a growing vector would move them and leave the
    // pointers of short strings dangling.
    std::deque<std::string> contents_;
};

/* ---- properties and creation ---- */

struct BadPropsCase {
    // Becomes the last part of the test's name, so it has to be unique in its list and may hold
    // only letters, digits and underscores.
    const char *name;
    const char *dbName;  // nullptr: the fixture's file
    const char *queueName;
    int32_t maxEntries;
    int64_t maxBytes;
};

class SQLiteQueueBadPropsTest : public SQLiteQueueTest, public ::testing::WithParamInterface<BadPropsCase> {};

// Each case spoils exactly one property and leaves the others valid, so a refusal can only come
// from that one. The same message is expected for all four.
TEST_P(SQLiteQueueBadPropsTest, CreateRefusesWithPropertiesMessage) {
    const BadPropsCase &c = GetParam();
    QueueProperties p =
        makeProps(c.dbName != nullptr ? c.dbName : dbName_, c.queueName, c.maxEntries, c.maxBytes);
    EXPECT_EQ(createQueue(&p, &ex_), nullptr);
    EXPECT_STREQ(ex_.errorCode, "user.illegalArgument");
    EXPECT_NE(
        strstr(ex_.message, "Please provide a proper initialized QueueProperties pointer to initialize()"),
        nullptr)
        << ex_.message;
    // The refusal has to come before a database file is created; a rejected record leaves nothing
    // on disk.
    EXPECT_FALSE(std::filesystem::exists(dbName_));
}

INSTANTIATE_TEST_SUITE_P(Cases, SQLiteQueueBadPropsTest,
                         ::testing::Values(BadPropsCase{"zeroEntries", nullptr, "q", 0, 100},
                                           BadPropsCase{"zeroBytes", nullptr, "q", 10, 0},
                                           BadPropsCase{"emptyDbName", "", "q", 10, 100},
                                           BadPropsCase{"emptyQueueName", nullptr, "", 10, 100}),
                         [](const auto &info) { return std::string(info.param.name); });

// A null record is told apart from a badly filled one: the code is the same as in the cases above,
// the message is not.
TEST_F(SQLiteQueueTest, CreateWithNullPropertiesFails) {
    EXPECT_EQ(createQueue(nullptr, &ex_), nullptr);
    EXPECT_STREQ(ex_.errorCode, "user.illegalArgument");
    EXPECT_NE(strstr(ex_.message, "Please provide a valid QueueProperties pointer to initialize()"), nullptr);
}

// Zero is refused at creation, but a negative limit passes and then blocks the queue. With a limit
// of -1 even a count of 0 is over it, so the first put fails.
TEST_F(SQLiteQueueTest, NegativeLimitsAreAcceptedButRefuseEveryPut) {
    I_Queue *q = open("q1", -1, 1000);
    ASSERT_NE(q, nullptr) << ex_.message;
    QueueEntry e = entry(1, 5);
    q->put(q, &e, &ex_);
    EXPECT_STREQ(ex_.errorCode, "resource.overflow.queue.entries");
    EXPECT_NE(strstr(ex_.message, "The maximum number of queue entries = -1 is exhausted"), nullptr);

    // The entry limit of 10 is not reached here, so the refusal must come from the byte check,
    // where 0 stored bytes already exceed -5. The same entry can be used again because the first
    // queue did not store it.
    I_Queue *qb = open("q2", 10, -5);
    ASSERT_NE(qb, nullptr) << ex_.message;
    qb->put(qb, &e, &ex_);
    EXPECT_STREQ(ex_.errorCode, "resource.overflow.queue.bytes");
    EXPECT_EQ(q->getNumOfEntries(q), 0);
    EXPECT_EQ(qb->getNumOfEntries(qb), 0);
}

struct PrefixCase {
    const char *name;
    const char *prefix;
    bool accepted;
};

class SQLiteQueuePrefixTest : public SQLiteQueueTest, public ::testing::WithParamInterface<PrefixCase> {};

// The prefix becomes part of a table name, and SQL has no bound parameters for names, so its
// characters must be checked before any statement is built from it.
TEST_P(SQLiteQueuePrefixTest, OnlyIdentifierPrefixesReachSql) {
    const PrefixCase &c = GetParam();
    I_Queue *q = open("q1", 100, 100000, c.prefix);
    SqlFile file(dbName_);
    if (c.accepted) {
        ASSERT_NE(q, nullptr) << ex_.message;
        EXPECT_STREQ(ex_.errorCode, "");
        put(q, 7, 1);
        // The table is the prefix followed by ENTRIES: "abc" gives abcENTRIES. Finding the row
        // there shows that the prefix was used and not dropped.
        EXPECT_EQ(file.scalar("SELECT count(*) FROM " + std::string(c.prefix) + "ENTRIES"), "1");
    } else {
        EXPECT_EQ(q, nullptr);
        EXPECT_STREQ(ex_.errorCode, "user.illegalArgument");
        EXPECT_NE(strstr(ex_.message, "Please provide a valid tablePrefix to initialize()"), nullptr)
            << ex_.message;
        // Opening the file here creates an empty database if the refused queue left none, so a
        // count of 0 covers both "no file" and "a file without tables".
        EXPECT_EQ(file.scalar("SELECT count(*) FROM sqlite_master"), "0");
    }
}

// The accepted cases mark the edges: nineteen characters is the longest prefix that leaves room
// for the terminator in the 20-byte field, and "sqlite" without the underscore gives
// sqliteENTRIES, which SQLite does not reserve. The refused cases each hold a character that
// cannot stand in a plain identifier at that place, or the reserved start.
INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteQueuePrefixTest,
    ::testing::Values(PrefixCase{"empty", "", true}, PrefixCase{"letters", "abc", true},
                      PrefixCase{"mixed", "Xb_42_", true}, PrefixCase{"underscoreFirst", "_p", true},
                      PrefixCase{"nineteen", "abcdefghijklmnopqrs", true},
                      PrefixCase{"injection", "x;DROP TABLE y;--", false}, PrefixCase{"quote", "a'b", false},
                      PrefixCase{"blank", "a b", false}, PrefixCase{"dash", "a-b", false},
                      PrefixCase{"digitFirst", "1abc", false}, PrefixCase{"nonAscii", "\xc3\xa4x", false},
                      PrefixCase{"dot", "main.x", false},
                      // Names starting with sqlite_ (in any case) are the engine's own.
                      PrefixCase{"reserved", "sqlite_", false}, PrefixCase{"reservedUpper", "SQLite_x", false},
                      PrefixCase{"almostReserved", "sqlite", true}),
    [](const auto &info) { return std::string(info.param.name); });

// The queue must not read past the field when the caller filled it completely. The twentieth
// letter, T, gives way to the terminator, so the table and its index both carry the prefix ending
// in S.
TEST_F(SQLiteQueueTest, PrefixWithoutTerminatorUsesNineteenCharacters) {
    QueueProperties p = makeProps(dbName_);
    memcpy(p.tablePrefix, "ABCDEFGHIJKLMNOPQRST", sizeof p.tablePrefix);  // all 20 bytes, no terminator
    I_Queue *q = open(p);
    ASSERT_NE(q, nullptr) << ex_.message;
    EXPECT_STREQ(q->getProperties(q)->tablePrefix, "ABCDEFGHIJKLMNOPQRS");
    SqlFile file(dbName_);
    EXPECT_EQ(file.scalar("SELECT count(*) FROM sqlite_master WHERE name='ABCDEFGHIJKLMNOPQRSENTRIES'"), "1");
    EXPECT_EQ(file.scalar("SELECT count(*) FROM sqlite_master WHERE name='ABCDEFGHIJKLMNOPQRSENTRIES_IDX'"),
              "1");
}

TEST_F(SQLiteQueueTest, PropertiesAreCopiedAndSecondInitializeIsRefused) {
    int marker = 0;
    QueueProperties p = makeProps(dbName_, "q1", 12, 3456);
    p.userObject = &marker;
    I_Queue *q = open(p);
    ASSERT_NE(q, nullptr);
    memset(&p, 0, sizeof p);  // the queue must not depend on the caller's record
    const QueueProperties *own = q->getProperties(q);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own->dbName, dbName_.c_str());
    EXPECT_STREQ(own->queueName, "q1");
    EXPECT_EQ(q->userObject, &marker);
    EXPECT_EQ(q->getMaxNumOfEntries(q), 12);
    EXPECT_EQ(q->getMaxNumOfBytes(q), 3456);
    EXPECT_TRUE(q->isInitialized);

    // A second initialize() on a live queue has to be turned down before it touches the new path.
    // Otherwise the open connection and its counts would be replaced under the caller.
    QueueProperties again = makeProps(dir_ + "/other.db");
    EXPECT_FALSE(q->initialize(q, &again, &ex_));
    EXPECT_STREQ(ex_.errorCode, "user.illegalArgument");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/other.db"));
    put(q, 1, 1);  // still open on the first file
    EXPECT_EQ(q->getNumOfEntries(q), 1);
}

/* ---- peek ---- */

TEST_F(SQLiteQueueTest, PeekOnEmptyQueueGivesEmptyArray) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    // An empty queue is no error: the result is a real array of length 0 that the caller still
    // frees. Null is what a peek gives when the database is closed or locked.
    QueueEntryArr *arr = q->peekWithSamePriority(q, -1, -1, &ex_);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->len, 0u);
    EXPECT_STREQ(ex_.errorCode, "");
    freeQueueEntryArr(arr);
    EXPECT_TRUE(q->empty(q));
    EXPECT_EQ(q->getNumOfBytes(q), 0);
}

// The ids go in as 30, 20, 10 with priorities 5, 9, 9. A peek returns just the highest priority
// present, sorted by id and not by time of arrival, so 10 comes before 20; entry 30 shows up only
// once both are removed. Of the 18 bytes stored, 12 leave with them and 6 remain.
TEST_F(SQLiteQueueTest, PeekReturnsHighestPriorityInAscendingIdThenTheNext) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    put(q, 30, 5);
    put(q, 20, 9);
    put(q, 10, 9);
    EXPECT_EQ(peekIds(q), (std::vector<int64_t>{10, 20}));
    EXPECT_EQ(q->getNumOfEntries(q), 3);  // peek removes nothing
    EXPECT_EQ(removeIds(q, {10, 20}), 2);
    EXPECT_EQ(peekIds(q), (std::vector<int64_t>{30}));
    EXPECT_EQ(q->getNumOfEntries(q), 1);
    EXPECT_EQ(q->getNumOfBytes(q), 6);
}

TEST_F(SQLiteQueueTest, PeekedEntryCarriesAllFields) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    // All 256 byte values plus three zeros at the end make 259 bytes. Any step that treated the
    // content as a C string would cut it at the first byte already.
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    binary += std::string(3, '\0');
    QueueEntry e = entry(4711, -3, 0, "123456789012345678901234567890");  // type longer than 27
    e.embeddedBlob.data = const_cast<char *>(binary.data());
    e.embeddedBlob.dataLen = binary.size();
    e.isPersistent = false;
    // Set to a value that differs from the content length, to show where it goes: it is not stored
    // with the row, so the peeked entry reports 0.
    e.sizeInBytes = 1;
    q->put(q, &e, &ex_);
    ASSERT_STREQ(ex_.errorCode, "") << ex_.message;

    QueueEntryArr *arr = q->peekWithSamePriority(q, -1, -1, &ex_);
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->len, 1u);
    const QueueEntry &got = arr->queueEntryArr[0];
    EXPECT_EQ(got.uniqueId, 4711);
    EXPECT_EQ(got.priority, -3);
    EXPECT_FALSE(got.isPersistent);
    EXPECT_EQ(got.sizeInBytes, 0);
    EXPECT_STREQ(got.embeddedType, "123456789012345678901234567");
    ASSERT_EQ(got.embeddedBlob.dataLen, binary.size());
    EXPECT_EQ(std::string(got.embeddedBlob.data, got.embeddedBlob.dataLen), binary);
    EXPECT_EQ(got.embeddedBlob.data[got.embeddedBlob.dataLen], 0);  // kept zero byte behind the data
    freeQueueEntryArr(arr);

    // Looks at the row behind the queue's back. byteSize holds the content length of 259 and not
    // the sizeInBytes of 1, isPersistent is kept as 'F', and the entry's type is stored in the
    // flag column, cut from 30 to 27 characters.
    SqlFile file(dbName_);
    auto rows =
        file.query("SELECT typeof(blob), length(blob), byteSize, durable, flag, typeof(dataId) FROM ENTRIES");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"blob", std::to_string(binary.size()), std::to_string(binary.size()),
                                        "F", "123456789012345678901234567", "integer"}));
}

TEST_F(SQLiteQueueTest, EmptyContentRoundTrips) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    QueueEntry e = entry(1, 1, 0);
    // A null pointer is allowed only together with length 0; with a length above 0 put() refuses
    // it, as the missingData case shows.
    e.embeddedBlob.data = nullptr;
    q->put(q, &e, &ex_);
    ASSERT_STREQ(ex_.errorCode, "") << ex_.message;
    QueueEntryArr *arr = q->peekWithSamePriority(q, -1, -1, &ex_);
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->len, 1u);
    EXPECT_EQ(arr->queueEntryArr[0].embeddedBlob.dataLen, 0u);
    ASSERT_NE(arr->queueEntryArr[0].embeddedBlob.data, nullptr);
    EXPECT_EQ(arr->queueEntryArr[0].embeddedBlob.data[0], 0);
    freeQueueEntryArr(arr);
    SqlFile file(dbName_);
    // SQLite stores NULL when a null pointer is bound as a blob, so the queue has to bind an empty
    // blob explicitly for this to hold.
    EXPECT_EQ(file.scalar("SELECT typeof(blob) FROM ENTRIES"), "blob");
}

struct PeekLimitCase {
    const char *name;
    int32_t maxEntries;
    int64_t maxBytes;
    // How many entries are expected, counted from id 1 upwards.
    size_t expected;
};

class SQLiteQueuePeekLimitTest : public SQLiteQueueTest,
                                 public ::testing::WithParamInterface<PeekLimitCase> {};

// Five entries of 6 bytes share the top priority. The byte limit is tested after an entry has been
// added, so the entry that reaches the limit is still part of the result.
TEST_P(SQLiteQueuePeekLimitTest, StopsAtTheEntryThatReachesALimit) {
    const PeekLimitCase &c = GetParam();
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    for (int64_t id = 1; id <= 5; ++id) put(q, id, 3, 6);
    put(q, 99, 1, 6);  // lower priority: never in the same peek
    QueueEntryArr *arr = q->peekWithSamePriority(q, c.maxEntries, c.maxBytes, &ex_);
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(ex_.errorCode, "");
    std::vector<int64_t> expected;
    for (size_t i = 1; i <= c.expected; ++i) expected.push_back(static_cast<int64_t>(i));
    EXPECT_EQ(idsOf(arr), expected);
    freeQueueEntryArr(arr);
}

// With a limit of 10 bytes, the first entry makes 6 and the peek goes on, the second makes 12 and
// ends it, so two are returned. For the same reason a byte limit of 0 still gives one entry,
// whereas an entry limit of 0 gives none. Only -1 means unlimited; another negative number such as
// -7 counts as already reached after the first entry.
INSTANTIATE_TEST_SUITE_P(Cases, SQLiteQueuePeekLimitTest,
                         ::testing::Values(PeekLimitCase{"unlimited", -1, -1, 5},
                                           PeekLimitCase{"zeroEntries", 0, -1, 0},
                                           PeekLimitCase{"zeroBytes", -1, 0, 1},
                                           PeekLimitCase{"tenBytesOverSixByteEntries", -1, 10, 2},
                                           PeekLimitCase{"twoEntries", 2, -1, 2},
                                           PeekLimitCase{"moreThanStored", 50, 1000, 5},
                                           PeekLimitCase{"negativeEntriesStopsAfterOne", -7, -1, 1},
                                           PeekLimitCase{"negativeBytesStopsAfterOne", -1, -7, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

/* Rows that the queue did not write itself, as another program or an older layout may leave them. */
struct OddRowCase {
    const char *name;
    const char *values;  // the VALUES list of an insert into ENTRIES
    // An empty code means the peek succeeds, and only then are the two fields below compared.
    const char *errorCode;
    int16_t priority;
    size_t dataLen;
};

class SQLiteQueueOddRowTest : public SQLiteQueueTest, public ::testing::WithParamInterface<OddRowCase> {};

TEST_P(SQLiteQueueOddRowTest, PeekCopesWithRowsItDidNotWrite) {
    const OddRowCase &c = GetParam();
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    {
        // The inner block closes this connection before the queue reads, so the peek sees a
        // committed row and no foreign lock.
        SqlFile file(dbName_);
        ASSERT_EQ(file.exec(std::string("INSERT INTO ENTRIES VALUES ") + c.values), SQLITE_OK);
    }
    QueueEntryArr *arr = q->peekWithSamePriority(q, -1, -1, &ex_);
    ASSERT_NE(arr, nullptr);
    EXPECT_STREQ(ex_.errorCode, c.errorCode) << ex_.message;
    // An id that cannot be parsed gives an error together with an empty array, not a null one.
    // Callers therefore have to look at the exception record as well, and free the array in both
    // cases.
    if (c.errorCode[0] != 0) {
        EXPECT_EQ(arr->len, 0u);
        EXPECT_NE(strstr(ex_.message, "Can't parse pazValue[0] 'abc' col=dataId to uniqueId"), nullptr)
            << ex_.message;
    } else {
        ASSERT_EQ(arr->len, 1u);
        EXPECT_EQ(arr->queueEntryArr[0].priority, c.priority);
        EXPECT_EQ(arr->queueEntryArr[0].embeddedBlob.dataLen, c.dataLen);
    }
    freeQueueEntryArr(arr);
}

// SQLite lets a column hold a value of another type, so such rows can exist. A bad id is an error,
// because the entry could not be removed again by id, while a bad priority falls back to 4. The
// real content length wins over byteSize: 3 bytes with a byteSize of 10 give 3. Text is taken as
// its bytes, and NULL as length 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteQueueOddRowTest,
    ::testing::Values(
        OddRowCase{"idNotANumber", "('abc', 'q1', 3, 'MSG', 'T', 2, x'0102')", "resource.db.unknown", 0, 0},
        OddRowCase{"prioNotANumber", "(7, 'q1', 'high', 'MSG', 'T', 2, x'0102')", "", 4, 2},
        OddRowCase{"contentShorterThanByteSize", "(7, 'q1', 3, 'MSG', 'F', 10, x'010203')", "", 3, 3},
        OddRowCase{"contentAsText", "(7, 'q1', 3, 'MSG', 'F', 5, 'hello')", "", 3, 5},
        OddRowCase{"contentNull", "(7, 'q1', 3, 'MSG', 'F', 0, NULL)", "", 3, 0}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- put ---- */

struct BadEntryCase {
    const char *name;
    int what;  // 0 null entry, 1 id 0, 2 empty type, 3 data missing
    const char *message;
};

class SQLiteQueueBadEntryTest : public SQLiteQueueTest, public ::testing::WithParamInterface<BadEntryCase> {};

TEST_P(SQLiteQueueBadEntryTest, PutRefusesAndStoresNothing) {
    const BadEntryCase &c = GetParam();
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    // Starts from an entry that put() would accept and spoils one part of it, so the expected
    // message must name that part.
    QueueEntry e = entry(5, 1);
    if (c.what == 1) e.uniqueId = 0;
    if (c.what == 2) e.embeddedType[0] = 0;
    if (c.what == 3) e.embeddedBlob.data = nullptr;
    q->put(q, c.what == 0 ? nullptr : &e, &ex_);
    EXPECT_STREQ(ex_.errorCode, "user.illegalArgument");
    EXPECT_NE(strstr(ex_.message, c.message), nullptr) << ex_.message;
    EXPECT_EQ(q->getNumOfEntries(q), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SQLiteQueueBadEntryTest,
    ::testing::Values(
        BadEntryCase{"nullEntry", 0, "Please provide a valid queueEntry pointer to function put()"},
        BadEntryCase{"zeroId", 1, "Please provide a valid queueEntry->uniqueId to function put()"},
        BadEntryCase{"emptyType", 2, "Please provide a valid queueEntry->embeddedType to function put()"},
        BadEntryCase{"missingData", 3, "Please provide a valid queueEntry->embeddedBlob to function put()"}),
    [](const auto &info) { return std::string(info.param.name); });

// With a limit of 3 the fourth put finds three entries and is refused. The count in the file is
// compared too, since getNumOfEntries() answers from a cache that could differ from the table.
TEST_F(SQLiteQueueTest, EntryLimitRefusesTheNextPut) {
    I_Queue *q = open("q1", 3, 100000);
    ASSERT_NE(q, nullptr);
    for (int64_t id = 1; id <= 3; ++id) put(q, id, 1);
    QueueEntry e = entry(4, 1);
    q->put(q, &e, &ex_);
    EXPECT_STREQ(ex_.errorCode, "resource.overflow.queue.entries");
    EXPECT_NE(strstr(ex_.message, "The maximum number of queue entries = 3 is exhausted"), nullptr);
    EXPECT_EQ(q->getNumOfEntries(q), 3);
    SqlFile file(dbName_);
    EXPECT_EQ(file.scalar("SELECT count(*) FROM ENTRIES"), "3");
}

TEST_F(SQLiteQueueTest, ByteLimitIsCheckedBeforeTheEntry) {
    I_Queue *q = open("q1", 100, 100);
    ASSERT_NE(q, nullptr);
    put(q, 1, 1, 90);
    put(q, 2, 1, 50);  // 90 < 100: admitted, 140 stored
    EXPECT_EQ(q->getNumOfBytes(q), 140);
    // Only what is already stored is compared with the limit, not the size of the new entry. At
    // 140 of 100 bytes even a single byte more is refused, while the put before it was allowed to
    // go over the limit.
    QueueEntry e = entry(3, 1, 1);
    q->put(q, &e, &ex_);
    EXPECT_STREQ(ex_.errorCode, "resource.overflow.queue.bytes");
    EXPECT_NE(strstr(ex_.message, "The maximum queue size of 100 bytes is exhausted"), nullptr);
    EXPECT_EQ(q->getNumOfEntries(q), 2);
}

// An entry is identified by its id together with the queue name. Repeating id 5 in one queue is
// silently accepted, and the cached counts must not grow; the same id in the other queue is a
// separate row, which makes two in the table.
TEST_F(SQLiteQueueTest, DuplicateIdIsStoredOncePerQueue) {
    I_Queue *a = open("qa");
    I_Queue *b = open("qb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    put(a, 5, 1);
    put(a, 5, 1);  // no error, nothing more stored
    put(b, 5, 1);
    EXPECT_EQ(a->getNumOfEntries(a), 1);
    EXPECT_EQ(a->getNumOfBytes(a), 6);
    EXPECT_EQ(b->getNumOfEntries(b), 1);
    SqlFile file(dbName_);
    EXPECT_EQ(file.scalar("SELECT count(*) FROM ENTRIES WHERE dataId=5"), "2");
}

TEST_F(SQLiteQueueTest, SizeInBytesCountsUntilARecount) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    QueueEntry e = entry(1, 1, 10);
    // When sizeInBytes is set it is counted instead of the content length, so the two puts add up
    // to 1000 + 10 = 1010. The value is not in the table, so a recount can only sum the byteSize
    // column: after entry 2 is gone, 10 is left for entry 1.
    e.sizeInBytes = 1000;
    q->put(q, &e, &ex_);
    ASSERT_STREQ(ex_.errorCode, "");
    put(q, 2, 1, 10);
    EXPECT_EQ(q->getNumOfBytes(q), 1010);
    EXPECT_EQ(removeIds(q, {2, 777}), 1);  // 777 is not stored: recount from byteSize
    EXPECT_EQ(q->getNumOfBytes(q), 10);
    EXPECT_EQ(q->getNumOfEntries(q), 1);
}

// Both the queue name and the entry type hold a quote that would end an SQL string literal. The
// name is used by put, peek and remove alike, so all three are covered, and the table must still
// exist at the end.
TEST_F(SQLiteQueueTest, ValuesReachSqlOnlyAsBoundParameters) {
    const char *name = "q'); DROP TABLE ENTRIES;--";
    I_Queue *q = open(name);
    ASSERT_NE(q, nullptr) << ex_.message;
    QueueEntry e = entry(1, 1, 4, "x'); DELETE FROM ENTRIES;--");
    q->put(q, &e, &ex_);
    ASSERT_STREQ(ex_.errorCode, "") << ex_.message;
    EXPECT_EQ(peekIds(q), (std::vector<int64_t>{1}));
    EXPECT_EQ(removeIds(q, {1}), 1);
    SqlFile file(dbName_);
    EXPECT_EQ(file.scalar("SELECT count(*) FROM sqlite_master WHERE name='ENTRIES'"), "1");
}

/* ---- remove and clear ---- */

TEST_F(SQLiteQueueTest, RandomRemoveCountsWhatItRemoved) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    for (int64_t id = 1; id <= 3; ++id) put(q, id, 1);
    // An id that is not stored is no error; it just does not count, so three requested ids give 2.
    EXPECT_EQ(removeIds(q, {1, 99, 3}), 2);
    EXPECT_STREQ(ex_.errorCode, "");
    EXPECT_EQ(q->getNumOfEntries(q), 1);
    EXPECT_EQ(peekIds(q), (std::vector<int64_t>{2}));

    // A null array and an array of length 0 both mean there is nothing to do, and neither changes
    // the queue.
    EXPECT_EQ(q->randomRemove(q, nullptr, &ex_), 0);
    QueueEntryArr empty{0, nullptr};
    EXPECT_EQ(q->randomRemove(q, &empty, &ex_), 0);
    EXPECT_EQ(q->getNumOfEntries(q), 1);
}

// Each object keeps its own cached counts, even when two are open on the same queue name. Here the
// first object removes three rows it never counted; its counts must end at 0 and not at -3, so
// that the next put is counted as 1.
TEST_F(SQLiteQueueTest, RemovingWhatAnotherObjectOfTheQueuePutKeepsCountsSane) {
    I_Queue *a = open("same");
    I_Queue *b = open("same");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int64_t id = 1; id <= 3; ++id) put(b, id, 1);
    EXPECT_EQ(a->getNumOfEntries(a), 0);  // a's cache does not see b's rows yet
    EXPECT_EQ(peekIds(a), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(removeIds(a, {1, 2, 3}), 3);
    EXPECT_EQ(a->getNumOfEntries(a), 0);
    EXPECT_EQ(a->getNumOfBytes(a), 0);
    put(a, 4, 1);
    EXPECT_EQ(a->getNumOfEntries(a), 1);
}

TEST_F(SQLiteQueueTest, TwoQueuesShareFileAndTable) {
    I_Queue *a = open("qa");
    I_Queue *b = open("qb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    put(a, 1, 5);
    put(a, 2, 5);
    put(b, 1, 7);
    put(b, 3, 2);
    // The peek of the second queue shows only id 1, because its id 3 has the lower priority of 2.
    // Both queues hold an id 1, so the removal below has to match the queue name as well as the
    // id.
    EXPECT_EQ(peekIds(a), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(peekIds(b), (std::vector<int64_t>{1}));
    EXPECT_EQ(removeIds(a, {1}), 1);  // b's entry 1 stays
    EXPECT_EQ(peekIds(b), (std::vector<int64_t>{1}));

    EXPECT_TRUE(a->clear(a, &ex_));
    EXPECT_EQ(a->getNumOfEntries(a), 0);
    EXPECT_TRUE(a->empty(a));
    EXPECT_EQ(b->getNumOfEntries(b), 2);  // clear leaves the other queue's rows
    EXPECT_EQ(peekIds(b), (std::vector<int64_t>{1}));
    SqlFile file(dbName_);
    EXPECT_EQ(file.scalar("SELECT count(*) FROM ENTRIES"), "2");
}

TEST_F(SQLiteQueueTest, ReopenFindsTheRowsOfItsQueueOnly) {
    {
        I_Queue *a = open("qa");
        I_Queue *b = open("qb");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        put(a, 1, 3, 100);
        put(a, 2, 8, 50);
        put(b, 1, 1, 7);
        // Both queues are taken from the fixture first, since the shutdown calls set the local
        // pointers to null.
        forget(a);
        forget(b);
        a->shutdown(&a, &ex_);
        EXPECT_EQ(a, nullptr);
        b->shutdown(&b, &ex_);
    }
    I_Queue *a = open("qa");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(ex_.errorCode, "");
    // The new object starts its counts from the file: two entries with 100 + 50 bytes. The 7 bytes
    // of the other queue must not be included.
    EXPECT_EQ(a->getNumOfEntries(a), 2);
    EXPECT_EQ(a->getNumOfBytes(a), 150);
    QueueEntryArr *arr = a->peekWithSamePriority(a, -1, -1, &ex_);
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->len, 1u);
    EXPECT_EQ(arr->queueEntryArr[0].uniqueId, 2);
    EXPECT_EQ(
        std::string(arr->queueEntryArr[0].embeddedBlob.data, arr->queueEntryArr[0].embeddedBlob.dataLen),
        std::string(50, 'c'));
    freeQueueEntryArr(arr);
}

/* ---- lifecycle ---- */

TEST_F(SQLiteQueueTest, ShutdownClearsThePointerAndASecondShutdownIsReported) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    forget(q);
    q->shutdown(&q, &ex_);
    EXPECT_EQ(q, nullptr);
    EXPECT_STREQ(ex_.errorCode, "");
    // Shutting down keeps the data; only destroy() deletes the file.
    EXPECT_TRUE(std::filesystem::exists(dbName_));

    // The operations are function pointers inside the queue object, so a live queue is needed to
    // call shutdown() with a bad argument. A pointer to a null queue and a null pointer itself are
    // both reported.
    I_Queue *other = open("q2");
    ASSERT_NE(other, nullptr);
    I_Queue *none = nullptr;
    other->shutdown(&none, &ex_);
    EXPECT_STREQ(ex_.errorCode, "user.illegalArgument");
    EXPECT_NE(strstr(ex_.message, "Please provide a valid I_Queue pointer to shutdown()"), nullptr);
    other->shutdown(nullptr, &ex_);
    EXPECT_STREQ(ex_.errorCode, "user.illegalArgument");
}

// The other operations do nothing when no exception record is given. Shutdown is the exception: it
// must still release the queue, or the caller would have no way left to do so.
TEST_F(SQLiteQueueTest, ShutdownWithoutExceptionRecordStillFrees) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    forget(q);
    q->shutdown(&q, nullptr);
    EXPECT_EQ(q, nullptr);  // ASan's leak check confirms the release
}

// The file is shared, so destroying one queue also takes the rows of the other. The second object
// still has the deleted file open and has to be shut down as usual; a queue opened afterwards
// starts on a new, empty file.
TEST_F(SQLiteQueueTest, DestroyRemovesTheFileForEveryQueueInIt) {
    I_Queue *a = open("qa");
    I_Queue *b = open("qb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    put(a, 1, 1);
    put(b, 2, 1);
    forget(a);
    EXPECT_TRUE(a->destroy(&a, &ex_));
    EXPECT_EQ(a, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dbName_));
    forget(b);
    b->shutdown(&b, &ex_);

    I_Queue *fresh = open("qb");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->getNumOfEntries(fresh), 0);
}

TEST_F(SQLiteQueueTest, DestroyOfAVanishedFileReportsAndStillFrees) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    forget(q);
    // Deleting the file by hand makes the delete inside destroy() fail with errno 2, no such file.
    // The object is released all the same and the pointer set to null, so a caller must not try
    // again after false.
    ASSERT_EQ(unlink(dbName_.c_str()), 0);
    EXPECT_FALSE(q->destroy(&q, &ex_));
    EXPECT_EQ(q, nullptr);
    EXPECT_STREQ(ex_.errorCode, "resource.db.unknown");
    EXPECT_NE(strstr(ex_.message, "destroy() ERROR: Can't destroy database"), nullptr);
    EXPECT_NE(strstr(ex_.message, "errno=2."), nullptr) << ex_.message;
}

/* ---- the guard ---- */

TEST_F(SQLiteQueueTest, NullQueueIsReportedByEveryOperation) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    QueueEntry e = entry(1, 1);
    QueueEntryArr arr{1, &e};
    struct Case {
        const char *message;
        std::function<void()> call;
    };
    // The calls go through a live queue's function pointers while the queue argument is null, so
    // each function has to check its first argument before using it.
    const Case cases[] = {
        {"Please provide a valid I_Queue pointer to put()", [&] { q->put(nullptr, &e, &ex_); }},
        {"Please provide a valid I_Queue pointer to peekWithSamePrio()",
         [&] { EXPECT_EQ(q->peekWithSamePriority(nullptr, -1, -1, &ex_), nullptr); }},
        {"Please provide a valid I_Queue pointer to randomRemove()",
         [&] { EXPECT_EQ(q->randomRemove(nullptr, &arr, &ex_), 0); }},
        {"Please provide a valid I_Queue pointer to clear()", [&] { EXPECT_FALSE(q->clear(nullptr, &ex_)); }},
        {"Please provide a valid I_Queue pointer to destroy()",
         [&] { EXPECT_FALSE(q->destroy(nullptr, &ex_)); }},
        {"Please provide a valid I_Queue pointer to initialize()",
         [&] { EXPECT_FALSE(q->initialize(nullptr, q->getProperties(q), &ex_)); }},
    };
    for (const Case &c : cases) {
        // Clears the record so that each call has to report its own error; a silent call would
        // otherwise pass the code check on what the call before it left.
        initializeExceptionStruct(&ex_);
        c.call();
        EXPECT_STREQ(ex_.errorCode, "user.illegalArgument") << c.message;
        EXPECT_NE(strstr(ex_.message, c.message), nullptr) << ex_.message;
    }
    // The getters take no exception record, so they signal a null queue by value: -1 for numbers,
    // null for the properties, and "empty" for empty().
    EXPECT_EQ(q->getNumOfEntries(nullptr), -1);
    EXPECT_EQ(q->getNumOfBytes(nullptr), -1);
    EXPECT_EQ(q->getMaxNumOfEntries(nullptr), -1);
    EXPECT_EQ(q->getMaxNumOfBytes(nullptr), -1);
    EXPECT_EQ(q->getProperties(nullptr), nullptr);
    EXPECT_TRUE(q->empty(nullptr));
    EXPECT_EQ(q->getNumOfEntries(q), 0);
}

// Without a record an error could not be reported, so the operations refuse to act at all. The
// count of 0 shows that the put with a valid entry stored nothing.
TEST_F(SQLiteQueueTest, MissingExceptionRecordDoesNothing) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    QueueEntry e = entry(1, 1);
    q->put(q, &e, nullptr);
    EXPECT_EQ(q->peekWithSamePriority(q, -1, -1, nullptr), nullptr);
    EXPECT_FALSE(q->clear(q, nullptr));
    EXPECT_EQ(q->getNumOfEntries(q), 0);
    q->put(nullptr, &e, nullptr);  // printed, no crash
}

TEST_F(SQLiteQueueTest, ClosedDatabaseIsUnavailable) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    // Clearing the flag by hand puts the queue into the state of having no connection. It is set
    // back at the end so that TearDown shuts down the queue as it was opened.
    q->isInitialized = false;
    QueueEntry e = entry(1, 1);
    q->put(q, &e, &ex_);
    EXPECT_STREQ(ex_.errorCode, "resource.db.unavailable");
    EXPECT_NE(strstr(ex_.message, "Not connected to database, put() failed"), nullptr);
    EXPECT_EQ(q->peekWithSamePriority(q, -1, -1, &ex_), nullptr);
    EXPECT_STREQ(ex_.errorCode, "resource.db.unavailable");
    q->isInitialized = true;
}

/* ---- files that are not usable, and contention ---- */

TEST_F(SQLiteQueueTest, UnusableFilesGiveAnErrorNotAQueue) {
    // Four paths that cannot become a queue: a directory, a file of random bytes, a file with the
    // header of the older SQLite 2 format, and a file in a directory that does not exist.
    ASSERT_EQ(mkdir((dir_ + "/adir").c_str(), 0700), 0);
    {
        std::ofstream junk(dir_ + "/junk.db", std::ios::binary);
        // The fixed seed makes the junk the same in every run.
        std::mt19937 rng(7);
        for (int i = 0; i < 8192; ++i) junk.put(static_cast<char>(rng()));
    }
    {
        std::ofstream old(dir_ + "/old.db", std::ios::binary);
        old << "** This file contains an SQLite 2.1 database **";
        old << std::string(2000, '\0');
    }
    const std::string paths[] = {dir_ + "/adir", dir_ + "/junk.db", dir_ + "/old.db", dir_ + "/missing/x.db"};
    for (const std::string &path : paths) {
        initializeExceptionStruct(&ex_);
        QueueProperties p = makeProps(path);
        I_Queue *q = createQueue(&p, &ex_);
        EXPECT_EQ(q, nullptr) << path;
        if (q != nullptr) q->shutdown(&q, &ex_);
        EXPECT_STREQ(ex_.errorCode, "resource.db.unavailable") << path;
        EXPECT_NE(strstr(ex_.message, "Creating SQLiteQueue"), nullptr) << ex_.message;
    }
    // A file that is not a database must be neither overwritten nor cut, as it may belong to
    // something else.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/junk.db"), 8192u);  // left as it was
}

// Counts matches by moving on one character at a time, so overlapping ones count too: "aa" occurs
// twice in "aaa". The tests use it to see that SQLite's error text is not repeated within one
// message.
size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A second connection takes the exclusive lock, so the queue's calls wait for a while and then
// give up. Each must report the block and leave the cached count unchanged, and a peek gives null
// here rather than an empty array.
TEST_F(SQLiteQueueTest, LockedFileIsWaitedForThenReportedAsBlocked) {
    I_Queue *q = open();
    ASSERT_NE(q, nullptr);
    put(q, 1, 1);
    SqlFile locker(dbName_);
    ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), SQLITE_OK);

    QueueEntry e = entry(2, 1);
    q->put(q, &e, &ex_);
    EXPECT_STREQ(ex_.errorCode, "resource.db.block") << ex_.message;
    EXPECT_EQ(occurrences(ex_.message, "database is locked"), 1u) << ex_.message;
    EXPECT_EQ(q->getNumOfEntries(q), 1);
    EXPECT_EQ(q->peekWithSamePriority(q, -1, -1, &ex_), nullptr);
    EXPECT_STREQ(ex_.errorCode, "resource.db.block");
    EXPECT_EQ(removeIds(q, {1}), 0);
    EXPECT_STREQ(ex_.errorCode, "resource.db.block");

    /* A lock that ends within the wait is simply waited out. */
    std::thread release([&] {
        // The pause has to stay shorter than the time the queue is willing to wait, or the put
        // below would fail like the ones above.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        locker.exec("COMMIT");
    });
    // The very entry refused before is put again and must now be stored once. The successful call
    // also has to clear the error that the earlier calls left in the record.
    q->put(q, &e, &ex_);
    // Joining first makes sure the other thread is done with the locker connection before it is
    // closed at the end of the test.
    release.join();
    EXPECT_STREQ(ex_.errorCode, "") << ex_.message;
    EXPECT_EQ(q->getNumOfEntries(q), 2);
    EXPECT_EQ(peekIds(q), (std::vector<int64_t>{1, 2}));
}

TEST_F(SQLiteQueueTest, QueueOpenedOnALockedFileRecoversWhenTheLockEnds) {
    {
        I_Queue *first = open();
        ASSERT_NE(first, nullptr);
        put(first, 1, 1);
    }
    SqlFile locker(dbName_);
    ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    // A lock is treated as passing, unlike an unusable file: the caller gets a working queue and
    // an error at the same time. A non-null result therefore does not mean that the record is
    // empty.
    I_Queue *q = open("q1");
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(ex_.errorCode, "resource.db.block") << ex_.message;
    // The record names the first step that failed, and the engine's text once.
    EXPECT_NE(strstr(ex_.message, "Creating ENTRIES table"), nullptr) << ex_.message;
    EXPECT_EQ(occurrences(ex_.message, "database is locked"), 1u) << ex_.message;
    ASSERT_EQ(locker.exec("COMMIT"), SQLITE_OK);
    put(q, 2, 1);  // the count lost at open is fetched again
    // One entry from before the lock and one put after it. A count that had simply started from 0
    // would give 1.
    EXPECT_EQ(q->getNumOfEntries(q), 2);
}

/* ---- dump and release functions ---- */

struct DumpCase {
    const char *name;
    size_t contentLen;
    int maxContentDumpLen;
    const char *expectedContent;
};

// The dump works on an entry alone, so these cases need neither a database nor the fixture.
class SQLiteQueueDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(SQLiteQueueDumpTest, ShortensContentAsAsked) {
    const DumpCase &c = GetParam();
    std::string content = std::string("abcdefghijklmnopqrstuvwxyz").substr(0, c.contentLen);
    QueueEntry e;
    memset(&e, 0, sizeof e);
    e.uniqueId = 123;
    e.priority = 5;
    e.isPersistent = true;
    strncpy0(e.embeddedType, "MSG_RAW", sizeof e.embeddedType);
    e.embeddedBlob.data = const_cast<char *>(content.data());
    e.embeddedBlob.dataLen = content.size();
    char *xml = queueEntryToXml(&e, c.maxContentDumpLen);
    ASSERT_NE(xml, nullptr);
    // The size attribute gives the full length even when the content shown is shortened.
    const std::string expected =
        "\n <QueueEntry id='123' priority='5' persistent='true' type='MSG_RAW'>"
        "\n  <content size='" +
        std::to_string(c.contentLen) + "'><![CDATA[" + c.expectedContent + "]]></content>\n </QueueEntry>";
    EXPECT_EQ(std::string(xml), expected);
    freeEntryDump(xml);
}

// A limit of -1 prints everything and 0 prints nothing, not even the dots. With a limit of 3,
// twenty characters become "abc ...", but seven stay whole, as the shortened form would be seven
// characters long as well.
INSTANTIATE_TEST_SUITE_P(Cases, SQLiteQueueDumpTest,
                         ::testing::Values(DumpCase{"zero", 20, 0, ""},
                                           DumpCase{"all", 20, -1, "abcdefghijklmnopqrst"},
                                           DumpCase{"cut", 20, 3, "abc ..."},
                                           DumpCase{"shortContentWhole", 7, 3, "abcdefg"},
                                           DumpCase{"limitAboveLength", 4, 10, "abcd"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SQLiteQueueRelease, ReleaseFunctionsAcceptNull) {
    freeQueueEntry(nullptr);
    freeQueueEntryArr(nullptr);
    freeQueueEntryArrInternal(nullptr);
    freeEntryDump(nullptr);
    EXPECT_EQ(queueEntryToXml(nullptr, 10), nullptr);

    // Entry and content are allocated separately on the C heap because freeQueueEntry() releases
    // both. An entry on the stack, as the other tests use, must not be passed to it.
    QueueEntry *alone = static_cast<QueueEntry *>(calloc(1, sizeof(QueueEntry)));
    ASSERT_NE(alone, nullptr);
    alone->embeddedBlob.data = static_cast<char *>(malloc(4));
    alone->embeddedBlob.dataLen = 4;
    freeQueueEntry(alone);
}

/* ---- logging ---- */

struct LogLine {
    void *logUserP;
    QUELVAR_LOG_LEVEL level;
    std::string location;
    std::string text;
};
// Global because the logging function is a plain function pointer and the queue passes itself as
// logUserP, which leaves no place for a pointer to the test. Tests clear it before they use it.
std::vector<LogLine> g_lines;

void captureLog(void *logUserP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *location,
                const char *fmt, ...) {
    (void)currLevel;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_lines.push_back({logUserP, level, location, buf});
}

// The queue hands its own address to the logger, and it does so for the lines written during
// creation too. The lines are searched rather than compared in order, and the version is asked
// from the linked library so that the test does not depend on one release.
TEST_F(SQLiteQueueTest, TraceLinesGoThroughTheQueuesLogger) {
    g_lines.clear();
    QueueProperties p = makeProps(dbName_);
    p.logFp = captureLog;
    p.logLevel = QUELVAR_LOG_TRACE;
    I_Queue *q = open(p);
    ASSERT_NE(q, nullptr);
    put(q, 1, 1);
    ASSERT_FALSE(g_lines.empty());
    bool created = false;
    bool dbNameLine = false;
    for (const LogLine &l : g_lines) {
        EXPECT_EQ(l.logUserP, q);
        EXPECT_EQ(l.level, QUELVAR_LOG_TRACE);
        EXPECT_EQ(l.location, "src/c/util/queue/SQLiteQueue");
        created |=
            l.text == std::string("Persistent queue SQLite version ") + sqlite3_libversion() + " is created";
        dbNameLine |= l.text == "dbName          = " + dbName_;
    }
    EXPECT_TRUE(created);
    EXPECT_TRUE(dbNameLine);

    // The second queue logs from INFO upwards. Creating it and putting an entry must give no line
    // at all, so the trace lines are filtered by each queue's own level.
    g_lines.clear();
    QueueProperties quiet = makeProps(dbName_, "q2");
    quiet.logFp = captureLog;
    quiet.logLevel = QUELVAR_LOG_INFO;
    I_Queue *silent = open(quiet);
    ASSERT_NE(silent, nullptr);
    put(silent, 1, 1);
    EXPECT_TRUE(g_lines.empty());
}

/* ---- nothing acknowledged is lost ---- */

/* The child: puts entries until it is killed, reporting each id once put has returned. */
[[noreturn]] void putUntilKilled(const std::string &dbName, int ackFd) {
    // The limits are far above the number of puts the parent waits for, so a full queue does not
    // end the child early.
    QueueProperties p = makeProps(dbName, "durable", 1000000, 1000000000);
    ExceptionStruct ex;
    I_Queue *q = createQueue(&p, &ex);
    // The child is a forked copy of the test process. _exit ends it without running exit handlers
    // or flushing buffers inherited from the parent, and the different codes tell the parent which
    // step failed.
    if (q == nullptr) _exit(2);
    std::string content(1024, 'x');
    for (int64_t id = 1; id < 1000000; ++id) {
        // The bytes depend on the id and the position, so the content differs from one entry to
        // the next within a cycle of 256 ids.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((id + i) & 0xff);
        QueueEntry e;
        memset(&e, 0, sizeof e);
        e.uniqueId = id;
        e.priority = static_cast<int16_t>(id % 3);
        e.isPersistent = true;
        strncpy0(e.embeddedType, "MSG_RAW", sizeof e.embeddedType);
        e.embeddedBlob.data = content.data();
        e.embeddedBlob.dataLen = content.size();
        q->put(q, &e, &ex);
        if (ex.errorCode[0] != 0) _exit(3);
        // The id is sent only after put() has returned without an error, so whatever the parent
        // reads is a put the queue has acknowledged. A write this small to a pipe is not split, so
        // the parent gets whole ids.
        if (write(ackFd, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(4);
    }
    _exit(0);
}

TEST_F(SQLiteQueueTest, KilledWriterLosesNoAcknowledgedPut) {
    std::random_device rd;
    const unsigned seed = rd();
    // The random seed is shown with a failure, so that the same kill points can be chosen again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 4; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // No queue is open in the parent at this point, since each round destroys its own. This
        // matters because an SQLite connection must not be carried across a fork.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            putUntilKilled(dbName_, fds[1]);
        }
        // The parent has to close its copy of the write end. Otherwise its reads would wait for
        // ever instead of seeing the end of the pipe once the child is dead.
        close(fds[1]);
        /* Kill after a random number of acknowledged puts, plus a random few microseconds. */
        const size_t killAfter = 1 + rng() % 120;
        std::set<int64_t> acked;
        int64_t id = 0;
        // The loop also ends if the child exits by itself, because the read then returns 0. The
        // check of the wait status below reports that case with the exit code.
        while (acked.size() < killAfter && read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
            acked.insert(id);
        }
        // Between 0 and 2999 microseconds, so that the kill falls at different points inside a
        // put.
        usleep(rng() % 3000);
        // SIGKILL gives the child no chance to finish or clean up. Ids already written stay in the
        // pipe after its death and are read until the end, since they count as acknowledged too.
        kill(pid, SIGKILL);
        while (read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) acked.insert(id);
        close(fds[0]);
        int status = 0;
        // Waiting for the child ensures that it is gone and its file locks are released before the
        // file is opened here.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
        ASSERT_GE(acked.size(), killAfter);

        std::set<int64_t> stored;
        {
            SqlFile file(dbName_);
            EXPECT_EQ(file.scalar("PRAGMA integrity_check"), "ok");
            for (const auto &row : file.query("SELECT dataId, byteSize, length(blob) FROM ENTRIES")) {
                EXPECT_EQ(row[1], "1024");
                EXPECT_EQ(row[2], "1024");
                stored.insert(std::stoll(row[0]));
            }
        }
        for (int64_t a : acked) EXPECT_EQ(stored.count(a), 1u) << "acknowledged id " << a << " lost";
        // The child may be killed after a put has been committed but before its id was written to
        // the pipe, which allows one stored row more than was acknowledged.
        EXPECT_LE(stored.size(), acked.size() + 1);  // at most the put in flight besides

        /* The reopened queue counts what is there; the next round starts on a fresh file. */
        QueueProperties p = makeProps(dbName_, "durable");
        I_Queue *q = createQueue(&p, &ex_);
        ASSERT_NE(q, nullptr) << ex_.message;
        EXPECT_STREQ(ex_.errorCode, "");
        EXPECT_EQ(static_cast<size_t>(q->getNumOfEntries(q)), stored.size());
        // Deleting the file is needed for the next round, whose child starts again at id 1. Rows
        // left over would be taken as duplicates and would hide a lost put.
        EXPECT_TRUE(q->destroy(&q, &ex_)) << ex_.message;
    }
}

}  // namespace
