// SPDX-License-Identifier: Apache-2.0
// The stand-in broker's in-process API: lifecycle, observation and fault settings.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "BrokerImpl.h"

namespace qvbroker {

// Each factory sets kind and just the fields that go with it; the others keep the defaults of a
// fresh Reply, so code that consumes a Reply has to look at kind first.
Reply Reply::response(std::string payload) {
    Reply r;
    r.kind = Kind::Response;
    r.payload = std::move(payload);
    return r;
}
Reply Reply::exception(std::string errorCode, std::string message) {
    Reply r;
    r.kind = Kind::Exception;
    r.errorCode = std::move(errorCode);
    r.message = std::move(message);
    return r;
}
Reply Reply::raw(std::string bytes) {
    Reply r;
    r.kind = Kind::Raw;
    // Raw bytes share the payload field with normal responses; only kind tells a complete byte
    // sequence from a payload that still needs its frame.
    r.payload = std::move(bytes);
    return r;
}
Reply Reply::none() {
    Reply r;
    r.kind = Kind::None;
    return r;
}

const char *counterName(Counter c) {
    // Indexed by the enum's numeric value, so the names must stand in the order of Counter. The
    // assertion below catches a missing or extra name but not two swapped ones.
    static const char *const names[] = {"Connections",
                                        "ConnectionsClosed",
                                        "Logins",
                                        "LoginsRefused",
                                        "Disconnects",
                                        "FramesIn",
                                        "Invocations",
                                        "Publishes",
                                        "PublishOneways",
                                        "UdpFrames",
                                        "Subscribes",
                                        "UnSubscribes",
                                        "Erases",
                                        "Gets",
                                        "ClientPings",
                                        "UpdatesSent",
                                        "UpdateAnswers",
                                        "UpdateExceptions",
                                        "PingsSent",
                                        "PingAnswers",
                                        "SessionRejects",
                                        "MalformedFrames",
                                        "CallbackConnections",
                                        "AnswersSent",
                                        "FaultsApplied",
                                        "TlsHandshakes",
                                        "TlsFailures"};
    static_assert(sizeof names / sizeof names[0] == kNumCounters, "one name per counter");
    int i = static_cast<int>(c);
    // A value cast from outside the enum's range gives "?" instead of reading past the table.
    return i >= 0 && i < kNumCounters ? names[i] : "?";
}

namespace {
// One table serves both directions of the mapping, so a new kind needs one row here to be known to
// malformedName() and malformedFromName() alike.
const struct {
    Malformed kind;
    const char *name;
} kMalformedNames[] = {
    {Malformed::LengthNotNumber, "length-not-number"},
    {Malformed::LengthTooSmall, "length-too-small"},
    {Malformed::LengthTooLarge, "length-too-large"},
    {Malformed::BadType, "bad-type"},
    {Malformed::BadVersion, "bad-version"},
    {Malformed::Truncated, "truncated"},
    {Malformed::PartialLength, "partial-length"},
    {Malformed::UnterminatedHeader, "unterminated-header"},
};
}  // namespace

const char *malformedName(Malformed m) {
    for (const auto &e : kMalformedNames)
        if (e.kind == m) return e.name;
    return "?";
}

// The match is exact and case sensitive: "bad-type" gives BadType, while "Bad-Type" or an empty
// name gives nullopt.
std::optional<Malformed> malformedFromName(const std::string &name) {
    for (const auto &e : kMalformedNames)
        if (name == e.name) return e.kind;
    return std::nullopt;
}

Broker::Broker(Options options) : impl_(new Impl(std::move(options))) {}

// The threads work on Impl, so they have to be joined before it goes away. After an explicit
// stop() this second call returns at once.
Broker::~Broker() {
    stop();
}

// Builds everything in order: users, TLS, sockets, wake descriptors, flags, then threads. Calling
// it on a running broker just returns the current port. Failures in the users file, TLS setup or
// binding are thrown as runtime_error, with running still false.
uint16_t Broker::start() {
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lifecycle(d.lifecycleMutex);
    if (d.running) return d.boundPort;

    // The file is read again on each start, so edits to it take effect with restart().
    d.users.clear();
    if (!d.opts.usersFile.empty()) {
        std::ifstream in(d.opts.usersFile);
        if (!in) throw std::runtime_error("cannot read the users file '" + d.opts.usersFile + "'");
        std::string line;
        while (std::getline(in, line)) {
            // getline leaves the '\r' of a CRLF file in place; without this it would become the
            // last character of the password.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0)
                throw std::runtime_error("users file '" + d.opts.usersFile +
                                         "': a line is not name:password");
            // Only the first colon separates, so "bob:a:b" is user "bob" with password "a:b".
            // "bob:" gives an empty password, and a name listed twice keeps its last line.
            d.users[line.substr(0, colon)] = line.substr(colon + 1);
        }
    }

    std::string error;
    if (!d.opts.tlsCertFile.empty() && !d.openTls(error)) throw std::runtime_error(error);
    // Every throw below leaves through this destructor, so a failed start does not keep a TLS
    // context that the next start() would open again.
    struct TlsGuard {  // the context goes again when start() fails below
        Impl &d;
        bool keep = false;
        ~TlsGuard() {
            if (!keep) d.closeTls();
        }
    } tlsGuard{d};
    // A datagram cannot be encrypted: with TLS the secret session id stays off UDP.
    const bool udp = d.opts.udp && d.sslCtx == nullptr;
    // Port 0: the UDP port must be free too, so a busy one makes us try another TCP port.
    uint16_t wanted = d.boundPort ? d.boundPort.load() : d.opts.port;
    // TCP is bound first and UDP then has to get the same number. With a wanted port of 0, a busy
    // UDP port closes the listener and the loop asks for another, up to 21 tries (attempt 0 to
    // 20). A fixed port is tried once.
    for (int attempt = 0;; ++attempt) {
        // Set back on each round: openListener() has replaced a 0 with the port actually obtained,
        // and keeping that would retry the same busy number.
        d.boundPort = wanted;
        if (!d.openListener(error)) throw std::runtime_error(error);
        if (!udp) break;
        SockAddr addr;
        makeAddress(d.opts.host, d.boundPort, addr, error);
        int ufd = socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ufd >= 0) allowBothFamilies(ufd, addr);
        if (ufd >= 0 && bind(ufd, reinterpret_cast<sockaddr *>(&addr.ss), addr.len) == 0) {
            d.udpFd = ufd;
            break;
        }
        // The text is built before the close() calls, because they may overwrite errno.
        error = "cannot bind UDP port " + std::to_string(d.boundPort) + ": " + std::strerror(errno);
        if (ufd >= 0) ::close(ufd);
        ::close(d.listenFd);
        d.listenFd = -1;
        if (wanted != 0 || attempt >= 20) throw std::runtime_error(error);
    }
    // Both descriptors exist before the threads start, since stop() and refuseConnections() use
    // them to wake loops that would otherwise sit waiting for traffic.
    d.acceptWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.udpWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // An earlier stop() left stopping and timerStop set. They are reset before the threads start,
    // so that a new loop does not see the old request to end.
    d.stopping = false;
    {
        std::lock_guard<std::mutex> lock(d.listenStateMutex);
        // Each start begins by listening, so an earlier refuseConnections(true) does not carry
        // over a restart.
        d.wantListening = d.isListening = true;
    }
    {
        std::lock_guard<std::mutex> lock(d.timerMutex);
        d.timerStop = false;
    }
    d.acceptThread = std::thread([&d] { d.acceptLoop(); });
    if (d.udpFd >= 0) d.udpThread = std::thread([&d] { d.udpLoop(); });
    d.timerThread = std::thread([&d] { d.timerLoop(); });
    tlsGuard.keep = true;
    // Set last, so that running is not seen as true until sockets and threads are in place.
    d.running = true;
    d.log(LogLevel::Events, "listening on %s (%s%s)", hostPortText(d.opts.host, d.boundPort).c_str(),
          d.sslCtx != nullptr ? (d.opts.tlsCaFile.empty() ? "TLS" : "TLS with client certificates") : "TCP",
          d.udpFd >= 0 ? " and UDP" : "");
    return d.boundPort;
}

