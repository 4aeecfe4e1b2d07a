// SPDX-License-Identifier: Apache-2.0
// Look-ups, escaping and file reading of util/XmlUtil, fed from raw texts.
#include "util/XmlUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Feeds small raw texts and temporary files to the XML helpers and compares the returned text, the
// reported length and the null results with tables of expected values. Each table row goes through
// one parameterised test body, which as a rule copies the text into an exactly sized heap block
// first. Results that come back as new heap blocks are put into HeapText, so a failed assertion
// still releases them with free. The two unescapers work in place and return their argument, so
// there the input block stays the only owner. The file-reading tests share a fixture that gives
// every test its own temporary directory.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A copy in a heap block of exactly length + 1 bytes, so that the address sanitizer reports any
// read past the terminator.
HeapText exactCopy(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    // Copied by length and not as a C string, so a zero byte inside the text survives. An empty
    // text gives a block of one byte, the terminator.
    memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return HeapText(p);
}

// A std::string must not be built from a null pointer, so null gets a text of its own. This also
// keeps "no match" apart from an empty match: x='' must give "", a missing x must give "<null>".
std::string show(const char *p) {
    return p == nullptr ? std::string("<null>") : std::string(p);
}

// ---- quelvarExtractAttributeValue ----

struct AttributeCase {
    const char *xml;
    const char *tag;
    const char *attribute;
    // Compared through show(), so null and "" are different expectations.
    const char *expected;  // nullptr: no match
};

class AttributeValue : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeValue, FollowsTheMatchingRules) {
    const AttributeCase &c = GetParam();
    HeapText xml = exactCopy(c.xml);
    // The look-up hands over a heap block or null; HeapText accepts both, since unique_ptr skips
    // its deleter for null.
    HeapText got(quelvarExtractAttributeValue(xml.get(), c.tag, c.attribute));
    EXPECT_EQ(show(c.expected), show(got.get())) << "xml: " << c.xml;
}

// The attribute must be followed directly by "=", so both "x =" rows find nothing. A matching tag
// without the attribute does not end the search: the row with a='1' goes on to the second key and
// gives "2". Text after the tag's own '>' is not searched, yet a '>' inside a quoted value belongs
// to the value. Entities come back undecoded, as "a&amp;b" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeValue,
    ::testing::Values(
        // The token "id=" also matches the end of "oid=".
        AttributeCase{"<key oid='x' id='y'/>", "key", "id", "x"},
        AttributeCase{"<key oid=\"a'b\"/>", "key", "oid", "a'b"},
        // The tag token matches as a prefix: "key" enters keyword.
        AttributeCase{"<keyword x='1'/><key x='2'/>", "key", "x", "1"},
        AttributeCase{"<a x='1'/><key x='2'/>", "key", "x", "2"},
        AttributeCase{"<key a='1'/><key x='2'/>", "key", "x", "2"},
        AttributeCase{"<key x = '1'/>", "key", "x", nullptr},
        AttributeCase{"<key x ='1'/>", "key", "x", nullptr},
        AttributeCase{"<other x='1'/>", "key", "x", nullptr},
        AttributeCase{"<key>x='1'</key>", "key", "x", nullptr}, AttributeCase{"<key x=''/>", "key", "x", ""},
        AttributeCase{"<key x='a&amp;b'/>", "key", "x", "a&amp;b"},
        AttributeCase{"<key x='a>b'/>", "key", "x", "a>b"},
        // Text inside an earlier value counts too; the character after "=" is the quote.
        AttributeCase{"<key y='x=|v|' x='2'/>", "key", "x", "v"},
        AttributeCase{"<qos><address pingInterval='200' delay=\"50\"/></qos>", "address", "delay", "50"},
        // Bad input: no closing quote, nothing after "=", no "=" at all, empty text.
        AttributeCase{"<key x='abc", "key", "x", nullptr}, AttributeCase{"<key x=", "key", "x", nullptr},
        AttributeCase{"<key x", "key", "x", nullptr}, AttributeCase{"<key", "key", "x", nullptr},
        AttributeCase{"", "key", "x", nullptr}, AttributeCase{"<", "", "x", nullptr}));

