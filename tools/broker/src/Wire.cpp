// SPDX-License-Identifier: Apache-2.0
#include "broker/Wire.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qvbroker {

namespace {

// Strict decimal parse of a text without sign or blanks; false when empty or not a number.
bool parseDecimal(const char *p, size_t n, unsigned long long &value) {
    // Nineteen nines still fit in 64 bits while some twenty-digit numbers do not, so this bound
    // keeps the multiplication below from overflowing. Leading zeros count towards the nineteen.
    if (n == 0 || n > 19) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    value = v;
    return true;
}

// The first 0x00 in [p, end), or null. The texts of a frame are a few dozen bytes at most, too
// short for a call to memchr to pay off: eight bytes are tested at a time in place.
const char *findZero(const char *p, const char *end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t v;
        // The copy permits any alignment, and the loop condition keeps all eight bytes inside the
        // range.
        std::memcpy(&v, p, sizeof v);
        // The lowest marked byte is the first zero one: a borrow only runs upwards from a zero.
        const uint64_t zeros = (v - kOnes) & ~v & kHighs;
        // Each zero byte leaves its top bit set, so for 'a', 'b', 0x00 the lowest mark is bit 23,
        // and 23 >> 3 gives offset 2.
        if (zeros != 0) return p + (__builtin_ctzll(zeros) >> 3);
        p += 8;
    }
#endif
    // Takes the last bytes that do not fill a word, or the whole range when the word loop is not
    // compiled in.
    for (; p < end; ++p)
        if (*p == '\0') return p;
    return nullptr;
}

// Finds the text starting at pos that ends at a 0x00 before end; false when unterminated.
bool takeText(const char *data, size_t end, size_t &pos, std::string_view &out) {
    // On failure pos and out stay as they were; on success pos is just past the 0x00 and so at
    // most end, which lets calls be chained.
    const char *zero = findZero(data + pos, data + end);
    if (zero == nullptr) return false;
    size_t stop = static_cast<size_t>(zero - data);
    out = std::string_view(data + pos, stop - pos);
    pos = stop + 1;
    return true;
}

}  // namespace

