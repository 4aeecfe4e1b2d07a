// SPDX-License-Identifier: Apache-2.0
// quelvar publish, get, erase and ping: one login, the calls, one logout.
#include <atomic>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "Cli.h"

namespace qvcli {

namespace {

// Deleters like this one let unique_ptr hand the object back to the library's own free function,
// so a key is released on every way out of a command, exceptions included.
struct KeyDeleter {
    void operator()(Key *k) const { freeQuelvarKey(k); }
};
struct QosDeleter {
    void operator()(Qos *q) const { freeQuelvarQos(q); }
};
using KeyPtr = std::unique_ptr<Key, KeyDeleter>;
using QosPtr = std::unique_ptr<Qos, QosDeleter>;

// Turns a null result into bad_alloc, so callers can use the returned pointer without a check of
// their own. Ownership passes to the caller through KeyPtr.
KeyPtr makeKey(const std::string &key) {
    KeyPtr k(createQuelvarKey(key.c_str()));
    if (!k) throw std::bad_alloc();
    return k;
}

// Same contract as makeKey: the result is not null, and its owner releases it through
// freeQuelvarQos.
QosPtr makeQos(const std::string &qos) {
    QosPtr q(createQuelvarQos(qos.c_str()));
    if (!q) throw std::bad_alloc();
    return q;
}

// Flushes after each line, so a program reading through a pipe sees a result as soon as it exists.
// A null text still prints an empty line, which keeps one line per result.
void printLine(const char *text) {
    std::fprintf(results(), "%s\n", text != nullptr ? text : "");
    std::fflush(results());
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read '" + path + "': " + std::strerror(errno));
    // The streambuf iterators copy the bytes as they are, without the whitespace skipping of >>,
    // and binary mode keeps line ends untouched. An empty file gives an empty string, which is
    // valid content.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UsageError("cannot read '" + path + "'");
    return data;
}

// Standard input read in pieces as they come, so that a stop signal is seen while it waits and
// each line can be sent as soon as it is complete.
class InputReader {
  public:
    // The next line without its '\n' (the last one may lack it); false at the end of the input
    // or when a stop signal arrives.
    bool nextLine(std::string &line) {
        for (;;) {
            // The search resumes where the last one gave up. With "ab" buffered and then "c\nd"
            // read, it starts at index 2, finds the newline at 3, returns "abc" and keeps "d" for
            // the next call.
            size_t nl = buffer_.find('\n', scanned_);
            if (nl != std::string::npos) {
                line.assign(buffer_, 0, nl);
                buffer_.erase(0, nl + 1);
                // The bytes left over move to the front and have not been searched yet, so the
                // mark must go back to 0. A stale mark could skip a newline in them.
                scanned_ = 0;
                return true;
            }
            scanned_ = buffer_.size();
            // ended_ is tested first so that standard input is not read again after its end; on a
            // terminal such a read would wait for more typing.
            if (ended_ || !fill()) {
                // No newline is coming any more, so leftover bytes become the last line. A stop
                // signal leads here too and can hand back an unfinished line, which is why
                // runPublish checks stopSignal() before it sends.
                if (buffer_.empty()) return false;
                line.swap(buffer_);
                buffer_.clear();
                scanned_ = 0;
                return true;
            }
        }
    }

    // Everything up to the end of the input.
    std::string readAll() {
        // Each fill() appends one piece to buffer_, so the work is done in the condition and the
        // body stays empty.
        while (!ended_ && fill()) {
        }
        // Partial input is dropped on a stop signal. The empty result looks like empty input, so
        // the caller has to ask stopSignal() to tell the two apart.
        if (stopSignal() != 0) return "";
        std::string all;
        // The swap hands the bytes over without copying them and leaves buffer_ empty.
        all.swap(buffer_);
        return all;
    }

  private:
    // Appends what can be read; false at the end of the input or on a stop signal.
    bool fill() {
        for (;;) {
            if (stopSignal() != 0) return false;
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            // The wait is cut into 100 ms pieces so that the loop returns to the stopSignal()
            // check even when no input arrives. A time-out or an interrupted poll simply goes
            // round again.
            int ready = poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) throw UsageError("cannot read standard input");
            if (ready <= 0) continue;
            char buf[65536];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            // An interrupted read, or one that finds nothing after all, is not a failure. Going
            // round again also checks for the stop signal before the next wait.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) throw UsageError(std::string("cannot read standard input: ") + std::strerror(errno));
            // Zero bytes mean the end of the input. The flag outlives this call, so later calls of
            // nextLine can still drain buffer_ without reading.
            if (n == 0) {
                ended_ = true;
                return false;
            }
            // A piece may hold several lines or just part of one; nextLine does the splitting.
            buffer_.append(buf, static_cast<size_t>(n));
            return true;
        }
    }