// Null results need no release, so they are compared directly. The numeric look-up has no null to
// give and answers with the caller's default, here 7.
TEST(AttributeValueArgs, NullArgumentsGiveNull) {
    EXPECT_EQ(nullptr, quelvarExtractAttributeValue(nullptr, "key", "x"));
    EXPECT_EQ(nullptr, quelvarExtractAttributeValue("<key x='1'/>", nullptr, "x"));
    EXPECT_EQ(nullptr, quelvarExtractAttributeValue("<key x='1'/>", "key", nullptr));
    EXPECT_EQ(7, quelvarExtractAttributeLong(nullptr, "key", "x", 7));
}

// ---- quelvarExtractAttributeLong ----

struct LongCase {
    const char *value;  // inserted as <a v='value'/>; nullptr: no attribute
    // The value -77 stands for the default handed in by the test, that is, for a text without a
    // leading number.
    long expected;
};

class AttributeLong : public ::testing::TestWithParam<LongCase> {};

// The default -77 equals none of the numbers parsed in the table, so a fallback cannot be mistaken
// for a parsed value.
TEST_P(AttributeLong, ParsesLikeScanf) {
    const LongCase &c = GetParam();
    // A null value builds a tag that carries only w, which makes the look-up of v miss.
    const std::string xml = c.value == nullptr ? "<a w='1'/>" : std::string("<a v='") + c.value + "'/>";
    HeapText copy = exactCopy(xml);
    EXPECT_EQ(c.expected, quelvarExtractAttributeLong(copy.get(), "a", "v", -77)) << xml;
}

// Leading blanks and a sign are accepted and parsing ends at the first character that is no digit:
// "12abc" gives 12 and "1 2" gives 1. Without a single digit, as in "-" or "", the default is
// returned. Numbers beyond the range of long are clamped to LONG_MAX or LONG_MIN and do not fall
// back to the default.
INSTANTIATE_TEST_SUITE_P(Cases, AttributeLong,
                         ::testing::Values(LongCase{"12abc", 12}, LongCase{"abc", -77},
                                           LongCase{nullptr, -77}, LongCase{"", -77}, LongCase{" -5", -5},
                                           LongCase{"+3", 3}, LongCase{"1 2", 1}, LongCase{"-", -77},
                                           LongCase{"0", 0}, LongCase{"99999999999999999999", LONG_MAX},
                                           LongCase{"-99999999999999999999", LONG_MIN},
                                           LongCase{"-9223372036854775808", LONG_MIN},
                                           LongCase{"9223372036854775807", LONG_MAX}));

// The digits end at the closing quote even when digits follow it in the text.
TEST(AttributeLongBounds, StopsAtTheClosingQuote) {
    EXPECT_EQ(12, quelvarExtractAttributeLong("<a v='12'345/>", "a", "v", 0));
}

// ---- quelvarExtractTagValueWithAttribute ----

struct TagWithAttributeCase {
    const char *xml;
    const char *value;  // the filter; nullptr: any value
    // The raw text after the tag, or nullptr when no tag passes the filter.
    const char *expected;
};

class TagValueWithAttribute : public ::testing::TestWithParam<TagWithAttributeCase> {};

// Tag "p" and attribute "n" are fixed; the rows vary only the text and the filter. The result runs
// from the tag's '>' to the next '<' or to the end of the text.
TEST_P(TagValueWithAttribute, FindsTheTextAfterTheTag) {
    const TagWithAttributeCase &c = GetParam();
    HeapText xml = exactCopy(c.xml);
    HeapText got(quelvarExtractTagValueWithAttribute(xml.get(), "p", "n", c.value));
    EXPECT_EQ(show(c.expected), show(got.get())) << "xml: " << c.xml << " filter: " << show(c.value);
}

// The filter is compared with the whole value: "b" does not accept 'bb', nor "bb" accept 'b', and
// a rejected tag lets the search go on to the next one. A self-closed tag gets no special
// treatment, so "<p n='a'/>tail<q/>" gives "tail". Blanks and entities are returned as they stand.
INSTANTIATE_TEST_SUITE_P(Cases, TagValueWithAttribute,
                         ::testing::Values(TagWithAttributeCase{"<p n='a'>x</p><p n='b'>y</p>", "b", "y"},
                                           TagWithAttributeCase{"<p n='a'>x</p><p n='b'>y</p>", nullptr, "x"},
                                           TagWithAttributeCase{"<p n='bb'>x</p>", "b", nullptr},
                                           TagWithAttributeCase{"<p n='b'>x</p>", "bb", nullptr},
                                           TagWithAttributeCase{"<p n='bb'>x</p><p n='b'>y</p>", "b", "y"},
                                           TagWithAttributeCase{"<p n='a'>", nullptr, ""},
                                           TagWithAttributeCase{"<p n='a'/>tail<q/>", "a", "tail"},
                                           TagWithAttributeCase{"<p n='a'>x", "a", "x"},
                                           TagWithAttributeCase{"<p n='a'> &lt; </p>", "a", " &lt; "},
                                           // Bad input: no '>' after the value, no closing quote.
                                           TagWithAttributeCase{"<p n='a'", "a", nullptr},
                                           TagWithAttributeCase{"<p n='a", "a", nullptr},
                                           TagWithAttributeCase{"<p n='a", nullptr, nullptr},
                                           TagWithAttributeCase{"<p n=", "a", nullptr}));

