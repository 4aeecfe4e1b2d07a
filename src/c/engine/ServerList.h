// SPDX-License-Identifier: Apache-2.0
/*
 * ServerList.h: the list of brokers a connection may reach, and the bounded TCP connect that
 * tries them. Internal to the library (not installed): the connection's connect step and the
 * fail-safe client's reconnects share it.
 *
 * The list is the text of "-dispatch/connection/servers", "host:port,host:port,...". Entries are
 * checked before any socket is opened: a list with one bad entry is refused as a whole, so a
 * typing error never silently narrows the set of brokers.
 */
#ifndef QUELVAR_SERVERLIST_H
#define QUELVAR_SERVERLIST_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelvar {

struct ServerAddress {
    std::string host;
    uint16_t port = 0;
    std::string text() const { return host + ":" + std::to_string(port); }
};

/*
 * Parses a comma-separated list of "host:port" entries; blanks around entries are ignored.
 * NULL or a text of blanks gives an empty list. On a bad entry (empty, no port, port not a
 * number in 1..65535, empty or over-long host) returns false, leaves *out empty and puts a
 * sentence naming the entry into *error.
 */
bool parseServerList(const char *text, std::vector<ServerAddress> *out, std::string *error);

/* Joins entries back into the list text, starting at entry `first` and wrapping around. */
std::string serverListText(const std::vector<ServerAddress> &servers, size_t first);

/*
 * connect() that gives up after timeoutMillis (0 or less: no bound of its own, the kernel's SYN
 * retries decide). The descriptor keeps its blocking mode. Returns 0, or -1 with errno set
 * (ETIMEDOUT when the bound was reached). A signal neither ends the wait early nor extends it.
 */
int connectWithTimeout(int fd, const struct sockaddr *addr, socklen_t addrLen, long timeoutMillis);

}  // namespace quelvar

#endif  // QUELVAR_SERVERLIST_H
