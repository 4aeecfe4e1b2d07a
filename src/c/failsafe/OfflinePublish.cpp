// SPDX-License-Identifier: Apache-2.0
/*
 * OfflinePublish.cpp: the offline queue's side of the fail-safe client's publish: storing while
 * not logged in, and sending what was stored after a login.
 * The threading rules of the object are in FailsafeInternal.h.
 */
#include "failsafe/FailsafeInternal.h"

namespace qvfailsafe {

namespace {

const char kQueuedQos[] = "<qos><state id='OK' info='QUEUED'/></qos>";
// Messages sent from the offline queue per database read.
const size_t kFlushBatch = 100;

}  // namespace

// Caller holds offlineMutex. Stores the message; the answer says it was queued.
PublishReturnQos *queueMessage(QuelvarAccess *xa, const MsgUnit &unit, QuelvarException *exception) {
    Internal &g = *xa->internalP;
    if (!g.offline->put(unit, exception)) return nullptr;
    if (traceOn(xa)) logText(xa, QUELVAR_LOG_TRACE, "publish() stored in the offline queue");
    char *text = strcpyAlloc(kQueuedQos);
    if (text == nullptr) {
        setBoundaryError(exception, true);
        return nullptr;
    }
    return wrapText(text, exception);
}

/*
 * publish with an offline queue: while the client is not logged in (and until the queue has been
 * sent after a login) the message is stored; a direct publish that got no answer is stored too.
 */
PublishReturnQos *publishOrQueue(QuelvarAccess *xa, MsgUnit *msgUnit, QuelvarException *exception) {
    Internal &g = *xa->internalP;
    initializeQuelvarException(exception);
    if (g.shutdown.load()) {
        checkArgs(xa, "publish", true, exception, nullptr);  // reports the shutdown
        return nullptr;
    }
    if (msgUnit == nullptr || msgUnit->key == nullptr) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                 "[%.100s:%d] Please provide a valid argument 'msgUnit' with a key to publish()", __FILE__,
                 __LINE__);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(g.offlineMutex);
        if (g.offlineMode.load()) return queueMessage(xa, *msgUnit, exception);
    }
    char *r = publishDirect(xa, msgUnit, exception);
    if (!isError(exception)) return wrapText(r, exception);
    free(r);
    // An answer of the broker (even a refusal) means the message is not lost; without one it is
    // kept for the next login.
    if (exception->remote != 0 || strncmp(exception->errorCode, "communication.", 14) != 0) return nullptr;
    const QuelvarException lost = *exception;
    initializeQuelvarException(exception);
    std::lock_guard<std::mutex> lk(g.offlineMutex);
    PublishReturnQos *queued = queueMessage(xa, *msgUnit, exception);
    if (queued == nullptr) {
        logText(xa, QUELVAR_LOG_WARN,
                formatText("publish() got no answer (%s) and the offline queue refused the message: %s",
                           lost.errorCode, exception->message));
    }
    return queued;
}

/*
 * After a login: sends the stored messages oldest first, each removed once the broker has
 * answered it, then lets new publishes go out directly. One thread at a time; a loss stops it and
 * the next login starts over with what is left.
 */
void flushOffline(QuelvarAccess *xa) {
    Internal &g = *xa->internalP;
    if (!g.offline) return;
    {
        std::lock_guard<std::mutex> lk(g.offlineMutex);
        if (g.flushing) return;
        g.flushing = true;
    }
    size_t sent = 0;
    for (;;) {
        std::vector<qvfailsafe::StoredMessage> batch;
        std::vector<int64_t> dropped;
        QuelvarException ex;
        initializeQuelvarException(&ex);
        {
            std::lock_guard<std::mutex> lk(g.offlineMutex);
            bool ok = !g.shutdown.load() && g.offline->peek(kFlushBatch, &batch, &ex, &dropped);
            for (int64_t id : dropped)
                logText(xa, QUELVAR_LOG_WARN,
                        formatText("The offline queue held an unreadable entry %lld, it is dropped",
                                   static_cast<long long>(id)));
            if (ok && batch.empty()) {
                std::lock_guard<std::mutex> sl(g.stateMutex);
                // Direct sending again only while logged in; a loss meanwhile keeps queueing.
                if (xa->connnectionState == QVCONSTATE_LOGGEDINALIVE && g.client) g.offlineMode.store(false);
            }
            if (!ok || batch.empty()) {
                g.flushing = false;
                if (!ok && isError(&ex)) logText(xa, QUELVAR_LOG_ERROR, ex.message);
                if (ok && sent > 0)
                    logText(xa, QUELVAR_LOG_INFO,
                            formatText("Sent %lu messages of the offline queue",
                                       static_cast<unsigned long>(sent)));
                return;
            }
        }
        for (const qvfailsafe::StoredMessage &m : batch) {
            MsgUnit unit;
            memset(&unit, 0, sizeof(unit));
            unit.key = m.key.c_str();
            unit.content = m.content.data();
            unit.contentLen = m.content.size();
            unit.qos = m.qos.c_str();
            initializeQuelvarException(&ex);
            free(publishDirect(xa, &unit, &ex));
            if (isError(&ex) && strncmp(ex.errorCode, "communication.", 14) == 0) {
                // No answer: the message stays first in line for the next login. The remote flag
                // does not tell: the callback server hands a lost connection to the waiting call as
                // an exception answer, so only the code says that the broker never answered.
                std::lock_guard<std::mutex> lk(g.offlineMutex);
                g.flushing = false;
                return;
            }
            if (isError(&ex)) {
                logText(xa, QUELVAR_LOG_WARN,
                        formatText("The broker refused a message of the offline queue, it is dropped: %s %s",
                                   ex.errorCode, ex.message));
            }
            QuelvarException rex;
            initializeQuelvarException(&rex);
            if (!g.offline->remove(m.id, &rex)) {
                logText(xa, QUELVAR_LOG_ERROR, rex.message);
                std::lock_guard<std::mutex> lk(g.offlineMutex);
                g.flushing = false;
                return;
            }
            ++sent;
        }
    }
}

}  // namespace qvfailsafe
