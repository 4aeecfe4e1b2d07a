// What the stand-in broker does with each frame: logins, topics, subscriptions, updates, answers
// and the delivery faults.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BrokerImpl.h"
#include "Xml.h"

namespace qvbroker {

namespace {

const char *const kAccessDenied = "user.security.authentication.accessDenied";
const char *const kIllegalArgument = "user.illegalArgument";
const char *const kOkQos = "<qos><state id='OK'/></qos>";
const char *const kSubIdPrefix = "__subId:";

Answer exceptionAnswer(const std::string &code, const std::string &message) {
    Answer a;
    a.kind = Answer::Kind::Exception;
    a.payload = encodeException(code, message);
    return a;
}

Answer responseAnswer(std::string payload) {
    Answer a;
    a.kind = Answer::Kind::Response;
    a.payload = std::move(payload);
    return a;
}

Answer noAnswer() {
    Answer a;
    a.kind = Answer::Kind::None;
    return a;
}

// 128 bits from the operating system's random source, as 32 hex characters.
bool newSecret(std::string &out) {
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof raw) {
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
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
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return true;
}

// The key/QoS payload: exactly "QoS 0x00 key 0x00".
bool splitKeyQos(const std::string &payload, std::string &qos, std::string &key) {
    if (payload.empty() || payload.back() != '\0' || std::count(payload.begin(), payload.end(), '\0') != 2)
        return false;
    size_t zero = payload.find('\0');
    qos = payload.substr(0, zero);
    key = payload.substr(zero + 1, payload.size() - zero - 2);
    return true;
}

// The login name of a session name such as "joe", "joe/2", "client/joe/session/2" or
// "/node/x/client/joe/2".
std::string loginFromSessionName(const std::string &name) {
    std::vector<std::string> pieces;
    size_t start = 0;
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
    if (absolute) return pieces.size() >= 2 ? pieces[1] : std::string();
    return pieces[0];
}

std::string returnQosWithKey(const std::string &oid, uint64_t timestamp) {
    return "<qos><state id='OK'/><key oid='" + xmlEscape(oid) + "'/><rcvTimestamp nanos='" +
           std::to_string(timestamp) + "'/></qos>";
}

std::string subscribeQos(const std::string &id) {
    return "<qos><state id='OK'/><subscribe id='" + xmlEscape(id) + "'/></qos>";
}

std::string messageQos(const TopicMessage &m) {
    return "<qos><state id='OK'/><sender>" + xmlEscape(m.sender) + "</sender><rcvTimestamp nanos='" +
           std::to_string(m.timestamp) + "'/>" + m.clientProperties + "</qos>";
}

std::string withLength(size_t total, const std::string &rest) {
    char len[16];
    std::snprintf(len, sizeof len, "%10zu", total);
    return std::string(len, kLengthFieldSize) + rest;
}

std::string makeMalformed(Malformed kind, const std::string &good, bool &closeAfter) {
    std::string bad = good;
    switch (kind) {
        case Malformed::LengthNotNumber:
            return "12ab      ";
        case Malformed::LengthTooSmall:
            return "         5";
        case Malformed::LengthTooLarge:
            return "1000000001";
        case Malformed::BadType:
            bad[12] = 'X';
            return bad;
        case Malformed::BadVersion:
            bad[15] = '2';
            return bad;
        case Malformed::Truncated:
            closeAfter = true;
            return withLength(good.size() + 100, good.substr(kLengthFieldSize));
        case Malformed::PartialLength:
            closeAfter = true;
            return good.substr(0, 5);
        case Malformed::UnterminatedHeader: {
            std::string fixed = good.substr(kLengthFieldSize, kFixedHeaderSize - kLengthFieldSize) + "17";
            return withLength(kLengthFieldSize + fixed.size(), fixed);
        }
    }
    return bad;
}

bool methodMatches(const std::string &rule, const std::string &method) {
    return rule.empty() || rule == method;
}

constexpr size_t kCorkLimit = 256 * 1024;  // bytes held for one channel before they are written

}  // namespace

thread_local UpdateCork *tlsCork = nullptr;

bool Broker::Impl::takeMethodRule(std::vector<MethodRule> &rules, const std::string &method) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!methodMatches(it->method, method)) continue;
        if (it->times > 0 && --it->times == 0) rules.erase(it);
        return true;
    }
    return false;
}