    std::string buffer_;
    size_t scanned_ = 0;  // bytes of buffer_ known to hold no '\n'
    bool ended_ = false;
};

// Sleeps until `due`, waking for a stop signal.
void sleepUntil(std::chrono::steady_clock::time_point due) {
    // Sleeps in slices of at most 50 ms and checks for the signal between them. A time already
    // past returns at once. Callers must check stopSignal() afterwards, because returning does not
    // prove that `due` was reached.
    while (stopSignal() == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= due) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(50)));
    }
}

// What --async publishes hear back, on the library's completion thread (one at a time, in
// publishing order): return QoS lines printed as they come, failures counted and reported.
struct AsyncOutcomes {
    // Set before the session exists and not changed afterwards, so the completion thread can read
    // it without a lock.
    bool quiet = false;
    // Atomic because onPublished adds to it on the library's thread while runPublish reads it on
    // the main one.
    std::atomic<long> failed{0};
};

// userData is the AsyncOutcomes that runPublish passed to publishAsync. A non-null exception marks
// the message as failed, and the result is then not looked at.
void onPublished(void *userData, PublishReturnQos *returnQos, const QuelvarException *exception) {
    AsyncOutcomes *o = static_cast<AsyncOutcomes *>(userData);
    if (exception != nullptr) {
        o->failed.fetch_add(1);
        printError("publish", *exception);
        return;
    }
    if (!o->quiet && returnQos != nullptr && returnQos->returnQos != nullptr) printLine(returnQos->returnQos);
}

