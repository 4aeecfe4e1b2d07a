// SPDX-License-Identifier: Apache-2.0
// The stand-in broker's sockets and threads: listener, UDP receiver, timer, one reader per
// connection, and the outbound own-listener links.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BrokerImpl.h"

namespace qvbroker {

namespace {

// A client that stops reading must not wedge the broker's threads for ever.
constexpr int kSendTimeoutSeconds = 30;
// The wait runs on the reader thread that handles the login, so it also bounds how long that
// client's other frames are held up.
constexpr int kCallbackConnectTimeoutMs = 3000;
constexpr size_t kReadChunk = 256 * 1024;  // one read takes a whole burst of pipelined frames
// Once this many records exist, acceptLoop() drops a closed one for each new connection.
constexpr size_t kMaxRecords = 1000;

// Ends a reader whose TLS handshake failed, past its frame loop.
struct HandshakeFailed {};

// TCP_NODELAY sends small answers at once instead of waiting to merge them. The send timeout makes
// a blocked write fail, and writeFrame() then shuts the connection down.
void tuneSocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits without a timeout until a descriptor has something to report. A negative fd1 is left out,
// so acceptLoop() can wait for its wake descriptor alone while the listener is closed. It doesn't
// tell which one was ready, so callers have to check.
void waitReadable(int fd1, int fd2) {
    pollfd p[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
    int n = fd1 >= 0 ? 2 : 1;
    if (fd1 < 0) p[0] = p[1];
    while (poll(p, static_cast<nfds_t>(n), -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool SockAddr::sameHostAndPort(const SockAddr &o) const {
    auto plain = [](const SockAddr &a, in_addr *v4, in6_addr *v6, uint16_t *port) {
        if (a.family() == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&a.ss);
            *v4 = in->sin_addr;
            *port = in->sin_port;
            return AF_INET;
        }
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a.ss);
        *port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // A mapped address is ten zero bytes, two bytes of 0xff and then the four IPv4 bytes,
            // which therefore start at index 12.
            std::memcpy(v4, &in6->sin6_addr.s6_addr[12], 4);
            return AF_INET;
        }
        *v6 = in6->sin6_addr;
        return AF_INET6;
    };
    // Families other than IPv4 and IPv6 never match, not even themselves, since the helper would
    // read them as IPv6.
    if ((family() != AF_INET && family() != AF_INET6) || (o.family() != AF_INET && o.family() != AF_INET6))
        return false;
    in_addr a4{}, b4{};
    in6_addr a6{}, b6{};
    uint16_t ap = 0, bp = 0;
    const int af = plain(*this, &a4, &a6, &ap);
    const int bf = plain(o, &b4, &b6, &bp);
    if (af != bf || ap != bp) return false;
    return af == AF_INET ? a4.s_addr == b4.s_addr : std::memcmp(&a6, &b6, sizeof a6) == 0;
}

bool makeAddress(const std::string &hostIn, uint16_t port, SockAddr &out, std::string &error) {
    out = SockAddr();
    std::string host = hostIn;
    // Brackets around an IPv6 host are accepted and removed, because inet_pton() doesn't know
    // them: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto *in = reinterpret_cast<sockaddr_in *>(&out.ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out.ss);
    if (host.empty() || host == "0.0.0.0" || inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        if (host.empty() || host == "0.0.0.0") in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        out.len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        out.len = sizeof(sockaddr_in6);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr || res->ai_addrlen > sizeof out.ss) {
        error = "cannot resolve host '" + host + "': " + gai_strerror(rc);
        if (res != nullptr) freeaddrinfo(res);
        return false;
    }
    // The first address the resolver returned is used. No service name was passed to it, so the
    // port is still unset and is filled in below at the place its family keeps it.
    std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
    out.len = res->ai_addrlen;
    freeaddrinfo(res);
    if (out.family() == AF_INET6)
        in6->sin6_port = htons(port);
    else
        in->sin_port = htons(port);
    return true;
}

// A listener on "::" takes IPv4 clients too, where the system allows it (IPV6_V6ONLY off).
void allowBothFamilies(int fd, const SockAddr &addr) {
    if (addr.family() != AF_INET6) return;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr.ss);
    // Only the unspecified address can serve both families; a listener bound to a particular IPv6
    // address is left as it is. The option has to be set before bind(), as openListener() does.
    if (!IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return;
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
}

// Brackets keep the port apart from an IPv6 address: "::1" and 80 give "[::1]:80", while
// "localhost" gives "localhost:80". A host that already has its brackets doesn't get a second
// pair.
std::string hostPortText(const std::string &host, unsigned port) {
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// For the log: the length of the secret still shows, its characters don't.
std::string maskSecret(const std::string &s) {
    return std::string(s.size(), '*');
}

bool resolveSocketUrl(const std::string &url, SockAddr &out, std::string &error) {
    static const std::string prefix = "socket://";
    if (url.compare(0, prefix.size(), prefix) != 0) {
        error = "callback address '" + url + "' does not start with socket://";
        return false;
    }
    std::string rest = url.substr(prefix.size());
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:7000" splits into "[::1]" and "7000".
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) {
        error = "callback address '" + url + "' has no host:port";
        return false;
    }
    std::string host = rest.substr(0, colon), portText = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char *end = nullptr;
    long port = std::strtol(portText.c_str(), &end, 10);
    // strtol() stops at the first character that isn't part of a number, so "80x" is refused here.
    // Port 0 is refused too, as nothing can be connected to it, and the upper bound keeps the cast
    // to 16 bits exact.
    if (*end != '\0' || port <= 0 || port > 65535) {
        error = "callback address '" + url + "' has an invalid port";
        return false;
    }
    return makeAddress(host, static_cast<uint16_t>(port), out, error);
}

// Fails when the socket is no longer connected, and for peers that are not IPv4 or IPv6.
// doConnect() then treats the callback address as an own listener.
bool peerAddress(int fd, SockAddr &out) {
    out = SockAddr();
    socklen_t len = sizeof out.ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&out.ss), &len) != 0) return false;
    out.len = len;
    return out.family() == AF_INET || out.family() == AF_INET6;
}

