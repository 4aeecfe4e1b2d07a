// SPDX-License-Identifier: Apache-2.0
// Pieces the client suites share: waiting for a condition, login QoS and key texts, a message
// unit that borrows its texts, an argument vector that outlives the C object, log capture, and
// probes of the stand-in broker (a ping barrier, the answers to one request).
#ifndef QUELVAR_TESTS_SUPPORT_CLIENTTESTSUPPORT_H
#define QUELVAR_TESTS_SUPPORT_CLIENTTESTSUPPORT_H

#include "util/helper.h"
#include "util/msgUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include("broker/Broker.h")
#include "broker/Broker.h"
#define QUELVAR_CLIENTTEST_HAVE_BROKER 1
#endif

namespace clienttest {

// A one-shot gate that update functions wait on until the test opens it (or 20 s pass).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;  // guarded by m
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// Polls pred until it holds (true) or timeout has passed (false).
inline bool waitUntil(const std::function<bool()> &pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Runs fn on a thread of its own and waits until it has returned (true) or bound has passed
// (false). On false the thread is left running: fn must own, by value, everything it uses.
inline bool returnsWithin(std::function<void()> fn,
                          std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;  // guarded by m
    };
    auto state = std::make_shared<Done>();
    std::thread([state, fn] {
        fn();
        std::lock_guard<std::mutex> lock(state->m);
        state->done = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->m);
    return state->cv.wait_for(lock, bound, [&] { return state->done; });
}

// A logging function that throws on every call, as a C++ application's logger may.
struct ThrowingLog {
    static void log(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {
        throw std::runtime_error("the application's logging function failed");
    }
};

inline std::string loginQos(const std::string &user, const std::string &passwd) {
    return "<qos><securityService type='htpasswd' version='1.0'><user>" + user + "</user><passwd>" + passwd +
           "</passwd></securityService></qos>";
}

inline std::string keyOf(const std::string &oid) {
    return "<key oid='" + oid + "'/>";
}

// A unit that points into key, content and qos, which must outlive it.
inline MsgUnit unitOf(const char *key, const char *content, size_t contentLen, const char *qos = "<qos/>") {
    MsgUnit unit;
    std::memset(&unit, 0, sizeof(unit));
    unit.key = key;
    unit.content = content;
    unit.contentLen = contentLen;
    unit.qos = qos;
    return unit;
}

inline MsgUnit unitOf(const std::string &key, const std::string &content, const char *qos = "<qos/>") {
    return unitOf(key.c_str(), content.data(), content.size(), qos);
}

// An argument vector (program name first) that a C object may borrow for its whole life.
class Args {
  public:
    Args(const std::string &program, std::vector<std::string> args) : texts_(std::move(args)) {
        texts_.insert(texts_.begin(), program);
        for (const std::string &t : texts_) ptrs_.push_back(t.c_str());
    }
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;

    int argc() const { return static_cast<int>(ptrs_.size()); }
    const char **argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<const char *> ptrs_;
};

// The settings that point a client's connection at 127.0.0.1:port.
inline std::vector<std::string> connectionTo(uint16_t port) {
    return {"-dispatch/connection/plugin/socket/hostname", "127.0.0.1",
            "-dispatch/connection/plugin/socket/port", std::to_string(port)};
}

// Log lines of one object, captured instead of printed: set `log` (every line) or `logUpToLevel`
// (only lines the object's own level lets through) as its logger and the capture as logUserP.
struct LogCapture {
    std::mutex mutex;
    std::condition_variable cv;                      // with mutex: a line was added
    std::vector<std::pair<int, std::string>> lines;  // guarded by mutex: level and text

    static void log(void *userP, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL level, const char *, const char *fmt,
                    ...) {
        va_list ap;
        va_start(ap, fmt);
        static_cast<LogCapture *>(userP)->add(level, fmt, ap);
        va_end(ap);
    }

    static void logUpToLevel(void *userP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *,
                             const char *fmt, ...) {
        if (level > currLevel) return;
        va_list ap;
        va_start(ap, fmt);
        static_cast<LogCapture *>(userP)->add(level, fmt, ap);
        va_end(ap);
    }

    // Lines that hold part (at that level only, when level >= 0).
    int count(const std::string &part, int level = -1) {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(part, level);
    }
    bool contains(const std::string &part) { return count(part) > 0; }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.size();
    }
    bool waitFor(const std::string &part, int times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return countLocked(part, -1) >= times; });
    }
    // The first line that holds part, or "".
    std::string find(const std::string &part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &l : lines)
            if (l.second.find(part) != std::string::npos) return l.second;
        return "";
    }

  private:
    void add(QUELVAR_LOG_LEVEL level, const char *fmt, va_list ap) {
        char buf[4096];
        std::vsnprintf(buf, sizeof(buf), fmt, ap);
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(static_cast<int>(level), buf);
        cv.notify_all();
    }
    int countLocked(const std::string &part, int level) const {
        int n = 0;
        for (auto &l : lines)
            if ((level < 0 || l.first == level) && l.second.find(part) != std::string::npos) ++n;
        return n;
    }
};

#ifdef QUELVAR_CLIENTTEST_HAVE_BROKER

// Broker options that keep enough frames for answersTo() over a whole test.
inline qvbroker::Options recordingBroker() {
    qvbroker::Options o;
    o.frameHistory = 512;
    return o;
}

// After this, every answer a client wrote before has been read by the broker.
inline void pingBarrier(qvbroker::Broker &broker) {
    const uint64_t before = broker.count(qvbroker::Counter::PingAnswers);
    // The broker pings a session only once it has finished writing its login answer; the client
    // may already have read that answer and moved on, so a ping can find no session for a moment.
    int sent = 0;
    for (int i = 0; i < 1000 && (sent = broker.pingAll()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(sent, 0);
    ASSERT_TRUE(broker.waitFor(qvbroker::Counter::PingAnswers, before + static_cast<uint64_t>(sent)));
}

// The answers (not invocations) the broker has seen to requestId.
inline std::vector<qvbroker::Frame> answersTo(qvbroker::Broker &broker, const std::string &requestId) {
    std::vector<qvbroker::Frame> out;
    for (auto &f : broker.recentFrames())
        if (f.requestId == requestId && f.type != 'I') out.push_back(f);
    return out;
}

#endif

}  // namespace clienttest

#endif
