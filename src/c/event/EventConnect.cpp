// SPDX-License-Identifier: Apache-2.0
// The event client's way to a logged-in connection, one step per call so that nothing waits: the
// settings, the non-blocking TCP connect to each broker of the list in turn (bounded by
// connectTimeout), the TLS handshake (bounded by the same deadline) and the login frame.
#include "event/EventClientInternal.h"

#include "engine/Diagnostics.h"
#include "engine/Resolver.h"
#include "socket/quelvarSocketInternal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qvevent {

using qvengine::setError;

namespace {

// Takes a client from its properties to the login frame. readSettings must come first, as it
// leaves at least one broker in c->settings; startConnect then opens a socket, and later
// driveConnect calls move on by c->phase until transportReady or failConnect takes over. c->server
// and c->address are the shared cursor over brokers and their addresses, and a server index that
// moves on resets the address to 0. A TCP failure advances the cursor, while a TLS failure goes
// straight to failConnect. sendLogin needs the connected socket, and takeSecretSessionId works on
// the text of the answer.
const char kFile[] = "EventConnect.cpp";

// A connection setting under its short key, whose value is the default of the long key.
const char *connString(Properties *p, const char *shortKey, const char *def) {
    // The short key is read first because its result serves as the default of the long key: with
    // 2000 under the short key and 5000 under the long one, 5000 wins.
    const char *value = p->getString(p, shortKey, def);
    return p->getString(p, ("dispatch/connection/" + std::string(shortKey)).c_str(), value);
}

long connLong(Properties *p, const char *shortKey, long def) {
    return p->getLong(p, ("dispatch/connection/" + std::string(shortKey)).c_str(),
                      p->getLong(p, shortKey, def));
}

bool connBool(Properties *p, const char *shortKey, bool def) {
    return p->getBool(p, ("dispatch/connection/" + std::string(shortKey)).c_str(),
                      p->getBool(p, shortKey, def));
}

// A port as a service name known for "tcp" or a number in 1..65535; 0 otherwise.
uint16_t portOf(const char *text) {
    struct servent se;
    struct servent *res = nullptr;
    char buf[1024];
    // Service names are tried before numbers. The database holds ports in network byte order,
    // hence the ntohs.
    if (getservbyname_r(text, "tcp", &se, buf, sizeof(buf), &res) == 0 && res != nullptr)
        return ntohs(static_cast<uint16_t>(res->s_port));
    size_t port = 0;
    // The range is checked before narrowing to 16 bits, otherwise 70000 would silently become port
    // 4464.
    if (!qvengine::parseUnsigned(text, &port) || port == 0 || port > 65535) return 0;
    return static_cast<uint16_t>(port);
}

// The broker's addresses in the system's order. A literal address never waits; a name is looked
// up by the system's resolver on the calling thread (the event client starts no thread for it).
bool lookUp(const qvengine::ServerAddress &to, std::vector<qvengine::ResolvedAddress> *out,
            std::string *reason) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type. AF_UNSPEC
    // admits both IPv4 and IPv6.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const std::string port = std::to_string(to.port);
    const int rc = getaddrinfo(to.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        *reason = rc != 0 ? gai_strerror(rc) : "no address";
        return false;
    }
    // Addresses of the broker tried before must not mix with those of this one.
    out->clear();
    for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
        // The length check keeps the copy below within r.addr.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        qvengine::ResolvedAddress r;
        std::memcpy(&r.addr, a->ai_addr, a->ai_addrlen);
        r.len = a->ai_addrlen;
        out->push_back(r);
    }
    // The entries have been copied by value, so the resolver's list can go before the caller uses
    // them.
    freeaddrinfo(found);
    return !out->empty();
}

