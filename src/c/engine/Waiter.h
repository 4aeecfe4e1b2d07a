// SPDX-License-Identifier: Apache-2.0
// A one-shot wake-up for a thread that waits for one answer: an atomic word and the futex calls
// on it, with no mutex or condition variable to create, lock or destroy per request. The waking
// side never holds a lock while it wakes, touches nothing but the word and its address, and makes
// the system call only when the owner really sleeps: a thread that reads its own answer is never
// woken by a system call of its own.
//
// Two events share the word: the answer (post) and the offer of the reader role (offer, see
// SharedReader), which a waiting caller takes over from the thread that gives it up.
// Internal: not installed, not exported.
//
// Threads: one thread waits (reset, wait, takeOffer); any thread posts once per reset and offers.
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
    bool posted() const { return (state_.load() & kAnswered) != 0; }

    // Everything written before post() is visible to the thread that sees posted() true.
    void post() { raise(kAnswered); }
    // The reader role is handed to the owner (see SharedReader::await).
    void offer() { raise(kOffered); }
    // offer() in two steps, for a thread that holds a lock the owner takes as soon as it wakes: the
    // mark under that lock, the wake (wake()) once it is released, so the owner does not wake into
    // the held lock. Returns the word to wake, null when the owner does not sleep. The owner may
    // have gone on meanwhile: a private futex wake touches no memory, and a waiter that reuses
    // the address takes the spurious wake as one (it waits until its own word says otherwise).
    int *markOffered() {
        return (state_.fetch_or(kOffered) & kSleeping) != 0 ? reinterpret_cast<int *>(&state_) : nullptr;
    }
    static void wake(int *word) {
        if (word != nullptr) syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    // True once after offer(): the owner has seen the offer.
    bool takeOffer() { return (state_.fetch_and(~kOffered) & kOffered) != 0; }

    // Sleeps until posted or offered or until the monotonic deadline (null: no deadline). True when
    // posted or offered, false at the deadline.
    bool wait(const struct timespec *deadline) {
        for (;;) {
            int seen = state_.load();
            if ((seen & (kAnswered | kOffered)) != 0) break;
            if ((seen & kSleeping) == 0) {
                if (!state_.compare_exchange_weak(seen, seen | kSleeping)) continue;
                seen |= kSleeping;
            }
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
                if (left.tv_sec < 0) break;
                timeout = &left;
            }
            syscall(SYS_futex, reinterpret_cast<int *>(&state_), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr,
                    0);
        }
        return (state_.fetch_and(~kSleeping) & (kAnswered | kOffered)) != 0;
    }

    // Waits for the answer only (no offer is ever made to this waiter).
    bool waitPosted(const struct timespec *deadline) {
        while (!posted()) {
            if (!wait(deadline)) return posted();
            takeOffer();
        }
        return true;
    }

  private:
    static constexpr int kAnswered = 1;
    static constexpr int kOffered = 2;
    static constexpr int kSleeping = 4;

    void raise(int bit) {
        if ((state_.fetch_or(bit) & kSleeping) != 0) wake(reinterpret_cast<int *>(&state_));
    }

    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");
    std::atomic<int> state_{0};
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_WAITER_H