// Ends the threads first and releases what they use afterwards. Topics, counters, session records
// and fault settings are not cleared here, so they can still be read after the stop. It joins the
// broker's threads and so must not be called from one of them.
void Broker::stop() {
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lifecycle(d.lifecycleMutex);
    if (!d.running) return;
    d.stopping = true;
    // An eventfd takes writes of exactly eight bytes, hence the uint64_t.
    uint64_t one = 1;
    if (write(d.acceptWakeFd, &one, sizeof one) < 0 || write(d.udpWakeFd, &one, sizeof one) < 0) {
    }
    {
        std::lock_guard<std::mutex> lock(d.timerMutex);
        d.timerStop = true;
        // Pending tasks are dropped, not run, and the notification ends the timer thread's wait so
        // that the join below can finish.
        d.tasks.clear();
        d.timerCond.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(d.listenStateMutex);
        // Releases a refuseConnections() call that is still waiting; its condition also accepts
        // stopping.
        d.listenStateCond.notify_all();
    }
    d.acceptThread.join();
    // The UDP thread exists only when a UDP socket was bound; joining a thread that was never
    // started would throw.
    if (d.udpThread.joinable()) d.udpThread.join();
    d.timerThread.join();
    // No new reader starts now (startReader checks `stopping` under connsMutex).
    std::vector<std::shared_ptr<Conn>> all;
    {
        std::lock_guard<std::mutex> lock(d.connsMutex);
        // Swapping the list out lets the joins below run without connsMutex, so a reader that
        // needs that mutex on its way out cannot deadlock with this call.
        all.swap(d.conns);
    }
    // All connections are shut down before the first join, so the readers wind down side by side
    // instead of one after the other.
    for (auto &c : all) c->shutdownNow();
    for (auto &c : all)
        if (c->thread.joinable()) c->thread.join();
    all.clear();
    {
        std::lock_guard<std::mutex> lock(d.stateMutex);
        d.subscriptions.clear();
        // The epoch moves although the topics themselves stay: here it marks the loss of the
        // subscriptions, and clearTopics() raises it as well.
        ++d.topicsEpoch;
        d.subscriptionOid.clear();
        d.bySecret.clear();
    }
    if (d.listenFd >= 0) ::close(d.listenFd);
    if (d.udpFd >= 0) ::close(d.udpFd);
    ::close(d.acceptWakeFd);
    ::close(d.udpWakeFd);
    // The next start() decides by udpFd >= 0 whether to run a UDP thread, so a stale number must
    // not remain.
    d.listenFd = d.udpFd = d.acceptWakeFd = d.udpWakeFd = -1;
    // Comes after the joins, because connection threads may use the TLS context until they end.
    d.closeTls();
    d.running = false;
    d.log(LogLevel::Events, "stopped");
}

