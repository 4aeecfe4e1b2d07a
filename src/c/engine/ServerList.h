// SPDX-License-Identifier: Apache-2.0
/*
 * ServerList.h: the list of brokers a connection may reach, and the bounded TCP connect that
 * tries them. Internal to the library (not installed): the connection's connect step and the
 * fail-safe client's reconnects share it.
 *
 * The list is the text of "-dispatch/connection/servers", addresses separated by commas. Entries are
 * checked before any socket is opened: a list with one bad entry is refused as a whole, so a
 * typing error never silently narrows the set of brokers.
 */
#ifndef QUELVAR_SERVERLIST_H
#define QUELVAR_SERVERLIST_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvengine {

// The broker's port when an address names none.
constexpr uint16_t kDefaultBrokerPort = 7607;

/*
 * One broker as a user writes it. The forms, each with or without a port (default 7607):
 *   host:port   a name, or a dotted IPv4 address
 *   [v6]:port   an IPv6 literal in brackets; a bare IPv6 literal ("::1") is a host without port
 *   quelvar://host[:port]    the same as host:port
 *   quelvars://host[:port]   TLS on for this broker (tls:// is the same); the other TLS settings
 *                            (CA file, certificates, verify) still come from the settings
 * A scheme never turns TLS off: quelvar:// and the plain forms follow the tls setting.
 */
struct ServerAddress {
    std::string host;  // without brackets
    uint16_t port = 0;
    bool tls = false;  // the entry asked for TLS (quelvars://, tls://)
    // Back as the entry's text, in a form that parses to the same entry.
    std::string text() const;
    bool operator==(const ServerAddress &o) const { return host == o.host && port == o.port && tls == o.tls; }
};

/*
 * Parses one address. *portGiven (may be NULL) tells whether the text named a port; without one
 * the port is kDefaultBrokerPort. On a bad text returns false and puts a phrase saying what is
 * wrong ("has an invalid host", "has a port out of range 1..65535", ...) into *error.
 */
bool parseServerAddress(const std::string &text, ServerAddress *out, bool *portGiven, std::string *error);

/*
 * Parses a comma-separated list of addresses (the forms above); blanks around entries are
 * ignored. NULL or a text of blanks gives an empty list. On a bad entry returns false, leaves *out
 * empty and puts a sentence naming the entry ("entry 2 'x' has ...") into *error.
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

}  // namespace qvengine

#endif  // QUELVAR_SERVERLIST_H