std::string addressText(const SockAddr &a) {
    char ip[INET6_ADDRSTRLEN] = "?";
    if (a.family() == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a.ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
        return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(&a.ss);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
}

Conn::~Conn() {
    // SSL_free() accepts null, so a plain connection needs no check. The TLS object goes first,
    // while the descriptor it works on is still open.
    SSL_free(ssl);
    if (fd >= 0) ::close(fd);
}

void Conn::shutdownNow() {
    // The exchange lets one caller through, however many threads end the connection. The socket is
    // shut down but not closed: a reader blocked in it wakes up, and the descriptor number can't
    // be reused by another socket until the last reference to the Conn is gone.
    if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------------
// Impl

Broker::Impl::Impl(Options o) : opts(std::move(o)) {
    // Lets a developer watch an in-process broker without touching the test.
    if (const char *env = std::getenv("QUELVAR_BROKER_LOG")) {
        if (std::strcmp(env, "frames") == 0)
            opts.logLevel = LogLevel::Frames;
        else if (std::strcmp(env, "events") == 0)
            opts.logLevel = LogLevel::Events;
    }
    pingIntervalMs = opts.pingIntervalMs;
}

void Broker::Impl::log(LogLevel level, const char *fmt, ...) {
    // Returns before any formatting, so a line above the configured level costs just the
    // comparison and its arguments.
    if (static_cast<int>(level) > static_cast<int>(opts.logLevel)) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer lines are cut at 1023 characters. Formatting first and printing in one call keeps the
    // lines of different threads from mixing.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[quelvar-broker] %s\n", line);
}

// Moves a counter at once, globally and for the session if rec is given. tally() is the cheaper
// way for a reader's own session: it only notes the count in the cork, and flushTally() adds it
// later.
void Broker::Impl::bump(Counter c, SessionRecord *rec, uint64_t by) {
    if (tlsCork != nullptr && tlsCork->tallied) flushTally();  // keeps the counters in order
    counters[static_cast<int>(c)] += by;
    if (rec) rec->counters[static_cast<int>(c)] += by;
}

void Broker::Impl::tally(Counter c, SessionRecord *rec) {
    UpdateCork *cork = tlsCork;
    // The cork collects for one record only. Counts for another session, or from a thread without
    // a cork, take the direct way.
    if (cork == nullptr || cork->tallyRecord != rec) return bump(c, rec);
    ++cork->tallyCounts[static_cast<int>(c)];
    cork->tallied = true;
}

// Moves what the reader gathered in its cork into the shared history and counters, with one lock
// for a whole burst. It runs before a write, before a task is scheduled and before a direct
// bump(), so that others don't see the effect of a frame before its count.
void Broker::Impl::flushTally() {
    UpdateCork *cork = tlsCork;
    if (cork == nullptr || !cork->tallied) return;
    cork->tallied = false;
    SessionRecord &rec = *cork->tallyRecord;
    if (!cork->tallyFrames.empty() || !cork->tallyInvocations.empty()) {
        std::lock_guard<std::mutex> lock(rec.mutex);
        InvocationCache *cache = cork->tallyCache;
        for (auto &run : cork->tallyInvocations) {
            // The cached iterator saves a lookup by name when the same method comes again. It is
            // used only while its epoch equals that of the record, whose invocations may have been
            // changed as a whole in between; otherwise the entry is looked up or created and
            // cached anew.
            if (cache->valid && cache->epoch == rec.invocationsEpoch && cache->it->first == run.first) {
                cache->it->second += run.second;
            } else {
                auto it = rec.invocations.try_emplace(run.first).first;
                it->second += run.second;
                *cache = InvocationCache{true, rec.invocationsEpoch, it};
            }
        }
        // Frames and invocation counts go in before the counters further down, so a thread that
        // sees a count from this flush finds its frames already recorded.
        for (FrameRef &f : cork->tallyFrames) rec.history.push_back(std::move(f));
        while (rec.history.size() > opts.frameHistory) rec.history.pop_front();
    }
    cork->tallyFrames.clear();
    cork->tallyInvocations.clear();
    // In the order of the counters, each global before its session's, as bump() moves them.
    for (int c = 0; c < kNumCounters; ++c) {
        const uint64_t by = cork->tallyCounts[c];
        if (by == 0) continue;
        cork->tallyCounts[c] = 0;
        counters[c] += by;
        rec.counters[c] += by;
    }
}

// Hands out nanoseconds since the epoch without repeats. Zero for now means to read the clock
// here. If the last stamp was 100, a clock of 90 or 100 gives 101, and one of 150 gives 150.
uint64_t Broker::Impl::nextTimestamp(uint64_t now) {
    if (now == 0)
        now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    uint64_t prev = lastTimestamp.load();
    for (;;) {
        uint64_t next = now > prev ? now : prev + 1;  // strictly increasing, also when the clock steps
        // If another thread got in first, the failed exchange loads its value into prev and next
        // is worked out again, so two threads can't return the same stamp.
        if (lastTimestamp.compare_exchange_weak(prev, next)) return next;
    }
}

// Used for the start and again by acceptLoop() after connections were refused. listenFd is set
// only on success, and a failure closes the new socket and leaves the reason in error.
bool Broker::Impl::openListener(std::string &error) {
    SockAddr addr;
    if (!makeAddress(opts.host, boundPort, addr, error)) return false;
    int fd = socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    // Lets the port be bound again while connections of the former listener still linger in the
    // system, which a reopened listener needs.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    allowBothFamilies(fd, addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr.ss), addr.len) != 0 || listen(fd, 128) != 0) {
        error = "cannot listen on " + hostPortText(opts.host, boundPort) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr.ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr.ss), &len);
    listenFd = fd;
    // With port 0 the system chose one, and this stores which. A later reopening then binds the
    // same port, so clients can come back to the address they know.
    boundPort = addr.family() == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&addr.ss)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in *>(&addr.ss)->sin_port);
    return true;
}

