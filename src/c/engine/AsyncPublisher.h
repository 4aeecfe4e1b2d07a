// SPDX-License-Identifier: Apache-2.0
// Publishing without waiting: each message is encoded straight into a write buffer that a writer
// thread sends in one go (many frames per system call) when it is large enough, when its first
// frame has waited the flush delay, or when a caller flushes. The broker's answers are matched by
// request id ("a" and a sequence number, never an id the connection uses) and handed to the
// application's done function on a completion thread, in the order the messages were accepted.
// Internal: not installed, not exported.
//
// Nothing is lost silently: every accepted message with a done function gets exactly one call,
// with the broker's return QoS or with an error (lost connection, time-out, shutdown).
//
// Threads: publish, flush, take, connectionLost and stop may be called from any thread. The done
// functions run one at a time with no lock of this module held, on the completion thread or on a
// flush that read their answers itself (then without a switch to the completion thread and
// back), and may call publish
// and flush again (they never wait for room there: the thread that makes room cannot wait for
// itself). The writer starts with the first publish, the completion thread with the first one
// that asks for an answer; each ends once it has had nothing to do for the idle time-out, and the
// next publish starts it again. A flush writes the buffer on its own thread when the writer is
// not at work, and reads the answers itself (through the socket's shared reader) while nobody
// else reads them.
// The writer and the completion thread run under the batch scheduling policy (SCHED_BATCH): a
// wake-up does not put them ahead of the thread that woke them, so each turn of theirs takes many
// frames or answers at once.
#ifndef QUELVAR_ENGINE_ASYNCPUBLISHER_H
#define QUELVAR_ENGINE_ASYNCPUBLISHER_H

