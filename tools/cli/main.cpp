// SPDX-License-Identifier: Apache-2.0
// quelvar: the command-line client of libquelvar (publish, subscribe, get, erase, ping, bench) and
// the stand-in broker (broker).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "BrokerProgram.h"
#include "Cli.h"

namespace qvcli {

const std::vector<CommandInfo> &commands() {
    static const std::vector<CommandInfo> table = {
        brokerCommand(), publishCommand(), subscribeCommand(), getCommand(),        eraseCommand(),
        pingCommand(),   statsCommand(),   benchCommand(),     completionCommand(),
    };
    return table;
}

}  // namespace qvcli

namespace {

int showUsage() {
    std::string text =
        "Usage: quelvar COMMAND [options] [-SETTING VALUE ...]\n"
        "Talks to a Quelvar message broker through libquelvar's fail-safe client.\n"
        "\n"
        "Commands:\n";
    for (const qvcli::CommandInfo &c : qvcli::commands()) {
        std::string name = "  " + std::string(c.name);
        name.resize(14, ' ');
        text += name + c.summary + "\n";
    }
    text +=
        "'quelvar COMMAND --help' describes a command, its options and every library setting.\n"
        "\n"
        "Choose the broker with -H/--host and -p/--port (or -s/--server HOST:PORT, repeatable), log in\n"
        "with -u/--user; the environment variables QUELVAR_HOST, QUELVAR_PORT, QUELVAR_USER and\n"
        "QUELVAR_PASSWORD do the same. Library settings go as -KEY VALUE pairs:\n"
        // A blank line around each example keeps it on a line of its own in the man page.
        "\n"
        "  quelvar ping -H broker.example.org -p 7607\n"
        "\n"
        "  quelvar subscribe --oid news -dispatch/connection/pingInterval 500\n"
        "\n"
        "Output: results on standard output, one line each; errors as one line on standard error,\n"
        "\"quelvar COMMAND: [errorCode] message\". Long commands draw a progress line on a terminal and\n"
        "end with a summary line on standard error.\n"
        "Exit status: 0 success, 1 an error from the broker or the library, 2 bad usage, 130 stopped by\n"
        "Ctrl-C.\n"
        "\n"
        "Options:\n"
        "  -h, --help     this text\n"
        "      --version  the version\n";
    std::fputs(text.c_str(), qvcli::results());
    return qvcli::kExitOk;
}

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

// Results that never reached their file (a full disk, a closed pipe reader) are an error.
int finish(const std::string &command, int status) {
    if (std::fflush(qvcli::results()) != 0 || std::ferror(qvcli::results())) {
        qvcli::printError(command, "cannot write the results to standard output");
        return qvcli::kExitError;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    qvcli::separateResults();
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
            return finish("", showUsage());
        }
    } else if (command == "--version") {
        std::fprintf(qvcli::results(), "quelvar %s\n", qvtools::toolsVersion());
        return finish("", qvcli::kExitOk);
    } else {
        // From here on argv[0] is the command name, as the subcommands expect.
        --argc;
        ++argv;
    }
    for (const qvcli::CommandInfo &c : qvcli::commands()) {
        if (command != c.name) continue;
        try {
            // Before the first client: its threads inherit the blocked signals.
            if (c.settings) qvcli::watchStopSignals(command);
            int status = c.run(c, argc, argv);
            int sig = qvcli::stopSignal();
            if (sig == SIGINT)
                status = qvcli::kExitInterrupted;
            else if (sig == SIGTERM && command != "subscribe")  // a subscriber's usual way to end
                status = 128 + SIGTERM;
            return finish(command, status);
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