// Starts the thread and lists the connection in conns, both under connsMutex together with the
// check of stopping. The thread's lambda holds a reference, so the Conn lives at least as long as
// its reader.
bool Broker::Impl::startReader(const std::shared_ptr<Conn> &conn) {
    std::lock_guard<std::mutex> lock(connsMutex);
    if (stopping) return false;
    try {
        conn->thread = std::thread([this, conn] { readerLoop(conn); });
    } catch (const std::exception &e) {
        log(LogLevel::Events, "cannot start a reader thread: %s", e.what());
        return false;
    }
    // A very short reader may have finished before this line. That does no harm, as it stays
    // listed with finished set until reapFinished() joins it.
    conns.push_back(conn);
    return true;
}

// Joins readers that have ended. They are taken off the list under the lock but joined outside it,
// so other threads can start readers meanwhile. acceptLoop() calls this after each accepted
// connection.
void Broker::Impl::reapFinished() {
    std::vector<std::shared_ptr<Conn>> done;
    {
        std::lock_guard<std::mutex> lock(connsMutex);
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : done) {
        if (c->thread.joinable()) c->thread.join();
    }
}

// The listener is closed and reopened on this thread, between two waits, so its descriptor can't
// vanish while it is being polled here. Others set wantListening and wake the thread through
// acceptWakeFd.
void Broker::Impl::acceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(listenStateMutex);
            if (wantListening != isListening) {
                if (!wantListening) {
                    ::close(listenFd);
                    listenFd = -1;
                    isListening = false;
                    log(LogLevel::Events, "refusing connections (listener closed)");
                } else {
                    std::string error;
                    if (openListener(error)) {
                        isListening = true;
                        log(LogLevel::Events, "accepting connections again on %s:%u", opts.host.c_str(),
                            static_cast<unsigned>(boundPort));
                    } else {
                        log(LogLevel::Events, "%s", error.c_str());
                        wantListening = false;  // report the failure to refuseConnections(false)
                    }
                }
                // Sent after success and failure alike, so a waiting caller doesn't hang; after a
                // failed reopening both flags are false.
                listenStateCond.notify_all();
            }
        }
        waitReadable(listenFd, acceptWakeFd);
        if (stopping) return;
        uint64_t drained;
        pollfd wake{acceptWakeFd, POLLIN, 0};
        // Reading resets the event counter; left unread, it would make each later wait return at
        // once. The poll comes first because the read could block when the listener was the one
        // that woke us.
        if (poll(&wake, 1, 0) > 0 && read(acceptWakeFd, &drained, sizeof drained) < 0) {
        }
        if (listenFd < 0) continue;
        pollfd lp{listenFd, POLLIN, 0};
        // The wake-up may have been for acceptWakeFd, or the client may already have gone. Without
        // this check accept4() could block and later wake-ups would go unnoticed.
        if (poll(&lp, 1, 0) <= 0) continue;
        SockAddr peer;
        socklen_t len = sizeof peer.ss;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&peer.ss), &len, SOCK_CLOEXEC);
        peer.len = len;
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                log(LogLevel::Events, "accept: %s", std::strerror(errno));
                // When descriptors or memory run out, the connection stays in the queue and poll()
                // reports it again at once. The pause keeps the loop from spinning until something
                // is freed.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        tuneSocket(fd);
        auto rec = std::make_shared<SessionRecord>();
        rec->peer = addressText(peer);
        {
            std::lock_guard<std::mutex> lock(recordsMutex);
            rec->id = ++nextSessionId;
            // A long-running broker keeps the records of the latest closed connections only.
            if (records.size() >= kMaxRecords) {
                // The oldest closed record goes. If all of them are open none is dropped, and the
                // list grows past the limit. The lock order here is recordsMutex first, then the
                // record's own mutex.
                auto closed = std::find_if(records.begin(), records.end(), [](const auto &r) {
                    std::lock_guard<std::mutex> rl(r->mutex);
                    return !r->open;
                });
                if (closed != records.end()) records.erase(closed);
            }
            records.push_back(rec);
        }
        auto conn = std::make_shared<Conn>(Conn::Kind::Client, fd, rec);
        bump(Counter::Connections);
        log(LogLevel::Events, "connection %d from %s accepted", rec->id, rec->peer.c_str());
        // Without a reader nothing else refers to conn, so it closes its socket when it goes out
        // of scope. The record stays listed and has to be marked closed here.
        if (!startReader(conn)) {
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->open = false;
        }
        reapFinished();
    }
}

