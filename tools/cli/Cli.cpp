#include "Cli.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/Properties.h"
#include "util/XmlUtil.h"
#include "util/msgUtil.h"

namespace qvcli {

namespace {

const char kProgram[] = "quelvar";

struct PropertiesDeleter {
    void operator()(Properties *p) const { freeProperties(p); }
};
using PropertiesPtr = std::unique_ptr<Properties, PropertiesDeleter>;

struct MallocDeleter {
    void operator()(char *p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

std::string escapeXml(const std::string &text) {
    MallocText escaped(quelvarEscapeXml(text.c_str()));
    if (!escaped) throw std::bad_alloc();
    return std::string(escaped.get());
}

// Overwrites a text that held a password before its memory is given back.
void wipe(std::string &s) {
    volatile char *p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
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
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
    std::fprintf(stderr, "%s: %s %s %s\n", kProgram, getLogLevelStr(level),
                 location != nullptr ? location : "", text);
}

}  // namespace

// ---- Args ----------------------------------------------------------------------------------

Args::Args(const std::string &command, const std::vector<OptionDef> &options, int argc, char **argv,
           bool allowStdinMarker)
    : command_(command) {
    auto findOption = [&](const std::string &name) -> const OptionDef * {
        for (const OptionDef &s : options)
            if (name == s.name) return &s;
        return nullptr;
    };
    for (int i = 1; i < argc; ++i) {
        std::string token = argv[i];
        if (token == "--help" || token == "-h" || token == "-help" || token == "-?") {
            help_ = true;
        } else if (token == "-") {
            if (!allowStdinMarker) throw UsageError("'-' (standard input) is not an input of " + command);
            stdinMarker_ = true;
        } else if (token.rfind("--", 0) == 0 && token.size() > 2) {
            std::string name = token.substr(2);
            std::string value;
            bool inlineValue = false;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
            const OptionDef *option = findOption(name);
            if (option == nullptr) throw UsageError("unknown option '--" + name + "'");
            if (option->takesValue) {
                if (!inlineValue) {
                    if (i + 1 >= argc) throw UsageError("missing value for --" + name);
                    value = argv[++i];
                }
            } else if (inlineValue) {
                throw UsageError("--" + name + " takes no value");
            }
            values_[name] = value;
        } else if (token.size() > 1 && token[0] == '-' && token[1] != '-') {
            // A library setting: "-key value". A single-dash spelling of one of our own options is
            // almost certainly a typo that would otherwise be ignored as an unknown setting.
            if (findOption(token.substr(1)) != nullptr)
                throw UsageError("unknown setting '" + token + "' (did you mean -" + token + "?)");
            if (i + 1 >= argc) throw UsageError("missing value for the setting " + token);
            settings_.push_back(token);
            settings_.push_back(argv[++i]);
        } else {
            throw UsageError("unexpected argument '" + token + "'");
        }
    }
}

bool Args::has(const std::string &name) const {
    return values_.count(name) != 0;
}

std::string Args::get(const std::string &name, const std::string &fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

long Args::getLong(const std::string &name, long fallback, long min, long max) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    const char *text = it->second.c_str();
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        throw UsageError("invalid value '" + it->second + "' for --" + name + " (a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max) + ")");
    return v;
}

double Args::getDouble(const std::string &name, double fallback, double min, double max) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    const char *text = it->second.c_str();
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < min || v > max) {
        char range[96];
        std::snprintf(range, sizeof range, " (a number from %g to %g)", min, max);
        throw UsageError("invalid value '" + it->second + "' for --" + name + range);
    }
    return v;
}

// ---- Settings ------------------------------------------------------------------------------

Settings::Settings(const Args &args) {
    items_.push_back(kProgram);
    items_.insert(items_.end(), args.settings().begin(), args.settings().end());
    rebuild();
    // A command-line tool is used next to the broker more often than not, talks to the terminal
    // and must not hang: its defaults differ from the library's where those serve long-running
    // services better.
    addDefault({"dispatch/connection/plugin/socket/hostname", "plugin/socket/hostname"}, "localhost");
    addDefault({"logLevel"}, "ERROR");
    addDefault({"dispatch/connection/pingInterval"}, "1000");
    addDefault({"dispatch/connection/delay"}, "1000");
    addDefault({"dispatch/connection/plugin/socket/responseTimeout", "plugin/socket/responseTimeout"},
               "10000");
    addDefault({"dispatch/callback/plugin/socket/multiThreaded", "plugin/socket/multiThreaded"}, "false");
}

void Settings::rebuild() {
    argv_.clear();
    for (const std::string &s : items_) argv_.push_back(s.c_str());
    argv_.push_back(nullptr);  // terminated like the vector main() receives
}

bool Settings::given(const std::string &key) const {
    std::vector<const char *> argv;
    for (const std::string &s : items_) argv.push_back(s.c_str());
    PropertiesPtr props(createProperties(static_cast<int>(argv.size()), argv.data()));
    if (!props) throw std::bad_alloc();
    return props->getString(props.get(), key.c_str(), nullptr) != nullptr;
}

void Settings::addDefault(const std::vector<std::string> &keys, const std::string &value) {
    for (const std::string &key : keys)
        if (given(key)) return;
    items_.push_back("-" + keys.front());
    items_.push_back(value);
    rebuild();
}

std::string Settings::lookup(const std::string &key, const std::string &fallback) const {
    std::vector<const char *> argv;
    for (const std::string &s : items_) argv.push_back(s.c_str());
    PropertiesPtr props(createProperties(static_cast<int>(argv.size()), argv.data()));
    if (!props) throw std::bad_alloc();
    const char *v = props->getString(props.get(), key.c_str(), nullptr);
    return v != nullptr ? std::string(v) : fallback;
}

// ---- Error lines and help --------------------------------------------------------------------

void printError(const std::string &command, const std::string &text) {
    std::fprintf(stderr, "%s %s: %s\n", kProgram, command.c_str(), text.c_str());
    std::fflush(stderr);
}

void printError(const std::string &command, const QuelvarException &ex) {
    std::string message(ex.message, strnlen(ex.message, sizeof ex.message));
    size_t nl = message.find_first_of("\r\n");
    if (nl != std::string::npos) message.erase(nl);  // a stack trace follows some messages
    // The "[file:line] " prefixes say where in the library the error was noticed; a user of the
    // command needs the text after them.
    while (message.size() > 2 && message[0] == '[') {
        size_t close = message.find("] ");
        if (close == std::string::npos || message.find(':') > close) break;
        message.erase(0, close + 2);
    }
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t')) message.pop_back();
    std::string code(ex.errorCode, strnlen(ex.errorCode, sizeof ex.errorCode));
    std::string line = "[" + code + "] " + (message.empty() ? std::string("(no message)") : message);
    if (ex.remote) line += " (reported by the broker)";
    printError(command, line);
}

std::string librarySettingsHelp() {
    char usage[QUELVAR_ACCESS_FAILSAFE_USAGE_LEN];
    QuelvarAccessUsage(usage);
    std::string text = "Library settings, given as -KEY VALUE pairs or as environment variables named KEY:";
    text += usage;
    text +=
        "\n   -session.name       Login name [quelvar-cli]"
        "\n   -passwd             Password, if the broker wants one; best given as the environment"
        "\n                       variable passwd, so that it does not show in the process list"
        "\n\nDefaults of the quelvar command where they differ from the library's:"
        "\n   -dispatch/connection/plugin/socket/hostname localhost   -logLevel ERROR"
        "\n   -dispatch/connection/pingInterval 1000   -dispatch/connection/delay 1000"
        "\n   -dispatch/connection/plugin/socket/responseTimeout 10000"
        "\n   -dispatch/callback/plugin/socket/multiThreaded false (updates print in arrival order)\n";
    return text;
}

// ---- Session --------------------------------------------------------------------------------

Session::Session(const std::string &command, Settings &settings) : command_(command), settings_(settings) {
    xa_ = getQuelvarAccess(settings_.argc(), settings_.argv());
    if (xa_ == nullptr) throw std::bad_alloc();
    xa_->log = logToStderr;
    xa_->logUserP = nullptr;
    xa_->registerConnectionListener(xa_, &Session::onStateChange, this);
}

Session::~Session() {
    if (state_.load() == QVCONSTATE_LOGGEDINALIVE) {
        QuelvarException ex;
        initializeQuelvarException(&ex);
        xa_->disconnect(xa_, nullptr, &ex);  // a failed logout changes nothing for the caller
    }
    freeQuelvarAccess(xa_);
}

void Session::onStateChange(QuelvarAccess *, QVCONSTATE oldState, QVCONSTATE newState,
                            QuelvarException *exception, void *userData) {
    auto *self = static_cast<Session *>(userData);
    self->state_.store(newState);
    bool initial = !self->loggedInOnce_.load();
    if (newState == QVCONSTATE_LOGGEDINALIVE) {
        if (initial)
            self->loggedInOnce_.store(true);
        else
            self->reconnects_.fetch_add(1);
    }
    if (!self->reportStates_.load() || initial) return;
    std::string why;
    if (exception != nullptr && exception->errorCode[0] != '\0')
        why = std::string(" (") + exception->errorCode + ")";
    else if (newState == QVCONSTATE_LOGGEDINALIVE)
        why = " (reconnected)";
    std::fprintf(stderr, "%s %s: connection %s -> %s%s\n", kProgram, self->command_.c_str(),
                 connectionStateToStr(oldState), connectionStateToStr(newState), why.c_str());
    std::fflush(stderr);
}

bool Session::connect(UpdateFp updateFp) {
    std::string name = settings_.lookup("session.name", "quelvar-cli");
    std::string passwd = settings_.lookup("passwd", "");
    std::string qos = "<qos>";
    if (!passwd.empty()) {
        std::string escapedPasswd = escapeXml(passwd);
        qos += "<securityService type='htpasswd' version='1.0'><user>" + escapeXml(name) + "</user><passwd>" +
               escapedPasswd + "</passwd></securityService>";
        wipe(escapedPasswd);
    }
    qos += "<session name='" + escapeXml(name) + "'/></qos>";
    wipe(passwd);

    QuelvarException ex;
    initializeQuelvarException(&ex);
    ConnectQos *connectQos = createQuelvarQos(qos.c_str());
    wipe(qos);
    if (connectQos == nullptr) throw std::bad_alloc();
    ConnectReturnQos *ret = xa_->connect(xa_, connectQos, updateFp, &ex);
    freeQuelvarQos(connectQos);
    if (ret == nullptr) {
        printError(command_, ex);
        return false;
    }
    freeQuelvarReturnQos(ret);  // holds the secret session id: never printed
    return true;
}

int showHelp(const char *usage, bool withSettings) {
    std::fputs(usage, stdout);
    if (withSettings) std::printf("\n%s", librarySettingsHelp().c_str());
    std::fflush(stdout);
    return kExitOk;
}

std::string keyFromArgs(const Args &args, bool required) {
    if (args.has("oid") && args.has("key")) throw UsageError("give either --oid or --key, not both");
    if (args.has("key")) return args.get("key");
    if (args.has("oid")) {
        std::string oid = args.get("oid");
        if (oid.empty()) throw UsageError("--oid must not be empty");
        return "<key oid='" + escapeXml(oid) + "'/>";
    }
    if (required) throw UsageError("--oid OID (or --key XML) is required");
    return "";
}

Format formatFromArgs(const Args &args) {
    std::string f = args.get("format", "text");
    if (f == "text") return Format::Text;
    if (f == "json") return Format::Json;
    throw UsageError("invalid value '" + f + "' for --format (text or json)");
}

}  // namespace qvcli
