// SPDX-License-Identifier: Apache-2.0
/*
 * UpdateDeliveryInternal.h: how the full client brings the broker's updates to the application's
 * update function and turns its result into the answer. Internal to the library (C++; not
 * installed, hidden visibility).
 *
 * One UpdateDelivery belongs to one access object. The callback thread hands every update to
 * deliverUpdate, which takes over the array:
 * - without an update function, the default handler acknowledges it on the callback thread;
 * - with multi-threaded delivery off, the update function runs on the callback thread;
 * - otherwise a worker thread takes it (leader/followers, see UpdateDelivery.cpp): a new worker
 *   is started only when an update waits, every worker is inside the update function and fewer
 *   than "dispatch/callback/plugin/socket/maxUpdateThreads" run. The callback thread waits
 *   (reads nothing more from the broker) while that many are all inside the update function or
 *   while "dispatch/callback/plugin/socket/maxQueuedUpdates" updates are queued. When no thread
 *   can be started the update is delivered on the callback thread, with one WARN line and a
 *   clean exception record.
 * Settings, read once at creation:
 *   "dispatch/callback/plugin/socket/maxUpdateThreads"        workers at most (default 64; 0 or
 *                                                             less: no limit)
 *   "dispatch/callback/plugin/socket/maxQueuedUpdates"        updates queued at most, also those
 *                                                             waiting behind their key (default
 *                                                             10000; 0 or less: no bound)
 *   "dispatch/callback/plugin/socket/updateThreadIdleTimeout" ms an idle worker waits for work
 *                                                             before it ends (default 60000; 0 or
 *                                                             less: it ends after each update)
 *   "dispatch/callback/plugin/socket/orderedByKey"            true: updates of one key oid are
 *                                                             delivered one after another, in
 *                                                             arrival order (default false)
 *
 * Threads: deliverUpdate is called on the callback thread only; stopUpdateDelivery and
 * freeUpdateDelivery from any thread, also from a worker (inside the update function). No library
 * lock is held while the update function or the logging function runs.
 */
#ifndef QUELVAR_SOCKET_UPDATEDELIVERYINTERNAL_H
#define QUELVAR_SOCKET_UPDATEDELIVERYINTERNAL_H

#include "CallbackServerUnparsed.h"
#include "QuelvarAccessUnparsed.h"

#include <pthread.h>

namespace qvdelivery {

// What delivery needs from the access object it serves. Every update handed to a worker keeps the
// object alive with retain until its answer is out, and lets go with release.
struct UpdateDeliveryHost {
    void (*retain)(QuelvarAccessUnparsed *xa);
    void (*release)(QuelvarAccessUnparsed *xa);
    // Logs with the object as user pointer; the same gate as the object's own lines.
    QuelvarLogging log;
};

struct UpdateDelivery;

// NULL when memory runs out. Reads the settings above from props.
UpdateDelivery *createUpdateDelivery(QuelvarAccessUnparsed *xa, const UpdateDeliveryHost &host,
                                     Properties *props);

// The callback server's update entry, on the callback thread: delivers the update and answers it
// (through cb->sendResponseOrException, which frees the array), now or from a worker.
void deliverUpdate(UpdateDelivery *delivery, MsgUnitArr *msgUnitArrP, CallbackServerUnparsed *cb,
                   QuelvarException *exception, SocketDataHolder *holder);

// Idle workers end now and busy ones once their updates (and those queued behind them) are
// delivered. Waits up to waitMillis for the idle ones to be gone. Updates that still arrive are
// delivered on a worker that ends afterwards.
void stopUpdateDelivery(UpdateDelivery *delivery, long waitMillis);

// Stops delivery and drops the object's hold on it; workers still running keep what they use.
// Accepts NULL.
void freeUpdateDelivery(UpdateDelivery *delivery);

// True when the calling thread is running an update function of xa (a worker or the fallback).
bool deliveringUpdateOnThisThread(const QuelvarAccessUnparsed *xa);

// Workers alive (idle or busy) and, of them, idle, for tests and benchmarks.
int updateWorkerCount(const UpdateDelivery *delivery);
int idleUpdateWorkerCount(const UpdateDelivery *delivery);

// The queue now and the most it ever held, and the most workers ever alive at once.
struct UpdateQueueFigures {
    long queued = 0;
    long peakQueued = 0;
    int peakWorkers = 0;
};
UpdateQueueFigures updateQueueFigures(const UpdateDelivery *delivery);

// Tests replace the thread start to see the "resource.tooManyThreads" fallback; NULL restores
// pthread_create.
using UpdateThreadStart = int (*)(pthread_t *tid, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);
void setUpdateThreadStart(UpdateThreadStart start);

}  // namespace qvdelivery

#endif /* QUELVAR_SOCKET_UPDATEDELIVERYINTERNAL_H */
