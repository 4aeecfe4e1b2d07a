#include "broker/Wire.h"

#include <cstdio>
#include <cstring>

namespace qvbroker {

namespace {

// Strict decimal parse of a text without sign or blanks; false when empty or not a number.
bool parseDecimal(const char *p, size_t n, unsigned long long &value) {
    if (n == 0 || n > 19) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    value = v;
    return true;
}

// Finds the text starting at pos that ends at a 0x00 before end; false when unterminated.
bool takeText(const char *data, size_t end, size_t &pos, std::string &out) {
    const void *zero = std::memchr(data + pos, 0, end - pos);
    if (zero == nullptr) return false;
    size_t stop = static_cast<const char *>(zero) - data;
    out.assign(data + pos, stop - pos);
    pos = stop + 1;
    return true;
}

}  // namespace

std::string encodeFrame(char type, const std::string &requestId, const std::string &method,
                        const std::string &sessionId, const std::string &payload) {
    char lenText[24];
    int lenTextSize = std::snprintf(lenText, sizeof lenText, "%zu", payload.size());
    size_t total = kFixedHeaderSize + requestId.size() + method.size() + sessionId.size() +
                   static_cast<size_t>(lenTextSize) + 4 + payload.size();
    std::string out;
    out.reserve(total);
    char head[kFixedHeaderSize + 1];
    std::snprintf(head, sizeof head, "%10zu", total);
    out.append(head, kLengthFieldSize);
    out.push_back('\0');  // checksum flag
    out.push_back('\0');  // compression flag
    out.push_back(type);
    out.push_back('\0');
    out.push_back('\0');
    out.push_back('1');
    out.append(requestId).push_back('\0');
    out.append(method).push_back('\0');
    out.append(sessionId).push_back('\0');
    out.append(lenText, static_cast<size_t>(lenTextSize)).push_back('\0');
    out.append(payload);
    return out;
}

std::string encodeUnit(const std::string &qos, const std::string &key, const std::string &content) {
    std::string out;
    out.reserve(qos.size() + key.size() + content.size() + 24);
    out.append(qos).push_back('\0');
    out.append(key).push_back('\0');
    out.append(std::to_string(content.size())).push_back('\0');
    out.append(content);
    return out;
}

std::string encodeUnits(const std::vector<Unit> &units) {
    std::string out;
    for (const Unit &u : units) out += encodeUnit(u.qos, u.key, u.content);
    return out;
}

std::string encodeException(const std::string &errorCode, const std::string &message) {
    return encodeUnit(errorCode, message, std::string());
}

std::string encodeQosArray(const std::vector<std::string> &qos) {
    std::string out;
    for (const std::string &q : qos) out += encodeUnit(q, std::string(), std::string());
    return out;
}

bool parseUnits(const std::string &payload, std::vector<Unit> &units, std::string *error) {
    units.clear();
    const char *data = payload.data();
    size_t end = payload.size(), pos = 0;
    auto fail = [&](const char *why) {
        if (error) *error = why;
        return false;
    };
    while (pos < end) {
        Unit u;
        std::string lenText;
        if (!takeText(data, end, pos, u.qos)) return fail("unterminated QoS text");
        if (!takeText(data, end, pos, u.key)) return fail("unterminated key text");
        if (!takeText(data, end, pos, lenText)) return fail("unterminated content length");
        unsigned long long len = 0;
        if (!parseDecimal(lenText.data(), lenText.size(), len)) return fail("invalid content length");
        if (len > end - pos) return fail("content length beyond the payload");
        u.content.assign(data + pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        units.push_back(std::move(u));
    }
    return true;
}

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

DecodeStatus decodeFrame(const char *data, size_t size, size_t maxSize, DecodedFrame &out,
                         std::string &error) {
    if (size < kLengthFieldSize) return DecodeStatus::NeedMore;
    size_t b = 0, e = kLengthFieldSize;
    while (b < e && data[b] == ' ') ++b;
    unsigned long long total = 0;
    if (!parseDecimal(data + b, e - b, total)) {
        error = "invalid length field '" + std::string(data, kLengthFieldSize) + "'";
        return DecodeStatus::Malformed;
    }
    if (total < kFixedHeaderSize + 4) {
        error = "length " + std::to_string(total) + " is shorter than the smallest frame";
        return DecodeStatus::Malformed;
    }
    if (total > maxSize) {
        error = "length " + std::to_string(total) + " exceeds the maximum of " + std::to_string(maxSize);
        return DecodeStatus::Malformed;
    }
    if (size < total) {
        out.frameSize = static_cast<size_t>(total);
        return DecodeStatus::NeedMore;
    }
    if (data[10] != 0 || data[11] != 0) {
        error = "checksum or compression flag set (not supported)";
        return DecodeStatus::Malformed;
    }
    char type = data[12];
    if (type != 'I' && type != 'R' && type != 'E') {
        error = std::string("invalid message type 0x") + "0123456789abcdef"[(type >> 4) & 15] +
                "0123456789abcdef"[type & 15];
        return DecodeStatus::Malformed;
    }
    if (data[15] != '1') {
        error = "unsupported protocol version";
        return DecodeStatus::Malformed;
    }
    size_t end = static_cast<size_t>(total), pos = kFixedHeaderSize;
    std::string lenText;
    if (!takeText(data, end, pos, out.requestId) || !takeText(data, end, pos, out.method) ||
        !takeText(data, end, pos, out.sessionId) || !takeText(data, end, pos, lenText)) {
        error = "header texts not terminated within the frame";
        return DecodeStatus::Malformed;
    }
    unsigned long long dataLen = 0;
    if (!parseDecimal(lenText.data(), lenText.size(), dataLen) || dataLen != end - pos) {
        error = "payload length text '" + lenText + "' does not match the " + std::to_string(end - pos) +
                " payload bytes";
        return DecodeStatus::Malformed;
    }
    out.type = type;
    out.payload.assign(data + pos, end - pos);
    out.frameSize = end;
    return DecodeStatus::Ok;
}

}  // namespace qvbroker
