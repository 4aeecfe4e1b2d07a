// SPDX-License-Identifier: Apache-2.0
// The timer thread of util/Timeout: cycling, re-arming, stopping from outside and from its own
// callback, and release. Assertions are on counts and order; waits have generous bounds.
#include "util/Timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 10s;  // far beyond any expected wait, for loaded CI machines

// What a callback saw, in order.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> tags;  // userData2 of each call, as int
    std::vector<std::thread::id> threads;
    std::function<void(Timeout *)> action;  // run inside the callback after recording

    void record(int tag) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tags.push_back(tag);
            threads.push_back(std::this_thread::get_id());
        }
        cond.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return tags.size();
    }
    size_t countOf(int tag) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (int t : tags) n += t == tag ? 1 : 0;
        return n;
    }
    // Waits until pred() holds (checked under the lock); false after kPatience.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, kPatience, [&] { return pred(tags); });
    }
    bool waitForCount(size_t n) {
        return waitFor([n](const std::vector<int> &t) { return t.size() >= n; });
    }
};

void *tagOf(int tag) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(tag));
}

void recordingCb(Timeout *timeout, void *userData, void *userData2) {
    Recorder *r = static_cast<Recorder *>(userData);
    r->record(static_cast<int>(reinterpret_cast<intptr_t>(userData2)));
    if (r->action) r->action(timeout);
}

TimeoutContainer containerOf(Timeout *t) {
    pthread_mutex_lock(&t->condition_mutex);
    const TimeoutContainer c = t->timeoutContainer;
    pthread_mutex_unlock(&t->condition_mutex);
    return c;
}

// Re-arms until the timer takes it (0): the timer is idle again after a stop from its callback.
bool armWhenIdle(Timeout *t, TimeoutCbFp fp, long delay, void *ud, void *ud2) {
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
        if (t->setTimeoutListener(t, fp, delay, ud, ud2) == 0) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class TimeoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        timeout_ = createTimeout("TestTimer");
        ASSERT_NE(nullptr, timeout_);
    }
    void TearDown() override { freeTimeout(timeout_); }
    Timeout *timeout_ = nullptr;
    Recorder rec_;
};

TEST_F(TimeoutTest, CreatesIdleTimerWithName) {
    EXPECT_STREQ("TestTimer", timeout_->name);
    EXPECT_FALSE(timeout_->verbose);
    Timeout *unnamed = createTimeout(nullptr);
    ASSERT_NE(nullptr, unnamed);
    EXPECT_EQ(nullptr, unnamed->name);
    freeTimeout(unnamed);
    freeTimeout(nullptr);  // ignored
    EXPECT_EQ(-1, timeout_->setTimeoutListener(nullptr, recordingCb, 10, &rec_, tagOf(1)));
}

TEST_F(TimeoutTest, CyclesOnOneThreadUntilStopped) {
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 20, &rec_, tagOf(1)));
    ASSERT_TRUE(rec_.waitForCount(3));
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 0, &rec_, tagOf(1)));
    const size_t afterStop = rec_.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(afterStop, rec_.count()) << "no callback after the stop request returned";
    std::lock_guard<std::mutex> lock(rec_.mutex);
    for (const auto &id : rec_.threads) {
        EXPECT_EQ(rec_.threads.front(), id);
        EXPECT_NE(std::this_thread::get_id(), id);
    }
}

// A cycle waits at least its delay; checked as a lower bound only, which load cannot break.
TEST_F(TimeoutTest, FirstCallbackComesNoEarlierThanTheDelay) {
    const auto start = Clock::now();
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 150, &rec_, tagOf(1)));
    ASSERT_TRUE(rec_.waitForCount(1));
    EXPECT_GE(Clock::now() - start, 150ms);
}

// Re-arming while cycling returns -1 and switches callback data from the next cycle; the running
// cycle keeps its (long) deadline.
TEST_F(TimeoutTest, ReArmWhileCyclingTakesEffectNextCycle) {
    const auto start = Clock::now();
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 300, &rec_, tagOf(1)));
    EXPECT_EQ(-1, timeout_->setTimeoutListener(timeout_, recordingCb, 10, &rec_, tagOf(2)));
    ASSERT_TRUE(rec_.waitForCount(1));
    EXPECT_GE(Clock::now() - start, 300ms) << "the running cycle keeps its deadline";
    ASSERT_TRUE(rec_.waitForCount(4));
    EXPECT_EQ(0, rec_.countOf(1)) << "callback data are read when the cycle ends";
    const TimeoutContainer c = containerOf(timeout_);
    EXPECT_EQ(10, c.delay);
    EXPECT_EQ(tagOf(2), c.userData2);
}

