// SPDX-License-Identifier: Apache-2.0
/*
 * OfflineQueue.h: the fail-safe client's store of messages published while it is not logged in.
 * Internal to the library (not installed).
 *
 * The messages live in the project's persistent SQLite queue (util/queue/QueueInterface.h, same
 * schema and code), so they survive the process: a put that returned is committed to the file,
 * and a new process opened on the same file sends what is left. Entries come back oldest first;
 * each is removed by the caller only once the broker has answered it, so a kill between sending
 * and removing sends that message twice, never zero times.
 *
 * Threads: every member may be called from any thread; calls are serialised by the object's own
 * mutex (the SQLite queue itself takes no lock). No callback runs under it: the queue's logging is
 * switched off.
 */
#ifndef QUELVAR_OFFLINEQUEUE_H
#define QUELVAR_OFFLINEQUEUE_H

#include "util/helper.h"
#include "util/msgUtil.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct I_QueueStruct;

namespace qvfailsafe {

/* A message as stored: copies of the unit's texts and content. */
struct StoredMessage {
    int64_t id = 0;
    std::string key;
    std::string content;
    std::string qos;
};

/* The bytes an entry holds for a message unit (key, content, qos, each with its length). */
std::string encodeStoredMessage(const MsgUnit &unit);
/* Reads encodeStoredMessage's bytes back; false for bytes it did not write (a damaged file). */
bool decodeStoredMessage(const char *data, size_t len, StoredMessage *out);

class OfflineQueue {
  public:
    /* Opens or creates the file; NULL with the error ("user.configuration") filled when that fails
       or the file cannot be written (every put would fail later). */
    static std::unique_ptr<OfflineQueue> open(const std::string &path, int32_t maxEntries, int64_t maxBytes,
                                              QuelvarException *exception);
    ~OfflineQueue();
    OfflineQueue(const OfflineQueue &) = delete;
    OfflineQueue &operator=(const OfflineQueue &) = delete;

    /* Stores a copy of the unit durably. A full queue gives "resource.overflow" and stores nothing. */
    bool put(const MsgUnit &unit, QuelvarException *exception);
    /* Up to max messages, oldest first; entries that cannot be read are removed and skipped, their
       ids appended to *dropped (when not NULL) for the caller's log. */
    bool peek(size_t max, std::vector<StoredMessage> *out, QuelvarException *exception,
              std::vector<int64_t> *dropped = nullptr);
    /* Removes one message by id. */
    bool remove(int64_t id, QuelvarException *exception);
    /* Messages stored; -1 when the database cannot say. */
    int32_t size();

  private:
    explicit OfflineQueue(I_QueueStruct *queue) : queue_(queue) {}
    bool removeLocked(int64_t id, QuelvarException *exception);

    std::mutex mutex_;
    I_QueueStruct *queue_;  // guarded by mutex_
    int64_t lastId_ = 0;    // guarded by mutex_
};

}  // namespace qvfailsafe

#endif  // QUELVAR_OFFLINEQUEUE_H