// The filter is absent here on purpose: a null filter is valid and means any value, as the table
// above shows.
TEST(TagValueWithAttributeArgs, NullArgumentsGiveNull) {
    EXPECT_EQ(nullptr, quelvarExtractTagValueWithAttribute(nullptr, "p", "n", "a"));
    EXPECT_EQ(nullptr, quelvarExtractTagValueWithAttribute("<p n='a'>x</p>", nullptr, "n", "a"));
    EXPECT_EQ(nullptr, quelvarExtractTagValueWithAttribute("<p n='a'>x</p>", "p", nullptr, "a"));
}

// ---- quelvarExtractTagValue ----

struct TagCase {
    const char *xml;
    const char *tag;
    const char *expected;
};

class TagValue : public ::testing::TestWithParam<TagCase> {};

// Unlike the look-up with an attribute, this one needs a '<' after the value and decodes entities
// in its result.
TEST_P(TagValue, TakesTheTextBetweenLastGtAndFirstLt) {
    const TagCase &c = GetParam();
    HeapText xml = exactCopy(c.xml);
    HeapText got(quelvarExtractTagValue(xml.get(), c.tag));
    EXPECT_EQ(show(c.expected), show(got.get())) << "xml: " << c.xml;
}

// In "<a>1>2</a>" the first '<' after the tag name is that of "</a>", and the last '>' before it
// stands after the 1, which leaves "2". In "<a><b>x</b></a>" the first '<' opens b directly behind
// the '>' of a, so the result is empty and nested text is not collected. The name matches as a
// prefix, so "a" enters ab.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagValue,
    ::testing::Values(TagCase{"<a>x&amp;y</a>", "a", "x&y"}, TagCase{"<a><b>x</b></a>", "a", ""},
                      TagCase{"<a>1>2</a>", "a", "2"}, TagCase{"<a/><b/>", "a", ""},
                      TagCase{"<q><ab>v</ab></q>", "a", "v"}, TagCase{"x<a k='1'>v</a>", "a", "v"},
                      TagCase{"<a>&</a>", "a", "&"}, TagCase{"<a>&lt;b&gt;</a>", "a", "<b>"},
                      TagCase{"<b>y</b><a>x</a>", "a", "x"},
                      // Bad input: no '<' after the value, no '>' before the next '<', no tag.
                      TagCase{"<a>text", "a", nullptr}, TagCase{"<a", "a", nullptr},
                      TagCase{"<a<b>", "a", nullptr}, TagCase{"<b>y</b>", "a", nullptr},
                      TagCase{"", "a", nullptr}, TagCase{"<a>&#x", "a", nullptr}));

TEST(TagValueBytes, ZeroEntityCutsTheText) {
    HeapText got(quelvarExtractTagValue("<a>x&#x0;y</a>", "a"));
    ASSERT_NE(nullptr, got);
    // Four bytes are compared: x, the decoded zero, y and the literal's own terminator. The text
    // behind the zero is still in the block, but code that treats the result as a C string sees
    // only "x", and no length is reported.
    EXPECT_EQ(0, memcmp(got.get(), "x\0y", 4));
    EXPECT_EQ(nullptr, quelvarExtractTagValue(nullptr, "a"));
    EXPECT_EQ(nullptr, quelvarExtractTagValue("<a>x</a>", nullptr));
}

// ---- Escaping and unescaping ----

struct EscapeCase {
    std::string in;  // may hold zero bytes
    // Held as std::string because the unescape tables reuse this type and expect decoded zero
    // bytes, which a plain C string could not carry.
    std::string expected;
};