// Fills the record and logs one failed TCP attempt. It names the broker at c->server, so call it
// before that index moves on. A later failure overwrites the record, which leaves the caller with
// the last one.
void connectFailed(Client *c, int err, QuelvarException *exception) {
    const qvengine::ServerAddress &to = c->settings.servers[c->server];
    char errText[256];
    qv_strerror(errText, sizeof errText, err);
    setError(exception, QUELVAR_ERR_CONFIGURATION,
             "[%.100s:%d] Connecting to quelvar -dispatch/connection/plugin/socket/hostname %s "
             "-dispatch/connection/plugin/socket/port %u failed, %s%s",
             kFile, __LINE__, to.host.c_str(), static_cast<unsigned>(to.port), errText,
             err == ETIMEDOUT ? " (-dispatch/connection/plugin/socket/connectTimeout)" : "");
    logLine(c, QUELVAR_LOG_INFO, "%s", exception->message);
}

// The broker of the list that c->server names, from its address c->address on: the socket is
// connected (true, c->fd set) or connecting (true, phase TcpConnecting), or every address failed
// at once (false, record filled).
bool tryServer(Client *c, QuelvarException *exception) {
    const qvengine::ServerAddress &to = c->settings.servers[c->server];
    // Address 0 means that this broker has not been looked up yet. When nextServer resumes at a
    // later address, the list in c->addresses is used again without another lookup.
    if (c->address == 0) {
        std::string reason;
        if (!lookUp(to, &c->addresses, &reason)) {
            setError(exception, QUELVAR_ERR_CONFIGURATION,
                     "[%.100s:%d] Connecting to quelvar failed, can't determine hostname '%s' (%s)", kFile,
                     __LINE__, to.host.c_str(), reason.c_str());
            logLine(c, QUELVAR_LOG_WARN, "%s", exception->message);
            return false;
        }
    }
    for (; c->address < c->addresses.size(); ++c->address) {
        const qvengine::ResolvedAddress &addr = c->addresses[c->address];
        // Not inherited by programs the application starts, and never blocking the loop.
        const int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            connectFailed(c, errno, exception);
            continue;
        }
        // Small frames go out at once instead of waiting for earlier data to be acknowledged.
        const int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        c->fd = fd;
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const struct sockaddr *>(&addr.addr), addr.len);
        } while (rc != 0 && errno == EINTR);
        // Connected at once: the phase stays as it was, which is how startConnect tells this case
        // from a connect still in progress.
        if (rc == 0) return true;
        if (errno == EINPROGRESS) {
            c->phase = Phase::TcpConnecting;
            return true;
        }
        // Saved first, because closing the socket may change errno before the failure is reported.
        const int err = errno;
        closeTransport(c);
        connectFailed(c, err, exception);
    }
    return false;
}

// Creates the TLS session on the connected socket and takes its first step. A session that can't
// be prepared goes to failConnect, not nextServer, so no further broker is tried from here.
void beginHandshake(Client *c) {
    QuelvarException exception;
    initializeQuelvarException(&exception);
    qvtls::LogSink sink;
    sink.log = c->log;
    sink.logUserP = c->logUserP;
    sink.logLevel = c->logLevel;
    try {
        c->tls = qvtls::Session::prepare(c->fd, c->settings.servers[c->server].host, c->settings.tlsSettings,
                                         sink, &exception);
    } catch (...) {
        setError(&exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the TLS session", kFile,
                 __LINE__);
    }
    if (!c->tls) {
        failConnect(c, exception);
        return;
    }
    c->phase = Phase::Handshaking;
    // The client speaks first in TLS, so the handshake starts now rather than at the next socket
    // event. This call reads c->connectDeadline, which startConnect has already set.
    driveConnect(c, QUELVAR_EVENT_READ | QUELVAR_EVENT_WRITE);
}

// The socket connected: TLS first when configured, else the login.
void connected(Client *c) {
    const qvengine::ServerAddress &to = c->settings.servers[c->server];
    logLine(c, QUELVAR_LOG_INFO, "Connected to quelvar at %s%s", to.text().c_str(),
            to.tls ? ", TLS handshake next" : "");
    if (to.tls)
        beginHandshake(c);
    else
        transportReady(c);
}

