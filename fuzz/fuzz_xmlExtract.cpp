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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Bytes in(data, size);
    const std::string tag = in.text(64);
    const std::string attr = in.text(64);
    const std::string value = in.text(64);
    std::string xml = in.rest();
    xml = xml.substr(0, std::strlen(xml.c_str()));
    auto xmlP = exact(xml), tagP = exact(tag), attrP = exact(attr), valueP = exact(value);

    checkResult(quelvarExtractAttributeValue(xmlP.get(), tagP.get(), attrP.get()), xml);
    (void)quelvarExtractAttributeLong(xmlP.get(), tagP.get(), attrP.get(), -7);
    checkResult(quelvarExtractTagValue(xmlP.get(), tagP.get()), xml);
    checkResult(quelvarExtractTagValueWithAttribute(xmlP.get(), tagP.get(), attrP.get(), valueP.get()), xml);
    checkResult(quelvarExtractTagValueWithAttribute(xmlP.get(), tagP.get(), attrP.get(), nullptr), xml);
    return 0;
}
