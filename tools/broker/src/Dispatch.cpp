// SPDX-License-Identifier: Apache-2.0
// What the stand-in broker does with each frame it reads: routing, the session check, logins and
// logouts, and UDP oneway publishing.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "BrokerImpl.h"
#include "Xml.h"

namespace qvbroker {

namespace {

// 128 bits from the operating system's random source, as 32 hex characters.
bool newSecret(std::string &out) {
    // Fills raw from getrandom(), falls back to /dev/urandom when that gives fewer than 16 bytes,
    // then writes two hex digits a byte. It returns false when both fail, so a short secret is
    // never handed out.
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        // A signal may interrupt the call before it delivers anything, so EINTR just tries again.
        // Other errors leave the loop with got below 16, which selects the fallback.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof raw) {
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The fallback starts over from the first byte and overwrites what getrandom() may have
        // delivered.
        got = 0;
        while (got < sizeof raw) {
            ssize_t n = ::read(fd, raw + got, sizeof raw - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        if (got < sizeof raw) return false;
    }
    static const char hex[] = "0123456789abcdef";
    out.clear();
    for (unsigned char b : raw) {
        // High half first: the byte 0xa7 becomes "a7", and 0x05 becomes "05" with its leading
        // zero, so the text is 32 characters long for any 16 bytes.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return true;
}

// The login name of a session name such as "joe", "joe/2", "client/joe/session/2" or
// "/node/x/client/joe/2".
std::string loginFromSessionName(const std::string &name) {
    // Splits at the slashes and drops empty pieces and the words node, client and session.
    // "client/joe/session/2" leaves joe and 2, and the first is the login; "/node/x/client/joe/2"
    // leaves x, joe and 2, and the second is the login.
    std::vector<std::string> pieces;
    size_t start = 0;
    // start may equal the size: "joe/" yields a last empty piece at position 4, which is dropped,
    // and the missing slash then ends the loop.
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string piece =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty() && piece != "node" && piece != "client" && piece != "session")
            pieces.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (pieces.empty()) return std::string();
    bool absolute = !name.empty() && name[0] == '/';
    // In an absolute name the first piece is the node, so "/node/x" alone has no login and gives
    // an empty string, which doConnect() treats as no name given.
    if (absolute) return pieces.size() >= 2 ? pieces[1] : std::string();
    return pieces[0];
}

}  // namespace

// Where updates for a session go: its own-listener link if it has one, else the client connection
// itself. The lock is needed because endSession() moves callbackLink out, and the returned pointer
// keeps the link alive after the lock is gone.
std::shared_ptr<Conn> Broker::Impl::channelOf(const std::shared_ptr<Conn> &session) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return session->callbackLink ? session->callbackLink : session;
}

// Books an answer the client sent to one of the broker's own calls. For an update, type 'R' counts
// as an answer and whatever else arrives here as an exception; for a ping both count as an answer.
void Broker::Impl::countAnswer(SessionRecord &rec, const InFrame &f) {
    if (f.method() == "update") {
        bump(f.type == 'R' ? Counter::UpdateAnswers : Counter::UpdateExceptions, &rec);
    } else if (f.method() == "ping") {
        bump(Counter::PingAnswers, &rec);
    } else {
        log(LogLevel::Events, "session %d: unexpected answer '%c' to '%s' (requestId %s) ignored", rec.id,
            f.type, std::string(f.method()).c_str(), std::string(f.requestId()).c_str());
    }
}

// Runs on the reader thread of conn. Frames that are not invocations are answers and are only
// counted; an invocation is dispatched and its Answer goes to deliver(). With faults armed, a hook
// or a script may replace the answer or keep the call from running at all.
void Broker::Impl::handleFrame(const std::shared_ptr<Conn> &conn, const FrameRef &frame) {
    const InFrame &f = *frame;
    if (f.type != 'I') {
        countAnswer(*conn->record, f);
        return;
    }
    if (conn->kind == Conn::Kind::CallbackLink) {
        log(LogLevel::Events, "session %d: invocation '%s' on the callback link ignored", conn->record->id,
            std::string(f.method()).c_str());
        return;
    }
    if (!faultsArmed) {  // no hook, script or rule: the broker's own answer
        struct InPlace {
            // The cork is read once, before the constructor body runs, so the flag is cleared on
            // the same cork that it was set on. The destructor does this also when dispatch()
            // throws.
            UpdateCork *cork = tlsCork;
            InPlace() { set(true); }
            ~InPlace() { set(false); }
            void set(bool on) {
                if (cork != nullptr) cork->answerInPlace = on;
            }
        };
        Answer a;
        {
            // The inner scope ends before deliver(), so answerInPlace is on for the dispatch
            // alone.
            InPlace inPlace;
            a = dispatch(conn, frame);
        }
        deliver(conn, f, std::move(a));
        return;
    }
    std::optional<Reply> override;
    std::shared_ptr<std::function<std::optional<Reply>(const Frame &)>> hookCopy;
    if (faultsArmed) {
        FaultsLock lock(*this);
        // Only the pointer is copied under the lock. The hook then runs unlocked, so it may take
        // its time, and replacing the hook meanwhile does not destroy the one that is running.
        hookCopy = hook;
    }
    if (hookCopy) {
        flushTally();  // the hook may look at the counters and the history
        override = (*hookCopy)(f.toFrame());
    }
    // The hook goes first. If it gave a reply, the scripted one stays in its queue for a later
    // call of the same method.
    if (!override && faultsArmed) {
        FaultsLock lock(*this);
        auto it = scripts.find(std::string(f.method()));
        if (it != scripts.end() && !it->second.empty()) {
            override = std::move(it->second.front());
            it->second.pop_front();
        }
    }
    Answer a;
    // A scripted Response still runs the real call, so a publish is stored or a login made and
    // only the answer text differs. For Exception, Raw and None the call is not run and the
    // broker's state stays as it was.
    if (!override || override->kind == Reply::Kind::Response) a = dispatch(conn, frame);
    if (override) {
        // These are saved because the switch may replace a as a whole. Put back afterwards, they
        // let a publish with a scripted answer still send its updates, and a disconnect still
        // close the connection.
        std::vector<PendingUpdate> after = std::move(a.after);
        bool closeAfter = a.closeAfter;
        switch (override->kind) {
            case Reply::Kind::Response:
                a = responseAnswer(override->payload);
                // The client will use the secret it reads in the scripted answer, so the session
                // must be filed under that one, or its next call would be refused.
                if (f.method() == "connect") adoptSecret(conn, override->payload);
                break;
            case Reply::Kind::Exception:
                a = exceptionAnswer(override->errorCode, override->message);
                break;
            case Reply::Kind::Raw:
                a.kind = Answer::Kind::Raw;
                a.payload = override->payload;
                break;
            case Reply::Kind::None:
                a = noAnswer();
                break;
        }
        a.after = std::move(after);
        a.closeAfter = closeAfter;
    }
    deliver(conn, f, std::move(a));
}

// Takes the text between sessionId=' and the next quote, so sessionId='abc' makes abc the secret.
// Without the marker or the closing quote the session keeps the secret that doConnect() gave it.
void Broker::Impl::adoptSecret(const std::shared_ptr<Conn> &conn, const std::string &answerText) {
    static const std::string marker = "sessionId='";
    size_t b = answerText.find(marker);
    if (b == std::string::npos) return;
    b += marker.size();
    size_t e = answerText.find('\'', b);
    if (e == std::string::npos) return;
    std::string secret = answerText.substr(b, e - b);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The real login may have been refused although the script answers with success; then
        // there is no session to rename.
        if (!conn->loggedIn) return;
        // The old key has to go before the secret is overwritten, since it can't be found
        // afterwards and would keep leading UDP frames to this session.
        bySecret.erase(conn->secret);
        conn->secret = secret;
        bySecret[secret] = conn;
    }
    std::lock_guard<std::mutex> lock(conn->record->mutex);
    conn->record->secret = secret;
}