#include "engine/BlockBuffer.h"
#include "engine/FrameSource.h"
#include "engine/Ring.h"
#include "engine/Waiter.h"
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvengine {

// Puts the calling thread under SCHED_BATCH (see above); where the policy cannot be set the
// thread runs as before. For the writer and the completion thread.
void runAsBatchThread();

// Same shape as the public QuelvarPublishDoneFp.
using PublishDoneFp = void (*)(void *doneUserData, const char *returnQos, const QuelvarException *exception);

class AsyncPublisher : public ResponseSink, public std::enable_shared_from_this<AsyncPublisher> {
  public:
    struct Settings {
        size_t maxPending = 10000;           // accepted and not yet answered (oneway: not yet written)
        size_t maxPendingBytes = 64u << 20;  // bytes of frames accepted and not yet written
        long flushDelayMillis = 1;           // the longest a frame waits in the buffer by itself
        size_t flushBytes = 64 * 1024;       // a buffer this large goes out at once
        long responseTimeoutMillis = 0;      // for an answer and for room; 0 or less: no limit
        size_t maxMessageSize = QUELVAR_MAX_MSG_LEN;  // a larger frame is refused
        long idleMillis = 60000;  // a thread with nothing to do this long ends; 0 or less: never
        // Waits until waiter is posted or the monotonic deadline (null: none) passes, reading the
        // broker's answers meanwhile when it can (SharedReader::await). Empty: flush only sleeps.
        std::function<bool(Waiter *waiter, const struct timespec *deadline)> awaitAnswers;
    };
    // Writes all bytes of the pieces to the broker, in order, true on success; called by one
    // thread at a time (the writer or a flush).
    using WriteFn = std::function<bool(const struct iovec *iov, int iovcnt)>;

    static std::shared_ptr<AsyncPublisher> create(const Settings &settings, WriteFn write);
    ~AsyncPublisher() override;
    AsyncPublisher(const AsyncPublisher &) = delete;
    AsyncPublisher &operator=(const AsyncPublisher &) = delete;

    // Encodes the unit into the buffer. True once taken over; false with the exception set when
    // not accepted (done is then never called). A NULL done sends a oneway publish.
    bool publish(const char *secretSessionId, const MsgUnit *unit, PublishDoneFp done, void *doneUserData,
                 QuelvarException *exception);
    // Copies one whole frame that wants no answer (a publishOneway of the connection, request id
    // and all) from its pieces into the buffer, behind every frame accepted before; the room and
    // connection rules of publish apply. True once taken over.
    bool enqueue(const struct iovec *pieces, int count, QuelvarException *exception);
    // Returns once every frame accepted before the call is written (or dropped with the
    // connection), so that a frame written straight to the socket next follows them; writes them on
    // this thread when no other thread writes. False when timeoutMillis (0 or less: no limit) ran
    // out first.
    bool writeAccepted(long timeoutMillis);
    // Waits until every message accepted before the call is written and every answer asked for
    // has been handed to its done function (from a done function: only until written).
    bool flush(long timeoutMillis, QuelvarException *exception);

    // A response or exception frame read from the broker: true when its id is one of this
    // module's (its payload is then released), false to let the caller route it.
    bool take(SocketDataHolder *holder) override;
    // A whole frame of ours that could not be used: its message fails with why.
    bool takeUnusable(const char *requestId, const QuelvarException *why) override;
    // The callback server's report of the end of the stream.
    void connectionLost(const char *cause) override;
    // The connection is gone: every message waiting for its answer fails, unwritten frames are
    // dropped, and later publishes are refused.
    void connectionLost(const char *errorCode, const char *message);
    // Fails everything pending with "communication.noConnection", lets the completion thread
    // deliver it and ends both threads (waits for them unless called from a done function).
    void stop();

    // Messages accepted and not yet done (oneway: not yet written), for the statistics.
    size_t pendingCount();
    // Threads of this module running now (the writer, the completion thread).
    int threadCount();

    static bool isAsyncId(const char *requestId) { return requestId != nullptr && requestId[0] == 'a'; }

  private:
    AsyncPublisher(const Settings &settings, WriteFn write);

    using Clock = std::chrono::steady_clock;
    struct FreeDeleter {
        void operator()(char *p) const { std::free(p); }
    };
    // Why a message failed; on the heap, so that a message that succeeds carries no strings.
    struct Failure {
        std::string errorCode;
        std::string message;
    };
    struct Entry {
        uint64_t seq = 0;
        PublishDoneFp done = nullptr;
        void *userData = nullptr;
        Clock::time_point deadline{};
        int state = 0;  // 0 waiting for the answer, 1 answered, 2 failed here, 3 refused by the broker
        std::unique_ptr<char, FreeDeleter> answer;  // state 1: the return QoS as the reader got it
        std::unique_ptr<Failure> failure;           // state 2; null when there was no memory for it
    };

    // A flush that reads the answers itself: posted once every message below seqTarget has its
    // answer (or its failure).
    struct FlushWait {
        uint64_t seqTarget;
        Waiter *waiter;
    };

    bool startThreadsLocked(bool completerToo, QuelvarException *exception);
    void writerMain();
    void completerMain();
    // Writes the buffer on the calling thread, which must have set writing_; unlocks meanwhile.
    void writeOutLocked(std::unique_lock<std::mutex> &lock);
    bool roomLocked(size_t frameEstimate) const;
    // The checks before a frame joins the buffer: the connection, the threads, and room (waited
    // for up to the response time-out outside done functions). False with the exception set, its
    // text naming caller.
    bool admitLocked(size_t frameEstimate, bool oneway, const char *caller,
                     std::unique_lock<std::mutex> &lock, QuelvarException *exception);
    // Counts the frame just appended to buffer_ (before: buffer_'s size until then) and starts
    // its way out: the flush delay for a first frame, the writer for a full buffer.
    void addedLocked(size_t before, bool oneway);
    // Writes the buffer on this thread when nobody writes, else asks the writer to.
    void writeOrAskLocked(std::unique_lock<std::mutex> &lock);
    Entry *findLocked(const char *requestId);
    // Marks a waiting message failed (without the texts when there is no memory for them).
    static void failEntry(Entry &e, const char *errorCode, const char *message);
    // The deadline of an answer to a message accepted now.
    Clock::time_point answerDeadline() const;
    void failWaitingLocked(const char *errorCode, const char *message);
    void dropUnwrittenLocked();
    // Moves answeredUpTo_ past the answered messages and posts the flushes it satisfies.
    void answeredLocked();
    // True when a flush reading the answers waits for the message seq: it calls the done
    // function itself once the answers are in, so the completion thread is not woken for it.
    bool flushDeliversLocked(uint64_t seq) const;
    // True inside a done function of this publisher (on the completion thread).
    bool insideDoneFunction() const;
    // Completion thread: delivers the finished messages at the front, in order; unlocks while the
    // done functions run. Returns how many.
    size_t deliverLocked(std::unique_lock<std::mutex> &lock, std::vector<Entry> &ready);
    // The writer sleeps in poll on wakeFd_ (an eventfd: data to write, a flush, stop) and timerFd_
    // (the flush delay, armed by the first frame of a buffer while the writer sleeps).
    void wakeWriterLocked();
    void armWriterTimerLocked();

    const Settings settings_;
    const WriteFn write_;
    Clock::duration coarseStep_{};  // how far the coarse clock may lag behind; negative: not used

    std::mutex mutex_;
    std::condition_variable completerWake_;
    std::condition_variable progress_;     // something written or delivered: room and flush waiters
    std::condition_variable threadsGone_;  // a thread of this module ended
    // All below: guarded by mutex_.
    BlockPool pool_;                    // blocks of both queues come from here and go back here
    BlockQueue buffer_;                 // frames not yet handed to the writer
    BlockQueue out_;                    // the frames being written; only the thread that set writing_
    std::vector<struct iovec> outIov_;  // out_'s pieces; only the thread that set writing_
    size_t bufferOneways_ = 0;          // oneway frames in buffer_
    uint64_t bufferEnd_ = 0;            // accepted_ after the last frame in buffer_
    Clock::time_point firstAt_{};       // when the first frame of buffer_ arrived
    bool flushAsked_ = false;
    bool writing_ = false;         // a thread (the writer or a flush) writes out_
    size_t writingBytes_ = 0;      // bytes of out_ while it is written
    uint64_t accepted_ = 0;        // messages accepted so far (both kinds)
    uint64_t written_ = 0;         // messages written or dropped so far
    uint64_t drops_ = 0;           // times unwritten frames were dropped
    size_t unwrittenOneways_ = 0;  // oneway frames accepted and not yet written
    uint64_t nextSeq_ = 1;         // request id number of the next answered message
    uint64_t deliveredSeq_ = 1;    // every answered message below it has had its done call
    uint64_t answeredUpTo_ = 1;    // every answered message below it has its answer or failure
    Ring<Entry> pending_;          // answered messages in acceptance order, until delivered
    std::vector<FlushWait *> flushWaits_;
    bool completerIdle_ = false;  // the completion thread waits on completerWake_
    bool delivering_ = false;     // a thread (the completion thread or a flush) calls done functions
    int progressWaiters_ = 0;     // threads waiting on progress_
    int roomWaiters_ = 0;         // of those, publishes waiting for room
    bool dead_ = false;           // the connection is gone or stop() ran
    bool stopping_ = false;       // stop(): the threads end
    bool writerRunning_ = false;
    bool writerSleeping_ = false;  // the writer is in (or about to enter) its poll
    int wakeFd_ = -1;              // set once with the first writer; closed by the destructor
    int timerFd_ = -1;
    bool completerRunning_ = false;
};

// Appends one publish frame (method "publish" or, for a oneway, "publishOneway") to out.
void appendPublishFrame(std::vector<char> &out, const char *requestId, const char *secretSessionId,
                        const MsgUnit *unit, bool oneway);

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_ASYNCPUBLISHER_H
