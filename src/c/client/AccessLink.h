// SPDX-License-Identifier: Apache-2.0
// What the fail-safe client tells the full clients it creates beyond their public record: where
// they count their statistics, and the gauges it reports for them. Defined in
// QuelvarAccessUnparsed.cpp. Internal: not installed, not exported.
#ifndef QUELVAR_CLIENT_ACCESSLINK_H
#define QUELVAR_CLIENT_ACCESSLINK_H

#include "QuelvarAccessUnparsed.h"
#include "engine/Statistics.h"

#include <memory>

namespace qvengine {

// From now on xa counts into stats (call before initialize, while no other thread has xa).
void useAccessStatistics(QuelvarAccessUnparsed *xa, std::shared_ptr<ClientStats> stats);
// The gauges inFlight, updateThreadsBusy and publishesAsyncPending of xa.
void accessGauges(QuelvarAccessUnparsed *xa, StatsGauges *gauges);

}  // namespace qvengine

#endif  // QUELVAR_CLIENT_ACCESSLINK_H
