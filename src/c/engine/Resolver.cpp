// SPDX-License-Identifier: Apache-2.0
/*
 * Resolver.cpp: name look-ups bounded by the caller's time-out, on a bounded pool of helpers.
 *
 * Threading: one Pool per process (a fresh one after fork). Pool::mutex guards the queue and the
 * thread counts; each Job's mutex guards its outcome. Lock order: Pool::mutex, then a Job's mutex,
 * never the other way. No lock is held while getaddrinfo runs.
 */
#include "engine/Resolver.h"

#include "engine/Deadline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace qvengine {

namespace {

using Clock = std::chrono::steady_clock;

// A helper without work for this long ends; the next look-up starts a new one.
constexpr std::chrono::seconds kIdleEnd(10);

std::atomic<LookupFunction> lookupOverride{nullptr};

struct Job {
    Job(std::string h, std::string s) : host(std::move(h)), service(std::move(s)) {}
    const std::string host;
    const std::string service;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;                     // guarded by mutex
    int rc = 0;                            // guarded by mutex: getaddrinfo's result
    int sysErrno = 0;                      // guarded by mutex: errno after EAI_SYSTEM
    std::vector<ResolvedAddress> results;  // guarded by mutex
    std::atomic<bool> abandoned{false};    // the caller gave up
};

struct addrinfo tcpHints(int flags) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    return hints;
}

void collect(const struct addrinfo *list, std::vector<ResolvedAddress> *out) {
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addr == nullptr ||
            ai->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        ResolvedAddress a;
        std::memset(&a.addr, 0, sizeof a.addr);
        std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        // The same address can come once per protocol; connect to it once.
        const bool seen = std::any_of(out->begin(), out->end(), [&a](const ResolvedAddress &b) {
            return b.len == a.len && std::memcmp(&b.addr, &a.addr, a.len) == 0;
        });
        if (!seen) out->push_back(a);
    }
}

void runLookup(Job &job) {
    const struct addrinfo hints = tcpHints(0);
    struct addrinfo *list = nullptr;
    LookupFunction fn = lookupOverride.load();
    if (fn == nullptr) fn = ::getaddrinfo;
    const int rc = fn(job.host.c_str(), job.service.c_str(), &hints, &list);
    const int err = errno;
    std::vector<ResolvedAddress> found;
    try {
        if (rc == 0) collect(list, &found);
    } catch (...) {
        found.clear();
    }
    if (list != nullptr) freeaddrinfo(list);
    std::lock_guard<std::mutex> lock(job.mutex);
    job.rc = rc == 0 && found.empty() ? EAI_NONAME : rc;
    job.sysErrno = err;
    job.results.swap(found);
    job.done = true;
    job.cond.notify_all();
}

struct Pool {
    const pid_t pid = getpid();
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::shared_ptr<Job>> queue;  // guarded by mutex
    int threads = 0;                         // guarded by mutex
    int idle = 0;                            // guarded by mutex

    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            const bool woken = work.wait_for(lock, kIdleEnd, [this] { return !queue.empty(); });
            --idle;
            if (!woken) {
                --threads;
                return;
            }
            std::shared_ptr<Job> job = std::move(queue.front());
            queue.pop_front();
            if (job->abandoned.load()) continue;
            lock.unlock();
            runLookup(*job);
            job.reset();
            lock.lock();
        }
    }

    // Starts one more helper, with every signal blocked. Called with mutex held.
    bool startThread() {
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        bool started = true;
        try {
            std::thread(&Pool::serve, this).detach();
            ++threads;
        } catch (...) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return started;
    }
};

// The process's pool. Never freed: detached helpers may still be inside getaddrinfo at exit.
std::atomic<Pool *> processPool{nullptr};

Pool &pool() {
    Pool *p = processPool.load();
    if (p != nullptr && p->pid == getpid()) return *p;
    // First use, or a child of fork(): the parent's pool (its lock possibly held by a thread that
    // does not exist here) is left alone.
    Pool *fresh = new Pool;
    if (processPool.compare_exchange_strong(p, fresh)) return *fresh;
    delete fresh;
    return *p;
}

Resolution finish(int rc, int sysErrno, std::vector<ResolvedAddress> *results,
                  std::vector<ResolvedAddress> *out, std::string *reason) {
    if (rc == 0) {
        out->swap(*results);
        return Resolution::Found;
    }
    if (rc == EAI_SYSTEM) {
        char buf[256];
        const char *text = strerror_r(sysErrno, buf, sizeof buf);
        *reason = text != nullptr ? text : "system error";
    } else {
        *reason = gai_strerror(rc);
    }
    return Resolution::NotFound;
}

// A literal address is converted at once; false when host is a name.
bool convertLiteral(const std::string &host, const std::string &service, std::vector<ResolvedAddress> *out) {
    const struct addrinfo hints = tcpHints(AI_NUMERICHOST);
    struct addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
    collect(list, out);
    freeaddrinfo(list);
    return !out->empty();
}

Resolution resolveOrThrow(const std::string &host, uint16_t port, long timeoutMillis,
                          std::vector<ResolvedAddress> *out, std::string *reason) {
    out->clear();
    const std::string service = std::to_string(port);
    if (convertLiteral(host, service, out)) return Resolution::Found;
    out->clear();
    auto job = std::make_shared<Job>(host, service);
    if (timeoutMillis <= 0) {
        runLookup(*job);
        return finish(job->rc, job->sysErrno, &job->results, out, reason);
    }
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.queue.size() >= kResolverQueued) {
            *reason =
                std::to_string(p.queue.size()) + " name look-ups are already waiting for the name server";
            return Resolution::Busy;
        }
        p.queue.push_back(job);
        // An idle helper counts as idle until it has woken and taken a look-up: more look-ups
        // waiting than idle helpers means one of them would wait behind a busy helper.
        const bool waitingBehind = p.queue.size() > static_cast<size_t>(p.idle);
        if (waitingBehind && p.threads < kResolverThreads && !p.startThread() && p.threads == 0) {
            p.queue.pop_back();
            *reason = "no thread could be started for the name look-up";
            return Resolution::Busy;
        }
        p.work.notify_one();
    }
    const Clock::time_point deadline = qvengine::deadlineAfter(timeoutMillis);
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        if (qvengine::waitUntil(job->cond, lock, deadline, [&job] { return job->done; }))
            return finish(job->rc, job->sysErrno, &job->results, out, reason);
    }
    job->abandoned.store(true);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        auto it = std::find(p.queue.begin(), p.queue.end(), job);
        if (it != p.queue.end()) p.queue.erase(it);
    }
    *reason = "the name look-up did not answer within " + std::to_string(timeoutMillis) + " ms";
    return Resolution::TimedOut;
}

}  // namespace

std::string ResolvedAddress::hostText() const {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(&addr)->sin6_addr, text,
                  sizeof text);
    else if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(&addr)->sin_addr, text, sizeof text);
    return text;
}

Resolution resolveHost(const std::string &host, uint16_t port, long timeoutMillis,
                       std::vector<ResolvedAddress> *out, std::string *reason) {
    try {
        return resolveOrThrow(host, port, timeoutMillis, out, reason);
    } catch (...) {
        out->clear();
        *reason = "out of memory";
        return Resolution::NotFound;
    }
}

void setLookupFunctionForTests(LookupFunction fn) {
    lookupOverride.store(fn);
}

size_t resolverQueuedForTests() {
    Pool &p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.queue.size();
}

}  // namespace qvengine