std::optional<std::pair<std::string, std::string>> Broker::Impl::takeFail(std::vector<FailRule> &rules,
                                                                          const std::string &match) {
    std::lock_guard<std::mutex> lock(faultsMutex);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->match != match) continue;
        auto result = std::make_pair(it->errorCode, it->message);
        if (it->times > 0 && --it->times == 0) rules.erase(it);
        return result;
    }
    return std::nullopt;
}

std::shared_ptr<Conn> Broker::Impl::channelOf(const std::shared_ptr<Conn> &session) {
    std::lock_guard<std::mutex> lock(stateMutex);
    return session->callbackLink ? session->callbackLink : session;
}

void Broker::Impl::countAnswer(SessionRecord &rec, const Frame &f) {
    if (f.method == "update") {
        bump(f.type == 'R' ? Counter::UpdateAnswers : Counter::UpdateExceptions, &rec);
    } else if (f.method == "ping") {
        bump(Counter::PingAnswers, &rec);
    } else {
        log(LogLevel::Events, "session %d: unexpected answer '%c' to '%s' (requestId %s) ignored", rec.id,
            f.type, f.method.c_str(), f.requestId.c_str());
    }
}

void Broker::Impl::handleFrame(const std::shared_ptr<Conn> &conn, const Frame &f) {
    if (f.type != 'I') {
        countAnswer(*conn->record, f);
        return;
    }
    if (conn->kind == Conn::Kind::CallbackLink) {
        log(LogLevel::Events, "session %d: invocation '%s' on the callback link ignored", conn->record->id,
            f.method.c_str());
        return;
    }
    std::optional<Reply> override;
    std::shared_ptr<std::function<std::optional<Reply>(const Frame &)>> hookCopy;
    {
        std::lock_guard<std::mutex> lock(faultsMutex);
        hookCopy = hook;
    }
    if (hookCopy) override = (*hookCopy)(f);
    if (!override) {
        std::lock_guard<std::mutex> lock(faultsMutex);
        auto it = scripts.find(f.method);
        if (it != scripts.end() && !it->second.empty()) {
            override = std::move(it->second.front());
            it->second.pop_front();
        }
    }
    Answer a;
    if (!override || override->kind == Reply::Kind::Response) a = dispatch(conn, f);
    if (override) {
        std::vector<PendingUpdate> after = std::move(a.after);
        bool closeAfter = a.closeAfter;
        switch (override->kind) {
            case Reply::Kind::Response:
                a = responseAnswer(override->payload);
                if (f.method == "connect") adoptSecret(conn, override->payload);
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
        if (!conn->loggedIn) return;
        bySecret.erase(conn->secret);
        conn->secret = secret;
        bySecret[secret] = conn;
    }
    std::lock_guard<std::mutex> lock(conn->record->mutex);
    conn->record->secret = secret;
}

Answer Broker::Impl::dispatch(const std::shared_ptr<Conn> &conn, const Frame &f) {
    SessionRecord *rec = conn->record.get();
    if (auto fail = takeFail(failMethods, f.method)) {
        bump(Counter::FaultsApplied, rec);
        return exceptionAnswer(fail->first, fail->second);
    }
    if (f.method == "connect") return doConnect(conn, f);
    if (!conn->loggedIn || f.sessionId != conn->secret) {
        bump(Counter::SessionRejects, rec);
        log(LogLevel::Events, "connection %d: '%s' refused: %s", rec->id, f.method.c_str(),
            conn->loggedIn ? "wrong secret session id" : "not logged in");
        return exceptionAnswer(kAccessDenied,
                               conn->loggedIn
                                   ? "Invalid secret session id for '" + f.method + "'"
                                   : "Please log in with connect() before invoking '" + f.method + "'");
    }
    if (f.method == "publish") return doPublish(conn, f, conn->sessionName, false);
    if (f.method == "publishOneway") return doPublish(conn, f, conn->sessionName, true);
    if (f.method == "subscribe") return doSubscribe(conn, f);
    if (f.method == "unSubscribe") return doUnSubscribe(conn, f);
    if (f.method == "erase") return doErase(f);
    if (f.method == "get") return doGet(f);
    if (f.method == "ping") {
        bump(Counter::ClientPings, rec);
        return responseAnswer(kOkQos);
    }
    if (f.method == "disconnect") {
        log(LogLevel::Events, "session %d: disconnect of %s", rec->id, conn->sessionName.c_str());
        endSession(*conn);
        bump(Counter::Disconnects, rec);
        Answer a = responseAnswer(kOkQos);
        a.closeAfter = true;
        return a;
    }
    return exceptionAnswer(kIllegalArgument, "Unknown method '" + f.method + "'");
}

Answer Broker::Impl::doConnect(const std::shared_ptr<Conn> &conn, const Frame &f) {
    SessionRecord *rec = conn->record.get();
    ConnectInfo ci;
    std::string error;
    if (!parseConnectQos(f.payload, ci, error)) {
        bump(Counter::LoginsRefused, rec);
        log(LogLevel::Events, "connection %d: login refused, invalid connect QoS", rec->id);
        return exceptionAnswer(kIllegalArgument, "Invalid connect QoS: " + error);
    }
    std::string login = !ci.user.empty() ? ci.user : loginFromSessionName(ci.sessionName);
    if (login.empty() && users.empty()) login = "anonymous";
    if (!users.empty()) {
        auto it = users.find(login);
        // Compare in constant time and say nothing about which half was wrong.
        std::string expected = it != users.end() ? it->second : std::string();
        bool ok = it != users.end() && ci.hasPassword && login.size() > 0;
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
    if (conn->loggedIn && !f.sessionId.empty() && f.sessionId == conn->secret) {
        bump(Counter::Logins, rec);
        log(LogLevel::Events, "session %d: login again of %s", rec->id, conn->sessionName.c_str());
        return responseAnswer("<qos><state id='OK'/><session name='" + xmlEscape(conn->sessionName) +
                              "' sessionId='" + conn->secret + "'/><reconnected>true</reconnected></qos>");
    }
    if (conn->loggedIn) endSession(*conn);

    std::shared_ptr<Conn> link;
    bool ownListener = false;
    if (!ci.callbackAddress.empty()) {
        sockaddr_in cb{}, peer{};
        if (!resolveSocketUrl(ci.callbackAddress, cb, error)) {
            bump(Counter::LoginsRefused, rec);
            log(LogLevel::Events, "connection %d: login refused: %s", rec->id, error.c_str());
            return exceptionAnswer(kIllegalArgument, error);
        }
        bool samePeer = peerAddress(conn->fd, peer) && peer.sin_addr.s_addr == cb.sin_addr.s_addr &&
                        peer.sin_port == cb.sin_port;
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
        if (link) link->shutdownNow();
        bump(Counter::LoginsRefused, rec);
        return exceptionAnswer("resource.unavailable", "No random source for the secret session id");
    }
    std::string sessionName;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        int n = ++publicSessionCounter[login];
        sessionName = "/node/" + opts.nodeId + "/client/" + login + "/" + std::to_string(n);
        conn->loggedIn = true;
        conn->secret = secret;
        conn->loginName = login;
        conn->sessionName = sessionName;
        conn->callbackAddress = ci.callbackAddress;
        conn->callbackSessionId = ci.callbackSessionId;
        conn->callbackLink = link;
        bySecret[secret] = conn;
    }
    {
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

Answer Broker::Impl::doPublish(const std::shared_ptr<Conn> &conn, const Frame &f, const std::string &sender,
                               bool oneway) {
    SessionRecord *rec = conn->record.get();
    std::vector<Unit> units;
    std::string error;
    if (!parseUnits(f.payload, units, &error))
        return exceptionAnswer(kIllegalArgument, "Invalid message units: " + error);
    std::vector<std::string> oids(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        KeyInfo ki;
        if (!parseKey(units[i].key, ki, error))
            return exceptionAnswer(kIllegalArgument, "Invalid key: " + error);
        if (ki.queryAll || ki.queryOther)
            return exceptionAnswer(kIllegalArgument, "publish needs a key with an oid, not a query");
        oids[i] = ki.oid;
    }
    for (const std::string &oid : oids) {
        if (oid.empty()) continue;
        if (auto fail = takeFail(failOids, oid)) {
            bump(Counter::FaultsApplied, rec);
            return exceptionAnswer(fail->first, fail->second);
        }
    }
    std::vector<std::string> returnQos;
    returnQos.reserve(units.size());
    std::vector<PendingUpdate> targets;
    for (size_t i = 0; i < units.size(); ++i) {
        auto msg = std::make_shared<TopicMessage>();
        msg->key = std::move(units[i].key);
        msg->content = std::move(units[i].content);
        msg->clientProperties = clientPropertiesOf(units[i].qos);
        msg->publishQos = std::move(units[i].qos);
        msg->sender = sender;
        msg->timestamp = nextTimestamp();
        targets.clear();
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (oids[i].empty()) oids[i] = "__auto_oid_" + std::to_string(++nextAutoOid);
            topics[oids[i]] = msg;
            auto it = subscriptions.find(oids[i]);
            if (it != subscriptions.end()) {
                for (const Subscription &s : it->second) {
                    if (auto session = s.session.lock()) targets.push_back({session, s.id, s.oneway, msg});
                }
            }
        }
        bump(Counter::Publishes, rec);
        for (const PendingUpdate &u : targets) sendUpdate(u);
        returnQos.push_back(returnQosWithKey(oids[i], msg->timestamp));
    }
    if (oneway) {
        bump(Counter::PublishOneways, rec);
        return noAnswer();
    }
    // A QoS array answers both publish (read up to the first zero byte) and publishArr.
    return responseAnswer(encodeQosArray(returnQos));
}

namespace {

// Reads the key/QoS payload and the key; on failure `bad` holds the exception answer.
bool readKeyed(const Frame &f, std::string &qos, KeyInfo &ki, std::optional<Answer> &bad) {
    std::string key, error;
    if (!splitKeyQos(f.payload, qos, key)) {
        bad = exceptionAnswer(kIllegalArgument,
                              "Invalid " + f.method + " payload: expected QoS, 0x00, key, 0x00");
        return false;
    }
    if (!parseKey(key, ki, error)) {
        bad = exceptionAnswer(kIllegalArgument, "Invalid key: " + error);
        return false;
    }
    if (ki.queryOther) {
        bad = exceptionAnswer(kIllegalArgument, "Only the XPATH query //key is supported");
        return false;
    }
    return true;
}

}  // namespace

Answer Broker::Impl::doSubscribe(const std::shared_ptr<Conn> &conn, const Frame &f) {
    SessionRecord *rec = conn->record.get();
    std::string qos, error;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (ki.queryAll) return exceptionAnswer(kIllegalArgument, "subscribe supports exact oids only");
    if (ki.oid.empty()) return exceptionAnswer(kIllegalArgument, "subscribe needs a key oid");
    if (auto fail = takeFail(failOids, ki.oid)) {
        bump(Counter::FaultsApplied, rec);
        return exceptionAnswer(fail->first, fail->second);
    }
    SubscribeOptions so;
    if (!parseSubscribeQos(qos, so, error))
        return exceptionAnswer(kIllegalArgument, "Invalid subscribe QoS: " + error);
    std::string id;
    std::shared_ptr<const TopicMessage> current;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        id = kSubIdPrefix + std::to_string(++nextSubscriptionId);
        subscriptions[ki.oid].push_back({id, conn, so.updateOneway});
        subscriptionOid[id] = ki.oid;
        auto it = topics.find(ki.oid);
        if (it != topics.end()) current = it->second;
    }
    bump(Counter::Subscribes, rec);
    Answer a = responseAnswer(subscribeQos(id));
    if (current && so.initialUpdate) a.after.push_back({conn, id, so.updateOneway, current});
    return a;
}

Answer Broker::Impl::doUnSubscribe(const std::shared_ptr<Conn> &conn, const Frame &f) {
    SessionRecord *rec = conn->record.get();
    std::string qos;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (ki.queryAll)
        return exceptionAnswer(kIllegalArgument, "unSubscribe needs a subscription id or an oid");
    if (auto fail = takeFail(failOids, ki.oid)) {
        bump(Counter::FaultsApplied, rec);
        return exceptionAnswer(fail->first, fail->second);
    }
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bool byId = ki.oid.compare(0, std::strlen(kSubIdPrefix), kSubIdPrefix) == 0;
        std::string oid = ki.oid;
        if (byId) {
            auto it = subscriptionOid.find(ki.oid);
            oid = it != subscriptionOid.end() ? it->second : std::string();
        }
        auto it = subscriptions.find(oid);
        if (it != subscriptions.end()) {
            auto &subs = it->second;
            for (auto s = subs.begin(); s != subs.end();) {
                bool mine = s->session.lock() == conn;
                if (mine && (!byId || s->id == ki.oid)) {
                    removed.push_back(s->id);
                    subscriptionOid.erase(s->id);
                    s = subs.erase(s);
                } else {
                    ++s;
                }
            }
            if (subs.empty()) subscriptions.erase(it);
        }
    }
    bump(Counter::UnSubscribes, rec);
    std::vector<std::string> qosList;
    for (const std::string &id : removed) qosList.push_back(subscribeQos(id));
    return responseAnswer(encodeQosArray(qosList));
}