// stop() leaves boundPort in place and start() prefers it to the configured port, so a broker
// started on port 0 comes back on the same number. The lifecycle lock is released between the two
// calls. Throws as start() does.
uint16_t Broker::restart() {
    stop();
    return start();
}

bool Broker::running() const {
    return impl_->running;
}
std::string Broker::host() const {
    return impl_->opts.host;
}
uint16_t Broker::port() const {
    // Still gives the last port after stop(), since that does not reset it.
    return impl_->boundPort;
}
std::string Broker::address() const {
    return hostPortText(impl_->opts.host, impl_->boundPort);
}
const Options &Broker::options() const {
    // The reference points into Impl and is valid only as long as the Broker lives.
    return impl_->opts;
}

uint64_t Broker::count(Counter c) const {
    int i = static_cast<int>(c);
    return i >= 0 && i < kNumCounters ? impl_->counters[i].load() : 0;
}

bool Broker::waitFor(Counter c, uint64_t value, std::chrono::milliseconds timeout) const {
    // Tests for at least value, so a counter that jumps from 2 to 4 between two polls still
    // satisfies a wait for 3.
    return waitUntil([&] { return count(c) >= value; }, timeout);
}

// Polls about every millisecond on the caller's thread. The predicate runs before the deadline is
// checked, so it is tried at least once, even with a zero or negative timeout, and no broker lock
// is held by this function meanwhile.
bool Broker::waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {
// Takes the record's own mutex, so callers must not hold it. Callers may hold recordsMutex; that
// order, list first and record second, is kept throughout this code.
SessionInfo snapshot(const SessionRecord &r) {
    SessionInfo s;
    s.id = r.id;
    s.peer = r.peer;
    // The counters are read outside the lock, so they may be slightly apart from the fields copied
    // under it.
    for (int i = 0; i < kNumCounters; ++i) s.counters[i] = r.counters[i];
    std::lock_guard<std::mutex> lock(r.mutex);
    s.open = r.open;
    s.loggedIn = r.loggedIn;
    s.loginName = r.loginName;
    s.sessionName = r.sessionName;
    s.secretSessionId = r.secret;
    s.callbackAddress = r.callbackAddress;
    s.ownListener = r.ownListener;
    s.invocations = r.invocations;
    s.tls = r.tls;
    s.tlsVersion = r.tlsVersion;
    s.peerCertificate = r.peerCertificate;
    return s;
}
}  // namespace