TEST_F(TimeoutTest, ReArmFromCallbackSwitchesData) {
    rec_.action = [this](Timeout *t) {
        if (rec_.countOf(1) == 2) {
            EXPECT_EQ(-1, t->setTimeoutListener(t, recordingCb, 5, &rec_, tagOf(2)));
        }
    };
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 5, &rec_, tagOf(1)));
    ASSERT_TRUE(rec_.waitFor([](const std::vector<int> &t) { return t.size() >= 5; }));
    freeTimeout(timeout_);
    timeout_ = nullptr;
    std::lock_guard<std::mutex> lock(rec_.mutex);
    const std::vector<int> expectedStart = {1, 1, 2, 2, 2};
    EXPECT_EQ(expectedStart, std::vector<int>(rec_.tags.begin(), rec_.tags.begin() + 5));
    for (size_t i = 2; i < rec_.tags.size(); ++i) EXPECT_EQ(2, rec_.tags[i]);
}

// A stop request from another thread returns only after the running callback and the thread
// have ended; the timer can then be armed again.
TEST_F(TimeoutTest, StopFromOtherThreadWaitsForCallback) {
    std::atomic<bool> inCallback{false}, finished{false};
    rec_.action = [&](Timeout *) {
        if (rec_.count() == 1) {
            inCallback = true;
            std::this_thread::sleep_for(200ms);
            finished = true;
        }
    };
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 5, &rec_, tagOf(1)));
    ASSERT_TRUE(rec_.waitForCount(1));
    while (!inCallback) std::this_thread::yield();
    EXPECT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, -1, &rec_, tagOf(1)));
    EXPECT_TRUE(finished);
    EXPECT_EQ(1u, rec_.count());

    rec_.action = nullptr;
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 5, &rec_, tagOf(3)));
    ASSERT_TRUE(rec_.waitFor([](const std::vector<int> &t) { return t.size() >= 3 && t.back() == 3; }));
}

// A stop request from the callback returns 0 at once; no further callback runs; the timer is idle
// (armable) once the callback has returned.
TEST_F(TimeoutTest, StopFromOwnCallback) {
    std::atomic<int> stopResult{99};
    rec_.action = [&](Timeout *t) {
        if (rec_.count() == 2) stopResult = t->setTimeoutListener(t, recordingCb, 0, &rec_, tagOf(1));
    };
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 5, &rec_, tagOf(1)));
    ASSERT_TRUE(rec_.waitForCount(2));
    const auto until = Clock::now() + kPatience;
    while (stopResult == 99 && Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(0, stopResult);
    // Arming is refused (-1) until the ending thread has reset the timer.
    ASSERT_TRUE(armWhenIdle(timeout_, recordingCb, 5, &rec_, tagOf(2)));
    ASSERT_TRUE(rec_.waitFor([](const std::vector<int> &t) { return t.size() >= 4; }));
    std::lock_guard<std::mutex> lock(rec_.mutex);
    EXPECT_EQ(1, rec_.tags[0]);
    EXPECT_EQ(1, rec_.tags[1]);
    for (size_t i = 2; i < rec_.tags.size(); ++i) EXPECT_EQ(2, rec_.tags[i]) << "no call after the self stop";
}

// The data of a stop request are stored but never run, however the stop meets the cycle.
TEST_F(TimeoutTest, StopRequestDataAreNeverCalled) {
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 1, &rec_, tagOf(1)));
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 37 * (round % 40)));
        ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 0, &rec_, tagOf(99)));
    }
    EXPECT_EQ(0u, rec_.countOf(99));
    EXPECT_GT(rec_.countOf(1), 0u);
}

TEST_F(TimeoutTest, StopOnIdleTimerOnlyStoresData) {
    EXPECT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 0, &rec_, tagOf(5)));
    const TimeoutContainer c = containerOf(timeout_);
    EXPECT_EQ(0, c.delay);
    EXPECT_EQ(&rec_, c.userData);
    EXPECT_EQ(tagOf(5), c.userData2);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0u, rec_.count());
}