// Takes one frame from each datagram. UDP has no stream to resume, so the frame must fill the
// datagram exactly: 120 bytes holding a frame of 100 are dropped as malformed, as is one that was
// cut short.
void Broker::Impl::udpLoop() {
    std::vector<char> buf(65536);
    for (;;) {
        waitReadable(udpFd, udpWakeFd);
        if (stopping) return;
        SockAddr from;
        socklen_t len = sizeof from.ss;
        // MSG_DONTWAIT matters because a datagram announced by poll() can still be discarded, for
        // example for a bad checksum; a blocking call would then miss the wake-up for stopping.
        ssize_t n = recvfrom(udpFd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from.ss), &len);
        from.len = len;
        if (n <= 0) continue;
        try {
            FrameView df;
            std::string error;
            DecodeStatus st =
                decodeFrameView(buf.data(), static_cast<size_t>(n), opts.maxMessageSize, df, error);
            if (st == DecodeStatus::Ok && df.frameSize != static_cast<size_t>(n))
                error = "datagram of " + std::to_string(n) + " bytes holds a frame of " +
                        std::to_string(df.frameSize);
            else if (st == DecodeStatus::NeedMore)
                error = "datagram of " + std::to_string(n) + " bytes is shorter than its frame";
            if (!error.empty()) {
                bump(Counter::MalformedFrames);
                log(LogLevel::Events, "malformed UDP datagram from %s dropped: %s", addressText(from).c_str(),
                    error.c_str());
                continue;
            }
            FrameRef f = InFrame::make(df);
            f->seq = ++frameSeq;
            f->udp = true;
            handleUdpFrame(f);
        } catch (const std::exception &e) {
            // An exception, such as running out of memory for one frame, costs that datagram and
            // not the receiver thread.
            log(LogLevel::Events, "UDP datagram dropped: %s", e.what());
        }
    }
}

