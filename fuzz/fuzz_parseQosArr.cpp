// SPDX-License-Identifier: Apache-2.0
// parseQosArr over a payload of exactly the fuzzer's bytes (heap copy, no terminator).
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> payload(data, data + size);
    QosArr *arr = parseQosArr(size, size == 0 ? nullptr : payload.data());
    if (arr == nullptr) return 0;
    if (arr->len > 0 && arr->qosArr == nullptr) std::abort();
    size_t total = 0;
    for (size_t i = 0; i < arr->len; ++i) {
        if (arr->qosArr[i] == nullptr) std::abort();
        total += std::strlen(arr->qosArr[i]);
    }
    if (total > size) std::abort();
    freeQosArr(arr);
    return 0;
}
