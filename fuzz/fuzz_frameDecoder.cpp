// SPDX-License-Identifier: Apache-2.0
// The I/O-less frame decoder alone: bytes in, frames out, no socket. The input is fed in pieces
// whose size comes from its first byte (as reads of any size would deliver it); every frame and
// fault must come out the same as when the whole input is fed at once, a frame's fields stay in
// their bounds, a fault leaves no payload, and after a lost boundary nothing more comes out.
#include "wire/FrameCodec.h"
#include "socket/quelvarSocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What a frame or fault came out as, kept as a hash of its texts: copies of them would cost more
// than the decoding that is fuzzed (the hash runs in the uninstrumented standard library).
struct Outcome {
    qvengine::FrameDecoder::Result result;
    size_t hash;
    bool operator!=(const Outcome &o) const { return result != o.result || hash != o.hash; }
};

size_t hashOf(const char *errorCode, const char *requestId, const char *payload, size_t payloadLen) {
    const std::hash<std::string_view> h;
    size_t out = h(std::string_view(errorCode));
    out = out * 31 + h(std::string_view(requestId));
    return out * 31 + h(std::string_view(payload != nullptr ? payload : "", payloadLen));
}

void check(const SocketDataHolder &h, const QuelvarException &ex, qvengine::FrameDecoder::Result r) {
    using Result = qvengine::FrameDecoder::Result;
    if (r != Result::Frame && h.blob.data != nullptr) std::abort();
    if (r == Result::Frame && ex.errorCode[0] != '\0') std::abort();
    if (r != Result::Frame && ex.errorCode[0] == '\0') std::abort();
    if (std::memchr(h.requestId, 0, sizeof h.requestId) == nullptr) std::abort();
    if (std::memchr(h.methodName, 0, sizeof h.methodName) == nullptr) std::abort();
    if (std::memchr(h.secretSessionId, 0, sizeof h.secretSessionId) == nullptr) std::abort();
    if (std::memchr(ex.errorCode, 0, sizeof ex.errorCode) == nullptr) std::abort();
    if (std::memchr(ex.message, 0, sizeof ex.message) == nullptr) std::abort();
    if (r == Result::Frame && (h.compressed || h.local)) std::abort();
}

void decode(const uint8_t *data, size_t size, size_t piece, size_t maxLen, std::vector<Outcome> *outcomes) {
    using Result = qvengine::FrameDecoder::Result;
    qvengine::FrameDecoder decoder(maxLen);
    std::vector<Outcome> &out = *outcomes;
    out.clear();
    bool lost = false;
    size_t owed = 0;  // bytes the frame being assembled still missed at the last look
    for (size_t pos = 0; pos < size; pos += piece) {
        const size_t n = std::min(piece, size - pos);
        decoder.feed(reinterpret_cast<const char *>(data) + pos, n);
        // As a reader does: it looks again once the bytes the frame's length asked for are in.
        if (owed > n) {
            owed -= n;
            continue;
        }
        owed = 0;
        for (;;) {
            owed = decoder.missing();
            if (owed > 0) break;
            SocketDataHolder h;
            QuelvarException ex;
            const Result r = decoder.next(&h, &ex, false);
            if (r == Result::NeedMore) break;
            if (lost) std::abort();  // nothing after a lost boundary
            check(h, ex, r);
            out.push_back({r, hashOf(ex.errorCode, h.requestId, h.blob.data, h.blob.dataLen)});
            freeBlobHolderContent(&h.blob);
            if (r == Result::Lost) lost = true;
        }
    }
    QuelvarException ex;
    if (decoder.finish(&ex, false)) out.push_back({Result::Lost, hashOf(ex.errorCode, "", nullptr, 0)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    // A small bound as well as the largest, so that both sides of the length check are reached.
    const size_t maxLen = (data[0] & 0x80) != 0 ? 4096 : QUELVAR_MAX_MSG_LEN;
    // Kept from run to run (emptied first), so that a run allocates only what the decoder does.
    static std::vector<Outcome> whole;
    static std::vector<Outcome> pieces;
    decode(data + 1, size - 1, size, maxLen, &whole);
    decode(data + 1, size - 1, piece, maxLen, &pieces);
    if (whole.size() != pieces.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i)
        if (whole[i] != pieces[i]) std::abort();
    return 0;
}
