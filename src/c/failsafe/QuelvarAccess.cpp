// SPDX-License-Identifier: Apache-2.0
/*
 * QuelvarAccess.cpp: the fail-safe client: its operations over a replaceable full client object,
 * its statistics, and its creation and free.
 *
 * The threading rules of the object are in FailsafeInternal.h.
 */
#include "failsafe/FailsafeInternal.h"

#include "client/QuelvarAccessUnparsedInternal.h"

#include "util/TimeoutInternal.h"
#include "util/XmlUtil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qvfailsafe {

/* ---- the operations ---- */

ConnectReturnQos *quelvarConnect(QuelvarAccess *xa, const ConnectQos *connectQos, UpdateFp clientUpdateFp,
                                 QuelvarException *exception) {
    // No C++ exception may leave the functions placed in the access struct, since their callers
    // may be C code. Each path out of here therefore ends in a result or in an exception struct
    // filled by setBoundaryError().
    try {
        if (!checkArgs(xa, "connect", false, exception, nullptr)) return nullptr;
        if (connectQos == nullptr) {
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                     "[%.100s:%d] Please provide valid argument 'connectQos' to connect()", __FILE__,
                     __LINE__);
            if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, exception->message);
            return nullptr;
        }
        Internal &g = *xa->internalP;
        if (!useServers(xa, connectQos->qos, exception)) {
            logText(xa, QUELVAR_LOG_ERROR, exception->message);
            return nullptr;
        }
        // The gate is held while the stored connect QoS is replaced and the login runs. It is left
        // before finish() and flushOffline(), so neither runs with the gate held by this call.
        GatePass pass(g.connectGate, enterForConnect(g, exception));
        if (!pass.entered()) return nullptr;
        g.secrets.addPasswordOf(connectQos->qos);
        // The copy is made before the old QoS is freed. If memory runs out, the previous
        // connectQos stays in place.
        Qos *stored = createQuelvarQos(connectQos->qos);
        if (stored == nullptr) {
            setBoundaryError(exception, true);
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lk(g.stateMutex);
            freeQuelvarQos(xa->connectQos);
            xa->connectQos = stored;
        }
        Effects eff;
        const bool ok = quelvarReConnect(xa, clientUpdateFp, exception, eff, false);
        pass.leave();
        ConnectReturnQos *result = nullptr;
        if (ok) {
            std::lock_guard<std::mutex> lk(g.stateMutex);
            if (xa->connectReturnQos != nullptr && xa->connectReturnQos->returnQos != nullptr) {
                // The caller gets a copy of its own, taken under stateMutex because
                // xa->connectReturnQos belongs to the object and is freed under that lock.
                result = createQuelvarReturnQos(strcpyAlloc(xa->connectReturnQos->returnQos));
            } else {
                // A login without an answer text still gives a wrapper, since a null result would
                // mean that connect failed.
                result = createQuelvarReturnQos(nullptr);
            }
        }
        finish(xa, eff);
        // The login stands even if its answer could not be copied, so the caller sees a memory
        // error and a null result while the client is logged in. The stored messages are sent in
        // that case too.
        if (ok && result == nullptr) setBoundaryError(exception, true);
        // Runs on the caller's thread, so connect() returns only after the stored messages have
        // been sent or the sending has stopped, unless another thread is already doing it.
        if (ok) flushOffline(xa);
        return result;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return nullptr;
}

/*
 * The common frame of every operation but connect: pre-call check, the client object's call,
 * post-call rule. Returns the call's result, or discards it and returns failValue.
 */
