// SPDX-License-Identifier: Apache-2.0
/*
 * ServerList.cpp: parsing the broker list and the bounded connect.
 */
#include "ServerList.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quelvar {

namespace {

// Host names longer than this are cut by the connection's own buffers; refuse them here.
constexpr size_t kMaxHostLen = 255;

std::string trim(const std::string &s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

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

bool parseEntry(const std::string &raw, size_t index, ServerAddress *out, std::string *error) {
    const std::string entry = trim(raw);
    const std::string where = "entry " + std::to_string(index + 1) + " " + quoted(entry);
    if (entry.empty()) {
        *error = where + " is empty";
        return false;
    }
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos) {
        *error = where + " has no port, expected host:port";
        return false;
    }
    const std::string host = trim(entry.substr(0, colon));
    const std::string portText = trim(entry.substr(colon + 1));
    if (host.empty()) {
        *error = where + " has an empty host";
        return false;
    }
    if (host.size() > kMaxHostLen || host.find(':') != std::string::npos) {
        *error = where + " has an invalid host";
        return false;
    }
    if (portText.empty()) {
        *error = where + " has no port, expected host:port";
        return false;
    }
    long port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9' || port > 65535) {
            port = -1;
            break;
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        *error = where + " has a port out of range 1..65535";
        return false;
    }
    out->host = host;
    out->port = static_cast<uint16_t>(port);
    return true;
}

}  // namespace

bool parseServerList(const char *text, std::vector<ServerAddress> *out, std::string *error) {
    out->clear();
    if (text == nullptr || isBlank(text)) return true;
    std::vector<ServerAddress> list;
    const std::string all(text);
    size_t start = 0;
    for (size_t index = 0;; ++index) {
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

std::string serverListText(const std::vector<ServerAddress> &servers, size_t first) {
    std::string text;
    for (size_t i = 0; i < servers.size(); ++i) {
        if (i > 0) text += ",";
        text += servers[(first + i) % servers.size()].text();
    }
    return text;
}

int connectWithTimeout(int fd, const struct sockaddr *addr, socklen_t addrLen, long timeoutMillis) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int result = 0;
    int savedErrno = 0;
    if (::connect(fd, addr, addrLen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = -1;
            savedErrno = errno;
        } else {
            using Clock = std::chrono::steady_clock;
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
            for (;;) {
                int waitMillis = -1;
                if (timeoutMillis > 0) {
                    const long long left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                            .count();
                    if (left <= 0) {
                        result = -1;
                        savedErrno = ETIMEDOUT;
                        break;
                    }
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
    fcntl(fd, F_SETFL, flags);
    if (result != 0) errno = savedErrno;
    return result;
}

}  // namespace quelvar
