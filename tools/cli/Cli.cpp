// SPDX-License-Identifier: Apache-2.0
#include "Cli.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/ServerList.h"
#include "util/Properties.h"
#include "util/XmlUtil.h"
#include "util/msgUtil.h"

namespace qvcli {

namespace {

// Holds what the subcommands share: parsing, library settings, sessions, error lines, stop signals
// and progress. Args checks the command line, Settings turns it and the environment into an
// argument vector for the library, and Session creates a client from that vector and logs it in.
// Results go to a stream kept apart from standard output, while messages and progress go to
// standard error. A watcher thread records the first stop signal, which the prompt, the login and
// the summary then consult.
const char kProgram[] = "quelvar";
const char kHostKey[] = "dispatch/connection/plugin/socket/hostname";
const char kPortKey[] = "dispatch/connection/plugin/socket/port";
const char kServersKey[] = "dispatch/connection/servers";

std::FILE *gResults = nullptr;  // written once by separateResults before any other thread runs

// Lets unique_ptr release a Properties object through the library's own function, also when an
// exception passes.
struct PropertiesDeleter {
    void operator()(Properties *p) const { freeProperties(p); }
};
using PropertiesPtr = std::unique_ptr<Properties, PropertiesDeleter>;

// For text allocated with malloc, which must go back through free and not delete.
struct MallocDeleter {
    void operator()(char *p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

// Copies the library's buffer into a std::string; the holder frees the buffer even if that copy
// throws. A null result is treated as lack of memory.
std::string escapeXml(const std::string &text) {
    MallocText escaped(quelvarEscapeXml(text.c_str()));
    if (!escaped) throw std::bad_alloc();
    return std::string(escaped.get());
}

// Overwrites a text that held a password before its memory is given back.
void wipe(std::string &s) {
    // The volatile access keeps the compiler from dropping these writes as dead stores just before
    // the memory is released.
    volatile char *p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    // Comes after the loop, which needs the old size to reach each byte.
    s.clear();
}

// The library's log lines, on standard error: standard output carries only results, so that it can
// be piped. logUserP is not used (a late library thread may log after the command's objects are
// gone).
void logToStderr(void *, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *location,
                 const char *fmt, ...) {
    if (!doLog(currLevel, level) || fmt == nullptr) return;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // The length is measured anew because vsnprintf returns the untruncated length: for a
    // 5000-character message n is 5000 while text holds 4095. Trailing line breaks go, since the
    // output line adds its own.
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
    std::fprintf(stderr, "%s: %s %s %s\n", kProgram, getLogLevelStr(level),
                 location != nullptr ? location : "", text);
}

// A variable that is set but empty counts as not set.
const char *envText(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Accepts a setting under its key or its alias; the comparison is exact and case-sensitive.
bool isKnownSetting(const std::string &key) {
    for (const SettingDef &s : knownSettings())
        if (key == s.key || (s.alias != nullptr && key == s.alias)) return true;
    return false;
}

}  // namespace

// ---- Results stream -------------------------------------------------------------------------

std::FILE *results() {
    // Falls back to stdout as long as separateResults has not run or could not set up its own
    // stream.
    return gResults != nullptr ? gResults : stdout;
}

void separateResults() {
    // Duplicates standard output to a descriptor of 3 or higher, clear of the three standard ones,
    // and closes it on exec so that child processes do not hold the pipe open.
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;  // no standard output at all: nothing to keep apart
    std::FILE *out = fdopen(saved, "w");
    if (out == nullptr) {
        close(saved);
        return;
    }
    // Text already buffered must leave through the original output before descriptor 1 is
    // redirected.
    std::fflush(stdout);
    // From here on a stray print to stdout lands on standard error and cannot mix with piped
    // results.
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // Closing the stream also closes the saved descriptor.
        std::fclose(out);
        return;
    }
    // Set as the last step, so each failure above leaves results() on plain stdout.
    gResults = out;
}

// ---- Options shared by the commands ---------------------------------------------------------

OptionGroup connectionOptions() {
    // Used for parsing, for help and for completion. Settings reads these options by their literal
    // names, so a renamed one must be changed there too.
    return {
        "Connection (environment: QUELVAR_HOST, QUELVAR_PORT, QUELVAR_USER, QUELVAR_PASSWORD)",
        {
            {"host", 'H', "ADDRESS",
             "broker: a host name, IPv4 or IPv6 address, host:port, [v6]:port, quelvar://host[:port] or "
             "quelvars://host[:port] (TLS) (default localhost)"},
            {"port", 'p', "PORT", "broker port when -H names none (default 7607)"},
            {"server", 's', "ADDRESS",
             "a broker to try (any -H form), in the order given; repeat for several (instead of -H and -p)",
             Complete::Nothing, nullptr, true},
            {"user", 'u', "NAME",
             "login name; the password comes from QUELVAR_PASSWORD, else it is asked for on the terminal"},
            {"tls", '\0', nullptr, "encrypt the connection to the broker with TLS"},
            {"cafile", '\0', "FILE",
             "PEM file of the CAs that may sign the broker's certificate (with --tls)"},
            {"cert", '\0', "FILE", "client certificate (PEM), for brokers that ask for one (with --tls)"},
            {"cert-key", '\0', "FILE",
             "the client certificate's private key (unencrypted PEM; --key names a message key)"},
            {"strict", '\0', nullptr, "refuse a -KEY setting that no layer of the library reads"},
            {"verbose", 'v', nullptr,
             "also the library's own log lines (WARN and ERROR, with stack traces) on standard error; "
             "publish prints each return QoS"},
        }};
}

// The word list is repeated in the check in Args and must agree with it.
OptionDef progressOption() {
    return {"progress",
            '\0',
            "WHEN",
            "progress line on standard error: auto (on a terminal, the default), always or never",
            Complete::Words,
            "auto always never"};
}

// ---- Args ----------------------------------------------------------------------------------

Args::Args(const CommandInfo &command, int argc, char **argv, bool allowStdinMarker)
    : info_(command), command_(command.name) {
    // A copy, so that the connection options can be added without changing the command's own
    // table.
    std::vector<OptionGroup> groups = command.groups;
    if (command.settings) groups.push_back(connectionOptions());
    qvtools::ParseRules rules;
    rules.settings = command.settings;
    rules.stdinMarker = allowStdinMarker;
    parsed_ = qvtools::parseArgs(groups, argc, argv, rules);
    // With help requested the checks below are skipped, so a bad setting cannot get in the way of
    // the help text.
    if (parsed_.help()) return;
    const std::vector<std::string> &settings = parsed_.settings();
    // The list alternates "-KEY" and value, hence the step of 2; substr(1) turns "-logLevel" into
    // "logLevel" for the lookup.
    for (size_t i = 0; i + 1 < settings.size(); i += 2) {
        std::string key = settings[i].substr(1);
        if (!isKnownSetting(key)) {
            std::string text = "unknown setting '" + settings[i] + "'" + closestSettingHint(key);
            // By default an unknown setting only draws a warning with the closest known name;
            // --strict turns the same text into a usage error.
            if (parsed_.has("strict")) throw UsageError(text);
            printError(command_, "warning: " + text + "; no part of the library reads it");
        } else if (key == "passwd") {
            printError(command_,
                       "warning: a password on the command line can be read by every user of this machine; "
                       "give it as the environment variable QUELVAR_PASSWORD");
        }
    }
    // Checked here so that each command offering the option rejects a bad word before it starts
    // working.
    if (has("progress")) {
        std::string p = get("progress");
        if (p != "auto" && p != "always" && p != "never")
            throw UsageError("invalid value '" + p + "' for --progress (auto, always or never)");
    }
}

// ---- Settings ------------------------------------------------------------------------------

namespace {

// A broker address in any of the library's forms; true when it names a port.
bool checkAddress(const char *option, const std::string &text) {
    qvengine::ServerAddress address;
    bool portGiven = false;
    std::string why;
    // Settings joins several servers with commas, so a comma inside one value would silently
    // become two brokers.
    if (text.find(',') != std::string::npos)
        throw UsageError("invalid value '" + text + "' for " + option + ": one broker per option");
    if (!qvengine::parseServerAddress(text, &address, &portGiven, &why))
        throw UsageError("invalid value '" + text + "' for " + option + ": " + why);
    return portGiven;
}

}  // namespace

Settings::Settings(const Args &args) {
    // Takes the place of argv[0]; the settings follow as pairs.
    items_.push_back(kProgram);
    // The connection options come first: for the library the first value of a key wins, and an
    // option says more plainly what the user wants than a -KEY setting does.
    const std::vector<std::string> &servers = args.all("server");
    // Both forms end up in the host key, and the one added first would hide the other.
    if (!servers.empty() && (args.has("host") || args.has("port")))
        throw UsageError("give either -s/--server or -H/--host and -p/--port");
    std::string list;
    for (const std::string &server : servers) {
        checkAddress("-s/--server", server);
        // Given "a" and "b:7608" the list becomes "a,b:7608"; the order is kept.
        list += (list.empty() ? "" : ",") + server;
    }
    if (!servers.empty()) {
        add(kServersKey, list);
        // The first broker also as the host (which takes every address form): the same place to
        // go for every layer, also one that reads only host and port.
        add(kHostKey, servers[0]);
    }
    if (args.has("host")) {
        if (args.get("host").empty()) throw UsageError("-H/--host must not be empty");
        // A port inside the address and a separate one could contradict each other, so giving both
        // is refused.
        if (checkAddress("-H/--host", args.get("host")) && args.has("port"))
            throw UsageError("give the port either in -H/--host or with -p/--port");
        add(kHostKey, args.get("host"));
    }
    // Parsing and printing the number again passes on a normalised value between 1 and 65535.
    if (args.has("port"))
        add(kPortKey, std::to_string(qvtools::parseNumber("-p/--port", args.get("port"), 1, 65535)));
    if (args.has("tls")) add("dispatch/connection/plugin/socket/tls", "true");
    const struct {
        const char *option, *key;
    } tlsFiles[] = {{"cafile", "dispatch/connection/plugin/socket/tls/caFile"},
                    {"cert", "dispatch/connection/plugin/socket/tls/certFile"},
                    {"cert-key", "dispatch/connection/plugin/socket/tls/keyFile"}};
    for (const auto &f : tlsFiles) {
        if (!args.has(f.option)) continue;
        // Catches an empty value, such as one from an unset shell variable, with a clear message
        // here.
        if (args.get(f.option).empty()) throw UsageError(std::string("--") + f.option + " must not be empty");
        add(f.key, args.get(f.option));
    }
    if (args.has("user")) {
        if (args.get("user").empty()) throw UsageError("-u/--user must not be empty");
        add("session.name", args.get("user"));
    }
    // Appended behind the options because the first value of a key wins.
    items_.insert(items_.end(), args.settings().begin(), args.settings().end());
    // The command's own environment variables: below the command line, above the variables named
    // after the keys (which cannot be exported from a shell, their names holding '/').
    if (const char *host = envText("QUELVAR_HOST")) add(kHostKey, host);
    // The value is checked even when the command line already names a port, because it is parsed
    // before precedence plays a part.
    if (const char *port = envText("QUELVAR_PORT"))
        add(kPortKey, std::to_string(qvtools::parseNumber("QUELVAR_PORT", port, 1, 65535)));
    if (const char *user = envText("QUELVAR_USER")) add("session.name", user);
    // Brings argv_ up to date now, since the defaults below may all turn out to be given already
    // and then add nothing.
    rebuild();
    // A command-line tool is used next to the broker more often than not, talks to the terminal
    // and must not hang: its defaults differ from the library's where those serve long-running
    // services better.
    addDefault({kHostKey, "plugin/socket/hostname"}, "localhost");
    // An error reaches the user as the command's one line; the library's own lines about it (an
    // ERROR line comes with a stack trace) are for -v/--verbose or an explicit -logLevel.
    addDefault({"logLevel"}, args.has("verbose") ? "WARN" : "NOLOG");
    addDefault({"dispatch/connection/pingInterval"}, "1000");
    addDefault({"dispatch/connection/delay"}, "1000");
    addDefault({"dispatch/connection/plugin/socket/responseTimeout", "plugin/socket/responseTimeout"},
               "10000");
    addDefault({"dispatch/callback/plugin/socket/multiThreaded", "plugin/socket/multiThreaded"}, "false");
}

// Stores one "-KEY", value pair at the lowest precedence so far. argv_ is not updated here; the
// caller has to call rebuild once it is done.
void Settings::add(const std::string &key, const std::string &value) {
    items_.push_back("-" + key);
    items_.push_back(value);
}

// argv_ points into the strings of items_, and growing items_ can move them. It therefore has to
// be rebuilt after each change and before the library sees it.
void Settings::rebuild() {
    argv_.clear();
    for (const std::string &s : items_) argv_.push_back(s.c_str());
    argv_.push_back(nullptr);  // terminated like the vector main() receives
}

void Settings::setDefault(const std::string &key, const std::string &value) {
    addDefault({key}, value);
}

// True when the library finds a value for the key in the stored items or in its other sources,
// even if that value is empty.
bool Settings::given(const std::string &key) const {
    return find(key, nullptr);
}

// Adds the value under the first name unless one of the names already has a value. Checking the
// aliases too matters: otherwise a default under the main key could compete with what the user
// gave under the other one.
void Settings::addDefault(const std::vector<std::string> &keys, const std::string &value) {
    for (const std::string &key : keys)
        if (given(key)) return;
    add(keys.front(), value);
    rebuild();
}

// The fallback is for a missing key; a key given with an empty value returns the empty text.
std::string Settings::lookup(const std::string &key, const std::string &fallback) const {
    std::string value;
    return find(key, &value) ? value : fallback;
}

// Lets the library's own Properties code resolve the key, so precedence here is the same as in the
// client. The object is built anew for each call from items_, which makes it independent of
// whether argv_ is current.
bool Settings::find(const std::string &key, std::string *value) const {
    std::vector<const char *> argv;
    for (const std::string &s : items_) argv.push_back(s.c_str());
    PropertiesPtr props(createProperties(static_cast<int>(argv.size()), argv.data()));
    if (!props) throw std::bad_alloc();
    const char *v = props->getString(props.get(), key.c_str(), nullptr);
    // Copied while props is alive, because the returned pointer is not kept beyond this function.
    if (v != nullptr && value != nullptr) *value = v;
    return v != nullptr;
}

// ---- Error lines and help --------------------------------------------------------------------

void printError(const std::string &command, const std::string &text) {
    std::fprintf(stderr, "%s %s: %s\n", kProgram, command.c_str(), text.c_str());
    std::fflush(stderr);
}

void printError(const std::string &command, const QuelvarException &ex) {
    // strnlen bounds the read by the array, so a message that fills it without a terminator is
    // handled too.
    std::string message(ex.message, strnlen(ex.message, sizeof ex.message));
    size_t nl = message.find_first_of("\r\n");
    if (nl != std::string::npos) message.erase(nl);  // a stack trace follows some messages
    // The "[file:line] " prefixes say where in the library the error was noticed; a user of the
    // command needs the text after them.
    while (message.size() > 2 && message[0] == '[') {
        // "[Conn.c:12] [Sock.c:7] no route" becomes "no route". A bracket without a colon, as in
        // "[note] text", is no such prefix and stays.
        size_t close = message.find("] ");
        if (close == std::string::npos || message.find(':') > close) break;
        message.erase(0, close + 2);
    }
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t')) message.pop_back();
    std::string code(ex.errorCode, strnlen(ex.errorCode, sizeof ex.errorCode));
    std::string line = "[" + code + "] " + (message.empty() ? std::string("(no message)") : message);
    // Tells the user whether the broker or the local library raised the error.
    if (ex.remote) line += " (reported by the broker)";
    printError(command, line);
}

// Adds the connection options and library settings just for commands that take settings, matching
// what Args accepts. The text goes to the results stream, so it can be piped.
int showHelp(const CommandInfo &command) {
    std::FILE *out = results();
    std::vector<OptionGroup> groups = command.groups;
    if (command.settings) groups.push_back(connectionOptions());
    std::fprintf(out, "Usage: quelvar %s %s%s\n%s\n\n", command.name, command.synopsis,
                 command.settings ? " [-SETTING VALUE ...]" : "", command.description);
    std::fputs(qvtools::optionsHelp(groups).c_str(), out);
    if (command.settings) {
        std::fputs("\nLibrary settings, as -KEY VALUE (a key that no layer reads draws a warning):\n", out);
        for (const SettingDef &s : knownSettings()) {
            std::fprintf(out, "  -%s [%s]\n      %s", s.key, s.defaultText, s.help);
            if (s.alias != nullptr) std::fprintf(out, "; also read as -%s", s.alias);
            std::fputc('\n', out);
        }
        std::fputs(
            "\nDefaults of the quelvar command where they differ from the library's:\n"
            "  -dispatch/connection/plugin/socket/hostname localhost\n"
            "  -logLevel NOLOG (WARN with -v/--verbose): errors come as one line of the command\n"
            "  -dispatch/connection/pingInterval 1000   -dispatch/connection/delay 1000\n"
            "  -dispatch/connection/plugin/socket/responseTimeout 10000\n"
            "  -dispatch/callback/plugin/socket/multiThreaded false (updates print in arrival order)\n"
            "Each setting may also come from an environment variable named after the key.\n",
            out);
    }
    std::fflush(out);
    return kExitOk;
}

// ---- Session --------------------------------------------------------------------------------

Session::Session(const std::string &command, Settings &settings) : command_(command), settings_(settings) {
    xa_ = getQuelvarAccess(settings_.argc(), settings_.argv());
    if (xa_ == nullptr) throw std::bad_alloc();
    // Replaces the library's logging before connect is called, so login messages already go to
    // standard error.
    xa_->log = logToStderr;
    xa_->logUserP = nullptr;
    // The library keeps this as user data, so a Session must not move while its client exists;
    // bench holds its sessions by unique_ptr.
    xa_->registerConnectionListener(xa_, &Session::onStateChange, this);
}

Session::~Session() {
    // Logs out only from a live login; in other states there is no working connection to say
    // goodbye on. The client is freed in either case.
    if (state_.load() == QVCONSTATE_LOGGEDINALIVE) {
        QuelvarException ex;
        initializeQuelvarException(&ex);
        xa_->disconnect(xa_, nullptr, &ex);  // a failed logout changes nothing for the caller
    }
    freeQuelvarAccess(xa_);
}

// Returns a copy made under the lock that onStateChange holds while writing the text.
std::string Session::lastLoginError() const {
    std::lock_guard<std::mutex> lock(loginErrorMutex_);
    return lastLoginError_;
}

void Session::onStateChange(QuelvarAccess *, QVCONSTATE oldState, QVCONSTATE newState,
                            QuelvarException *exception, void *userData) {
    // A static callback has no object of its own; the pointer registered in the constructor leads
    // back to the session.
    auto *self = static_cast<Session *>(userData);
    self->state_.store(newState);
    // Read before loggedInOnce_ is set below, so the first login counts neither as a reconnect nor
    // as a change to report.
    bool initial = !self->loggedInOnce_.load();
    if (newState == QVCONSTATE_LOGGEDINALIVE) {
        {
            std::lock_guard<std::mutex> lock(self->loginErrorMutex_);
            // A login without an exception object clears the code left by an earlier one.
            self->lastLoginError_ = exception != nullptr ? exception->errorCode : "";
        }
        if (initial)
            self->loggedInOnce_.store(true);
        else
            self->reconnects_.fetch_add(1);
    }
    // Changes before and including the first login stay silent here: connect reports a failed
    // login itself.
    if (!self->reportStates_.load() || initial) return;
    std::string why;
    // A change that success causes carries a message only when it names the broker of the list
    // that was reached ("Logged in to broker HOST:PORT").
    std::string message;
    if (exception != nullptr)
        message.assign(exception->message, strnlen(exception->message, sizeof exception->message));
    // The message is put inside parentheses, so its first letter is lowered: "Logged in to broker
    // h:7607" ends up as "(reconnected, logged in to broker h:7607)". The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    if (!message.empty())
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    // An error code takes precedence over the message, which keeps the line short.
    if (exception != nullptr && exception->errorCode[0] != '\0')
        why = std::string(" (") + exception->errorCode + ")";
    else if (newState == QVCONSTATE_LOGGEDINALIVE)
        why = message.empty() ? " (reconnected)" : " (reconnected, " + message + ")";
    else if (!message.empty())
        why = " (" + message + ")";
    std::fprintf(stderr, "%s %s: connection %s -> %s%s\n", kProgram, self->command_.c_str(),
                 connectionStateToStr(oldState), connectionStateToStr(newState), why.c_str());
    std::fflush(stderr);
}

namespace {

// Reads a line from the terminal without echo. Gives up (returning "") when a stop signal arrives,
// so that Ctrl-C at the prompt ends the command with the terminal as it was.
std::string promptOnTerminal(const std::string &prompt) {
    // Opens the controlling terminal itself, so the prompt does not mix with redirected output.
    // Without a terminal the result is an empty password.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    struct termios saved;
    // Remembers whether the old mode was read, since only then may it be written back at the end.
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the line break when the user presses Enter, although the typed
        // characters stay hidden.
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = write(fd, prompt.data(), prompt.size());
    (void)ignored;
    std::string line;
    for (;;) {
        if (stopSignal() != 0) {
            wipe(line);
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // Waits at most 100 ms at a time, so a stop signal taken by the watcher thread is noticed
        // soon; that signal does not interrupt this thread.
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        // End of file and read errors end the prompt like Enter does, with what has been typed so
        // far.
        if (n <= 0 || c == '\n' || c == '\r') break;
        // Characters beyond 4096 are read but dropped, so the rest of an overlong line is not left
        // for the shell.
        if (line.size() < 4096) line += c;
    }
    // The ways out of the loop all lead here, so the terminal gets its echo back after a signal or
    // an error as well.
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    return line;
}

}  // namespace

std::string passwordFor(const std::string &user, const Settings &settings) {
    // Uses getenv and not envText on purpose of the result: a variable that is set but empty means
    // no password and suppresses the prompt.
    if (const char *p = std::getenv("QUELVAR_PASSWORD")) return p;
    std::string passwd = settings.lookup("passwd", "");
    if (!passwd.empty()) return passwd;
    // Asks only when a user name was given and standard input is a terminal, so scripts and pipes
    // do not hang on a prompt.
    if (!settings.given("session.name") || isatty(STDIN_FILENO) == 0) return "";
    // Asked for once: bench logs in one client per thread with the same answer. Only the main
    // thread logs in, so no lock is needed.
    static bool asked = false;
    static std::string answer;
    if (!asked) {
        // Set before the prompt, so an empty or interrupted answer is not asked for again.
        asked = true;
        answer = promptOnTerminal("Password for " + user + " (Enter for none): ");
    }
    return answer;
}

bool Session::connect(UpdateFp updateFp) {
    std::string name = settings_.lookup("session.name", "quelvar-cli");
    std::string passwd = passwordFor(name, settings_);
    // Ctrl-C at the prompt ends the login without an error line, before the broker is contacted.
    if (stopSignal() != 0) return false;
    std::string qos = "<qos>";
    // Without a password no securityService element is sent, and the name then travels in the
    // session element alone.
    if (!passwd.empty()) {
        std::string escapedPasswd = escapeXml(passwd);
        qos += "<securityService type='htpasswd' version='1.0'><user>" + escapeXml(name) + "</user><passwd>" +
               escapedPasswd + "</passwd></securityService>";
        wipe(escapedPasswd);
    }
    qos += "<session name='" + escapeXml(name) + "'/></qos>";
    // The password has been copied into qos by now, so this copy is no longer needed.
    wipe(passwd);

    QuelvarException ex;
    initializeQuelvarException(&ex);
    ConnectQos *connectQos = createQuelvarQos(qos.c_str());
    // Wiped before the null check, so the failure path leaves no readable text in this string
    // either.
    wipe(qos);
    if (connectQos == nullptr) throw std::bad_alloc();
    ConnectReturnQos *ret = xa_->connect(xa_, connectQos, updateFp, &ex);
    // Freed right after the call, which covers both the success and the failure path.
    freeQuelvarQos(connectQos);
    if (ret == nullptr) {
        printError(command_, ex);
        return false;
    }
    freeQuelvarReturnQos(ret);  // holds the secret session id: never printed
    return true;
}

// Builds the message key from --oid or passes --key through unchanged. With neither, the result is
// empty, or a usage error when a key is required.
std::string keyFromArgs(const Args &args, bool required) {
    if (args.has("oid") && args.has("key")) throw UsageError("give either --oid or --key, not both");
    if (args.has("key")) return args.get("key");
    if (args.has("oid")) {
        std::string oid = args.get("oid");
        if (oid.empty()) throw UsageError("--oid must not be empty");
        // Escaping keeps a quote or an ampersand in the topic name from breaking the attribute.
        return "<key oid='" + escapeXml(oid) + "'/>";
    }
    if (required) throw UsageError("--oid OID (or --key XML) is required");
    return "";
}

// Text is the default. --raw is a separate switch and excludes --format, even where both would
// name compatible forms.
Format formatFromArgs(const Args &args) {
    std::string f = args.get("format", "text");
    Format format;
    if (f == "text")
        format = Format::Text;
    else if (f == "json")
        format = Format::Json;
    else
        throw UsageError("invalid value '" + f + "' for --format (text or json)");
    if (args.has("raw")) {
        if (args.has("format")) throw UsageError("give either --raw or --format");
        format = Format::Raw;
    }
    return format;
}

// ---- Stop signals ---------------------------------------------------------------------------

namespace {
// 0 means that no stop was asked for; otherwise it holds the number of the first signal.
std::atomic<int> gStopSignal{0};
}

int stopSignal() {
    return gStopSignal.load();
}

// Has to run before other threads are started: they inherit the blocked mask, and a thread without
// it could take the signal with its default action. Later calls do nothing, so the first command
// name stays in the message.
void watchStopSignals(const std::string &command) {
    static std::once_flag once;
    std::call_once(once, [&command]() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        // Built in advance, so that the quitting path needs no allocation.
        std::string line = std::string(kProgram) + " " + command + ": interrupted again, quitting\n";
        // The thread is detached and outlives this call, hence the copies of the signal set and
        // the line.
        std::thread([signals, line]() {
            for (;;) {
                int sig = 0;
                if (sigwait(&signals, &sig) != 0) continue;
                int none = 0;
                // Succeeds only while the value is still 0, so the first signal is kept and the
                // command can wind down by itself.
                if (gStopSignal.compare_exchange_strong(none, sig)) continue;
                // A second Ctrl-C: the command is stuck (a broker that does not answer, say) and
                // the user wants the shell back now.
                if (sig == SIGINT) {
                    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
                    (void)ignored;
                    // Leaves at once without destructors or flushing of stdio buffers, either of
                    // which might block on the stuck command. A repeated SIGTERM does not get here
                    // and is ignored.
                    _exit(kExitInterrupted);
                }
            }
        }).detach();
    });
}

// ---- Progress and summaries ----------------------------------------------------------------

namespace {

// Rounds to whole seconds and shows hours only when needed: 65 gives "1:05" and 3725.4 gives
// "1:02:05".
std::string duration(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

Progress::Progress(const Args &args, const std::string &what, long total, bool resultsOnTerminal)
    : what_(what), total_(total), start_(Clock::now()), lastDraw_(start_) {
    std::string when = args.get("progress", "auto");
    // "always" overrides the terminal checks. In auto mode the line is also left out when results
    // share the terminal, as it would be drawn into them.
    enabled_ = when == "always" || (when == "auto" && isatty(STDERR_FILENO) != 0 && !resultsOnTerminal);
}

void Progress::update(long done) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    // Limits drawing to about ten times a second. lastDraw_ begins at the start time, so a run
    // shorter than 100 ms shows no line at all.
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    char line[256];
    int n;
    if (total_ > 0) {
        n = std::snprintf(line, sizeof line, "\r%s %ld/%ld %3ld%%  %.0f msgs/s", what_.c_str(), done, total_,
                          done * 100 / total_, rate);
        // The estimate is the remaining count divided by the average rate: at 2500 of 10000 and
        // 500 msgs/s it is 15 s, shown as "0:15". The test on n makes sure the first part fitted,
        // so line + n stays inside the buffer.
        if (rate > 0 && done < total_ && n > 0 && static_cast<size_t>(n) < sizeof line)
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  ETA %s",
                          duration(static_cast<double>(total_ - done) / rate).c_str());
    } else {
        std::snprintf(line, sizeof line, "\r%s %ld  %.0f msgs/s", what_.c_str(), done, rate);
    }
    std::fputs(line, stderr);
    std::fputs("\033[K", stderr);  // the rest of a longer earlier line
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::clear() {
    // Without a drawn line nothing is written, so redirected standard error gets no control
    // characters from here.
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

// Prints the closing line through printError, so it goes to standard error and leaves the results
// clean for a pipe. A total of 0 or less leaves out the "of N" part after an interruption.
void printSummary(const std::string &command, const char *what, long count, long total, double seconds,
                  long errors) {
    std::string counted;
    if (stopSignal() != 0)
        counted = "interrupted after " + std::to_string(count) +
                  (total > 0 ? " of " + std::to_string(total) : std::string());
    else
        counted = std::to_string(count);
    char text[256];
    std::string noun = what;
    // Nouns ending in h take "es", so "publish" becomes "publishes"; others take a plain "s".
    if (count != 1) noun += noun.back() == 'h' ? "es" : "s";
    std::snprintf(text, sizeof text, "%s %s in %.2f s, %.0f msgs/s, %ld error%s", counted.c_str(),
                  noun.c_str(), seconds, seconds > 0 ? static_cast<double>(count) / seconds : 0.0, errors,
                  errors == 1 ? "" : "s");
    printError(command, text);
}

}  // namespace qvcli
