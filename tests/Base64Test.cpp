// SPDX-License-Identifier: Apache-2.0
// Base64 encoding with line breaks and the lenient decoder of util/base64c.
#include "util/base64c.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

// Checks the encoder's line breaks and the decoder's tolerance with fixed vectors, parameterised
// cases and random text. encode() and decode() wrap the C-style calls: they own the returned
// buffer through HeapText, turn a null result into the text "<null>" and otherwise hand back a
// std::string. The fixed cases go through these two helpers or call the library directly where
// null, zero length or the default line size matters. The last test compares the decoder with
// referenceDecode(), a slow decoder with the same skipping rules.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// The result is read up to its first zero byte, which is enough because encoded text holds none.
// "<null>" contains characters outside the alphabet, so it can't equal an expected encoding.
std::string encode(const std::string &in, int lineSize) {
    HeapText out(Base64EncodeLen(static_cast<int>(in.size()), in.data(), lineSize));
    return out == nullptr ? std::string("<null>") : std::string(out.get());
}

// Decodes from an exactly sized heap copy, so the address sanitizer sees reads past the end.
std::string decode(const std::string &in) {
    // One byte more than the text, for the terminator: the decoder gets no input length and must
    // stop at the zero byte. "Zg" makes a copy of 3 bytes.
    HeapText copy(static_cast<char *>(malloc(in.size() + 1)));
    memcpy(copy.get(), in.c_str(), in.size() + 1);
    // A negative start value keeps a length that was never written from passing as an empty
    // result.
    int len = -1;
    HeapText out(Base64Decode(copy.get(), &len));
    if (out == nullptr) return "<null>";
    EXPECT_EQ(0, out.get()[len]) << "decoded bytes are followed by a zero byte";
    // Built with the length, since decoded bytes may contain zeros of their own.
    return std::string(out.get(), static_cast<size_t>(len));
}

struct Vector {
    const char *plain;
    const char *encoded;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648Vectors) {
    for (const Vector &v : kRfc4648) {
        HeapText out(Base64Encode(static_cast<int>(strlen(v.plain)), v.plain));
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(v.encoded, out.get()) << v.plain;
        EXPECT_EQ(v.plain, decode(v.encoded));
    }
}

// lineSize counts encoded characters without the CR LF; -1 means one unbroken line.
struct LineCase {
    std::string plain;
    int lineSize;
    std::string encoded;
};

class Base64Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Base64Lines, BreaksAfterEveryFullLine) {
    const LineCase &c = GetParam();
    EXPECT_EQ(c.encoded, encode(c.plain, c.lineSize)) << "lineSize " << c.lineSize;
    EXPECT_EQ(c.plain, decode(c.encoded));
}

// Line sizes round down to a multiple of 4, with 4 as the least, so 7, 3, 0 and even -7 act as 4.
// A break follows a full line, also the last one: "foobar" at 8 ends in CR LF, while "foo" at 8
// fills only 4 characters and gets none.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Lines,
    ::testing::Values(LineCase{"foobar", 4, "Zm9v\r\nYmFy\r\n"},
                      LineCase{"foobar", 7, "Zm9v\r\nYmFy\r\n"},  // acts as 4
                      LineCase{"foobar", 8, "Zm9vYmFy\r\n"}, LineCase{"fooba", 8, "Zm9vYmE=\r\n"},
                      LineCase{"foob", 8, "Zm9vYg==\r\n"}, LineCase{"foo", 8, "Zm9v"},
                      LineCase{"foobar", 12, "Zm9vYmFy"}, LineCase{"foobar", -1, "Zm9vYmFy"},
                      LineCase{"foobar", 0, "Zm9v\r\nYmFy\r\n"}, LineCase{"foobar", 3, "Zm9v\r\nYmFy\r\n"},
                      LineCase{"foob", -7, "Zm9v\r\nYg==\r\n"}, LineCase{"", 4, ""}, LineCase{"", -1, ""}));

// 45 bytes give 45 / 3 * 4 = 60 characters plus CR LF, 62 in all. 48 bytes give 64 plus one break,
// 66, because the last 4 characters don't fill a line.
TEST(Base64, DefaultLinesHoldSixtyCharacters) {
    const std::string b45(45, 'x'), b48(48, 'x');
    const std::string e45 = encode(b45, 60);
    HeapText d45(Base64Encode(45, b45.data()));
    EXPECT_EQ(e45, d45.get());
    ASSERT_EQ(62u, e45.size());
    EXPECT_EQ("\r\n", e45.substr(60));
    HeapText d48(Base64Encode(48, b48.data()));
    const std::string e48 = d48.get();
    ASSERT_EQ(66u, e48.size());
    EXPECT_EQ("\r\n", e48.substr(60, 2));
    EXPECT_EQ(std::string::npos, e48.find('\r', 62));
}

