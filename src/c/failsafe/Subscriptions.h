// SPDX-License-Identifier: Apache-2.0
/*
 * Subscriptions.h: the subscriptions a fail-safe client made, remembered so that a login that
 * follows a lost one can make them again (-dispatch/connection/resubscribe true). Internal to the
 * library (not installed).
 *
 * A broker that forgets its sessions hands out new subscription ids when they are made again. The
 * application keeps the id of its first answer: updates are shown to it under that id, and an
 * unSubscribe naming it goes to the broker under the current one.
 *
 * Threads: every member serialises itself with its own mutex, a leaf lock (nothing is called
 * while it is held). While a replay is in progress, update threads that ask for a route wait for
 * its end (bounded), so that the first update of a subscription made again finds its id.
 */
#ifndef QUELVAR_FAILSAFE_SUBSCRIPTIONS_H
#define QUELVAR_FAILSAFE_SUBSCRIPTIONS_H

#include "QuelvarAccessUnparsed.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qvfailsafe {

struct Subscription {
    uint64_t number = 0;   // order of the first subscribe
    std::string key;       // the key text as given
    std::string qos;       // the subscribe QoS text as given ("" for none)
    bool hasQos = false;   // a QoS text was given (NULL otherwise)
    UpdateFp updateFp;     // the update function in force when it was made
    std::string appId;     // the id of the first answer: what the application knows
    std::string brokerId;  // the id the broker gave last ("" after a refused replay)
};

// The subscription id an answer of subscribe or unSubscribe names, or "".
std::string subscriptionIdOf(const char *returnQos);
// The oid of a key text, or "".
std::string keyOidOf(const char *key);

class SubscriptionRegistry {
  public:
    // After a successful subscribe.
    void remember(const char *key, const char *qos, UpdateFp updateFp, const char *returnQos);
    // The key to send for an unSubscribe: one naming a remembered id the broker knows under
    // another one is rewritten to that one; otherwise empty (send the key as given).
    std::string brokerKeyFor(const char *key);
    // The id the application knows for a subscription the broker knows as brokerId ("" when none).
    std::string appIdFor(const std::string &brokerId);
    // After a successful unSubscribe of key: forgets the subscriptions the answers name, the one
    // the key names by its first id, and those of the key's topic.
    void forget(const char *key, const std::vector<std::string> &answers);
    void clear();
    bool empty();

    // Replay: begin() returns what to subscribe again, in order; made() records the new id of
    // one of them (by number); end() lets waiting updates go on.
    std::vector<Subscription> beginReplay();
    void made(uint64_t number, const std::string &brokerId);
    void endReplay();

    // For an update under brokerId: the id to show the application and the update function of
    // that subscription. False when the id belongs to no remembered subscription. waitForReplay:
    // an unknown id waits at most `bound` for a replay in progress to end.
    bool route(const std::string &brokerId, bool waitForReplay, std::chrono::milliseconds bound,
               std::string *appId, UpdateFp *updateFp);

  private:
    const Subscription *byAppId(const std::string &id) const;

    std::mutex mutex_;
    std::condition_variable replayEnded_;  // with mutex_
    std::vector<Subscription> subs_;       // guarded by mutex_, in order of the first subscribe
    uint64_t nextNumber_ = 0;              // guarded by mutex_
    bool replaying_ = false;               // guarded by mutex_
};

}  // namespace qvfailsafe

#endif
