// SPDX-License-Identifier: Apache-2.0
/*
 * TimeoutInternal.h: what the library's own code may do with a Timeout beyond the public
 * interface. Not installed.
 */
#ifndef QUELVAR_UTIL_TIMEOUTINTERNAL_H
#define QUELVAR_UTIL_TIMEOUTINTERNAL_H

#include "util/Timeout.h"

/*
 * Ends the running cycle of a cycling timer without calling the callback and starts a new one
 * with the listener data stored now, so a new delay counts from this moment instead of from the
 * end of the old cycle. A callback in progress is not interrupted and nobody waits for it: the new
 * cycle starts when it has returned. 0 when a new cycle was requested; -1 for NULL, a timer
 * without a running thread, or a call from the timer's own thread.
 */
int timeoutRestartCycle(Timeout *timeout);

#endif /* QUELVAR_UTIL_TIMEOUTINTERNAL_H */
