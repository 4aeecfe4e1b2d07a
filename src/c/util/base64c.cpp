// SPDX-License-Identifier: Apache-2.0
/*
 * base64c.cpp: table-driven Base64 in one pass with one allocation per call.
 *
 * The encoder turns each 12-bit half of a group into two characters with one look-up; the
 * decoder turns four alphabet characters into a group with four look-ups whose invalid entries
 * set a marker bit, so a quad of plain alphabet characters costs one test. Anything else
 * (line breaks, padding, stray characters) drops to the character-by-character path.
 */
#include "util/base64c.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char cb64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding values for the codes '+' (43) to 'z' (122); kNotInAlphabet elsewhere in that range.
constexpr uint8_t kNotInAlphabet = 0xFF;
constexpr int kCd64First = 43;
constexpr int kCd64Last = 122;

struct Cd64 {
    uint8_t v[kCd64Last - kCd64First + 1];
};

constexpr Cd64 makeCd64() {
    Cd64 t{};
    for (auto &x : t.v) x = kNotInAlphabet;
    for (int i = 0; i < 64; ++i)
        t.v[static_cast<unsigned char>(cb64[i]) - kCd64First] = static_cast<uint8_t>(i);
    return t;
}

constexpr Cd64 cd64 = makeCd64();

inline uint8_t decodeValue(unsigned char c) {
    if (c < kCd64First || c > kCd64Last) return kNotInAlphabet;
    return cd64.v[c - kCd64First];
}

// Two alphabet characters for every 12-bit value.
struct PairTable {
    char c[4096 * 2];
};

constexpr PairTable makePairs() {
    PairTable t{};
    for (int i = 0; i < 4096; ++i) {
        t.c[2 * i] = cb64[i >> 6];
        t.c[2 * i + 1] = cb64[i & 63];
    }
    return t;
}

constexpr PairTable kPairs = makePairs();

// Four tables that place a character's six bits at its position in the 24-bit group; characters
// outside the alphabet set bit 31, so an OR of four look-ups tells at once whether all are valid.
constexpr uint32_t kBadQuad = 0x80000000u;

struct QuadTables {
    uint32_t d[4][256];
};

constexpr QuadTables makeQuadTables() {
    QuadTables t{};
    for (int c = 0; c < 256; ++c) {
        uint8_t v = kNotInAlphabet;
        if (c >= kCd64First && c <= kCd64Last) v = cd64.v[c - kCd64First];
        for (int k = 0; k < 4; ++k) {
            t.d[k][c] = v == kNotInAlphabet ? kBadQuad : static_cast<uint32_t>(v) << (18 - 6 * k);
        }
    }
    return t;
}

constexpr QuadTables kQuad = makeQuadTables();

// Three bytes, of which len (1 to 3) are real, to four characters with "=" padding.
inline void encodeblock(const unsigned char in[3], char out[4], int len) {
    out[0] = cb64[in[0] >> 2];
    out[1] = cb64[((in[0] & 0x03) << 4) | ((in[1] & 0xf0) >> 4)];
    out[2] = len > 1 ? cb64[((in[1] & 0x0f) << 2) | ((in[2] & 0xc0) >> 6)] : '=';
    out[3] = len > 2 ? cb64[in[2] & 0x3f] : '=';
}

// Four 6-bit values to three bytes.
inline void decodeblock(const uint8_t in[4], unsigned char out[3]) {
    out[0] = static_cast<unsigned char>(in[0] << 2 | in[1] >> 4);
    out[1] = static_cast<unsigned char>(in[1] << 4 | in[2] >> 2);
    out[2] = static_cast<unsigned char>(((in[2] << 6) & 0xc0) | in[3]);
}

// Encodes count full groups from in to out.
inline void encodeGroups(const unsigned char *in, size_t count, char *out) {
    for (size_t g = 0; g < count; ++g) {
        const uint32_t v = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
        memcpy(out, &kPairs.c[2 * (v >> 12)], 2);
        memcpy(out + 2, &kPairs.c[2 * (v & 0xfff)], 2);
        in += 3;
        out += 4;
    }
}

}  // namespace