// Configured failures come first, so they can hit connect as well. Then connect is let through
// without a session, and whatever else is asked for must come from a logged-in connection and
// carry its current secret in the frame.
Answer Broker::Impl::dispatch(const std::shared_ptr<Conn> &conn, const FrameRef &frame) {
    const InFrame &f = *frame;
    const std::string_view method = f.method();
    SessionRecord *rec = conn->record.get();
    if (auto fail = takeFail(failMethods, method)) {
        bump(Counter::FaultsApplied, rec);
        return exceptionAnswer(fail->first, fail->second);
    }
    if (method == "connect") return doConnect(conn, f);
    // Being logged in on this connection is not enough: the frame has to repeat the secret, and
    // after a new login or adoptSecret() the former one is refused.
    if (!conn->loggedIn || f.sessionId() != conn->secret) {
        const std::string name(method);
        bump(Counter::SessionRejects, rec);
        log(LogLevel::Events, "connection %d: '%s' refused: %s", rec->id, name.c_str(),
            conn->loggedIn ? "wrong secret session id" : "not logged in");
        return exceptionAnswer(
            kAccessDenied, conn->loggedIn ? "Invalid secret session id for '" + name + "'"
                                          : "Please log in with connect() before invoking '" + name + "'");
    }
    if (method == "publish") return doPublish(conn, frame, conn->sharedSessionName, false);
    if (method == "publishOneway") return doPublish(conn, frame, conn->sharedSessionName, true);
    if (method == "subscribe") return doSubscribe(conn, f);
    if (method == "unSubscribe") return doUnSubscribe(conn, f);
    if (method == "erase") return doErase(f);
    if (method == "get") return doGet(f);
    if (method == "ping") {
        bump(Counter::ClientPings, rec);
        return responseAnswer(kOkQos);
    }
    if (method == "disconnect") {
        log(LogLevel::Events, "session %d: disconnect of %s", rec->id, conn->sessionName.c_str());
        // The session is ended before the counter moves, so whoever waits for Disconnects finds
        // the subscriptions gone. The connection itself stays open for the answer, and closeAfter
        // ends it after that.
        endSession(*conn);
        bump(Counter::Disconnects, rec);
        Answer a = responseAnswer(kOkQos);
        a.closeAfter = true;
        return a;
    }
    return exceptionAnswer(kIllegalArgument, "Unknown method '" + std::string(method) + "'");
}

