// SPDX-License-Identifier: Apache-2.0
/**
 * @file adapters/poll.h
 * @brief the smallest event loop for an event client (QuelvarEventClient.h): one poll(2) round.
 *
 * For tests and simple programs that have no loop of their own:
 *
 *     while (!done) quelvarEventClientRunOnce(c, -1);
 *
 * Threads: as the event client: call it from the one thread that uses the client; every callback
 * of the client runs inside it. Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_ADAPTERS_POLL_H
#define QUELVAR_ADAPTERS_POLL_H

#include "../QuelvarEventClient.h"

QUELVAR_EXTERN_C_BEGIN

/** Waits until the client's descriptor is ready as it asks, its timeout comes, or maxWaitMillis
 * have passed, whichever is first, and then lets the client process what happened.
 * @param c the client; NULL returns -1
 * @param maxWaitMillis the longest wait; -1 waits as long as the client asks (forever when it has
 *        no descriptor and no timeout would be a hang, so then it returns 0 at once)
 * @return 1 when an event occurred, 0 when none did (a timeout or nothing to wait for), -1 when
 *         poll failed (errno set; EINTR gives 0) */
QUELVAR_API int quelvarEventClientRunOnce(QuelvarEventClient *c, long maxWaitMillis);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_ADAPTERS_POLL_H */
