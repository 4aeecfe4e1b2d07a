// SPDX-License-Identifier: Apache-2.0
/*
 * quelvarQueue.hpp: quelvar::Queue, the persistent queue of util/queue/QueueInterface.h for C++
 * (quelvar.hpp includes it and describes it).
 */
#ifndef QUELVAR_CPP_QUELVARQUEUE_HPP
#define QUELVAR_CPP_QUELVARQUEUE_HPP

#include "quelvarDetail.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quelvar {

/* One entry of a persistent queue. */
struct QueueEntry {
    int64_t uniqueId = 0;                    // not 0; unique within the queue
    int16_t priority = QUEUE_NORM_PRIORITY;  // larger is more urgent
    bool persistent = true;
    std::string type = "MSG_RAW";  // a label of 1 to 27 characters
    std::string content;
    int64_t sizeInBytes = 0;  // > 0: what the byte counter counts instead of content.size()
};

struct QueueOptions {
    std::string dbName;  // path of the database file, created when missing
    std::string queueName = "queue";
    std::string tablePrefix;  // up to 19 letters, digits or '_', not starting with a digit
    int32_t maxEntries = std::numeric_limits<int32_t>::max();
    int64_t maxBytes = std::numeric_limits<int64_t>::max();
};

/* A persistent priority queue; closed (the file kept) by the destructor. */
class Queue {
  public:
    explicit Queue(const QueueOptions &options) : impl_(std::make_unique<Impl>()) {
        QueueProperties props;
        std::memset(&props, 0, sizeof(props));
        copyField(props.dbName, sizeof(props.dbName), options.dbName, "dbName");
        copyField(props.queueName, sizeof(props.queueName), options.queueName, "queueName");
        copyField(props.tablePrefix, sizeof(props.tablePrefix), options.tablePrefix, "tablePrefix");
        props.maxNumOfEntries = options.maxEntries;
        props.maxNumOfBytes = options.maxBytes;
        props.logFp = nullptr;
        props.logLevel = QUELVAR_LOG_WARN;
        detail::Record r;
        I_Queue *q = createQueue(&props, &r.ex);
        if (q != nullptr && r.failed()) {
            detail::Record ignored;
            q->shutdown(&q, &ignored.ex);
        }
        r.throwIfFailed();
        if (q == nullptr) throw Error(errc::outOfMemory, "createQueue() failed");
        impl_->queue = q;
    }
    ~Queue() {
        if (impl_ && impl_->queue != nullptr) {
            detail::Record ignored;
            impl_->queue->shutdown(&impl_->queue, &ignored.ex);
        }
    }
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    Queue(Queue &&) noexcept = default;
    Queue &operator=(Queue &&other) noexcept {
        if (this != &other) {
            Queue gone(std::move(*this));
            impl_ = std::move(other.impl_);
        }
        return *this;
    }

    /* Stores a copy of entry. Putting a uniqueId the queue holds already changes nothing. */
    void put(const QueueEntry &entry) {
        ::QueueEntry e;
        std::memset(&e, 0, sizeof(e));
        e.uniqueId = entry.uniqueId;
        e.priority = entry.priority;
        e.isPersistent = entry.persistent;
        e.sizeInBytes = entry.sizeInBytes;
        copyField(e.embeddedType, sizeof(e.embeddedType), entry.type, "type");
        e.embeddedBlob.dataLen = entry.content.size();
        e.embeddedBlob.data = const_cast<char *>(entry.content.data());
        Lock lk(*this);
        detail::Record r;
        lk.queue->put(lk.queue, &e, &r.ex);
        r.throwIfFailed();
    }

