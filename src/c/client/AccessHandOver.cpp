// SPDX-License-Identifier: Apache-2.0
// AccessHandOver.cpp: the full client's request hooks: registering a waiting call, the
// hand-over of its answer, and the callback thread that delivers updates.
// The lifetime and descriptor rules of the object are in AccessInternal.h.

#include "client/AccessInternal.h"
#include "engine/Deadline.h"

namespace qvaccess {

// ---- Request hooks and the hand-over ----

// Each waiting call is woken through a Waiter, one atomic word placed in the record's
// responseCond storage (owned by these hooks): nothing is allocated or destroyed per request, and
// the hand-over wakes the caller without holding any lock.
// When the calling thread registered its request: the pre-send and post-send hooks of one request
// run on the same thread, one request at a time.
thread_local std::chrono::steady_clock::time_point tlsRequestStart;

static_assert(sizeof(pthread_cond_t) >= sizeof(qvengine::Waiter) &&
                  alignof(pthread_cond_t) >= alignof(qvengine::Waiter),
              "the record carries the waiter");

// The waiter lives in the record itself, so that each request has its own, also a request that a
// logging function makes while the same thread still waits for another one.
void attachWaiter(MsgRequestInfo *info) {
    new (&info->responseCond) qvengine::Waiter();
}

qvengine::Waiter *waiterOf(const MsgRequestInfo *info) {
    return reinterpret_cast<qvengine::Waiter *>(const_cast<pthread_cond_t *>(&info->responseCond));
}

// The answer travels in responseBlob, which only this module touches between the two hooks (the
// connection rewrites responseType and blob of the record around its write). responseEvent stores
// a copy of the payload followed by a terminator and the message type, then posts the waiter;
// postSendEvent sets responseType from it. When no copy can be made, this static marker is
// handed over instead: an answer that is lost.
char gNoMemoryAnswer[2] = {'\0', '\0'};
// Stored instead of the type for the error the callback server makes when the connection ends:
// an 'E' whose loss is this side's, reported with remote unset (the fail-safe client queues such
// a publish instead of taking it for the broker's refusal).
constexpr char kLocalLoss = 'L';

char handedOverType(const MsgRequestInfo *info) {
    if (info->responseBlob.data == gNoMemoryAnswer) return 0;
    return info->responseBlob.data[info->responseBlob.dataLen + 1];
}

void releaseHandedOver(MsgRequestInfo *info) {
    if (info->responseBlob.data != gNoMemoryAnswer) std::free(info->responseBlob.data);
    info->responseBlob.data = nullptr;
    info->responseBlob.dataLen = 0;
}

// On the thread that read the response (the callback thread, or a caller reading for everyone):
// copies it into the waiting thread's record and wakes that thread. The record is not touched
// after the post: the waiting thread may return at once.
void responseEvent(MsgRequestInfo *info, void *socketDataHolder) {
    if (info == nullptr) return;
    QuelvarAccessHandOverHook hook = gHandOverHook.load();
    if (hook != nullptr) hook();
    Access *xa = static_cast<Access *>(info->xa);
    const SocketDataHolder *holder = static_cast<const SocketDataHolder *>(socketDataHolder);
    char type = holder != nullptr ? holder->type : 0;
    if (type != MSG_TYPE_RESPONSE && type != MSG_TYPE_EXCEPTION) type = MSG_TYPE_EXCEPTION;
    const char stored = holder != nullptr && holder->local ? kLocalLoss : type;
    const size_t len = holder != nullptr ? holder->blob.dataLen : 0;

    char *copy = static_cast<char *>(std::malloc(len + 2));
    if (copy != nullptr) {
        if (len > 0) std::memcpy(copy, holder->blob.data, len);
        copy[len] = '\0';
        copy[len + 1] = stored;
    }
    const bool trace = XA_TRACE_ON(xa);
    std::string requestId = trace || copy == nullptr ? info->requestIdStr : "";
    qvengine::Waiter *waiter = waiterOf(info);
    info->responseBlob.data = copy != nullptr ? copy : gNoMemoryAnswer;
    info->responseBlob.dataLen = copy != nullptr ? len : 0;
    // Counted off before the post, so that the reading thread sees at once whether anybody else
    // still waits (and goes on reading for them).
    xa->internalP->waiting.fetch_sub(1);
    waiter->post();

    if (copy == nullptr)
        XA_LOG(xa, QUELVAR_LOG_ERROR, "No memory to copy the response of requestId '%s'", requestId.c_str());
    if (trace)
        XA_TRACE(xa, "responseEvent(requestId '%s', msgType=%c, dataLen=%d) occurred, wake up signal sent",
                 requestId.c_str(), type, static_cast<int>(len));
}

bool deadlineAfter(long millis, struct timespec *deadline) {
    if (millis <= 0) return false;
    // A time-out past what the steady clock can add means no limit, as everywhere else (the
    // milliseconds left of a deadline that far away would overflow when counted).
    if (qvengine::unlimited(qvengine::deadlineAfter(millis))) return false;
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += static_cast<time_t>(millis / 1000);
    deadline->tv_nsec += static_cast<long>(millis % 1000) * 1000000L;
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec += 1;
        deadline->tv_nsec -= 1000000000L;
    }
    return true;
}

