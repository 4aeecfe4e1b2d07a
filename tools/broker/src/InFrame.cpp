// SPDX-License-Identifier: Apache-2.0
#include "InFrame.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qvbroker {

// Lays the four texts directly behind the object in one malloc block. With requestId "7", method
// "ping" and an empty sessionId, at_ becomes 0, 1, 5, 5 and the block has room for 5 bytes plus
// the payload.
FrameRef InFrame::make(const FrameView &v) {
    const std::string_view texts[4] = {v.requestId, v.method, v.sessionId, v.payload};
    size_t total = 0;
    for (const std::string_view &t : texts) total += t.size();
    void *block = std::malloc(sizeof(InFrame) + total);
    if (block == nullptr) throw std::bad_alloc();
    InFrame *f = new (block) InFrame();
    f->type = v.type;
    char *bytes = reinterpret_cast<char *>(f + 1);
    uint32_t at = 0;
    for (int i = 0; i < 4; ++i) {
        f->at_[i] = at;
        f->size_[i] = static_cast<uint32_t>(texts[i].size());
        if (!texts[i].empty()) std::memcpy(bytes + at, texts[i].data(), texts[i].size());
        at += f->size_[i];
    }
    return FrameRef(f);
}

Frame InFrame::toFrame() const {
    Frame f;
    f.seq = seq;
    f.session = session;
    f.udp = udp;
    f.callbackLink = callbackLink;
    f.type = type;
    f.method.assign(method());
    f.requestId.assign(requestId());
    f.sessionId.assign(sessionId());
    f.payload.assign(payload());
    return f;
}

void FrameRef::release() {
    if (p_ == nullptr) return;
    // The thread that takes the count from 1 to 0 destroys the frame. The object was placed in
    // malloc memory, so it needs an explicit destructor call and free() instead of delete.
    if (p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        p_->~InFrame();
        std::free(p_);
    }
    p_ = nullptr;
}

}  // namespace qvbroker
