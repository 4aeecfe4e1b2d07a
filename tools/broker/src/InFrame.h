// SPDX-License-Identifier: Apache-2.0
// A frame the stand-in broker received, kept as its own bytes in one block. The session's history,
// the handlers and the topic that stores a published message share the block, so a received frame
// costs one allocation and one copy; the public Frame record is built only when a test reads the
// history or a reply hook asks for it.
#ifndef QUELVAR_TOOLS_BROKER_INFRAME_H
#define QUELVAR_TOOLS_BROKER_INFRAME_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "broker/Broker.h"
#include "broker/Wire.h"

namespace qvbroker {

class FrameRef;

// A message stored for a topic. Key and content point into the publish frame it came in, whose
// block also holds the message, so that storing a message copies none of its bytes and allocates
// nothing for a frame of one unit.
struct TopicMessage {
    std::string_view key, content;
    std::shared_ptr<const std::string> sender;  // the publisher's session name
    std::string clientProperties;
    uint64_t timestamp = 0;
};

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

    // Room for the messages of the frame's n units, filled by the one thread that handles the
    // frame before it stores them; MessageRef shares them.
    TopicMessage *messages(size_t n) {
        if (n <= 1) return &first_;
        rest_.reset(new TopicMessage[n]);
        return rest_.get();
    }

  private:
    friend class FrameRef;
    InFrame() = default;
    std::string_view text(int i) const {
        return std::string_view(reinterpret_cast<const char *>(this + 1) + at_[i], size_[i]);
    }

    std::atomic<uint32_t> refs_{1};
    uint32_t at_[4] = {}, size_[4] = {};
    TopicMessage first_;
    std::unique_ptr<TopicMessage[]> rest_;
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

// A stored message and the frame that holds it.
class MessageRef {
  public:
    MessageRef() = default;
    MessageRef(FrameRef frame, const TopicMessage *message) : frame_(std::move(frame)), message_(message) {}
    const TopicMessage &operator*() const { return *message_; }
    const TopicMessage *operator->() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

  private:
    FrameRef frame_;
    const TopicMessage *message_ = nullptr;
};

}  // namespace qvbroker

#endif
