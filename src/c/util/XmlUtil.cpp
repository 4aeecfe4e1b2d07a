// SPDX-License-Identifier: Apache-2.0
/*
 * XmlUtil.cpp: text scans over keys and QoS texts, XML/CSV escaping and whole-file reading.
 *
 * Every scan works on the length of the text taken once at the start, so no input (an open
 * quote, a tag without '>', an '&' at the very end) makes it read past the terminator. The
 * escapers size their output exactly in a counting pass, so the worst case (every byte escaped)
 * fits and the result is allocated once.
 */
#include "util/XmlUtil.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
const char AMP[] = "&amp;";
const char LT[] = "&lt;";
const char GT[] = "&gt;";
const char QUOT[] = "&quot;";
const char APOS[] = "&apos;";
const char SLASH_R[] = "&#x0D;";
const char NULL_[] = "&#x0;";
const char COMMA[] = "&comma;";
}

namespace {

// The longest entity is six characters. Every byte has an entry padded to eight bytes: itself
// (length 1) or its entity, so the escaper copies one fixed-size block per byte and advances by
// the real length, without a branch.
constexpr size_t kEntitySlot = 8;

struct EscapeTable {
    uint8_t len[256];
    char text[256][kEntitySlot];
};

constexpr EscapeTable makeEscapeTable() {
    EscapeTable t{};
    for (int b = 0; b < 256; ++b) {
        t.text[b][0] = static_cast<char>(b);
        t.len[b] = 1;
    }
    struct {
        unsigned char byte;
        const char *entity;
    } const entries[] = {{'&', "&amp;"},   {'<', "&lt;"},    {'>', "&gt;"}, {'"', "&quot;"},
                         {'\'', "&apos;"}, {'\r', "&#x0D;"}, {0, "&#x0;"}};
    for (const auto &e : entries) {
        size_t n = 0;
        while (e.entity[n] != 0) {
            t.text[e.byte][n] = e.entity[n];
            ++n;
        }
        t.len[e.byte] = static_cast<uint8_t>(n);
    }
    return t;
}

constexpr EscapeTable kEscape = makeEscapeTable();

char *heapEmpty() {
    return static_cast<char *>(calloc(1, 1));
}

char *heapCopy(const char *from, size_t n) {
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr) return nullptr;
    if (n > 0) memcpy(p, from, n);
    p[n] = 0;
    return p;
}

// True when text at xml[i..] (n is strlen(xml)) starts with the n2 bytes of token.
inline bool startsAt(const char *xml, size_t n, size_t i, const char *token, size_t n2) {
    return n - i >= n2 && memcmp(xml + i, token, n2) == 0;
}

// True when xml[i..] starts with "<" tag.
inline bool tagTokenAt(const char *xml, size_t n, size_t i, const char *tag, size_t tagLen) {
    return xml[i] == '<' && startsAt(xml, n, i + 1, tag, tagLen);
}

/*
 * Finds an attribute value by the fixed matching rules (see the header). On a match *start is the
 * index of the value's first character and *end that of its closing quote.
 */
bool extractAttributePos(const char *xml, const char *tag, const char *attributeName,
                         const char *attributeValue, size_t *start, size_t *end) {
    if (xml == nullptr || tag == nullptr || attributeName == nullptr) return false;
    const size_t n = strlen(xml);
    const size_t tagLen = strlen(tag);
    const size_t attrLen = strlen(attributeName);
    const char attrFirst = attrLen > 0 ? attributeName[0] : '=';
    bool insideTag = false;
    size_t i = 0;
    while (i < n) {
        const char c = xml[i];
        if (c == '>') {
            insideTag = false;
            ++i;
            continue;
        }
        if (insideTag) {
            if (c == attrFirst && startsAt(xml, n, i, attributeName, attrLen) && i + attrLen < n &&
                xml[i + attrLen] == '=') {
                const size_t quotePos = i + attrLen + 1;
                if (quotePos >= n) return false;  // "name=" at the very end: no quote, no value
                const char quote = xml[quotePos];
                const size_t valueStart = quotePos + 1;
                if (attributeValue == nullptr) {
                    const void *close = memchr(xml + valueStart, quote, n - valueStart);
                    if (close == nullptr) return false;
                    *start = valueStart;
                    *end = static_cast<size_t>(static_cast<const char *>(close) - xml);
                    return true;
                }
                // Compare the value against the wanted one while looking for the closing quote.
                size_t j = valueStart;
                size_t k = 0;
                for (;;) {
                    if (j >= n) return false;  // no closing quote before the end of the text
                    const char v = xml[j];
                    if (v == quote) {
                        if (attributeValue[k] == 0) {
                            *start = valueStart;
                            *end = j;
                            return true;
                        }
                        break;  // the wanted value is longer
                    }
                    if (attributeValue[k] == 0 || attributeValue[k] != v) break;
                    ++j;
                    ++k;
                }
                insideTag = false;
                i = j + 1;
                continue;
            }
        } else if (tagTokenAt(xml, n, i, tag, tagLen)) {
            insideTag = true;
        }
        ++i;
    }
    return false;
}

