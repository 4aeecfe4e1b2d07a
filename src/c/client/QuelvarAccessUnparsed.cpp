// SPDX-License-Identifier: Apache-2.0
// QuelvarAccessUnparsed.cpp: the full client: one connection and one callback server over one
// socket, blocking calls that wait for the callback thread's hand-over, and update delivery to
// the application. This module holds the object's lifetime, its operations and its shutdown; the
// others are named in AccessInternal.h, with the lifetime and descriptor rules.

#include "client/AccessInternal.h"
#include "client/ConnectQos.h"

namespace qvaccess {

// Writes one finished line through the application's logging function, unless the free has
// switched it off.
void emitLine(Access *xa, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *location,
              const std::string &text) {
    Internal *in = xa->internalP;
    QuelvarLogging fn = xa->log;
    void *fnUserP = xa->logUserP;
    if (fn == nullptr) return;  // the application switched logging off
    bool counted = false;
    {
        std::lock_guard<std::mutex> lock(in->logMutex);
        if (!in->logOff) {
            ++in->logCalls;
            counted = true;
        } else if (fn != quelvarDefaultLogging) {
            // The application's logging may be gone once free has returned; its lines are not
            // printed on standard output either, which belongs to the application.
            return;
        }
    }
    // The count is given back however the function leaves, an exception included: the free
    // waits for it to drop.
    struct CountedCall {
        Internal *in;
        ~CountedCall() {
            if (in == nullptr) return;
            std::lock_guard<std::mutex> lock(in->logMutex);
            --in->logCalls;
            in->logIdle.notify_all();
        }
    } call{counted ? in : nullptr};
    fn(fnUserP, currLevel, level, location, "%s", text.c_str());
}

void gatedLog(void *userP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *location,
              const char *fmt, ...) {
    Access *xa = static_cast<Access *>(userP);
    try {
        va_list ap;
        va_start(ap, fmt);
        std::string text;
        try {
            text = xa->internalP->secrets.apply(qvengine::formatLineV(fmt, ap));
        } catch (...) {
            va_end(ap);
            throw;
        }
        va_end(ap);
        // A thread that holds the reader role writes its lines once it has given the role up (the
        // thread keeps its reference to the object until then).
        if (qvengine::deferringLines()) {
            qvengine::deferLine([xa, currLevel, level, location, kept = std::move(text)] {
                emitLine(xa, currLevel, level, location, kept);
            });
            return;
        }
        emitLine(xa, currLevel, level, location, text);
    } catch (...) {
        // A line that cannot be built, or that the application's function fails on, is dropped.
    }
}

// From now on no line reaches the application's logging function; returns once the calls under
// way have ended.
void switchOffApplicationLog(Access *xa) {
    Internal *in = xa->internalP;
    std::unique_lock<std::mutex> lock(in->logMutex);
    in->logOff = true;
    in->logIdle.wait(lock, [in] { return in->logCalls == 0; });
}

// ---- Lifetime ----

void destroy(Access *xa);

void retain(Access *xa) {
    xa->internalP->refs.fetch_add(1);
}

void release(Access *xa) {
    if (xa->internalP->refs.fetch_sub(1) == 1) destroy(xa);
}

void dropChannels(Internal *in) {
    in->tcp.reset();
    in->udp.reset();
    in->connTcpFd = in->connUdpFd = -1;
}

// Runs once, on the thread that drops the last reference; no other thread uses the object then.
void destroy(Access *xa) {
    Internal *in = xa->internalP;
    if (xa->connectionP != nullptr) freeQuelvarConnectionUnparsed(&xa->connectionP);
    if (xa->callbackP != nullptr) {
        CallbackServerUnparsed *cb = xa->callbackP;
        freeCallbackServerUnparsed(&cb);
        xa->callbackP = nullptr;
    }
    dropChannels(in);
    qvdelivery::freeUpdateDelivery(in->delivery);
    in->delivery = nullptr;
    freeProperties(xa->props);
    xa->props = nullptr;
    int rc = pthread_mutex_destroy(&xa->writenMutex);
    if (rc != 0)
        XA_LOG(xa, QUELVAR_LOG_WARN, "pthread_mutex_destroy(writenMutex) returned %d, we ignore it", rc);
    rc = pthread_mutex_destroy(&xa->readnMutex);
    if (rc != 0)
        XA_LOG(xa, QUELVAR_LOG_WARN, "pthread_mutex_destroy(readnMutex) returned %d, we ignore it", rc);
    delete in;
    std::free(xa);
    gLiveObjects.fetch_sub(1);
}

// ---- Argument check ----

bool checkArgs(Access *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception);
bool isConnectedImpl(Access *xa);

bool checkArgs(Access *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception) {
    if (xa == nullptr) {
        StackTrace st;
        if (exception == nullptr) {
            std::printf("[%s:%d] Please provide a valid QuelvarAccessUnparsed pointer to %s() %s\n", __FILE__,
                        __LINE__, methodName, st.str());
        } else {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] Please provide a valid QuelvarAccessUnparsed pointer to %.16s() %s",
                     __FILE__, __LINE__, methodName, st.str());
        }
        return false;
    }
    if (exception == nullptr) {
        StackTrace st;
        XA_LOG(xa, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception pointer to %s() %s", __FILE__,
               __LINE__, methodName, st.str());
        return false;
    }
    if (isShutdownNow(xa) || (checkIsConnected && !isConnectedImpl(xa))) {
        StackTrace st;
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] Not connected to quelvar, %s() failed %s",
                 __FILE__, __LINE__, methodName, st.str());
        XA_LOG(xa, QUELVAR_LOG_WARN, "%s", exception->message);
        return false;
    }
    initializeQuelvarException(exception);
    return true;
}