// Null input yields null, but a length of zero or below yields an allocated empty string that the
// caller must free.
TEST(Base64, NullAndEmptyInput) {
    EXPECT_EQ(nullptr, Base64Encode(3, nullptr));
    EXPECT_EQ(nullptr, Base64EncodeLen(3, nullptr, -1));
    HeapText empty(Base64Encode(0, "x"));
    ASSERT_NE(nullptr, empty);
    EXPECT_STREQ("", empty.get());
    HeapText negative(Base64Encode(-4, "x"));
    ASSERT_NE(nullptr, negative);
    EXPECT_STREQ("", negative.get());
    // Starts at a nonzero value so that the decoder's reset to 0 on null input shows.
    int len = 9;
    EXPECT_EQ(nullptr, Base64Decode(nullptr, &len));
    EXPECT_EQ(0, len);
}

struct DecodeCase {
    std::string encoded;
    std::string plain;
};

class Base64Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decoding, SkipsWhatIsNotInTheAlphabet) {
    EXPECT_EQ(GetParam().plain, decode(GetParam().encoded));
}

// A leftover group of 2 characters gives 1 byte, of 3 gives 2, and a single one gives nothing. In
// "Zg==Zm8=" the padding is skipped, so "ZgZm" decodes to 0x66 0x06 0x66 and the lone "8" is
// dropped. The expected literal is split there because "\x06f" would read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decoding,
    ::testing::Values(DecodeCase{"Zm9vYmFy", "foobar"}, DecodeCase{"Zm9v\r\nYmFy", "foobar"},
                      DecodeCase{"Zg==", "f"}, DecodeCase{"Zg", "f"}, DecodeCase{"Z", ""}, DecodeCase{"", ""},
                      DecodeCase{"Zm8", "fo"}, DecodeCase{"Zm9vY", "foo"}, DecodeCase{" Z m 9 v ", "foo"},
                      DecodeCase{"Zm=9v", "foo"},  // padding does not end a group
                      DecodeCase{"\xffZm9v\x80", "foo"}, DecodeCase{"Zm9v{|}~*YmFy", "foobar"},
                      DecodeCase{"====", ""},
                      DecodeCase{"Zg==Zm8=",
                                 "f\x06"
                                 "f"},
                      DecodeCase{"////", "\xff\xff\xff"}, DecodeCase{"++++", "\xfb\xef\xbe"}));

// A simple decoder of the same rules, to compare the fast path against on noisy texts.
std::string referenceDecode(const std::string &in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int n = 0;
    for (char c : in) {
        const size_t v = c == 0 ? std::string::npos : alphabet.find(c);
        if (v == std::string::npos) continue;
        acc = acc << 6 | static_cast<unsigned>(v);
        if (++n == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>(acc >> 8));
            out.push_back(static_cast<char>(acc));
            acc = 0;
            n = 0;
        }
    }
    if (n > 1) {
        // Moves a short group to the top of the 24 bits. "Zg" is 25 << 6 | 32 = 1632; shifted by
        // 12 it is 0x660000, whose top byte is "f".
        acc <<= 6 * (4 - n);
        out.push_back(static_cast<char>(acc >> 16));
        if (n == 3) out.push_back(static_cast<char>(acc >> 8));
    }
    return out;
}

TEST(Base64, RoundTripsAndMatchesReferenceOnNoisyText) {
    // The fixed seed repeats the same texts on each run.
    std::mt19937 rng(42);
    for (int round = 0; round < 300; ++round) {
        std::string plain(rng() % 400, 0);
        for (char &c : plain) c = static_cast<char>(rng() & 0xff);
        const int lineSize = static_cast<int>(rng() % 80) - 2;  // -2 to 77, -1 and tiny sizes included
        const std::string enc = encode(plain, lineSize);
        ASSERT_EQ(plain, decode(enc)) << "lineSize " << lineSize;
        std::string noisy;
        for (char c : enc) {
            // Puts one of 11 characters outside the alphabet before about every seventh character,
            // so the decoded bytes must not change.
            if (rng() % 7 == 0) noisy.push_back(" \t=\r\n-_.\x01\x7f\xc3"[rng() % 11]);
            noisy.push_back(c);
        }
        ASSERT_EQ(referenceDecode(noisy), decode(noisy));
    }
}

}  // namespace
