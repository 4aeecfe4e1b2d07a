// SPDX-License-Identifier: Apache-2.0
// The incremental frame decoder from raw bytes: the same stream fed whole, in small pieces and
// one byte at a time must give the same frames and the same errors.
#include "wire/FrameCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qvengine::FrameDecoder;
using Result = FrameDecoder::Result;

std::string frame(char type, const std::string &requestId, const std::string &method,
                  const std::string &payload, const std::string &sessionId = "") {
    size_t len = 0;
    char *raw = encodeSocketMessage(static_cast<QUELVAR_MSG_TYPE>(type), requestId.c_str(), method.c_str(),
                                    sessionId.c_str(), payload.data(), payload.size(), false, &len);
    std::string out(raw, len);
    std::free(raw);
    return out;
}

// What the decoder made of one frame (or fault).
struct Outcome {
    Result result;
    std::string requestIdOrCode;  // request id of a frame, error code of a fault
    std::string payloadOrText;    // payload of a frame, a part of the error text of a fault
};

std::vector<Outcome> decode(const std::string &stream, size_t chunk, bool atEnd = true) {
    FrameDecoder decoder;
    std::vector<Outcome> out;
    auto drain = [&] {
        for (;;) {
            SocketDataHolder h;
            QuelvarException ex;
            Result r = decoder.next(&h, &ex, false);
            if (r == Result::NeedMore) return;
            if (r == Result::Frame) {
                out.push_back(
                    {r, h.requestId, std::string(h.blob.data != nullptr ? h.blob.data : "", h.blob.dataLen)});
            } else {
                EXPECT_EQ(h.blob.data, nullptr) << "a fault left a payload";
                out.push_back({r, ex.errorCode, ex.message});
            }
            freeBlobHolderContent(&h.blob);
        }
    };
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
        decoder.feed(stream.data() + pos, std::min(chunk, stream.size() - pos));
        drain();
    }
    QuelvarException ex;
    if (atEnd && decoder.finish(&ex, false)) out.push_back({Result::Malformed, ex.errorCode, ex.message});
    return out;
}

struct Case {
    const char *name;
    std::string stream;
    std::vector<Outcome> expected;
};

std::string withLength(const std::string &msg, const char *lengthField) {
    return std::string(lengthField, 10) + msg.substr(10);
}

std::vector<Case> cases() {
    const std::string ping = frame('I', "12", "ping", "");
    const std::string publish = frame('R', "7", "publish", std::string("<qos/>\0x", 8));
    std::string badType = frame('R', "3", "publish", "abc");
    badType[MSG_POS_TYPE] = 'X';
    std::string badVersion = frame('R', "4", "publish", "abc");
    badVersion[MSG_POS_VERSION] = '2';
    std::string compressed = frame('R', "8", "get", "abc");
    compressed[MSG_POS_COMPRESS] = '\1';
    // Header texts that run to the end of the message.
    std::string unterminated = std::string("        20") + std::string(6, '\0') + "abcd";
    unterminated[MSG_POS_TYPE] = 'R';
    unterminated[MSG_POS_VERSION] = '1';
    // The payload length text is the last header text: "3" 0x00 "abc" becomes "4" or "x".
    std::string statesMore = frame('R', "5", "publish", "abc");
    statesMore[statesMore.size() - 5] = '4';
    std::string statesNoNumber = frame('R', "6", "publish", "abc");
    statesNoNumber[statesNoNumber.size() - 5] = 'x';
    return {
        {"two frames back to back",
         ping + publish,
         {{Result::Frame, "12", ""}, {Result::Frame, "7", std::string("<qos/>\0x", 8)}}},
        // A frame that contradicts its own length loses the boundary: nothing after it is read,
        // and no error text shows a byte of the stream.
        {"length field of ten blanks, then a good frame",
         std::string(10, ' ') + ping,
         {{Result::Lost, "user.connect", "invalid message length"}}},
        {"length above the largest message",
         withLength(ping, "1000000001"),
         {{Result::Lost, "user.connect", "outside 11..1000000000"}}},
        {"length of ten", withLength(ping, "        10"), {{Result::Lost, "user.connect", "outside 11.."}}},
        {"unknown type",
         badType + ping,
         {{Result::Malformed, "user.response", "unknown type"}, {Result::Frame, "12", ""}}},
        {"unsupported version", badVersion, {{Result::Malformed, "user.response", "unsupported version"}}},
        // The stream stays in step: only the frame that cannot be read as it stands is dropped.
        {"flagged as compressed",
         compressed + ping,
         {{Result::Malformed, "user.response", "flagged as compressed"}, {Result::Frame, "12", ""}}},
        {"header texts not terminated",
         unterminated + ping,
         {{Result::Lost, "user.response", "not terminated"}}},
        {"payload length text stating another size",
         statesMore + ping,
         {{Result::Lost, "user.response", "does not state its 3 payload bytes"}}},
        {"payload length text that is no number",
         statesNoNumber + ping,
         {{Result::Lost, "user.response", "does not state"}}},
        {"stream ends inside the length field",
         ping + "   ",
         {{Result::Frame, "12", ""},
          {Result::Malformed, "user.connect", "numRead=3 header bytes but expected 10"}}},
        {"stream ends inside the body",
         ping + publish.substr(0, publish.size() - 2),
         {{Result::Frame, "12", ""},
          {Result::Malformed, "user.response",
           "numRead=" + std::to_string(publish.size() - 12) + " message bytes but expected " +
               std::to_string(publish.size() - 10)}}},
    };
}

