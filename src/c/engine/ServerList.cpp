// SPDX-License-Identifier: Apache-2.0
/*
 * ServerList.cpp: parsing broker addresses and the list of them, and the bounded connect.
 */
#include "ServerList.h"

#include "Deadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qvengine {

namespace {

// Host names longer than this are cut by the connection's own buffers; refuse them here.
constexpr size_t kMaxHostLen = 255;

// Strips only blanks, tabs, CR and LF, the same four that isBlank knows. In a text of nothing else
// b runs up to e, the second loop has nothing left to do, and the result is empty.
std::string trim(const std::string &s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// True for the empty text as well. The text must not be NULL, so parseServerList tests for that
// first.
bool isBlank(const char *text) {
    for (; *text != '\0'; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
    return true;
}

// Names the entry in the error, cut so that a huge entry cannot swamp the message.
std::string quoted(const std::string &entry) {
    if (entry.size() <= 80) return "'" + entry + "'";
    return "'" + entry.substr(0, 80) + "...'";
}

// Takes the address alone: brackets, a port or a zone suffix such as "%eth0" make inet_pton refuse
// it.
bool isIPv6Literal(const std::string &host) {
    struct in6_addr addr;
    return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// Letters, digits, '.', '-' and '_': what a host name or a dotted address is made of. Anything
// else (blanks, '/', '@', quotes) is a typing error that a look-up would only report later.
bool isHostName(const std::string &host) {
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    // An empty host gets here too, so the caller has to test for it separately.
    return true;
}

// Only s is folded to lower case, so prefix must be given in lower case. The cast keeps bytes
// above 127 from reaching tolower as negative numbers.
bool startsWithNoCase(const std::string &s, const char *prefix) {
    const size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Fills *port only on success. Signs, blanks and other non-digits end up in the same range error
// as a number that is too large; leading zeros are accepted, so "0080" gives 80.
bool parsePort(const std::string &portText, uint16_t *port, std::string *error) {
    if (portText.empty()) {
        *error = "has no port after ':'";
        return false;
    }
    long value = 0;
    for (char c : portText) {
        // Testing value before the next digit is added keeps it at 655359 or less, so a long row
        // of digits cannot overflow. "65536" passes the loop and fails the range check below;
        // "655360" stops here at its last digit.
        if (c < '0' || c > '9' || value > 65535) {
            value = -1;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        *error = "has a port out of range 1..65535";
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

// A host with a colon gets brackets, so that the port stays distinguishable and parseServerAddress
// can read the text back: "::1" with port 7000 becomes "[::1]:7000".
std::string ServerAddress::text() const {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return (tls ? "quelvars://" : "") + shown + ":" + std::to_string(port);
}

// Peels the text from the left: scheme, then host, then port. *out and *portGiven are written only
// once everything has passed. *error receives a phrase without a subject, which parseEntry puts
// behind the name of the entry.
bool parseServerAddress(const std::string &raw, ServerAddress *out, bool *portGiven, std::string *error) {
    std::string rest = trim(raw);
    ServerAddress addr;
    const size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        if (startsWithNoCase(rest, "quelvars://") || startsWithNoCase(rest, "tls://")) {
            addr.tls = true;
        } else if (!startsWithNoCase(rest, "quelvar://")) {
            *error = "has an unknown scheme '" + rest.substr(0, schemeEnd) +
                     "://', expected quelvar:// or quelvars://";
            return false;
        }
        rest = rest.substr(schemeEnd + 3);
        // One closing slash is dropped, and only after a scheme; in "host:7000/" it stays in the
        // port text and is refused there.
        if (!rest.empty() && rest.back() == '/') rest.pop_back();  // quelvar://host:port/
    }
    bool hasPort = false;
    std::string host;
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            *error = "has a '[' without ']'";
            return false;
        }
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                *error = "has text after ']' that is not ':port'";
                return false;
            }
            hasPort = true;
            portText = after.substr(1);
        }
        if (!isIPv6Literal(host)) {
            *error = "has an invalid IPv6 address in brackets";
            return false;
        }
    } else {
        // One colon separates host and port, as in "broker:7000". With no colon first is npos, and
        // substr(0, first) below yields the whole text as host.
        const size_t first = rest.find(':');
        if (first != std::string::npos && rest.find(':', first + 1) != std::string::npos) {
            // Two colons or more: a bare IPv6 literal, which cannot carry a port ("::1" is a host).
            host = rest;
            if (!isIPv6Literal(host)) {
                *error = "has an invalid host (an IPv6 address with a port is written [v6]:port)";
                return false;
            }
        } else {
            host = trim(rest.substr(0, first));
            if (first != std::string::npos) {
                hasPort = true;
                portText = trim(rest.substr(first + 1));
            }
            if (host.empty()) {
                *error = "has an empty host";
                return false;
            }
            if (host.size() > kMaxHostLen || !isHostName(host)) {
                *error = "has an invalid host";
                return false;
            }
        }
    }
    if (host.empty()) {
        *error = "has an empty host";
        return false;
    }
    // The default stands unless a port was written. A colon with nothing behind it counts as
    // written and is refused by parsePort.
    addr.port = kDefaultBrokerPort;
    if (hasPort && !parsePort(portText, &addr.port, error)) return false;
    addr.host = host;
    *out = addr;
    if (portGiven != nullptr) *portGiven = hasPort;
    return true;
}

namespace {

// The index counts from 0 but is shown from 1: a bad second entry is reported as "entry 2 '...'"
// followed by the phrase from parseServerAddress.
bool parseEntry(const std::string &raw, size_t index, ServerAddress *out, std::string *error) {
    const std::string entry = trim(raw);
    const std::string where = "entry " + std::to_string(index + 1) + " " + quoted(entry);
    if (entry.empty()) {
        *error = where + " is empty";
        return false;
    }
    std::string what;
    if (!parseServerAddress(entry, out, nullptr, &what)) {
        *error = where + " " + what;
        return false;
    }
    return true;
}

}  // namespace

// NULL or blank text is a success with an empty list. After a failure *out is empty too, because
// entries gather in a local list that is swapped in only when all have parsed. Duplicates are
// kept.
bool parseServerList(const char *text, std::vector<ServerAddress> *out, std::string *error) {
    out->clear();
    if (text == nullptr || isBlank(text)) return true;
    std::vector<ServerAddress> list;
    const std::string all(text);
    size_t start = 0;
    for (size_t index = 0;; ++index) {
        // Each comma promises another entry, so "a,,b" and "a," both fail with entry 2 empty.
        const size_t comma = all.find(',', start);
        const std::string raw =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ServerAddress addr;
        if (!parseEntry(raw, index, &addr, error)) return false;
        list.push_back(addr);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out->swap(list);
    return true;
}

// Lists every server once, starting at first and wrapping round: with three servers and first 2
// the order is 2, 0, 1. An empty list never reaches the modulo, so there is no division by zero.
std::string serverListText(const std::vector<ServerAddress> &servers, size_t first) {
    std::string text;
    for (size_t i = 0; i < servers.size(); ++i) {
        if (i > 0) text += ",";
        text += servers[(first + i) % servers.size()].text();
    }
    return text;
}

// Returns 0, or -1 with errno set. The connect runs non-blocking so that poll can bound the wait;
// a timeoutMillis of 0 or less waits without limit. The descriptor stays open on failure and
// remains the caller's to close.
int connectWithTimeout(int fd, const struct sockaddr *addr, socklen_t addrLen, long timeoutMillis) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int result = 0;
    int savedErrno = 0;
    if (::connect(fd, addr, addrLen) != 0) {
        // After EINTR the connect carries on in the background just as after EINPROGRESS, so both
        // wait for the outcome instead of calling connect again.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = -1;
            savedErrno = errno;
        } else {
            using Clock = std::chrono::steady_clock;
            const Clock::time_point deadline = qvengine::deadlineAfter(timeoutMillis);
            for (;;) {
                int waitMillis = -1;
                if (timeoutMillis > 0) {
                    const long long left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                            .count();
                    // The time left is worked out afresh in each round, so signals that interrupt
                    // poll cannot stretch the time-out.
                    if (left <= 0) {
                        result = -1;
                        savedErrno = ETIMEDOUT;
                        break;
                    }
                    // The cap keeps the value within poll's int. A time-out of 2500000 ms is
                    // waited in rounds of 1000000, 1000000 and about 500000.
                    waitMillis = left > 1000000 ? 1000000 : static_cast<int>(left);
                }
                struct pollfd pfd;
                pfd.fd = fd;
                pfd.events = POLLOUT;
                pfd.revents = 0;
                const int rc = ::poll(&pfd, 1, waitMillis);
                if (rc < 0 && errno == EINTR) continue;
                if (rc < 0) {
                    result = -1;
                    savedErrno = errno;
                    break;
                }
                if (rc == 0) continue;  // the deadline check above decides
                // A ready descriptor only means that the attempt has ended, well or badly;
                // SO_ERROR tells which.
                int err = 0;
                socklen_t errLen = sizeof(err);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
                    result = -1;
                    savedErrno = errno;
                } else if (err != 0) {
                    result = -1;
                    savedErrno = err;
                }
                break;
            }
        }
    }
    // Every path since O_NONBLOCK was set comes through here, so the caller gets its original
    // flags back. errno is set afterwards because this fcntl could overwrite it.
    fcntl(fd, F_SETFL, flags);
    if (result != 0) errno = savedErrno;
    return result;
}

}  // namespace qvengine