void Broker::Impl::schedule(std::chrono::milliseconds delay, Task task) {
    flushTally();  // the timer thread may write the task before this reader's next write
    std::lock_guard<std::mutex> lock(timerMutex);
    if (timerStop) return;
    // The key is the due time plus a running number, so two tasks due at the same instant both fit
    // and run in the order they were scheduled. The notify lets the timer shorten its sleep for an
    // earlier task.
    tasks.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, ++taskSeq), std::move(task));
    timerCond.notify_all();
}

// One thread serves delayed writes, held answers and pings. It sleeps until the nearest of them
// but no longer than a second, so a changed ping interval is noticed even if nobody wakes it.
void Broker::Impl::timerLoop() {
    using clock = std::chrono::steady_clock;
    clock::time_point nextPing = clock::now() + std::chrono::milliseconds(pingIntervalMs.load());
    int lastInterval = pingIntervalMs;
    std::unique_lock<std::mutex> lock(timerMutex);
    while (!timerStop) {
        int interval = pingIntervalMs;
        if (interval != lastInterval) {
            // A new interval counts from now: changing from 60000 to 100 pings in about 100 ms and
            // doesn't wait out the old minute.
            nextPing = clock::now() + std::chrono::milliseconds(interval);
            lastInterval = interval;
        }
        clock::time_point wakeAt = clock::now() + std::chrono::seconds(1);
        if (interval > 0 && nextPing < wakeAt) wakeAt = nextPing;
        if (!tasks.empty() && tasks.begin()->first.first < wakeAt) wakeAt = tasks.begin()->first.first;
        timerCond.wait_until(lock, wakeAt);
        if (timerStop) break;
        clock::time_point now = clock::now();
        std::vector<Task> due;
        while (!tasks.empty() && tasks.begin()->first.first <= now) {
            due.push_back(std::move(tasks.begin()->second));
            tasks.erase(tasks.begin());
        }
        // The interval is compared again because it may have changed during the wait; then no ping
        // is sent and the next round sets a new time. An interval of 0 turns pings off.
        bool pingNow = interval > 0 && interval == pingIntervalMs && now >= nextPing;
        // Counted from now and not from the planned time, so a late round doesn't cause several
        // pings in a row.
        if (pingNow) nextPing = now + std::chrono::milliseconds(interval);
        // Writing can block on a slow client, and schedule() needs this mutex, so the due tasks
        // are moved out first and run unlocked.
        lock.unlock();
        for (Task &t : due) {
            std::shared_ptr<Conn> conn = t.conn.lock();
            if (!conn) continue;
            if (t.flushHeld) {
                std::optional<std::string> bytes;
                bool closeAfter = false;
                {
                    std::lock_guard<std::mutex> held(conn->heldMutex);
                    // The token tells whether the held answer is still the one this task was made
                    // for. If it was sent or replaced in the meantime, the task does nothing.
                    if (conn->held && conn->heldToken == t.heldToken) {
                        bytes = std::move(conn->held);
                        // Moving from an optional leaves it engaged with an emptied string, so it
                        // has to be reset, or the connection would still seem to hold an answer.
                        conn->held.reset();
                        conn->holding = false;
                        closeAfter = conn->heldCloseAfter;
                    }
                }
                if (bytes) sendAnswerBytes(conn, std::move(*bytes), closeAfter);
                continue;
            }
            if (writeFrame(*conn, t.bytes)) bump(Counter::AnswersSent, conn->record.get());
            // Done after the write, so a delayed login answer goes out before its session becomes
            // visible, the same order that readerLoop() keeps.
            if (t.makeVisible) makeVisible(*conn);
            if (t.closeAfter) conn->shutdownNow();
        }
        if (pingNow) pingAll();
        lock.lock();
    }
}