std::vector<SessionInfo> Broker::sessions() const {
    std::vector<std::shared_ptr<SessionRecord>> recs;
    {
        std::lock_guard<std::mutex> lock(impl_->recordsMutex);
        // Only the pointers are copied under the list lock. The snapshots follow without it, one
        // by one, so they do not all show the same instant.
        recs = impl_->records;
    }
    std::vector<SessionInfo> out;
    for (auto &r : recs) out.push_back(snapshot(*r));
    return out;
}

std::optional<SessionInfo> Broker::session(int id) const {
    std::lock_guard<std::mutex> lock(impl_->recordsMutex);
    for (auto &r : impl_->records)
        if (r->id == id) return snapshot(*r);
    return std::nullopt;
}

std::optional<SessionInfo> Broker::lastSession() const {
    std::lock_guard<std::mutex> lock(impl_->recordsMutex);
    if (impl_->records.empty()) return std::nullopt;
    return snapshot(*impl_->records.back());
}

std::vector<Frame> Broker::frames(int sessionId) const {
    std::lock_guard<std::mutex> lock(impl_->recordsMutex);
    for (auto &r : impl_->records) {
        if (r->id != sessionId) continue;
        std::lock_guard<std::mutex> rl(r->mutex);
        std::vector<Frame> out;
        // toFrame() runs under the record's mutex because the history may grow while the
        // connection is open. An unknown id and a session without frames both give an empty
        // result.
        for (const auto &f : r->history) out.push_back(f->toFrame());
        return out;
    }
    return {};
}

std::vector<Frame> Broker::recentFrames(const std::string &method) const {
    std::vector<Frame> out;
    {
        std::lock_guard<std::mutex> lock(impl_->recordsMutex);
        for (auto &r : impl_->records) {
            std::lock_guard<std::mutex> rl(r->mutex);
            // An empty method name matches every frame.
            for (const auto &f : r->history)
                if (method.empty() || f->method() == method) out.push_back(f->toFrame());
        }
    }
    // Frames were collected session by session, so they need merging: seq 1, 4 from one session
    // and 2, 3 from the next become 1, 2, 3, 4. lastFrame() relies on this order.
    std::sort(out.begin(), out.end(), [](const Frame &a, const Frame &b) { return a.seq < b.seq; });
    return out;
}

std::optional<Frame> Broker::lastFrame(const std::string &method) const {
    std::vector<Frame> all = recentFrames(method);
    if (all.empty()) return std::nullopt;
    return all.back();
}

void Broker::resetStats() {
    for (auto &c : impl_->counters) c = 0;
    std::lock_guard<std::mutex> lock(impl_->recordsMutex);
    // Records of open connections stay (their connection still writes to them), emptied.
    std::vector<std::shared_ptr<SessionRecord>> keep;
    for (auto &r : impl_->records) {
        std::lock_guard<std::mutex> rl(r->mutex);
        // Closed sessions are left out of keep and so disappear from sessions() and frames().
        if (!r->open) continue;
        for (auto &c : r->counters) c = 0;
        r->invocations.clear();
        ++r->invocationsEpoch;
        r->history.clear();
        keep.push_back(r);
    }
    impl_->records.swap(keep);
}

std::vector<std::string> Broker::topics() const {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    std::vector<std::string> out;
    for (auto &t : impl_->topics) out.push_back(t.first);
    return out;
}

void Broker::clearTopics() {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    impl_->topics.clear();
    ++impl_->topicsEpoch;
}

void Broker::setPingInterval(int ms) {
    // Stored before the mutex is taken and the timer thread notified, so that a woken timer finds
    // the new interval instead of sleeping out the old one.
    impl_->pingIntervalMs = ms < 0 ? 0 : ms;
    std::lock_guard<std::mutex> lock(impl_->timerMutex);
    impl_->timerCond.notify_all();
}

int Broker::pingAll() {
    return impl_->pingAll();
}

namespace {
// The shared pointers keep the connections alive after connsMutex is released; one may still close
// before the caller gets to use it.
std::vector<std::shared_ptr<Conn>> connsOf(Broker::Impl &d, int sessionId) {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard<std::mutex> lock(d.connsMutex);
    for (auto &c : d.conns)
        if (c->record->id == sessionId && !c->closed) out.push_back(c);
    return out;
}
}  // namespace

