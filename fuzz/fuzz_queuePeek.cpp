// SPDX-License-Identifier: Apache-2.0
// The persistent queue's peek over rows that the fuzzer writes straight into the queue's table
// (through a second database connection, any column type: null, integer, real, text or blob),
// followed by the removal of what peek returned and the counters, which recount from those rows.
#include "FuzzSupport.h"

#include "util/queue/QueueInterface.h"

#include <sqlite3.h>

namespace {

// One queue, a second connection to its database file and a prepared insert are set up on the
// first run and reused by later ones. Each run therefore deletes the old rows before it writes its
// own. The input is consumed in order: two bytes pick the peek limits, then up to 30 rows are
// built column by column. What peek returns is checked, passed to the removal and freed before the
// counters see the rows that remain.
const char kQueueName[] = "fuzzQueue";

struct Fixture {
    I_Queue *queue = nullptr;
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    std::string path;

    Fixture() {
        const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(dir) + "/quelvar-fuzz-queue-" + std::to_string(getpid()) + ".db";
        // The process id keeps parallel fuzzers apart, but ids recur, so a file left under the
        // same name must go first.
        unlink(path.c_str());
        QueueProperties props;
        std::memset(&props, 0, sizeof props);
        std::snprintf(props.dbName, sizeof props.dbName, "%s", path.c_str());
        std::snprintf(props.queueName, sizeof props.queueName, "%s", kQueueName);
        std::snprintf(props.tablePrefix, sizeof props.tablePrefix, "FZ_");
        props.maxNumOfEntries = 1000;
        props.maxNumOfBytes = 10000000;
        ExceptionStruct ex;
        // The queue has to exist before the insert is prepared below, because preparing fails
        // while there is no FZ_ENTRIES table.
        queue = createQueue(&props, &ex);
        if (queue == nullptr || ex.errorCode[0] != '\0') std::abort();
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
        sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        // OR IGNORE skips a row that breaks a uniqueness or NOT NULL constraint.
        if (sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO FZ_ENTRIES VALUES (?, ?, ?, ?, ?, ?, ?)", -1,
                               &insert, nullptr) != SQLITE_OK)
            std::abort();
    }
    ~Fixture() {
        // The statement goes before its connection: sqlite3_close refuses to close while one is
        // still unfinalized.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        ExceptionStruct ex;
        if (queue != nullptr) queue->destroy(&queue, &ex);
        unlink(path.c_str());
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

int64_t int64From(fuzzsupport::Bytes &in) {
    uint64_t v = 0;
    // The first byte ends up highest: seven zero bytes and then 5 give 5.
    for (int i = 0; i < 8; ++i) v = (v << 8) | in.byte();
    return static_cast<int64_t>(v);
}

void bindColumn(sqlite3_stmt *stmt, int pos, fuzzsupport::Bytes &in) {
    const uint8_t kind = in.byte() % 6;
    switch (kind) {
        case 0:
            sqlite3_bind_null(stmt, pos);
            break;
        case 1:
            sqlite3_bind_int64(stmt, pos, int64From(in));
            break;
        case 2:
            // A single sign-extended byte, so 0xff becomes -1 and values stay within -128 to 127.
            sqlite3_bind_int64(stmt, pos, static_cast<int8_t>(in.byte()));
            break;
        case 3: {
            const int64_t bits = int64From(in);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            sqlite3_bind_double(stmt, pos, d);
            break;
        }
        case 4: {
            const std::string t = in.text(300);
            // SQLITE_TRANSIENT makes SQLite copy the text, since t is gone before the row is
            // stepped.
            sqlite3_bind_text(stmt, pos, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            const std::string b = in.text(300);
            sqlite3_bind_blob(stmt, pos, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fixture &f = fixture();
    fuzzsupport::Bytes in(data, size);
    static const int32_t entryLimits[] = {-1, 0, 1, 2, 5, -3, 1000, INT32_MIN};
    static const int64_t byteLimits[] = {-1, 0, 1, 10, 1000, -7, INT64_MAX, INT64_MIN};
    const int32_t maxEntries = entryLimits[in.byte() % 8];
    const int64_t maxBytes = byteLimits[in.byte() % 8];

    sqlite3_exec(f.db, "DELETE FROM FZ_ENTRIES", nullptr, nullptr, nullptr);
    for (int row = 0; row < 30 && !in.empty(); ++row) {
        // SQLite rejects binding to a stepped statement until it is reset, and a reset alone keeps
        // the old values.
        sqlite3_reset(f.insert);
        sqlite3_clear_bindings(f.insert);
        bindColumn(f.insert, 1, in);  // dataId
        // Byte values divisible by 4 put the row in another queue that shares the table.
        if (in.byte() % 4 == 0) {
            sqlite3_bind_text(f.insert, 2, "otherQueue", -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_text(f.insert, 2, kQueueName, -1, SQLITE_STATIC);
        }
        for (int col = 3; col <= 7; ++col) bindColumn(f.insert, col, in);  // prio .. blob
        // The result is ignored, so a row that SQLite refuses is simply absent.
        sqlite3_step(f.insert);
    }
    sqlite3_reset(f.insert);

    ExceptionStruct ex;
    QueueEntryArr *arr = f.queue->peekWithSamePriority(f.queue, maxEntries, maxBytes, &ex);
    if (arr != nullptr) {
        if (arr->len > 0 && arr->queueEntryArr == nullptr) std::abort();
        if (ex.errorCode[0] != '\0' && arr->len != 0) std::abort();
        for (size_t i = 0; i < arr->len; ++i) {
            const QueueEntry &e = arr->queueEntryArr[i];
            if (e.embeddedBlob.data == nullptr) std::abort();
            // The terminator lies just past the counted bytes: with dataLen 5, data[5] must be
            // zero.
            if (e.embeddedBlob.data[e.embeddedBlob.dataLen] != '\0') std::abort();
            if (std::memchr(e.embeddedType, 0, sizeof e.embeddedType) == nullptr) std::abort();
            char *dump = queueEntryToXml(const_cast<QueueEntry *>(&e), 200);
            freeEntryDump(dump);
        }
        if (maxEntries == 0 && arr->len != 0) std::abort();
        // The removal reads the peeked entries, so the array is freed only afterwards.
        f.queue->randomRemove(f.queue, arr, &ex);
        freeQueueEntryArr(arr);
    }
    (void)f.queue->getNumOfEntries(f.queue);
    (void)f.queue->getNumOfBytes(f.queue);
    (void)f.queue->empty(f.queue);
    return 0;
}
