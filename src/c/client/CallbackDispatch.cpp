// SPDX-License-Identifier: Apache-2.0
// CallbackDispatch.cpp: the callback server's listener table, its answers to the broker, and the
// dispatch of what the broker sends (responses handed over, calls answered).
// The locking and descriptor rules of the server are in CallbackInternal.h.

#include "client/CallbackInternal.h"

namespace qvcallback {

// ---- listener table ----

void closeRegistrations(ServerState *st) {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->registrationsClosed = true;
}

// Takes the request out of slot i for a hand-over (st->mutex held): the slot is free at once,
// the hand-over is remembered by its id until endHandOver. Returns the hand-over's number.
int beginHandOver(ServerState *st, std::unique_lock<std::mutex> &lock, int i) {
    int h = -1;
    for (;;) {
        for (int k = 0; k < ServerState::kHandOvers && h < 0; ++k)
            if (!st->handOverUsed[k]) h = k;
        if (h >= 0) break;
        st->changed.wait(lock);  // more hand-overs at once than requests can wait: let one end
    }
    st->handOverUsed[h] = true;
    strncpy0(st->handOverIds[h], st->requestIds[i], sizeof st->handOverIds[h]);
    st->index.erase(st->requestIds[i], i);
    st->pub.responseListener[i].msgRequestInfoP = nullptr;
    ++st->ownerCalls;
    return h;
}

// Ends hand-over h once the listener has returned: whoever waits for it or for the owner's calls
// goes on.
void endHandOver(ServerState *st, int h) {
    std::lock_guard<std::mutex> lock(st->mutex);
    st->handOverUsed[h] = false;
    --st->ownerCalls;
    st->changed.notify_all();
}

// Runs the waiting request's listener; one that throws has still taken its answer.
void callResponseListener(ServerState *st, ResponseFp fp, MsgRequestInfo *info, SocketDataHolder *holder) {
    try {
        fp(info, holder);
    } catch (...) {
        logLine(st, QUELVAR_LOG_ERROR, "The response listener threw an exception, ignored");
    }
}

// Hands the waiting request of hand-over h an exception answer built from ex, in holder (zeroed
// by the caller; its texts stay for the caller's log line), and ends the hand-over.
void handOverException(ServerState *st, int h, ResponseFp fp, MsgRequestInfo *info,
                       const QuelvarException *ex, char version, SocketDataHolder *holder) {
    HandOverScope handOver(st, h);
    encodeQuelvarException(&holder->blob, ex, dumpOn(&st->pub));
    holder->type = MSG_TYPE_EXCEPTION;
    holder->version = version;
    strncpy0(holder->requestId, info->requestIdStr, sizeof holder->requestId);
    strncpy0(holder->methodName, info->methodName != nullptr ? info->methodName : "",
             sizeof holder->methodName);
    callResponseListener(st, fp, info, holder);  // info must not be touched once this returned
    freeBlobHolderContent(&holder->blob);
}

bool handOverRunning(const ServerState *st, const char *requestId) {
    for (int k = 0; k < ServerState::kHandOvers; ++k)
        if (st->handOverUsed[k] && strcmp(st->handOverIds[k], requestId) == 0) return true;
    return false;
}

// Wakes every waiting request with "communication.noConnection", in slot order.
void notifyAllWaiting(ServerState *st) {
    CallbackServerUnparsed *cb = &st->pub;
    for (int i = 0; i < MAX_RESPONSE_LISTENER_SIZE; ++i) {
        MsgRequestInfo *info;
        ResponseFp fp;
        int h;
        {
            std::unique_lock<std::mutex> lock(st->mutex);
            ResponseListener &slot = cb->responseListener[i];
            if (st->released || slot.msgRequestInfoP == nullptr) continue;
            info = slot.msgRequestInfoP;
            fp = slot.responseEventFp;
            h = beginHandOver(st, lock, i);
        }
        SocketDataHolder holder;
        memset(&holder, 0, sizeof holder);
        QuelvarException ex;
        initializeQuelvarException(&ex);
        strncpy0(ex.errorCode, "communication.noConnection", sizeof ex.errorCode);
        snprintf0(ex.message, sizeof ex.message,
                  "[%.100s:%d] Lost connection to quelvar with server side EOF", __FILE__, __LINE__);
        holder.local = true;  // the loss is this side's: no answer of the broker's
        handOverException(st, h, fp, info, &ex, '1', &holder);
        logLine(st, QUELVAR_LOG_TRACE, "Notified pending requestId '%s' about lost socket connection",
                holder.requestId);
    }
}

bool addResponseListener(CallbackServerUnparsed *cb, MsgRequestInfo *msgRequestInfoP,
                         ResponseFp responseEventFp) {
    if (cb == nullptr || msgRequestInfoP == nullptr || responseEventFp == nullptr) return false;
    ServerState *st = stateOf(cb);
    int index = -1;
    bool closed = false;
    try {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->registrationsClosed) {
            closed = true;
        } else {
            const int i = st->index.lowestFree();
            if (i >= 0) {
                cb->responseListener[i].msgRequestInfoP = msgRequestInfoP;
                cb->responseListener[i].responseEventFp = responseEventFp;
                strncpy0(st->requestIds[i], msgRequestInfoP->requestIdStr, sizeof st->requestIds[i]);
                st->index.insert(st->requestIds[i], i);
                index = i;
            }
        }
    } catch (...) {
        return false;
    }
    if (closed) {
        logLine(st, QUELVAR_LOG_WARN,
                "addResponseListener(requestId=%s) refused, the callback server does not listen any more",
                msgRequestInfoP->requestIdStr);
        return false;
    }
    if (index < 0) {
        logLine(st, QUELVAR_LOG_ERROR,
                "PANIC too many requests (%d) are waiting for a response, you are not registered",
                MAX_RESPONSE_LISTENER_SIZE);
        return false;
    }
    logLine(st, QUELVAR_LOG_TRACE, "addResponseListener(i=%d, requestId=%s)", index,
            msgRequestInfoP->requestIdStr);
    return true;
}