class EscapeXmlBytes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeXmlBytes, ReplacesTheSevenBytes) {
    const EscapeCase &c = GetParam();
    HeapText got(quelvarEscapeXmlBytes(static_cast<int>(c.in.size()), c.in.data()));
    ASSERT_NE(nullptr, got);
    // Comparing with a C string is enough here, because a zero byte in the input is written as
    // "&#x0;" and the output has no zero before its terminator.
    EXPECT_EQ(c.expected, got.get());
}

// The row with a leading zero byte needs its explicit length 3, or the literal would end before
// its first character. Newline, tab and bytes above 0x7f pass unchanged. An '&' is escaped even
// when it already starts an entity, so "&#x0A;" becomes "&amp;#x0A;"; that is what lets unescaping
// restore the original.
INSTANTIATE_TEST_SUITE_P(Cases, EscapeXmlBytes,
                         ::testing::Values(EscapeCase{"&<>\"'\r", "&amp;&lt;&gt;&quot;&apos;&#x0D;"},
                                           EscapeCase{"a\nb\tc", "a\nb\tc"},
                                           EscapeCase{std::string("\0a\r", 3), "&#x0;a&#x0D;"},
                                           EscapeCase{"<key oid='x'/>", "&lt;key oid=&apos;x&apos;/&gt;"},
                                           EscapeCase{"\xc3\xa4\xff", "\xc3\xa4\xff"},
                                           EscapeCase{"&#x0A;", "&amp;#x0A;"}));

// Null, a zero length, a negative length and a null pointer with a positive length all give an
// allocated empty text, never null.
TEST(EscapeXml, NullAndEmptyGiveEmptyText) {
    HeapText a(quelvarEscapeXml(nullptr));
    HeapText b(quelvarEscapeXmlBytes(0, "x"));
    HeapText c(quelvarEscapeXmlBytes(-1, "x"));
    HeapText d(quelvarEscapeXmlBytes(5, nullptr));
    HeapText e(quelvarEscapeXml("a<b"));
    for (const HeapText *t : {&a, &b, &c, &d}) {
        ASSERT_NE(nullptr, t->get());
        EXPECT_STREQ("", t->get());
    }
    EXPECT_STREQ("a&lt;b", e.get());
}

// Every byte escaped to its longest entity must fit; the sanitizer build checks the writes.
TEST(EscapeXml, WorstCaseFits) {
    for (char worst : {'"', '\'', '\r', '\0'}) {
        const std::string in(10000, worst);
        HeapText got(quelvarEscapeXmlBytes(static_cast<int>(in.size()), in.data()));
        ASSERT_NE(nullptr, got);
        // Quote, apostrophe and carriage return grow to six bytes each, a zero byte to the five of
        // "&#x0;". For 10000 input bytes that makes 60000 or 50000, plus the terminator.
        EXPECT_EQ((worst == '\0' ? 5u : 6u) * in.size(), strlen(got.get()));
    }
}

TEST(EscapeXml, RoundTripsEveryByte) {
    // The fixed seed produces the same 4096 bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string in;
    for (int i = 0; i < 4096; ++i) in.push_back(static_cast<char>(rng() & 0xff));
    HeapText esc(quelvarEscapeXmlBytes(static_cast<int>(in.size()), in.data()));
    ASSERT_NE(nullptr, esc);
    EXPECT_EQ(nullptr, memchr(esc.get(), '<', strlen(esc.get())));
    int newLen = -1;
    // Decoding happens in place and returns the same pointer, so esc stays the owner; a second
    // HeapText around the return value would free the block twice.
    ASSERT_EQ(esc.get(), quelvarUnEscapeXml(esc.get(), &newLen));
    // The original length must come back through newLen, as strlen would stop at a zero byte in
    // the decoded data.
    ASSERT_EQ(static_cast<int>(in.size()), newLen);
    EXPECT_EQ(0, memcmp(in.data(), esc.get(), in.size()));
}

class UnEscapeXml : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(UnEscapeXml, UndoesOnlyTheSevenEntities) {
    const EscapeCase &c = GetParam();  // in: escaped text, expected: bytes
    HeapText text = exactCopy(c.in);
    // Starts at -1, which no decoded text can have as its length, so the check also proves that
    // the function set it.
    int newLen = -1;
    ASSERT_EQ(text.get(), quelvarUnEscapeXml(text.get(), &newLen));
    ASSERT_EQ(static_cast<int>(c.expected.size()), newLen) << c.in;
    EXPECT_EQ(c.expected, std::string(text.get(), static_cast<size_t>(newLen)));
    // Decoding shortens the text within its old block, so a new terminator must be written at the
    // new end.
    EXPECT_EQ(0, text.get()[newLen]);
}