// Checks the arguments and collects the content before the login, so a usage error or an
// unreadable file never opens a session. The loop then sends one message per round, with --async a
// flush follows, and the totals decide the exit status.
int runPublish(const CommandInfo &info, int argc, char **argv) {
    Args args(info, argc, argv, true);
    if (args.help()) return showHelp(info);
    std::string key = keyFromArgs(args, true);
    // Standard input can be named in two ways, as a bare - or as --file -, and both take the
    // readAll path below.
    bool fromStdin = args.stdinMarker() || args.get("file") == "-";
    bool lines = args.has("lines");
    // Counts the sources given. `--file -` alone counts as 1 and passes, while `--file - -` counts
    // as 2 and is refused, as is giving none at all.
    int sources = (args.has("content") ? 1 : 0) + (args.has("file") ? 1 : 0) + (args.stdinMarker() ? 1 : 0) +
                  (lines ? 1 : 0);
    if (sources != 1)
        throw UsageError("give exactly one of --content TEXT, --file PATH, - (standard input) or -l/--lines");
    if (lines && args.has("count"))
        throw UsageError("--count does not go with -l/--lines (one message per line)");
    long count = args.getLong("count", 1, 1, 1000000000L);
    // The default of 0 means no pacing, since the loop waits only when rate is above 0.
    double rate = args.getDouble("rate", 0, 0.001, 1e9);
    bool numbered = args.has("numbered");
    // Nothing per message unless asked for, as mosquitto_pub does: -v prints each return QoS.
    bool quiet = args.has("quiet") || !args.has("verbose");
    const bool async = args.has("async");
    std::string qos = args.get("qos", "<qos/>");
    // Declared before the session so that it is destroyed after it: the library holds a pointer to
    // this object for its callbacks.
    AsyncOutcomes outcomes;
    outcomes.quiet = quiet;

    InputReader input;
    std::string content;
    // With --lines none of these branches runs and content stays empty, because the loop reads its
    // messages from input one by one.
    if (args.has("content"))
        content = args.get("content");
    else if (args.has("file") && !fromStdin)
        content = readFile(args.get("file"));
    else if (fromStdin)
        content = input.readAll();
    // readAll returns an empty string when stopped. Without this check that would be published as
    // an empty message.
    if (stopSignal() != 0) return kExitInterrupted;

    Settings settings(args);
    Session session("publish", settings);
    if (!session.connect(nullptr)) return kExitError;
    QuelvarAccess *xa = session.xa();
    // True only if return QoS lines are printed and they go to a terminal, the case where they
    // share the screen with the progress display.
    bool resultsShown = !quiet && isatty(fileno(results())) != 0;
    // The number of lines is not known in advance, so 0 is passed as the total with --lines, as it
    // is to printSummary below.
    Progress progress(args, "publish", lines ? 0 : count, resultsShown);
    bool summary = lines || count > 1;
    // One starting point serves both the pacing and the elapsed time in the summary.
    auto start = std::chrono::steady_clock::now();
    long sent = 0;
    long errors = 0;
    std::string line;
    // With --lines the count is ignored and the loop ends from inside, when nextLine has no more
    // to give.
    for (long i = 0; lines || i < count; ++i) {
        if (lines && !input.nextLine(line)) break;
        // Comes after nextLine because a signal during the read can yield a cut-off line, which
        // must not be published.
        if (stopSignal() != 0) break;
        if (rate > 0) {
            // Each due time is measured from the start, not from the previous message, so delays
            // do not add up. At a rate of 4, message i = 6 is due 1.5 s after the start; if
            // sending has fallen behind, messages go out without a pause until it catches up.
            sleepUntil(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / rate)));
            // sleepUntil also returns early on a stop signal, so the message it was waiting for is
            // not sent.
            if (stopSignal() != 0) break;
        }
        const std::string &base = lines ? line : content;
        // i starts at 0 but the numbers start at 1: the content "hello" becomes "hello #1", then
        // "hello #2".
        std::string body = numbered ? base + " #" + std::to_string(i + 1) : base;
        MsgUnit msg;
        // Clears the whole struct so that any field not set below is zero rather than stack
        // garbage.
        std::memset(&msg, 0, sizeof msg);
        msg.key = key.c_str();
        msg.content = body.data();
        // The length travels separately, so content with NUL bytes keeps its full size. The key
        // and the QoS are plain C strings.
        msg.contentLen = body.size();
        msg.qos = qos.c_str();
        QuelvarException ex;
        initializeQuelvarException(&ex);
        if (async) {
            // The answers arrive in publishing order on the library's thread; see onPublished.
            if (!xa->publishAsync(xa, &msg, onPublished, &outcomes, &ex)) {
                progress.clear();
                printError("publish", ex);
                ++errors;
                // The first refused message ends the loop. Those accepted earlier are still
                // flushed and counted below.
                break;
            }
            // Counts messages accepted, not yet confirmed; the failures reported later are
            // subtracted after the flush.
            ++sent;
            progress.update(sent);
            continue;
        }
        PublishReturnQos *ret = xa->publish(xa, &msg, &ex);
        // A null result means failure, with the reason in ex. As in the async branch, the loop
        // stops there instead of trying the next message.
        if (ret == nullptr) {
            progress.clear();
            printError("publish", ex);
            ++errors;
            break;
        }
        ++sent;
        if (!quiet) printLine(ret->returnQos);
        // Freed after printing, since the printed text belongs to ret.
        freeQuelvarReturnQos(ret);
        progress.update(sent);
    }
    if (async) {
        QuelvarException ex;
        initializeQuelvarException(&ex);
        // Runs even when the loop ended early through an error or a stop signal, because messages
        // accepted before that may still be outstanding.
        if (!xa->flush(xa, 0, &ex)) {
            progress.clear();
            printError("publish", ex);
            ++errors;
        }
        // Read after flush has returned, since callbacks may add to the count until then. With 10
        // accepted and 2 reported as failed, sent becomes 8 and errors grows by 2.
        const long failed = outcomes.failed.load();
        errors += failed;
        sent -= failed;
    }
    progress.clear();
    if (summary)
        printSummary("publish", "message", sent, lines ? 0 : count,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), errors);
    // Errors outrank an interruption: a run that had both exits with kExitError.
    if (errors > 0) return kExitError;
    return stopSignal() != 0 ? kExitInterrupted : kExitOk;
}

// "nothing matched" is not an error of the broker, but a script may want it to be one.
int nothingMatched(const Args &args, const std::string &what) {
    // The line is printed in both cases; --fail-empty changes nothing but the exit status.
    printError(args.command(), what);
    return args.has("fail-empty") ? kExitError : kExitOk;
}

