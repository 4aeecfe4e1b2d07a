// SPDX-License-Identifier: Apache-2.0
// Internal state of the stand-in broker, shared by Broker.cpp (the API), Net.cpp (sockets and
// threads), Dispatch.cpp (routing and sessions), Topics.cpp (messages, updates, pings) and
// Delivery.cpp (answers and their faults).
#ifndef QUELVAR_TOOLS_BROKER_BROKERIMPL_H
#define QUELVAR_TOOLS_BROKER_BROKERIMPL_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker/Broker.h"
#include "broker/Wire.h"
#include "InFrame.h"
#include "Xml.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qvbroker {

constexpr int kNumCounters = static_cast<int>(Counter::NumCounters);

// What tests may inspect about one client connection; outlives the connection.
struct SessionRecord {
    int id = 0;
    std::string peer;  // set before the record is shared
    std::atomic<uint64_t> counters[kNumCounters] = {};
    mutable std::mutex mutex;  // guards every field below
    bool open = true;
    bool loggedIn = false;
    std::string loginName, sessionName, secret, callbackAddress;
    bool ownListener = false;
    std::map<std::string, uint64_t> invocations;
    uint64_t invocationsEpoch = 0;  // bumped whenever invocations is emptied
    std::deque<FrameRef> history;
    bool tls = false;
    std::string tlsVersion, peerCertificate;
};

// A reader's handle on its record's counter of the method it saw last, so that a stream of one
// method does not search the map for every frame. Used under the record's mutex; valid while the
// record's invocationsEpoch equals epoch.
struct InvocationCache {
    bool valid = false;
    uint64_t epoch = 0;
    std::map<std::string, uint64_t>::iterator it;
};

// One socket with its reader thread: a client connection, or the broker's outbound link to a
// client's own callback listener.
struct Conn {
    enum class Kind { Client, CallbackLink };
    Conn(Kind k, int f, std::shared_ptr<SessionRecord> r) : kind(k), fd(f), record(std::move(r)) {}
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    const Kind kind;
    const int fd;  // closed by the destructor only, so no thread ever sees a reused number
    const std::shared_ptr<SessionRecord> record;
    std::thread thread;                 // joined by the acceptor's reaping or by stop()
    std::atomic<bool> finished{false};  // the reader thread has returned
    std::atomic<bool> closed{false};    // shut down; nothing more is written
    std::mutex writeMutex;              // one whole frame per write on fd
    // TLS session of the connection, or null for plain TCP. Set by the reader thread before the
    // connection's first frame, freed by the destructor. Every SSL call on it holds sslMutex: the
    // reader and the writers (replies, updates from other readers, the timer) share one session,
    // so the descriptor is non-blocking and nobody waits for the socket with the lock held.
    SSL *ssl = nullptr;
    std::mutex sslMutex;
    std::atomic<bool> tlsReady{false};       // the handshake is done: writes may go out
    std::atomic<uint64_t> nextRequestId{0};  // ids of the broker's own invocations on this socket
    uint64_t framesIn = 0;                   // reader thread only
    InvocationCache invocationCache;         // reader thread only

    // Login state of a Client connection. Written by its reader thread under Impl::stateMutex;
    // that thread may read them without the lock, every other thread reads under the lock.
    bool loggedIn = false;
    std::string secret, loginName, sessionName, callbackSessionId, callbackAddress;
    std::shared_ptr<const std::string> sharedSessionName;  // sessionName, shared by its messages
    std::shared_ptr<Conn> callbackLink;  // own-listener link, or null: callbacks use this socket
    // The broker sends its own invocations (pings, updates) to a session only once the connect
    // answer has left, so that no client sees one before its login answer (stateMutex).
    bool visible = false;
    bool pendingVisible = false;  // reader thread only: to become visible once the answer is out

    // Answer held back by the reverse fault (guarded by heldMutex). holding mirrors held.has_value()
    // (written under heldMutex) so that the reader's fast path need not take the lock.
    std::mutex heldMutex;
    std::atomic<bool> holding{false};
    std::optional<std::string> held;
    bool heldCloseAfter = false;
    uint64_t heldToken = 0;

    void shutdownNow();
};

struct Subscription {
    std::string id;
    std::weak_ptr<Conn> session;
    bool oneway = false;
};

// An update that is to be sent once the answer of the invocation is out.
struct PendingUpdate {
    std::shared_ptr<Conn> session;
    std::string subscriptionId;
    bool oneway = false;
    MessageRef message;
};

// The broker's answer to one invocation, before the delivery faults.
struct Answer {
    enum class Kind { None, Response, Exception, Raw };
    Kind kind = Kind::Response;
    std::string payload;  // Response/Exception: payload; Raw: bytes
    bool closeAfter = false;
    std::vector<PendingUpdate> after;
};