// Shared by quelvarEscapeXml (length from strlen, may exceed an int) and quelvarEscapeXmlBytes.
char *escapeXmlBytes(size_t len, const unsigned char *in) {
    size_t outLen = 0;
    for (size_t i = 0; i < len; ++i) outLen += kEscape.len[in[i]];
    // The fixed-size copy of the last byte may write up to kEntitySlot - 1 bytes past its end.
    char *out = static_cast<char *>(malloc(outLen + kEntitySlot));
    if (out == nullptr) return nullptr;
    char *o = out;
    for (size_t i = 0; i < len; ++i) {
        memcpy(o, kEscape.text[in[i]], kEntitySlot);
        o += kEscape.len[in[i]];
    }
    *o = 0;
    return out;
}

// Byte and length of the XML entity that starts at p (p[0] is '&'), remaining bytes avail.
inline size_t matchEntity(const char *p, size_t avail, char *byte) {
    if (avail < 4) return 0;
    switch (p[1]) {
        case 'a':
            if (avail >= 5 && memcmp(p, AMP, 5) == 0) return *byte = '&', 5;
            if (avail >= 6 && memcmp(p, APOS, 6) == 0) return *byte = '\'', 6;
            return 0;
        case 'l':
            if (memcmp(p, LT, 4) == 0) return *byte = '<', 4;
            return 0;
        case 'g':
            if (memcmp(p, GT, 4) == 0) return *byte = '>', 4;
            return 0;
        case 'q':
            if (avail >= 6 && memcmp(p, QUOT, 6) == 0) return *byte = '"', 6;
            return 0;
        case '#':
            if (avail >= 6 && memcmp(p, SLASH_R, 6) == 0) return *byte = '\r', 6;
            if (avail >= 5 && memcmp(p, NULL_, 5) == 0) return *byte = 0, 5;
            return 0;
        default:
            return 0;
    }
}

void printErr(const char *fmt, const char *name) {
    fprintf(stderr, fmt, name != nullptr ? name : "(null)");
}

}  // namespace

