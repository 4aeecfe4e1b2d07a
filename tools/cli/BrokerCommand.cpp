// SPDX-License-Identifier: Apache-2.0
// quelvar broker: the stand-in broker in the foreground, the same program as quelvar-broker.
// quelvar completion: the shell completion scripts, made from the option tables.
#include "BrokerProgram.h"
#include "Cli.h"

namespace qvcli {

namespace {

// Provides two subcommands. The broker one hands its arguments unparsed to the shared
// runBrokerProgram, with the results stream as output. The completion one flattens the command
// tables, the broker's options and the known settings into plain definitions, from which a bash or
// zsh script is generated, so an option added to a table shows up in the scripts too.
int runBroker(const CommandInfo &, int argc, char **argv) {
    return qvtools::runBrokerProgram("quelvar broker", argc, argv, results());
}

// Describes both executables for the script generators: quelvar with its subcommands, and
// quelvar-broker as a single unnamed command.
std::vector<qvtools::ProgramDef> programs() {
    qvtools::ProgramDef quelvar{"quelvar", {}};
    for (const CommandInfo &c : commands()) {
        qvtools::CommandDef def{c.name, c.groups, c.settings};
        // Added to the copy in def, as Args does when parsing, so the completed options match the
        // accepted ones and the command table stays unchanged.
        if (c.settings) def.groups.push_back(connectionOptions());
        quelvar.commands.push_back(def);
    }
    qvtools::ProgramDef broker{"quelvar-broker", {{nullptr, qvtools::brokerOptions(), false}}};
    return {quelvar, broker};
}

int runCompletion(const CommandInfo &info, int argc, char **argv) {
    // 'quelvar completion bash', as the scripts' first lines suggest, is 'quelvar completion --shell bash'.
    static char shellFlag[] = "--shell";
    std::vector<char *> given(argv, argv + argc);
    // Starts at 1 because given[i - 1] is read. {completion, zsh} becomes {completion, --shell,
    // zsh}, while a word already preceded by --shell is left alone.
    for (size_t i = 1; i < given.size(); ++i) {
        const std::string word = given[i];
        if ((word == "bash" || word == "zsh") && std::string(given[i - 1]) != shellFlag) {
            // The insertion invalidates iterators and shifts the words, so the loop ends here; a
            // further bare word is left to Args.
            given.insert(given.begin() + static_cast<std::ptrdiff_t>(i), shellFlag);
            break;
        }
    }
    // Taken before the terminating null pointer is added, so that argc does not count it.
    const int count = static_cast<int>(given.size());
    given.push_back(nullptr);
    Args args(info, count, given.data());
    if (args.help()) return showHelp(info);
    std::string shell = args.get("shell", "bash");
    std::vector<qvtools::SettingCompletion> keys;
    for (const SettingDef &s : knownSettings()) {
        keys.push_back({s.key, s.words != nullptr ? s.words : ""});
        // An alias gets its own entry with the same value words, so either spelling completes.
        if (s.alias != nullptr) keys.push_back({s.alias, s.words != nullptr ? s.words : ""});
    }
    std::string script;
    // An unknown shell name throws before anything is printed, so no partial script reaches the
    // output.
    if (shell == "bash")
        script = qvtools::bashCompletion(programs(), keys);
    else if (shell == "zsh")
        script = qvtools::zshCompletion(programs(), keys);
    else
        throw UsageError("invalid value '" + shell + "' for --shell (bash or zsh)");
    std::fputs(script.c_str(), results());
    return kExitOk;
}

}  // namespace

// The settings flag is false, which keeps the client's connection options, with their own --host
// and --port, out of this command's completion.
CommandInfo brokerCommand() {
    return {"broker",
            "[options]",
            "run the stand-in broker in the foreground (as quelvar-broker)",
            "",
            qvtools::brokerOptions(),
            false,
            runBroker};
}

CommandInfo completionCommand() {
    return {"completion",
            "[[--shell] bash|zsh]",
            "print the shell completion script of quelvar and quelvar-broker",
            "Prints a completion script for quelvar and quelvar-broker, made from their option tables.\n"
            "Installed ones are loaded by bash-completion and by zsh's compinit; to try one at once:\n"
            "  source <(quelvar completion)",
            {{nullptr, {{"shell", '\0', "SHELL", "bash (default) or zsh", Complete::Words, "bash zsh"}}}},
            false,
            runCompletion};
}

}  // namespace qvcli
