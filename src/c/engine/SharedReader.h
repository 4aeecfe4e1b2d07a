// SPDX-License-Identifier: Apache-2.0
// The reader of a full client's broker socket, shared by the callback thread and the application
// threads that wait for an answer (leader/follower). Whoever holds the reader role receives
// bytes through the channel into one frame decoder. An application thread that finds the role
// free after sending its request takes it and reads until its own answer has come: the answer
// then costs no thread switch in the client. Responses it reads for other requests are handed
// over at once; everything else (the broker's updates and pings, malformed messages, the end of
// the stream or a lost frame boundary) is queued for the callback thread, which dispatches it as
// the listen loop always has. So updates still run on the callback thread (or the update
// module's workers) only, and application code never runs on a thread that holds the role or
// any lock of this module: log lines written while holding the role are kept back and written
// once it is given up (LogDeferral).
//
// Everything happens on events, never on a clock:
// - A thread that gives the role up hands it straight to a caller that still waits for its
//   answer (Waiter::offer); with nobody waiting, the callback thread watches the socket.
// - The callback thread sleeps in epoll_wait on the socket (one-shot interest) and on an eventfd.
//   The socket's interest is armed only while nobody holds the role, so an answer that a caller
//   reads itself never wakes the callback thread; the eventfd tells it of queued messages, of
//   bytes already buffered and of the stop.
// - A caller's read waits in poll only when its deadline is a real one; without a limit it
//   blocks in recv. An answer's owner is woken by a system call only when it sleeps.
//
// Internal: not installed, not exported.
//
// Threads: mutex_ guards the role, the queue, the candidates and the flags; it is never held
// during a read, a hand-over or a dispatch. The decoder belongs to the role holder.
#ifndef QUELVAR_ENGINE_SHAREDREADER_H
#define QUELVAR_ENGINE_SHAREDREADER_H

#include "engine/FrameSource.h"
#include "engine/Channel.h"
#include "engine/Waiter.h"
#include "wire/FrameCodec.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace qvengine {

class SharedReader : public FrameSource {
  public:
    // maxMessageSize bounds every received frame (see FrameDecoder). bytesReceived (may be null)
    // counts every byte received (relaxed) and must outlive the reader. Null when the descriptors
    // the reader waits on cannot be had.
    // router (which must outlive the reader) takes the responses read for other requests.
    static std::unique_ptr<SharedReader> create(std::shared_ptr<Channel> channel, ResponseRouter *router,
                                                bool debug, size_t maxMessageSize = QUELVAR_MAX_MSG_LEN,
                                                std::atomic<uint64_t> *bytesReceived = nullptr);
    ~SharedReader() override;
    void maskDumpsWith(const SecretMask *secrets) { decoder_.maskDumpsWith(secrets); }  // see FrameDecoder
    SharedReader(const SharedReader &) = delete;
    SharedReader &operator=(const SharedReader &) = delete;

    // Callback thread: the next message for the listen loop's dispatch.
    bool next(SocketDataHolder *holder, QuelvarException *exception, const bool *stopFlag) override;

    // Application thread whose request is registered with waiter: returns once waiter is posted
    // (true) or the monotonic deadline (null: none) has passed (false, unless posted meanwhile),
    // reading the socket itself whenever it holds the role.
    bool await(Waiter *waiter, const struct timespec *deadline, bool announced = false);

    // A caller is about to write a request whose answer it will wait for (await with announced
    // true, or arrived() when it gives up before): an answer that comes before the caller has
    // taken the role is left to it, instead of being read by the callback thread and handed over.
    void announce() { announced_.fetch_add(1); }
    // As announce(), but the caller takes a free role before its write (a claim): the socket's
    // interest is disarmed before the request goes out, so the answer cannot wake the callback
    // thread however soon it comes. A claim is only a reservation until the claimant reaches
    // await: any other caller that reaches await first takes the role over, and so does a write
    // that has to wait for room (the broker may need this side to read). The claimant then counts
    // as announced. waiter identifies the claimant in await and arrived.
    void announceAndClaim(Waiter *waiter);
    // An announced caller that will not call await (waiter: the one it announced or claimed with).
    void arrived(Waiter *waiter = nullptr);
    // A write of this socket would block: nobody may leave bytes unread meanwhile (the broker may
    // wait for this side to read before it reads on). blocked false when the write has ended.
    void writeBlocks(bool blocked);