TEST(FrameDecoder, SameOutcomeWhateverPiecesTheBytesArriveIn) {
    for (const Case &c : cases()) {
        for (size_t chunk : {c.stream.size(), size_t{7}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
            std::vector<Outcome> got = decode(c.stream, chunk);
            ASSERT_EQ(got.size(), c.expected.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].result, c.expected[i].result) << i;
                EXPECT_EQ(got[i].requestIdOrCode, c.expected[i].requestIdOrCode) << i;
                if (got[i].result == Result::Frame) {
                    EXPECT_EQ(got[i].payloadOrText, c.expected[i].payloadOrText) << i;
                } else {
                    EXPECT_NE(got[i].payloadOrText.find(c.expected[i].payloadOrText), std::string::npos)
                        << got[i].payloadOrText;
                }
            }
        }
    }
}

// An announced length is not memory: a header claiming a huge body only ever holds what arrived.
TEST(FrameDecoder, AnnouncedLengthDoesNotAllocateAndMissingSaysWhatIsLeft) {
    FrameDecoder decoder;
    decoder.feed("1000000000", 10);
    decoder.feed("\0\0R\0\0", 5);
    EXPECT_EQ(decoder.buffered(), 15u);
    EXPECT_EQ(decoder.missing(), 1000000000u - 15u);
    SocketDataHolder h;
    QuelvarException ex;
    EXPECT_EQ(decoder.next(&h, &ex, false), Result::NeedMore);
    EXPECT_EQ(ex.errorCode[0], '\0');

    FrameDecoder fresh;
    EXPECT_EQ(fresh.missing(), 10u);
    EXPECT_FALSE(fresh.finish(&ex, false)) << "an empty buffer at the end is a clean end";
}

// Past a lost boundary the connection is being closed: what still arrives is not buffered.
TEST(FrameDecoder, KeepsNothingAfterALostBoundary) {
    const std::string ping = frame('I', "12", "ping", "");
    FrameDecoder decoder;
    decoder.feed(std::string(10, ' ').data(), 10);
    SocketDataHolder h;
    QuelvarException ex;
    ASSERT_EQ(decoder.next(&h, &ex, false), Result::Lost);
    decoder.feed(ping.data(), ping.size());
    size_t room = 0;
    char *to = decoder.reserve(ping.size(), &room);
    std::memcpy(to, ping.data(), ping.size());
    decoder.commit(ping.size());
    EXPECT_EQ(decoder.buffered(), 0u);
    EXPECT_EQ(decoder.missing(), 0u);
    EXPECT_EQ(decoder.next(&h, &ex, false), Result::NeedMore);
    EXPECT_FALSE(decoder.finish(&ex, false));
}

// A payload received straight into the buffer (the reader's path) is the same as one fed in.
TEST(FrameDecoder, ReserveAndCommitReceiveInPlace) {
    const std::string big(300000, 'p');
    const std::string f = frame('R', "9", "get", big);
    FrameDecoder decoder;
    size_t pos = 0;
    while (pos < f.size()) {
        size_t room = 0;
        char *to = decoder.reserve(4096, &room);
        ASSERT_GE(room, 4096u);
        const size_t n = std::min(room, f.size() - pos);
        std::memcpy(to, f.data() + pos, n);
        decoder.commit(n);
        pos += n;
    }
    SocketDataHolder h;
    QuelvarException ex;
    ASSERT_EQ(decoder.next(&h, &ex, false), Result::Frame);
    EXPECT_EQ(std::string(h.blob.data, h.blob.dataLen), big);
    EXPECT_EQ(h.msgLen, f.size());
    freeBlobHolderContent(&h.blob);
    EXPECT_EQ(decoder.buffered(), 0u);
}

}  // namespace

namespace {

// The header written in front of a payload that is sent from where it is must be the bytes the
// whole-message encoder writes, so that both kinds of sender produce one wire format.
TEST(FrameHeader, SameBytesAsTheWholeMessageEncoder) {
    struct Case {
        char type;
        const char *requestId, *method, *sessionId;
        size_t payloadLen;
    } cases[] = {
        {'I', "12", "ping", "", 0},
        {'I', "1000000001", "publish", "a-secret-session", 100},
        {'R', "7", "update", "", 1 << 20},
        {'E', "", "", "", 3},
    };
    for (const Case &c : cases) {
        const std::string payload(c.payloadLen, 'p');
        const std::string whole = frame(c.type, c.requestId, c.method, payload, c.sessionId);
        std::string header;
        ASSERT_TRUE(qvengine::encodeFrameHeader(static_cast<QUELVAR_MSG_TYPE>(c.type), c.requestId, c.method,
                                                c.sessionId, c.payloadLen, &header));
        EXPECT_EQ(header + payload, whole) << c.method;
    }
    std::string header;
    EXPECT_FALSE(
        qvengine::encodeFrameHeader(MSG_TYPE_INVOKE, "1", "publish", "", QUELVAR_MAX_MSG_LEN, &header))
        << "a message no receiver accepts is not encoded";
}

}  // namespace
