// SPDX-License-Identifier: Apache-2.0
// strtok_r2 over an arbitrary text: the first byte is the quote character (0: none), then a
// zero-terminated delimiter set, then the text. Every token must lie inside the text.
#include "FuzzSupport.h"

#include "util/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Bytes in(data, size);
    const char quote = static_cast<char>(in.byte());
    const std::string delim = in.text(16);
    std::string rest = in.rest();
    std::vector<char> text(rest.begin(), rest.end());
    text.push_back('\0');
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    char *save = nullptr;
    size_t count = 0;
    for (char *tok = strtok_r2(text.data(), delim.c_str(), &save, quote); tok != nullptr;
         tok = strtok_r2(nullptr, delim.c_str(), &save, quote)) {
        if (tok < begin || tok >= end) std::abort();
        if (tok + std::strlen(tok) >= end) std::abort();
        if (++count > text.size()) std::abort();  // at most one token per byte (and one more)
    }
    return 0;
}
