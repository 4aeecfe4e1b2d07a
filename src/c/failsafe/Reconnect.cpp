// SPDX-License-Identifier: Apache-2.0
/*
 * Reconnect.cpp: building and logging in client objects for the fail-safe client, the list of
 * brokers and the settings read at creation and at every initialize.
 * The threading rules of the object are in FailsafeInternal.h.
 */
#include "failsafe/FailsafeInternal.h"

#include "util/XmlUtil.h"

#include <cstdarg>
#include <string>

namespace qvfailsafe {

// The settings read at every initialize: the setting, then the connect QoS's <address> attribute.
void readConnectionSettings(QuelvarAccess *xa, const char *connectQos) {
    Properties *p = xa->props;
    long pingInterval = p->getLong(p, "dispatch/connection/pingInterval", kDefaultPingInterval);
    long retries = p->getLong(p, "dispatch/connection/retries", kDefaultRetries);
    long delay = p->getLong(p, "dispatch/connection/delay", kDefaultDelay);
    pingInterval = quelvarExtractAttributeLong(connectQos, "address", "pingInterval", pingInterval);
    retries = quelvarExtractAttributeLong(connectQos, "address", "retries", retries);
    delay = quelvarExtractAttributeLong(connectQos, "address", "delay", delay);
    // Default delayMax = delay and delayJitter 0: the poll delay stays fixed.
    long delayMax = p->getLong(p, "dispatch/connection/delayMax", delay);
    if (delayMax < delay) delayMax = delay;
    double jitter = p->getDouble(p, "dispatch/connection/delayJitter", 0.0);
    if (!(jitter > 0.0)) jitter = 0.0;  // also NaN
    if (jitter > 1.0) jitter = 1.0;
    Internal &g = *xa->internalP;
    std::lock_guard<std::mutex> lk(g.stateMutex);
    xa->pingInterval = pingInterval;
    xa->retries = retries;
    xa->delay = delay;
    g.delayMax = delayMax;
    g.delayJitter = jitter;
    if (g.currentDelay <= 0) g.currentDelay = delay;
}

// Runs the application's update function on a client object's thread; see finish().
bool deliverUpdate(MsgUnitArr *msgUnitArr, void *userData, QuelvarException *exception) {
    QuelvarAccessUnparsed *c = static_cast<QuelvarAccessUnparsed *>(userData);
    const UpdateFp fp = routeUpdate(static_cast<QuelvarAccess *>(c->userObject), msgUnitArr,
                                    reinterpret_cast<UpdateFp>(c->userFp));
    if (fp == nullptr) return false;
    struct Depth {
        Depth() { ++tlsUpdateDepth; }
        ~Depth() { --tlsUpdateDepth; }
    } depth;
    return fp(msgUnitArr, userData, exception);
}

// The logging function of every client object: its lines, broker texts included, pass the
// fail-safe object's secret mask on their way to the application's logging function (read at
// each line, so that a function set after the creation is used too).
void maskingLog(void *logUserP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *location,
                const char *fmt, ...) {
    QuelvarAccess *xa = static_cast<QuelvarAccess *>(logUserP);
    QuelvarLogging log = xa->log;
    if (log == nullptr || fmt == nullptr) return;
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    try {
        text = xa->internalP->secrets.apply(qvengine::formatLineV(fmt, ap));
    } catch (...) {
        va_end(ap);
        return;  // no memory for the line: it is dropped
    }
    va_end(ap);
    log(xa->logUserP, currLevel, level, location, "%s", text.c_str());
}

/*
 * A new client object, made from the caller's argument vector; with a list of brokers, the one
 * broker to reach goes in front (the first setting of a name wins). Null when memory runs out.
 */
ClientRef makeClient(QuelvarAccess *xa, UpdateFp clientUpdateFp, const std::string &broker) {
    std::vector<std::string> args;
    if (!broker.empty()) {
        args.push_back(xa->argc > 0 && xa->argv != nullptr && xa->argv[0] != nullptr ? xa->argv[0]
                                                                                     : "QuelvarAccess");
        args.push_back("-dispatch/connection/servers");
        args.push_back(broker);
        for (int i = 1; i < xa->argc && xa->argv != nullptr; ++i)
            args.push_back(xa->argv[i] != nullptr ? xa->argv[i] : "");
    }
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    // The texts do not move when the vector is moved into the object, so argv stays valid.
    QuelvarAccessUnparsed *raw = broker.empty()
                                     ? getQuelvarAccessUnparsed(xa->argc, xa->argv)
                                     : getQuelvarAccessUnparsed(static_cast<int>(argv.size()), argv.data());
    if (raw == nullptr) return ClientRef();
    qvengine::useAccessStatistics(raw, xa->internalP->stats);
    ClientRef client;
    try {
        client = std::make_shared<ClientObject>(raw, std::move(args), broker);
        client->argv = std::move(argv);
    } catch (...) {
        freeQuelvarAccessUnparsed(raw);
        throw;
    }
    raw->log = maskingLog;
    raw->logUserP = xa;
    raw->userObject = xa;
    raw->userFp = reinterpret_cast<QuelvarAccessGenericFp>(clientUpdateFp);
    return client;
}

void dropPending(Internal &g, const ClientRef &client) {
    std::lock_guard<std::mutex> lk(g.stateMutex);
    for (auto it = g.pending.begin(); it != g.pending.end(); ++it) {
        if (*it == client) {
            g.pending.erase(it);
            return;
        }
    }
}

/*
 * Creates and initializes a client object when none exists, then logs in with the stored
 * connect QoS. Runs inside connectGate. True when logged in. With a list of brokers, a poll
 * tries the next broker of the list; the application's connect tries them all in turn, from the
 * next one on, until one accepts the connection.
 */
bool quelvarReConnect(QuelvarAccess *xa, UpdateFp clientUpdateFp, QuelvarException *exception, Effects &eff,
                      bool fromPoll) {
    Internal &g = *xa->internalP;
    if (!checkArgs(xa, "initialize", false, exception, nullptr)) return false;
    ClientRef client;
    bool pending = false;
    bool hasQos = false;
    std::string qos;
    std::vector<qvengine::ServerAddress> servers;
    size_t start = 0;
    {
        std::lock_guard<std::mutex> lk(g.stateMutex);
        // Checked inside the gate: an application connect may have logged in since the poll began.
        if (fromPoll && xa->connnectionState != QVCONSTATE_POLLING) return false;
        client = g.client;
        if (client && xa->connnectionState == QVCONSTATE_DEAD) {
            // A kept client object of a lost connection cannot log in again: start afresh.
            eff.released.push_back(client);
            installClient(xa, g, ClientRef());
            client.reset();
        }
        if (xa->connectQos != nullptr && xa->connectQos->qos != nullptr) {
            hasQos = true;
            qos = xa->connectQos->qos;
        }
        if (!client) xa->clientsUpdateFp = clientUpdateFp;
        servers = g.servers;
        start = servers.empty() ? 0 : g.serverIndex % servers.size();
    }
    const size_t n = servers.size();
    size_t reached = start;
    if (!client) {
        const size_t tries = n == 0 || fromPoll ? 1 : n;
        for (size_t k = 0; k < tries; ++k) {
            reached = n == 0 ? 0 : (start + k) % n;
            const std::string broker = n == 0 ? std::string() : servers[reached].text();
            client = makeClient(xa, clientUpdateFp, broker);
            if (!client) {
                setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                         "[%.100s:%d] Creating QuelvarAccessUnparsed failed", __FILE__, __LINE__);
                if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, exception->message);
                return false;
            }
            pending = true;
            {
                std::lock_guard<std::mutex> lk(g.stateMutex);
                g.pending.push_back(client);
            }
            if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "Created QuelvarAccessUnparsed");
            readConnectionSettings(xa, hasQos ? qos.c_str() : nullptr);
            QuelvarAccessUnparsed *raw = client->xa;
            if (g.shutdown.load()) {
                setError(exception, QUELVAR_ERR_NO_CONNECTION,
                         "[%.100s:%d] Not connected to quelvar, freeQuelvarAccess() is in progress", __FILE__,
                         __LINE__);
            } else {
                raw->initialize(raw, clientUpdateFp != nullptr ? deliverUpdate : nullptr, exception);
            }
            client->initialized();
            const bool failed = isError(exception);
            if (n > 0) {
                std::lock_guard<std::mutex> lk(g.stateMutex);
                g.serverIndex = failed ? (reached + 1) % n : reached;
            }
            if (failed && k + 1 < tries && !g.shutdown.load()) {
                logText(xa, QUELVAR_LOG_INFO,
                        formatText("Broker %s of -dispatch/connection/servers did not answer (%s), trying %s",
                                   broker.c_str(), exception->errorCode,
                                   servers[(reached + 1) % n].text().c_str()));
                dropPending(g, client);
                eff.released.push_back(std::move(client));
                initializeQuelvarException(exception);
                continue;
            }
            if (!checkPost(xa, "initialize", client, pending, exception, eff)) {
                dropPending(g, client);
                eff.released.push_back(std::move(client));
                return false;
            }
            if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "initialize() successful");
            break;
        }
    }
    char *response = nullptr;
    if (client->isInterrupted() || g.shutdown.load()) {
        setError(exception, QUELVAR_ERR_NO_CONNECTION,
                 "[%.100s:%d] Not connected to quelvar, freeQuelvarAccess() is in progress", __FILE__,
                 __LINE__);
    } else {
        if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "Invoking connect()");
        response = client->xa->connect(client->xa, hasQos ? qos.c_str() : nullptr,
                                       clientUpdateFp != nullptr ? deliverUpdate : nullptr, exception);
    }
    if (pending && n > 0 && isError(exception)) {
        // The broker took the connection but not the login: the next attempt goes elsewhere.
        std::lock_guard<std::mutex> lk(g.stateMutex);
        g.serverIndex = (reached + 1) % n;
    }
    QuelvarException report;
    initializeQuelvarException(&report);
    if (response != nullptr && !isError(exception) && pending && g.resubscribe) {
        bool afterLoss;
        {
            std::lock_guard<std::mutex> lk(g.stateMutex);
            afterLoss = g.lostLogin;
        }
        // On the new connection before it is installed: no other call and no listener sees it
        // until the subscriptions are back.
        if (afterLoss) replaySubscriptions(xa, client->xa, exception, &report);
    }
    const bool ok = checkPost(xa, "connect", client, pending, exception, eff, response, &report);
    if (pending) dropPending(g, client);
    eff.released.push_back(std::move(client));
    return ok;
}

