// SPDX-License-Identifier: Apache-2.0
// Output of messages: one line per message, so that scripts can read the output line by line.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "Cli.h"
#include "util/XmlUtil.h"
#include "util/base64c.h"

namespace qvcli {

namespace {

// Length of the well-formed UTF-8 sequence of a character at data[i] (2 to 4 bytes), or 0.
size_t utf8Sequence(const unsigned char *data, size_t len, size_t i) {
    unsigned char c = data[i];
    size_t n;
    unsigned min;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > len) return 0;
    unsigned cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((data[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (data[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

enum class Escape { Text, Json };

// What text and JSON output share: backslash, newline, tab and carriage return as backslash
// sequences, printable ASCII and well-formed UTF-8 as they are. JSON also escapes the double
// quote, and writes other bytes as \u00XX (control characters, and bytes that are not UTF-8 read
// as Latin-1, so the output is always valid JSON); text writes them as \xXX.
void appendEscaped(std::string &out, const char *data, size_t len, Escape mode) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = bytes[i];
        if (c == '"' && mode == Escape::Json) {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (size_t n = c >= 0x80 ? utf8Sequence(bytes, len, i) : 0) {
            out.append(data + i, n);
            i += n - 1;
        } else {
            char esc[8];
            if (mode == Escape::Json)
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
            else
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
}

std::string base64(const char *data, size_t len) {
    if (len == 0) return "";
    std::unique_ptr<char, void (*)(void *)> encoded(Base64EncodeLen(static_cast<int>(len), data, -1),
                                                    std::free);
    if (!encoded) throw std::bad_alloc();
    return std::string(encoded.get());
}

std::string textOf(const char *s) {
    return s != nullptr ? std::string(s) : std::string();
}

}  // namespace

std::string escapeText(const char *data, size_t len) {
    std::string out;
    out.reserve(len);
    appendEscaped(out, data, len, Escape::Text);
    return out;
}

std::string jsonString(const char *data, size_t len) {
    std::string out = "\"";
    out.reserve(len + 2);
    appendEscaped(out, data, len, Escape::Json);
    out += '"';
    return out;
}

std::string formatMessage(const MsgUnit &msg, Format format) {
    std::string key = textOf(msg.key);
    std::string qos = textOf(msg.qos);
    const char *content = msg.content != nullptr ? msg.content : "";
    size_t contentLen = msg.content != nullptr ? msg.contentLen : 0;
    if (format == Format::Raw) return std::string(content, contentLen);
    if (format == Format::Text) {
        return escapeText(key.data(), key.size()) + "\t" + escapeText(content, contentLen) + "\t" +
               escapeText(qos.data(), qos.size());
    }
    std::string oid;
    if (msg.key != nullptr) {
        std::unique_ptr<char, void (*)(void *)> value(quelvarExtractAttributeValue(msg.key, "key", "oid"),
                                                      std::free);
        if (value) {
            int len = 0;
            quelvarUnEscapeXml(value.get(), &len);
            oid.assign(value.get(), static_cast<size_t>(len > 0 ? len : 0));
        }
    }
    return "{\"oid\":" + jsonString(oid.data(), oid.size()) +
           ",\"key\":" + jsonString(key.data(), key.size()) +
           ",\"contentLength\":" + std::to_string(contentLen) + ",\"contentBase64\":\"" +
           base64(content, contentLen) + "\",\"qos\":" + jsonString(qos.data(), qos.size()) + "}";
}

}  // namespace qvcli
