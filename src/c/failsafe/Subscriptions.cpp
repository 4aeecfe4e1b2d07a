// SPDX-License-Identifier: Apache-2.0
/*
 * Subscriptions.cpp: the remembered subscriptions of the fail-safe client, their replay after a
 * login that follows a lost one, and the routing of updates to the ids the application knows.
 */
#include "failsafe/Subscriptions.h"

#include "failsafe/FailsafeInternal.h"
#include "util/XmlUtil.h"

#include <cstring>

namespace qvfailsafe {

namespace {

// Takes ownership of p and frees it once copied; null becomes an empty string.
std::string takeHeapText(char *p) {
    std::string s = p != nullptr ? p : "";
    free(p);
    return s;
}

const char kIdOpen[] = "<subscriptionId>";
const char kIdClose[] = "</subscriptionId>";

// The subscription id inside an update's QoS: where it starts and how long it is.
bool findUpdateId(const char *qos, size_t *begin, size_t *len) {
    if (qos == nullptr) return false;
    const char *open = strstr(qos, kIdOpen);
    if (open == nullptr) return false;
    // sizeof counts the closing zero, hence the -1. In
    // "<qos><subscriptionId>s7</subscriptionId></qos>" the tag is at 5 and 16 long, so begin is 21
    // and len is 2.
    const char *start = open + sizeof(kIdOpen) - 1;
    const char *close = strstr(start, kIdClose);
    if (close == nullptr) return false;
    *begin = static_cast<size_t>(start - qos);
    *len = static_cast<size_t>(close - start);
    return true;
}

}  // namespace

std::string subscriptionIdOf(const char *returnQos) {
    if (returnQos == nullptr) return std::string();
    return takeHeapText(quelvarExtractAttributeValue(returnQos, "subscribe", "id"));
}

std::string keyOidOf(const char *key) {
    if (key == nullptr) return std::string();
    return takeHeapText(quelvarExtractAttributeValue(key, "key", "oid"));
}

// Both ids start out equal. Afterwards appId stays what the application was told, while made()
// replaces brokerId after each replay.
void SubscriptionRegistry::remember(const char *key, const char *qos, UpdateFp updateFp,
                                    const char *returnQos) {
    Subscription s;
    s.key = key != nullptr ? key : "";
    // Kept apart from the text so that a replay can pass null again instead of an empty QoS.
    s.hasQos = qos != nullptr;
    s.qos = qos != nullptr ? qos : "";
    s.updateFp = updateFp;
    s.appId = subscriptionIdOf(returnQos);
    s.brokerId = s.appId;
    std::lock_guard<std::mutex> lk(mutex_);
    // forget() uses 0 for "none named", so no subscription may carry that number.
    s.number = ++nextNumber_;
    subs_.push_back(std::move(s));
}

// Caller holds mutex_. The subscription an id of the application names: the latest one whose
// first answer gave that id (the application has never seen the broker's later ids of the others).
const Subscription *SubscriptionRegistry::byAppId(const std::string &id) const {
    const Subscription *found = nullptr;
    for (const Subscription &s : subs_)
        if (!id.empty() && s.appId == id) found = &s;
    return found;
}

// Translates a key by the application's id into one by the broker's current id: with appId s1 and
// brokerId s7, oid s1 gives <key oid='s7'/>. An empty result means there is nothing to translate.
std::string SubscriptionRegistry::brokerKeyFor(const char *key) {
    const std::string oid = keyOidOf(key);
    std::lock_guard<std::mutex> lk(mutex_);
    const Subscription *s = byAppId(oid);
    if (s == nullptr || s->brokerId.empty() || s->brokerId == oid) return std::string();
    // Ids are kept as they stand in the answer, escaped already.
    return "<key oid='" + s->brokerId + "'/>";
}

std::string SubscriptionRegistry::appIdFor(const std::string &brokerId) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (const Subscription &s : subs_)
        if (!brokerId.empty() && s.brokerId == brokerId) return s.appId;
    return std::string();
}

// A subscription goes when the key's oid is its application id, when it was itself made with that
// oid, or when an answer names its current broker id.
void SubscriptionRegistry::forget(const char *key, const std::vector<std::string> &answers) {
    const std::string oid = keyOidOf(key);
    std::vector<std::string> removed;
    for (const std::string &a : answers) {
        std::string id = subscriptionIdOf(a.c_str());
        if (!id.empty()) removed.push_back(std::move(id));
    }
    std::lock_guard<std::mutex> lk(mutex_);
    const Subscription *named = byAppId(oid);
    // The number is copied because erasing below invalidates the pointer into subs_.
    const uint64_t namedNumber = named != nullptr ? named->number : 0;
    for (auto it = subs_.begin(); it != subs_.end();) {
        bool gone = it->number == namedNumber || (!oid.empty() && keyOidOf(it->key.c_str()) == oid);
        for (const std::string &id : removed) gone = gone || (!it->brokerId.empty() && it->brokerId == id);
        it = gone ? subs_.erase(it) : std::next(it);
    }
}

void SubscriptionRegistry::clear() {
    std::lock_guard<std::mutex> lk(mutex_);
    subs_.clear();
}

bool SubscriptionRegistry::empty() {
    std::lock_guard<std::mutex> lk(mutex_);
    return subs_.empty();
}

// Hands out a copy, so that the subscribe calls of the replay run without mutex_. Each call needs
// an endReplay(), or route() goes on waiting for unknown ids up to its bound.
std::vector<Subscription> SubscriptionRegistry::beginReplay() {
    std::lock_guard<std::mutex> lk(mutex_);
    replaying_ = true;
    return subs_;
}