// One pass only: in "&amp;amp;" the decoded '&' is not read again, which gives "&amp;" and not
// "&". Entities are matched exactly, so "&AMP;", "&#x0A;" and "&#60;" stay as they are. An '&'
// that starts no entity is kept and the scan resumes right behind it, so "&&lt;" becomes "&<".
INSTANTIATE_TEST_SUITE_P(
    Cases, UnEscapeXml,
    ::testing::Values(EscapeCase{"&lt;&x;", "<&x;"}, EscapeCase{"a&#x0;b", std::string("a\0b", 3)},
                      EscapeCase{"&amp;&lt;&gt;&quot;&apos;&#x0D;&#x0;", std::string("&<>\"'\r\0", 7)},
                      EscapeCase{"&amp;amp;", "&amp;"}, EscapeCase{"&#x0A;&#60;", "&#x0A;&#60;"},
                      EscapeCase{"&AMP;", "&AMP;"}, EscapeCase{"plain", "plain"}, EscapeCase{"", ""},
                      // Bad input: entities cut off by the end of the text.
                      EscapeCase{"&", "&"}, EscapeCase{"a&", "a&"}, EscapeCase{"&#x", "&#x"},
                      EscapeCase{"&#x0", "&#x0"}, EscapeCase{"&#x0D", "&#x0D"}, EscapeCase{"&am", "&am"},
                      EscapeCase{"&amp", "&amp"}, EscapeCase{"&apos", "&apos"}, EscapeCase{"&&lt;", "&<"}));

TEST(UnEscapeXmlArgs, NullGivesNullAndZeroLength) {
    // A value other than 0 beforehand shows that the length is reset even though there is no text.
    int newLen = 5;
    EXPECT_EQ(nullptr, quelvarUnEscapeXml(nullptr, &newLen));
    EXPECT_EQ(0, newLen);
}

// Only commas are replaced, each by the seven bytes of "&comma;": three commas give 21 bytes, 5000
// give 35000. An '&' is left alone, so a text that already holds "&comma;" gets a comma there when
// it is unescaped.
TEST(XmlCsv, EscapesEveryComma) {
    HeapText three(quelvarEscapeCSV(",,,"));
    EXPECT_STREQ("&comma;&comma;&comma;", three.get());
    EXPECT_EQ(21u, strlen(three.get()));
    HeapText mixed(quelvarEscapeCSV("a,b&c"));
    EXPECT_STREQ("a&comma;b&c", mixed.get());
    HeapText empty(quelvarEscapeCSV(""));
    HeapText null(quelvarEscapeCSV(nullptr));
    EXPECT_STREQ("", empty.get());
    EXPECT_STREQ("", null.get());
    const std::string worst(5000, ',');
    HeapText big(quelvarEscapeCSV(worst.c_str()));
    EXPECT_EQ(7u * worst.size(), strlen(big.get()));
}