Answer Broker::Impl::doErase(const Frame &f) {
    std::string qos;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (!ki.queryAll && ki.oid.empty()) return exceptionAnswer(kIllegalArgument, "erase needs a key oid");
    if (!ki.queryAll) {
        if (auto fail = takeFail(failOids, ki.oid)) {
            bump(Counter::FaultsApplied);
            return exceptionAnswer(fail->first, fail->second);
        }
    }
    std::vector<std::string> qosList;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (ki.queryAll) {
            for (auto &t : topics) qosList.push_back(returnQosWithKey(t.first, nextTimestamp()));
            topics.clear();
        } else if (topics.erase(ki.oid) > 0) {
            qosList.push_back(returnQosWithKey(ki.oid, nextTimestamp()));
        }
    }
    bump(Counter::Erases);
    return responseAnswer(encodeQosArray(qosList));
}

Answer Broker::Impl::doGet(const Frame &f) {
    std::string qos;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (!ki.queryAll && ki.oid.empty()) return exceptionAnswer(kIllegalArgument, "get needs a key oid");
    if (!ki.queryAll) {
        if (auto fail = takeFail(failOids, ki.oid)) {
            bump(Counter::FaultsApplied);
            return exceptionAnswer(fail->first, fail->second);
        }
    }
    std::vector<std::shared_ptr<const TopicMessage>> found;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (ki.queryAll) {
            for (auto &t : topics) found.push_back(t.second);
        } else {
            auto it = topics.find(ki.oid);
            if (it != topics.end()) found.push_back(it->second);
        }
    }
    bump(Counter::Gets);
    std::string payload;
    for (auto &m : found) payload += encodeUnit(messageQos(*m), m->key, m->content);
    return responseAnswer(std::move(payload));
}