bool isConnectedImpl(Access *xa) {
    if (xa == nullptr || isShutdownNow(xa) || xa->connectionP == nullptr) return false;
    if (xa->internalP->peerClosed.load()) return false;
    // The callback server gives the socket up when the broker's stream cannot be read on (its end,
    // or a frame that contradicts its own length): no answer can arrive any more.
    CallbackServerUnparsed *cb = xa->callbackP;
    if (cb != nullptr && xa->internalP->callbackThreadStarted.load() && !cb->isListening(cb)) return false;
    return xa->connectionP->isConnected(xa->connectionP);
}

// ---- Operations ----

void setOutOfMemory(QuelvarException *exception, const char *methodName) {
    setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] Out of memory in %s()", __FILE__, __LINE__,
             methodName);
}

// Runs body after the argument check, with the object kept alive and no exception escaping.
template <typename R, typename Body>
R guarded(Access *xa, const char *methodName, bool checkIsConnected, QuelvarException *exception, R failed,
          Body &&body) {
    CallGuard guard(xa);
    try {
        if (!checkArgs(xa, methodName, checkIsConnected, exception)) return failed;
        return body();
    } catch (const std::bad_alloc &) {
        setOutOfMemory(exception, methodName);
    } catch (...) {
        setError(exception, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Unexpected failure in %s()", __FILE__,
                 __LINE__, methodName);
    }
    return failed;
}

bool quelvarInitialize(Access *xa, UpdateFp clientUpdateFp, QuelvarException *exception) {
    CallGuard guard(xa);
    try {
        return initializeImpl(xa, clientUpdateFp, exception);
    } catch (const std::bad_alloc &) {
        setOutOfMemory(exception, "initialize");
    } catch (...) {
        setError(exception, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Unexpected failure in initialize()", __FILE__,
                 __LINE__);
    }
    return false;
}