extern "C" {

char *quelvarExtractAttributeValue(const char *xml, const char *tag, const char *attributeName) {
    size_t start = 0, end = 0;
    if (!extractAttributePos(xml, tag, attributeName, nullptr, &start, &end)) return nullptr;
    return heapCopy(xml + start, end - start);
}

long quelvarExtractAttributeLong(const char *xml, const char *tag, const char *attributeName,
                                 long defaultValue) {
    size_t start = 0, end = 0;
    if (!extractAttributePos(xml, tag, attributeName, nullptr, &start, &end)) return defaultValue;
    // Parse within the value only, as sscanf "%ld" would: blanks, a sign, then the digits; an
    // overflow saturates as strtol does.
    size_t i = start;
    while (i < end && isspace(static_cast<unsigned char>(xml[i]))) ++i;
    bool negative = false;
    if (i < end && (xml[i] == '+' || xml[i] == '-')) negative = xml[i++] == '-';
    if (i >= end || xml[i] < '0' || xml[i] > '9') return defaultValue;
    unsigned long magnitude = 0;
    const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1ul : LONG_MAX;
    bool overflow = false;
    for (; i < end && xml[i] >= '0' && xml[i] <= '9'; ++i) {
        const unsigned long digit = static_cast<unsigned long>(xml[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (overflow) return negative ? LONG_MIN : LONG_MAX;
    if (negative) return magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
    return static_cast<long>(magnitude);
}

char *quelvarExtractTagValueWithAttribute(const char *xml, const char *tag, const char *attributeName,
                                          const char *attributeValue) {
    size_t start = 0, end = 0;
    if (!extractAttributePos(xml, tag, attributeName, attributeValue, &start, &end)) return nullptr;
    const char *gt = strchr(xml + end, '>');
    if (gt == nullptr) return nullptr;
    const char *from = gt + 1;
    const char *lt = strchr(from, '<');
    const size_t n = lt != nullptr ? static_cast<size_t>(lt - from) : strlen(from);
    return heapCopy(from, n);
}

char *quelvarExtractTagValue(const char *xml, const char *tag) {
    if (xml == nullptr || tag == nullptr) return nullptr;
    const size_t n = strlen(xml);
    const size_t tagLen = strlen(tag);
    size_t i = 0;
    for (;;) {
        const void *lt = memchr(xml + i, '<', n - i);
        if (lt == nullptr) return nullptr;
        i = static_cast<size_t>(static_cast<const char *>(lt) - xml);
        if (startsAt(xml, n, i + 1, tag, tagLen)) break;
        ++i;
    }
    bool haveStart = false;
    size_t valueStart = 0;
    for (size_t j = i + 1; j < n; ++j) {
        if (xml[j] == '>') {
            haveStart = true;
            valueStart = j + 1;
        } else if (xml[j] == '<') {
            if (!haveStart) return nullptr;
            char *value = heapCopy(xml + valueStart, j - valueStart);
            if (value == nullptr) return nullptr;
            int ignored = 0;
            quelvarUnEscapeXml(value, &ignored);
            return value;
        }
    }
    return nullptr;  // no '<' after the value
}

char *quelvarEscapeXml(const char *xml) {
    if (xml == nullptr) return heapEmpty();
    return escapeXmlBytes(strlen(xml), reinterpret_cast<const unsigned char *>(xml));
}

char *quelvarEscapeXmlBytes(int len, const char *bytes) {
    if (bytes == nullptr || len <= 0) return heapEmpty();
    return escapeXmlBytes(static_cast<size_t>(len), reinterpret_cast<const unsigned char *>(bytes));
}

char *quelvarUnEscapeXml(char *xml, int *newLen) {
    *newLen = 0;
    if (xml == nullptr) return nullptr;
    const size_t n = strlen(xml);
    if (n > static_cast<size_t>(INT_MAX)) return nullptr;  // the length could not be reported
    size_t r = 0, w = 0;
    for (;;) {
        const void *amp = memchr(xml + r, '&', n - r);
        const size_t runEnd = amp != nullptr ? static_cast<size_t>(static_cast<const char *>(amp) - xml) : n;
        if (w != r) memmove(xml + w, xml + r, runEnd - r);
        w += runEnd - r;
        r = runEnd;
        if (amp == nullptr) break;
        char byte = 0;
        const size_t entLen = matchEntity(xml + r, n - r, &byte);
        if (entLen > 0) {
            xml[w++] = byte;
            r += entLen;
        } else {
            xml[w++] = '&';
            ++r;
        }
    }
    xml[w] = 0;
    *newLen = static_cast<int>(w);
    return xml;
}

char *quelvarEscapeCSV(const char *csv) {
    if (csv == nullptr || *csv == 0) return heapEmpty();
    const size_t n = strlen(csv);
    size_t commas = 0;
    for (const char *p = csv; (p = static_cast<const char *>(memchr(p, ',', n - (p - csv)))) != nullptr;
         ++p) {
        ++commas;
    }
    const size_t entLen = sizeof COMMA - 1;
    char *out = static_cast<char *>(malloc(n + commas * (entLen - 1) + 1));
    if (out == nullptr) return nullptr;
    char *o = out;
    for (size_t i = 0; i < n; ++i) {
        if (csv[i] == ',') {
            memcpy(o, COMMA, entLen);
            o += entLen;
        } else {
            *o++ = csv[i];
        }
    }
    *o = 0;
    return out;
}

char *quelvarUnEscapeCSV(char *csv, int *newLen) {
    *newLen = 0;
    if (csv == nullptr) return nullptr;
    const size_t n = strlen(csv);
    if (n > static_cast<size_t>(INT_MAX)) return nullptr;
    const size_t entLen = sizeof COMMA - 1;
    size_t r = 0, w = 0;
    while (r < n) {
        if (csv[r] == '&' && startsAt(csv, n, r, COMMA, entLen)) {
            csv[w++] = ',';
            r += entLen;
        } else {
            csv[w++] = csv[r++];
        }
    }
    csv[w] = 0;
    *newLen = static_cast<int>(w);
    return csv;
}

char *quelvarReadBinaryFile(const char *name, int *len) {
    *len = 0;
    if (name == nullptr) {
        printErr("quelvarReadBinaryFile: Unable to open file %s\n", name);
        return nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such files are refused below.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        printErr("quelvarReadBinaryFile: Unable to open file %s\n", name);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        printErr("quelvarReadBinaryFile: Unable to open file %s\n", name);
        close(fd);
        return nullptr;
    }
    const size_t maxLen = static_cast<size_t>(INT_MAX);
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxLen) {
        printErr("quelvarReadBinaryFile: File %s is too large\n", name);
        close(fd);
        return nullptr;
    }
    // The size is a hint: the file may shrink or grow while it is read, and files of the proc
    // file system report 0. Read until end of file, one byte of room kept for the terminator.
    size_t capacity = static_cast<size_t>(st.st_size) + 1;
    char *buf = static_cast<char *>(malloc(capacity));
    if (buf == nullptr) {
        fprintf(stderr, "quelvarReadBinaryFile: Memory error!\n");
        close(fd);
        return nullptr;
    }
    size_t used = 0;
    for (;;) {
        if (used + 1 == capacity) {
            if (used >= maxLen) {
                printErr("quelvarReadBinaryFile: File %s is too large\n", name);
                free(buf);
                close(fd);
                return nullptr;
            }
            size_t grown = capacity < 4096 ? 4096 : capacity * 2;
            if (grown > maxLen + 1) grown = maxLen + 1;
            char *bigger = static_cast<char *>(realloc(buf, grown));
            if (bigger == nullptr) {
                fprintf(stderr, "quelvarReadBinaryFile: Memory error!\n");
                free(buf);
                close(fd);
                return nullptr;
            }
            buf = bigger;
            capacity = grown;
        }
        const ssize_t got = read(fd, buf + used, capacity - 1 - used);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            printErr("quelvarReadBinaryFile: Unable to read file %s\n", name);
            free(buf);
            close(fd);
            return nullptr;
        }
        used += static_cast<size_t>(got);
    }
    close(fd);
    buf[used] = 0;
    *len = static_cast<int>(used);
    return buf;
}

}  // extern "C"
