// SPDX-License-Identifier: Apache-2.0
// createProperties over an argument vector cut from the input at zero bytes, then every getter
// with keys taken from the vector itself (and a few fixed ones). A found text must point into the
// vector, the environment or the default.
#include "FuzzSupport.h"

#include "util/Properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Bytes in(data, size);
    std::vector<std::string> args;
    while (!in.empty() && args.size() < 64) args.push_back(in.text(256));
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    // A vector with a null entry in it is allowed as well.
    if (!argv.empty() && size > 0 && data[0] == 'N') argv[argv.size() / 2] = nullptr;

    Properties *props = createProperties(static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
    if (props == nullptr) std::abort();
    static const char dflt[] = "default";
    std::vector<const char *> keys = {"logLevel", "", "a", "dispatch/connection/plugin/socket/port"};
    for (const char *a : argv) keys.push_back(a);
    for (const char *key : keys) {
        const char *s = props->getString(props, key, dflt);
        if (s != nullptr && s != dflt && key != nullptr && getenv(key) != s) {
            bool inVector = false;
            for (const std::string &a : args)
                if (s >= a.c_str() && s <= a.c_str() + a.size()) inVector = true;
            if (!inVector) std::abort();
        }
        (void)props->getBool(props, key, true);
        (void)props->getInt(props, key, 3);
        (void)props->getLong(props, key, 4L);
        (void)props->getInt64(props, key, 5);
        (void)props->getDouble(props, key, 6.0);
    }
    freeProperties(props);
    return 0;
}
