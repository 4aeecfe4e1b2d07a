// SPDX-License-Identifier: Apache-2.0
/*
 * QueueBench: the persistent queue against the same SQLite 3 statements run directly, on files in
 * one temporary directory, with 1 KiB entries: put, peek of 100 entries and randomRemove of 100.
 * The direct variants do what an application using SQLite itself would do for the same result
 * (bind, step, reset; copy each row out before the next step), so the ratio shows what the queue
 * layer adds.
 */
#include "util/queue/QueueInterface.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The size is used twice: it sets the length of the shared content and the bytes-per-second
// figures of both put benchmarks.
const size_t kEntryBytes = 1024;
const int kBatch = 100;
const char *const kQueueName = "benchQueue";

// Owns one fresh directory for the database files of the run and removes it with everything in it
// on destruction.
class TempDir {
  public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/qvbenchXXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // zero-terminated buffer rather than the string's c_str(). path_ is set only when the
        // directory was really created.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        // An empty path_ means there is no directory to remove. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    // Deletes a leftover file of the same name before handing out the path. The benchmark library
    // may call one benchmark function several times to settle the iteration count, and each call
    // starts its ids at 1 again; on the old file those ids would collide with the rows already
    // there.
    std::string file(const char *name) const {
        const std::string f = path_ + "/" + name;
        std::error_code ec;
        std::filesystem::remove(f, ec);
        return f;
    }

  private:
    std::string path_;
};

// Created on first use and destroyed at normal program exit, so all benchmarks share one directory
// and it outlives each of them.
TempDir &tempDir() {
    static TempDir dir;
    return dir;
}

// One static buffer serves as the payload on both sides, so generating it costs nothing inside the
// timed loops. Its address stays valid for the whole run, which makeEntry() and the SQLITE_STATIC
// binding in insert() rely on.
const std::string &content() {
    static const std::string bytes = [] {
        std::string s(kEntryBytes, 0);
        // Since 31 is odd, the pattern runs through all 256 byte values before it repeats: 7, 38,
        // 69 and so on. The payload therefore contains zero bytes, and its length has to travel
        // with it; strlen would stop early.
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + 7);
        return s;
    }();
    return bytes;
}

// The blob is borrowed from content(), not copied: whoever holds the entry must neither write to
// the blob nor free it. The memset gives the fields not set here a defined value of zero.
QueueEntry makeEntry(int64_t id, int16_t prio) {
    QueueEntry e;
    memset(&e, 0, sizeof e);
    e.uniqueId = id;
    e.priority = prio;
    e.isPersistent = true;
    strncpy0(e.embeddedType, "MSG_RAW|bench", sizeof e.embeddedType);
    e.embeddedBlob.data = const_cast<char *>(content().data());
    e.embeddedBlob.dataLen = content().size();
    return e;
}

/* ---- through the queue ---- */

I_Queue *openQueue(const std::string &file, benchmark::State &state) {
    QueueProperties p;
    memset(&p, 0, sizeof p);
    strncpy0(p.dbName, file.c_str(), sizeof p.dbName);
    strncpy0(p.queueName, kQueueName, sizeof p.queueName);
    // Both limits are set to the largest value of their type, so that capacity doesn't end a long
    // put run.
    p.maxNumOfEntries = INT32_MAX;
    p.maxNumOfBytes = INT64_MAX;
    ExceptionStruct ex;
    I_Queue *q = createQueue(&p, &ex);
    // A queue can be returned together with an error. The benchmark is then marked as skipped, its
    // loop runs no iteration, and the caller still reaches destroy().
    if (q == nullptr || ex.errorCode[0] != 0) state.SkipWithError(ex.message);
    return q;
}

// Stores kBatch entries with consecutive ids from firstId on: firstId 101 gives 101 to 200.
// Callers must keep the ranges apart. Used for filling only, outside the measured time.
void queuePutBatch(I_Queue *q, int64_t firstId, int16_t prio, benchmark::State &state) {
    ExceptionStruct ex;
    for (int i = 0; i < kBatch; ++i) {
        QueueEntry e = makeEntry(firstId + i, prio);
        q->put(q, &e, &ex);
        if (ex.errorCode[0] != 0) state.SkipWithError(ex.message);
    }
}

