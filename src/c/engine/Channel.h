// SPDX-License-Identifier: Apache-2.0
// One broker socket descriptor, shared by every part of the library that reads or writes it (the
// connection, the callback server, the full client), so that a broker connection has exactly one
// descriptor: none of them duplicates it. Internal: not installed, not exported.
//
// Life cycle: a thread uses the descriptor only between acquire() and release() (or through a
// ChannelUse). close() marks the channel closed, shuts the socket down (which wakes a blocked
// read or write), waits until no thread uses the descriptor and only then closes it, once. So no
// thread of the library can ever read or write a descriptor number that the process has given to
// another file in the meantime. close() must not be called by a thread that holds a use.
//
// The channels are found by descriptor number (find()): the callback server and the full client
// get the connection's numbers through the public records and look the channel up, instead of
// taking copies of the descriptor.
//
// Threads: every member may be called from any thread.
#ifndef QUELVAR_ENGINE_CHANNEL_H
#define QUELVAR_ENGINE_CHANNEL_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qvtls {
class Session;
}

namespace qvengine {

class Channel {
  public:
    // Takes over fd, an open socket of the caller's; it is closed by close() or when the last
    // reference goes. Null when memory runs out (fd is then still the caller's).
    static std::shared_ptr<Channel> adopt(int fd);
    // The open channel of descriptor number fd, or null.
    static std::shared_ptr<Channel> find(int fd);

    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // The descriptor, held open until release(); -1 once the channel is closed (nothing to release).
    int acquire();
    void release();
    // Shuts the socket down (how: SHUT_RD, SHUT_WR or SHUT_RDWR) without closing it: readers see
    // the end of the stream, writers fail. Harmless after close().
    void shutdown(int how);
    // True when this call closed it, false when it was closed already.
    bool close();
    // An eventfd that close() signals after the shutdown and before it waits for the users: a
    // thread that holds a use while it sleeps on something other than the socket (a one-shot
    // epoll interest that is disarmed) is woken to give its use back. -1 to stop; the owner of the
    // eventfd clears it before closing it.
    void setCloseWakeFd(int fd);
    bool isOpen() const;
    // The number the descriptor had (also after close, for log lines).
    int number() const { return number_; }

    // Puts all later traffic of the socket through session (its handshake done). Only before the
    // channel is handed to another part of the library.
    void secure(std::shared_ptr<qvtls::Session> session);
    // The TLS session of the socket, or null for plain TCP.
    qvtls::Session *tls() const { return tlsView_.load(std::memory_order_acquire); }
    // Held by whoever writes through the session, for the whole message: a TLS write that waits
    // for the socket must be resumed with the same bytes before another write may begin.
    std::mutex &tlsWriteMutex() { return tlsWriteMutex_; }
    // The open channel of descriptor number fd when it carries TLS, else null. Costs one atomic
    // load while no channel in the process is secured, so plain sockets pay nothing more.
    static std::shared_ptr<Channel> findSecured(int fd);

  private:
    explicit Channel(int fd) : fd_(fd), number_(fd) {}

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int fd_;                // mutex_: -1 once closed
    int users_ = 0;         // mutex_: threads between acquire and release
    int closeWakeFd_ = -1;  // mutex_: see setCloseWakeFd
    const int number_;
    std::shared_ptr<qvtls::Session> tls_;             // set once by secure(), before the channel is handed on
    std::atomic<qvtls::Session *> tlsView_{nullptr};  // tls_.get(), published after tls_ is set
    std::mutex tlsWriteMutex_;                        // serialises whole writes through tls_
};

// A use of a channel's descriptor for the lifetime of the object; fd() is -1 when the channel is
// closed or null.
class ChannelUse {
  public:
    explicit ChannelUse(Channel *channel)
        : channel_(channel), fd_(channel != nullptr ? channel->acquire() : -1) {}
    ~ChannelUse() {
        if (fd_ >= 0) channel_->release();
    }
    ChannelUse(const ChannelUse &) = delete;
    ChannelUse &operator=(const ChannelUse &) = delete;
    int fd() const { return fd_; }

  private:
    Channel *channel_;
    int fd_;
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_CHANNEL_H
