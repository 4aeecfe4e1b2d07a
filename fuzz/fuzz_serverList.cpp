// SPDX-License-Identifier: Apache-2.0
// The broker list of "-dispatch/connection/servers": any text is either refused with a reason and
// an empty list, or gives entries with a host and a port in 1..65535 whose text() forms parse
// back to the same entries, as a whole list and one by one.
#include "engine/ServerList.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<qvengine::ServerAddress> list;
    std::string error;
    if (!qvengine::parseServerList(text.c_str(), &list, &error)) {
        if (!list.empty() || error.empty()) std::abort();
        return 0;
    }
    for (const qvengine::ServerAddress &a : list) {
        if (a.host.empty() || a.port == 0) std::abort();
        qvengine::ServerAddress again;
        bool portGiven = false;
        std::string why;
        if (!qvengine::parseServerAddress(a.text(), &again, &portGiven, &why)) std::abort();
        if (!(again == a)) std::abort();
    }
    if (list.empty()) return 0;
    std::vector<qvengine::ServerAddress> back;
    if (!qvengine::parseServerList(qvengine::serverListText(list, 0).c_str(), &back, &error)) std::abort();
    if (back != list) std::abort();
    // Wrapped around from the last entry: the same entries, rotated.
    std::vector<qvengine::ServerAddress> rotated;
    if (!qvengine::parseServerList(qvengine::serverListText(list, list.size() - 1).c_str(), &rotated, &error))
        std::abort();
    if (rotated.size() != list.size() || !(rotated[0] == list.back())) std::abort();
    return 0;
}