// What doPublish reuses from one publish to the next on its thread, so that a stream of publishes
// allocates no unit or oid lists and reads its key once.
struct PublishScratch {
    std::vector<UnitView> units;
    std::vector<KeyInfo> keys;
    // A publisher repeats the same key text; its reading is a function of the text alone, so the
    // last one read well is reused, with the return QoS up to the timestamp digits for its oid
    // (empty for an automatic oid).
    std::string lastKeyXml;
    KeyInfo lastKey;
    std::string lastAnswerHead;
    // The topic and subscription entries of the last oid stored, valid while Impl::topicsEpoch
    // equals topicsEpoch (used under stateMutex).
    bool topicCached = false;
    uint64_t topicsEpoch = 0;
    std::string topicOid;
    std::map<std::string, MessageRef>::iterator topic;
    const std::vector<Subscription> *topicSubscribers = nullptr;
    // An answer payload that has been copied into the cork hands its buffer back here for the
    // next publish answer, so that a stream of publishes does not allocate one per answer.
    std::string answer;
};

// Frames (updates and answers) that one reader thread produces while it works through the frames
// of one read. They are written together, in order per socket, before the thread reads again, so
// a burst of publishes costs one write per subscriber instead of one per update, while a single
// request is answered as soon as it has been handled. Updates of a publish are queued before its
// answer, so they leave first.
struct UpdateCork {
    struct Entry {
        std::shared_ptr<Conn> channel;
        std::string bytes;
        uint64_t updates = 0, answers = 0;
    };
    std::vector<Entry> entries;
    // Buffers of entries already written, kept with their capacity so that the next read's batch
    // does not grow a fresh string from nothing (reader thread only).
    std::vector<std::string> spare;

    // What the reader counted and received for its own session while it works through one read,
    // published to the counters and the history in one go (Impl::flushTally) before anything of
    // the read leaves the thread: before any frame is written, any other counter moves, a task is
    // scheduled or a reply hook runs. So an observer that has seen an answer, a counter or a
    // closed socket also sees every count and frame that came before it, while a stream of
    // publishes pays one lock and one atomic add per counter per read instead of per frame.
    SessionRecord *tallyRecord = nullptr;     // the reader's own record
    InvocationCache *tallyCache = nullptr;    // the reader's per-method counter handle
    uint64_t tallyCounts[kNumCounters] = {};  // not yet added to the counters
    bool tallied = false;                     // tallyCounts or tallyFrames hold something
    // Received, not yet in the history: at most Options::frameHistory of them, so that a long
    // read frees its older frames one by one while it runs instead of all at once at the end.
    std::deque<FrameRef> tallyFrames;
    // Invocations not yet in the record's per-method map, one entry per run of one method.
    std::vector<std::pair<std::string, uint64_t>> tallyInvocations;
    uint64_t readTime = 0;  // system clock in ns when the last read returned
    PublishScratch publish;
    // Set while handleFrame runs a handler with no fault armed: the handler may then encode its
    // answer straight into the cork, as deliver would.
    bool answerInPlace = false;
};

// The cork of the reader thread running on this thread (null on every other thread). Read for
// every frame: the library is linked into programs only, so the initial-exec model spares the
// look-up a position-independent build would make.
extern thread_local UpdateCork *tlsCork __attribute__((tls_model("initial-exec")));

struct Broker::Impl {
    explicit Impl(Options o);

    Options opts;
    std::atomic<int> pingIntervalMs{0};

    // --- lifecycle (guarded by lifecycleMutex, which start/stop hold throughout) ---
    std::mutex lifecycleMutex;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<uint16_t> boundPort{0};
    int listenFd = -1;  // acceptor thread while running; lifecycle otherwise
    int udpFd = -1;
    int acceptWakeFd = -1, udpWakeFd = -1;
    std::thread acceptThread, udpThread, timerThread;
    std::unordered_map<std::string, std::string> users;  // read-only while running

    // --- refusing connections (guarded by listenStateMutex) ---
    std::mutex listenStateMutex;
    std::condition_variable listenStateCond;
    bool wantListening = true;
    bool isListening = true;

    // --- connections (guarded by connsMutex) ---
    std::mutex connsMutex;
    std::vector<std::shared_ptr<Conn>> conns;