// Checks come before changes: the QoS, the login, the callback address and the secret are settled
// first, and only then is the new session entered under stateMutex. Each refusal counts in
// LoginsRefused and returns an exception.
Answer Broker::Impl::doConnect(const std::shared_ptr<Conn> &conn, const InFrame &f) {
    SessionRecord *rec = conn->record.get();
    ConnectInfo ci;
    std::string error;
    if (!parseConnectQos(std::string(f.payload()), ci, error)) {
        bump(Counter::LoginsRefused, rec);
        log(LogLevel::Events, "connection %d: login refused, invalid connect QoS", rec->id);
        return exceptionAnswer(kIllegalArgument, "Invalid connect QoS: " + error);
    }
    // A user name in the QoS wins over the one in the session name. With no users configured an
    // empty name becomes "anonymous"; with users configured it stays empty and is refused below.
    std::string login = !ci.user.empty() ? ci.user : loginFromSessionName(ci.sessionName);
    if (login.empty() && users.empty()) login = "anonymous";
    if (!users.empty()) {
        auto it = users.find(login);
        // Compare in constant time and say nothing about which half was wrong.
        std::string expected = it != users.end() ? it->second : std::string();
        // An unknown name leaves expected empty, which would match an empty password with diff at
        // 0. The ok flag refuses that case, and also a login that sent no password.
        bool ok = it != users.end() && ci.hasPassword && login.size() > 0;
        // A difference in length sets diff to 1 at once, because the loop compares no further than
        // the shorter text: "abc" against "abcd" has no differing byte.
        unsigned char diff = static_cast<unsigned char>(expected.size() != ci.password.size());
        for (size_t i = 0; i < expected.size() && i < ci.password.size(); ++i)
            diff |= static_cast<unsigned char>(expected[i] ^ ci.password[i]);
        if (!ok || diff != 0) {
            bump(Counter::LoginsRefused, rec);
            log(LogLevel::Events, "connection %d: login of '%s' refused (wrong name or password)", rec->id,
                login.c_str());
            return exceptionAnswer(kAccessDenied, "Access denied for login name '" + login + "'");
        }
    }

    // A repeated connect on this connection with its current secret keeps the session.
    if (conn->loggedIn && !f.sessionId().empty() && f.sessionId() == conn->secret) {
        bump(Counter::Logins, rec);
        log(LogLevel::Events, "session %d: login again of %s", rec->id, conn->sessionName.c_str());
        return responseAnswer("<qos><state id='OK'/><session name='" + xmlEscape(conn->sessionName) +
                              "' sessionId='" + conn->secret + "'/><reconnected>true</reconnected></qos>");
    }
    // A connect without the current secret starts a new session, so the old one ends with its
    // subscriptions and its link. This happens before the callback address is tried, so a refusal
    // below leaves the connection logged out.
    if (conn->loggedIn) endSession(*conn);

    std::shared_ptr<Conn> link;
    bool ownListener = false;
    if (!ci.callbackAddress.empty()) {
        SockAddr cb, peer;
        if (!resolveSocketUrl(ci.callbackAddress, cb, error)) {
            bump(Counter::LoginsRefused, rec);
            log(LogLevel::Events, "connection %d: login refused: %s", rec->id, error.c_str());
            return exceptionAnswer(kIllegalArgument, error);
        }
        // A callback address equal to the client's end of this connection asks for updates on the
        // same socket. Anything else is the client's own listener, which needs a link of its own.
        bool samePeer = peerAddress(conn->fd, peer) && peer.sameHostAndPort(cb);
        if (!samePeer && sslCtx != nullptr) {
            bump(Counter::LoginsRefused, rec);
            log(LogLevel::Events, "connection %d: login refused: own-listener callbacks with TLS", rec->id);
            return exceptionAnswer(kIllegalArgument,
                                   "Callbacks to an own listener (" + ci.callbackAddress +
                                       ") are not offered over TLS: they would travel unencrypted; "
                                       "leave the callback address at this connection's own address");
        }
        if (!samePeer) {
            link = connectCallback(ci.callbackAddress, conn->record, error);
            if (!link) {
                bump(Counter::LoginsRefused, rec);
                log(LogLevel::Events, "connection %d: login refused: %s", rec->id, error.c_str());
                return exceptionAnswer("communication.noConnection", error);
            }
            ownListener = true;
        }
    }
    std::string secret;
    if (!newSecret(secret)) {
        // The link already has a running reader that holds a reference to it, so dropping ours
        // would not close it. The shutdown makes that reader end.
        if (link) link->shutdownNow();
        bump(Counter::LoginsRefused, rec);
        return exceptionAnswer("resource.unavailable", "No random source for the secret session id");
    }
    std::string sessionName;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The number makes names differ between logins of one user: the first login of joe ends in
        // /client/joe/1 and the next in /client/joe/2.
        int n = ++publicSessionCounter[login];
        sessionName = "/node/" + opts.nodeId + "/client/" + login + "/" + std::to_string(n);
        conn->loggedIn = true;
        // The session becomes visible later: readerLoop() sees pendingVisible, flushes the cork
        // and then calls makeVisible(). Setting it here would skip that order.
        conn->visible = false;
        conn->secret = secret;
        conn->loginName = login;
        conn->sessionName = sessionName;
        conn->sharedSessionName = std::make_shared<const std::string>(sessionName);
        conn->callbackAddress = ci.callbackAddress;
        conn->callbackSessionId = ci.callbackSessionId;
        conn->callbackLink = link;
        bySecret[secret] = conn;
    }
    conn->pendingVisible = true;
    {
        // The record gets its own copy under its own mutex, after stateMutex was released, so the
        // two locks are not held together here.
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->loggedIn = true;
        rec->loginName = login;
        rec->sessionName = sessionName;
        rec->secret = secret;
        rec->callbackAddress = ci.callbackAddress;
        rec->ownListener = ownListener;
    }
    bump(Counter::Logins, rec);
    log(LogLevel::Events, "connection %d: login of '%s' as %s (secret session id %s)%s", rec->id,
        login.c_str(), sessionName.c_str(), maskSecret(secret).c_str(),
        ownListener ? ", callbacks over an own link" : "");
    return responseAnswer("<qos><state id='OK'/><session name='" + xmlEscape(sessionName) + "' sessionId='" +
                          secret + "'/><reconnected>false</reconnected></qos>");
}