// Sends whole frames. Readers and the timer may write to one connection, and writeMutex keeps
// their bytes from mixing. The tally is flushed first, so a client that has its answer finds its
// call already counted.
bool Broker::Impl::writeFrame(Conn &conn, const std::string &bytes) {
    flushTally();
    std::lock_guard<std::mutex> lock(conn.writeMutex);
    if (conn.closed) return false;
    if (connWriteAll(conn, bytes.data(), bytes.size())) return true;
    // Part of the frame may have gone out, and the peer could not find the start of the next one,
    // so the connection is given up.
    conn.shutdownNow();
    return false;
}

// Copies the frame out of the read buffer, which the next decode may shift or grow. The number and
// the session are set before countIncoming() shares the frame with the history.
FrameRef Broker::Impl::recordFrame(Conn &conn, const FrameView &v) {
    FrameRef f = InFrame::make(v);
    f->seq = ++frameSeq;
    f->session = conn.record->id;
    f->callbackLink = conn.kind == Conn::Kind::CallbackLink;
    countIncoming(*conn.record, f);
    return f;
}

// Has two paths. On the reader of this very session the counts go into the cork and are booked for
// the whole burst; other threads, such as the UDP receiver, book them directly under the record's
// mutex.
void Broker::Impl::countIncoming(SessionRecord &rec, const FrameRef &f) {
    UpdateCork *cork = tlsCork;
    if (cork != nullptr && cork->tallyRecord == &rec) {
        ++cork->tallyCounts[static_cast<int>(Counter::FramesIn)];
        if (f->type == 'I') {
            ++cork->tallyCounts[static_cast<int>(Counter::Invocations)];
            // Equal neighbours share one entry: publish, publish, get makes (publish, 2) and (get,
            // 1), so a burst of one method costs a single string.
            auto &runs = cork->tallyInvocations;
            if (!runs.empty() && runs.back().first == f->method())
                ++runs.back().second;
            else
                runs.emplace_back(std::string(f->method()), 1);
        }
        if (opts.frameHistory > 0) {
            cork->tallyFrames.push_back(f);
            // With a history of 100 and a burst of 500 frames, the first 400 would be pushed out
            // again anyway, so they are let go here.
            if (cork->tallyFrames.size() > opts.frameHistory) cork->tallyFrames.pop_front();
        }
        cork->tallied = true;
        return;
    }
    bump(Counter::FramesIn, &rec);
    if (f->udp) bump(Counter::UdpFrames, &rec);
    if (f->type == 'I') bump(Counter::Invocations, &rec);
    std::lock_guard<std::mutex> lock(rec.mutex);
    if (f->type == 'I') ++rec.invocations[std::string(f->method())];
    if (opts.frameHistory > 0) {
        // The history shares the frame with its handler instead of keeping a copy.
        rec.history.push_back(f);
        while (rec.history.size() > opts.frameHistory) rec.history.pop_front();
    }
}