    // --- topics, subscriptions, sessions by secret (guarded by stateMutex) ---
    std::mutex stateMutex;
    std::map<std::string, MessageRef> topics;
    std::map<std::string, std::vector<Subscription>> subscriptions;  // by oid
    std::map<std::string, std::string> subscriptionOid;              // id -> oid
    std::unordered_map<std::string, std::weak_ptr<Conn>> bySecret;
    std::map<std::string, int> publicSessionCounter;  // per login name
    uint64_t nextSubscriptionId = 0;
    uint64_t nextAutoOid = 0;
    // Bumped whenever topics loses an entry or subscriptions changes (PublishScratch's cache).
    uint64_t topicsEpoch = 0;
    PublishScratch udpPublish;  // the UDP thread's (doPublish on a thread without a cork)

    // --- observability ---
    std::atomic<uint64_t> counters[kNumCounters] = {};
    std::atomic<uint64_t> frameSeq{0};
    std::atomic<uint64_t> lastTimestamp{0};
    mutable std::mutex recordsMutex;  // guards records and nextSessionId
    std::vector<std::shared_ptr<SessionRecord>> records;
    int nextSessionId = 0;

    // --- faults (guarded by faultsMutex, except the atomics) ---
    struct MethodRule {
        std::string method;
        int times;
    };
    struct FailRule {
        std::string match, errorCode, message;
        int times;
    };
    struct MalformedRule {
        Malformed kind;
        std::string method;
        int times;
    };
    std::mutex faultsMutex;
    // True while any rule, script, hook or reverse count below is set: lets the reader skip the
    // fault checks (and faultsMutex) for every frame of a run without faults. Written only by
    // FaultsLock's release, under faultsMutex.
    std::atomic<bool> faultsArmed{false};
    std::atomic<int64_t> answerDelayMs{0};
    std::atomic<int> closeAfterFrames{0};
    int reverseTimes = 0;
    std::vector<MethodRule> closeMid, never;
    std::vector<MalformedRule> malformed;
    std::vector<FailRule> failMethods, failOids;
    std::map<std::string, std::deque<Reply>> scripts;
    std::shared_ptr<std::function<std::optional<Reply>(const Frame &)>> hook;

    // faultsMutex, held for the scope; on release faultsArmed is brought up to date with the rules.
    class FaultsLock {
      public:
        explicit FaultsLock(Impl &d) : d_(d) { d_.faultsMutex.lock(); }
        ~FaultsLock() {
            d_.faultsArmed = d_.anyFaultRule();
            d_.faultsMutex.unlock();
        }
        FaultsLock(const FaultsLock &) = delete;
        FaultsLock &operator=(const FaultsLock &) = delete;

      private:
        Impl &d_;
    };
    bool anyFaultRule() const;  // faultsMutex held

    // --- timer thread: delayed answers, held-answer flushes, pings (guarded by timerMutex) ---
    struct Task {
        std::weak_ptr<Conn> conn;
        std::string bytes;
        bool closeAfter = false;
        bool makeVisible = false;  // the connect answer: its session becomes visible once written
        bool flushHeld = false;
        uint64_t heldToken = 0;
    };
    std::mutex timerMutex;
    std::condition_variable timerCond;
    std::multimap<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Task> tasks;
    uint64_t taskSeq = 0;
    bool timerStop = false;

    // --- Tls.cpp ---
    SSL_CTX *sslCtx = nullptr;  // set by start() when TLS is configured, freed by stop()
    // Builds sslCtx from the options; false with error when a file cannot be used.
    bool openTls(std::string &error);
    void closeTls();
    // Server handshake on a new client connection; false (logged, counted) when it fails.
    bool acceptTls(Conn &conn, std::string &reason);
    // Reads and writes on a connection, TLS or plain: recv()-like; a whole buffer or false.
    ssize_t connRead(Conn &conn, char *buf, size_t size);
    bool connWriteAll(Conn &conn, const char *data, size_t size);

