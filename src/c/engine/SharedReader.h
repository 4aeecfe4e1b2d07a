// SPDX-License-Identifier: Apache-2.0
// The reader of a full client's broker socket, shared by the callback thread and the application
// threads that wait for an answer (leader/follower). Whoever holds the reader role receives
// bytes through the channel into one frame decoder. An application thread that finds the role
// free after sending its request takes it and reads until its own answer has come: the answer
// then costs no thread switch in the client. Responses it reads for other requests are handed
// over at once; everything else (the broker's updates and pings, malformed messages, the end of
// the stream or a lost frame boundary) is queued for the callback thread, which dispatches it as
// the listen loop always has, and which reads itself whenever no application thread does. So
// updates still run on the callback thread (or the update module's workers) only, and
// application code never runs on a thread that holds the role or any lock of this module.
//
// Internal: not installed, not exported.
//
// Threads: mutex_ guards the role, the queue and the flags; it is never held during a read, a
// hand-over or a dispatch. The decoder belongs to the role holder.
#ifndef QUELVAR_ENGINE_SHAREDREADER_H
#define QUELVAR_ENGINE_SHAREDREADER_H

#include "engine/FrameSource.h"
#include "engine/Channel.h"
#include "wire/FrameCodec.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

namespace qvengine {

class SharedReader : public FrameSource {
  public:
    // maxMessageSize bounds every received frame (see FrameDecoder).
    // waiting (may be null) counts the requests whose answers are still to come: while it is above
    // zero the callback thread reads on after a response instead of leaving the role free.
    // bytesReceived (may be null) counts every byte received (relaxed) and must outlive the reader.
    SharedReader(std::shared_ptr<Channel> channel, ResponseRouter *router, bool debug,
                 size_t maxMessageSize = QUELVAR_MAX_MSG_LEN, const std::atomic<int> *waiting = nullptr,
                 std::atomic<uint64_t> *bytesReceived = nullptr)
        : channel_(std::move(channel)),
          router_(router),
          debug_(debug),
          waiting_(waiting),
          decoder_(maxMessageSize),
          bytesReceived_(bytesReceived) {}
    ~SharedReader() override;

    // Callback thread: the next message for the listen loop's dispatch.
    bool next(SocketDataHolder *holder, QuelvarException *exception, const bool *stopFlag) override;

    enum class Lead {
        Done,        // answered() became true
        NotLeading,  // another thread reads (or the callback thread must); wait to be handed over
        TimedOut,    // the deadline passed while this thread read
    };
    // Application thread: reads while the role is free, until answered() returns true or the
    // monotonic deadline (null: none) passes. othersWaiting() tells whether other requests wait,
    // so that the role goes back to the callback thread at once instead of after its idle tick.
    template <typename Answered, typename OthersWaiting>
    Lead lead(Answered &&answered, OthersWaiting &&othersWaiting, const struct timespec *deadline);

    // No more reads: wakes the callback thread, which then ends its loop.
    void stop();

  private:
    struct Item {
        SocketDataHolder holder;
        QuelvarException exception;
        bool success;
    };
    enum class ReadResult { Response, Other, TimedOut };

    bool tryTakeRole();
    void releaseRole(bool toCallbackThread);
    // Reads (through the decoder) the next message into item; the deadline bounds the wait for
    // bytes (null: none).
    ReadResult readOne(Item *item, const struct timespec *deadline);
    void queueForCallbackThread(Item *item);

    std::shared_ptr<Channel> channel_;
    ResponseRouter *router_;  // set at creation, outlives the reader
    const bool debug_;
    const std::atomic<int> *waiting_;
    FrameDecoder decoder_;  // role holder only
    std::atomic<uint64_t> *const bytesReceived_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool roleBusy_ = false;    // mutex_
    bool toCallback_ = true;   // mutex_: the callback thread must read (or dispatch) next
    bool ended_ = false;       // mutex_: the stream ended; nobody reads any more
    bool stopped_ = false;     // mutex_
    unsigned long leads_ = 0;  // mutex_: roles taken by application threads
    int idleTicks_ = 0;        // callback thread only: ticks without an application reader
    std::deque<Item> queue_;   // mutex_: read by an application thread, for the callback thread
};

template <typename Answered, typename OthersWaiting>
SharedReader::Lead SharedReader::lead(Answered &&answered, OthersWaiting &&othersWaiting,
                                      const struct timespec *deadline) {
    if (answered()) return Lead::Done;
    if (!tryTakeRole()) return Lead::NotLeading;
    Lead result = Lead::NotLeading;
    bool toCallback = false;
    try {
        for (;;) {
            if (answered()) {
                result = Lead::Done;
                break;
            }
            Item item;
            const ReadResult r = readOne(&item, deadline);
            if (r == ReadResult::TimedOut) {
                result = Lead::TimedOut;
                break;
            }
            if (r == ReadResult::Response) {
                router_->route(&item.holder);
                continue;
            }
            queueForCallbackThread(&item);
            toCallback = true;
            result = answered() ? Lead::Done : Lead::NotLeading;
            break;
        }
    } catch (...) {
        // Out of memory while reading or queueing: the callback thread takes over the reading
        // (and reports what it cannot read); this thread waits to be handed its answer.
        toCallback = true;
        result = answered() ? Lead::Done : Lead::NotLeading;
    }
    releaseRole(toCallback || othersWaiting());
    return result;
}

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_SHAREDREADER_H