char *quelvarConnect(Access *xa, const char *qos, UpdateFp clientUpdateFp, QuelvarException *exception) {
    return guarded<char *>(xa, "connect", false, exception, nullptr, [&]() -> char * {
        if (qos == nullptr) {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                     "[%.100s:%d] Please provide valid argument 'qos' to connect()", __FILE__, __LINE__);
            XA_TRACE(xa, "%s", exception->message);
            return nullptr;
        }
        if (!initializeImpl(xa, clientUpdateFp, exception)) return nullptr;
        Internal *in = xa->internalP;
        XA_TRACE(xa, "Invoking connect()");

        std::string sent(qos);
        qvclient::openEmptyQos(sent);
        if (sent.find("<callback") == std::string::npos) {
            // Copied under the server's lock: a free or shutdown on another thread releases hostCB.
            char host[121];
            int port = 0;
            qvengine::callbackAddress(xa->callbackP, host, sizeof(host), &port);
            char section[1024];
            std::snprintf(section, sizeof(section),
                          "<queue relating='callback'>  <callback type='SOCKET' sessionId='%s'>    "
                          "socket://%s:%d  </callback></queue>",
                          "NoCallbackSessionId", host, port);
            const size_t end = sent.find("</qos>");
            if (end == std::string::npos) {
                setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                         "[%.100s:%d] Please provide valid 'qos' markup to connect()", __FILE__, __LINE__);
                XA_TRACE(xa, "%s", exception->message);
                return nullptr;
            }
            sent = sent.substr(0, end) + section + "</qos>";
        }
        XA_TRACE(xa, "Connecting with qos=%s", masked(sent.c_str()).c_str());
        // Known before the broker can quote it back in an error or a later answer.
        in->secrets.addPasswordOf(qos);
        QuelvarConnectionUnparsed *conn = xa->connectionP;
        char *ret = conn->connect(conn, sent.c_str(), exception);
        if (ret != nullptr) {
            in->secrets.add(conn->secretSessionId);
            in->loggedIn.store(true);
            XA_TRACE(xa, "Got response for connect(secretSessionId=%s)",
                     masked(conn->secretSessionId).c_str());
        }
        return ret;
    });
}

bool quelvarDisconnect(Access *xa, const char *qos, QuelvarException *exception) {
    return guarded<bool>(xa, "disconnect", true, exception, false, [&]() {
        const bool ok = xa->connectionP->disconnect(xa->connectionP, qos, exception);
        if (ok) xa->internalP->loggedIn.store(false);
        return ok;
    });
}

void countPublishes(Access *xa, uint64_t messages) {
    if (counting()) qvengine::ClientStats::add(xa->internalP->stats->publishes, messages);
}

char *quelvarPublish(Access *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    return guarded<char *>(xa, "publish", true, exception, nullptr, [&]() {
        char *ret = xa->connectionP->publish(xa->connectionP, msgUnit, exception);
        if (ret != nullptr) countPublishes(xa, 1);
        return ret;
    });
}

QosArr *quelvarPublishArr(Access *xa, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    return guarded<QosArr *>(xa, "publishArr", true, exception, nullptr, [&]() {
        QosArr *ret = xa->connectionP->publishArr(xa->connectionP, msgUnitArr, exception);
        if (ret != nullptr) countPublishes(xa, msgUnitArr->len);
        return ret;
    });
}

void quelvarPublishOneway(Access *xa, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    guarded<bool>(xa, "publishOneway", true, exception, false, [&]() {
        if (!queueOneway(xa, msgUnitArr, exception))
            xa->connectionP->publishOneway(xa->connectionP, msgUnitArr, exception);
        if (exception->errorCode[0] == '\0' && msgUnitArr != nullptr) countPublishes(xa, msgUnitArr->len);
        return true;
    });
}

char *quelvarSubscribe(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<char *>(xa, "subscribe", true, exception, nullptr, [&]() {
        return xa->connectionP->subscribe(xa->connectionP, key, qos, exception);
    });
}

QosArr *quelvarUnSubscribe(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<QosArr *>(xa, "unSubscribe", true, exception, nullptr, [&]() {
        return xa->connectionP->unSubscribe(xa->connectionP, key, qos, exception);
    });
}

QosArr *quelvarErase(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<QosArr *>(xa, "erase", true, exception, nullptr,
                             [&]() { return xa->connectionP->erase(xa->connectionP, key, qos, exception); });
}

MsgUnitArr *quelvarGet(Access *xa, const char *key, const char *qos, QuelvarException *exception) {
    return guarded<MsgUnitArr *>(xa, "get", true, exception, nullptr, [&]() {
        return xa->connectionP->get(xa->connectionP, key, qos, exception);
    });
}

char *quelvarPing(Access *xa, const char *qos, QuelvarException *exception) {
    return guarded<char *>(xa, "ping", true, exception, nullptr,
                           [&]() { return xa->connectionP->ping(xa->connectionP, qos, exception); });
}

