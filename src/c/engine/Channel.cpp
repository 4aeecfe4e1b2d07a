// SPDX-License-Identifier: Apache-2.0
#include "engine/Channel.h"

#include <cstdint>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <unordered_map>

namespace qvengine {

namespace {

// The open channels by descriptor number. An entry goes before its descriptor is closed, so a
// number the process hands out again is never found as the old channel.
std::mutex gRegistryMutex;
std::unordered_map<int, std::weak_ptr<Channel>> &registry() {
    static auto *map = new std::unordered_map<int, std::weak_ptr<Channel>>();  // never destroyed:
    return *map;  // channels may still close during the process's exit
}

// Channels alive with a TLS session; while none is, findSecured() looks nothing up.
std::atomic<int> gSecured{0};

void unregister(int number, const Channel *channel) {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto it = registry().find(number);
    if (it == registry().end()) return;
    std::shared_ptr<Channel> current = it->second.lock();
    if (current == nullptr || current.get() == channel) registry().erase(it);
}

}  // namespace

std::shared_ptr<Channel> Channel::adopt(int fd) {
    if (fd < 0) return nullptr;
    try {
        std::shared_ptr<Channel> channel(new Channel(fd));
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        registry()[fd] = channel;
        return channel;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Channel> Channel::find(int fd) {
    if (fd < 0) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        auto it = registry().find(fd);
        if (it == registry().end()) return nullptr;
        std::shared_ptr<Channel> channel = it->second.lock();
        if (channel != nullptr && !channel->isOpen()) return nullptr;
        return channel;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Channel> Channel::findSecured(int fd) {
    if (gSecured.load(std::memory_order_acquire) == 0) return nullptr;
    std::shared_ptr<Channel> channel = find(fd);
    return channel != nullptr && channel->tls() != nullptr ? channel : nullptr;
}

void Channel::secure(std::shared_ptr<qvtls::Session> session) {
    if (session == nullptr || tls_ != nullptr) return;
    tls_ = std::move(session);
    tlsView_.store(tls_.get(), std::memory_order_release);
    gSecured.fetch_add(1, std::memory_order_acq_rel);
}

Channel::~Channel() {
    if (tls_ != nullptr) gSecured.fetch_sub(1, std::memory_order_acq_rel);
    // The last reference is gone, so nobody uses the descriptor any more.
    if (fd_ >= 0) {
        unregister(number_, this);
        ::close(fd_);
    }
}

int Channel::acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return -1;
    ++users_;
    return fd_;
}

void Channel::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ == 0) idle_.notify_all();
}

void Channel::shutdown(int how) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, how);
}

bool Channel::close() {
    int fd;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        fd = fd_;
        if (fd < 0) return false;
        fd_ = -1;  // no new use from here on
        ::shutdown(fd, SHUT_RDWR);
        if (closeWakeFd_ >= 0 && users_ > 0) {
            const uint64_t one = 1;
            (void)!::write(closeWakeFd_, &one, sizeof one);
        }
        idle_.wait(lock, [this] { return users_ == 0; });
    }
    unregister(number_, this);
    ::close(fd);
    return true;
}

void Channel::setCloseWakeFd(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeWakeFd_ = fd;
}

bool Channel::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

}  // namespace qvengine