    // --- Net.cpp ---
    void log(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void bump(Counter c, SessionRecord *rec = nullptr, uint64_t by = 1);
    // bump, or, on a reader thread counting for its own session, added to its cork's tally.
    void tally(Counter c, SessionRecord *rec);
    void flushTally();  // the calling reader's tally, if any (see UpdateCork)
    // A receive time after every one handed out before; `now` is the clock in ns (0 = read it).
    uint64_t nextTimestamp(uint64_t now = 0);
    bool openListener(std::string &error);
    void acceptLoop();
    void udpLoop();
    void timerLoop();
    void schedule(std::chrono::milliseconds delay, Task task);
    bool startReader(const std::shared_ptr<Conn> &conn);
    void reapFinished();
    void readerLoop(const std::shared_ptr<Conn> &conn);
    // The decoded frame (its texts copied) as a frame of conn's session, counted and kept in the
    // session's history.
    FrameRef recordFrame(Conn &conn, const FrameView &v);
    // Counts a frame that arrived for rec's session and keeps it in the session's history (on a
    // reader thread for its own session: in its cork's tally).
    void countIncoming(SessionRecord &rec, const FrameRef &f);
    bool writeFrame(Conn &conn, const std::string &bytes);
    std::shared_ptr<Conn> connectCallback(const std::string &address,
                                          const std::shared_ptr<SessionRecord> &rec, std::string &error);

    // --- Dispatch.cpp ---
    void handleFrame(const std::shared_ptr<Conn> &conn, const FrameRef &frame);
    void handleUdpFrame(const FrameRef &frame);
    Answer dispatch(const std::shared_ptr<Conn> &conn, const FrameRef &frame);
    Answer doConnect(const std::shared_ptr<Conn> &conn, const InFrame &f);
    void adoptSecret(const std::shared_ptr<Conn> &conn, const std::string &answerText);
    void endSession(Conn &conn);
    void countAnswer(SessionRecord &rec, const InFrame &f);
    std::shared_ptr<Conn> channelOf(const std::shared_ptr<Conn> &session);  // takes stateMutex

    // --- Topics.cpp ---
    Answer doPublish(const std::shared_ptr<Conn> &conn, const FrameRef &frame,
                     const std::shared_ptr<const std::string> &sender, bool oneway);
    Answer doSubscribe(const std::shared_ptr<Conn> &conn, const InFrame &f);
    Answer doUnSubscribe(const std::shared_ptr<Conn> &conn, const InFrame &f);
    Answer doErase(const InFrame &f);
    Answer doGet(const InFrame &f);
    void sendUpdate(const PendingUpdate &u);
    int pingAll();
    // Queues bytes in the calling reader thread's cork; false when the thread has none.
    bool corkAppend(const std::shared_ptr<Conn> &channel, const std::string &bytes, bool isAnswer);
    // The calling reader thread's cork entry of channel (made on first use); null without a cork.
    UpdateCork::Entry *corkEntry(const std::shared_ptr<Conn> &channel);
    void corkFlushIfFull(UpdateCork::Entry &entry);  // writes it out once it holds kCorkLimit bytes
    void flushCork();                                // the calling reader thread's corked frames, if any
    void makeVisible(Conn &conn);                    // lets pings and updates reach the session

    // --- Delivery.cpp ---
    void deliver(const std::shared_ptr<Conn> &conn, const InFrame &frame, Answer answer);
    void sendAnswerBytes(const std::shared_ptr<Conn> &conn, std::string bytes, bool closeAfter);
    bool takeMethodRule(std::vector<MethodRule> &rules, std::string_view method);  // faultsMutex held
    std::optional<std::pair<std::string, std::string>> takeFail(std::vector<FailRule> &rules,
                                                                std::string_view match);
};

// Error codes and answers shared by the method handlers.
inline const char *const kAccessDenied = "user.security.authentication.accessDenied";
inline const char *const kIllegalArgument = "user.illegalArgument";
inline const char *const kOkQos = "<qos><state id='OK'/></qos>";
inline const char *const kSubIdPrefix = "__subId:";

inline Answer exceptionAnswer(const std::string &code, const std::string &message) {
    Answer a;
    a.kind = Answer::Kind::Exception;
    a.payload = encodeException(code, message);
    return a;
}

inline Answer responseAnswer(std::string payload) {
    Answer a;
    a.kind = Answer::Kind::Response;
    a.payload = std::move(payload);
    return a;
}

inline Answer noAnswer() {
    Answer a;
    a.kind = Answer::Kind::None;
    return a;
}

std::string maskSecret(const std::string &s);
// An IPv4 or IPv6 socket address.
struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family() const { return ss.ss_family; }
    // The same host and port; an IPv4 address seen through a dual-stack socket (::ffff:a.b.c.d)
    // equals the plain IPv4 address.
    bool sameHostAndPort(const SockAddr &o) const;
};
// host: a name, an IPv4 or IPv6 literal (with or without brackets); "" and "0.0.0.0" are every
// IPv4 interface, "::" every interface (dual-stack where the system allows it).
bool makeAddress(const std::string &host, uint16_t port, SockAddr &out, std::string &error);
// "socket://host:port" (host may be "[v6]" or a bare IPv6 literal); false with error when it does
// not resolve.
bool resolveSocketUrl(const std::string &url, SockAddr &out, std::string &error);
bool peerAddress(int fd, SockAddr &out);
// "a.b.c.d:port" or "[v6]:port".
std::string addressText(const SockAddr &a);
// A socket bound to "::" takes IPv4 peers too, where the system allows it (IPV6_V6ONLY off).
void allowBothFamilies(int fd, const SockAddr &addr);
// A listen host as "host:port" with IPv6 in brackets, for the first line and the logs.
std::string hostPortText(const std::string &host, unsigned port);

}  // namespace qvbroker

#endif
