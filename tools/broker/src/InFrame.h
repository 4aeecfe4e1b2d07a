// SPDX-License-Identifier: Apache-2.0
// A frame the stand-in broker received, kept as its own bytes in one block. The session's history,
// the handlers and the topic that stores a published message share the block, so a received frame
// costs one allocation and one copy; the public Frame record is built only when a test reads the
// history or a reply hook asks for it.
#ifndef QUELVAR_TOOLS_BROKER_INFRAME_H
#define QUELVAR_TOOLS_BROKER_INFRAME_H

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "broker/Broker.h"
#include "broker/Wire.h"

namespace qvbroker {

class FrameRef;

class InFrame {
  public:
    // A block holding a copy of the texts of v (which point into a read buffer).
    static FrameRef make(const FrameView &v);

    // Set by the thread that made the frame, before it is shared.
    uint64_t seq = 0;
    int session = 0;
    bool udp = false;
    bool callbackLink = false;
    char type = 0;

    std::string_view requestId() const { return text(0); }
    std::string_view method() const { return text(1); }
    std::string_view sessionId() const { return text(2); }
    std::string_view payload() const { return text(3); }
    Frame toFrame() const;

  private:
    friend class FrameRef;
    InFrame() = default;
    std::string_view text(int i) const {
        return std::string_view(reinterpret_cast<const char *>(this + 1) + at_[i], size_[i]);
    }

    std::atomic<uint32_t> refs_{1};
    uint32_t at_[4] = {}, size_[4] = {};
};

// A counted reference to an InFrame; the last one frees the block.
class FrameRef {
  public:
    FrameRef() = default;
    FrameRef(const FrameRef &o) : p_(o.p_) {
        if (p_ != nullptr) p_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    FrameRef(FrameRef &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    FrameRef &operator=(FrameRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~FrameRef() { release(); }

    InFrame *get() const { return p_; }
    InFrame *operator->() const { return p_; }
    InFrame &operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    friend class InFrame;
    explicit FrameRef(InFrame *adopted) : p_(adopted) {}
    void release();

    InFrame *p_ = nullptr;
};

}  // namespace qvbroker

#endif