extern "C" {

char *Base64Encode(int inLen, const char *inBytes) {
    return Base64EncodeLen(inLen, inBytes, 60);
}

char *Base64EncodeLen(int inLen, const char *inBytes, int lineSize) {
    if (inBytes == nullptr) return nullptr;
    const size_t len = inLen > 0 ? static_cast<size_t>(inLen) : 0;
    const size_t groups = (len + 2) / 3;
    // Groups per line; 0 means no line breaks. Every other size below 4 breaks after each group.
    const size_t perLine = lineSize == -1 ? 0 : (lineSize >= 4 ? static_cast<size_t>(lineSize / 4) : 1);
    const size_t breaks = perLine > 0 ? groups / perLine : 0;
    char *out = static_cast<char *>(malloc(groups * 4 + breaks * 2 + 1));
    if (out == nullptr) return nullptr;

    const unsigned char *in = reinterpret_cast<const unsigned char *>(inBytes);
    const size_t fullGroups = len / 3;
    char *o = out;
    if (perLine == 0) {
        encodeGroups(in, fullGroups, o);
        o += fullGroups * 4;
    } else {
        for (size_t done = 0; done < fullGroups;) {
            const size_t n = fullGroups - done < perLine ? fullGroups - done : perLine;
            encodeGroups(in + done * 3, n, o);
            o += n * 4;
            done += n;
            if (n == perLine) {
                *o++ = '\r';
                *o++ = '\n';
            }
        }
    }
    const size_t rest = len - fullGroups * 3;
    if (rest > 0) {
        unsigned char last[3] = {0, 0, 0};
        memcpy(last, in + fullGroups * 3, rest);
        encodeblock(last, o, static_cast<int>(rest));
        o += 4;
        // The last group completes a line when the full groups left exactly one slot on it.
        if (perLine > 0 && (fullGroups + 1) % perLine == 0) {
            *o++ = '\r';
            *o++ = '\n';
        }
    }
    *o = 0;
    return out;
}

char *Base64Decode(const char *inStr, int *outLen) {
    *outLen = 0;
    if (inStr == nullptr) return nullptr;
    const size_t n = strlen(inStr);
    // At most three bytes per four characters, a last group of two bytes, and the terminator.
    unsigned char *out = static_cast<unsigned char *>(malloc(n / 4 * 3 + 3));
    if (out == nullptr) return nullptr;

    const unsigned char *s = reinterpret_cast<const unsigned char *>(inStr);
    unsigned char *o = out;
    uint8_t group[4];
    int inGroup = 0;
    size_t i = 0;
    while (i < n) {
        if (inGroup == 0) {
            while (i + 4 <= n) {
                const uint32_t x =
                    kQuad.d[0][s[i]] | kQuad.d[1][s[i + 1]] | kQuad.d[2][s[i + 2]] | kQuad.d[3][s[i + 3]];
                if (x & kBadQuad) break;
                o[0] = static_cast<unsigned char>(x >> 16);
                o[1] = static_cast<unsigned char>(x >> 8);
                o[2] = static_cast<unsigned char>(x);
                o += 3;
                i += 4;
            }
            if (i >= n) break;
        }
        const uint8_t v = decodeValue(s[i++]);
        if (v == kNotInAlphabet) continue;
        group[inGroup++] = v;
        if (inGroup == 4) {
            decodeblock(group, o);
            o += 3;
            inGroup = 0;
        }
    }
    if (inGroup > 1) {
        for (int k = inGroup; k < 4; ++k) group[k] = 0;
        unsigned char last[3];
        decodeblock(group, last);
        memcpy(o, last, static_cast<size_t>(inGroup - 1));
        o += inGroup - 1;
    }
    const size_t produced = static_cast<size_t>(o - out);
    if (produced > static_cast<size_t>(INT_MAX)) {  // the length could not be reported
        free(out);
        return nullptr;
    }
    *o = 0;
    *outLen = static_cast<int>(produced);
    return reinterpret_cast<char *>(out);
}

}  // extern "C"
