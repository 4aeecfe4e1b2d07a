// SPDX-License-Identifier: Apache-2.0
// Base64Decode on arbitrary text, and the round trip: decoding the encoding of any bytes (with
// the line size taken from the input) gives those bytes back.
#include "util/base64c.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Groups of three bytes to four characters, "=" padding, a CRLF after every lineSize / 4 groups
// (at least one group per line; -1: one line).
std::string referenceEncode(const unsigned char *in, size_t len, int lineSize) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t perLine = lineSize == -1 ? 0 : (lineSize / 4 > 0 ? static_cast<size_t>(lineSize / 4) : 1);
    std::string out;
    size_t groups = 0;
    for (size_t i = 0; i < len; i += 3) {
        const size_t n = len - i < 3 ? len - i : 3;
        const unsigned v = (in[i] << 16) | (n > 1 ? in[i + 1] << 8 : 0) | (n > 2 ? in[i + 2] : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
        if (perLine > 0 && ++groups == perLine) {
            out += "\r\n";
            groups = 0;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1000000) return 0;
    const char *bytes = reinterpret_cast<const char *>(data);

    std::vector<char> text(bytes, bytes + size);
    text.push_back('\0');
    int outLen = -1;
    char *decoded = Base64Decode(text.data(), &outLen);
    if (decoded == nullptr) std::abort();
    if (outLen < 0 || static_cast<size_t>(outLen) > std::strlen(text.data()) * 3 / 4 + 1) std::abort();
    if (decoded[outLen] != '\0') std::abort();
    std::free(decoded);

    // The first byte picks the line size: -1, 0, small values and the usual 60/76.
    static const int lineSizes[] = {-1, 0, 1, 3, 4, 5, 8, 60, 76, -5};
    const int lineSize = size > 0 ? lineSizes[data[0] % 10] : 60;
    char *encoded = Base64EncodeLen(static_cast<int>(size), bytes, lineSize);
    if (encoded == nullptr) std::abort();
    if (referenceEncode(data, size, lineSize) != encoded) std::abort();
    int backLen = -1;
    char *back = Base64Decode(encoded, &backLen);
    if (back == nullptr || static_cast<size_t>(backLen) != size || std::memcmp(back, bytes, size) != 0)
        std::abort();
    std::free(back);
    std::free(encoded);
    return 0;
}