bool sameServers(const std::vector<qvengine::ServerAddress> &a,
                 const std::vector<qvengine::ServerAddress> &b) {
    return a == b;
}

/*
 * Takes the list of brokers in effect for a connect: the "servers" attribute of the QoS's first
 * <address>, else the setting. A bad list is a configuration error before any connection is
 * tried. False with the error filled.
 */
bool useServers(QuelvarAccess *xa, const char *connectQos, QuelvarException *exception) {
    Internal &g = *xa->internalP;
    if (!g.offlineError.empty()) {
        setError(exception, QUELVAR_ERR_CONFIGURATION, "%s", g.offlineError.c_str());
        return false;
    }
    std::vector<qvengine::ServerAddress> list;
    char *attr =
        connectQos != nullptr ? quelvarExtractAttributeValue(connectQos, "address", "servers") : nullptr;
    if (attr != nullptr) {
        std::string error;
        const bool ok = qvengine::parseServerList(attr, &list, &error);
        free(attr);
        if (!ok) {
            setError(exception, QUELVAR_ERR_CONFIGURATION,
                     "[%.100s:%d] The servers attribute of the connect QoS's <address> is refused: %s",
                     __FILE__, __LINE__, error.c_str());
            return false;
        }
    } else if (!g.settingsError.empty()) {
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] -dispatch/connection/servers is refused: %s", __FILE__, __LINE__,
                 g.settingsError.c_str());
        return false;
    } else {
        list = g.settingsServers;
    }
    std::lock_guard<std::mutex> lk(g.stateMutex);
    if (!sameServers(list, g.servers)) {
        g.servers = std::move(list);
        g.serverIndexChosen = false;
    }
    if (!g.serverIndexChosen && !g.servers.empty()) {
        g.serverIndex = 0;
        if (g.serversRandomize) {
            std::uniform_int_distribution<size_t> pick(0, g.servers.size() - 1);
            g.serverIndex = pick(g.random);
        }
        g.serverIndexChosen = true;
    }
    return true;
}

