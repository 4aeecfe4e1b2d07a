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
#include <string>
#include <vector>

namespace {

struct Outcome {
    qvengine::FrameDecoder::Result result;
    std::string errorCode;
    std::string requestId;
    std::string payload;
    bool operator!=(const Outcome &o) const {
        return result != o.result || errorCode != o.errorCode || requestId != o.requestId ||
               payload != o.payload;
    }
};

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

std::vector<Outcome> decode(const uint8_t *data, size_t size, size_t piece, size_t maxLen) {
    using Result = qvengine::FrameDecoder::Result;
    qvengine::FrameDecoder decoder(maxLen);
    std::vector<Outcome> out;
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
            out.push_back({r, ex.errorCode, h.requestId,
                           std::string(h.blob.data != nullptr ? h.blob.data : "", h.blob.dataLen)});
            freeBlobHolderContent(&h.blob);
            if (r == Result::Lost) lost = true;
        }
    }
    QuelvarException ex;
    if (decoder.finish(&ex, false)) out.push_back({Result::Lost, ex.errorCode, "", ""});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    // A small bound as well as the largest, so that both sides of the length check are reached.
    const size_t maxLen = (data[0] & 0x80) != 0 ? 4096 : QUELVAR_MAX_MSG_LEN;
    const std::vector<Outcome> whole = decode(data + 1, size - 1, size, maxLen);
    const std::vector<Outcome> pieces = decode(data + 1, size - 1, piece, maxLen);
    if (whole.size() != pieces.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i)
        if (whole[i] != pieces[i]) std::abort();
    return 0;
}