template <typename Result, typename Call, typename Discard>
Result runCall(QuelvarAccess *xa, const char *name, QuelvarException *exception, Result failValue, Call call,
               Discard discard) {
    // The local reference keeps the client object usable during the call, even if another thread
    // replaces g.client meanwhile. No lock is taken here around the call, so a slow broker does
    // not hold up other operations through this frame.
    try {
        ClientRef client;
        if (!checkArgs(xa, name, true, exception, &client)) return failValue;
        Result r = call(client->xa);
        Effects eff;
        const bool ok = checkPost(xa, name, client, false, exception, eff);
        // The reference is handed to finish() with the other effects, so it must not be used after
        // this line.
        eff.released.push_back(std::move(client));
        finish(xa, eff);
        if (!ok) {
            // The call may have produced a result although checkPost() reports a failure. The
            // caller sees only failValue and could not free r, so it is released here.
            discard(r);
            return failValue;
        }
        return r;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return failValue;
}

// The discard function for text results. A call that failed usually has a null text, which free()
// ignores.
void discardText(char *p) {
    free(p);
}

// Wraps a text result; a wrapper that cannot be had is an error of its own.
ReturnQos *wrapText(char *text, QuelvarException *exception) {
    // No text means the call has failed and the exception already says why, so it is not
    // overwritten. Otherwise the text is handed over to the wrapper and callers must not use or
    // free it themselves.
    if (text == nullptr) return nullptr;
    ReturnQos *r = createQuelvarReturnQos(text);
    if (r == nullptr) setBoundaryError(exception, true);
    return r;
}

ReturnQosArr *wrapArr(QosArr *arr, QuelvarException *exception) {
    if (arr == nullptr) return nullptr;
    ReturnQosArr *r = createQuelvarReturnQosArr(arr);
    if (r == nullptr) setBoundaryError(exception, true);
    return r;
}

// keyText() and qosText() turn a missing wrapper into a null text, so the operations below can
// pass optional arguments on without a check of their own.
const char *keyText(const Key *k) {
    return k != nullptr ? k->key : nullptr;
}
const char *qosText(const Qos *q) {
    return q != nullptr ? q->qos : nullptr;
}

/*
 * Interrupts a client object when a call on it has not returned within the bound, so that the
 * caller gets its answer (an error) whatever the broker does.
 */
class CallBound {
  public:
    // Starts a thread that waits for either the destructor or the time-out. With millis at 0 or
    // below there is no thread and the call may take as long as it likes. The reference is kept in
    // client_ so that the object exists for as long as the thread may interrupt it.
    CallBound(ClientRef client, long millis) : client_(std::move(client)) {
        if (millis <= 0) return;
        try {
            thread_ = std::thread([this, millis] {
                std::unique_lock<std::mutex> lk(m_);
                if (!cv_.wait_for(lk, std::chrono::milliseconds(millis), [this] { return done_; })) {
                    // Unlocked first, so that m_ is not held while the client object cuts its
                    // connection.
                    lk.unlock();
                    client_->interrupt();
                }
            });
        } catch (...) {
            // Without a thread the call is simply not bounded.
        }
    }
    ~CallBound() {
        {
            // done_ is set under the mutex so that the waiting thread cannot miss the change
            // between testing it and going to sleep.
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        // After the join no interrupt can come any more. If the time-out ran out just as the call
        // returned, the interrupt may still take place, but it ends before the destructor does.
        if (thread_.joinable()) thread_.join();
    }
    CallBound(const CallBound &) = delete;
    CallBound &operator=(const CallBound &) = delete;

  private:
    ClientRef client_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;  // guarded by m_
    std::thread thread_;
};

/* disconnect waits for the broker's answer at most the connect time-out. */
bool quelvarDisconnect(QuelvarAccess *xa, const DisconnectQos *disconnectQos, QuelvarException *exception) {
    // Follows the steps of runCall() by hand, because CallBound needs the ClientRef and runCall()
    // passes only the plain pointer to its call.
    try {
        ClientRef client;
        if (!checkArgs(xa, "disconnect", true, exception, &client)) return false;
        bool r;
        {
            // The inner block ends the bound right after the call, so the exception is read and
            // checkPost() runs with no interrupt pending.
            CallBound bound(client, xa->internalP->connectTimeout);
            r = client->xa->disconnect(client->xa, qosText(disconnectQos), exception);
        }
        // Logged out on purpose: the broker ends the session's subscriptions with it.
        if (!isError(exception)) xa->internalP->subscriptions.clear();
        Effects eff;
        const bool ok = checkPost(xa, "disconnect", client, false, exception, eff);
        eff.released.push_back(std::move(client));
        finish(xa, eff);
        return ok && r;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return false;
}

// Sends without looking at the offline queue, and returns a text the caller must free.
// flushOffline() depends on this: it sends stored messages while offlineMode is still set, and
// going through publishOrQueue() would store them again.
char *publishDirect(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    return runCall<char *>(
        xa, "publish", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->publish(c, msgUnit, exception); }, discardText);
}

PublishReturnQos *quelvarPublish(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    // The null tests protect the access to internalP. A null xa or exception takes the direct path
    // below, where checkArgs() deals with it as for the other operations.
    if (xa != nullptr && exception != nullptr && xa->internalP->offline) {
        try {
            return publishOrQueue(xa, msgUnit, exception);
        } catch (const std::bad_alloc &) {
            setBoundaryError(exception, true);
        } catch (...) {
            setBoundaryError(exception, false);
        }
        return nullptr;
    }
    return wrapText(publishDirect(xa, msgUnit, exception), exception);
}

// The application's done function and its pointer, carried through the client object's
// publishAsync; released by the one call of asyncDone.
struct AsyncDone {
    QuelvarAccessPublishDoneFp done;
    void *userData;
};

// The answer belongs to this function and is freed as soon as done returns, so the application
// must copy what it wants to keep. When returnQos is null, the answer is null and the exception is
// passed on unchanged.
void asyncDone(void *userData, const char *returnQos, const QuelvarException *exception) {
    AsyncDone *d = static_cast<AsyncDone *>(userData);
    ReturnQos *answer = nullptr;
    QuelvarException noMemory;
    if (returnQos != nullptr) {
        answer = createQuelvarReturnQos(strcpyAlloc(returnQos));
        if (answer == nullptr) {
            initializeQuelvarException(&noMemory);
            setError(&noMemory, QUELVAR_ERR_OUT_OF_MEMORY,
                     "[%.100s:%d] No memory for the answer of publishAsync()", __FILE__, __LINE__);
            // Points to the local struct, which is valid only during the done call below.
            exception = &noMemory;
        }
    }
    d->done(d->userData, answer, exception);
    freeQuelvarReturnQos(answer);
    delete d;
}

bool quelvarPublishAsync(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarAccessPublishDoneFp done,
                         void *doneUserData, QuelvarException *exception) {
    AsyncDone *d = nullptr;
    if (done != nullptr) {
        d = new (std::nothrow) AsyncDone{done, doneUserData};
        if (d == nullptr) {
            if (exception != nullptr) setBoundaryError(exception, true);
            return false;
        }
    }
    // Counted while inside, so that a free on another thread waits for this call to leave.
    struct Inside {
        Internal *g;
        bool counted = false;
        explicit Inside(QuelvarAccess *xa) : g(xa != nullptr ? xa->internalP : nullptr) {
            if (g == nullptr) return;
            // shutdown is read under the same mutex that guards the count. freeQuelvarAccess()
            // sets shutdown before it takes this mutex, so either this call sees the shutdown and
            // is not counted, or the free finds it in the count and waits.
            std::lock_guard<std::mutex> lk(g->asyncCallsMutex);
            if (g->shutdown.load()) return;
            ++g->asyncCallsInside;
            counted = true;
        }
        ~Inside() {
            if (!counted) return;
            std::lock_guard<std::mutex> lk(g->asyncCallsMutex);
            // Notified while the mutex is held: the waiting free cannot go on to delete the record
            // before notify_all() has returned.
            if (--g->asyncCallsInside == 0) g->asyncCallsLeft.notify_all();
        }
    } inside(xa);
    // Kept apart from the result of runCall(), which is false when checkPost() finds a failure
    // after the client object has already accepted the message. In that case asyncDone still gets
    // d, so d must not be deleted and the caller must be told that its done function will be
    // called.
    bool accepted = false;
    runCall<bool>(
        xa, "publishAsync", exception, false,
        [&](QuelvarAccessUnparsed *c) {
            // Without a done function of the application, d is null and no callback is registered.
            accepted = c->publishAsync(c, msgUnit, d != nullptr ? asyncDone : nullptr, d, exception);
            return accepted;
        },
        [](bool) {});
    if (!accepted) delete d;  // not taken over: asyncDone never runs
    return accepted;
}

// Has no checkPost(), unlike runCall(), so an error of the flush goes to the caller as it is and
// the post-call rule is not applied to it. The reference still goes through finish().
bool quelvarFlush(QuelvarAccess *xa, long timeoutMillis, QuelvarException *exception) {
    try {
        ClientRef client;
        if (!checkArgs(xa, "flush", false, exception, &client)) return false;
        const bool ok = client->xa->flush(client->xa, timeoutMillis, exception);
        Effects eff;
        eff.released.push_back(std::move(client));
        finish(xa, eff);
        return ok;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return false;
}

PublishReturnQosArr *quelvarPublishArr(QuelvarAccess *xa, MsgUnitArr *msgUnitArr,
                                       QuelvarException *exception) {
    QosArr *r = runCall<QosArr *>(
        xa, "publishArr", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->publishArr(c, msgUnitArr, exception); }, freeQosArr);
    return wrapArr(r, exception);
}

void quelvarPublishOneway(QuelvarAccess *xa, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    // runCall() needs a result type, so a dummy 0 is returned and ignored. Whether the call worked
    // can be read only from the exception.
    runCall<int>(
        xa, "publishOneway", exception, 0,
        [&](QuelvarAccessUnparsed *c) {
            c->publishOneway(c, msgUnitArr, exception);
            return 0;
        },
        [](int) {});
}

// An unSubscribe answer names the subscription by the id the application knows.
void showAppId(Internal &g, const char **answer) {
    const std::string brokerId = subscriptionIdOf(*answer);
    const std::string appId = g.subscriptions.appIdFor(brokerId);
    if (appId.empty() || appId == brokerId) return;
    std::string text(*answer);
    // The id is searched with its quotes, so that b7 is not found inside b71. In <subscribe
    // id='b7'/> the match starts at the quote at position 14; replacing two characters from
    // position 15 by a1 gives id='a1' and keeps the quotes.
    size_t at = text.find("'" + brokerId + "'");
    if (at == std::string::npos) at = text.find("\"" + brokerId + "\"");
    if (at == std::string::npos) return;
    text.replace(at + 1, brokerId.size(), appId);
    char *shown = strcpyAlloc(text.c_str());
    if (shown == nullptr) return;  // shown under the broker's id rather than not at all
    free(const_cast<char *>(*answer));
    *answer = shown;
}

SubscribeReturnQos *quelvarSubscribe(QuelvarAccess *xa, const SubscribeKey *key, const SubscribeQos *qos,
                                     QuelvarException *exception) {
    char *r = runCall<char *>(
        xa, "subscribe", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) {
            char *answer = c->subscribe(c, keyText(key), qosText(qos), exception);
            Internal &g = *xa->internalP;
            if (g.resubscribe && !isError(exception)) {
                UpdateFp fp;
                {
                    // The update function is copied under the lock and the lock released before
                    // remember() is called, so stateMutex is not held during the work on the
                    // subscriptions.
                    std::lock_guard<std::mutex> lk(g.stateMutex);
                    fp = xa->clientsUpdateFp;
                }
                // Recorded inside the call, thus before checkPost() and finish() run, and only for
                // a subscribe without an error.
                g.subscriptions.remember(keyText(key), qosText(qos), fp, answer);
            }
            return answer;
        },
        discardText);
    return wrapText(r, exception);
}

UnSubscribeReturnQosArr *quelvarUnSubscribe(QuelvarAccess *xa, const UnSubscribeKey *key,
                                            const UnSubscribeQos *qos, QuelvarException *exception) {
    QosArr *r = runCall<QosArr *>(
        xa, "unSubscribe", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) {
            Internal &g = *xa->internalP;
            if (!g.resubscribe) return c->unSubscribe(c, keyText(key), qosText(qos), exception);
            // After a new login the broker may know the subscription by another id than the
            // application does. An empty result means there is no key to substitute, and the
            // application's key is sent unchanged. The string must live until the call returns,
            // because c_str() points into it.
            const std::string current = g.subscriptions.brokerKeyFor(keyText(key));
            QosArr *answers =
                c->unSubscribe(c, current.empty() ? keyText(key) : current.c_str(), qosText(qos), exception);
            if (!isError(exception)) {
                std::vector<std::string> texts;
                for (size_t i = 0; answers != nullptr && i < answers->len; ++i) {
                    if (answers->qosArr[i] == nullptr) continue;
                    // The order matters: the broker's text is copied before showAppId() replaces
                    // the id in it, since forget() is given the broker's own answers. forget()
                    // comes last, because showAppId() still has to look up the application's id.
                    texts.push_back(answers->qosArr[i]);
                    showAppId(g, &answers->qosArr[i]);
                }
                g.subscriptions.forget(keyText(key), texts);
            }
            return answers;
        },
        freeQosArr);
    return wrapArr(r, exception);
}

