// SPDX-License-Identifier: Apache-2.0
/*
 * OfflineQueue.cpp: messages kept in the persistent queue while the fail-safe client is offline.
 */
#include "OfflineQueue.h"

#include "engine/Diagnostics.h"
#include "util/queue/QueueInterface.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qvfailsafe {

namespace {

const char kQueueName[] = "offline";
const char kTablePrefix[] = "QV_OFFLINE_";
const char kEntryType[] = "MSG_RAW|publish";

using qvengine::setError;

// Writes n as eight bytes, lowest first, so the stored form does not depend on the byte order of
// the machine. A length of 300 (0x012c) becomes 2c 01 followed by six zero bytes.
void putLength(std::string &out, uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// Reads one length and its bytes at p and moves p behind them; out receives a copy. The length is
// compared with the bytes left before it is used, so a damaged length cannot make the read run
// past end. With 20 bytes left, 12 remain after the length field: a length of 12 is accepted, 13
// gives false.
bool getPart(const char *&p, const char *end, std::string *out) {
    if (end - p < 8) return false;
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    p += 8;
    if (n > static_cast<uint64_t>(end - p)) return false;
    out->assign(p, static_cast<size_t>(n));
    p += n;
    return true;
}

// Ids grow with the wall clock, so that a new process on the same file sorts its messages after
// the ones a killed process left; within one process they grow by at least one.
int64_t nextId(int64_t last) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds since the epoch, which fit in 63 bits. If last is 1000 and the clock, set back
    // meanwhile, gives 900, the id becomes 1001; a clock at 1500 gives 1500.
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return now > last ? now : last + 1;
}

}  // namespace

// The lengths come first because content may hold zero bytes, so no separator would do. A key of 5
// bytes, a content of 3 and no qos give 24 + 5 + 3 = 32 bytes. A null text is stored with length 0
// and therefore comes back as an empty string, not as null.
std::string encodeStoredMessage(const MsgUnit &unit) {
    const size_t keyLen = unit.key != nullptr ? std::strlen(unit.key) : 0;
    const size_t qosLen = unit.qos != nullptr ? std::strlen(unit.qos) : 0;
    const size_t contentLen = unit.content != nullptr ? unit.contentLen : 0;
    std::string out;
    out.reserve(24 + keyLen + qosLen + contentLen);
    putLength(out, keyLen);
    out.append(unit.key != nullptr ? unit.key : "", keyLen);
    putLength(out, contentLen);
    if (contentLen > 0) out.append(unit.content, contentLen);
    putLength(out, qosLen);
    out.append(unit.qos != nullptr ? unit.qos : "", qosLen);
    return out;
}

// The parts must be read in the order encodeStoredMessage() wrote them. Bytes left over after the
// third part also count as damage, hence the final comparison with end. On false, out may already
// hold some of the parts and must not be used.
bool decodeStoredMessage(const char *data, size_t len, StoredMessage *out) {
    if (data == nullptr) return false;
    const char *p = data;
    const char *end = data + len;
    return getPart(p, end, &out->key) && getPart(p, end, &out->content) && getPart(p, end, &out->qos) &&
           p == end;
}

std::unique_ptr<OfflineQueue> OfflineQueue::open(const std::string &path, int32_t maxEntries,
                                                 int64_t maxBytes, QuelvarException *exception) {
    QueueProperties props;
    std::memset(&props, 0, sizeof(props));
    // The path needs room for its terminating zero in dbName. A longer one is refused here, since
    // strncpy0 would shorten it and a different file would be opened.
    if (path.empty() || path.size() >= sizeof(props.dbName)) {
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] -dispatch/connection/offlineQueue must name a file of 1 to %d characters",
                 __FILE__, __LINE__, static_cast<int>(sizeof(props.dbName) - 1));
        return nullptr;
    }
    strncpy0(props.dbName, path.c_str(), sizeof(props.dbName));
    strncpy0(props.queueName, kQueueName, sizeof(props.queueName));
    strncpy0(props.tablePrefix, kTablePrefix, sizeof(props.tablePrefix));
    props.maxNumOfEntries = maxEntries;
    props.maxNumOfBytes = maxBytes;
    props.logFp = nullptr;
    props.logLevel = QUELVAR_LOG_WARN;
    ExceptionStruct ex;
    initializeExceptionStruct(&ex);
    I_Queue *q = createQueue(&props, &ex);
    if (q == nullptr) {
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] Opening -dispatch/connection/offlineQueue '%.300s' failed: %.40s %.500s",
                 __FILE__, __LINE__, path.c_str(), ex.errorCode, ex.message);
        return nullptr;
    }
    return std::unique_ptr<OfflineQueue>(new OfflineQueue(q));
}

OfflineQueue::~OfflineQueue() {
    std::lock_guard<std::mutex> lk(mutex_);
    ExceptionStruct ex;
    initializeExceptionStruct(&ex);
    // A destructor has no caller to report to, so an error left in ex is dropped.
    if (queue_ != nullptr) queue_->shutdown(&queue_, &ex);
}