namespace {

// Must agree with the number of digits writeDecimalBefore produces, because appendFrame sizes the
// frame with it before writing. Zero counts as one digit.
size_t decimalWidth(size_t v) {
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

}  // namespace

namespace {

// Writes v's digits so that the last one lands just before `end`; returns the first one.
// Two digits per division: every answer carries a nineteen-digit timestamp.
char *writeDecimalBefore(char *end, unsigned long long v) {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // Works from the right: 12345 writes 45, then 23, and leaves 1 for the code below. The caller
    // provides the room, up to twenty characters for the largest value.
    while (v >= 100) {
        const unsigned i = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--end = pairs[i + 1];
        *--end = pairs[i];
    }
    // What remains is below 100. A single digit is written alone to avoid a leading zero, and v =
    // 0 comes out as "0".
    if (v >= 10) {
        const unsigned i = static_cast<unsigned>(v) * 2;
        *--end = pairs[i + 1];
        *--end = pairs[i];
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// Copies the text with its 0x00 terminator and returns the place for the next field. There is no
// bounds check, so the caller must have counted text.size() + 1 bytes.
char *put(char *p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p + text.size() + 1;
}

}  // namespace

void appendDecimal(std::string &out, unsigned long long v) {
    // A 64-bit value has at most twenty digits, so 24 characters are enough.
    char digits[24];
    char *first = writeDecimalBefore(digits + sizeof digits, v);
    out.append(first, static_cast<size_t>(digits + sizeof digits - first));
}

// Gives the same text as appendDecimal, but remembers the digits above the last eight per thread.
// Successive values that share them, such as close timestamps, only need their low part converted.
void appendDecimalNear(std::string &out, unsigned long long v) {
    constexpr unsigned long long kLow = 100000000;  // the last eight digits
    if (v < kLow) return appendDecimal(out, v);
    // Initial-exec: the broker's code is linked into programs only (see BrokerImpl.h).
    thread_local unsigned long long lastHigh __attribute__((tls_model("initial-exec"))) = 0;
    thread_local char highDigits[24] __attribute__((tls_model("initial-exec")));
    thread_local size_t highSize __attribute__((tls_model("initial-exec"))) = 0;
    const unsigned long long high = v / kLow;
    // The high part is at least 1 here, so the initial state never passes for a cached value.
    if (high != lastHigh || highSize == 0) {
        char *first = writeDecimalBefore(highDigits + sizeof highDigits, high);
        highSize = static_cast<size_t>(highDigits + sizeof highDigits - first);
        // The digits were written at the buffer's end and are moved to its front, where the append
        // below expects them; source and target can overlap.
        std::memmove(highDigits, first, highSize);
        lastHigh = high;
    }
    // For 1234500000042 the high part is 12345 and the low part 42; 42 + 100000000 is written as
    // "100000042", and dropping the 1 gives "00000042".
    char digits[9];
    // Nine digits, so that the low part keeps its leading zeros; the leading 1 is dropped.
    writeDecimalBefore(digits + sizeof digits, v % kLow + kLow);
    out.append(highDigits, highSize);
    out.append(digits + 1, 8);
}

// The texts and the payload must not point into out, since growing it can move its buffer before
// they are copied. The three texts must hold no 0x00 either, as the decoder ends each at the first
// one.
void appendFrame(std::string &out, char type, std::string_view requestId, std::string_view method,
                 std::string_view sessionId, const char *payload, size_t payloadSize) {
    const size_t payloadDigits = decimalWidth(payloadSize);
    // The 4 stands for the terminators after the three texts and after the payload length. With
    // texts of 1, 3 and 2 bytes and a 5-byte payload this is 16 + 6 + 1 + 4 + 5 = 32, the length
    // field included.
    const size_t total = kFixedHeaderSize + requestId.size() + method.size() + sessionId.size() +
                         payloadDigits + 4 + payloadSize;
    // Written in place: answers are appended to a batch by the thousand.
    const size_t at = out.size();
    out.resize(at + total);
    // Taken only after the resize, which may have moved the buffer.
    char *p = &out[at];
    // The length field is right-aligned in ten characters; a frame never reaches ten digits.
    std::memset(p, ' ', kLengthFieldSize);
    writeDecimalBefore(p + kLengthFieldSize, total);
    p += kLengthFieldSize;
    *p++ = '\0';  // checksum flag
    *p++ = '\0';  // compression flag
    *p++ = type;
    *p++ = '\0';
    *p++ = '\0';
    *p++ = '1';
    p = put(p, requestId);
    p = put(p, method);
    p = put(p, sessionId);
    // payloadDigits is the exact width, so the first digit lands at p with no gap after the
    // previous terminator.
    writeDecimalBefore(p + payloadDigits, payloadSize);
    p += payloadDigits;
    *p++ = '\0';
    // An empty payload may come with a null pointer, which memcpy must not be given.
    if (payloadSize > 0) std::memcpy(p, payload, payloadSize);
}

std::string encodeFrame(char type, const std::string &requestId, const std::string &method,
                        const std::string &sessionId, const std::string &payload) {
    std::string out;
    appendFrame(out, type, requestId, method, sessionId, payload.data(), payload.size());
    return out;
}

// Lays out qos, 0x00, key, 0x00, content length in decimal, 0x00, content. The content has no
// terminator because its length delimits it, so it may contain 0x00 bytes, while qos and key may
// not.
void appendUnit(std::string &out, std::string_view qos, std::string_view key, std::string_view content) {
    // The 24 covers three terminators and up to twenty length digits.
    out.reserve(out.size() + qos.size() + key.size() + content.size() + 24);
    out.append(qos).push_back('\0');
    out.append(key).push_back('\0');
    appendDecimal(out, content.size());
    out.push_back('\0');
    out.append(content);
}

std::string encodeUnit(const std::string &qos, const std::string &key, const std::string &content) {
    std::string out;
    appendUnit(out, qos, key, content);
    return out;
}

// Units follow each other without a separator or count, so an empty vector gives an empty payload,
// which parseUnitViews reads back as no units.
std::string encodeUnits(const std::vector<Unit> &units) {
    std::string out;
    for (const Unit &u : units) appendUnit(out, u.qos, u.key, u.content);
    return out;
}

// Reuses the unit layout: the error code takes the qos place, the message the key place, and the
// content length is "0".
std::string encodeException(const std::string &errorCode, const std::string &message) {
    return encodeUnit(errorCode, message, std::string());
}

// Each entry is a full unit with empty key and content: "a" becomes 'a', 0x00, 0x00, '0', 0x00.
std::string encodeQosArray(const std::vector<std::string> &qos) {
    std::string out;
    for (const std::string &q : qos) appendUnit(out, q, std::string(), std::string());
    return out;
}

// The views point into payload and are valid only as long as its bytes are. On failure, units
// keeps those read before the bad one.
bool parseUnitViews(std::string_view payload, std::vector<UnitView> &units, std::string *error) {
    units.clear();
    const char *data = payload.data();
    size_t end = payload.size(), pos = 0;
    auto fail = [&](const char *why) {
        // The caller may pass null when it does not need the reason.
        if (error) *error = why;
        return false;
    };
    auto text = [&](std::string_view &out) {
        const char *zero = findZero(data + pos, data + end);
        if (zero == nullptr) return false;
        size_t stop = static_cast<size_t>(zero - data);
        out = std::string_view(data + pos, stop - pos);
        pos = stop + 1;
        return true;
    };
    while (pos < end) {
        UnitView u;
        std::string_view lenText;
        if (!text(u.qos)) return fail("unterminated QoS text");
        if (!text(u.key)) return fail("unterminated key text");
        if (!text(lenText)) return fail("unterminated content length");
        unsigned long long len = 0;
        if (!parseDecimal(lenText.data(), lenText.size(), len)) return fail("invalid content length");
        // pos never exceeds end, so the subtraction cannot wrap, whereas pos + len could for a
        // huge announced length.
        if (len > end - pos) return fail("content length beyond the payload");
        u.content = std::string_view(data + pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        units.push_back(u);
    }
    return true;
}

bool parseUnits(const std::string &payload, std::vector<Unit> &units, std::string *error) {
    units.clear();
    // Parsing into views first means that units stays empty when any unit is malformed, and
    // strings are copied only for a valid payload.
    std::vector<UnitView> views;
    if (!parseUnitViews(payload, views, error)) return false;
    for (const UnitView &v : views)
        units.push_back({std::string(v.qos), std::string(v.key), std::string(v.content)});
    return true;
}

// A last text without a terminator is accepted, and a final 0x00 adds no empty entry: "a", 0x00,
// 0x00, "b" gives "a", "" and "b", with or without a 0x00 after it.
std::vector<std::string> splitTexts(const std::string &payload) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < payload.size()) {
        size_t zero = payload.find('\0', start);
        if (zero == std::string::npos) {
            out.push_back(payload.substr(start));
            break;
        }
        out.push_back(payload.substr(start, zero - start));
        start = zero + 1;
    }
    return out;
}

// The views in out point into data, so they last only as long as that buffer. NeedMore asks for
// another call with more bytes from the same frame start; Malformed sets error.
DecodeStatus decodeFrameView(const char *data, size_t size, size_t maxSize, FrameView &out,
                             std::string &error) {
    // Too early to know the length, so out.frameSize is left untouched here.
    if (size < kLengthFieldSize) return DecodeStatus::NeedMore;
    size_t b = 0, e = kLengthFieldSize;
    while (b < e && data[b] == ' ') ++b;
    unsigned long long total = 0;
    // A field of blanks alone leaves an empty range, which the parse rejects.
    if (!parseDecimal(data + b, e - b, total)) {
        error = "invalid length field '" + std::string(data, kLengthFieldSize) + "'";
        return DecodeStatus::Malformed;
    }
    // Room for the four terminators is the least required. It also ensures that the fixed header
    // bytes read below lie within the frame.
    if (total < kFixedHeaderSize + 4) {
        error = "length " + std::to_string(total) + " is shorter than the smallest frame";
        return DecodeStatus::Malformed;
    }
    // Checked before waiting for the rest, so that an oversized frame is refused from its length
    // field instead of being buffered.
    if (total > maxSize) {
        error = "length " + std::to_string(total) + " exceeds the maximum of " + std::to_string(maxSize);
        return DecodeStatus::Malformed;
    }
    if (size < total) {
        // Tells the caller how many bytes the whole frame takes.
        out.frameSize = static_cast<size_t>(total);
        return DecodeStatus::NeedMore;
    }
    if (data[10] != 0 || data[11] != 0) {
        error = "checksum or compression flag set (not supported)";
        return DecodeStatus::Malformed;
    }
    char type = data[12];
    if (type != 'I' && type != 'R' && type != 'E') {
        // Masking keeps both indexes within 0 to 15 even where char is signed and the type byte is
        // 0x80 or above.
        error = std::string("invalid message type 0x") + "0123456789abcdef"[(type >> 4) & 15] +
                "0123456789abcdef"[type & 15];
        return DecodeStatus::Malformed;
    }
    if (data[15] != '1') {
        error = "unsupported protocol version";
        return DecodeStatus::Malformed;
    }
    // The frame's own length is the limit, not size, since the buffer may already hold bytes of
    // the next frame.
    size_t end = static_cast<size_t>(total), pos = kFixedHeaderSize;
    std::string_view lenText;
    if (!takeText(data, end, pos, out.requestId) || !takeText(data, end, pos, out.method) ||
        !takeText(data, end, pos, out.sessionId) || !takeText(data, end, pos, lenText)) {
        error = "header texts not terminated within the frame";
        return DecodeStatus::Malformed;
    }
    unsigned long long dataLen = 0;
    // The two lengths must agree exactly: in a 32-byte frame whose header texts end at offset 27,
    // the text has to be "5".
    if (!parseDecimal(lenText.data(), lenText.size(), dataLen) || dataLen != end - pos) {
        error = "payload length text '" + std::string(lenText) + "' does not match the " +
                std::to_string(end - pos) + " payload bytes";
        return DecodeStatus::Malformed;
    }
    out.type = type;
    out.payload = std::string_view(data + pos, end - pos);
    out.frameSize = end;
    return DecodeStatus::Ok;
}

DecodeStatus decodeFrame(const char *data, size_t size, size_t maxSize, DecodedFrame &out,
                         std::string &error) {
    FrameView v;
    DecodeStatus st = decodeFrameView(data, size, maxSize, v, error);
    // Copied before the status check so that the announced size also reaches the caller with
    // NeedMore. The other fields change only on Ok.
    out.frameSize = v.frameSize;
    if (st != DecodeStatus::Ok) return st;
    out.type = v.type;
    out.requestId.assign(v.requestId);
    out.method.assign(v.method);
    out.sessionId.assign(v.sessionId);
    out.payload.assign(v.payload);
    return DecodeStatus::Ok;
}

}  // namespace qvbroker
