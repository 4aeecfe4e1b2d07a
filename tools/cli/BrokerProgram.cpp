// SPDX-License-Identifier: Apache-2.0
// The stand-in broker in the foreground, for trying the library out and for scripts. It is not a
// production broker: everything lives in memory.
#include "BrokerProgram.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <exception>

#include "broker/Broker.h"
#include "quelvar/quelvarVersion.h"

namespace qvtools {

namespace {

// Turns a command line into a running broker and waits for a signal to end it. runBrokerProgram
// parses the option table into broker options, blocks the stop signals, applies the fault rules,
// starts the broker, announces its address and then sleeps in sigwait. The order matters: the
// signals are blocked before the broker exists, and faults are set before it listens. Bad usage
// ends with status 2 before a socket is opened, and a failed start with 1.
const char kMalformedKinds[] =
    "length-not-number length-too-small length-too-large bad-type bad-version truncated partial-length "
    "unterminated-header";

// Splits "A:B[:C]" into its pieces; the last piece keeps any further colons.
void splitRule(const std::string &text, std::string &a, std::string &b, std::string &c) {
    // "connect:some.code:a:b" gives a "connect", b "some.code" and c "a:b". Pieces that are not
    // there leave b and c untouched, so callers pass empty strings. The first piece cannot contain
    // a colon itself.
    size_t p1 = text.find(':');
    if (p1 == std::string::npos) {
        a = text;
        return;
    }
    a = text.substr(0, p1);
    size_t p2 = text.find(':', p1 + 1);
    // The length is the distance between the colons less one: in "ab:cd:e" they stand at 2 and 5,
    // so 2 characters are taken from position 3.
    b = text.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1);
    if (p2 != std::string::npos) c = text.substr(p2 + 1);
}

// The option part is generated from the same table that the parser uses, so help and parsing stay
// in step.
std::string usageText(const std::string &program) {
    return "Usage: " + program +
           " [options]\n"
           "Runs the stand-in broker (an in-memory SOCKET-protocol peer for trying things out and for "
           "tests)\n"
           "in the foreground until SIGINT or SIGTERM. The first line on standard output is\n"
           "\"quelvar-broker listening on HOST:PORT\"; connection events go to standard error.\n"
           "Exit status: 0 stopped by a signal, 1 cannot listen, 2 bad usage.\n\n" +
           optionsHelp(brokerOptions());
}

// Every fault option, applied in the order given.
void applyFaults(qvbroker::Broker &broker, const ParsedArgs &args) {
    // Goes over the whole command line; options that are not faults match no branch and are
    // skipped. Bad values are reported by throwing UsageError, which runBrokerProgram turns into
    // status 2.
    for (const auto &option : args.inOrder()) {
        const std::string flag = "--" + option.first;
        const std::string &value = option.second;
        std::string a, b, c;
        if (flag == "--reverse-answers") {
            broker.reverseNextTwoAnswers(-1);
        } else if (flag == "--delay") {
            broker.setAnswerDelay(std::chrono::milliseconds(parseNumber("--delay", value, 0, 3600000)));
        } else if (flag == "--close-after") {
            // The upper bound fits an int, so the cast loses nothing.
            broker.closeAfterFrames(static_cast<int>(parseNumber("--close-after", value, 0, 1000000000)));
        } else if (flag == "--close-mid-frame") {
            broker.closeMidFrame(value, -1);
        } else if (flag == "--never-answer") {
            broker.neverAnswer(value, -1);
        } else if (flag == "--malformed") {
            splitRule(value, a, b, c);
            // An unknown name yields an empty result and becomes a usage error that lists the
            // valid kinds. Without ":METHOD" b stays empty.
            auto kind = qvbroker::malformedFromName(a);
            if (!kind)
                throw UsageError("unknown malformed kind '" + a + "' (one of " + kMalformedKinds + ")");
            broker.sendMalformed(*kind, b, -1);
        } else if (flag == "--fail" || flag == "--fail-oid") {
            splitRule(value, a, b, c);
            // "publish:" is refused like "publish", because the code would be empty; only the
            // message may be left out.
            if (a.empty() || b.empty()) throw UsageError(flag + " needs NAME:CODE[:MESSAGE]");
            // "publish:some.code" gets the message "Injected fault for 'publish'".
            if (c.empty()) c = "Injected fault for '" + a + "'";
            if (flag == "--fail")
                broker.failMethod(a, b, c, -1);
            else
                broker.failOid(a, b, c, -1);
        }
    }
}

}  // namespace

