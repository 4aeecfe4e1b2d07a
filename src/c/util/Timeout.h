// SPDX-License-Identifier: Apache-2.0
/**
 * @file Timeout.h
 * @brief a periodic timer that owns at most one thread.
 *
 * Armed with setTimeoutListener(timeout, fp, delay, userData, userData2), the timer thread calls
 * fp(timeout, userData, userData2) each time delay milliseconds have passed since the start of
 * the current cycle and starts the next cycle when the callback returns, until it is stopped by
 * a call with a delay of 0 or less. Calling setTimeoutListener while the timer cycles (also from
 * inside the callback) returns -1 but replaces the listener data: the running cycle keeps its
 * deadline and calls the callback and user data stored when it ends; the new delay applies from
 * the next cycle.
 *
 * Ownership: createTimeout returns a heap record released with freeTimeout, which accepts NULL.
 *
 * Threads: setTimeoutListener and freeTimeout may be called from any thread. The callback runs on
 * the timer thread with no lock of the timer held. A stop request or freeTimeout from another
 * thread waits for a running callback to return and for the thread to end; from inside the
 * callback they return at once, and the thread ends (and, after freeTimeout, releases the
 * record) when the callback has returned. The callback must therefore not wait for a thread that
 * is itself stopping this timer.
 *
 * The fields below are the timer's state; apart from verbose (set it before arming) they belong
 * to the timer and are read and written only under condition_mutex. A callback that wants to read
 * timeoutContainer takes condition_mutex for it.
 */
#ifndef QUELVAR_UTIL_TIMEOUT_H
#define QUELVAR_UTIL_TIMEOUT_H

#include "basicDefs.h"

#include <pthread.h>

QUELVAR_EXTERN_C_BEGIN

struct TimeoutStruct;

/** The timer's callback, run on the timer thread once per cycle; it may re-arm, stop or free its own
 * timer.
 * @param timeout the timer
 * @param userData the first pointer given to setTimeoutListener
 * @param userData2 the second pointer given to setTimeoutListener */
typedef void (*TimeoutCbFp)(struct TimeoutStruct *timeout, void *userData, void *userData2);

/** The listener data of a timer. */
typedef struct TimeoutContainerStruct {
    long delay;              /**< milliseconds */
    void *userData;          /**< first pointer handed to the callback */
    void *userData2;         /**< second pointer handed to the callback */
    TimeoutCbFp timeoutCbFp; /**< the callback; NULL runs empty cycles */
} TimeoutContainer;

/**
 * Arms the timer (starting its thread), re-arms it with new data, or stops it. Any thread, the
 * timer's own callback included.
 * @param timeout the timer
 * @param timeoutCbFp the callback
 * @param delay milliseconds between cycles; <= 0 requests a stop
 * @param userData first pointer handed to the callback
 * @param userData2 second pointer handed to the callback
 * @return -1 for a NULL timeout or when a timer thread already exists (the data are stored
 *         anyway), 0 after a stop request, otherwise the result of the thread creation (0 on
 *         success)
 */
typedef int (*QuelvarTimeoutSetTimeoutListener)(struct TimeoutStruct *timeout, TimeoutCbFp timeoutCbFp,
                                                const long delay, void *userData, void *userData2);

/** A periodic timer that owns at most one thread. Fields other than verbose and name are guarded by
 * condition_mutex; the application only calls setTimeoutListener and freeTimeout. */
typedef struct TimeoutStruct {
    bool verbose;       /**< print diagnostic lines; false at creation */
    char *name;         /**< copy of the creation name, or NULL */
    pthread_t threadId; /**< the timer thread; meaningful only while a thread exists */
    bool running;       /**< the timer thread is to keep cycling */
    bool ready;         /**< set by the timer thread when its first cycle starts */
    bool selfCleanup;   /**< stopped from its own callback: the thread resets the timer when it ends */
    TimeoutContainer timeoutContainer;                   /**< the current listener data */
    QuelvarTimeoutSetTimeoutListener setTimeoutListener; /**< arms, re-arms or stops the timer */
    pthread_mutex_t condition_mutex; /**< guards every field of the record but verbose and name */
    pthread_cond_t condition_cond;   /**< wakes the timer thread when it is stopped */
    /** Internal, guarded by condition_mutex. */
    bool threadExists; /**< a timer thread exists (threadId is valid) */
    bool joinPending;  /**< a stopping thread will join the timer thread: it must not detach */
    bool freeOnExit;   /**< freed from its own callback: the thread releases the record */
    bool armPending;   /**< setTimeoutListener waits for the new thread's first cycle */
} Timeout;             /**< see TimeoutStruct */

/** A new idle timer (no thread yet).
 * @param name copied, used in diagnostic lines; may be NULL
 * @return heap record, released with freeTimeout; NULL when memory runs out */
QUELVAR_API Timeout *createTimeout(const char *name);

/** Stops the timer (waiting for a running callback), then releases the record. Called from the
 * timer's own callback it only marks the timer; the thread releases the record after the callback
 * has returned.
 * @param timeout the timer; NULL is ignored */
QUELVAR_API void freeTimeout(Timeout *timeout);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_TIMEOUT_H */