EraseReturnQosArr *quelvarErase(QuelvarAccess *xa, const EraseKey *key, const EraseQos *qos,
                                QuelvarException *exception) {
    QosArr *r = runCall<QosArr *>(
        xa, "erase", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->erase(c, keyText(key), qosText(qos), exception); },
        freeQosArr);
    return wrapArr(r, exception);
}

MsgUnitArr *quelvarGet(QuelvarAccess *xa, const GetKey *key, const GetQos *qos, QuelvarException *exception) {
    // The message array is returned without a wrapper; the caller owns it.
    return runCall<MsgUnitArr *>(
        xa, "get", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->get(c, keyText(key), qosText(qos), exception); },
        freeMsgUnitArr);
}

PingReturnQos *quelvarPing(QuelvarAccess *xa, const PingQos *pingQos, QuelvarException *exception) {
    char *r = runCall<char *>(
        xa, "ping", exception, nullptr,
        [&](QuelvarAccessUnparsed *c) { return c->ping(c, qosText(pingQos), exception); }, discardText);
    return wrapText(r, exception);
}

bool quelvarIsConnected(QuelvarAccess *xa) {
    if (xa == nullptr) return false;
    Internal &g = *xa->internalP;
    if (g.shutdown.load()) return false;
    // Tells whether a connect answer is held. It reads the stored state only and sends nothing to
    // the broker, so a connection that broke unnoticed still counts as connected.
    std::lock_guard<std::mutex> lk(g.stateMutex);
    return xa->connectReturnQos != nullptr;
}

