// quelvar: the command-line client of libquelvar (publish, subscribe, get, erase, ping, bench) and
// the stand-in broker (broker).
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "Cli.h"
#include "util/msgUtil.h"

namespace {

const char kUsage[] =
    "Usage: quelvar COMMAND [options] [-SETTING VALUE ...]\n"
    "Talks to a Quelvar message broker through libquelvar's fail-safe client.\n"
    "\n"
    "Commands:\n"
    "  broker [--port N]                      run the stand-in broker in the foreground\n"
    "  publish --oid OID (--content TEXT | --file PATH | -) [--count N] [--rate MSGS_PER_S]\n"
    "          [--qos XML] [--quiet]          publish, print each publish return QoS\n"
    "  subscribe --oid OID [--count N] [--timeout S] [--format text|json]\n"
    "                                         print updates as they arrive\n"
    "  get --oid OID [--format text|json]     print the topic's current message\n"
    "  erase --oid OID                        erase the topic\n"
    "  ping                                   ping the broker\n"
    "  bench [--threads T] [--count N] [--size BYTES]\n"
    "                                         blocking publishes: throughput and latency\n"
    "'quelvar COMMAND --help' describes a command and every setting.\n"
    "\n"
    "The broker is chosen by library settings, as -KEY VALUE pairs or environment variables named KEY:\n"
    "  quelvar ping -dispatch/connection/plugin/socket/hostname broker.example.org \\\n"
    "               -dispatch/connection/plugin/socket/port 7607\n"
    "\n"
    "Output: results on standard output, one line each; errors as one line on standard error,\n"
    "\"quelvar COMMAND: [errorCode] message\".\n"
    "Exit status: 0 success, 1 an error from the broker or the library, 2 bad usage.\n"
    "  --help      this text and the library settings\n"
    "  --version   the library version\n";

// One line, like every error of the command, with the hint at its end.
int usageError(const std::string &command, const std::string &what) {
    if (command.empty()) {
        std::fprintf(stderr, "quelvar: %s (see 'quelvar --help')\n", what.c_str());
    } else {
        std::fprintf(stderr, "quelvar %s: %s (see 'quelvar %s --help')\n", command.c_str(), what.c_str(),
                     command.c_str());
    }
    return qvcli::kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usageError("", "a command is needed: broker, publish, subscribe, get, erase, ping or bench");
    std::string command = argv[1];
    char *helpArgv[] = {nullptr, const_cast<char *>("--help"), nullptr};
    if (command == "--help" || command == "-h" || command == "-help" || command == "help") {
        if (command == "help" && argc > 2) {
            // "quelvar help publish" is "quelvar publish --help".
            helpArgv[0] = argv[2];
            command = argv[2];
            argv = helpArgv;
            argc = 2;
        } else {
            return qvcli::showHelp(kUsage);
        }
    } else if (command == "--version") {
        std::printf("quelvar %s\n", getQuelvarVersion());
        return qvcli::kExitOk;
    } else {
        // From here on argv[0] is the command name, as the subcommands expect.
        --argc;
        ++argv;
    }
    struct Entry {
        const char *name;
        int (*run)(int, char **);
    };
    static const Entry commands[] = {
        {"broker", qvcli::runBroker}, {"publish", qvcli::runPublish}, {"subscribe", qvcli::runSubscribe},
        {"get", qvcli::runGet},       {"erase", qvcli::runErase},     {"ping", qvcli::runPing},
        {"bench", qvcli::runBench},
    };
    for (const Entry &e : commands) {
        if (command != e.name) continue;
        try {
            int status = e.run(argc, argv);
            // Results that never reached their file (a full disk, a closed pipe reader) are an error.
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                qvcli::printError(command, "cannot write the results to standard output");
                return qvcli::kExitError;
            }
            return status;
        } catch (const qvcli::UsageError &err) {
            return usageError(command, err.what());
        } catch (const std::bad_alloc &) {
            qvcli::printError(command, "[resource.outOfMemory] out of memory");
            return qvcli::kExitError;
        } catch (const std::exception &err) {
            qvcli::printError(command, err.what());
            return qvcli::kExitError;
        }
    }
    return usageError("", "unknown command '" + command + "'");
}