    /* The entries of the highest priority present, oldest uniqueId first; removes nothing.
       maxEntries / maxBytes -1: no limit. */
    std::vector<QueueEntry> peek(int32_t maxEntries = -1, int64_t maxBytes = -1) {
        Lock lk(*this);
        detail::Record r;
        std::unique_ptr<QueueEntryArr, detail::FreeQueueEntryArr> arr(
            lk.queue->peekWithSamePriority(lk.queue, maxEntries, maxBytes, &r.ex));
        r.throwIfFailed();
        std::vector<QueueEntry> out;
        if (!arr) return out;
        out.reserve(arr->len);
        for (size_t i = 0; i < arr->len; ++i) {
            const ::QueueEntry &e = arr->queueEntryArr[i];
            QueueEntry x;
            x.uniqueId = e.uniqueId;
            x.priority = e.priority;
            x.persistent = e.isPersistent;
            x.type.assign(e.embeddedType, strnlen(e.embeddedType, sizeof(e.embeddedType)));
            if (e.embeddedBlob.data != nullptr) x.content.assign(e.embeddedBlob.data, e.embeddedBlob.dataLen);
            x.sizeInBytes = e.sizeInBytes;
            out.push_back(std::move(x));
        }
        return out;
    }

    /* Removes the entries with the uniqueIds of entries; returns how many were removed. */
    int32_t remove(const std::vector<QueueEntry> &entries) {
        std::vector<::QueueEntry> ids(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memset(&ids[i], 0, sizeof(ids[i]));
            ids[i].uniqueId = entries[i].uniqueId;
            ids[i].sizeInBytes = entries[i].sizeInBytes;
            ids[i].embeddedBlob.dataLen = entries[i].content.size();
        }
        QueueEntryArr arr;
        arr.len = ids.size();
        arr.queueEntryArr = ids.empty() ? nullptr : ids.data();
        Lock lk(*this);
        detail::Record r;
        const int32_t removed = lk.queue->randomRemove(lk.queue, &arr, &r.ex);
        r.throwIfFailed();
        return removed;
    }

    /* Removes every entry of this queue. */
    void clear() {
        Lock lk(*this);
        detail::Record r;
        const bool ok = lk.queue->clear(lk.queue, &r.ex);
        r.throwIfFailed();
        if (!ok) throw Error(QUELVAR_ERR_DB_UNKNOWN, "clear() failed");
    }

    int32_t size() {
        Lock lk(*this);
        const int32_t n = lk.queue->getNumOfEntries(lk.queue);
        if (n < 0) throw Error(QUELVAR_ERR_DB_UNKNOWN, "Counting the entries failed");
        return n;
    }

    int64_t bytes() {
        Lock lk(*this);
        const int64_t n = lk.queue->getNumOfBytes(lk.queue);
        if (n < 0) throw Error(QUELVAR_ERR_DB_UNKNOWN, "Counting the bytes failed");
        return n;
    }

    bool empty() { return size() == 0; }

    /* Closes the database now (the destructor does it otherwise) and reports a failure. */
    void close() {
        Lock lk(*this);
        detail::Record r;
        lk.queue->shutdown(&impl_->queue, &r.ex);
        r.throwIfFailed();
    }

    explicit operator bool() const noexcept { return impl_ && impl_->queue != nullptr; }

  private:
    struct Impl {
        std::mutex mutex;          // serializes the calls: the C queue takes no lock
        I_Queue *queue = nullptr;  // guarded by mutex; nullptr once closed
    };

    class Lock {
      public:
        explicit Lock(Queue &q) : impl_(q.impl_.get()) {
            if (impl_ == nullptr) throw Error(errc::illegalArgument, "The queue has been moved from");
            lk_ = std::unique_lock<std::mutex>(impl_->mutex);
            if (impl_->queue == nullptr) throw Error(QUELVAR_ERR_DB_UNAVAILABLE, "The queue is closed");
            queue = impl_->queue;
        }
        I_Queue *queue = nullptr;

      private:
        Impl *impl_;
        std::unique_lock<std::mutex> lk_;
    };

    static void copyField(char *to, size_t size, const std::string &from, const char *what) {
        if (from.size() >= size || from.find('\0') != std::string::npos)
            throw Error(errc::illegalArgument, std::string("The queue's ") + what + " is longer than " +
                                                   std::to_string(size - 1) +
                                                   " characters or holds a zero byte");
        std::memcpy(to, from.c_str(), from.size() + 1);
    }

    std::unique_ptr<Impl> impl_;
};

}  // namespace quelvar

#endif /* QUELVAR_CPP_QUELVARQUEUE_HPP */
