// SPDX-License-Identifier: Apache-2.0
// convertToQuelvarException over an exception payload of exactly the fuzzer's bytes, and the
// round trip through encodeQuelvarException for what it produced.
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> payload(data, data + size);
    QuelvarBlob blob;
    blob.dataLen = size;
    blob.data = size == 0 ? nullptr : payload.data();
    QuelvarException ex;
    std::memset(&ex, 'x', sizeof ex);  // every field must be written, whatever the payload
    convertToQuelvarException(&blob, &ex, false);
    if (std::memchr(ex.errorCode, 0, sizeof ex.errorCode) == nullptr) std::abort();
    if (std::memchr(ex.message, 0, sizeof ex.message) == nullptr) std::abort();
    if (!ex.remote) std::abort();
    // An error answer never reads as success.
    if (ex.errorCode[0] == '\0') std::abort();

    QuelvarBlob encoded;
    std::memset(&encoded, 0, sizeof encoded);
    encodeQuelvarException(&encoded, &ex, false);
    QuelvarException back;
    convertToQuelvarException(&encoded, &back, false);
    if (std::strcmp(back.errorCode, ex.errorCode) != 0) std::abort();
    freeBlobHolderContent(&encoded);
    return 0;
}