void quelvarRegisterConnectionListener(QuelvarAccess *xa, ConnectionListenerCbFp cbFp, void *userData) {
    if (xa == nullptr) return;
    Internal &g = *xa->internalP;
    std::unique_lock<std::mutex> lk(g.stateMutex);
    xa->connectionListenerCbFp = cbFp;
    xa->connectionListenerUserData = userData;
    // Each registration gets a new number. If this one is 5 and a call of listener 4 is running,
    // the wait below lasts until that call ends; a running call with number 5 or higher already
    // uses this listener or a later one and is not waited for.
    const uint64_t version = ++g.listenerVersion;
    // The listener itself is registering: waiting here would be waiting for the call this code
    // runs in. The old listener's data must then stay valid until that call has returned.
    if (g.delivering && g.deliverer == std::this_thread::get_id()) return;
    // The caller may release what the old listener uses once this returns.
    g.deliveredCond.wait(
        lk, [&] { return !g.listenerCallActive || g.listenerCallVersion >= version || g.shutdown.load(); });
}

const char kPingBlock[] =
    "\n   -dispatch/connection/pingInterval\n                       Pinging every given milliseconds "
    "[10000]\n"
    "                       0 switches pinging off\n   -dispatch/connection/retries\n"
    "                       How often to retry if connection fails (-1 is forever) [-1]\n"
    "                       Set to -1 for failsafe operation";
