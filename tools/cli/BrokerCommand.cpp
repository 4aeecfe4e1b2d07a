// quelvar broker: the stand-in broker in the foreground, for trying the library out and for
// scripts. It is not a production broker: everything lives in memory.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "Cli.h"
#include "broker/Broker.h"

namespace qvcli {

namespace {

const char kBrokerUsage[] =
    "Usage: quelvar broker [--port N] [--host HOST] [--users FILE] [--ping-interval MS] [--verbose | "
    "--quiet]\n"
    "Runs the stand-in broker (an in-memory SOCKET-protocol peer for trying things out and for tests)\n"
    "in the foreground until SIGINT or SIGTERM. The first line on standard output is\n"
    "\"quelvar broker listening on HOST:PORT\"; connection events go to standard error.\n"
    "  --port N           TCP and UDP port (default 7607; 0 picks a free port)\n"
    "  --host HOST        address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)\n"
    "  --users FILE       accept only the logins listed as name:password lines\n"
    "  --ping-interval MS ping every client every MS milliseconds (default 0: never)\n"
    "  --verbose          also log every frame\n"
    "  --quiet            log nothing\n";

}  // namespace

int runBroker(int argc, char **argv) {
    Args args("broker",
              {{"port", true},
               {"host", true},
               {"users", true},
               {"ping-interval", true},
               {"verbose", false},
               {"quiet", false}},
              argc, argv);
    if (args.help()) return showHelp(kBrokerUsage, false);
    if (!args.settings().empty()) throw UsageError("the broker takes no library settings");
    if (args.has("verbose") && args.has("quiet")) throw UsageError("give either --verbose or --quiet");

    qvbroker::Options options;
    options.host = args.get("host", "127.0.0.1");
    options.port = static_cast<uint16_t>(args.getLong("port", 7607, 0, 65535));
    options.usersFile = args.get("users", "");
    options.pingIntervalMs = static_cast<int>(args.getLong("ping-interval", 0, 0, 86400000L));
    options.logLevel = args.has("verbose") ? qvbroker::LogLevel::Frames
                       : args.has("quiet") ? qvbroker::LogLevel::Quiet
                                           : qvbroker::LogLevel::Events;

    // Every thread the broker starts inherits the blocked mask, so sigwait below gets the signal.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    qvbroker::Broker broker(options);
    uint16_t port = 0;
    try {
        port = broker.start();
    } catch (const std::exception &e) {
        printError("broker", std::string("cannot listen on ") + options.host + ":" +
                                 std::to_string(options.port) + ": " + e.what());
        return kExitError;
    }
    std::printf("quelvar broker listening on %s:%u\n", options.host.c_str(), static_cast<unsigned>(port));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (!args.has("quiet"))
        std::fprintf(stderr, "quelvar broker: %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    broker.stop();
    return kExitOk;
}

}  // namespace qvcli
