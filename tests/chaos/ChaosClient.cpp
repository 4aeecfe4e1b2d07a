// SPDX-License-Identifier: Apache-2.0
//
// quelvar-chaos-client: one load process of the chaos round (scripts/chaos.sh), built on the
// fail-safe client QuelvarAccess.
//
//   quelvar-chaos-client pub   --id P1 --topic T --out FILE [--interval-ms N] [--max-seconds N] -- SETTINGS
//   quelvar-chaos-client apub  --id A1 --topic T --out FILE [--interval-ms N] [--max-seconds N] -- SETTINGS
//   quelvar-chaos-client sub   --id S1 --topics T1,T2 --out FILE [--max-seconds N] -- SETTINGS
//   quelvar-chaos-client bench --id B1 --topic T --seconds N -- SETTINGS
//
// SETTINGS are the client's own argument vector ("-dispatch/connection/... value" pairs). The
// login password comes from the environment variable CHAOS_PASSWD, so that it never shows in a
// process list; the round's checker looks for it (and for the session id the broker handed out)
// in every log.
//
// Records, one line each (times are wall-clock microseconds, comparable across processes):
//   FILE         pub: "P SEQ START_US DURATION_US RESULT ERRORCODE" per publish call
//                     (RESULT ok, queued or fail; ERRORCODE '-' on success)
//                apub: the same line per publishAsync, written when its done function runs (or
//                     at once for a refused call); DURATION_US runs from the call to the done call
//                sub: "R PUBLISHER SEQ RECEIVED_US" per message received
//   FILE.state   "STATE OLD NEW ERRORCODE AT_US" per connection state change,
//                "SUBSCRIBED EPOCH AT_US" after every complete (re)subscription (sub)
//   FILE.summary "key value" lines: settings in force, counts, descriptors and threads before
//                getQuelvarAccess and after freeQuelvarAccess
//   FILE.secret  the secret session id of every login, one a line (read by the checker, never logged)
//
// SIGTERM or SIGINT (or --max-seconds) ends the run: a publisher goes on publishing until one
// publish is sent directly again, which shows that its offline queue is empty (at most
// --drain-seconds), then logs out.
// The exit code is 0 when the run could be carried out (failed calls are data, not errors), 2 for
// bad usage and 3 when the first login fails.
#include "QuelvarAccess.h"

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) {
    stopRequested = true;
}

long long wallMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

long long monoMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

int countEntries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the DIR's own descriptor
}

int countFds() {
    return countEntries("/proc/self/fd");
}
int countThreads() {
    return countEntries("/proc/self/task");
}

struct Options {
    std::string mode, id, topic, topics, out;
    long intervalMs = 20;
    long maxSeconds = 600;
    long drainSeconds = 30;
    long benchSeconds = 5;
    bool async = false;  // bench: publishAsync with a stream in flight instead of one call at a time
    std::vector<const char *> settings;  // argv[0] first, borrowed from main's argv
};

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: quelvar-chaos-client pub|apub|sub|bench --id NAME [--topic T | --topics T1,T2] [--out FILE]\n"
        "       [--interval-ms N] [--max-seconds N] [--drain-seconds N] [--seconds N] [--async 0|1] -- "
        "SETTINGS\n");
    std::exit(2);
}

long numberArg(const char *text) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) usage();
    return v;
}

Options parse(int argc, char **argv) {
    Options o;
    if (argc < 2) usage();
    o.mode = argv[1];
    if (o.mode != "pub" && o.mode != "apub" && o.mode != "sub" && o.mode != "bench") usage();
    o.settings.push_back(argv[0]);
    int i = 2;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--id")
            o.id = v;
        else if (a == "--topic")
            o.topic = v;
        else if (a == "--topics")
            o.topics = v;
        else if (a == "--out")
            o.out = v;
        else if (a == "--interval-ms")
            o.intervalMs = numberArg(v);
        else if (a == "--max-seconds")
            o.maxSeconds = numberArg(v);
        else if (a == "--drain-seconds")
            o.drainSeconds = numberArg(v);
        else if (a == "--seconds")
            o.benchSeconds = numberArg(v);
        else if (a == "--async")
            o.async = numberArg(v) != 0;
        else
            usage();
    }
    for (; i < argc; ++i) o.settings.push_back(argv[i]);
    if (o.id.empty()) usage();
    if (o.mode != "bench" && o.out.empty()) usage();
    if (o.mode != "sub" && o.topic.empty()) usage();
    if (o.mode == "sub" && o.topics.empty()) usage();
    return o;
}