// A single request whose results are written in the order of the returned array. The options are
// read before the login, so a mistake in them costs no connection.
int runGet(const CommandInfo &info, int argc, char **argv) {
    Args args(info, argc, argv);
    if (args.help()) return showHelp(info);
    std::string key = keyFromArgs(args, true);
    Format format = formatFromArgs(args);
    std::string qos = args.get("qos", "<qos/>");

    Settings settings(args);
    Session session("get", settings);
    if (!session.connect(nullptr)) return kExitError;
    QuelvarException ex;
    initializeQuelvarException(&ex);
    KeyPtr k = makeKey(key);
    QosPtr q = makeQos(qos);
    MsgUnitArr *arr = session.xa()->get(session.xa(), k.get(), q.get(), &ex);
    // Null means the request failed, while an array of length 0 is a successful answer without a
    // match and is handled at the end.
    if (arr == nullptr) {
        printError("get", ex);
        return kExitError;
    }
    // Owns the array from here on, so it is freed on each return and also if formatMessage throws.
    std::unique_ptr<MsgUnitArr, void (*)(MsgUnitArr *)> owned(arr, freeMsgUnitArr);
    for (size_t i = 0; i < arr->len; ++i) {
        std::string line = formatMessage(arr->msgUnitArr[i], format);
        // --raw is the content byte for byte, so that `get --raw > file` gives the file back.
        if (format != Format::Raw) line += '\n';
        // Written by length rather than as a C string, because raw content may contain NUL bytes
        // that would cut it short.
        std::fwrite(line.data(), 1, line.size(), results());
    }
    std::fflush(results());
    if (arr->len == 0) return nothingMatched(args, "no message matched " + key);
    return kExitOk;
}

int runErase(const CommandInfo &info, int argc, char **argv) {
    Args args(info, argc, argv);
    if (args.help()) return showHelp(info);
    std::string key = keyFromArgs(args, true);
    std::string qos = args.get("qos", "<qos/>");

    Settings settings(args);
    Session session("erase", settings);
    if (!session.connect(nullptr)) return kExitError;
    QuelvarException ex;
    initializeQuelvarException(&ex);
    KeyPtr k = makeKey(key);
    QosPtr q = makeQos(qos);
    EraseReturnQosArr *arr = session.xa()->erase(session.xa(), k.get(), q.get(), &ex);
    if (arr == nullptr) {
        printError("erase", ex);
        return kExitError;
    }
    // Copied before the array is freed, because the length is still needed to tell whether
    // anything was erased.
    uint32_t erased = arr->len;
    for (uint32_t i = 0; i < arr->len; ++i) printLine(arr->returnQosArr[i].returnQos);
    freeQuelvarReturnQosArr(arr);
    if (erased == 0) return nothingMatched(args, "no topic matched " + key + ", nothing erased");
    return kExitOk;
}

int runPing(const CommandInfo &info, int argc, char **argv) {
    Args args(info, argc, argv);
    if (args.help()) return showHelp(info);

    Settings settings(args);
    Session session("ping", settings);
    if (!session.connect(nullptr)) return kExitError;
    QuelvarException ex;
    initializeQuelvarException(&ex);
    PingReturnQos *ret = session.xa()->ping(session.xa(), nullptr, &ex);
    // As with the other calls, a null result signals the error and ex carries its text; there is
    // nothing to free on that path.
    if (ret == nullptr) {
        printError("ping", ex);
        return kExitError;
    }
    printLine(ret->returnQos);
    freeQuelvarReturnQos(ret);
    return kExitOk;
}

int runStats(const CommandInfo &info, int argc, char **argv) {
    Args args(info, argc, argv);
    if (args.help()) return showHelp(info);
    const long pings = args.getLong("count", 1, 0, 1000000L);

    Settings settings(args);
    Session session("stats", settings);
    if (!session.connect(nullptr)) return kExitError;
    QuelvarAccess *xa = session.xa();
    QuelvarException ex;
    // A count of 0 skips the loop and prints the statistics right after the login. The first ping
    // that fails ends the command without printing any.
    for (long i = 0; i < pings; ++i) {
        // The same ex is used for each ping and again for the statistics call, so it is reset
        // before every use.
        initializeQuelvarException(&ex);
        PingReturnQos *ret = xa->ping(xa, nullptr, &ex);
        if (ret == nullptr) {
            printError("stats", ex);
            return kExitError;
        }
        freeQuelvarReturnQos(ret);
    }
    initializeQuelvarException(&ex);
    char *json = xa->statistics(xa, &ex);
    if (json == nullptr) {
        printError("stats", ex);
        return kExitError;
    }
    printLine(json);
    // The string belongs to the caller and goes back through the library's own free function,
    // after it has been printed.
    quelvarFree(json);
    return kExitOk;
}

// Shared by publish, get and erase so that the wording stays the same. The '\0' stands for no
// short letter; a null third field, as in kFailEmpty, marks a flag that takes no value.
const OptionDef kOid = {"oid", '\0', "OID", "topic"};
const OptionDef kKey = {"key", '\0', "XML",
                        "a complete key instead of --oid, e.g. \"<key queryType='XPATH'>//key</key>\""};