class UnEscapeCsv : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(UnEscapeCsv, ReplacesCommaEntities) {
    const EscapeCase &c = GetParam();
    HeapText text = exactCopy(c.in);
    int newLen = -1;
    ASSERT_EQ(text.get(), quelvarUnEscapeCSV(text.get(), &newLen));
    EXPECT_EQ(static_cast<int>(c.expected.size()), newLen);
    // Also checks the terminator: without one at the new end, leftover bytes of the longer input
    // would follow the text.
    EXPECT_EQ(c.expected, text.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnEscapeCsv,
                         ::testing::Values(EscapeCase{"a&comma;b&c", "a,b&c"}, EscapeCase{"&comma;", ","},
                                           EscapeCase{"&comma", "&comma"}, EscapeCase{"&", "&"},
                                           EscapeCase{"x&comma;&comma;", "x,,"}, EscapeCase{"", ""}));

TEST(UnEscapeCsvArgs, NullGivesNullAndZeroLength) {
    int newLen = 5;
    EXPECT_EQ(nullptr, quelvarUnEscapeCSV(nullptr, &newLen));
    EXPECT_EQ(0, newLen);
}

// ---- Hostile texts through every look-up ----

// Every text goes through every look-up from an exactly sized heap block; under the address
// sanitizer a read past the terminator fails the run. Results only need to be released.
TEST(XmlHostileInput, NoLookUpReadsPastTheEnd) {
    std::vector<std::string> texts = {
        "<",        "<a",        "<a ",        "<a x",        "<a x=",   "<a x='", "<a x='1",     "<a x=\"1'",
        "<a x='1'", "<a x='1'>", "<a x='1'>v", "<a x='1'>v<", "<a>&",    "<a>&#x", "<a>&#x0",     "<a><",
        ">>>",      "<<<a<a<a",  "&",          "a x='1'>",    "<a x=''", "<a x=>", "<a x='1' x='"};
    std::string big = "<a";
    for (int i = 0; i < 20000; ++i) big += " y='v'";
    texts.push_back(big);                 // a huge tag without '>'
    texts.push_back(big + " x='" + big);  // and an attribute value without closing quote
    texts.push_back(std::string(100000, '<') + "a");
    texts.push_back("<a>" + std::string(100000, '&'));
    for (const std::string &t : texts) {
        HeapText xml = exactCopy(t);
        // The filters cover any value, the value '1' used in the texts, an empty value and one
        // that is longer than '1' but begins like it.
        for (const char *filter : {static_cast<const char *>(nullptr), "1", "", "12"}) {
            HeapText v(quelvarExtractTagValueWithAttribute(xml.get(), "a", "x", filter));
        }
        HeapText a(quelvarExtractAttributeValue(xml.get(), "a", "x"));
        HeapText b(quelvarExtractTagValue(xml.get(), "a"));
        HeapText c(quelvarEscapeXml(xml.get()));
        HeapText d(quelvarEscapeCSV(xml.get()));
        (void)quelvarExtractAttributeLong(xml.get(), "a", "x", 0);
        int n = 0;
        // The unescapers overwrite their input, so each gets a fresh copy; otherwise the second
        // would see text already changed by the first.
        HeapText e = exactCopy(t);
        quelvarUnEscapeXml(e.get(), &n);
        // Decoding may only shorten a text or keep its length; growth would overrun the block it
        // works in.
        EXPECT_LE(static_cast<size_t>(n), t.size());
        HeapText f = exactCopy(t);
        quelvarUnEscapeCSV(f.get(), &n);
        EXPECT_LE(static_cast<size_t>(n), t.size());
    }
}

// ---- quelvarReadBinaryFile ----

class ReadBinaryFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array is required, as mkdtemp replaces the six X characters in place with the
        // name it chose.
        char tmpl[] = "/tmp/xmlutiltest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        // Removal depends on the permissions of the directory and not on those of the file, so a
        // file left with mode 0 is deleted too.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string write(const std::string &name, const std::string &content) {
        const std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
        // returns the path. The null check below therefore has to guard the writes itself.
        EXPECT_NE(nullptr, f);
        if (f != nullptr) {
            if (!content.empty()) fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return path;
    }
    std::string dir_;
};

TEST_F(ReadBinaryFile, ReadsTheExactBytes) {
    // The explicit length keeps the bytes after the zero. With "\r\n" in the content, any
    // translation of line ends would show up as well.
    const std::string content("a\0b\r\nc", 6);
    const std::string path = write("bytes", content);
    int len = -1;
    HeapText got(quelvarReadBinaryFile(path.c_str(), &len));
    ASSERT_NE(nullptr, got);
    ASSERT_EQ(6, len);
    EXPECT_EQ(content, std::string(got.get(), 6));
}

// An empty file and a failed read both report length 0; only the pointer tells them apart.
TEST_F(ReadBinaryFile, EmptyFileGivesBufferAndZeroLength) {
    const std::string path = write("empty", "");
    int len = -1;
    HeapText got(quelvarReadBinaryFile(path.c_str(), &len));
    EXPECT_NE(nullptr, got);
    EXPECT_EQ(0, len);
}