void Broker::Impl::endSession(Conn &conn) {
    if (conn.kind != Conn::Kind::Client) return;
    std::shared_ptr<Conn> link;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!conn.loggedIn) return;
        for (auto it = subscriptions.begin(); it != subscriptions.end();) {
            auto &subs = it->second;
            for (auto s = subs.begin(); s != subs.end();) {
                auto owner = s->session.lock();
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
        link = std::move(conn.callbackLink);
        conn.callbackLink.reset();
    }
    if (link) link->shutdownNow();
    std::lock_guard<std::mutex> lock(conn.record->mutex);
    conn.record->loggedIn = false;
}

void Broker::Impl::sendUpdate(const PendingUpdate &u) {
    std::shared_ptr<Conn> channel;
    std::string callbackSessionId;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!u.session->loggedIn) return;
        channel = u.session->callbackLink ? u.session->callbackLink : u.session;
        callbackSessionId = u.session->callbackSessionId;
    }
    const TopicMessage &m = *u.message;
    std::string qos;
    qos.reserve(200 + m.sender.size() + m.clientProperties.size());
    qos += "<qos><state id='OK'/><sender>";
    qos += xmlEscape(m.sender);
    qos += "</sender><subscriptionId>";
    qos += u.subscriptionId;
    qos += "</subscriptionId><rcvTimestamp nanos='";
    qos += std::to_string(m.timestamp);
    qos += "'/><queue index='0' size='1'/>";
    qos += m.clientProperties;
    qos += "</qos>";
    std::string frame =
        encodeFrame('I', std::to_string(++channel->nextRequestId), u.oneway ? "updateOneway" : "update",
                    callbackSessionId, encodeUnit(qos, m.key, m.content));
    if (corkAppend(channel, frame, false)) return;
    if (writeFrame(*channel, frame)) bump(Counter::UpdatesSent, u.session->record.get());
}