bool Broker::sendRaw(int sessionId, const std::string &bytes) {
    // One session id can belong to several connections. The first of kind Client decides, and the
    // bytes go to whatever channelOf() gives for it. No such connection, no channel or a failed
    // write gives false.
    for (auto &c : connsOf(*impl_, sessionId)) {
        if (c->kind != Conn::Kind::Client) continue;
        std::shared_ptr<Conn> channel = impl_->channelOf(c);
        return channel && impl_->writeFrame(*channel, bytes);
    }
    return false;
}

bool Broker::closeSession(int sessionId) {
    // Shuts down each open connection under this id, whatever its kind. True means at least one
    // was found, not that its thread has ended.
    auto list = connsOf(*impl_, sessionId);
    for (auto &c : list) c->shutdownNow();
    return !list.empty();
}

// The listener is untouched, so clients can connect again right away.
void Broker::closeAllConnections() {
    std::lock_guard<std::mutex> lock(impl_->connsMutex);
    for (auto &c : impl_->conns) c->shutdownNow();
}

void Broker::setAnswerDelay(std::chrono::milliseconds delay) {
    impl_->answerDelayMs = delay.count() < 0 ? 0 : delay.count();
}

void Broker::reverseNextTwoAnswers(int times) {
    Impl::FaultsLock lock(*impl_);
    // Replaces the previous count, unlike the list-based faults below, where each call adds an
    // entry and the earlier ones stay.
    impl_->reverseTimes = times;
}

void Broker::closeAfterFrames(int frames) {
    impl_->closeAfterFrames = frames < 0 ? 0 : frames;
}

void Broker::closeMidFrame(const std::string &method, int times) {
    Impl::FaultsLock lock(*impl_);
    impl_->closeMid.push_back({method, times});
}

void Broker::sendMalformed(Malformed kind, const std::string &method, int times) {
    Impl::FaultsLock lock(*impl_);
    impl_->malformed.push_back({kind, method, times});
}

void Broker::failMethod(const std::string &method, const std::string &errorCode, const std::string &message,
                        int times) {
    Impl::FaultsLock lock(*impl_);
    impl_->failMethods.push_back({method, errorCode, message, times});
}

void Broker::failOid(const std::string &oid, const std::string &errorCode, const std::string &message,
                     int times) {
    Impl::FaultsLock lock(*impl_);
    impl_->failOids.push_back({oid, errorCode, message, times});
}

void Broker::neverAnswer(const std::string &method, int times) {
    Impl::FaultsLock lock(*impl_);
    impl_->never.push_back({method, times});
}

// Blocks until the accept thread has actually opened or closed the listener, so a test can rely on
// the new state on return. It gives up silently after 5 seconds, and does nothing when the broker
// is not running.
void Broker::refuseConnections(bool refuse) {
    Impl &d = *impl_;
    std::unique_lock<std::mutex> lock(d.listenStateMutex);
    if (!d.running) return;
    d.wantListening = !refuse;
    uint64_t one = 1;
    if (write(d.acceptWakeFd, &one, sizeof one) < 0) {
    }
    // The wait releases listenStateMutex, which lets the accept thread take it and update
    // isListening.
    d.listenStateCond.wait_for(lock, std::chrono::seconds(5),
                               [&] { return d.isListening == d.wantListening || d.stopping; });
}

void Broker::scriptReply(const std::string &method, Reply reply) {
    Impl::FaultsLock lock(*impl_);
    // Scripts queue up per method in the order they were added.
    impl_->scripts[method].push_back(std::move(reply));
}

void Broker::setReplyHook(std::function<std::optional<Reply>(const Frame &)> hook) {
    Impl::FaultsLock lock(*impl_);
    // An empty function removes the hook. The shared pointer lets a holder of the old hook finish
    // with it after a replacement.
    if (hook)
        impl_->hook = std::make_shared<std::function<std::optional<Reply>(const Frame &)>>(std::move(hook));
    else
        impl_->hook.reset();
}

// Resets the delay, frame limit, fault lists, scripts and hook. The listening state is not part of
// this: after refuseConnections(true) it takes refuseConnections(false) or a restart to accept
// clients again.
void Broker::clearFaults() {
    Impl &d = *impl_;
    d.answerDelayMs = 0;
    d.closeAfterFrames = 0;
    Impl::FaultsLock lock(d);
    d.reverseTimes = 0;
    d.closeMid.clear();
    d.never.clear();
    d.malformed.clear();
    d.failMethods.clear();
    d.failOids.clear();
    d.scripts.clear();
    d.hook.reset();
}

}  // namespace qvbroker