// The string comes from the library's version header, so the tools report the version of the
// headers they were built with.
const char *toolsVersion() {
    return QUELVAR_VERSION_STRING;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. applyFaults and runBrokerProgram look options up by the literal names used here;
// renaming one means changing it there as well.
const std::vector<OptionGroup> &brokerOptions() {
    static const std::vector<OptionGroup> groups = {
        {nullptr,
         {
             {"host", 'H', "HOST",
              "address to listen on (default 127.0.0.1; 0.0.0.0 for every IPv4 interface, :: for every "
              "interface, ::1 for IPv6 loopback)"},
             {"port", 'p', "PORT", "TCP and UDP port (default 7607; 0 picks a free port)"},
             {"users", '\0', "FILE", "accept only the logins listed as name:password lines", Complete::Files},
             {"ping-interval", '\0', "MS", "ping every client every MS milliseconds (default 0: never)"},
             {"max-message-size", '\0', "BYTES", "largest frame accepted from a client (default 67108864)"},
             {"node-id", '\0', "NAME", "node name in session names /node/NAME/client/... (default quelvar)"},
             {"no-udp", '\0', nullptr, "do not listen for UDP publishOneway datagrams"},
             {"tls-cert", '\0', "FILE", "speak TLS on the port with this PEM certificate (then no UDP)",
              Complete::Files},
             {"tls-key", '\0', "FILE", "PEM private key of --tls-cert (default: read from that file)",
              Complete::Files},
             {"tls-ca", '\0', "FILE", "require client certificates signed by these PEM CAs", Complete::Files},
             {"verbose", 'v', nullptr, "also log every frame"},
             {"quiet", 'q', nullptr, "log nothing"},
             {"help", '\0', nullptr, "this text"},
             {"version", '\0', nullptr, "the version"},
         }},
        {"Fault injection (each applies to every matching answer)",
         {
             {"delay", '\0', "MS", "delay every answer by MS milliseconds", Complete::Nothing, nullptr, true},
             {"reverse-answers", '\0', nullptr, "answer each pair of outstanding requests in reverse order"},
             {"close-after", '\0', "N", "close a connection when its N-th frame arrives", Complete::Nothing,
              nullptr, true},
             {"close-mid-frame", '\0', "METHOD", "send half of each answer to METHOD, then close ('' = any)",
              Complete::Nothing, nullptr, true},
             {"malformed", '\0', "KIND[:METHOD]",
              "answer METHOD (default any) with a malformed frame of KIND: length-not-number, "
              "length-too-small, length-too-large, bad-type, bad-version, truncated, partial-length or "
              "unterminated-header",
              Complete::Words, kMalformedKinds, true},
             {"fail", '\0', "METHOD:CODE[:MESSAGE]", "answer METHOD with the exception CODE",
              Complete::Nothing, nullptr, true},
             {"fail-oid", '\0', "OID:CODE[:MESSAGE]", "answer requests on topic OID with the exception CODE",
              Complete::Nothing, nullptr, true},
             {"never-answer", '\0', "METHOD", "never answer METHOD", Complete::Nothing, nullptr, true},
             {"refuse", '\0', nullptr, "refuse connections (listen socket closed) from the start"},
         }},
    };
    return groups;
}

int runBrokerProgram(const std::string &program, int argc, char **argv, std::FILE *results) {
    // Prints the one-line complaint and returns the exit status, so that callers can return its
    // result directly.
    auto usageError = [&program](const std::string &what) {
        std::fprintf(stderr, "%s: %s (see '%s --help')\n", program.c_str(), what.c_str(), program.c_str());
        return 2;
    };
    ParsedArgs args;
    qvbroker::Options options;
    try {
        args = parseArgs(brokerOptions(), argc, argv, ParseRules{});
        // Handled ahead of the checks below, so the help appears even next to options that
        // contradict each other.
        if (args.help() || args.has("help")) {
            std::fputs(usageText(program).c_str(), results);
            // The flush shows whether the text could be written; a full disk, for instance, gives
            // status 1 instead of a silent success.
            return std::fflush(results) == 0 ? 0 : 1;
        }
        if (args.has("version")) {
            std::fprintf(results, "quelvar-broker %s\n", toolsVersion());
            return std::fflush(results) == 0 ? 0 : 1;
        }
        if (args.has("verbose") && args.has("quiet")) throw UsageError("give either --verbose or --quiet");
        options.host = args.get("host", "127.0.0.1");
        // The range check up to 65535 makes the narrowing cast lossless.
        options.port = static_cast<uint16_t>(args.getLong("port", 7607, 0, 65535));
        options.usersFile = args.get("users", "");
        // The bound is one day in milliseconds, which fits an int.
        options.pingIntervalMs = static_cast<int>(args.getLong("ping-interval", 0, 0, 86400000L));
        // The default is taken from the freshly built Options, so the value is defined in one
        // place. Smaller limits than 32 bytes are refused.
        options.maxMessageSize = static_cast<size_t>(
            args.getLong("max-message-size", static_cast<long>(options.maxMessageSize), 32, 1000000000L));
        options.nodeId = args.get("node-id", options.nodeId);
        options.udp = !args.has("no-udp");
        options.tlsCertFile = args.get("tls-cert", "");
        options.tlsKeyFile = args.get("tls-key", "");
        options.tlsCaFile = args.get("tls-ca", "");
        // A key or CA file without a certificate would have no TLS to apply to, so it is refused
        // rather than ignored.
        if (options.tlsCertFile.empty() && (!options.tlsKeyFile.empty() || !options.tlsCaFile.empty()))
            throw UsageError("--tls-key and --tls-ca need --tls-cert");
        options.logLevel = args.has("verbose") ? qvbroker::LogLevel::Frames
                           : args.has("quiet") ? qvbroker::LogLevel::Quiet
                                               : qvbroker::LogLevel::Events;
    } catch (const UsageError &e) {
        return usageError(e.what());
    }

    // Every thread the broker starts inherits the blocked mask, so sigwait below gets the signal.
    sigset_t stopSignals;
    // sigwait requires the signals to be blocked. One that arrives while the broker is still
    // starting stays pending and is picked up by sigwait later, so an early stop request is not
    // lost.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    qvbroker::Broker broker(options);
    try {
        // Done before start, so that the first connection already meets the faults and a bad rule
        // is reported without the port being opened.
        applyFaults(broker, args);
    } catch (const UsageError &e) {
        return usageError(e.what());
    }
    try {
        // Start failures arrive as exceptions; they give status 1, apart from the 2 of bad usage.
        broker.start();
    } catch (const std::exception &e) {
        // The broker's text already names the address ("cannot listen on HOST:PORT: reason").
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        return 1;
    }
    // Called before the address line is printed, so a script that waits for the line does not
    // connect ahead of it.
    if (args.has("refuse")) broker.refuseConnections(true);
    // The name is fixed here instead of using program, so scripts can parse the same line from
    // both programs.
    std::fprintf(results, "quelvar-broker listening on %s\n", broker.address().c_str());
    // Output to a pipe is fully buffered, and without the flush a waiting script would not see the
    // line.
    std::fflush(results);

    int sig = 0;
    // The main thread sleeps here for the rest of the run while the broker works on its own
    // threads.
    sigwait(&stopSignals, &sig);
    if (!args.has("quiet"))
        std::fprintf(stderr, "%s: %s received, stopping\n", program.c_str(),
                     sig == SIGINT ? "SIGINT" : "SIGTERM");
    // Reached for SIGINT and SIGTERM alike; being stopped by a signal is the normal end and gives
    // status 0.
    broker.stop();
    return 0;
}

}  // namespace qvtools