// The state file is written from the listener (timer thread or application thread) and from the
// main loop, so every line goes out whole under stateMutex.
std::mutex stateMutex;
FILE *stateFile = nullptr;  // guarded by stateMutex
// Bumped on every arrival in LOGGEDINALIVE from another state: each is a new broker session, whose
// subscriptions must be made again.
std::atomic<long> loginEpoch{0};
std::atomic<int> currentState{QVCONSTATE_UNDEF};

void writeState(const char *fmt, const char *a, const char *b, const char *c) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (stateFile == nullptr) return;
    std::fprintf(stateFile, fmt, a, b, c, wallMicros());
    std::fflush(stateFile);
}

std::string secretSessionId(const char *returnQos);

// One publishAsync in flight (apub, and bench with --async): its record line is written when the
// done function runs, on the client's completion thread.
struct AsyncCall {
    long seq;
    long long t0;  // wall clock at the call
    long long m0;  // monotonic clock at the call
};
std::atomic<long> asyncOk{0};
std::atomic<long> asyncFailed{0};

void recordCall(long seq, long long t0, long long dur, const char *result, const char *code);

void onAsyncDone(void *userData, PublishReturnQos *returnQos, const QuelvarException *exception) {
    AsyncCall *c = static_cast<AsyncCall *>(userData);
    const bool ok = returnQos != nullptr && exception == nullptr;
    ++(ok ? asyncOk : asyncFailed);
    recordCall(
        c->seq, c->t0, monoMicros() - c->m0, ok ? "ok" : "fail",
        ok ? "-" : (exception != nullptr && exception->errorCode[0] != '\0' ? exception->errorCode : "?"));
    delete c;
}

// Every session id the client was given, for the checker's search of the logs: a reconnect gets a
// new one, and a leak of a later one must show as well as of the first.
std::mutex secretMutex;
std::string secretPath;                // set before the first login
std::vector<std::string> secretsSeen;  // guarded by secretMutex

