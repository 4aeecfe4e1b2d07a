// SPDX-License-Identifier: Apache-2.0
// The offline queue's row decoder: the bytes of a row from a file that may be damaged or not ours.
// A row is either refused, or decodes to texts that encode back to exactly the same bytes (the
// three lengths add up to the row, nothing is read past it).
#include "failsafe/OfflineQueue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the row's bytes, so that AddressSanitizer sees any read past its end.
    std::vector<char> row(data, data + size);
    qvfailsafe::StoredMessage m;
    if (!qvfailsafe::decodeStoredMessage(row.data(), row.size(), &m)) return 0;
    MsgUnit unit;
    std::memset(&unit, 0, sizeof unit);
    // Texts with a zero byte inside are cut by the encoder's strlen: only whole texts compare.
    if (m.key.find('\0') != std::string::npos || m.qos.find('\0') != std::string::npos) return 0;
    unit.key = const_cast<char *>(m.key.c_str());
    unit.qos = const_cast<char *>(m.qos.c_str());
    unit.content = const_cast<char *>(m.content.data());
    unit.contentLen = m.content.size();
    const std::string again = qvfailsafe::encodeStoredMessage(unit);
    if (again.size() != size || (size > 0 && std::memcmp(again.data(), data, size) != 0)) std::abort();
    return 0;
}
