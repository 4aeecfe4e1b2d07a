// SPDX-License-Identifier: Apache-2.0
// A one-shot wake-up for a thread that waits for one answer: an atomic word and the futex calls
// on it, with no mutex or condition variable to create, lock or destroy per request. The waking
// side never holds a lock while it wakes, and touches nothing but the word and its address.
// Internal: not installed, not exported.
//
// Threads: one thread waits (reset, wait); any thread posts once per reset.
#ifndef QUELVAR_ENGINE_WAITER_H
#define QUELVAR_ENGINE_WAITER_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

namespace qvengine {

class Waiter {
  public:
    void reset() { state_.store(0); }
    bool posted() const { return state_.load() != 0; }

    // Everything written before post() is visible to the thread that sees posted() true.
    void post() {
        state_.store(1);
        syscall(SYS_futex, reinterpret_cast<int *>(&state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                0);
    }

    // Waits until posted or until the monotonic deadline (null: no deadline). True when posted.
    bool wait(const struct timespec *deadline) {
        while (!posted()) {
            struct timespec left;
            struct timespec *timeout = nullptr;
            if (deadline != nullptr) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                left.tv_sec = deadline->tv_sec - now.tv_sec;
                left.tv_nsec = deadline->tv_nsec - now.tv_nsec;
                if (left.tv_nsec < 0) {
                    left.tv_nsec += 1000000000L;
                    left.tv_sec -= 1;
                }
                if (left.tv_sec < 0) return posted();
                timeout = &left;
            }
            syscall(SYS_futex, reinterpret_cast<int *>(&state_), FUTEX_WAIT_PRIVATE, 0, timeout, nullptr, 0);
        }
        return true;
    }

  private:
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");
    std::atomic<int> state_{0};
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_WAITER_H