bool Broker::Impl::corkAppend(const std::shared_ptr<Conn> &channel, const std::string &bytes, bool isAnswer) {
    UpdateCork *cork = tlsCork;
    if (cork == nullptr) return false;
    UpdateCork::Entry *entry = nullptr;
    for (UpdateCork::Entry &e : cork->entries)
        if (e.channel == channel) entry = &e;
    if (entry == nullptr) {
        cork->entries.push_back({channel, std::string(), 0, 0});
        entry = &cork->entries.back();
    }
    entry->bytes += bytes;
    ++(isAnswer ? entry->answers : entry->updates);
    if (entry->bytes.size() >= kCorkLimit) {
        if (writeFrame(*channel, entry->bytes)) {
            bump(Counter::UpdatesSent, channel->record.get(), entry->updates);
            bump(Counter::AnswersSent, channel->record.get(), entry->answers);
        }
        entry->bytes.clear();
        entry->updates = entry->answers = 0;
    }
    return true;
}

void Broker::Impl::flushCork() {
    UpdateCork *cork = tlsCork;
    if (cork == nullptr || cork->entries.empty()) return;
    for (UpdateCork::Entry &e : cork->entries) {
        if (e.bytes.empty() || !writeFrame(*e.channel, e.bytes)) continue;
        bump(Counter::UpdatesSent, e.channel->record.get(), e.updates);
        bump(Counter::AnswersSent, e.channel->record.get(), e.answers);
    }
    cork->entries.clear();
}

