// quelvar subscribe: prints updates as they arrive and keeps the subscription across broker
// restarts (the fail-safe client logs in again; the subscription is then made again here, since a
// new session starts without subscriptions).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "Cli.h"

namespace qvcli {

namespace {

const char kSubscribeUsage[] =
    "Usage: quelvar subscribe --oid OID [--count N] [--timeout S] [--format text|json] [-SETTING VALUE ...]\n"
    "Subscribes to a topic and prints each update as it arrives, one line per update (formats as for\n"
    "quelvar get). Survives a restart of the broker: the state changes of the connection are printed\n"
    "on standard error, and the topic is subscribed again once the client is logged in again.\n"
    "  --oid OID          topic (or --key XML)\n"
    "  --count N          exit after N updates (default: run until stopped)\n"
    "  --timeout S        exit after S seconds (decimals allowed); with --count, reaching the time-out\n"
    "                     before N updates is an error (exit status 1)\n"
    "  --format FORMAT    text (default) or json\n"
    "  --qos XML          subscribe QoS (default <qos/>: the topic's current message comes first)\n"
    "SIGINT and SIGTERM end the command with exit status 0.\n";

// Shared with the update function, which may run on library threads until the process ends, so it
// lives in static storage rather than on the command's stack.
struct Subscription {
    std::mutex mutex;              // serialises the output lines and guards received
    long received = 0;             // guarded by mutex
    long limit = 0;                // 0: no limit; written before the first login
    Format format = Format::Text;  // written before the first login
    std::atomic<bool> reachedLimit{false};
    std::atomic<bool> closed{false};  // set before the client is freed: later updates print nothing
};
Subscription gSubscription;

bool onUpdate(MsgUnitArr *msgUnitArr, void *, QuelvarException *) {
    Subscription &sub = gSubscription;
    if (msgUnitArr == nullptr || sub.closed.load()) return true;
    try {
        std::lock_guard<std::mutex> lock(sub.mutex);
        for (size_t i = 0; i < msgUnitArr->len; ++i) {
            if (sub.limit > 0 && sub.received >= sub.limit) break;
            std::string line = formatMessage(msgUnitArr->msgUnitArr[i], sub.format);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            ++sub.received;
        }
        std::fflush(stdout);
        if (sub.limit > 0 && sub.received >= sub.limit) sub.reachedLimit.store(true);
    } catch (...) {
        // Nothing may leave a callback of the library; the update is still acknowledged.
    }
    return true;
}

bool subscribe(Session &session, const std::string &key, const std::string &qos) {
    Key *k = createQuelvarKey(key.c_str());
    Qos *q = createQuelvarQos(qos.c_str());
    if (k == nullptr || q == nullptr) {
        freeQuelvarKey(k);
        freeQuelvarQos(q);
        throw std::bad_alloc();
    }
    QuelvarException ex;
    initializeQuelvarException(&ex);
    SubscribeReturnQos *ret = session.xa()->subscribe(session.xa(), k, q, &ex);
    freeQuelvarKey(k);
    freeQuelvarQos(q);
    if (ret == nullptr) {
        printError("subscribe", ex);
        return false;
    }
    freeQuelvarReturnQos(ret);
    return true;
}

}  // namespace

int runSubscribe(int argc, char **argv) {
    Args args(
        "subscribe",
        {{"oid", true}, {"key", true}, {"count", true}, {"timeout", true}, {"format", true}, {"qos", true}},
        argc, argv);
    if (args.help()) return showHelp(kSubscribeUsage);
    std::string key = keyFromArgs(args, true);
    long count = args.getLong("count", 0, 1, 1000000000L);
    double timeout = args.getDouble("timeout", 0, 0, 1e9);
    std::string qos = args.get("qos", "<qos/>");
    gSubscription.limit = count;
    gSubscription.format = formatFromArgs(args);

    // Signals are taken by sigtimedwait below; the library's threads, started later, inherit the
    // blocked mask, so a signal can only arrive here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Settings settings(args);
    Session session("subscribe", settings);
    if (!session.connect(onUpdate)) return kExitError;
    if (!subscribe(session, key, qos)) return kExitError;
    session.reportStateChanges(true);

    using Clock = std::chrono::steady_clock;
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    int handledReconnects = session.reconnects();
    int status = kExitOk;
    for (;;) {
        if (gSubscription.reachedLimit.load()) break;
        if (timeout > 0 && Clock::now() >= deadline) {
            long received;
            {
                std::lock_guard<std::mutex> lock(gSubscription.mutex);
                received = gSubscription.received;
            }
            if (count > 0) {
                char text[160];
                std::snprintf(text, sizeof text, "timed out after %g s with %ld of %ld updates", timeout,
                              received, count);
                printError("subscribe", text);
                status = kExitError;
            }
            break;
        }
        int reconnects = session.reconnects();
        if (reconnects != handledReconnects) {
            handledReconnects = reconnects;
            // On failure the client is polling again; the next login brings us back here.
            if (subscribe(session, key, qos)) printError("subscribe", "subscribed again to " + key);
        }
        struct timespec wait = {0, 20 * 1000 * 1000};
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0) break;
    }
    gSubscription.closed.store(true);
    return status;
}

}  // namespace qvcli