ResponseListener *removeResponseListener(CallbackServerUnparsed *cb, const char *requestId) {
    if (cb == nullptr) return nullptr;
    ServerState *st = stateOf(cb);
    bool waited = false;
    if (requestId != nullptr) {
        try {
            std::unique_lock<std::mutex> lock(st->mutex);
            for (;;) {
                const int found = st->index.find(requestId, st->requestIds, [cb](int i) {
                    return cb->responseListener[i].msgRequestInfoP != nullptr;
                });
                if (found < 0) {
                    if (!handOverRunning(st, requestId)) break;
                    // A response is being handed to this request: wait until that is done.
                    waited = true;
                    st->changed.wait(lock);
                    continue;
                }
                st->index.erase(st->requestIds[found], found);
                cb->responseListener[found].msgRequestInfoP = nullptr;
                return &cb->responseListener[found];
            }
        } catch (...) {
            return nullptr;
        }
    }
    if (waited) {
        logLine(st, QUELVAR_LOG_TRACE,
                "removeResponseListener(requestId=%s): the response was handed over meanwhile", requestId);
    } else {
        logLine(st, QUELVAR_LOG_ERROR, "Can't remove requestId '%s', requestId is not registered",
                requestId != nullptr ? requestId : "NULL");
    }
    return nullptr;
}

// ---- answers ----

void sendResponse(CallbackServerUnparsed *cb, void *socketDataHolder, MsgUnitArr *msgUnitArrP) {
    if (cb == nullptr) return;
    ServerState *st = stateOf(cb);
    SocketDataHolder *holder = static_cast<SocketDataHolder *>(socketDataHolder);
    if (holder == nullptr) {
        logLine(st, QUELVAR_LOG_ERROR, "sendResponse() without the received message, nothing is sent");
        return;
    }
    try {
        std::string payload;
        size_t len = msgUnitArrP != nullptr ? msgUnitArrP->len : 0;
        for (size_t i = 0; i < len; ++i) {
            const char *qos = msgUnitArrP->msgUnitArr[i].responseQos;
            if (qos == nullptr) qos = "<qos/>";
            logLine(st, QUELVAR_LOG_TRACE, "Returning the UpdateReturnQos '%s' to the server.", qos);
            MsgUnit unit;
            memset(&unit, 0, sizeof unit);
            unit.qos = qos;
            BlobHolder blob = encodeMsgUnit(&unit, dumpOn(cb));
            if (blob.data == nullptr && blob.dataLen > 0) throw std::bad_alloc();
            payload.append(blob.data != nullptr ? blob.data : "", blob.dataLen);
            free(blob.data);
        }
        char requestId[QUELVAR_MAX_REQUESTID_LEN];
        char methodName[QUELVAR_MAX_METHODNAME_LEN];
        char sessionId[QUELVAR_MAX_SECRETSESSIONID_LEN];
        strncpy0(requestId, holder->requestId, sizeof requestId);
        strncpy0(methodName, holder->methodName, sizeof methodName);
        strncpy0(sessionId, holder->secretSessionId, sizeof sessionId);
        size_t rawLen = 0;
        char *raw = encodeSocketMessage(MSG_TYPE_RESPONSE, requestId, methodName, sessionId, payload.data(),
                                        payload.size(), dumpOn(cb), &rawLen);
        if (raw == nullptr) throw std::bad_alloc();
        writeMessage(st, raw, rawLen);
        free(raw);
    } catch (...) {
        QuelvarShownText id;
        logLine(st, QUELVAR_LOG_ERROR, "Out of memory, the response for requestId '%s' is not sent",
                quelvarShownRequestId(holder->requestId, &id));
    }
}