void recordSecret(const std::string &id) {
    if (id.empty()) return;
    std::lock_guard<std::mutex> lock(secretMutex);
    for (const std::string &s : secretsSeen)
        if (s == id) return;
    secretsSeen.push_back(id);
    if (secretPath.empty()) return;
    FILE *f = std::fopen(secretPath.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", id.c_str());
    std::fclose(f);
}

void onConnectionState(QuelvarAccess *xa, QVCONSTATE oldState, QVCONSTATE newState,
                       QuelvarException *exception, void *) {
    const char *code = (exception != nullptr && exception->errorCode[0] != '\0') ? exception->errorCode : "-";
    currentState = newState;
    if (newState == QVCONSTATE_LOGGEDINALIVE && oldState != QVCONSTATE_LOGGEDINALIVE) ++loginEpoch;
    // The answer of the login that led here is the object's connectReturnQos by the time the
    // change is reported.
    if (newState == QVCONSTATE_LOGGEDINALIVE && xa != nullptr && xa->connectReturnQos != nullptr)
        recordSecret(secretSessionId(xa->connectReturnQos->returnQos));
    writeState("STATE %s %s %s %lld\n", connectionStateToStr(oldState), connectionStateToStr(newState), code);
}

// What a subscriber received; the update function runs on the callback thread (single-threaded
// delivery), but a reconnect gives a new callback thread, so the file is still guarded.
std::mutex recordMutex;
FILE *recordFile = nullptr;  // guarded by recordMutex
std::atomic<long> received{0};

void recordCall(long seq, long long t0, long long dur, const char *result, const char *code) {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (recordFile != nullptr)
        std::fprintf(recordFile, "P %ld %lld %lld %s %s\n", seq, t0, dur, result, code);
}

bool onUpdate(MsgUnitArr *msgUnitArr, void *, QuelvarException *) {
    long long now = wallMicros();
    std::lock_guard<std::mutex> lock(recordMutex);
    for (size_t i = 0; i < msgUnitArr->len; ++i) {
        const MsgUnit &u = msgUnitArr->msgUnitArr[i];
        std::string content(u.content != nullptr ? u.content : "", u.content != nullptr ? u.contentLen : 0);
        // Content is "PUBLISHER SEQ"; anything else is recorded as it is for the checker to flag.
        for (char &ch : content)
            if (ch == '\n' || ch == '\r') ch = '?';
        if (recordFile != nullptr) std::fprintf(recordFile, "R %s %lld\n", content.c_str(), now);
        ++received;
    }
    return true;
}

std::string secretSessionId(const char *returnQos) {
    if (returnQos == nullptr) return "";
    const char *p = std::strstr(returnQos, "sessionId='");
    char quote = '\'';
    if (p == nullptr) {
        p = std::strstr(returnQos, "sessionId=\"");
        quote = '"';
    }
    if (p == nullptr) return "";
    p += std::strlen("sessionId='");
    const char *e = std::strchr(p, quote);
    return e == nullptr ? "" : std::string(p, static_cast<size_t>(e - p));
}

std::string connectQosText(const std::string &user) {
    const char *pw = std::getenv("CHAOS_PASSWD");
    std::string q = "<qos><securityService type='htpasswd' version='1.0'><user>" + user + "</user><passwd>";
    q += pw != nullptr ? pw : "";
    q += "</passwd></securityService></qos>";
    return q;
}

bool isLoggedIn() {
    return currentState == QVCONSTATE_LOGGEDINALIVE;
}

// After the object is freed its detached threads may still be ending: give them a moment before
// calling what is left a leak.
void countAfter(int fdsBefore, int threadsBefore, int *fdsAfter, int *threadsAfter) {
    long long deadline = monoMicros() + 10 * 1000000LL;
    do {
        *fdsAfter = countFds();
        *threadsAfter = countThreads();
        if (*fdsAfter <= fdsBefore && *threadsAfter <= threadsBefore) return;
        sleepMillis(100);
    } while (monoMicros() < deadline);
}

int run(const Options &o) {
    const std::string summaryPath = o.out + ".summary";
    // A sanitizer runtime starts a helper thread of its own with the first thread of the process;
    // one thread started and joined here keeps that out of the growth.
    std::thread([] {}).join();
    // Counted before anything is opened; the record files are closed again before the second count.
    const int fdsBefore = countFds();
    const int threadsBefore = countThreads();
    if (o.mode != "bench") {
        stateFile = std::fopen((o.out + ".state").c_str(), "w");
        recordFile = std::fopen(o.out.c_str(), "w");
        if (stateFile == nullptr || recordFile == nullptr) {
            std::perror("quelvar-chaos-client: cannot open output");
            return 2;
        }
    }
    const long long startMono = monoMicros();
    const long long hardStop = startMono + o.maxSeconds * 1000000LL;

    QuelvarAccess *xa =
        getQuelvarAccess(static_cast<int>(o.settings.size()), const_cast<const char **>(o.settings.data()));
    if (xa == nullptr) {
        std::fprintf(stderr, "quelvar-chaos-client: out of memory\n");
        return 1;
    }
    if (o.mode != "bench") {
        secretPath = o.out + ".secret";
        if (FILE *f = std::fopen(secretPath.c_str(), "w")) std::fclose(f);
    }
    xa->registerConnectionListener(xa, onConnectionState, nullptr);
    QuelvarException ex;
    std::string qosText = connectQosText(o.id);
    ConnectQos *connectQos = createQuelvarQos(qosText.c_str());
    ConnectReturnQos *connectReturn = xa->connect(xa, connectQos, o.mode == "sub" ? onUpdate : nullptr, &ex);
    freeQuelvarQos(connectQos);
    if (connectReturn == nullptr) {
        std::fprintf(stderr, "quelvar-chaos-client %s: first login failed: %s %s\n", o.id.c_str(),
                     ex.errorCode, ex.message);
        freeQuelvarAccess(xa);
        return 3;
    }
    recordSecret(secretSessionId(connectReturn->returnQos));
    freeQuelvarReturnQos(connectReturn);

    long ok = 0, queued = 0, failed = 0, subscribeFailures = 0;
    bool drained = false;
    long long benchMicros = 0;
    if (o.mode == "sub") {
        std::vector<std::string> topics;
        for (size_t p = 0; p <= o.topics.size();) {
            size_t c = o.topics.find(',', p);
            if (c == std::string::npos) c = o.topics.size();
            if (c > p) topics.push_back(o.topics.substr(p, c - p));
            p = c + 1;
        }
        long subscribedEpoch = 0;
        while (!stopRequested && monoMicros() < hardStop) {
            long epoch = loginEpoch;
            if (epoch != subscribedEpoch && isLoggedIn()) {
                bool all = true;
                for (const std::string &t : topics) {
                    std::string key = "<key oid='" + t + "'/>";
                    SubscribeKey *k = createQuelvarKey(key.c_str());
                    SubscribeQos *q = createQuelvarQos("<qos><initialUpdate>false</initialUpdate></qos>");
                    SubscribeReturnQos *r = xa->subscribe(xa, k, q, &ex);
                    freeQuelvarKey(k);
                    freeQuelvarQos(q);
                    if (r == nullptr) all = false;
                    freeQuelvarReturnQos(r);
                    if (!all) break;
                }
                // A session that ended while subscribing is subscribed anew after the next login.
                if (all && loginEpoch == epoch) {
                    subscribedEpoch = epoch;
                    std::lock_guard<std::mutex> lock(stateMutex);
                    std::fprintf(stateFile, "SUBSCRIBED %ld %lld\n", epoch, wallMicros());
                    std::fflush(stateFile);
                } else if (!all) {
                    ++subscribeFailures;
                }
            }
            sleepMillis(20);
        }
    } else {
        std::string key = "<key oid='" + o.topic + "'/>";
        const long long benchEnd = startMono + o.benchSeconds * 1000000LL;
        const long long benchStart = monoMicros();
        // After the stop the load goes on until a publish is sent directly again: the offline queue
        // hands new publishes to the broker only once its backlog is through, so that one proves it
        // empty. Bounded by --drain-seconds.
        long long drainEnd = 0;
        for (long seq = 1; monoMicros() < hardStop; ++seq) {
            if (o.mode == "bench" && monoMicros() >= benchEnd) break;
            if (stopRequested && o.mode == "apub") {
                break;  // the flush below waits for what is in flight
            } else if (stopRequested && o.mode == "pub") {
                if (drainEnd == 0) drainEnd = monoMicros() + o.drainSeconds * 1000000LL;
                if (monoMicros() >= drainEnd) break;
            } else if (stopRequested) {
                break;
            }
            char content[96];
            std::snprintf(content, sizeof(content), "%s %ld", o.id.c_str(), seq);
            MsgUnit mu;
            std::memset(&mu, 0, sizeof(mu));
            mu.key = const_cast<char *>(key.c_str());
            mu.content = content;
            mu.contentLen = std::strlen(content);
            mu.qos = const_cast<char *>("<qos/>");
            const long long t0 = wallMicros();
            const long long m0 = monoMicros();
            if (o.mode == "apub" || (o.mode == "bench" && o.async)) {
                // The message is copied by the call: the stack buffer may go at once.
                AsyncCall *call = new AsyncCall{seq, t0, m0};
                if (!xa->publishAsync(xa, &mu, onAsyncDone, call, &ex)) {
                    delete call;
                    ++asyncFailed;
                    recordCall(seq, t0, monoMicros() - m0, "fail",
                               ex.errorCode[0] != '\0' ? ex.errorCode : "?");
                }
                if (o.intervalMs > 0 && o.mode != "bench") sleepMillis(o.intervalMs);
                continue;
            }
            PublishReturnQos *r = xa->publish(xa, &mu, &ex);
            const long long dur = monoMicros() - m0;
            const char *result = "fail";
            if (r != nullptr) {
                bool isQueued = r->returnQos != nullptr && strcasestr(r->returnQos, "queued") != nullptr;
                result = isQueued ? "queued" : "ok";
                ++(isQueued ? queued : ok);
            } else {
                ++failed;
            }
            freeQuelvarReturnQos(r);
            recordCall(seq, t0, dur, result,
                       r != nullptr ? "-" : (ex.errorCode[0] != '\0' ? ex.errorCode : "?"));
            if (drainEnd != 0 && std::strcmp(result, "ok") == 0) break;
            // A failed publish returns at once while polling; pace the retries like the load.
            if (o.intervalMs > 0 && o.mode != "bench") sleepMillis(o.intervalMs);
        }
        if (o.mode == "apub" || o.async) {
            // Every message in flight gets its answer (or its time-out) before the logout.
            drained = xa->flush(xa, o.mode == "bench" ? 60000 : o.drainSeconds * 1000, &ex);
            ok += asyncOk;
            failed += asyncFailed;
        }
        benchMicros = monoMicros() - benchStart;
        if (o.mode == "pub") drained = drainEnd != 0 && monoMicros() < drainEnd;
    }

    bool loggedOut = false;
    if (isLoggedIn()) loggedOut = xa->disconnect(xa, nullptr, &ex);
    freeQuelvarAccess(xa);
    int fdsAfter = 0, threadsAfter = 0;
    {
        // The record files are closed before the count so that they do not count as growth.
        std::lock_guard<std::mutex> lock(recordMutex);
        if (recordFile != nullptr) std::fclose(recordFile);
        recordFile = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (stateFile != nullptr) std::fclose(stateFile);
        stateFile = nullptr;
    }
    countAfter(fdsBefore, threadsBefore, &fdsAfter, &threadsAfter);

    FILE *sum = o.mode == "bench" ? stdout : std::fopen(summaryPath.c_str(), "w");
    if (sum == nullptr) return 1;
    const char *rt = "?";
    for (size_t i = 1; i + 1 < o.settings.size(); ++i) {
        if (std::strcmp(o.settings[i], "-dispatch/connection/plugin/socket/responseTimeout") == 0)
            rt = o.settings[i + 1];
    }
    std::fprintf(sum, "id %s\nmode %s\nresponseTimeoutMs %s\n", o.id.c_str(), o.mode.c_str(), rt);
    std::fprintf(sum, "ok %ld\nqueued %ld\nfailed %ld\nreceived %ld\nsubscribeFailures %ld\n", ok, queued,
                 failed, received.load(), subscribeFailures);
    if (o.mode == "pub" || o.mode == "apub") std::fprintf(sum, "drained %d\n", drained ? 1 : 0);
    std::fprintf(sum, "loggedOut %d\nfdsBefore %d\nfdsAfter %d\nthreadsBefore %d\nthreadsAfter %d\n",
                 loggedOut ? 1 : 0, fdsBefore, fdsAfter, threadsBefore, threadsAfter);
    if (o.mode == "bench")
        std::fprintf(sum, "benchSeconds %.3f\nbenchRate %.1f\n", benchMicros / 1e6,
                     benchMicros > 0 ? ok * 1e6 / static_cast<double>(benchMicros) : 0.0);
    if (sum != stdout) std::fclose(sum);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return run(o);
}