// Withdraws the registration of a thread that gives up. Returns true when it was withdrawn
// before any hand-over; false when the response had already been taken, in which case the
// hand-over has finished on return (the callback server waits for one in progress) and
// responseBlob belongs to the caller.
bool withdraw(Access *xa, MsgRequestInfo *info) {
    CallbackServerUnparsed *cb = xa->callbackP;
    if (cb->removeResponseListener(cb, info->requestIdStr) != nullptr) return true;
    if (waiterOf(info)->posted()) return false;
    XA_LOG(xa, QUELVAR_LOG_ERROR, "requestId=%s of '%s()' was neither waiting nor handed over, giving it up",
           info->requestIdStr, info->methodName);
    return true;
}

// Gives up a registered request: withdraws it (an answer handed over meanwhile is dropped).
void abandon(Access *xa, MsgRequestInfo *info) {
    if (withdraw(xa, info))
        xa->internalP->waiting.fetch_sub(1);
    else
        releaseHandedOver(info);  // the hand-over counted it off
}

// True when the caller reads the broker socket itself while it waits (through the shared reader).
bool readsItself(Access *xa) {
    return xa->internalP->reader != nullptr && qvengine::usesFrameSource(xa->callbackP);
}

// Registers the request. Nothing is locked across the write: the hand-over only posts the
// caller's waiter, which the caller looks at after its write, so an answer that comes before
// the wait is simply found there.
MsgRequestInfo *preSendEvent(MsgRequestInfo *info, QuelvarException *exception) {
    Access *xa = static_cast<Access *>(info->xa);
    if (qvl_isOneway(MSG_TYPE_INVOKE, info->methodName)) return info;
    info->responseMutexIsLocked = false;
    info->responseBlob.data = nullptr;
    info->responseBlob.dataLen = 0;
    XA_TRACE(xa, "preSendEvent(%s) occurred", info->methodName);
    attachWaiter(info);
    if (counting()) tlsRequestStart = std::chrono::steady_clock::now();

    CallbackServerUnparsed *cb = xa->callbackP;
    xa->internalP->waiting.fetch_add(1);
    if (!cb->addResponseListener(cb, info, responseEvent)) {
        xa->internalP->waiting.fetch_sub(1);
        if (xa->internalP->peerClosed.load() || isShutdownNow(xa) || loadFlag(&cb->isShutdown) ||
            loadFlag(&cb->stopListenLoop) || !cb->isListening(cb)) {
            // Nobody reads the broker's answers any more.
            setError(exception, QUELVAR_ERR_NO_CONNECTION,
                     "[%.100s:%d] Lost connection to quelvar, no response can arrive for '%s()'", __FILE__,
                     __LINE__, info->methodName);
        } else {
            setError(exception, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Couldn't register as response listener",
                     __FILE__, __LINE__);
        }
        XA_TRACE(xa, "%s", exception->message);
        return nullptr;
    }
    XA_TRACE(xa, "preSendEvent(requestId=%s, msgRequestInfoP->responseBlob.dataLen=%d), entering lock",
             info->requestIdStr, static_cast<int>(info->responseBlob.dataLen));
    // The answer may come before this thread reaches the wait: it is left for this thread to read,
    // and when the reader role is free this thread takes it before the write, so that the answer
    // cannot wake the callback thread.
    if (readsItself(xa)) xa->internalP->reader->announceAndClaim(waiterOf(info));
    return info;
}

// Waits for the hand-over: reading the answer itself whenever it holds the reader role, else
// asleep on its waiter until the reading thread posts it (or hands it the role). True when it was
// handed over, false at the deadline.
bool awaitAnswer(Access *xa, MsgRequestInfo *info, const struct timespec *deadline) {
    qvengine::Waiter *waiter = waiterOf(info);
    if (readsItself(xa)) return xa->internalP->reader->await(waiter, deadline, true);
    return waiter->waitPosted(deadline);
}