bool quelvarPublishAsync(Access *xa, MsgUnit *msgUnit, QuelvarPublishDoneFp done, void *doneUserData,
                         QuelvarException *exception) {
    // The connection state is not asked here (the callback server's answer to that takes its lock,
    // which the answers of the stream need): a lost connection is refused by the publisher itself.
    return guarded<bool>(xa, "publishAsync", false, exception, false, [&]() {
        Internal *in = xa->internalP;
        if (!loadFlag(&xa->isInitialized) || in->peerClosed.load() || in->async == nullptr) {
            setError(exception, QUELVAR_ERR_NO_CONNECTION,
                     "[%.100s:%d] Not connected to quelvar, publishAsync() failed", __FILE__, __LINE__);
            return false;
        }
        if (msgUnit == nullptr) {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] Please provide a valid message unit to publishAsync()", __FILE__, __LINE__);
            return false;
        }
        QuelvarConnectionUnparsed *conn = xa->connectionP;
        if (conn->secretSessionId[0] == '\0') {
            setError(exception, QUELVAR_ERR_NOT_CONNECTED,
                     "[%.100s:%d] Please call connect() before invoking 'publishAsync'", __FILE__, __LINE__);
            return false;
        }
        const bool accepted =
            in->async->publish(conn->secretSessionId, msgUnit, done, doneUserData, exception);
        if (accepted) countPublishes(xa, 1);
        return accepted;
    });
}

bool quelvarFlush(Access *xa, long timeoutMillis, QuelvarException *exception) {
    return guarded<bool>(xa, "flush", false, exception, false, [&]() {
        if (!loadFlag(&xa->isInitialized)) return true;  // nothing was accepted
        return xa->internalP->async->flush(timeoutMillis, exception);
    });
}

bool quelvarIsConnected(Access *xa) {
    CallGuard guard(xa);
    return isConnectedImpl(xa);
}

const char *connectionStateOf(Access *xa) {
    const Internal *in = xa->internalP;
    if (in->initState.load() != 2 && !isShutdownNow(xa)) return "UNDEF";
    if (!isConnectedImpl(xa)) return "DEAD";
    return in->loggedIn.load() ? "LOGGEDINALIVE" : "SOCKALIVE";
}

// The asynchronous publisher exists once initialize has finished and stays until the release.
long asyncPending(Access *xa) {
    if (xa->internalP->initState.load() != 2 || xa->internalP->async == nullptr) return 0;
    return static_cast<long>(xa->internalP->async->pendingCount());
}

std::string statisticsText(Access *xa) {
    qvengine::StatsGauges gauges;
    gauges.connectionState = connectionStateOf(xa);
    gauges.inFlight = xa->internalP->waiting.load();
    gauges.updateThreadsBusy = __atomic_load_n(&xa->threadCounter, __ATOMIC_RELAXED);
    gauges.publishesAsyncPending = asyncPending(xa);
    return qvengine::statisticsJson(*xa->internalP->stats, gauges, false);
}

bool quelvarRegisterStatisticsListener(Access *xa, QuelvarAccessUnparsedStatisticsListener listener,
                                       void *userData) {
    CallGuard guard(xa);
    if (xa == nullptr || xa->internalP == nullptr || isShutdownNow(xa)) return false;
    try {
        qvengine::StatisticsTicker::Listener call;
        if (listener != nullptr)
            call = [xa, listener, userData](const char *json) { listener(xa, json, userData); };
        const bool ok = xa->internalP->ticker->setListener(std::move(call));
        if (!ok) XA_LOG(xa, QUELVAR_LOG_ERROR, "The thread of the statistics listener could not be started");
        return ok;
    } catch (...) {
        return false;
    }
}

char *quelvarStatistics(Access *xa, QuelvarException *exception) {
    return guarded<char *>(xa, "statistics", false, exception, nullptr, [&]() -> char * {
        char *text = qvengine::mallocCopy(statisticsText(xa));
        if (text == nullptr) setOutOfMemory(exception, "statistics");
        return text;
    });
}

bool callbackServerEnded(CallbackServerUnparsed *cb) {
    return loadFlag(&cb->isShutdown);
}