    // No more reads: wakes the callback thread, which then ends its loop.
    void stop();

  private:
    SharedReader(std::shared_ptr<Channel> channel, ResponseRouter *router, bool debug, size_t maxMessageSize,
                 std::atomic<uint64_t> *bytesReceived, int epollFd, int wakeFd);

    struct Item {
        SocketDataHolder holder;
        QuelvarException exception;
        bool success;
    };
    // Drained: no whole message is buffered (readOne with drainOnly).
    enum class ReadResult { Response, Other, TimedOut, Drained };
    // Claimed: reserved by claimant_, who has not started reading yet (see announceAndClaim).
    enum class Holder { None, Callback, Caller, Claimed };
    // A caller that waits for its answer while another thread reads; on its own stack.
    struct Candidate {
        Waiter *waiter;
        bool offered;  // mutex_: the role was handed to it
    };

    // The caller holds the role: reads until waiter is posted, the deadline passes (true) or the
    // stream ends.
    bool readAsHolder(Waiter *waiter, const struct timespec *deadline);
    // Gives the role up: to a waiting caller, to the callback thread when bytes are buffered, or
    // to nobody (the callback thread watches the socket).
    void releaseRole();
    // Under mutex_: picks and removes the next caller that still waits; null when none.
    Candidate *heirLocked();
    // Under mutex_: hands the role to the next waiting caller; false when none waits. *wake: the
    // word to pass to Waiter::wake once mutex_ is released.
    bool offerLocked(int **wake);
    // Under mutex_: true when a caller may take the free role now.
    bool roleFreeLocked() const;
    // Under mutex_: ends the claim of a claimant that has not reached await; it counts as
    // announced from here on. The calling thread holds the role (as Caller) and must release it.
    void revokeClaimLocked();
    void setInterestLocked(bool armed);
    bool bytesBuffered();
    void wakeCallback();
    // Reads (through the decoder) the next message into item; the deadline bounds the wait for
    // bytes (null: none).
    // drainOnly: takes only messages already buffered, never receives.
    ReadResult readOne(Item *item, const struct timespec *deadline, bool drainOnly = false);
    void queueForCallbackThread(Item *item);

    std::shared_ptr<Channel> channel_;
    ResponseRouter *router_;  // set at creation, outlives the reader
    const bool debug_;
    FrameDecoder decoder_;  // role holder only
    std::atomic<uint64_t> *const bytesReceived_;
    const int epollFd_;  // the callback thread's wait: the socket (one-shot) and wakeFd_
    const int wakeFd_;   // eventfd: queued messages, buffered bytes, stop

    std::mutex mutex_;
    Holder holder_ = Holder::None;   // mutex_
    Waiter *claimant_ = nullptr;     // mutex_: set while holder_ is Claimed
    bool armed_ = false;             // mutex_: the socket's interest is armed in epollFd_
    uint64_t armings_ = 0;           // mutex_: times it was armed; each event carries its arming
    bool socketFired_ = false;       // mutex_: the armed interest reported the socket readable
    bool callbackMustRead_ = false;  // mutex_: bytes wait in the decoder or the TLS session
    bool callbackWaiting_ = false;   // mutex_: the callback thread sleeps in epoll_wait
    bool ended_ = false;             // mutex_: the stream ended; nobody reads any more
    bool stopped_ = false;           // mutex_
    // Messages queued or being dispatched whose dispatch may post a waiting caller (a malformed
    // one, the end of the stream): no caller may wait in recv for bytes until they are dispatched,
    // since its answer may be among them.
    int postingDispatches_ = 0;            // mutex_
    bool dispatchedPosting_ = false;       // mutex_: next() returned such a message last
    std::deque<Item> queue_;               // mutex_: read by an application thread, for the callback thread
    std::vector<Candidate *> candidates_;  // mutex_: callers waiting while another thread reads, in order
    std::atomic<int> announced_{0};        // callers between announce() and await (or arrived)
    std::atomic<int> blockedWrites_{0};    // writes of the socket that wait for room now
    bool deferred_ = false;  // mutex_: the callback thread leaves a fired event to an announced caller
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_SHAREDREADER_H
