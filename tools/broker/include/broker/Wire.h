// SPDX-License-Identifier: Apache-2.0
// The stand-in broker's own framing and payload code (independent of the client library's codec).
//
// A frame: 10-byte decimal total length (right-aligned, space padded), checksum 0x00, compression
// 0x00, type 'I'/'R'/'E', 0x00, 0x00, version '1', then requestId 0x00 method 0x00 sessionId 0x00
// payloadLength 0x00 and the payload. A unit: qos 0x00 key 0x00 contentLength 0x00 content.
//
// Tests may use these to build raw frames for Broker::sendRaw() or Reply::raw(); to check what a
// client sends, prefer bytes written out by hand in the test.
#ifndef QUELVAR_TOOLS_BROKER_WIRE_H
#define QUELVAR_TOOLS_BROKER_WIRE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "broker/Broker.h"

namespace qvbroker {

constexpr size_t kLengthFieldSize = 10;
constexpr size_t kFixedHeaderSize = 16;

std::string encodeFrame(char type, const std::string &requestId, const std::string &method,
                        const std::string &sessionId, const std::string &payload);
// The decimal digits of v appended to out (what "%llu" prints, without the formatting machinery).
void appendDecimal(std::string &out, unsigned long long v);
// The same for a stream of close values such as timestamps: the digits above the last eight are
// kept from the calling thread's previous value.
void appendDecimalNear(std::string &out, unsigned long long v);
// The same frame appended to out, so that many answers share one buffer.
void appendFrame(std::string &out, char type, std::string_view requestId, std::string_view method,
                 std::string_view sessionId, const char *payload, size_t payloadSize);
std::string encodeUnit(const std::string &qos, const std::string &key, const std::string &content);
void appendUnit(std::string &out, std::string_view qos, std::string_view key, std::string_view content);
std::string encodeUnits(const std::vector<Unit> &units);
// An exception payload: errorCode 0x00 message 0x00 '0' 0x00.
std::string encodeException(const std::string &errorCode, const std::string &message);
// A QoS array payload: one unit per text with empty key and no content.
std::string encodeQosArray(const std::vector<std::string> &qos);

// Parses a unit array payload; false when it is not well formed (unterminated text, bad or too
// large content length).
bool parseUnits(const std::string &payload, std::vector<Unit> &units, std::string *error = nullptr);
// The same, with the units' texts pointing into payload (which must outlive them).
struct UnitView {
    std::string_view qos, key, content;
};
bool parseUnitViews(std::string_view payload, std::vector<UnitView> &units, std::string *error = nullptr);
// The payload's texts split at 0x00 (a key/QoS payload gives {qos, key}).
std::vector<std::string> splitTexts(const std::string &payload);

// Result of decoding one frame from bytes.
enum class DecodeStatus { Ok, NeedMore, Malformed };

struct DecodedFrame {
    char type = 0;
    std::string requestId, method, sessionId, payload;
    size_t frameSize = 0;  // bytes the frame occupies (Ok; NeedMore once the length field is known)
};

// Decodes the frame at the start of data[0..size). NeedMore: wait for more bytes (TCP);
// Malformed: `error` says why. maxSize bounds the announced length.
DecodeStatus decodeFrame(const char *data, size_t size, size_t maxSize, DecodedFrame &out,
                         std::string &error);

// The same frame with its texts pointing into data, which must outlive them: the broker reads a
// burst of pipelined frames without copying a text of any of them.
struct FrameView {
    char type = 0;
    std::string_view requestId, method, sessionId, payload;
    size_t frameSize = 0;  // as in DecodedFrame
};
DecodeStatus decodeFrameView(const char *data, size_t size, size_t maxSize, FrameView &out,
                             std::string &error);

}  // namespace qvbroker

#endif
