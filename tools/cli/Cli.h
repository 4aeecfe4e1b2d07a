// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the quelvar command: the command table, argument parsing, the library
// settings vector, the fail-safe client session, the results stream, progress lines and
// summaries, stop signals, error lines and message output.
//
// Exit status of every subcommand: 0 success, 1 an error from the broker or the library, 2 bad
// usage (unknown option, missing or invalid value, unreadable input file), 130 stopped by SIGINT.
#ifndef QUELVAR_TOOLS_CLI_CLI_H
#define QUELVAR_TOOLS_CLI_CLI_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include "Options.h"
#include "QuelvarAccess.h"

namespace qvcli {

using qvtools::Complete;
using qvtools::OptionDef;
using qvtools::OptionGroup;
using qvtools::UsageError;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

// Where results go: the process's standard output as it was at start-up. Standard output itself
// is pointed at standard error then, so that nothing the library prints there can land between
// the results (and break --format json).
std::FILE *results();
// Swaps the descriptors; called once by main before anything else runs.
void separateResults();

// One subcommand: its texts, its option table (also read by --help and by the completion
// scripts) and what runs it.
struct CommandInfo {
    const char *name;
    const char *synopsis;     // options after the name, for the usage lines
    const char *summary;      // one line for 'quelvar --help'
    const char *description;  // the paragraph of 'quelvar NAME --help'
    std::vector<OptionGroup> groups;
    bool settings;  // talks to a broker: connection options and -KEY VALUE settings
    int (*run)(const CommandInfo &, int, char **);
};
// Every subcommand, in the order of 'quelvar --help'.
const std::vector<CommandInfo> &commands();

// The options every command that talks to a broker takes.
OptionGroup connectionOptions();
// --progress WHEN, for the long commands.
OptionDef progressOption();

// A setting that some layer of the library (or the command itself) reads.
struct SettingDef {
    const char *key;          // without the leading dash
    const char *alias;        // the short key read as the long key's default, or nullptr
    const char *defaultText;  // as the library has it
    const char *help;
    const char *words = nullptr;  // values offered by completion
};
const std::vector<SettingDef> &knownSettings();
// " (did you mean -KEY?)" with the known key closest to `key` (given without its dash).
std::string closestSettingHint(const std::string &key);

// The parsed command line of a subcommand: its own options, the connection options and the
// library settings. Unknown settings are warned about on standard error (an error with --strict).
class Args {
  public:
    Args(const CommandInfo &command, int argc, char **argv, bool allowStdinMarker = false);

    bool help() const { return parsed_.help(); }
    bool stdinMarker() const { return parsed_.stdinMarker(); }
    bool has(const std::string &name) const { return parsed_.has(name); }
    std::string get(const std::string &name, const std::string &fallback = "") const {
        return parsed_.get(name, fallback);
    }
    const std::vector<std::string> &all(const std::string &name) const { return parsed_.all(name); }
    long getLong(const std::string &name, long fallback, long min, long max) const {
        return parsed_.getLong(name, fallback, min, max);
    }
    double getDouble(const std::string &name, double fallback, double min, double max) const {
        return parsed_.getDouble(name, fallback, min, max);
    }
    const std::vector<std::string> &settings() const { return parsed_.settings(); }
    const std::string &command() const { return command_; }
    const CommandInfo &info() const { return info_; }

  private:
    const CommandInfo &info_;
    std::string command_;
    qvtools::ParsedArgs parsed_;
};

// The argument vector handed to the library: the program name, the connection options mapped to
// their settings, the user's settings, the QUELVAR_* environment variables, then the command's
// defaults for settings the user gave neither on the command line nor in the environment. The
// texts live as long as this object, which must outlive every client made from it.
class Settings {
  public:
    explicit Settings(const Args &args);
    int argc() const { return static_cast<int>(items_.size()); }
    const char **argv() { return argv_.data(); }
    // A setting's value as the library sees it (command line, environment, then fallback).
    std::string lookup(const std::string &key, const std::string &fallback) const;
    bool given(const std::string &key) const;
    // A command's own default for key, used when neither the command line nor the environment
    // sets it.
    void setDefault(const std::string &key, const std::string &value);

  private:
    // The value as the library finds it (command line, then environment); false when it is not set.
    bool find(const std::string &key, std::string *value) const;
    void add(const std::string &key, const std::string &value);
    void addDefault(const std::vector<std::string> &keys, const std::string &value);
    void rebuild();

