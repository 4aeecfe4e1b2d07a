// SPDX-License-Identifier: Apache-2.0
// quelvar subscribe: prints updates as they arrive and keeps the subscription across broker
// restarts (the fail-safe client logs in again; the subscription is then made again here, since a
// new session starts without subscriptions).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "Cli.h"

namespace qvcli {

namespace {

// Shared with the update function, which may run on library threads until the process ends, so it
// lives in static storage rather than on the command's stack.
struct Subscription {
    std::mutex mutex;              // serialises the output lines and guards received
    long received = 0;             // guarded by mutex
    std::atomic<long> shown{0};    // copy of received, for the progress line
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
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), results());
            ++sub.received;
        }
        std::fflush(results());
        sub.shown.store(sub.received);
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

int runSubscribe(const CommandInfo &info, int argc, char **argv) {
    Args args(info, argc, argv);
    if (args.help()) return showHelp(info);
    std::string key = keyFromArgs(args, true);
    long count = args.getLong("count", 0, 1, 1000000000L);
    double timeout = args.getDouble("timeout", 0, 0, 1e9);
    std::string qos = args.get("qos", "<qos/>");
    gSubscription.limit = count;
    gSubscription.format = formatFromArgs(args);

    Settings settings(args);
    // The stand-in broker forgets subscriptions on a restart: the library makes them again
    // before the new login is reported.
    settings.setDefault("dispatch/connection/resubscribe", "true");
    Session session("subscribe", settings);
    if (!session.connect(onUpdate)) return kExitError;
    if (!subscribe(session, key, qos)) return kExitError;
    session.reportStateChanges(true);

    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    Progress progress(args, "subscribe", count, isatty(fileno(results())) != 0);
    int handledReconnects = session.reconnects();
    int status = kExitOk;
    long errors = 0;
    while (stopSignal() == 0) {
        if (gSubscription.reachedLimit.load()) break;
        if (timeout > 0 && Clock::now() >= deadline) {
            if (count > 0) {
                progress.clear();
                char text[160];
                std::snprintf(text, sizeof text, "timed out after %g s with %ld of %ld updates", timeout,
                              gSubscription.shown.load(), count);
                printError("subscribe", text);
                status = kExitError;
                ++errors;
            }
            break;
        }
        int reconnects = session.reconnects();
        if (reconnects != handledReconnects) {
            handledReconnects = reconnects;
            progress.clear();
            // With resubscribe on, the library has subscribed again before it reported the login;
            // without it (switched off on the command line) that is left to the broker.
            const std::string refused = session.lastLoginError();
            const std::string resubscribe = settings.lookup("dispatch/connection/resubscribe", "false");
            if (resubscribe == "false" || resubscribe == "FALSE" || resubscribe == "0") {
                // Nothing to say: the broker keeps the session or the user chose so.
            } else if (refused.empty()) {
                printError("subscribe", "subscribed again to " + key);
            } else {
                printError("subscribe", "could not subscribe again to " + key + " (" + refused + ")");
                ++errors;
            }
        }
        progress.update(gSubscription.shown.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gSubscription.closed.store(true);
    long received;
    {
        std::lock_guard<std::mutex> lock(gSubscription.mutex);
        received = gSubscription.received;
    }
    progress.clear();
    printSummary("subscribe", "update", received, count,
                 std::chrono::duration<double>(Clock::now() - start).count(), errors);
    return status;
}

}  // namespace

CommandInfo subscribeCommand() {
    return {
        "subscribe",
        "--oid OID [--count N] [--timeout S] [--format text|json | --raw] [options]",
        "print updates as they arrive",
        "Subscribes to a topic and prints each update as it arrives, one line per update (formats as for\n"
        "quelvar get). Survives a restart of the broker: the state changes of the connection are printed\n"
        "on standard error, and the topic is subscribed again once the client is logged in again. Ends\n"
        "with a summary line on standard error. SIGTERM ends it with exit status 0, Ctrl-C with 130.",
        {{nullptr,
          {{"oid", '\0', "OID", "topic"},
           {"key", '\0', "XML", "a complete key instead of --oid"},
           {"count", '\0', "N", "exit after N updates (default: run until stopped)"},
           {"timeout", '\0', "S",
            "exit after S seconds (decimals allowed); with --count, reaching it before N updates is an "
            "error (exit status 1)"},
           {"format", '\0', "FORMAT", "text (default) or json", Complete::Words, "text json"},
           {"raw", '\0', nullptr, "print only the content of each update, one per line"},
           {"qos", '\0', "XML", "subscribe QoS (default <qos/>: the topic's current message comes first)"},
           progressOption()}}},
        true,
        runSubscribe};
}

}  // namespace qvcli