constexpr long kDrainMillis = 10000;

void shutdownSteps(Access *xa) {
    Internal *in = xa->internalP;
    while (in->initState.load() == 1) sleepMillis(1);  // let a running initialize finish first

    CallbackServerUnparsed *cb = xa->callbackP;
    QuelvarConnectionUnparsed *conn = xa->connectionP;
    // What publishOneway queued was handed over as sent: it goes out before the socket closes,
    // within the response time-out (at most kDrainMillis).
    if (in->async != nullptr && !in->peerClosed.load())
        in->async->writeAccepted(xa->responseTimeout > 0 && xa->responseTimeout < kDrainMillis
                                     ? xa->responseTimeout
                                     : kDrainMillis);
    if (cb != nullptr) cb->shutdown(cb);
    // A callback thread held back by a full pool must not keep the wait for it below from ending:
    // the stopped pool takes its update at once.
    qvdelivery::stopUpdateDelivery(in->delivery, 0);
    in->peerClosed.store(true);
    if (in->reader != nullptr) in->reader->stop();
    // Through the channels, which reach the broker sockets whatever happened to the connection's
    // numbers: this wakes the callback thread's blocked read in every case.
    if (in->tcp != nullptr) in->tcp->shutdown(SHUT_RDWR);
    if (in->udp != nullptr) in->udp->shutdown(SHUT_RDWR);
    // Closes the connection's descriptors once the reads and writes in progress have returned;
    // the object's channels refuse every later write.
    if (conn != nullptr) conn->shutdown(conn);
    // Every message still pending gets its done call now, with "communication.noConnection".
    if (in->async != nullptr) in->async->stop();

    if (cb != nullptr && in->callbackThreadStarted.load()) {
        const bool detach = xa->props->getBool(xa->props, "plugin/socket/detachCbThread", true);
        const pthread_t self = pthread_self();
        const bool onCallbackThread = pthread_equal(self, xa->callbackThreadId) != 0;
        if (!onCallbackThread && !callbackServerEnded(cb)) {
            const int passes = gCallbackPolls.load();
            int pass = 1;
            for (; pass <= passes && !callbackServerEnded(cb); ++pass) {
                sleepMillis(kPollMillis);
                XA_TRACE(xa,
                         "freeQuelvarAccessUnparsed(): Sleeping %d millis for callback thread to join. %d/%d",
                         kPollMillis, pass, passes);
            }
            if (!callbackServerEnded(cb))
                XA_LOG(xa, QUELVAR_LOG_ERROR,
                       "Proper shutdown of callback thread failed, it seems to block on the socket");
        }
        if (detach || onCallbackThread) {
            const int rc = pthread_detach(xa->callbackThreadId);
            if (rc != 0)
                XA_LOG(xa, QUELVAR_LOG_ERROR,
                       "[%d] Detaching callback thread 0x%lx failed with error number %d", __LINE__,
                       get_pthread_id(xa->callbackThreadId), rc);
            else
                XA_TRACE(xa, "pthread_detach(id=%ld) succeeded for callback server thread",
                         static_cast<long>(get_pthread_id(xa->callbackThreadId)));
        } else {
            const long id = static_cast<long>(get_pthread_id(xa->callbackThreadId));
            const int rc = pthread_join(xa->callbackThreadId, nullptr);
            if (rc != 0)
                XA_LOG(xa, QUELVAR_LOG_ERROR, "pthread_join problem return value is %d", rc);
            else
                XA_LOG(xa, QUELVAR_LOG_INFO, "pthread_join(id=%ld) succeeded for callback server thread", id);
        }
        std::memset(&xa->callbackThreadId, 0, sizeof(xa->callbackThreadId));
    }
    XA_TRACE(xa, "freeQuelvarAccessUnparsed() conP=0x%lx cbP=0x%lx", reinterpret_cast<unsigned long>(conn),
             reinterpret_cast<unsigned long>(cb));

    // An update function that frees its own object does not wait for itself.
    const int own = qvdelivery::deliveringUpdateOnThisThread(xa) ? 1 : 0;
    const int passes = gUpdatePolls.load();
    for (int pass = 1; __atomic_load_n(&xa->threadCounter, __ATOMIC_SEQ_CST) > own && pass <= passes;
         ++pass) {
        sleepMillis(kPollMillis);
        XA_TRACE(xa, "freeQuelvarAccessUnparsed(): Sleeping %d millis for update thread to join. %d/%d",
                 kPollMillis, pass, passes);
    }
    if (__atomic_load_n(&xa->threadCounter, __ATOMIC_SEQ_CST) > own)
        XA_LOG(xa, QUELVAR_LOG_ERROR,
               "freeQuelvarAccessUnparsed(): There are active callback threads in user code which didn't "
               "return after "
               "sleeping for %ld millis, we continue now to shutdown ...",
               static_cast<long>(passes) * kPollMillis);
    // Idle update threads end now; one still in the application's code ends when it returns.
    qvdelivery::stopUpdateDelivery(in->delivery, kIdleWorkerStopMillis);
}

}  // namespace qvaccess

