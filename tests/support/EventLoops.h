// SPDX-License-Identifier: Apache-2.0
// The event loops an event client runs on in the tests, behind one small interface, so that one
// suite drives every adapter: the poll round of adapters/poll.h, and libuv and libevent where
// their development packages were found at configure time (QUELVAR_TEST_LIBUV, _LIBEVENT).
// A driver runs its loop until a condition holds, with a generous upper bound, never for a fixed
// time.
#ifndef QUELVAR_TESTS_SUPPORT_EVENTLOOPS_H
#define QUELVAR_TESTS_SUPPORT_EVENTLOOPS_H

#include "QuelvarEventClient.h"
#include "adapters/poll.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef QUELVAR_TEST_LIBUV
#include "adapters/libuv.h"
#endif
#ifdef QUELVAR_TEST_LIBEVENT
#include "adapters/libevent.h"
#endif

namespace eventtest {

class Driver {
  public:
    virtual ~Driver() = default;
    virtual const char *name() const = 0;
    // Hooks the client to the loop; false when the adapter refused.
    virtual bool attach(QuelvarEventClient *c) = 0;
    // Runs the loop until pred() holds (true) or timeout passed (false).
    virtual bool runUntil(const std::function<bool()> &pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
    // True when the loop holds no handle of the client any more (after its free).
    virtual bool idle() { return true; }
};

class PollDriver : public Driver {
  public:
    const char *name() const override { return "poll"; }
    bool attach(QuelvarEventClient *c) override {
        c_ = c;
        return true;
    }
    bool runUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) override {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Bounded so that the overall limit is checked; the round returns as soon as the
            // client's descriptor or timeout is due.
            if (quelvarEventClientRunOnce(c_, 50) < 0) return false;
        }
        return true;
    }
    // The client of the test: set again when a test frees it and makes another.
    QuelvarEventClient *c_ = nullptr;
};

#ifdef QUELVAR_TEST_LIBUV
class LibuvDriver : public Driver {
  public:
    LibuvDriver() { uv_loop_init(&loop_); }
    ~LibuvDriver() override {
        uv_run(&loop_, UV_RUN_NOWAIT);
        uv_loop_close(&loop_);
    }
    const char *name() const override { return "libuv"; }
    bool attach(QuelvarEventClient *c) override { return quelvarLibuvAttach(c, &loop_) == 0; }
    bool runUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) override {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // A timer of the test's own bounds every round, so the limit is checked even when the
        // client waits for nothing.
        uv_timer_t bound;
        uv_timer_init(&loop_, &bound);
        uv_timer_start(
            &bound, [](uv_timer_t *) {}, 50, 50);
        bool ok = true;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                ok = false;
                break;
            }
            uv_run(&loop_, UV_RUN_ONCE);
        }
        uv_close(reinterpret_cast<uv_handle_t *>(&bound), nullptr);
        uv_run(&loop_, UV_RUN_NOWAIT);
        return ok;
    }
    bool idle() override {
        uv_run(&loop_, UV_RUN_NOWAIT);
        return uv_loop_alive(&loop_) == 0;
    }

  private:
    uv_loop_t loop_;
};
#endif

#ifdef QUELVAR_TEST_LIBEVENT
class LibeventDriver : public Driver {
  public:
    LibeventDriver() : base_(event_base_new()) {}
    ~LibeventDriver() override { event_base_free(base_); }
    const char *name() const override { return "libevent"; }
    bool attach(QuelvarEventClient *c) override { return quelvarLibeventAttach(c, base_) == 0; }
    bool runUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) override {
        const auto end = std::chrono::steady_clock::now() + timeout;
        struct event *bound = event_new(
            base_, -1, EV_PERSIST, [](evutil_socket_t, short, void *) {}, nullptr);
        struct timeval tick = {0, 50000};
        event_add(bound, &tick);
        bool ok = true;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                ok = false;
                break;
            }
            event_base_loop(base_, EVLOOP_ONCE);
        }
        event_free(bound);
        return ok;
    }
    bool idle() override { return event_base_get_num_events(base_, EVENT_BASE_COUNT_ADDED) == 0; }

  private:
    struct event_base *base_;
};
#endif

// The names of the drivers built into this test binary, for parameterised suites.
inline std::vector<std::string> driverNames() {
    std::vector<std::string> names = {"poll"};
#ifdef QUELVAR_TEST_LIBUV
    names.push_back("libuv");
#endif
#ifdef QUELVAR_TEST_LIBEVENT
    names.push_back("libevent");
#endif
    return names;
}

inline std::unique_ptr<Driver> makeDriver(const std::string &name) {
    (void)name;
#ifdef QUELVAR_TEST_LIBUV
    if (name == "libuv") return std::unique_ptr<Driver>(new LibuvDriver());
#endif
#ifdef QUELVAR_TEST_LIBEVENT
    if (name == "libevent") return std::unique_ptr<Driver>(new LibeventDriver());
#endif
    return std::unique_ptr<Driver>(new PollDriver());
}

}  // namespace eventtest

#endif  // QUELVAR_TESTS_SUPPORT_EVENTLOOPS_H