// Reads into one buffer, handles all complete frames in it, then flushes and reads again. However
// it ends, it goes on to flush, shut the socket down, end the session and mark itself finished, in
// that order.
void Broker::Impl::readerLoop(const std::shared_ptr<Conn> &conn) {
    const char *reason = "end of stream";
    // Lives outside the try block because reason points into it and is still used in the last log
    // line.
    std::string tlsReason;
    UpdateCork cork;
    cork.tallyRecord = conn->record.get();
    cork.tallyCache = &conn->invocationCache;
    tlsCork = &cork;
    try {
        // The handshake runs here and not in acceptLoop(), so a slow client holds up only itself.
        // Callback links are skipped, as the broker opened those itself and without TLS.
        if (sslCtx != nullptr && conn->kind == Conn::Kind::Client && !acceptTls(*conn, tlsReason)) {
            reason = tlsReason.c_str();
            throw HandshakeFailed();
        }
        std::vector<char> buf(kReadChunk);
        size_t start = 0, have = 0;
        bool stop = false;
        std::string error;
        while (!stop) {
            for (;;) {
                FrameView df;  // its texts are copied into the recorded frame
                DecodeStatus st =
                    decodeFrameView(buf.data() + start, have - start, opts.maxMessageSize, df, error);
                if (st == DecodeStatus::NeedMore) {
                    if (start > 0) {
                        // The incomplete frame moves to the front so that the space behind it can
                        // take the rest: with start 900 and have 1000, its 100 bytes end up at 0.
                        std::memmove(buf.data(), buf.data() + start, have - start);
                        have -= start;
                        start = 0;
                    }
                    // A frame larger than the buffer could never be completed in it. The room must
                    // be there before the read, as a read into no space returns 0 and would look
                    // like the end of the stream.
                    if (df.frameSize > buf.size()) buf.resize(df.frameSize);
                    break;
                }
                if (st == DecodeStatus::Malformed) {
                    bump(Counter::MalformedFrames, conn->record.get());
                    log(LogLevel::Events, "malformed frame on connection %d: %s", conn->record->id,
                        error.c_str());
                    reason = "malformed frame";
                    stop = true;
                    break;
                }
                start += df.frameSize;
                FrameRef shared = recordFrame(*conn, df);
                if (opts.logLevel >= LogLevel::Frames)
                    log(LogLevel::Frames, "connection %d: %c %.*s requestId=%.*s %zu payload bytes",
                        conn->record->id, df.type, static_cast<int>(df.method.size()), df.method.data(),
                        static_cast<int>(df.requestId.size()), df.requestId.data(), df.payload.size());
                // With a limit of 3, two frames are handled; the third is recorded and counted,
                // but the connection closes without handling it.
                ++conn->framesIn;
                int limit = closeAfterFrames;
                if (conn->kind == Conn::Kind::Client && limit > 0 &&
                    conn->framesIn >= static_cast<uint64_t>(limit)) {
                    bump(Counter::FaultsApplied, conn->record.get());
                    reason = "closed after the configured number of frames";
                    stop = true;
                    break;
                }
                handleFrame(conn, shared);
                if (conn->closed) {
                    reason = "closed by the broker";
                    stop = true;
                    break;
                }
            }
            if (stop) break;
            // connRead() may block for long, so whatever the cork gathered for this burst goes out
            // first; the client may be waiting for it before it sends more.
            flushCork();
            // The login answer has been flushed by now, so the session may be shown without
            // updates overtaking it.
            if (conn->pendingVisible) {
                conn->pendingVisible = false;
                makeVisible(*conn);
            }
            if (start == have) start = have = 0;
            // Keeps at least 4096 bytes free for the next read. The buffer grows this way only
            // while it is below 512 KiB; beyond that, a large frame alone makes it grow.
            if (buf.size() - have < 4096 && buf.size() < kReadChunk * 2) buf.resize(buf.size() + kReadChunk);
            ssize_t n = connRead(*conn, buf.data() + have, buf.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) reason = "read failed";
                if (conn->closed) reason = "closed by the broker";
                break;
            }
            have += static_cast<size_t>(n);
            // One clock reading serves the whole burst that this read brought in.
            cork.readTime = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
        }
    } catch (const HandshakeFailed &) {
        // reason says why; nothing was read, so nothing is flushed
    } catch (const std::exception &e) {
        log(LogLevel::Events, "connection %d: %s", conn->record->id, e.what());
        reason = "internal error";
    }
    try {
        flushCork();
        flushTally();
    } catch (const std::exception &e) {
        log(LogLevel::Events, "connection %d: %s", conn->record->id, e.what());
    }
    // The cork is a local of this function, so the pointer must not outlive it. From here on
    // bump() books directly.
    tlsCork = nullptr;
    conn->shutdownNow();
    try {
        // For a client that has disconnected, and for a callback link, this returns without doing
        // anything.
        endSession(*conn);
    } catch (const std::exception &e) {
        log(LogLevel::Events, "connection %d: %s", conn->record->id, e.what());
    }
    if (conn->kind == Conn::Kind::Client) {
        {
            std::lock_guard<std::mutex> lock(conn->record->mutex);
            conn->record->open = false;
        }
        bump(Counter::ConnectionsClosed);
        log(LogLevel::Events, "connection %d closed: %s", conn->record->id, reason);
    } else {
        log(LogLevel::Events, "callback link of session %d closed: %s", conn->record->id, reason);
    }
    // Set last, as reapFinished() joins a thread once it sees this; the join then waits only for
    // the function to return.
    conn->finished = true;
}