int Broker::Impl::pingAll() {
    std::vector<std::shared_ptr<Conn>> clients;
    {
        std::lock_guard<std::mutex> lock(connsMutex);
        for (auto &c : conns)
            if (c->kind == Conn::Kind::Client && !c->closed) clients.push_back(c);
    }
    int sent = 0;
    for (auto &c : clients) {
        std::shared_ptr<Conn> channel;
        std::string callbackSessionId;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (!c->loggedIn) continue;
            channel = c->callbackLink ? c->callbackLink : c;
            callbackSessionId = c->callbackSessionId;
        }
        std::string frame = encodeFrame('I', std::to_string(++channel->nextRequestId), "ping",
                                        callbackSessionId, encodeUnit("<qos/>", "", ""));
        if (writeFrame(*channel, frame)) {
            bump(Counter::PingsSent, c->record.get());
            ++sent;
        }
    }
    return sent;
}

void Broker::Impl::handleUdpFrame(const Frame &frame) {
    Frame f = frame;
    std::shared_ptr<Conn> conn;
    std::string sender;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        auto it = bySecret.find(f.sessionId);
        if (it != bySecret.end()) conn = it->second.lock();
        if (conn && conn->loggedIn) sender = conn->sessionName;
    }
    if (!conn || sender.empty()) {
        bump(Counter::SessionRejects);
        bump(Counter::UdpFrames);
        log(LogLevel::Events, "UDP '%s' with an unknown secret session id dropped", f.method.c_str());
        return;
    }
    SessionRecord &rec = *conn->record;
    f.session = rec.id;
    bump(Counter::FramesIn, &rec);
    bump(Counter::UdpFrames, &rec);
    if (f.type == 'I') bump(Counter::Invocations, &rec);
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        if (f.type == 'I') ++rec.invocations[f.method];
        if (opts.frameHistory > 0) {
            rec.history.push_back(f);
            while (rec.history.size() > opts.frameHistory) rec.history.pop_front();
        }
    }
    if (f.type != 'I' || f.method != "publishOneway") {
        log(LogLevel::Events, "session %d: UDP '%c' '%s' ignored (only publishOneway travels over UDP)",
            rec.id, f.type, f.method.c_str());
        return;
    }
    if (takeFail(failMethods, f.method)) {
        bump(Counter::FaultsApplied, &rec);
        return;
    }
    doPublish(conn, f, sender, true);
}