void sendQuelvarException(CallbackServerUnparsed *cb, void *socketDataHolder, QuelvarException *exception) {
    if (cb == nullptr) return;
    ServerState *st = stateOf(cb);
    SocketDataHolder *holder = static_cast<SocketDataHolder *>(socketDataHolder);
    if (holder == nullptr || exception == nullptr) {
        logLine(st, QUELVAR_LOG_ERROR, "sendQuelvarException() without the received message or exception");
        return;
    }
    try {
        char errorCode[EXCEPTIONSTRUCT_ERRORCODE_LEN];
        char message[EXCEPTIONSTRUCT_MESSAGE_LEN];
        strncpy0(errorCode, exception->errorCode, sizeof errorCode);
        strncpy0(message, exception->message, sizeof message);
        size_t codeLen = strlen(errorCode);
        size_t msgLen = strlen(message);
        // Eleven texts: the code, three empty ones, the message and six empty ones.
        std::string block(codeLen + msgLen + 11, '\0');
        memcpy(&block[0], errorCode, codeLen);
        memcpy(&block[codeLen + 4], message, msgLen);
        MsgUnit unit;
        memset(&unit, 0, sizeof unit);
        unit.qos = errorCode;
        unit.content = block.data();
        unit.contentLen = block.size();
        BlobHolder blob = encodeMsgUnit(&unit, dumpOn(cb));
        if (blob.data == nullptr) throw std::bad_alloc();
        char requestId[QUELVAR_MAX_REQUESTID_LEN];
        char methodName[QUELVAR_MAX_METHODNAME_LEN];
        char sessionId[QUELVAR_MAX_SECRETSESSIONID_LEN];
        strncpy0(requestId, holder->requestId, sizeof requestId);
        strncpy0(methodName, holder->methodName, sizeof methodName);
        strncpy0(sessionId, holder->secretSessionId, sizeof sessionId);
        size_t rawLen = 0;
        char *raw = encodeSocketMessage(MSG_TYPE_EXCEPTION, requestId, methodName, sessionId, blob.data,
                                        blob.dataLen, dumpOn(cb), &rawLen);
        free(blob.data);
        if (raw == nullptr) throw std::bad_alloc();
        writeMessage(st, raw, rawLen);
        free(raw);
    } catch (...) {
        QuelvarShownText id;
        logLine(st, QUELVAR_LOG_ERROR, "Out of memory, the exception for requestId '%s' is not sent",
                quelvarShownRequestId(holder->requestId, &id));
    }
}

void sendResponseOrException(bool success, CallbackServerUnparsed *cb, void *socketDataHolder,
                             MsgUnitArr *msgUnitArrP, QuelvarException *exception) {
    SocketDataHolder *holder = static_cast<SocketDataHolder *>(socketDataHolder);
    if (cb != nullptr && holder != nullptr) {
        ServerState *st = stateOf(cb);
        QuelvarShownText shownId;
        const char *id = quelvarShownRequestId(holder->requestId, &shownId);
        if (strcmp(holder->methodName, "updateOneway") == 0) {
            // never answered
        } else if (success) {
            logLine(st, QUELVAR_LOG_TRACE, "update(): Sending response for requestId '%s'", id);
            cb->sendResponse(cb, holder, msgUnitArrP);
        } else if (exception != nullptr && exception->errorCode[0] != '\0') {
            logLine(st, QUELVAR_LOG_TRACE,
                    "update(): Throwing the QuelvarException '%s' back to the server:\n%s",
                    exception->errorCode, exception->message);
            cb->sendQuelvarException(cb, holder, exception);
        } else {
            logLine(st, QUELVAR_LOG_TRACE,
                    "update(): We don't return anything for requestId '%s', the return message will come "
                    "later by "
                    "the client update dispatcher thread",
                    id);
        }
    }
    freeMsgUnitArr(msgUnitArrP);
}

