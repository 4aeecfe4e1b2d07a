// SPDX-License-Identifier: Apache-2.0
/*
 * Resolver.h: turning a broker's host into socket addresses, within the connect time-out.
 * Internal to the library (not installed, not exported).
 *
 * Literal addresses (dotted IPv4, IPv6) are converted on the caller's thread and never wait.
 * Names go through getaddrinfo, which cannot be cancelled and has no time-out of its own: a name
 * server that never answers would hold the caller for the resolver's retries (30 s and more with
 * the usual resolv.conf), past connectTimeout. So a name is looked up on a small pool of helper
 * threads while the caller waits at most its time-out for the answer:
 *   - at most kResolverThreads helper threads exist, started on demand, ending after a while
 *     without work; they block every signal, so a signal meant for the application is never run
 *     on them;
 *   - at most kResolverQueued look-ups wait for a free helper; beyond that a look-up fails at once
 *     ("busy"), so a resolver that stalls every look-up bounds both threads and memory;
 *   - a caller that gives up leaves its look-up behind: a waiting one is taken off the queue, a
 *     running one finishes on its helper, which then drops the answer.
 * glibc's getaddrinfo_a was the other candidate; it runs its own threads, but an abandoned request
 * must stay allocated until it completes, and nothing bounds how many pile up behind a stalled
 * name server.
 * A child made by fork() starts with a fresh pool (the parent's helpers do not exist there).
 *
 * Threads: any thread may call resolveHost at once.
 */
#ifndef QUELVAR_ENGINE_RESOLVER_H
#define QUELVAR_ENGINE_RESOLVER_H

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvengine {

constexpr int kResolverThreads = 4;
constexpr size_t kResolverQueued = 64;

struct ResolvedAddress {
    struct sockaddr_storage addr;
    socklen_t len = 0;
    int family() const { return addr.ss_family; }
    // The address without the port: "127.0.0.1", "::1".
    std::string hostText() const;
};

enum class Resolution {
    Found,     // *out holds one address or more
    NotFound,  // the name does not resolve; *reason says why (the resolver's own text)
    TimedOut,  // no answer within the time-out
    Busy       // too many look-ups are already waiting for the name server
};

/*
 * The addresses of host for a TCP connection to port, in the order getaddrinfo gives them (the
 * system's preference, IPv6 and IPv4 alike). timeoutMillis <= 0 waits as long as the look-up
 * takes, on the caller's thread. Anything but Found fills *reason with a phrase for the error
 * message. Never throws.
 */
Resolution resolveHost(const std::string &host, uint16_t port, long timeoutMillis,
                       std::vector<ResolvedAddress> *out, std::string *reason);

// Tests only: replaces getaddrinfo for names (not for literals); nullptr restores it.
using LookupFunction = int (*)(const char *node, const char *service, const struct addrinfo *hints,
                               struct addrinfo **res);
void setLookupFunctionForTests(LookupFunction fn);
// Tests only: look-ups waiting for a free helper.
size_t resolverQueuedForTests();

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_RESOLVER_H
