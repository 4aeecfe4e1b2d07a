// SPDX-License-Identifier: Apache-2.0
// The XML look-ups: quelvarExtractAttributeValue, quelvarExtractAttributeLong,
// quelvarExtractTagValue and quelvarExtractTagValueWithAttribute. The input gives tag, attribute
// name and value (zero-terminated) and then the XML text, each in its own exact heap block.
#include "FuzzSupport.h"

#include "util/XmlUtil.h"

#include <memory>

namespace {

// An exactly sized heap copy, so that a read past the terminator is caught.
std::unique_ptr<char[]> exact(const std::string &s) {
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

void checkResult(char *value, const std::string &xml) {
    if (value == nullptr) return;
    // A look-up returns a piece of the text (unescaping only shortens it).
    if (std::strlen(value) > xml.size()) std::abort();
    std::free(value);
}

// The matching rules written out as plainly as possible, to compare with the library's scan.
bool referenceAttribute(const std::string &xml, const std::string &tag, const std::string &attr,
                        std::string *out) {
    const std::string tagToken = "<" + tag;
    const std::string attrToken = attr + "=";
    bool inside = false;
    for (size_t i = 0; i < xml.size(); ++i) {
        if (xml[i] == '>') {
            inside = false;
        } else if (inside) {
            if (xml.compare(i, attrToken.size(), attrToken) == 0) {
                const size_t quotePos = i + attrToken.size();
                if (quotePos >= xml.size()) return false;
                const size_t close = xml.find(xml[quotePos], quotePos + 1);
                if (close == std::string::npos) return false;
                *out = xml.substr(quotePos + 1, close - quotePos - 1);
                return true;
            }
        } else if (xml.compare(i, tagToken.size(), tagToken) == 0) {
            inside = true;
        }
    }
    return false;
}

// The text between the last '>' and the first '<' after the first "<tag", not yet unescaped.
bool referenceTagValue(const std::string &xml, const std::string &tag, std::string *out) {
    const size_t start = xml.find("<" + tag);
    if (start == std::string::npos) return false;
    size_t valueStart = std::string::npos;
    for (size_t j = start + 1; j < xml.size(); ++j) {
        if (xml[j] == '>') {
            valueStart = j + 1;
        } else if (xml[j] == '<') {
            if (valueStart == std::string::npos) return false;
            *out = xml.substr(valueStart, j - valueStart);
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Bytes in(data, size);
    const std::string tag = in.text(64);
    const std::string attr = in.text(64);
    const std::string value = in.text(64);
    std::string xml = in.rest();
    xml = xml.substr(0, std::strlen(xml.c_str()));
    auto xmlP = exact(xml), tagP = exact(tag), attrP = exact(attr), valueP = exact(value);

    std::string expected;
    char *attrValue = quelvarExtractAttributeValue(xmlP.get(), tagP.get(), attrP.get());
    const bool found = referenceAttribute(xml, tag, attr, &expected);
    if (found != (attrValue != nullptr) || (found && expected != attrValue)) std::abort();
    checkResult(attrValue, xml);
    char *tagValue = quelvarExtractTagValue(xmlP.get(), tagP.get());
    const bool tagFound = referenceTagValue(xml, tag, &expected);
    if (tagFound != (tagValue != nullptr)) std::abort();
    if (tagFound) {
        std::vector<char> raw(expected.begin(), expected.end());
        raw.push_back('\0');
        int len = 0;
        quelvarUnEscapeXml(raw.data(), &len);
        if (std::memcmp(raw.data(), tagValue, static_cast<size_t>(len)) != 0) std::abort();
    }
    checkResult(tagValue, xml);
    (void)quelvarExtractAttributeLong(xmlP.get(), tagP.get(), attrP.get(), -7);
    checkResult(quelvarExtractTagValueWithAttribute(xmlP.get(), tagP.get(), attrP.get(), valueP.get()), xml);
    checkResult(quelvarExtractTagValueWithAttribute(xmlP.get(), tagP.get(), attrP.get(), nullptr), xml);
    return 0;
}
