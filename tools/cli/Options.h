// SPDX-License-Identifier: Apache-2.0
// Command-line options of the quelvar programs: one table per command, from which the parser, the
// --help text and the shell completion scripts are all made, so that they cannot drift apart.
// Nothing here uses the client library: quelvar-broker is built from the same table.
#ifndef QUELVAR_TOOLS_CLI_OPTIONS_H
#define QUELVAR_TOOLS_CLI_OPTIONS_H

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvtools {

// Bad usage; the program prints "PROGRAM: <what> (see 'PROGRAM --help')" in one line, exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Values that completion offers for an option's argument.
enum class Complete { Nothing, Files, Words };

// One option of a command: "--name", and "-x" when it has a short name.
struct OptionDef {
    const char *name;       // long name, without the leading "--"
    char shortName;         // '\0': none
    const char *valueName;  // nullptr: the option takes no value
    const char *help;       // one line of --help
    Complete complete = Complete::Nothing;
    const char *words = nullptr;  // space-separated values, for Complete::Words
    bool repeatable = false;      // may be given several times; every value is kept
};

// A section of a command's options ("Connection", "Fault injection", ...).
struct OptionGroup {
    const char *title;  // nullptr: the command's own options
    std::vector<OptionDef> options;
};

struct ParseRules {
    bool settings = false;     // "-KEY VALUE" pairs are library settings
    bool stdinMarker = false;  // a lone "-" stands for standard input
};

// The parsed command line. Options are looked up by their long name.
class ParsedArgs {
  public:
    bool help() const { return help_; }
    bool stdinMarker() const { return stdinMarker_; }
    bool has(const std::string &name) const { return values_.count(name) != 0; }
    // The last value given (a repeated option that is not repeatable keeps the last one).
    std::string get(const std::string &name, const std::string &fallback = "") const;
    const std::vector<std::string> &all(const std::string &name) const;
    long getLong(const std::string &name, long fallback, long min, long max) const;
    double getDouble(const std::string &name, double fallback, double min, double max) const;
    // "-KEY", "value", ... in the order given.
    const std::vector<std::string> &settings() const { return settings_; }
    // Every option given as (long name, value), in the order given.
    const std::vector<std::pair<std::string, std::string>> &inOrder() const { return inOrder_; }

  private:
    friend ParsedArgs parseArgs(const std::vector<OptionGroup> &, int, char **, const ParseRules &);
    bool help_ = false;
    bool stdinMarker_ = false;
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> settings_;
    std::vector<std::pair<std::string, std::string>> inOrder_;
};

// Parses argv[1..argc-1]; throws UsageError. "-h", "--help", "-help" and "-?" ask for help; "-h"
// followed by a value is taken for a mistyped host option.
ParsedArgs parseArgs(const std::vector<OptionGroup> &groups, int argc, char **argv, const ParseRules &rules);

// A whole number from a text, or UsageError naming `what` ("--port", "QUELVAR_PORT").
long parseNumber(const std::string &what, const std::string &text, long min, long max);

// The --help lines of the options, one group after the other.
std::string optionsHelp(const std::vector<OptionGroup> &groups);

// Edit distance, for "did you mean ...?".
size_t editDistance(const std::string &a, const std::string &b);

// A command as completion sees it.
struct CommandDef {
    const char *name;  // nullptr: the program itself takes the options (quelvar-broker)
    std::vector<OptionGroup> groups;
    bool settings = false;  // takes -KEY VALUE settings
};

// A program with its commands; a program without subcommands has one CommandDef named nullptr.
struct ProgramDef {
    const char *program;
    std::vector<CommandDef> commands;
};

// A library setting as completion sees it: the key without its dash, and the values to offer
// (space-separated, empty for none).
struct SettingCompletion {
    std::string key;
    std::string words;
};

// One bash (or zsh) completion script for all the programs. The settings are offered after "-"
// to commands that take them.
std::string bashCompletion(const std::vector<ProgramDef> &programs,
                           const std::vector<SettingCompletion> &settings);
std::string zshCompletion(const std::vector<ProgramDef> &programs,
                          const std::vector<SettingCompletion> &settings);

}  // namespace qvtools

#endif