// Removes a client's session: its subscriptions, its entry in bySecret and its callback link. It
// may be called twice, as after a disconnect followed by the end of the reader; the second call
// finds loggedIn false and returns. A callback link ending leaves the session alone.
void Broker::Impl::endSession(Conn &conn) {
    if (conn.kind != Conn::Kind::Client) return;
    std::shared_ptr<Conn> link;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!conn.loggedIn) return;
        ++topicsEpoch;
        for (auto it = subscriptions.begin(); it != subscriptions.end();) {
            auto &subs = it->second;
            for (auto s = subs.begin(); s != subs.end();) {
                auto owner = s->session.lock();
                // Subscriptions whose session object no longer exists are swept out along the way.
                // subscriptionOid is cleaned first, because the id is gone once the entry is
                // erased.
                if (!owner || owner.get() == &conn) {
                    subscriptionOid.erase(s->id);
                    s = subs.erase(s);
                } else {
                    ++s;
                }
            }
            it = subs.empty() ? subscriptions.erase(it) : std::next(it);
        }
        bySecret.erase(conn.secret);
        conn.loggedIn = false;
        // The link is moved out under the lock and shut down after it, so stateMutex is not held
        // during the socket call.
        link = std::move(conn.callbackLink);
        conn.callbackLink.reset();
    }
    if (link) link->shutdownNow();
    std::lock_guard<std::mutex> lock(conn.record->mutex);
    conn.record->loggedIn = false;
}