// Opens the link to a client's own listener and gives it a reader that shares the session's
// record. It returns null with the reason in error if the address, the connect or the reader
// fails.
std::shared_ptr<Conn> Broker::Impl::connectCallback(const std::string &address,
                                                    const std::shared_ptr<SessionRecord> &rec,
                                                    std::string &error) {
    SockAddr addr;
    if (!resolveSocketUrl(address, addr, error)) return nullptr;
    int fd = socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr.ss), addr.len);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Starts as a timeout, so if poll() runs out the value stands and error reads as one.
        // Otherwise getsockopt() replaces it with the true result, which is 0 for a connection
        // made.
        int soError = ETIMEDOUT;
        if (poll(&p, 1, kCallbackConnectTimeoutMs) > 0) {
            socklen_t len = sizeof soError;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        }
        rc = soError == 0 ? 0 : -1;
        errno = soError;
    }
    if (rc != 0) {
        error = "cannot connect to the callback address " + address + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Non-blocking mode served only to bound the connect. The reader expects its reads to block,
    // and the send timeout set next applies to blocking writes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    tuneSocket(fd);
    auto link = std::make_shared<Conn>(Conn::Kind::CallbackLink, fd, rec);
    if (!startReader(link)) {
        error = "broker is stopping";
        // Nothing else holds the link at this point, so returning destroys it and closes the
        // socket.
        return nullptr;
    }
    bump(Counter::CallbackConnections, rec.get());
    log(LogLevel::Events, "session %d: callback link to %s opened", rec->id, address.c_str());
    return link;
}

}  // namespace qvbroker