void BM_QueuePut(benchmark::State &state) {
    I_Queue *q = openQueue(tempDir().file("queue_put.db"), state);
    if (q == nullptr) return;
    ExceptionStruct ex;
    int64_t id = 1;
    for (auto _ : state) {
        QueueEntry e = makeEntry(id++, 5);
        q->put(q, &e, &ex);
        if (ex.errorCode[0] != 0) {
            state.SkipWithError(ex.message);
            // SkipWithError() does not leave a range-based loop by itself, so the break is
            // required.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntryBytes));
    q->destroy(&q, &ex);
}

void BM_QueuePeek100(benchmark::State &state) {
    I_Queue *q = openQueue(tempDir().file("queue_peek.db"), state);
    if (q == nullptr) return;
    queuePutBatch(q, 1, 5, state);
    queuePutBatch(q, 1001, 1, state);  // lower priority rows the select has to pass over
    ExceptionStruct ex;
    for (auto _ : state) {
        // Peeking leaves the entries in place, so each iteration finds the same ids 1 to 100 and
        // no refill is needed.
        QueueEntryArr *arr = q->peekWithSamePriority(q, kBatch, -1, &ex);
        if (arr == nullptr || arr->len != static_cast<size_t>(kBatch)) {
            state.SkipWithError("peek did not return 100 entries");
            freeQueueEntryArr(arr);
            break;
        }
        benchmark::DoNotOptimize(arr->queueEntryArr[kBatch - 1].embeddedBlob.data);
        // Releasing the result counts as part of the measured work, just as BM_DirectPeek100 frees
        // its row copies inside the loop.
        freeQueueEntryArr(arr);
    }
    // Counted in entries, not calls, so that the rate is per entry as in the put benchmarks.
    state.SetItemsProcessed(state.iterations() * kBatch);
    q->destroy(&q, &ex);
}

void BM_QueueRandomRemove100(benchmark::State &state) {
    I_Queue *q = openQueue(tempDir().file("queue_remove.db"), state);
    if (q == nullptr) return;
    ExceptionStruct ex;
    std::vector<QueueEntry> entries(kBatch);
    int64_t firstId = 1;
    for (auto _ : state) {
        state.PauseTiming();
        queuePutBatch(q, firstId, 5, state);
        for (int i = 0; i < kBatch; ++i) entries[i] = makeEntry(firstId + i, 5);
        firstId += kBatch;
        // arr only points at the vector's storage. It must not go through freeQueueEntryArr(), and
        // entries must not be resized while arr is in use.
        QueueEntryArr arr{entries.size(), entries.data()};
        state.ResumeTiming();
        // Requiring exactly 100 removals proves that the refill and the removal list name the same
        // ids; a mismatch would otherwise just look like a fast run.
        if (q->randomRemove(q, &arr, &ex) != kBatch) {
            state.SkipWithError("randomRemove did not remove 100 entries");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    q->destroy(&q, &ex);
}

/* ---- the same statements straight through SQLite 3 ---- */

class DirectDb {
  public:
    // Opens the file, creates table and index, and prepares the two statements that are reused for
    // the object's lifetime. Errors are reported through state, not thrown.
    DirectDb(const std::string &file, benchmark::State &state) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            state.SkipWithError("open failed");
            return;
        }
        // With FULL, SQLite syncs to disk at each commit, so the insert and delete timings include
        // that wait.
        sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sqlite3_exec(
            db_,
            "CREATE TABLE ENTRIES (dataId bigint , queueName text , prio integer, flag text, durable "
            "char(1), byteSize bigint, blob bytea, PRIMARY KEY (dataId, queueName));",
            nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "CREATE INDEX ENTRIES_IDX ON ENTRIES (prio);", nullptr, nullptr, nullptr);
        sqlite3_prepare_v3(db_, "INSERT INTO ENTRIES VALUES ( ?, ?, ?, ?, ?, ?, ?)", -1,
                           SQLITE_PREPARE_PERSISTENT, &insert_, nullptr);
        sqlite3_prepare_v3(
            db_,
            "SELECT * FROM ENTRIES where queueName=? and prio=(select max(prio) from ENTRIES where "
            "queueName=?) ORDER BY dataId ASC",
            -1, SQLITE_PREPARE_PERSISTENT, &select_, nullptr);
        // This also catches a failed CREATE TABLE, because neither statement can be prepared
        // without the table.
        if (insert_ == nullptr || select_ == nullptr) state.SkipWithError(sqlite3_errmsg(db_));
    }
    ~DirectDb() {
        // Statements go before the connection: sqlite3_close() refuses to close while prepared
        // statements are still open. All three calls accept null, so a half-built object is fine
        // here.
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    // A copy would finalize the same statements and close the same connection a second time.
    DirectDb(const DirectDb &) = delete;
    DirectDb &operator=(const DirectDb &) = delete;

    // Runs outside an explicit transaction, so each row is a commit of its own. SQLITE_STATIC
    // tells SQLite not to copy the bound data, which works because all of it has static lifetime.
    bool insert(int64_t id, int prio) {
        const std::string &data = content();
        sqlite3_bind_int64(insert_, 1, id);
        sqlite3_bind_text(insert_, 2, kQueueName, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert_, 3, prio);
        sqlite3_bind_text(insert_, 4, "MSG_RAW|bench", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 5, "T", 1, SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 6, static_cast<sqlite3_int64>(data.size()));
        sqlite3_bind_blob64(insert_, 7, data.data(), data.size(), SQLITE_STATIC);
        const int rc = sqlite3_step(insert_);
        // The reset makes the statement usable for the next row and comes after the result code
        // has been saved. It keeps the bindings, which the next call overwrites.
        sqlite3_reset(insert_);
        return rc == SQLITE_DONE;
    }

    // data is a malloc'ed copy that the caller of select() has to free; Row has no destructor.
    struct Row {
        int64_t id;
        int prio;
        char type[28];
        bool durable;
        size_t len;
        char *data;
    };

    /* Up to maxRows rows of the highest priority, each copied out of the engine. */
    size_t select(std::vector<Row> &rows, size_t maxRows) {
        // clear() drops the rows without freeing their data, so the caller must have done that
        // before calling again.
        rows.clear();
        sqlite3_bind_text(select_, 1, kQueueName, -1, SQLITE_STATIC);
        sqlite3_bind_text(select_, 2, kQueueName, -1, SQLITE_STATIC);
        // The size is tested first, so no extra row is fetched once maxRows is reached: for 100
        // rows the statement is stepped 100 times.
        while (rows.size() < maxRows && sqlite3_step(select_) == SQLITE_ROW) {
            Row r;
            r.id = sqlite3_column_int64(select_, 0);
            r.prio = sqlite3_column_int(select_, 2);
            // Pointers from the column functions are valid only until the next step or reset,
            // hence the copies into Row.
            const unsigned char *type = sqlite3_column_text(select_, 3);
            strncpy0(r.type, type != nullptr ? reinterpret_cast<const char *>(type) : "", sizeof r.type);
            const unsigned char *durable = sqlite3_column_text(select_, 4);
            r.durable = durable != nullptr && durable[0] == 'T';
            const void *blob = sqlite3_column_blob(select_, 6);
            r.len = static_cast<size_t>(sqlite3_column_bytes(select_, 6));
            // One byte more than the blob, for the terminating zero written below; len does not
            // count it.
            r.data = static_cast<char *>(malloc(r.len + 1));
            memcpy(r.data, blob, r.len);
            r.data[r.len] = 0;
            rows.push_back(r);
        }
        // The loop usually stops at maxRows before SQLite reports the end. Without the reset the
        // statement would stay active and keep its read lock.
        sqlite3_reset(select_);
        return rows.size();
    }

    // The ids become part of the SQL text: 1, 2 and 3 give "IN ( 1,2,3 )". The statement is
    // therefore prepared anew for each call, and that cost is measured too. One DELETE covers the
    // whole batch, so there is a single commit. Returns the number of deleted rows, or -1 on
    // failure.
    int remove(const std::vector<int64_t> &ids) {
        std::string sql = "DELETE FROM ENTRIES WHERE queueName=? AND dataId IN ( ";
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i > 0) sql += ",";
            sql += std::to_string(ids[i]);
        }
        sql += " )";
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
        sqlite3_bind_text(stmt, 1, kQueueName, -1, SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE ? sqlite3_changes(db_) : -1;
    }

  private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *select_ = nullptr;
};

void BM_DirectPut(benchmark::State &state) {
    DirectDb db(tempDir().file("direct_put.db"), state);
    int64_t id = 1;
    for (auto _ : state) {
        if (!db.insert(id++, 5)) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntryBytes));
}

void BM_DirectPeek100(benchmark::State &state) {
    DirectDb db(tempDir().file("direct_peek.db"), state);
    // The same data as in BM_QueuePeek100: ids 1 to 100 at priority 5, which select() returns, and
    // 1001 to 1100 at priority 1, which it must leave out.
    for (int i = 0; i < kBatch; ++i) db.insert(1 + i, 5);
    for (int i = 0; i < kBatch; ++i) db.insert(1001 + i, 1);
    std::vector<DirectDb::Row> rows;
    // Room for a full batch up front, so growing the vector is not measured.
    rows.reserve(kBatch);
    for (auto _ : state) {
        if (db.select(rows, kBatch) != static_cast<size_t>(kBatch)) {
            state.SkipWithError("select did not return 100 rows");
            break;
        }
        benchmark::DoNotOptimize(rows.back().data);
        for (DirectDb::Row &r : rows) free(r.data);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DirectRandomRemove100(benchmark::State &state) {
    DirectDb db(tempDir().file("direct_remove.db"), state);
    std::vector<int64_t> ids(kBatch);
    int64_t firstId = 1;
    for (auto _ : state) {
        state.PauseTiming();
        // Filling is untimed and uses new ids each round, 1 to 100, then 101 to 200. The table is
        // empty again after each timed delete, so the rounds start from the same row count.
        for (int i = 0; i < kBatch; ++i) {
            ids[i] = firstId + i;
            db.insert(ids[i], 5);
        }
        firstId += kBatch;
        state.ResumeTiming();
        if (db.remove(ids) != kBatch) {
            state.SkipWithError("delete did not remove 100 rows");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

/* Pairs side by side, so that each queue figure sits next to its direct baseline. Put and remove
 * wait for the disk, so wall-clock time is what counts; the remove pairs refill 100 entries per
 * iteration outside the timing and therefore run a fixed number of iterations. */
BENCHMARK(BM_DirectPut)->UseRealTime();
BENCHMARK(BM_QueuePut)->UseRealTime();
BENCHMARK(BM_DirectPeek100)->UseRealTime();
BENCHMARK(BM_QueuePeek100)->UseRealTime();
// 30 iterations of 100 entries make 3000 removals, the same number for both sides of the pair.
BENCHMARK(BM_DirectRandomRemove100)->UseRealTime()->Iterations(30);
BENCHMARK(BM_QueueRandomRemove100)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