const char kDelayBlock[] =
    "\n   -dispatch/connection/delay\n                       Delay between connection retries in "
    "milliseconds "
    "[5000]\n                       A delay value > 0 switches fails save mode on, 0 switches it off";

std::string failsafeStatisticsText(QuelvarAccess *xa) {
    Internal &g = *xa->internalP;
    ClientRef client;
    qvengine::StatsGauges gauges;
    {
        // The reference and the state are taken together under the lock. The gauges are then read
        // from the client object without it, which the reference makes possible even if g.client
        // is replaced meanwhile.
        std::lock_guard<std::mutex> lk(g.stateMutex);
        client = g.client;
        gauges.connectionState = connectionStateToStr(xa->connnectionState);
    }
    // Before the first login there may be no client object; the gauges then keep their initial
    // values apart from the connection state.
    if (client) qvengine::accessGauges(client->xa, &gauges);
    std::string text = qvengine::statisticsJson(*g.stats, gauges, true);
    releaseRef(xa, client);
    return text;
}

// The result is a malloc'ed copy that the caller frees. A call after the shutdown gets an error,
// and a null exception pointer is only logged, as there is nowhere to put the error.
char *quelvarStatistics(QuelvarAccess *xa, QuelvarException *exception) {
    if (xa == nullptr || exception == nullptr) {
        if (exception != nullptr)
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] Please provide a valid QuelvarAccess pointer to statistics()", __FILE__,
                     __LINE__);
        else if (xa != nullptr)
            logText(xa, QUELVAR_LOG_ERROR, "Please provide valid exception pointer to statistics()");
        return nullptr;
    }
    if (xa->internalP->shutdown.load()) {
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] statistics() after freeQuelvarAccess()",
                 __FILE__, __LINE__);
        return nullptr;
    }
    initializeQuelvarException(exception);
    try {
        char *text = qvengine::mallocCopy(failsafeStatisticsText(xa));
        if (text == nullptr) setBoundaryError(exception, true);
        return text;
    } catch (const std::bad_alloc &) {
        setBoundaryError(exception, true);
    } catch (...) {
        setBoundaryError(exception, false);
    }
    return nullptr;
}