// Finds the entry by number, as ids change and may repeat. If it was forgotten during the replay,
// nothing is changed.
void SubscriptionRegistry::made(uint64_t number, const std::string &brokerId) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (Subscription &s : subs_) {
        if (s.number == number) s.brokerId = brokerId;
    }
    replayEnded_.notify_all();  // an update waiting for this id may go on
}

void SubscriptionRegistry::endReplay() {
    {
        // Cleared under the mutex, so that a waiter cannot miss the change between its check and
        // its sleep.
        std::lock_guard<std::mutex> lk(mutex_);
        replaying_ = false;
    }
    replayEnded_.notify_all();
}

bool SubscriptionRegistry::route(const std::string &brokerId, bool waitForReplay,
                                 std::chrono::milliseconds bound, std::string *appId, UpdateFp *updateFp) {
    std::unique_lock<std::mutex> lk(mutex_);
    const Subscription *found = nullptr;
    // Runs with mutex_ held, and is also the wait's condition: it ends the wait when the id is
    // known or no replay is left that could bring it. If ids repeat, the latest subscription wins.
    auto lookUp = [&] {
        found = nullptr;
        for (const Subscription &s : subs_) {
            if (s.brokerId == brokerId) found = &s;
        }
        return found != nullptr || !replaying_;
    };
    // On a time-out the condition is checked a last time, so found is current and, with the lock
    // held again, still points into subs_.
    if (!lookUp() && waitForReplay) replayEnded_.wait_for(lk, bound, lookUp);
    if (found == nullptr) return false;
    *appId = found->appId;
    *updateFp = found->updateFp;
    return true;
}

// False only when the connection itself failed, with the error in exception. Refused subscriptions
// still give true and are summed up in report, which the caller must have initialized.
bool replaySubscriptions(QuelvarAccess *xa, QuelvarAccessUnparsed *raw, QuelvarException *exception,
                         QuelvarException *report) {
    Internal &g = *xa->internalP;
    // Declared before beginReplay(), so that every way out, a thrown exception included, ends the
    // replay and wakes waiting updates.
    struct Ending {
        SubscriptionRegistry &r;
        ~Ending() { r.endReplay(); }
    } ending{g.subscriptions};
    const std::vector<Subscription> subs = g.subscriptions.beginReplay();
    size_t failed = 0;
    for (const Subscription &s : subs) {
        QuelvarException ex;
        initializeQuelvarException(&ex);
        char *answer = raw->subscribe(raw, s.key.c_str(), s.hasQos ? s.qos.c_str() : nullptr, &ex);
        if (!isError(&ex)) {
            // Entered at once, so that updates of this subscription need not wait for the rest of
            // the replay.
            g.subscriptions.made(s.number, subscriptionIdOf(answer));
            free(answer);
            continue;
        }
        free(answer);
        // Only an error raised on this side counts as a lost connection; a "communication." code
        // reported by the broker is treated as a refusal.
        if (ex.remote == 0 && strncmp(ex.errorCode, "communication.", 14) == 0) {
            // The new connection is gone already: this login failed like any other.
            *exception = ex;
            return false;
        }
        // The broker refused it: the others still go ahead, and the next login tries it again.
        g.subscriptions.made(s.number, std::string());
        logText(xa, QUELVAR_LOG_WARN,
                formatText("Subscribing again to %s after the lost login failed: [%s] %s", s.key.c_str(),
                           ex.errorCode, ex.message));
        if (failed++ == 0) *report = ex;
    }
    if (failed > 0) {
        // Copied first, because setError() fills the same report these texts come from. With 2 of
        // 5 refused, the message keeps the first refusal's code and text.
        const std::string code = report->errorCode, first = report->message;
        setError(report, code.c_str(), "%lu of %lu subscriptions could not be made again, first %s",
                 static_cast<unsigned long>(failed), static_cast<unsigned long>(subs.size()), first.c_str());
    }
    if (!subs.empty() && traceOn(xa))
        logText(xa, QUELVAR_LOG_TRACE,
                formatText("Subscribed again to %lu subscriptions",
                           static_cast<unsigned long>(subs.size() - failed)));
    return true;
}

// Rewrites the QoS of each message to the application's id where it differs, and returns the
// update function to call for the whole array.
UpdateFp routeUpdate(QuelvarAccess *xa, MsgUnitArr *arr, UpdateFp fallback) {
    Internal &g = *xa->internalP;
    if (!g.resubscribe || arr == nullptr || arr->len == 0 || g.subscriptions.empty()) return fallback;
    UpdateFp chosen = fallback;
    for (size_t i = 0; i < arr->len; ++i) {
        MsgUnit &unit = arr->msgUnitArr[i];
        size_t begin = 0, len = 0;
        if (!findUpdateId(unit.qos, &begin, &len)) continue;
        const std::string brokerId(unit.qos + begin, len);
        std::string appId;
        UpdateFp fp = nullptr;
        // Waits up to 10 seconds for a message, and only with updatesOnOwnThreads; otherwise an id
        // not yet known leaves the message unchanged at once.
        if (!g.subscriptions.route(brokerId, g.updatesOnOwnThreads, std::chrono::milliseconds(10000), &appId,
                                   &fp))
            continue;
        // One call delivers the whole array, so the first message decides; if its id is unknown,
        // the fallback stays even when later ones match.
        if (i == 0 && fp != nullptr) chosen = fp;
        if (appId.empty() || appId == brokerId) continue;
        const std::string qos = std::string(unit.qos, begin) + appId + std::string(unit.qos + begin + len);
        char *text = strcpyAlloc(qos.c_str());
        if (text == nullptr) continue;  // shown under the broker's id rather than not at all
        // Freed only now, since the new text was built from the old one. The QoS must therefore be
        // heap text owned by the unit.
        free(const_cast<char *>(unit.qos));
        unit.qos = text;
    }
    return chosen;
}

}  // namespace qvfailsafe