void Broker::Impl::makeVisible(Conn &conn) {
    std::lock_guard<std::mutex> lock(stateMutex);
    // The session may have ended between the login and this call, for instance by a disconnect in
    // the same burst; then it must not be shown.
    if (conn.loggedIn) conn.visible = true;
}

// A datagram belongs to no connection, so the secret in the frame finds the session. There is no
// way to answer, so a frame that fails a check is logged or counted and dropped.
void Broker::Impl::handleUdpFrame(const FrameRef &frame) {
    InFrame &f = *frame;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<const std::string> sender;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = bySecret.find(std::string(f.sessionId()));
        if (it != bySecret.end()) conn = it->second.lock();
        // The name is taken while the lock is held, because the session's reader may log in again
        // meanwhile. The shared pointer keeps this name valid for the publish whatever happens to
        // the session.
        if (conn && conn->loggedIn) sender = conn->sharedSessionName;
    }
    const std::string method(f.method());
    if (!conn || !sender) {
        bump(Counter::SessionRejects);
        // Without a session there is no record, and countIncoming() is not reached, so the
        // datagram is counted here in the global counters alone.
        bump(Counter::UdpFrames);
        log(LogLevel::Events, "UDP '%s' with an unknown secret session id dropped", method.c_str());
        return;
    }
    SessionRecord &rec = *conn->record;
    // This has to precede countIncoming(), which puts the frame into the history where other
    // threads can read it.
    f.session = rec.id;
    countIncoming(rec, frame);
    if (f.type != 'I' || method != "publishOneway") {
        log(LogLevel::Events, "session %d: UDP '%c' '%s' ignored (only publishOneway travels over UDP)",
            rec.id, f.type, method.c_str());
        return;
    }
    // A configured failure would be an exception in dispatch(); here it means that the message is
    // silently not published.
    if (takeFail(failMethods, method)) {
        bump(Counter::FaultsApplied, &rec);
        return;
    }
    doPublish(conn, frame, sender, true);
}

}  // namespace qvbroker