// ---- dispatch ----

// The stream from the broker ended, or (cause not NULL) cannot be read on: after a frame that
// contradicts its own length every later byte would be misread, so the connection is closed as at
// its end. cause says what was wrong and holds no byte of the stream.
void endOfConnection(ServerState *st, const char *cause) {
    CallbackServerUnparsed *cb = &st->pub;
    if (st->givenUp.exchange(true)) return;
    if (cause != nullptr) {
        logLine(st, QUELVAR_LOG_ERROR, "Closing the connection to quelvar, its stream cannot be read on: %s",
                cause);
    } else if (!cb->reusingConnectionSocket) {
        logLine(st, QUELVAR_LOG_WARN, "Lost callback socket connection to quelvar (EOF)");
    }
    // In reuse mode this shuts the connection's socket down (its next write fails) and lets go of
    // it; the connection closes its descriptor itself (a foreign socket's duplicate is closed here).
    // It comes before the registrations close, so that a refused registration already sees
    // isListening() false.
    if (retireFd(st, kAcceptFd, SHUT_RDWR)) logLine(st, QUELVAR_LOG_TRACE, "Closed accept socket");
    closeRegistrations(st);
    notifyAllWaiting(st);
    if (st->responseSink != nullptr) st->responseSink->connectionLost(cause);
}

// Takes the waiting request with this id out of its slot for a hand-over (see beginHandOver);
// returns the hand-over's number, -1 when no request with the id waits.
int takeSlot(ServerState *st, const char *requestId, MsgRequestInfo **info, ResponseFp *fp) {
    CallbackServerUnparsed *cb = &st->pub;
    std::unique_lock<std::mutex> lock(st->mutex);
    if (st->released) return -1;
    const int index = st->index.find(requestId, st->requestIds, [cb](int i) {
        return cb->responseListener[i].msgRequestInfoP != nullptr;
    });
    if (index < 0) return -1;
    *info = cb->responseListener[index].msgRequestInfoP;
    *fp = cb->responseListener[index].responseEventFp;
    return beginHandOver(st, lock, index);
}

void handOverResponse(ServerState *st, SocketDataHolder *holder) {
    if (st->responseSink != nullptr && st->responseSink->take(holder)) return;
    MsgRequestInfo *info = nullptr;
    ResponseFp fp = nullptr;
    const int h = takeSlot(st, holder->requestId, &info, &fp);
    if (h < 0) {
        QuelvarShownText id;
        logLine(st, QUELVAR_LOG_ERROR, "RequestId '%s' is not registered",
                quelvarShownRequestId(holder->requestId, &id));
        logLine(st, QUELVAR_LOG_ERROR, "PANIC: Did not expect an INVOCATION '%c'='%d' as a callback",
                holder->type, static_cast<int>(holder->type));
        freeBlobHolderContent(&holder->blob);
        return;
    }
    {
        HandOverScope handOver(st, h);
        callResponseListener(st, fp, info, holder);  // info must not be touched once this returned
    }
    freeBlobHolderContent(&holder->blob);
    logLine(st, QUELVAR_LOG_TRACE, "Forwarded message with requestId '%s' to response listener",
            holder->requestId);
}

// A whole message that could not be used (unknown type or version) but names a waiting request:
// that caller gets the reason at once instead of waiting for an answer that has come and gone.
void handOverUnusable(ServerState *st, const SocketDataHolder *received, const QuelvarException *why) {
    if (st->responseSink != nullptr && st->responseSink->takeUnusable(received->requestId, why)) return;
    MsgRequestInfo *info = nullptr;
    ResponseFp fp = nullptr;
    const int h = takeSlot(st, received->requestId, &info, &fp);
    if (h < 0) return;
    SocketDataHolder holder;
    memset(&holder, 0, sizeof holder);
    handOverException(st, h, fp, info, why, QUELVAR_SOCKET_VERSION, &holder);
}