MsgRequestInfo *postSendEvent(MsgRequestInfo *info, QuelvarException *exception) {
    Access *xa = static_cast<Access *>(info->xa);
    const bool registered = !qvl_isOneway(MSG_TYPE_INVOKE, info->methodName);
    if (info->rollback) {
        if (registered && readsItself(xa)) xa->internalP->reader->arrived(waiterOf(info));
        if (registered) abandon(xa, info);
        return nullptr;
    }

    const long timeoutMillis = xa->responseTimeout;
    struct timespec deadline;
    // The default "no limit" is no deadline: the read then blocks without a poll before it.
    const bool bounded =
        timeoutMillis < kDefaultResponseTimeoutMillis && deadlineAfter(timeoutMillis, &deadline);
    XA_TRACE(xa, "postSendEvent(requestId=%s) responseMutex is LOCKED, entering wait ...",
             info->requestIdStr);
    const bool answered = awaitAnswer(xa, info, bounded ? &deadline : nullptr);
    qvengine::ClientStats &stats = *xa->internalP->stats;
    const bool count = registered && counting();
    if (count) qvengine::ClientStats::add(stats.requestsSent, 1);
    if (!answered) {
        if (withdraw(xa, info)) {
            if (count) qvengine::ClientStats::add(stats.timeouts, 1);
            xa->internalP->waiting.fetch_sub(1);
            setError(exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                     "[%.100s:%d] Waiting on response for '%s()' with requestId=%s timed out after blocking "
                     "%ld millis",
                     __FILE__, __LINE__, info->methodName, info->requestIdStr, timeoutMillis);
            XA_TRACE(xa, "%s", exception->message);
            return nullptr;
        }
        // The answer was being handed over in the moment of the time-out; it is complete now.
    }
    const char stored = handedOverType(info);
    const bool localLoss = stored == kLocalLoss;
    const char type = localLoss ? static_cast<char>(MSG_TYPE_EXCEPTION) : stored;
    if (count) {
        const auto took = std::chrono::steady_clock::now() - tlsRequestStart;
        stats.rtt.record(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        qvengine::ClientStats::add(type == MSG_TYPE_RESPONSE ? stats.answersReceived : stats.errorsReceived,
                                   1);
    }
    XA_TRACE(xa, "Wake up tread, response of length %d arrived, msgType=%c",
             static_cast<int>(info->responseBlob.dataLen), type != 0 ? type : '?');
    if (type == 0) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                 "[%.100s:%d] No memory for the response to '%s()' with requestId=%s", __FILE__, __LINE__,
                 info->methodName, info->requestIdStr);
        releaseHandedOver(info);
        return nullptr;
    }
    info->responseType = type;
    info->blob = info->responseBlob;  // ownership passes to the connection
    info->responseBlob.data = nullptr;
    info->responseBlob.dataLen = 0;
    if (type == MSG_TYPE_EXCEPTION) {
        convertToQuelvarException(&info->blob, exception, xa->logLevel >= QUELVAR_LOG_DUMP);
        if (localLoss) exception->remote = 0;
        freeBlobHolderContent(&info->blob);
        return nullptr;
    }
    return info;
}

// ---- Update delivery ----

// The callback server's update entry, on the callback thread; delivery takes over msgUnitArrP.
void interceptUpdate(MsgUnitArr *msgUnitArrP, void *userData, QuelvarException *exception,
                     void *socketDataHolder) {
    CallbackServerUnparsed *cb = static_cast<CallbackServerUnparsed *>(userData);
    Access *xa = static_cast<Access *>(cb->updateCbUserData);
    if (counting()) qvengine::ClientStats::add(xa->internalP->stats->updatesReceived, 1);
    qvdelivery::deliverUpdate(xa->internalP->delivery, msgUnitArrP, cb, exception,
                              static_cast<SocketDataHolder *>(socketDataHolder));
}

// The callback server's answer to a broker call, counted when it answers an update.
void countedRespond(bool success, CallbackServerUnparsed *cb, void *socketDataHolder, MsgUnitArr *msgUnitArrP,
                    QuelvarException *exception) {
    Access *xa = static_cast<Access *>(cb->updateCbUserData);
    const SocketDataHolder *holder = static_cast<const SocketDataHolder *>(socketDataHolder);
    if (holder != nullptr && counting() && std::strcmp(holder->methodName, "update") == 0 &&
        (success || (exception != nullptr && exception->errorCode[0] != '\0')))
        qvengine::ClientStats::add(xa->internalP->stats->updatesAnswered, 1);
    xa->internalP->serverRespond(success, cb, socketDataHolder, msgUnitArrP, exception);
}

void *callbackThreadMain(void *arg) {
    Access *xa = static_cast<Access *>(arg);
    CallbackServerUnparsed *cb = xa->callbackP;
    cb->runCallbackServer(cb);
    // Nobody reads the broker any more: later requests must fail instead of waiting forever.
    xa->internalP->peerClosed.store(true);
    release(xa);
    return nullptr;
}

}  // namespace qvaccess