bool quelvarRegisterStatisticsListener(QuelvarAccess *xa, QuelvarAccessStatisticsListener listener,
                                       void *userData) {
    if (xa == nullptr || xa->internalP == nullptr || xa->internalP->shutdown.load()) return false;
    try {
        // With a null listener the function object stays empty, and setListener() receives it that
        // way. The lambda keeps userData as a plain pointer, so the application must keep what it
        // points to for as long as the listener is registered.
        qvengine::StatisticsTicker::Listener call;
        if (listener != nullptr)
            call = [xa, listener, userData](const char *json) { listener(xa, json, userData); };
        const bool ok = xa->internalP->ticker->setListener(std::move(call));
        if (!ok) logText(xa, QUELVAR_LOG_ERROR, "The thread of the statistics listener could not be started");
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace qvfailsafe

using namespace qvfailsafe;

extern "C" {

// The texts are constants and must not be freed. Values outside the enum end up as UNDEF too.
const char *connectionStateToStr(QVCONSTATE state) {
    switch (state) {
        case QVCONSTATE_SOCKALIVE:
            return "SOCKALIVE";
        case QVCONSTATE_POLLING:
            return "POLLING";
        case QVCONSTATE_DEAD:
            return "DEAD";
        case QVCONSTATE_LOGGEDINALIVE:
            return "LOGGEDINALIVE";
        default:
            return "UNDEF";
    }
}

// The buffer of the caller must have room for QUELVAR_ACCESS_FAILSAFE_USAGE_LEN bytes, which
// bounds the copy at the end.
char *QuelvarAccessUsage(char *usage) {
    if (usage == nullptr) return nullptr;
    char lower[QUELVAR_ACCESS_USAGE_LEN];
    lower[0] = '\0';
    quelvarAccessUnparsedUsage(lower);
    lower[QUELVAR_ACCESS_USAGE_LEN - 1] = '\0';
    size_t n = strlen(lower);
    // Limits the client's part so that the fail-safe options are appended after at most 1600
    // characters. Of a text of 1700 characters the last 100 are left out.
    if (n > 1600) n = 1600;
    std::string text;
    try {
        text.assign(lower, n);
        text += ",";
        text += kPingBlock;
        text += kDelayBlock;
    } catch (...) {
        usage[0] = '\0';
        return usage;
    }
    strncpy0(usage, text.c_str(), QUELVAR_ACCESS_FAILSAFE_USAGE_LEN);
    return usage;
}

QuelvarAccess *getQuelvarAccess(int argc, const char **argv) {
    // calloc leaves the pointers null, so that a free after a partial set-up finds null where
    // nothing was created yet. argv is stored as a pointer and not copied here.
    QuelvarAccess *xa = static_cast<QuelvarAccess *>(calloc(1, sizeof(QuelvarAccess)));
    if (xa == nullptr) return nullptr;
    xa->argc = argc;
    xa->argv = argv;
    xa->props = createProperties(argc, argv);
    xa->pingPollTimer = createTimeout("PingPollTimer");
    xa->internalP = new (std::nothrow) QuelvarAccessInternalStruct();
    if (xa->props == nullptr || xa->pingPollTimer == nullptr || xa->internalP == nullptr) {
        // freeQuelvarAccess() cannot be used at this point because it reads internalP, which may
        // be the part that is missing. From the ticker on, a failure goes through it.
        freeProperties(xa->props);
        freeTimeout(xa->pingPollTimer);
        delete xa->internalP;
        free(xa);
        return nullptr;
    }
    xa->registerConnectionListener = quelvarRegisterConnectionListener;
    xa->connect = quelvarConnect;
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
    xa->publishAsync = quelvarPublishAsync;
    xa->flush = quelvarFlush;
    xa->statistics = quelvarStatistics;
    xa->registerStatisticsListener = quelvarRegisterStatisticsListener;
    xa->pingInterval = kDefaultPingInterval;
    xa->retries = kDefaultRetries;
    xa->delay = kDefaultDelay;
    xa->connnectionState = QVCONSTATE_UNDEF;
    xa->logLevel = parseLogLevel(xa->props->getString(xa->props, "logLevel", "WARN"));
    xa->log = quelvarDefaultLogging;
    xa->logUserP = nullptr;
    Properties *p = xa->props;
    long responseTimeout = p->getLong(p, "plugin/socket/responseTimeout", kDefaultResponseTimeout);
    // The general setting serves as default for the more specific one. With 30000 in the general
    // key alone the result is 30000; a value of 5000 in the specific key wins over it.
    xa->internalP->responseTimeout =
        p->getLong(p, "dispatch/connection/plugin/socket/responseTimeout", responseTimeout);
    const long statisticsInterval = p->getLong(p, "dispatch/connection/statisticsInterval", 0);
    // The lambda keeps xa, so the ticker must be stopped before xa is freed; freeQuelvarAccess()
    // does that first.
    xa->internalP->ticker.reset(new (std::nothrow) qvengine::StatisticsTicker(
        statisticsInterval, [xa] { return failsafeStatisticsText(xa); }));
    if (xa->internalP->ticker == nullptr || !configureExtras(xa)) {
        freeQuelvarAccess(xa);
        return nullptr;
    }
    return xa;
}

void freeQuelvarAccess(QuelvarAccess *xa) {
    if (xa == nullptr) {
        char *st = getStackTrace(10);
        printf("[%s:%d] Please provide a valid QuelvarAccess pointer to freeQuelvarAccess() %s\n", __FILE__,
               __LINE__, st != nullptr ? st : "");
        free(st);
        return;
    }
    // The free joins the timer thread further down; called on that very thread it would wait for
    // itself. Nothing has been changed yet, so the object stays usable and must be freed later
    // from another thread.
    if (tlsTimerOwner == xa) {
        logText(
            xa, QUELVAR_LOG_ERROR,
            formatText("[%s:%d] freeQuelvarAccess() must not be called from the connection listener on the "
                       "timer thread, ignored",
                       __FILE__, __LINE__));
        return;
    }
    Internal *g = xa->internalP;
    // Only the first caller goes on. A second call that overlaps it returns at once, without
    // waiting for the first to finish.
    if (g->shutdown.exchange(true)) return;
    xa->isShutdown = true;
    try {
        // No statistics listener call once the free has returned (one under way on another thread
        // ends first).
        if (g->ticker != nullptr) g->ticker->stop();
        // Declared outside the locked blocks so that the references moved here are dropped after
        // stateMutex has been released.
        ClientRef client;
        std::vector<ClientRef> dead;
        if (traceOn(xa)) {
            void *conP;
            {
                std::lock_guard<std::mutex> lk(g->stateMutex);
                conP = xa->connectionP;
            }
            logText(xa, QUELVAR_LOG_TRACE, formatText("freeQuelvarAccess() conP=%p", conP));
        }
        {
            // A ping or login of the timer thread may be blocked on a broker that does not
            // answer: cutting the connections under it makes it return at once (a connect in
            // progress ends within the connect time-out), so the join below stays short.
            std::vector<ClientRef> inUse;
            {
                // Copies of the references are collected under the lock and the interrupts sent
                // without it, so threads that need stateMutex to return from their calls are not
                // blocked.
                std::lock_guard<std::mutex> lk(g->stateMutex);
                if (g->client) inUse.push_back(g->client);
                for (const ClientRef &c : g->pending) inUse.push_back(c);
            }
            for (const ClientRef &c : inUse) c->interrupt();
            // A publishAsync waiting for room holds its client object past this free: its wait
            // ends here, its messages get their done calls now, and the record below is released
            // only once the call has left.
            for (const ClientRef &c : inUse) quelvarAccessUnparsedStopAsync(c->xa);
            std::unique_lock<std::mutex> lk(g->asyncCallsMutex);
            g->asyncCallsLeft.wait(lk, [g] { return g->asyncCallsInside == 0; });
        }
        {
            // Joins the timer thread: a ping or poll in progress finishes first.
            std::lock_guard<std::mutex> tl(g->timerMutex);
            freeTimeout(xa->pingPollTimer);
            xa->pingPollTimer = nullptr;
        }
        {
            std::lock_guard<std::mutex> lk(g->stateMutex);
            freeQuelvarQos(xa->connectQos);
            xa->connectQos = nullptr;
            freeQuelvarReturnQos(xa->connectReturnQos);
            xa->connectReturnQos = nullptr;
            client = std::move(g->client);
            xa->connectionP = nullptr;
            dead.swap(g->graveyard);
            g->pending.clear();
            g->events.clear();
            // Wakes a thread waiting in quelvarRegisterConnectionListener(); its condition also
            // accepts the shutdown.
            g->deliveredCond.notify_all();
        }
        client.reset();
        dead.clear();
    } catch (...) {
        logText(xa, QUELVAR_LOG_ERROR, "freeQuelvarAccess() failed unexpectedly");
    }
    // The memory is released even after an exception above. No other operation on xa may be
    // running or start from here on, as the mutexes themselves go with the record.
    freeProperties(xa->props);
    delete g;
    free(xa);
}

}  // extern "C"