// A call whose payload does not hold whole units ends a TCP connection (see endOfConnection).
void dispatchCall(ServerState *st, SocketDataHolder *holder, QuelvarException *exception, bool udp) {
    CallbackServerUnparsed *cb = &st->pub;
    QuelvarException parseError;
    initializeQuelvarException(&parseError);
    MsgUnitArr *arr = quelvarParseMsgUnitArr(holder->blob.dataLen, holder->blob.data, &parseError);
    freeBlobHolderContent(&holder->blob);
    if (arr == nullptr) {
        if (strcmp(parseError.errorCode, QUELVAR_ERR_OUT_OF_MEMORY) == 0) {
            QuelvarShownText method, id;
            logLine(st, QUELVAR_LOG_ERROR, "Out of memory, callback %s() with requestId '%s' is dropped",
                    quelvarShownMethodName(holder->methodName, &method),
                    quelvarShownRequestId(holder->requestId, &id));
            return;
        }
        if (udp) {  // a datagram is whole: the next one is read as usual
            logLine(st, QUELVAR_LOG_ERROR, "Dropped a datagram from quelvar: %s", parseError.message);
            return;
        }
        endOfConnection(st, parseError.message);
        return;
    }
    QuelvarShownText shownId, shownMethod;
    const char *id = quelvarShownRequestId(holder->requestId, &shownId);
    const char *method = quelvarShownMethodName(holder->methodName, &shownMethod);
    logLine(st, QUELVAR_LOG_TRACE, "Received requestId '%s' callback %s()", id, method);
    const bool isUpdate = strcmp(holder->methodName, "update") == 0;
    const bool isUpdateOneway = strcmp(holder->methodName, "updateOneway") == 0;
    if (strcmp(holder->methodName, "ping") == 0) {
        for (size_t i = 0; i < arr->len; ++i) strcpyRealloc(&arr->msgUnitArr[i].responseQos, "<qos/>");
        cb->sendResponse(cb, holder, arr);
        freeMsgUnitArr(arr);
    } else if (!isUpdate && !isUpdateOneway) {
        logLine(st, QUELVAR_LOG_ERROR, "Received unknown callback methodName=%s", method);
        freeMsgUnitArr(arr);
    } else if (cb->updateCb == nullptr) {
        for (size_t i = 0; i < arr->len; ++i) strcpyRealloc(&arr->msgUnitArr[i].responseQos, kOkQos);
        logLine(
            st, QUELVAR_LOG_ERROR,
            "Ignoring unexpected %s() message as client has not registered a callback, requestId is '%s' ...",
            method, id);
        cb->sendResponseOrException(true, cb, holder, arr, exception);
    } else {
        logLine(st, QUELVAR_LOG_TRACE, "Calling client %s() for requestId '%s' ...", method, id);
        strncpy0(arr->secretSessionId, holder->secretSessionId, sizeof arr->secretSessionId);
        arr->isOneway = isUpdateOneway;
        bool released;
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            released = st->released;
        }
        if (released) {
            // The owner is gone: nobody can take the update any more.
            freeMsgUnitArr(arr);
            return;
        }
        try {
            cb->updateCb(arr, cb, exception, holder);
        } catch (...) {
            logLine(st, QUELVAR_LOG_ERROR,
                    "The update function threw an exception for requestId '%s', ignored", id);
        }
    }
}

// A failed read with an error (a lost frame boundary) ends the connection just as its end does.
void dispatch(ServerState *st, SocketDataHolder *holder, QuelvarException *exception, bool success,
              bool udp) {
    CallbackServerUnparsed *cb = &st->pub;
    if (!success) {
        endOfConnection(st, exception->errorCode[0] != '\0' ? exception->message : nullptr);
        return;
    }
    if (exception->errorCode[0] != '\0') {
        logLine(st, QUELVAR_LOG_ERROR, "Couldn't read message from quelvar: errorCode=%s message=%s",
                exception->errorCode, exception->message);
        freeBlobHolderContent(&holder->blob);
        if (cb->reusingConnectionSocket && holder->requestId[0] != '\0')
            handOverUnusable(st, holder, exception);
        return;
    }
    if (cb->reusingConnectionSocket &&
        (holder->type == MSG_TYPE_RESPONSE || holder->type == MSG_TYPE_EXCEPTION)) {
        handOverResponse(st, holder);
        return;
    }
    dispatchCall(st, holder, exception, udp);
}

}  // namespace qvcallback
