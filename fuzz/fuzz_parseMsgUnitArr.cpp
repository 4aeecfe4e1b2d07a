// SPDX-License-Identifier: Apache-2.0
// parseMsgUnitArr over a payload of exactly the fuzzer's bytes (a heap copy without a terminator,
// so that a read past the payload is caught). Every unit must stay inside what it claims.
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> payload(data, data + size);
    MsgUnitArr *arr = parseMsgUnitArr(size, size == 0 ? nullptr : payload.data());
    if (arr == nullptr) return 0;
    if (arr->len > 0 && arr->msgUnitArr == nullptr) std::abort();
    size_t total = 0;
    for (size_t i = 0; i < arr->len; ++i) {
        const MsgUnit &u = arr->msgUnitArr[i];
        if (u.qos == nullptr) std::abort();
        total += std::strlen(u.qos) + (u.key != nullptr ? std::strlen(u.key) : 0) + u.contentLen;
        if (u.contentLen > 0 && u.content == nullptr) std::abort();
        // Touch every byte so that ASan checks the sizes.
        volatile char sink = 0;
        for (size_t j = 0; j < u.contentLen; ++j) sink = static_cast<char>(sink ^ u.content[j]);
    }
    if (total > size) std::abort();
    // The rendering of a parsed unit is what the library logs; it must hold as well.
    if (arr->len > 0) {
        char *xml = messageUnitToXmlLimited(&arr->msgUnitArr[0], 100);
        std::free(xml);
    }
    freeMsgUnitArr(arr);
    return 0;
}