void Broker::Impl::deliver(const std::shared_ptr<Conn> &conn, const Frame &f, Answer a) {
    bool send = a.kind != Answer::Kind::None && (f.method != "publishOneway" || a.kind == Answer::Kind::Raw);
    if (send) {
        std::string bytes;
        if (a.kind == Answer::Kind::Raw) {
            bytes = std::move(a.payload);
        } else {
            bytes = encodeFrame(a.kind == Answer::Kind::Exception ? 'E' : 'R', f.requestId, f.method,
                                f.sessionId, a.payload);
        }
        bool drop = false, mid = false;
        std::optional<Malformed> bad;
        {
            std::lock_guard<std::mutex> lock(faultsMutex);
            if (takeMethodRule(never, f.method)) {
                drop = true;
            } else {
                for (auto it = malformed.begin(); it != malformed.end(); ++it) {
                    if (!methodMatches(it->method, f.method)) continue;
                    bad = it->kind;
                    if (it->times > 0 && --it->times == 0) malformed.erase(it);
                    break;
                }
                if (!bad) mid = takeMethodRule(closeMid, f.method);
            }
        }
        if (drop || bad || mid) bump(Counter::FaultsApplied, conn->record.get());
        if (drop) {
            log(LogLevel::Frames, "connection %d: answer to '%s' dropped (never-answer fault)",
                conn->record->id, f.method.c_str());
        } else {
            bool closeAfter = a.closeAfter;
            if (bad) {
                bytes = makeMalformed(*bad, bytes, closeAfter);
            } else if (mid) {
                bytes.resize(bytes.size() / 2);
                closeAfter = true;
            }
            std::optional<std::string> first;
            bool firstCloseAfter = false, hold = false;
            {
                std::lock_guard<std::mutex> heldLock(conn->heldMutex);
                if (conn->held) {
                    first = std::move(conn->held);
                    conn->held.reset();
                    firstCloseAfter = conn->heldCloseAfter;
                } else {
                    std::lock_guard<std::mutex> lock(faultsMutex);
                    if (reverseTimes != 0) {
                        if (reverseTimes > 0) --reverseTimes;
                        hold = true;
                        conn->held = std::move(bytes);
                        conn->heldCloseAfter = closeAfter;
                        Task t;
                        t.conn = conn;
                        t.flushHeld = true;
                        t.heldToken = ++conn->heldToken;
                        schedule(std::chrono::milliseconds(opts.reverseHoldMs), std::move(t));
                    }
                }
            }
            if (hold) {
                bump(Counter::FaultsApplied, conn->record.get());
            } else {
                sendAnswerBytes(conn, std::move(bytes), closeAfter);
                if (first) sendAnswerBytes(conn, std::move(*first), firstCloseAfter);
            }
        }
    } else if (a.closeAfter) {
        flushCork();
        conn->shutdownNow();
    }
    for (const PendingUpdate &u : a.after) sendUpdate(u);
}

void Broker::Impl::sendAnswerBytes(const std::shared_ptr<Conn> &conn, std::string bytes, bool closeAfter) {
    int64_t delay = answerDelayMs;
    if (delay > 0) {
        Task t;
        t.conn = conn;
        t.bytes = std::move(bytes);
        t.closeAfter = closeAfter;
        schedule(std::chrono::milliseconds(delay), std::move(t));
        return;
    }
    if (corkAppend(conn, bytes, true)) {
        if (!closeAfter) return;
        flushCork();
    } else if (writeFrame(*conn, bytes)) {
        bump(Counter::AnswersSent, conn->record.get());
    }
    if (closeAfter) conn->shutdownNow();
}

}  // namespace qvbroker