// Used by get and erase; nothingMatched looks the flag up by this name.
const OptionDef kFailEmpty = {"fail-empty", '\0', nullptr, "exit with status 1 when nothing matched"};

}  // namespace

// Ties the help text and the option table to runPublish. The option names must match the strings
// runPublish passes to args.has and args.get, and the defaults named in the help are repeated
// there, so change both together.
CommandInfo publishCommand() {
    return {
        "publish",
        "--oid OID (--content TEXT | --file PATH | - | -l) [options]",
        "publish a message",
        "Publishes a message; prints nothing per message unless -v/--verbose is given, then the broker's\n"
        "publish return QoS, one line per message.\n"
        "With --count or -l/--lines a summary line follows on standard error, also when interrupted.",
        {{nullptr,
          {kOid,
           kKey,
           {"content", '\0', "TEXT", "message content (--content '' for an empty one)"},
           {"file", '\0', "PATH", "message content read from a file (binary allowed; - is standard input)",
            Complete::Files},
           {"lines", 'l', nullptr, "send each line of standard input as one message, without its newline"},
           {"count", '\0', "N", "publish N times (default 1)"},
           {"numbered", '\0', nullptr, "append \" #I\" (I = 1..N) to the content of each message"},
           {"rate", '\0', "MSGS_PER_S", "publish at most that many messages per second (default: no limit)"},
           {"qos", '\0', "XML", "publish QoS (default <qos/>)"},
           {"quiet", 'q', nullptr, "print no return QoS, also with -v (the default without -v)"},
           {"async", '\0', nullptr,
            "do not wait for each answer: messages stream through the write buffer, the return QoS lines "
            "of -v follow in order"},
           progressOption()}}},
        true,
        runPublish};
}

// The help spells out the output of formatMessage, including the order of the JSON fields, so a
// change there needs one here. Raw output is a flag of its own and is not among the words offered
// for --format.
CommandInfo getCommand() {
    return {"get",
            "--oid OID [--format text|json] [options]",
            "print the topic's current message",
            "Gets the topic's current message(s) and prints one line per message:\n"
            "  text: KEY<TAB>CONTENT<TAB>QOS, bytes that are not printable UTF-8 escaped as \\xNN\n"
            "        (\\n, \\t, \\r and \\\\ for themselves)\n"
            "  json: {\"oid\":..,\"key\":..,\"contentLength\":N,\"contentBase64\":..,\"qos\":..}\n"
            "  raw:  the content alone, as it is (no newline added; several messages follow each other)\n"
            "When nothing matches, a line on standard error says so (exit status 0, or 1 with --fail-empty).",
            {{nullptr,
              {kOid,
               kKey,
               {"format", '\0', "FORMAT", "text (default) or json", Complete::Words, "text json"},
               {"raw", '\0', nullptr, "print only the content of each message, byte for byte"},
               {"qos", '\0', "XML", "get QoS (default <qos/>)"},
               kFailEmpty}}},
            true,
            runGet};
}

// The default QoS in the help text repeats the one in runErase.
CommandInfo eraseCommand() {
    return {"erase",
            "--oid OID [options]",
            "erase the topic",
            "Erases the topic and prints one erase return QoS per erased topic. When nothing matches, a\n"
            "line on standard error says so (exit status 0, or 1 with --fail-empty).",
            {{nullptr, {kOid, kKey, {"qos", '\0', "XML", "erase QoS (default <qos/>)"}, kFailEmpty}}},
            true,
            runErase};
}

// The default of one ping is stated here and set in runStats.
CommandInfo statsCommand() {
    return {"stats",
            "[--count N] [options]",
            "print the client's statistics after a ping",
            "Logs in, pings the broker N times (default 1) and prints the client's statistics as one JSON\n"
            "object: counters of requests, answers, errors, time-outs, publishes, updates and bytes, the\n"
            "connection state and the round-trip percentiles in microseconds (\"rttMicros\").",
            {{nullptr, {{"count", '\0', "N", "pings before the statistics are printed (default 1)"}}}},
            true,
            runStats};
}

// The option table is empty because runPing looks up no option of its own beyond the help request.
CommandInfo pingCommand() {
    return {"ping", "[options]", "ping the broker", "Logs in, pings the broker and prints its answer.", {},
            true,   runPing};
}

}  // namespace qvcli