    std::vector<std::string> items_;
    std::vector<const char *> argv_;
};

// Prints "quelvar CMD: [errorCode] message" (location prefix and stack trace cut off) on stderr.
void printError(const std::string &command, const QuelvarException &ex);
// Prints "quelvar CMD: text" on stderr.
void printError(const std::string &command, const std::string &text);

// A fail-safe client logged in with the login QoS built from the login name ("session.name", set
// by -u/--user or QUELVAR_USER) and the password (QUELVAR_PASSWORD, the setting "passwd", or a
// prompt on the terminal when a user is named). The destructor logs out (when logged in) and
// frees the client.
class Session {
  public:
    Session(const std::string &command, Settings &settings);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Logs in; false after printing the error line.
    bool connect(UpdateFp updateFp);
    QuelvarAccess *xa() { return xa_; }
    const std::string &command() const { return command_; }
    // Set from the connection listener; safe to read on any thread.
    QVCONSTATE state() const { return state_.load(); }
    // Number of logins after the first one (reconnects made by the fail-safe client).
    int reconnects() const { return reconnects_.load(); }
    // The error of the latest login's record ("" when it was clean): with resubscribe on, the
    // subscriptions the library could not make again.
    std::string lastLoginError() const;
    // Print every state change after the first login to stderr.
    void reportStateChanges(bool on) { reportStates_ = on; }

  private:
    static void onStateChange(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState,
                              QuelvarException *exception, void *userData);

    std::string command_;
    Settings &settings_;
    QuelvarAccess *xa_ = nullptr;
    std::atomic<QVCONSTATE> state_{QVCONSTATE_UNDEF};
    std::atomic<bool> loggedInOnce_{false};
    std::atomic<int> reconnects_{0};
    std::atomic<bool> reportStates_{false};
    mutable std::mutex loginErrorMutex_;
    std::string lastLoginError_;  // guarded by loginErrorMutex_
};

// The password for a named login, asked for once per process on the controlling terminal when
// neither QUELVAR_PASSWORD nor "passwd" gives it; "" without a terminal.
std::string passwordFor(const std::string &user, const Settings &settings);

// Prints the command's usage text, its options and the library's settings; returns kExitOk.
int showHelp(const CommandInfo &command);

// The key of --oid (escaped into <key oid='...'/>) or --key (taken as it is).
std::string keyFromArgs(const Args &args, bool required);

enum class Format { Text, Json, Raw };
Format formatFromArgs(const Args &args);

// One line (without the newline) describing a message: tab-separated key, content and QoS with
// every byte that is not printable UTF-8 escaped (text), one JSON object with the content in
// Base64 (json), or the content's bytes as they are (raw).
std::string formatMessage(const MsgUnit &msg, Format format);
// A byte string escaped for one line of text output (\\, \t, \n, \r, \xNN).
std::string escapeText(const char *data, size_t len);
// A quoted JSON string.
std::string jsonString(const char *data, size_t len);

// ---- Stop signals ---------------------------------------------------------------------------

// Blocks SIGINT and SIGTERM in every thread started from now on and starts a thread that takes
// them: the first asks the command to stop (stopSignal() turns non-zero), a second SIGINT ends the
// process at once with 130. Call before the first client is created.
void watchStopSignals(const std::string &command);
// 0, or the first stop signal received.
int stopSignal();

// ---- Progress and summaries ----------------------------------------------------------------

// A live progress line on standard error: count, rate and, when the end is known, percentage and
// ETA; redrawn at most 10 times a second. Drawn only on a terminal unless --progress says
// otherwise, and not where the results themselves appear on the terminal line by line (they show
// the progress already, and would tear the line apart).
class Progress {
  public:
    Progress(const Args &args, const std::string &what, long total, bool resultsOnTerminal = false);
    // Redraws when the last drawing is at least 100 ms old.
    void update(long done);
    // Removes the line (before a summary or an error line).
    void clear();
    bool active() const { return enabled_; }

  private:
    using Clock = std::chrono::steady_clock;
    bool enabled_ = false;
    std::string what_;
    long total_;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool drawn_ = false;
};

// "quelvar CMD: N WHATs in S s, R msgs/s, E errors" on standard error (`what` in the singular), with
// "interrupted after" before the count when a stop signal ended the command.
void printSummary(const std::string &command, const char *what, long count, long total, double seconds,
                  long errors);

// The subcommands; each returns the exit status.
CommandInfo publishCommand();
CommandInfo subscribeCommand();
CommandInfo getCommand();
CommandInfo eraseCommand();
CommandInfo pingCommand();
CommandInfo statsCommand();
CommandInfo benchCommand();
CommandInfo brokerCommand();
CommandInfo completionCommand();

}  // namespace qvcli

#endif