TEST_F(TimeoutTest, FreeWaitsForRunningCallback) {
    std::atomic<bool> inCallback{false}, finished{false};
    rec_.action = [&](Timeout *) {
        inCallback = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    };
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 5, &rec_, tagOf(1)));
    while (!inCallback) std::this_thread::yield();
    freeTimeout(timeout_);
    timeout_ = nullptr;
    EXPECT_TRUE(finished);
    EXPECT_EQ(1u, rec_.count());
}

// The callback stops its timer and keeps running; a free from another thread meanwhile joins the
// ending thread instead of racing its self-detach.
TEST_F(TimeoutTest, FreeWhileEndingAfterSelfStop) {
    std::atomic<bool> stopped{false}, finished{false};
    rec_.action = [&](Timeout *t) {
        EXPECT_EQ(0, t->setTimeoutListener(t, recordingCb, 0, &rec_, tagOf(1)));
        stopped = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    };
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 5, &rec_, tagOf(1)));
    while (!stopped) std::this_thread::yield();
    freeTimeout(timeout_);
    timeout_ = nullptr;
    EXPECT_TRUE(finished);
    EXPECT_EQ(1u, rec_.count());
}

// freeTimeout from the callback returns at once; the thread releases the record when the
// callback is done (the leak checker and the address sanitizer watch this).
TEST_F(TimeoutTest, FreeFromOwnCallback) {
    std::atomic<bool> freed{false};
    rec_.action = [&](Timeout *t) {
        freeTimeout(t);
        freed = true;
    };
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 5, &rec_, tagOf(1)));
    timeout_ = nullptr;  // owned by its thread from here on
    ASSERT_TRUE(rec_.waitForCount(1));
    while (!freed) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1u, rec_.count());
}

TEST_F(TimeoutTest, NullCallbackWarnsAndRunsEmptyThread) {
    ::testing::internal::CaptureStdout();
    const int rc = timeout_->setTimeoutListener(timeout_, nullptr, 5, nullptr, nullptr);
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    EXPECT_NE(std::string::npos,
              out.find("Timeout Warning: calling setTimeoutListener with 0 callback pointer\n"));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(-1, timeout_->setTimeoutListener(timeout_, nullptr, 5, nullptr, nullptr)) << "thread exists";
    EXPECT_EQ(0, timeout_->setTimeoutListener(timeout_, nullptr, 0, nullptr, nullptr));
}

TEST_F(TimeoutTest, VerboseLinesNameTheSteps) {
    timeout_->verbose = true;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 50, &rec_, tagOf(1)));
    EXPECT_EQ(-1, timeout_->setTimeoutListener(timeout_, recordingCb, 50, &rec_, tagOf(1)));
    EXPECT_EQ(0, timeout_->setTimeoutListener(timeout_, recordingCb, 0, &rec_, tagOf(1)));
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const size_t twice = out.find("Timeout Warning: Calling setTimeoutListener twice is not reinitializing");
    const size_t stopping = out.find("Timeout Stopping timer TestTimer threadId=");
    const size_t joined = out.find("Timeout Joined threadId=");
    ASSERT_NE(std::string::npos, twice) << out;
    ASSERT_NE(std::string::npos, stopping) << out;
    ASSERT_NE(std::string::npos, joined) << out;
    EXPECT_LT(twice, stopping);
    EXPECT_LT(stopping, joined);
}

// Owner threads arm, re-arm and stop while the callback re-arms and sometimes stops itself; run
// under the thread sanitizer this shows the shared state is guarded. Ends without hang or leak.
TEST_F(TimeoutTest, ConcurrentArmStopAndSelfStop) {
    static std::atomic<int> calls{0};
    calls = 0;
    TimeoutCbFp cb = [](Timeout *t, void *ud, void *) {
        const int n = ++calls;
        t->setTimeoutListener(t, containerOf(t).timeoutCbFp, n % 5 == 0 ? 0 : 1, ud, nullptr);
    };
    std::vector<std::thread> owners;
    for (int k = 0; k < 3; ++k) {
        owners.emplace_back([this, cb, k] {
            for (int i = 0; i < 40; ++i) {
                timeout_->setTimeoutListener(timeout_, cb, 1 + (i + k) % 3, nullptr, nullptr);
                std::this_thread::sleep_for(1ms);
                if ((i + k) % 4 == 0) timeout_->setTimeoutListener(timeout_, cb, 0, nullptr, nullptr);
            }
        });
    }
    for (auto &t : owners) t.join();
    freeTimeout(timeout_);
    timeout_ = nullptr;
    EXPECT_GT(calls.load(), 0);
}

}  // namespace