bool OfflineQueue::put(const MsgUnit &unit, QuelvarException *exception) {
    const std::string bytes = encodeStoredMessage(unit);
    std::lock_guard<std::mutex> lk(mutex_);
    QueueEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    // lastId_ is passed on but changed only after the put has succeeded, so a failed put uses up
    // no id.
    entry.uniqueId = nextId(lastId_);
    entry.priority = QUEUE_NORM_PRIORITY;
    entry.isPersistent = true;
    entry.sizeInBytes = static_cast<int64_t>(bytes.size());
    strncpy0(entry.embeddedType, kEntryType, sizeof(entry.embeddedType));
    // The blob borrows the bytes of the local string, which lives until this method returns.
    entry.embeddedBlob.data = const_cast<char *>(bytes.data());
    entry.embeddedBlob.dataLen = bytes.size();
    ExceptionStruct ex;
    initializeExceptionStruct(&ex);
    queue_->put(queue_, &entry, &ex);
    if (ex.errorCode[0] != '\0') {
        // Compares only the first 17 characters, so that more specific codes beginning with this
        // text are reported under the one code the header promises. The original code stays
        // readable in the message.
        if (std::strncmp(ex.errorCode, "resource.overflow", 17) == 0) {
            setError(exception, "resource.overflow",
                     "[%.100s:%d] The offline queue is full (%.40s), the message is not stored: %.600s",
                     __FILE__, __LINE__, ex.errorCode, ex.message);
        } else {
            setError(exception, ex.errorCode, "[%.100s:%d] Storing in the offline queue failed: %.800s",
                     __FILE__, __LINE__, ex.message);
        }
        return false;
    }
    lastId_ = entry.uniqueId;
    return true;
}

// Fills out with copies and leaves the readable entries in the queue; they go only through
// remove(). A caller that stops halfway therefore gets the same messages again at its next peek().
bool OfflineQueue::peek(size_t max, std::vector<StoredMessage> *out, QuelvarException *exception,
                        std::vector<int64_t> *dropped) {
    out->clear();
    std::lock_guard<std::mutex> lk(mutex_);
    for (;;) {
        ExceptionStruct ex;
        initializeExceptionStruct(&ex);
        QueueEntryArr *arr = queue_->peekWithSamePriority(queue_, static_cast<int32_t>(max), -1, &ex);
        if (arr == nullptr) {
            setError(exception, ex.errorCode[0] != '\0' ? ex.errorCode : QUELVAR_ERR_INTERNAL,
                     "[%.100s:%d] Reading the offline queue failed: %.800s", __FILE__, __LINE__, ex.message);
            return false;
        }
        std::vector<int64_t> damaged;
        for (size_t i = 0; i < arr->len; ++i) {
            const QueueEntry &e = arr->queueEntryArr[i];
            StoredMessage m;
            m.id = e.uniqueId;
            if (decodeStoredMessage(e.embeddedBlob.data, e.embeddedBlob.dataLen, &m))
                out->push_back(std::move(m));
            else
                damaged.push_back(e.uniqueId);
            // A new object starts with lastId_ 0. Raising it to the ids found in the file keeps
            // later puts behind these entries even if the clock now runs behind the time they were
            // stored.
            if (e.uniqueId > lastId_) lastId_ = e.uniqueId;
        }
        // The array can go before the removals, as out holds copies and damaged holds plain ids.
        freeQueueEntryArr(arr);
        // An entry this code did not write would block every later message; it is dropped.
        for (int64_t id : damaged) {
            if (!removeLocked(id, exception)) return false;
            if (dropped != nullptr) dropped->push_back(id);
        }
        // A batch made up only of damaged entries is followed by another read. Returning it empty
        // would tell flushOffline() that the queue has been sent, while readable messages may
        // still follow.
        if (damaged.empty() || !out->empty()) return true;
    }
}

// The caller holds mutex_. peek() needs this form because it removes entries while it has the
// lock, and std::mutex must not be locked twice by one thread.
bool OfflineQueue::removeLocked(int64_t id, QuelvarException *exception) {
    QueueEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.uniqueId = id;
    QueueEntryArr arr;
    arr.len = 1;
    arr.queueEntryArr = &entry;
    ExceptionStruct ex;
    initializeExceptionStruct(&ex);
    queue_->randomRemove(queue_, &arr, &ex);
    if (ex.errorCode[0] != '\0') {
        setError(exception, ex.errorCode, "[%.100s:%d] Removing from the offline queue failed: %.800s",
                 __FILE__, __LINE__, ex.message);
        return false;
    }
    return true;
}

bool OfflineQueue::remove(int64_t id, QuelvarException *exception) {
    std::lock_guard<std::mutex> lk(mutex_);
    return removeLocked(id, exception);
}

int32_t OfflineQueue::size() {
    std::lock_guard<std::mutex> lk(mutex_);
    return queue_->getNumOfEntries(queue_);
}

}  // namespace qvfailsafe
