// quelvar publish, get, erase and ping: one login, the calls, one logout.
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

struct KeyDeleter {
    void operator()(Key *k) const { freeQuelvarKey(k); }
};
struct QosDeleter {
    void operator()(Qos *q) const { freeQuelvarQos(q); }
};
using KeyPtr = std::unique_ptr<Key, KeyDeleter>;
using QosPtr = std::unique_ptr<Qos, QosDeleter>;

KeyPtr makeKey(const std::string &key) {
    KeyPtr k(createQuelvarKey(key.c_str()));
    if (!k) throw std::bad_alloc();
    return k;
}

QosPtr makeQos(const std::string &qos) {
    QosPtr q(createQuelvarQos(qos.c_str()));
    if (!q) throw std::bad_alloc();
    return q;
}

void printLine(const char *text) {
    std::printf("%s\n", text != nullptr ? text : "");
    std::fflush(stdout);
}

const char kPublishUsage[] =
    "Usage: quelvar publish --oid OID (--content TEXT | --file PATH | -) [options] [-SETTING VALUE ...]\n"
    "Publishes a message and prints the broker's publish return QoS, one line per message.\n"
    "  --oid OID          topic to publish to (or --key XML for a complete key)\n"
    "  --content TEXT     message content (--content '' for an empty one)\n"
    "  --file PATH        message content read from a file (binary allowed)\n"
    "  -                  message content read from standard input\n"
    "  --count N          publish N times (default 1)\n"
    "  --numbered         append \" #I\" (I = 1..N) to the content of each message\n"
    "  --rate MSGS_PER_S  publish at most that many messages per second (default: as fast as possible)\n"
    "  --qos XML          publish QoS (default <qos/>)\n"
    "  --quiet            print nothing\n";

const char kGetUsage[] =
    "Usage: quelvar get --oid OID [--format text|json] [--qos XML] [-SETTING VALUE ...]\n"
    "Gets the topic's current message(s) and prints one line per message:\n"
    "  text: KEY<TAB>CONTENT<TAB>QOS, bytes that are not printable UTF-8 escaped as \\xNN\n"
    "        (\\n, \\t, \\r and \\\\ for themselves)\n"
    "  json: {\"oid\":..,\"key\":..,\"contentLength\":N,\"contentBase64\":..,\"qos\":..}\n"
    "  --oid OID          topic (or --key XML, e.g. --key \"<key queryType='XPATH'>//key</key>\")\n"
    "  --format FORMAT    text (default) or json\n"
    "  --qos XML          get QoS (default <qos/>)\n";

const char kEraseUsage[] =
    "Usage: quelvar erase --oid OID [--qos XML] [-SETTING VALUE ...]\n"
    "Erases the topic and prints one erase return QoS per erased topic.\n"
    "  --oid OID          topic (or --key XML)\n"
    "  --qos XML          erase QoS (default <qos/>)\n";

const char kPingUsage[] =
    "Usage: quelvar ping [-SETTING VALUE ...]\n"
    "Logs in, pings the broker and prints its answer.\n";

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read '" + path + "': " + std::strerror(errno));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UsageError("cannot read '" + path + "'");
    return data;
}

std::string readStdin() {
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
    if (std::ferror(stdin)) throw UsageError("cannot read standard input");
    return data;
}

}  // namespace

int runPublish(int argc, char **argv) {
    Args args("publish",
              {{"oid", true},
               {"key", true},
               {"content", true},
               {"file", true},
               {"count", true},
               {"numbered", false},
               {"rate", true},
               {"qos", true},
               {"quiet", false}},
              argc, argv, true);
    if (args.help()) return showHelp(kPublishUsage);
    std::string key = keyFromArgs(args, true);
    int sources = (args.has("content") ? 1 : 0) + (args.has("file") ? 1 : 0) + (args.stdinMarker() ? 1 : 0);
    if (sources != 1)
        throw UsageError("give exactly one of --content TEXT, --file PATH or - (standard input)");
    long count = args.getLong("count", 1, 1, 1000000000L);
    double rate = args.getDouble("rate", 0, 0.001, 1e9);
    bool numbered = args.has("numbered");
    bool quiet = args.has("quiet");
    std::string qos = args.get("qos", "<qos/>");
    std::string content = args.has("content") ? args.get("content")
                          : args.has("file")  ? readFile(args.get("file"))
                                              : readStdin();

    Settings settings(args);
    Session session("publish", settings);
    if (!session.connect(nullptr)) return kExitError;
    QuelvarAccess *xa = session.xa();
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (rate > 0) {
            auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / rate));
            std::this_thread::sleep_until(due);
        }
        std::string body = numbered ? content + " #" + std::to_string(i + 1) : content;
        MsgUnit msg;
        std::memset(&msg, 0, sizeof msg);
        msg.key = key.c_str();
        msg.content = body.data();
        msg.contentLen = body.size();
        msg.qos = qos.c_str();
        QuelvarException ex;
        initializeQuelvarException(&ex);
        PublishReturnQos *ret = xa->publish(xa, &msg, &ex);
        if (ret == nullptr) {
            printError("publish", ex);
            return kExitError;
        }
        if (!quiet) printLine(ret->returnQos);
        freeQuelvarReturnQos(ret);
    }
    return kExitOk;
}

int runGet(int argc, char **argv) {
    Args args("get", {{"oid", true}, {"key", true}, {"format", true}, {"qos", true}}, argc, argv);
    if (args.help()) return showHelp(kGetUsage);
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
    if (arr == nullptr) {
        printError("get", ex);
        return kExitError;
    }
    std::unique_ptr<MsgUnitArr, void (*)(MsgUnitArr *)> owned(arr, freeMsgUnitArr);
    for (size_t i = 0; i < arr->len; ++i)
        std::printf("%s\n", formatMessage(arr->msgUnitArr[i], format).c_str());
    std::fflush(stdout);
    return kExitOk;
}

int runErase(int argc, char **argv) {
    Args args("erase", {{"oid", true}, {"key", true}, {"qos", true}}, argc, argv);
    if (args.help()) return showHelp(kEraseUsage);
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
    for (uint32_t i = 0; i < arr->len; ++i) printLine(arr->returnQosArr[i].returnQos);
    freeQuelvarReturnQosArr(arr);
    return kExitOk;
}

int runPing(int argc, char **argv) {
    Args args("ping", {}, argc, argv);
    if (args.help()) return showHelp(kPingUsage);

    Settings settings(args);
    Session session("ping", settings);
    if (!session.connect(nullptr)) return kExitError;
    QuelvarException ex;
    initializeQuelvarException(&ex);
    PingReturnQos *ret = session.xa()->ping(session.xa(), nullptr, &ex);
    if (ret == nullptr) {
        printError("ping", ex);
        return kExitError;
    }
    printLine(ret->returnQos);
    freeQuelvarReturnQos(ret);
    return kExitOk;
}

}  // namespace qvcli
