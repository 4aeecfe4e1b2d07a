// SPDX-License-Identifier: Apache-2.0
/*
 * QuelvarAccessUnparsedInternal.h: seams of the full client for the library's own tests and
 * benchmarks. Nothing here is exported from the shared library (hidden visibility); the tests
 * reach it through the static library.
 *
 * Threads: every function may be called from any thread; the settings take effect for the next
 * hand-over or the next freeQuelvarAccessUnparsed.
 */
#ifndef QUELVAR_SOCKET_QUELVARACCESSUNPARSEDINTERNAL_H
#define QUELVAR_SOCKET_QUELVARACCESSUNPARSEDINTERNAL_H

#include "util/basicDefs.h"

#include "QuelvarAccessUnparsed.h"

QUELVAR_EXTERN_C_BEGIN

/* Called on the callback thread at the start of every response hand-over, before the waiting
   thread's record is touched; NULL removes it. Lets a test hold a hand-over in progress. */
typedef void (*QuelvarAccessHandOverHook)(void);
void quelvarAccessUnparsedSetHandOverHook(QuelvarAccessHandOverHook hook);

/* Number of 10 ms passes freeQuelvarAccessUnparsed waits for the callback thread (200) and for
   update threads (1000); values below 1 restore the defaults. */
void quelvarAccessUnparsedSetShutdownPolls(int callbackPolls, int updatePolls);

/* Ends publishAsync for good ahead of a free that another thread may still hold the object
   through: a thread waiting for room returns with "communication.noConnection", every message
   still pending gets its done call before this returns, and later calls are refused. NULL is
   ignored. */
void quelvarAccessUnparsedStopAsync(QuelvarAccessUnparsed *xa);

/* Access objects created and not yet released (their memory, not their free call). */
int quelvarAccessUnparsedLiveObjects(void);

/* Update threads of the object alive now; *idle (when not NULL) gets how many of them wait for
   work. */
int quelvarAccessUnparsedUpdateWorkers(QuelvarAccessUnparsed *xa, int *idle);

/* Updates queued for update threads now (*queued), the most ever queued at once (*peakQueued)
   and the most update threads ever alive at once (*peakWorkers); NULL pointers are skipped. */
void quelvarAccessUnparsedUpdateQueue(QuelvarAccessUnparsed *xa, long *queued, long *peakQueued,
                                      int *peakWorkers);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_SOCKET_QUELVARACCESSUNPARSEDINTERNAL_H */
