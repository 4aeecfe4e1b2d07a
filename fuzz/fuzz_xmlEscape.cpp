// SPDX-License-Identifier: Apache-2.0
// quelvarEscapeXmlBytes, quelvarUnEscapeXml and quelvarUnEscapeCSV on arbitrary bytes, with the
// round trips: unescaping the XML escape of any bytes gives those bytes back, and so does the
// CSV pair for a text that holds no "&comma;" of its own.
#include "util/XmlUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string referenceEscape(const char *bytes, size_t len) {
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        switch (bytes[i]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\r':
                out += "&#x0D;";
                break;
            case '\0':
                out += "&#x0;";
                break;
            default:
                out += bytes[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1000000) return 0;
    const char *bytes = reinterpret_cast<const char *>(data);

    // Unescaping arbitrary texts in place (exact heap copies, terminated).
    std::vector<char> text(bytes, bytes + size);
    text.push_back('\0');
    std::vector<char> work = text;
    int newLen = -1;
    if (quelvarUnEscapeXml(work.data(), &newLen) != work.data()) std::abort();
    if (newLen < 0 || static_cast<size_t>(newLen) > std::strlen(text.data())) std::abort();
    work = text;
    newLen = -1;
    if (quelvarUnEscapeCSV(work.data(), &newLen) != work.data()) std::abort();
    if (newLen < 0 || static_cast<size_t>(newLen) > std::strlen(text.data())) std::abort();

    // XML round trip over the raw bytes, zero bytes included.
    char *escaped = quelvarEscapeXmlBytes(static_cast<int>(size), bytes);
    if (escaped == nullptr) std::abort();
    if (referenceEscape(bytes, size) != escaped) std::abort();
    int backLen = -1;
    quelvarUnEscapeXml(escaped, &backLen);
    if (static_cast<size_t>(backLen) != size || std::memcmp(escaped, bytes, size) != 0) std::abort();
    std::free(escaped);

    // CSV round trip over the text up to its first zero byte.
    const std::string csv(text.data());
    if (csv.find("&comma;") == std::string::npos) {
        char *esc = quelvarEscapeCSV(csv.c_str());
        if (esc == nullptr) std::abort();
        int csvLen = -1;
        quelvarUnEscapeCSV(esc, &csvLen);
        if (static_cast<size_t>(csvLen) != csv.size() || csv != esc) std::abort();
        std::free(esc);
    }
    return 0;
}
