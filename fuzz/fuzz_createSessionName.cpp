// SPDX-License-Identifier: Apache-2.0
// createSessionName on arbitrary texts ("/node/east/client/ops/session/1" and anything else).
#include "util/msgUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Hands createSessionName a terminated copy of the input and aborts on a null result or on a
// nodeId or subjectId longer than the text; for "ab", zero, "cd" the bound is 2, as strlen stops
// there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> name(data, data + size);
    name.push_back('\0');
    SessionName *sn = createSessionName(name.data());
    if (sn == nullptr) std::abort();
    const size_t len = std::strlen(name.data());
    if (sn->nodeId != nullptr && std::strlen(sn->nodeId) > len) std::abort();
    if (sn->subjectId != nullptr && std::strlen(sn->subjectId) > len) std::abort();
    freeSessionName(sn);
    return 0;
}