// The attempt on the current address failed: the broker's next address, the next broker of the
// list, or the end of the connect.
void nextServer(Client *c, QuelvarException *exception) {
    closeTransport(c);
    // startConnect takes TcpConnecting to mean that the socket is still waiting. Left over from
    // the failed attempt, it would hide a connect that succeeds at once.
    c->phase = Phase::Idle;
    ++c->address;
    QuelvarException next;
    initializeQuelvarException(&next);
    // With two brokers of two addresses each, the order is broker 0 address 0, broker 0 address 1,
    // broker 1 address 0, broker 1 address 1. Only when both the addresses and the brokers are
    // used up does the connect fail.
    if (c->address < c->addresses.size() || c->server + 1 < c->settings.servers.size()) {
        if (c->address >= c->addresses.size()) {
            ++c->server;
            c->address = 0;
            logLine(c, QUELVAR_LOG_INFO, "Trying the next broker of -dispatch/connection/servers: %s",
                    c->settings.servers[c->server].text().c_str());
        }
        // True also covers a connection that failed later, in its TLS step, and has already gone
        // through failConnect; returning here avoids reporting it twice. On false the newer reason
        // replaces the old one.
        if (startConnect(c, &next)) return;
        *exception = next;
    }
    failConnect(c, *exception);
}

}  // namespace

// Fills c->settings; on true the server list has at least one entry, which the code indexing it
// relies on. On false the settings may be partly filled.
bool readSettings(Client *c, QuelvarException *exception) {
    Properties *p = c->props;
    Settings &s = c->settings;
    std::string listError;
    try {
        if (!qvengine::parseServerList(p->getString(p, "dispatch/connection/servers", nullptr), &s.servers,
                                       &listError)) {
            setError(exception, QUELVAR_ERR_CONFIGURATION,
                     "[%.100s:%d] Connecting to quelvar failed, -dispatch/connection/servers: %s", kFile,
                     __LINE__, listError.c_str());
            return false;
        }
        s.tls = connBool(p, "plugin/socket/tls", false);
        // Hostname and port settings count only when the broker list is empty.
        if (s.servers.empty()) {
            // The hostname setting may be any address form; a port it names wins over the port
            // setting. Without it, the machine's own name.
            qvengine::ServerAddress one;
            bool portGiven = false;
            const char *host = connString(p, "plugin/socket/hostname", nullptr);
            if (host == nullptr) {
                char machine[256] = "localhost";
                if (gethostname(machine, sizeof machine - 1) != 0 || machine[0] == '\0')
                    std::strcpy(machine, "localhost");
                // A truncated host name may come back without its terminator, so the last byte is
                // set in any case.
                machine[sizeof machine - 1] = '\0';
                one.host = machine;
            } else if (!qvengine::parseServerAddress(host, &one, &portGiven, &listError)) {
                setError(
                    exception, QUELVAR_ERR_CONFIGURATION,
                    "[%.100s:%d] Connecting to quelvar failed, -dispatch/connection/plugin/socket/hostname "
                    "'%.200s' %s",
                    kFile, __LINE__, host, listError.c_str());
                return false;
            }
            const char *port = connString(p, "plugin/socket/port", "7607");
            // The port setting is not even parsed when the address names a port. Text such as
            // '70000' gives 0 here and is refused below.
            if (!portGiven) one.port = portOf(port != nullptr ? port : "7607");
            if (one.port == 0) {
                setError(exception, QUELVAR_ERR_CONFIGURATION,
                         "[%.100s:%d] -dispatch/connection/plugin/socket/port '%.20s' is not a port", kFile,
                         __LINE__, port != nullptr ? port : "");
                return false;
            }
            s.servers.push_back(one);
        }
        // A scheme may turn TLS on for its broker, never off.
        for (qvengine::ServerAddress &entry : s.servers) entry.tls = entry.tls || s.tls;
        // Zero or less means no deadline, see startConnect.
        s.connectTimeout = connLong(p, "plugin/socket/connectTimeout", 10000);
        const long response = connLong(p, "plugin/socket/responseTimeout", 2147483647L);
        // The default, anything above it and anything from 0 down all become -1, which sendLogin
        // turns into no deadline; 60000 stays 60000.
        s.responseTimeout = response <= 0 || response >= 2147483647L ? -1 : response;
        auto text = [p](const char *name) {
            const char *v = connString(p, (std::string("plugin/socket/tls/") + name).c_str(), "");
            // A std::string must not be built from a null pointer.
            return std::string(v != nullptr ? v : "");
        };
        s.tlsSettings.caFile = text("caFile");
        s.tlsSettings.certFile = text("certFile");
        s.tlsSettings.keyFile = text("keyFile");
        s.tlsSettings.serverName = text("serverName");
        s.tlsSettings.verify = connBool(p, "plugin/socket/tls/verify", true);
        s.maxMessageSize = quelvarMaxMessageSize(p);
    } catch (const std::bad_alloc &) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the settings", kFile,
                 __LINE__);
        return false;
    }
    return true;
}