// Names that cannot be read whole: each gives null, *len 0 and one line on standard error,
// without blocking (a FIFO without writer).
TEST_F(ReadBinaryFile, UnreadableNamesGiveNull) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // A missing name, a directory, a FIFO that no one writes to and a device that never reaches
    // its end: reading the last one until end of file would not finish.
    const std::string names[] = {dir_ + "/missing", dir_, fifo, "/dev/zero"};
    for (const std::string &name : names) {
        int len = -1;
        ::testing::internal::CaptureStderr();
        HeapText got(quelvarReadBinaryFile(name.c_str(), &len));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nullptr, got) << name;
        EXPECT_EQ(0, len) << name;
        EXPECT_NE(std::string::npos, err.find("quelvarReadBinaryFile: Unable to open file " + name)) << err;
    }
    int len = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, quelvarReadBinaryFile(nullptr, &len));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, len);
}

TEST_F(ReadBinaryFile, UnreadablePermissionsGiveNull) {
    const std::string path = write("secret", "x");
    ASSERT_EQ(0, chmod(path.c_str(), 0));
    // mkdtemp creates the directory for its owner only. Without search permission for others, the
    // unprivileged child would fail at the directory, and the mode of the file itself would not be
    // tested.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    // Returns a plain bool so that the child process can use it too, where the outcome travels
    // only as an exit status. Calling free is harmless for the expected null.
    auto readFails = [&path] {
        int len = -1;
        char *got = quelvarReadBinaryFile(path.c_str(), &len);
        const bool ok = got == nullptr && len == 0;
        free(got);
        return ok;
    };
    if (geteuid() != 0) {
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(readFails());
        ::testing::internal::GetCapturedStderr();
        return;
    }
    // Root reads every file: try as an unprivileged user in a child process.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Keeps the expected error line out of the test output. The child's exit codes tell the
        // steps apart: 3 for this redirect, 2 for dropping root, 1 for a read that did not fail as
        // expected, 0 for success.
        if (freopen("/dev/null", "w", stderr) == nullptr) _exit(3);
        // The group must change first: once the user id is given up, the process no longer has the
        // right to change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // _exit ends the child at once, without running exit handlers or flushing output buffers
        // inherited from the parent, and keeps it from going on with the remaining tests.
        _exit(readFails() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Files whose size the file system reports as 0 are read to their end.
TEST_F(ReadBinaryFile, ProcFileIsReadWhole) {
    int len = 0;
    HeapText got(quelvarReadBinaryFile("/proc/self/status", &len));
    ASSERT_NE(nullptr, got);
    EXPECT_GT(len, 0);
    // strstr relies on a terminator, so the buffer must end in a zero byte behind the data read.
    EXPECT_NE(nullptr, strstr(got.get(), "Name:"));
}

// A file cut short while it is read gives the bytes actually read, never stale buffer contents.
TEST_F(ReadBinaryFile, ShrinkingFileGivesTheBytesRead) {
    std::string content(16 << 20, 0);
    // The pattern runs from 'a' to 'w' and repeats every 23 bytes, so a block shifted by a power
    // of two does not match. It holds no zero byte, which lets a zero be recognised as coming from
    // the cut.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    const std::string path = write("shrinking", content);
    for (int round = 0; round < 3; ++round) {
        // Changes nothing in the first round. Later rounds start with a file of 1000 bytes, which
        // this extends again; the added range reads as zeroes and not as the pattern, which the
        // check below permits.
        ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(content.size())));
        std::atomic<bool> go{false};
        // The thread spins until go is set, so that the cut falls close to the read. Either may
        // win: the length can be 1000, the full 16777216 or something between.
        std::thread cutter([&] {
            while (!go) std::this_thread::yield();
            EXPECT_EQ(0, truncate(path.c_str(), 1000));
        });
        int len = -1;
        go = true;
        HeapText got(quelvarReadBinaryFile(path.c_str(), &len));
        // Must come before the assertions: a failing ASSERT leaves the function, and destroying a
        // thread that is still joinable terminates the program.
        cutter.join();
        ASSERT_NE(nullptr, got);
        ASSERT_GE(len, 0);
        ASSERT_LE(static_cast<size_t>(len), content.size());
        // Bytes past the cut read as zero when the cut came between the size look-up and the
        // read of that block; what was read must be content or those zeroes, never garbage.
        for (int i = 0; i < len; ++i) {
            const char c = got.get()[i];
            // The first 1000 bytes survive every cut and must match exactly; from there on a zero
            // is accepted as well. FAIL leaves the test at the first wrong byte, so at most one is
            // reported.
            if (c != content[static_cast<size_t>(i)] && !(i >= 1000 && c == 0)) FAIL() << "byte " << i;
        }
    }
}

}  // namespace