using namespace qvaccess;

void qvengine::useAccessStatistics(QuelvarAccessUnparsed *xa, std::shared_ptr<ClientStats> stats) {
    if (xa != nullptr && stats != nullptr) xa->internalP->stats = std::move(stats);
}

void qvengine::accessGauges(QuelvarAccessUnparsed *xa, StatsGauges *gauges) {
    if (xa == nullptr || gauges == nullptr) return;
    gauges->inFlight = xa->internalP->waiting.load();
    gauges->updateThreadsBusy = __atomic_load_n(&xa->threadCounter, __ATOMIC_RELAXED);
    gauges->publishesAsyncPending = asyncPending(xa);
}

// ---- Exported functions ----

extern "C" {

QuelvarAccessUnparsed *getQuelvarAccessUnparsed(int argc, const char *const *argv) {
    Access *xa = static_cast<Access *>(std::calloc(1, sizeof(Access)));
    if (xa == nullptr) return nullptr;
    xa->internalP = new (std::nothrow) Internal();
    if (xa->internalP == nullptr) {
        std::free(xa);
        return nullptr;
    }
    try {
        xa->internalP->stats = std::make_shared<qvengine::ClientStats>();
    } catch (...) {
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }
    xa->argc = argc;
    xa->argv = argv;
    xa->props = createProperties(argc, const_cast<const char **>(argv));
    if (xa->props == nullptr) {
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }
    const long statisticsInterval =
        xa->props->getLong(xa->props, "dispatch/connection/statisticsInterval", 0);
    xa->internalP->ticker.reset(new (std::nothrow) qvengine::StatisticsTicker(
        statisticsInterval, [xa] { return statisticsText(xa); }));
    if (xa->internalP->ticker == nullptr) {
        freeProperties(xa->props);
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }
    xa->connect = quelvarConnect;
    xa->initialize = quelvarInitialize;
    xa->disconnect = quelvarDisconnect;
    xa->publish = quelvarPublish;
    xa->publishArr = quelvarPublishArr;
    xa->publishOneway = quelvarPublishOneway;
    xa->subscribe = quelvarSubscribe;
    xa->unSubscribe = quelvarUnSubscribe;
    xa->erase = quelvarErase;
    xa->get = quelvarGet;
    xa->ping = quelvarPing;
    xa->isConnected = quelvarIsConnected;
    xa->statistics = quelvarStatistics;
    xa->publishAsync = quelvarPublishAsync;
    xa->flush = quelvarFlush;
    xa->registerStatisticsListener = quelvarRegisterStatisticsListener;
    xa->log = quelvarDefaultLogging;

    Properties *props = xa->props;
    xa->logLevel = parseLogLevel(props->getString(props, "logLevel", "WARN"));
    bool multi = props->getBool(props, "plugin/socket/multiThreaded", true);
    xa->callbackMultiThreaded = props->getBool(props, "dispatch/callback/plugin/socket/multiThreaded", multi);
    long timeout = props->getLong(props, "plugin/socket/responseTimeout", kDefaultResponseTimeoutMillis);
    xa->responseTimeout = props->getLong(props, "dispatch/connection/plugin/socket/responseTimeout", timeout);
    if (xa->callbackMultiThreaded && xa->logLevel >= QUELVAR_LOG_DUMP)
        XA_LOG(xa, QUELVAR_LOG_DUMP,
               "Multi threaded callback delivery is activated with -plugin/socket/multiThreaded true");
    if (xa->logLevel >= QUELVAR_LOG_DUMP)
        XA_LOG(xa, QUELVAR_LOG_DUMP, "Created handle: -logLevel=%s -plugin/socket/responseTimeout=%ld",
               getLogLevelStr(xa->logLevel), xa->responseTimeout);

    qvdelivery::UpdateDeliveryHost host;
    host.retain = retain;
    host.release = release;
    host.log = gatedLog;
    xa->internalP->delivery = qvdelivery::createUpdateDelivery(xa, host, props);
    if (xa->internalP->delivery == nullptr) {
        freeProperties(xa->props);
        delete xa->internalP;
        std::free(xa);
        return nullptr;
    }

    pthread_mutex_init(&xa->writenMutex, nullptr);
    pthread_mutex_init(&xa->readnMutex, nullptr);
    gLiveObjects.fetch_add(1);
    return xa;
}

void freeQuelvarAccessUnparsed(QuelvarAccessUnparsed *xa) {
    if (xa == nullptr) {
        StackTrace st;
        std::printf(
            "[%s:%d] Please provide a valid QuelvarAccessUnparsed pointer to freeQuelvarAccessUnparsed() "
            "%s\n",
            __FILE__, __LINE__, st.str());
        return;
    }
    if (__atomic_exchange_n(&xa->isShutdown, true, __ATOMIC_SEQ_CST)) return;
    try {
        xa->internalP->ticker->stop();  // no statistics listener call once the free has returned
    } catch (...) {
        // The join failed: the listener thread ends by itself at its next tick.
    }
    try {
        shutdownSteps(xa);
    } catch (...) {
        // Logging or trace formatting ran out of memory; the release below still happens.
    }
    try {
        switchOffApplicationLog(xa);
    } catch (...) {
        // The lock failed: the logging cannot be switched off safely, the release still happens.
    }
    release(xa);  // the application's reference; the last user frees
}

char *quelvarAccessUnparsedUsage(char *usage) {
    if (usage == nullptr) return nullptr;
    std::snprintf(usage, QUELVAR_ACCESS_USAGE_LEN, "%.800s%.800s%.400s", quelvarConnectionUnparsedUsage(),
                  callbackServerRawUsage(), kOwnUsage);
    return usage;
}

void quelvarAccessUnparsedSetHandOverHook(QuelvarAccessHandOverHook hook) {
    gHandOverHook.store(hook);
}

void quelvarAccessUnparsedSetShutdownPolls(int callbackPolls, int updatePolls) {
    gCallbackPolls.store(callbackPolls > 0 ? callbackPolls : kCallbackPolls);
    gUpdatePolls.store(updatePolls > 0 ? updatePolls : kUpdatePolls);
}

void quelvarAccessUnparsedStopAsync(QuelvarAccessUnparsed *xa) {
    if (xa != nullptr && xa->internalP != nullptr && xa->internalP->async != nullptr)
        xa->internalP->async->stop();
}

int quelvarAccessUnparsedLiveObjects(void) {
    return gLiveObjects.load();
}

int quelvarAccessUnparsedUpdateWorkers(QuelvarAccessUnparsed *xa, int *idle) {
    const qvdelivery::UpdateDelivery *delivery = xa->internalP->delivery;
    if (idle != nullptr) *idle = qvdelivery::idleUpdateWorkerCount(delivery);
    return qvdelivery::updateWorkerCount(delivery);
}

void quelvarAccessUnparsedUpdateQueue(QuelvarAccessUnparsed *xa, long *queued, long *peakQueued,
                                      int *peakWorkers) {
    const qvdelivery::UpdateQueueFigures f = qvdelivery::updateQueueFigures(xa->internalP->delivery);
    if (queued != nullptr) *queued = f.queued;
    if (peakQueued != nullptr) *peakQueued = f.peakQueued;
    if (peakWorkers != nullptr) *peakWorkers = f.peakWorkers;
}

}  // extern "C"
