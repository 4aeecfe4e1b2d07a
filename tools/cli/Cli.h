// Shared pieces of the quelvar command: argument parsing, the library settings vector, the
// fail-safe client session, error lines and message output.
//
// Exit status of every subcommand: 0 success, 1 an error from the broker or the library, 2 bad
// usage (unknown option, missing or invalid value, unreadable input file).
#ifndef QUELVAR_TOOLS_CLI_CLI_H
#define QUELVAR_TOOLS_CLI_CLI_H

#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuelvarAccess.h"

namespace qvcli {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Bad usage; main prints "quelvar CMD: <what> (see ...)" in one line, then exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One "--name" option of a subcommand.
struct OptionDef {
    const char *name;  // without the leading "--"
    bool takesValue;
};

// The parsed command line of a subcommand. "--name value" and "--name=value" are the command's
// own options, "-key value" pairs are library settings (kept in order for the settings vector),
// a lone "-" means standard input where the command allows it.
class Args {
  public:
    Args(const std::string &command, const std::vector<OptionDef> &options, int argc, char **argv,
         bool allowStdinMarker = false);

    bool help() const { return help_; }
    bool stdinMarker() const { return stdinMarker_; }
    bool has(const std::string &name) const;
    std::string get(const std::string &name, const std::string &fallback = "") const;
    long getLong(const std::string &name, long fallback, long min, long max) const;
    double getDouble(const std::string &name, double fallback, double min, double max) const;
    const std::vector<std::string> &settings() const { return settings_; }
    const std::string &command() const { return command_; }

  private:
    std::string command_;
    bool help_ = false;
    bool stdinMarker_ = false;
    std::map<std::string, std::string> values_;
    std::vector<std::string> settings_;  // "-key", "value", ...
};

// The argument vector handed to the library: the program name, the user's settings, then the
// command's defaults for settings the user gave neither on the command line nor in the
// environment. The texts live as long as this object, which must outlive every client made from it.
class Settings {
  public:
    explicit Settings(const Args &args);
    int argc() const { return static_cast<int>(items_.size()); }
    const char **argv() { return argv_.data(); }
    // A setting's value as the library sees it (command line, environment, then fallback).
    std::string lookup(const std::string &key, const std::string &fallback) const;

  private:
    void addDefault(const std::vector<std::string> &keys, const std::string &value);
    bool given(const std::string &key) const;
    void rebuild();

    std::vector<std::string> items_;
    std::vector<const char *> argv_;
};

// Prints "quelvar CMD: [errorCode] message" (location prefix and stack trace cut off) on stderr.
void printError(const std::string &command, const QuelvarException &ex);
// Prints "quelvar CMD: text" on stderr.
void printError(const std::string &command, const std::string &text);

// Help text of the library settings, as the library words it.
std::string librarySettingsHelp();

// A fail-safe client logged in with the login QoS built from the settings "session.name" and
// "passwd". The destructor logs out (when logged in) and frees the client.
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
};

// Prints the command's usage text and the library's settings on stdout; returns kExitOk.
int showHelp(const char *usage, bool withSettings = true);

// The key of --oid (escaped into <key oid='...'/>) or --key (taken as it is).
std::string keyFromArgs(const Args &args, bool required);

enum class Format { Text, Json };
Format formatFromArgs(const Args &args);

// One line (without the newline) describing a message: tab-separated key, content and QoS with
// every byte that is not printable UTF-8 escaped (text), or one JSON object with the content in
// Base64 (json).
std::string formatMessage(const MsgUnit &msg, Format format);
// A byte string escaped for one line of text output (\\, \t, \n, \r, \xNN).
std::string escapeText(const char *data, size_t len);
// A quoted JSON string.
std::string jsonString(const char *data, size_t len);

// The subcommands; each returns the exit status.
int runPublish(int argc, char **argv);
int runSubscribe(int argc, char **argv);
int runGet(int argc, char **argv);
int runErase(int argc, char **argv);
int runPing(int argc, char **argv);
int runBench(int argc, char **argv);
int runBroker(int argc, char **argv);

}  // namespace qvcli

#endif
