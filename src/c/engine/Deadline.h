// SPDX-License-Identifier: Apache-2.0
// Deadlines on the steady clock from time-outs in milliseconds, saturated: a time-out past what the
// clock can add (an FFI caller's INT64_MAX for "for ever", a LONG_MAX flush) means no limit,
// never a signed overflow that would put the deadline in the past.
#ifndef QUELVAR_ENGINE_DEADLINE_H
#define QUELVAR_ENGINE_DEADLINE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qvengine {

using SteadyClock = std::chrono::steady_clock;

// now + millis; SteadyClock::time_point::max() (no limit) when the sum does not fit; now for
// millis <= 0.
inline SteadyClock::time_point deadlineAfter(long long millis,
                                             SteadyClock::time_point now = SteadyClock::now()) {
    if (millis <= 0) return now;
    const long long room =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now).count();
    return millis >= room ? SteadyClock::time_point::max() : now + std::chrono::milliseconds(millis);
}

inline bool unlimited(SteadyClock::time_point deadline) {
    return deadline == SteadyClock::time_point::max();
}

// cv.wait_until that waits without a deadline for an unlimited one (the library's conversion of a
// time point that far away could overflow in its turn).
inline std::cv_status waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                                SteadyClock::time_point deadline) {
    if (unlimited(deadline)) {
        cv.wait(lock);
        return std::cv_status::no_timeout;
    }
    return cv.wait_until(lock, deadline);
}

template <class Pred>
bool waitUntil(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
               SteadyClock::time_point deadline, Pred pred) {
    if (unlimited(deadline)) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_until(lock, deadline, pred);
}

}  // namespace qvengine

#endif