// Goes on from the cursor until a socket is connected or connecting; false means that every
// remaining address failed at once. True does not promise a connection: it may still be pending,
// or its TLS step may already have failed.
bool startConnect(Client *c, QuelvarException *exception) {
    for (;;) {
        if (tryServer(c, exception)) break;
        if (c->server + 1 >= c->settings.servers.size()) return false;
        ++c->server;
        // Makes tryServer look up the new broker's name.
        c->address = 0;
    }
    // Set before connected(), which may run driveConnect and read it. Each call starts the time
    // afresh, so with 10000 ms and three silent addresses the whole connect can take 30 seconds.
    c->connectDeadline = c->settings.connectTimeout > 0 ? nowMillis() + c->settings.connectTimeout
                                                        : qvengine::ProtocolCore::kNoDeadline;
    if (c->phase != Phase::TcpConnecting) connected(c);
    return true;
}

// Moves the connect on by one step. Call it with the socket's events, or with 0 to have the
// deadline checked.
void driveConnect(Client *c, int events) {
    QuelvarException exception;
    initializeQuelvarException(&exception);
    const bool late = nowMillis() >= c->connectDeadline;
    if (c->phase == Phase::TcpConnecting) {
        // Events go before the deadline: a socket that is ready is judged by its result, even when
        // it is late.
        if (events != 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Readiness alone does not mean success; the result of a non-blocking connect is kept
            // in SO_ERROR, where 0 stands for connected.
            if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0) {
                connected(c);
                return;
            }
            connectFailed(c, err, &exception);
            nextServer(c, &exception);
        } else if (late) {
            connectFailed(c, ETIMEDOUT, &exception);
            nextServer(c, &exception);
        }
        return;
    }
    if (c->phase != Phase::Handshaking) return;
    // Tried whatever the events are, and before the deadline is looked at, so a handshake that
    // completes late still counts.
    const qvtls::Session::Progress step = c->tls->continueHandshake(&exception);
    if (step == qvtls::Session::Progress::Done) {
        logLine(c, QUELVAR_LOG_INFO, "TLS session with %s: %s, %s",
                c->settings.servers[c->server].host.c_str(), c->tls->version().c_str(),
                c->tls->cipher().c_str());
        transportReady(c);
        return;
    }
    if (step == qvtls::Session::Progress::Failed) {
        logLine(c, QUELVAR_LOG_WARN, "%s", exception.message);
        failConnect(c, exception);
        return;
    }
    c->tlsWant = step;
    if (late) {
        setError(&exception, QUELVAR_ERR_NO_CONNECTION,
                 "[%.100s:%d] TLS handshake with %s timed out after %ld ms", kFile, __LINE__,
                 c->settings.servers[c->server].host.c_str(), c->settings.connectTimeout);
        logLine(c, QUELVAR_LOG_WARN, "%s", exception.message);
        failConnect(c, exception);
    }
}

