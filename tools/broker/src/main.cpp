// quelvar-broker: the stand-in broker as a foreground program.
//
// The first line on standard output is "quelvar-broker listening on HOST:PORT" (flushed), so that
// scripts started with --port 0 can read the port. Connection events go to standard error.
// SIGINT and SIGTERM stop it cleanly.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "broker/Broker.h"

namespace {

const char kUsage[] =
    "Usage: quelvar-broker [options]\n"
    "  --host HOST              address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
    "  --port PORT              TCP and UDP port (default 7607; 0 = any free port)\n"
    "  --ping-interval MS       ping every client every MS milliseconds (default 0 = off)\n"
    "  --users FILE             accept only the logins listed as name:password lines\n"
    "  --max-message-size N     largest frame accepted from a client in bytes (default 67108864)\n"
    "  --node-id NAME           node name in session names /node/NAME/client/... (default quelvar)\n"
    "  --no-udp                 do not listen for UDP publishOneway datagrams\n"
    "  --verbose                also log every frame\n"
    "  --quiet                  log nothing\n"
    "  --help                   this text\n"
    "Fault injection (each applies to every matching answer):\n"
    "  --delay MS               delay every answer by MS milliseconds\n"
    "  --reverse-answers        answer each pair of outstanding requests in reverse order\n"
    "  --close-after N          close a connection when its N-th frame arrives\n"
    "  --close-mid-frame METHOD send half of each answer to METHOD, then close ('' = any)\n"
    "  --malformed KIND[:METHOD]  answer METHOD (default any) with a malformed frame; KIND is one of\n"
    "                           length-not-number length-too-small length-too-large bad-type\n"
    "                           bad-version truncated partial-length unterminated-header\n"
    "  --fail METHOD:CODE[:MESSAGE]   answer METHOD with the exception CODE\n"
    "  --fail-oid OID:CODE[:MESSAGE]  answer requests on topic OID with the exception CODE\n"
    "  --never-answer METHOD    never answer METHOD\n"
    "  --refuse                 refuse connections (listen socket closed) from the start\n";

[[noreturn]] void usageError(const std::string &what) {
    std::fprintf(stderr, "quelvar-broker: %s\n%s", what.c_str(), kUsage);
    std::exit(2);
}

long number(const char *flag, const char *text, long min, long max) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        usageError(std::string("invalid value '") + text + "' for " + flag);
    return v;
}

// Splits "A:B[:C]" into its pieces; the last piece keeps any further colons.
void splitRule(const std::string &text, std::string &a, std::string &b, std::string &c) {
    size_t p1 = text.find(':');
    if (p1 == std::string::npos) {
        a = text;
        return;
    }
    a = text.substr(0, p1);
    size_t p2 = text.find(':', p1 + 1);
    b = text.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1);
    if (p2 != std::string::npos) c = text.substr(p2 + 1);
}

}  // namespace

int main(int argc, char **argv) {
    qvbroker::Options options;
    options.port = 7607;
    options.logLevel = qvbroker::LogLevel::Events;
    struct Pending {
        std::string flag, value;
    };
    std::vector<Pending> faults;
    bool refuse = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usageError("missing value for " + flag);
            return argv[++i];
        };
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (flag == "--host") {
            options.host = value();
        } else if (flag == "--port") {
            options.port = static_cast<uint16_t>(number("--port", value(), 0, 65535));
        } else if (flag == "--ping-interval") {
            options.pingIntervalMs = static_cast<int>(number("--ping-interval", value(), 0, 86400000));
        } else if (flag == "--users") {
            options.usersFile = value();
        } else if (flag == "--max-message-size") {
            options.maxMessageSize =
                static_cast<size_t>(number("--max-message-size", value(), 32, 1000000000));
        } else if (flag == "--node-id") {
            options.nodeId = value();
        } else if (flag == "--no-udp") {
            options.udp = false;
        } else if (flag == "--verbose") {
            options.logLevel = qvbroker::LogLevel::Frames;
        } else if (flag == "--quiet") {
            options.logLevel = qvbroker::LogLevel::Quiet;
        } else if (flag == "--refuse") {
            refuse = true;
        } else if (flag == "--reverse-answers") {
            faults.push_back({flag, ""});
        } else if (flag == "--delay" || flag == "--close-after" || flag == "--close-mid-frame" ||
                   flag == "--malformed" || flag == "--fail" || flag == "--fail-oid" ||
                   flag == "--never-answer") {
            faults.push_back({flag, value()});
        } else {
            usageError("unknown option '" + flag + "'");
        }
    }

    // Signals are taken by sigwait below, so every thread started from here on blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    qvbroker::Broker broker(options);
    for (const Pending &f : faults) {
        std::string a, b, c;
        if (f.flag == "--reverse-answers") {
            broker.reverseNextTwoAnswers(-1);
        } else if (f.flag == "--delay") {
            broker.setAnswerDelay(std::chrono::milliseconds(number("--delay", f.value.c_str(), 0, 3600000)));
        } else if (f.flag == "--close-after") {
            broker.closeAfterFrames(
                static_cast<int>(number("--close-after", f.value.c_str(), 0, 1000000000)));
        } else if (f.flag == "--close-mid-frame") {
            broker.closeMidFrame(f.value, -1);
        } else if (f.flag == "--never-answer") {
            broker.neverAnswer(f.value, -1);
        } else if (f.flag == "--malformed") {
            splitRule(f.value, a, b, c);
            auto kind = qvbroker::malformedFromName(a);
            if (!kind) usageError("unknown malformed kind '" + a + "'");
            broker.sendMalformed(*kind, b, -1);
        } else {
            splitRule(f.value, a, b, c);
            if (a.empty() || b.empty()) usageError(f.flag + " needs NAME:CODE[:MESSAGE]");
            if (c.empty()) c = "Injected fault for '" + a + "'";
            if (f.flag == "--fail")
                broker.failMethod(a, b, c, -1);
            else
                broker.failOid(a, b, c, -1);
        }
    }

    uint16_t port = 0;
    try {
        port = broker.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quelvar-broker: %s\n", e.what());
        return 1;
    }
    if (refuse) broker.refuseConnections(true);
    std::printf("quelvar-broker listening on %s:%u\n", options.host.c_str(), static_cast<unsigned>(port));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "[quelvar-broker] %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    broker.stop();
    return 0;
}
