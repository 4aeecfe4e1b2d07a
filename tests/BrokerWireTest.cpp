// SPDX-License-Identifier: Apache-2.0
// The stand-in broker's own framing and payload code, from raw bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/Wire.h"
#include "support/BrokerRawClient.h"

using namespace brokertest;

namespace {

// The leading number counts the whole frame, its own ten characters included. Taking each bar as
// one byte, the example adds up to 10 for the length, 2 before the type, 1 for the type, 2 after
// it, 1 for the version, then 3, 5, 1 and 2 for the request id, the method, the empty session id
// and the payload length: 27.
TEST(BrokerWire, EncodesTheWorkedExampleAndUnits) {
    EXPECT_EQ(Z("        27||I||112|ping||0|"), qvbroker::encodeFrame('I', "12", "ping", "", ""));
    EXPECT_EQ(Z("||0|"), qvbroker::encodeUnit("", "", ""));
    EXPECT_EQ(Z("ec|msg|0|"), qvbroker::encodeException("ec", "msg"));
    // The content follows its length without a terminator, so only the 3 tells where abc ends.
    EXPECT_EQ(Z("<q/>|<k/>|3|abc"), qvbroker::encodeUnit("<q/>", "<k/>", "abc"));
}

TEST(BrokerWire, DecodesOrRejectsFrames) {
    // This frame has 33 bytes: 16 up to and including the version, then 2 for the request id, 8
    // for the method, 2 for the session id, 2 for the payload length and 3 of payload. The cases
    // below cut or patch it by offset: 0 to 9 is the length, 11 the compression flag, 12 the type,
    // 15 the version.
    std::string good = rawFrame('R', "7", "publish", "s", "pay");
    struct Case {
        const char *name;
        std::string bytes;
        qvbroker::DecodeStatus status;
        // An empty part is found at position 0 of any string, so the cases without an expected
        // text pass the search below.
        const char *errorPart;
    } cases[] = {
        {"good", good, qvbroker::DecodeStatus::Ok, ""},
        {"short length field", good.substr(0, 9), qvbroker::DecodeStatus::NeedMore, ""},
        {"body missing", good.substr(0, 20), qvbroker::DecodeStatus::NeedMore, ""},
        {"length text", "  12x4" + good.substr(6), qvbroker::DecodeStatus::Malformed, "invalid length"},
        {"blank length", "          " + good.substr(10), qvbroker::DecodeStatus::Malformed, "invalid length"},
        {"length too small", "        11" + good.substr(10), qvbroker::DecodeStatus::Malformed, "shorter"},
        {"length above maximum", "    100000" + good.substr(10), qvbroker::DecodeStatus::Malformed,
         "maximum"},
        {"bad type", good.substr(0, 12) + "X" + good.substr(13), qvbroker::DecodeStatus::Malformed, "type"},
        {"bad version", good.substr(0, 15) + "2" + good.substr(16), qvbroker::DecodeStatus::Malformed,
         "version"},
        {"compressed", good.substr(0, 11) + "\x01" + good.substr(12), qvbroker::DecodeStatus::Malformed,
         "compression"},
        {"unterminated texts", "        22" + Z("||I||") + "1abcdef", qvbroker::DecodeStatus::Malformed,
         "not terminated"},
        {"data length mismatch", rawFrame('I', "1", "ping", "", "ab").replace(24, 1, "3"),
         qvbroker::DecodeStatus::Malformed, "does not match"},
    };
    for (const Case &c : cases) {
        qvbroker::DecodedFrame f;
        std::string error;
        // The limit of 1000 lets the good frame pass, while a claimed length of 100000 is refused
        // at once instead of asking for more bytes.
        EXPECT_EQ(c.status, qvbroker::decodeFrame(c.bytes.data(), c.bytes.size(), 1000, f, error)) << c.name;
        EXPECT_NE(std::string::npos, error.find(c.errorPart)) << c.name << ": " << error;
    }
    qvbroker::DecodedFrame f;
    std::string error;
    ASSERT_EQ(qvbroker::DecodeStatus::Ok, qvbroker::decodeFrame(good.data(), good.size(), 1000, f, error));
    EXPECT_EQ('R', f.type);
    EXPECT_EQ("7", f.requestId);
    EXPECT_EQ("publish", f.method);
    EXPECT_EQ("s", f.sessionId);
    EXPECT_EQ("pay", f.payload);
    EXPECT_EQ(good.size(), f.frameSize);
}

TEST(BrokerWire, ParsesUnitsStrictly) {
    std::vector<qvbroker::Unit> units;
    // The second unit is empty in its three parts and must still count as a unit.
    ASSERT_TRUE(qvbroker::parseUnits(rawUnit("q1", "k1", "c1") + rawUnit("", "", ""), units));
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ("q1", units[0].qos);
    EXPECT_EQ("k1", units[0].key);
    EXPECT_EQ("c1", units[0].content);
    // The vector still holds two units here, so parsing an empty input has to clear it as well as
    // succeed.
    EXPECT_TRUE(qvbroker::parseUnits("", units));
    EXPECT_TRUE(units.empty());
    // In turn: a length of 9 with two bytes left, a key without a terminator, and a length that is
    // no number.
    for (const std::string &bad : {Z("q|k|9|ab"), Z("q|k"), Z("q|k|x|")})
        EXPECT_FALSE(qvbroker::parseUnits(bad, units));
}

// Header and unit texts of every length around the eight bytes the decoder tests at a time, with
// bytes that look like zeros to a careless word test (0x01, 0x80, 0xff) around the terminator.
TEST(BrokerWire, TextsOfEveryLengthEndAtTheirZero) {
    const std::string fillers[] = {"a", "\x01", "\x80", "\xff", "\x81\x01"};
    for (const std::string &fill : fillers) {
        for (size_t n = 0; n <= 20; ++n) {
            std::string text;
            while (text.size() < n) text += fill;
            // The two-byte filler overshoots odd lengths; for n = 1 this cuts the text back to its
            // first byte, 0x81.
            text.resize(n);
            // Inside the key the text starts ten bytes in, so its end falls on other offsets than
            // in the qos.
            const std::string unit = qvbroker::encodeUnit(text, "<key oid='" + text + "'/>", "\x01");
            const std::string bytes = qvbroker::encodeFrame('I', text, "publish", text + "s", unit);
            qvbroker::FrameView v;
            std::string error;
            ASSERT_EQ(qvbroker::DecodeStatus::Ok,
                      qvbroker::decodeFrameView(bytes.data(), bytes.size(), 1000, v, error))
                << n << " " << error;
            EXPECT_EQ(text, v.requestId) << n;
            EXPECT_EQ("publish", v.method) << n;
            EXPECT_EQ(text + "s", v.sessionId) << n;
            std::vector<qvbroker::UnitView> units;
            ASSERT_TRUE(qvbroker::parseUnitViews(v.payload, units, &error)) << n << " " << error;
            ASSERT_EQ(1u, units.size());
            EXPECT_EQ(text, units[0].qos) << n;
            EXPECT_EQ("<key oid='" + text + "'/>", units[0].key) << n;
            EXPECT_EQ("\x01", units[0].content) << n;
        }
    }
}

// The digits above the last eight are kept between calls: a stream of timestamps that crosses
// that boundary, or low parts with leading zeros, must still print as the plain decimal.
TEST(BrokerWire, DecimalsOfCloseValuesPrintLikeAnyOther) {
    // The order matters because of the kept digits. 1797797757000000123 splits into 17977977570
    // and 00000123, whose zeros must be printed; 99999999 to 100000000 in the low part raises the
    // upper one to 17977977571, the next value lowers it to 17977977569, and 42 has no upper part.
    const unsigned long long values[] = {0ull,
                                         7ull,
                                         99999999ull,
                                         100000000ull,
                                         100000001ull,
                                         1797797757000000123ull,
                                         1797797757000000124ull,
                                         1797797757099999999ull,
                                         1797797757100000000ull,
                                         1797797757100000000ull,
                                         1797797756999999999ull,
                                         42ull,
                                         18446744073709551615ull};
    for (unsigned long long v : values) {
        // The leading x shows that the digits are appended and the old text is kept.
        std::string out = "x";
        qvbroker::appendDecimalNear(out, v);
        EXPECT_EQ("x" + std::to_string(v), out);
    }
}

}  // namespace