bool sendLogin(Client *c, QuelvarException *exception) {
    try {
        // Works on a copy: the callback and time added below belong to this login, and
        // c->connectQos stays as it was given.
        std::string qos = c->connectQos;
        if (qos.find("<callback") == std::string::npos) {
            // The broker sends its callbacks over this connection when the address names it.
            struct sockaddr_storage local;
            socklen_t len = sizeof local;
            char host[INET6_ADDRSTRLEN] = "0.0.0.0";
            int port = 0;
            if (getsockname(c->fd, reinterpret_cast<struct sockaddr *>(&local), &len) == 0) {
                if (local.ss_family == AF_INET6) {
                    const auto *six = reinterpret_cast<const struct sockaddr_in6 *>(&local);
                    inet_ntop(AF_INET6, &six->sin6_addr, host, sizeof host);
                    port = ntohs(six->sin6_port);
                } else {
                    const auto *four = reinterpret_cast<const struct sockaddr_in *>(&local);
                    inet_ntop(AF_INET, &four->sin_addr, host, sizeof host);
                    port = ntohs(four->sin_port);
                }
            }
            char section[256];
            std::snprintf(section, sizeof section,
                          "<queue relating='callback'>  <callback type='SOCKET' sessionId='%s'>    "
                          "socket://%s:%d  </callback></queue>",
                          "NoCallbackSessionId", host, port);
            // The section goes in front of the closing tag: '<qos></qos>' becomes '<qos>', the
            // section, '</qos>'. Without a closing tag, end is npos, the whole text is kept and
            // the tag is added.
            const size_t end = qos.find("</qos>");
            qos = qos.substr(0, end) + section + "</qos>";
        }
        while (!qos.empty() && std::isspace(static_cast<unsigned char>(qos.back()))) qos.pop_back();
        static const char closing[] = "</qos>";
        const size_t closingLen = sizeof closing - 1;
        // The size is tested first, since the subtraction would wrap around for a shorter text. A
        // QoS that does not end in the tag is sent without the time.
        if (qos.size() >= closingLen && qos.compare(qos.size() - closingLen, closingLen, closing) == 0) {
            char utc[64];
            getCurrentLocalIsoTimestampStr(utc, sizeof utc);
            qos.resize(qos.size() - closingLen);
            qos += std::string("<clientProperty name='__UTC'>") + utc + "</clientProperty></qos>";
        }
        const int64_t deadline = c->settings.responseTimeout < 0 ? qvengine::ProtocolCore::kNoDeadline
                                                                 : nowMillis() + c->settings.responseTimeout;
        if (!c->core->connect(qos, deadline, c->connectToken, exception)) return false;
    } catch (const std::bad_alloc &) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the connect QoS", kFile,
                 __LINE__);
        return false;
    }
    // Reached only when the core took the login; on failure the phase is unchanged.
    c->phase = Phase::LoggingIn;
    return true;
}

// An answer without the marker or without the closing quote is no error: the result is true with
// an empty id. False means only that the id is too long.
bool takeSecretSessionId(const char *answer, std::string *id, QuelvarException *exception) {
    id->clear();
    const char *start = std::strstr(answer, QUELVAR_SECRET_SESSION_ID_MARKER);
    if (start == nullptr) return true;
    // The id starts right after the marker and runs up to the next single quote.
    start += std::strlen(QUELVAR_SECRET_SESSION_ID_MARKER);
    const char *end = std::strchr(start, '\'');
    if (end == nullptr) return true;
    const size_t len = static_cast<size_t>(end - start);
    // A cut id would be a wrong credential: one that does not fit leaves the client logged out.
    if (len >= MAX_SECRETSESSIONID_LEN - 1) {
        setError(exception, QUELVAR_ERR_RESPONSE,
                 "[%s:%d] ERROR Received too long secret sessionId with len=%d, please change setting "
                 "MAX_SECRETSESSIONID_LEN",
                 kFile, __LINE__, static_cast<int>(len + 1));
        return false;
    }
    id->assign(start, len);
    return true;
}

}  // namespace qvevent
