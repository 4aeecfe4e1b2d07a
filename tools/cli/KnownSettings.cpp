// SPDX-License-Identifier: Apache-2.0
// Every setting that a layer of the library or the command itself reads, with its default and a
// description. The --help texts, the warning for an unknown -KEY and the completion scripts all
// come from this one table. Keys that newer layers read are listed too, so that giving them never
// draws a warning.
#include <algorithm>

#include "Cli.h"

namespace qvcli {

// Each row holds the full key, a shorter alias or nullptr, the default, the description and, for
// some settings, the accepted values separated by spaces. The defaults are text for people, such
// as "the local host name" or "the delay", so they cannot be parsed as values. Row order matters
// too: closestSettingHint prefers the earlier row when two are equally close.
const std::vector<SettingDef> &knownSettings() {
    // Built on the first call and kept until the program ends, so references into it stay valid
    // between calls. The language makes this first initialization safe even if two threads arrive
    // together.
    static const std::vector<SettingDef> table = {
        {"dispatch/connection/plugin/socket/hostname", "plugin/socket/hostname", "the local host name",
         "host name or IPv4 address of the broker (-H/--host)"},
        {"dispatch/connection/plugin/socket/port", "plugin/socket/port", "7607",
         "the broker's port (-p/--port)"},
        {"dispatch/connection/servers", nullptr, "none",
         "brokers to try in turn, HOST:PORT,HOST:PORT (-s/--server); overrides hostname and port"},
        {"dispatch/connection/serversRandomize", nullptr, "false", "try the listed brokers in random order",
         "true false"},
        {"dispatch/connection/plugin/socket/localHostname", "plugin/socket/localHostname", "none",
         "local address to connect from, on hosts with several addresses"},
        {"dispatch/connection/plugin/socket/localPort", "plugin/socket/localPort", "0",
         "local port to connect from, to pass a firewall"},
        {"dispatch/connection/plugin/socket/connectTimeout", nullptr, "10000",
         "milliseconds a TCP connect may take"},
        {"dispatch/connection/plugin/socket/responseTimeout", "plugin/socket/responseTimeout", "2147483647",
         "milliseconds to wait for an answer"},
        {"dispatch/connection/plugin/socket/maxMessageSize", nullptr, "1000000000",
         "largest message in bytes, sent or received"},
        {"dispatch/connection/plugin/socket/compress/type", "plugin/socket/compress/type", "",
         "compression of the stream; none is built in, so any value is refused"},
        {"dispatch/connection/resubscribe", nullptr, "false (subscribe: true)",
         "make the subscriptions again after a login that follows a lost one"},
        {"dispatch/connection/maxPendingAsync", nullptr, "10000",
         "messages of --async publishes accepted and not yet answered before a publish waits for room"},
        {"dispatch/connection/maxPendingAsyncBytes", nullptr, "67108864",
         "bytes of --async publishes accepted and not yet written before a publish waits for room"},
        {"dispatch/connection/asyncFlushMillis", nullptr, "1",
         "milliseconds an --async publish waits in the write buffer at most"},
        {"dispatch/connection/asyncFlushBytes", nullptr, "65536",
         "write buffer of --async publishes that goes out at once"},
        {"dispatch/connection/plugin/socket/useUdpForOneway", "plugin/socket/useUdpForOneway", "false",
         "send publishOneway over UDP", "true false"},
        {"dispatch/connection/plugin/socket/tls", nullptr, "false", "talk TLS to the broker", "true false"},
        {"dispatch/connection/plugin/socket/tls/caFile", nullptr, "the system's store",
         "certificates of the authorities that may sign the broker's certificate (PEM)"},
        {"dispatch/connection/plugin/socket/tls/certFile", nullptr, "none", "client certificate (PEM)"},
        {"dispatch/connection/plugin/socket/tls/keyFile", nullptr, "none",
         "key of the client certificate (PEM)"},
        {"dispatch/connection/plugin/socket/tls/serverName", nullptr, "the host name",
         "name the broker's certificate must carry"},
        {"dispatch/connection/plugin/socket/tls/verify", nullptr, "true", "check the broker's certificate",
         "true false"},
        {"dispatch/connection/pingInterval", nullptr, "10000",
         "milliseconds between pings; 0 switches pinging off"},
        {"dispatch/connection/statisticsInterval", nullptr, "0",
         "milliseconds between calls of the statistics listener; 0 switches them off"},
        {"dispatch/connection/retries", nullptr, "-1", "reconnect attempts after a loss; -1 is forever"},
        {"dispatch/connection/delay", nullptr, "5000",
         "milliseconds between reconnect attempts; 0 switches reconnecting off"},
        {"dispatch/connection/delayMax", nullptr, "the delay",
         "longest delay the backoff grows to, in milliseconds"},
        {"dispatch/connection/delayJitter", nullptr, "0", "random share added to each delay"},
        {"dispatch/connection/offlineQueue", nullptr, "none",
         "file that keeps publishes made while the broker is away"},
        {"dispatch/connection/offlineQueueMaxEntries", nullptr, "100000",
         "most messages in the offline queue"},
        {"dispatch/connection/offlineQueueMaxBytes", nullptr, "104857600", "most bytes in the offline queue"},
        {"dispatch/callback/plugin/socket/hostname", nullptr, "the local host name",
         "address of the callback server's own listener (without a connection socket only)"},
        {"dispatch/callback/plugin/socket/port", nullptr, "7611",
         "port of the callback server's own listener"},
        {"dispatch/callback/plugin/socket/multiThreaded", "plugin/socket/multiThreaded", "true",
         "deliver updates on reused update threads, not the callback thread", "true false"},
        {"dispatch/callback/plugin/socket/maxUpdateThreads", nullptr, "64",
         "most update threads at once; 0 is no limit"},
        {"dispatch/callback/plugin/socket/maxQueuedUpdates", nullptr, "10000",
         "most updates waiting for an update thread before reading stops; 0 is no bound"},
        {"dispatch/callback/plugin/socket/orderedByKey", nullptr, "false",
         "updates of one key one after another, other keys in parallel", "true false"},
        {"dispatch/callback/plugin/socket/updateThreadIdleTimeout", nullptr, "60000",
         "milliseconds an idle update thread waits for work before it ends"},
        {"plugin/socket/detachCbThread", nullptr, "true",
         "detach the callback thread at the end instead of joining it", "true false"},
        {"logLevel", nullptr, "WARN", "ERROR, WARN, INFO, TRACE or DUMP", "ERROR WARN INFO TRACE DUMP"},
        {"session.name", nullptr, "quelvar-cli", "login name (-u/--user)"},
        {"passwd", nullptr, "none",
         "password; give it as the environment variable QUELVAR_PASSWORD (or passwd), never on the command "
         "line"},
    };
    return table;
}

namespace {

// Gives the part after the last slash: "dispatch/connection/retries" becomes "retries". A key
// without a slash comes back whole, and one that ends in a slash gives an empty string.
std::string lastSegment(const std::string &key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

// Finds the known name nearest to a mistyped key in two passes, full keys first and aliases
// second, with one running best shared by both. For "port" the connection port wins: its last part
// matches exactly and scores 0 + 1 = 1. The callback port scores the same but comes later in the
// table.
std::string closestSettingHint(const std::string &key) {
    std::string best;
    // Has no meaning until best is filled; the best.empty() test lets the first candidate in
    // whatever its distance. This works because no key in the table is empty.
    size_t bestDistance = 0;
    auto consider = [&](const std::string &candidate, size_t distance) {
        // The strict comparison keeps the earlier candidate on a tie, so a later one has to be
        // really closer to replace it.
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    };
    // The extra 1 lets a match of the whole key beat an equally good match of the last part. For
    // "dispatch/callback/plugin/socket/prt" the connection port scores 1 + 1 = 2 through its last
    // part, while the callback port scores 1 as a whole and wins. Without the extra 1 both would
    // score 1 and the connection port, listed first, would be suggested.
    for (const SettingDef &s : knownSettings()) {
        // A user who writes "-port" means the port; the last part of the key counts nearly as much
        // as the whole key.
        consider(s.key, std::min(qvtools::editDistance(key, s.key),
                                 qvtools::editDistance(lastSegment(key), lastSegment(s.key)) + 1));
    }
    // Aliases are compared as a whole only, since each ends in the same last part as its full key
    // and the first pass has covered that. For "plugin/socket/prt" the full key of the port scores
    // 2 but its alias scores 1, so the hint shows the short form the user was typing.
    for (const SettingDef &s : knownSettings())
        if (s.alias != nullptr) consider(s.alias, qvtools::editDistance(key, s.alias));
    // There is no upper limit on the distance, so even a key that resembles nothing gets a
    // suggestion. The table is never empty, so best is set by now. The text starts with a space so
    // that it can be appended directly to a message.
    return " (did you mean -" + best + "?)";
}

}  // namespace qvcli