// Waits for a reconnect in progress at most the response time-out.
bool enterForConnect(Internal &g, QuelvarException *exception) {
    if (g.connectGate.enter(g.responseTimeout)) return true;
    setError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
             "[%.100s:%d] connect() waited %ld millis for the reconnect in progress, giving up", __FILE__,
             __LINE__, g.responseTimeout);
    return false;
}

/*
 * The settings read once at creation: connect time-out, list of brokers, offline queue. A bad list
 * or a queue that cannot be opened is kept as the configuration error of every connect. False
 * only when memory runs out.
 */
bool configureExtras(QuelvarAccess *xa) {
    Internal &g = *xa->internalP;
    Properties *p = xa->props;
    try {
        const long shortTimeout = p->getLong(p, "plugin/socket/connectTimeout", kDefaultConnectTimeout);
        g.connectTimeout = p->getLong(p, "dispatch/connection/plugin/socket/connectTimeout", shortTimeout);
        std::random_device seed;
        g.random.seed((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ reinterpret_cast<uintptr_t>(xa));
        if (!qvengine::parseServerList(p->getString(p, "dispatch/connection/servers", nullptr),
                                       &g.settingsServers, &g.settingsError)) {
            logText(xa, QUELVAR_LOG_ERROR,
                    formatText("-dispatch/connection/servers is refused: %s", g.settingsError.c_str()));
        }
        g.serversRandomize = p->getBool(p, "dispatch/connection/serversRandomize", false);
        g.resubscribe = p->getBool(p, "dispatch/connection/resubscribe", false);
        const bool shortMulti = p->getBool(p, "plugin/socket/multiThreaded", true);
        g.updatesOnOwnThreads = p->getBool(p, "dispatch/callback/plugin/socket/multiThreaded", shortMulti);
        const char *path = p->getString(p, "dispatch/connection/offlineQueue", nullptr);
        if (path != nullptr && path[0] != '\0') {
            const long maxEntries =
                p->getLong(p, "dispatch/connection/offlineQueueMaxEntries", kDefaultOfflineMaxEntries);
            const int64_t maxBytes =
                p->getInt64(p, "dispatch/connection/offlineQueueMaxBytes", kDefaultOfflineMaxBytes);
            QuelvarException ex;
            initializeQuelvarException(&ex);
            if (maxEntries <= 0 || maxEntries > INT32_MAX || maxBytes <= 0) {
                g.offlineError = formatText(
                    "[%.100s:%d] -dispatch/connection/offlineQueueMaxEntries and ...MaxBytes must be above 0",
                    __FILE__, __LINE__);
            } else {
                g.offline =
                    qvfailsafe::OfflineQueue::open(path, static_cast<int32_t>(maxEntries), maxBytes, &ex);
                if (!g.offline) g.offlineError = ex.message;
            }
            if (!g.offlineError.empty()) logText(xa, QUELVAR_LOG_ERROR, g.offlineError);
        }
    } catch (const std::bad_alloc &) {
        return false;
    } catch (...) {
        g.offlineError = "Opening -dispatch/connection/offlineQueue failed unexpectedly";
    }
    return true;
}

}  // namespace qvfailsafe
