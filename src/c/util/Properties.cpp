// SPDX-License-Identifier: Apache-2.0
/*
 * Properties.cpp: settings lookup over a borrowed argument vector, the environment and defaults.
 */
#include "util/Properties.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const moduleName = "src/c/util/Properties";

const char *lookupString(Properties *props, const char *key, const char *defaultValue) {
    if (props == nullptr || key == nullptr) return defaultValue;
    // Every position is compared, values included: the first equal entry wins, and the last entry
    // cannot be a key because nothing follows it.
    for (int i = 0; i + 1 < props->argc; i++) {
        const char *entry = props->argv[i];
        if (entry != nullptr && std::strcmp(entry, key) == 0) {
            const char *value = props->argv[i + 1];
            return value != nullptr ? value : defaultValue;
        }
    }
    const char *env = std::getenv(key);
    if (env != nullptr) return env;
    return defaultValue;
}

// Decimal as "%lld" reads it: leading white space and a sign allowed, trailing text ignored.
bool parseInt64(const char *text, int64_t *out) {
    if (text == nullptr) return false;
    long long value = 0;
    if (std::sscanf(text, "%lld", &value) != 1) return false;
    *out = static_cast<int64_t>(value);
    return true;
}

bool lookupBool(Properties *props, const char *key, bool defaultValue) {
    const char *text = lookupString(props, key, nullptr);
    if (text == nullptr) return defaultValue;
    if (std::strcmp(text, "false") == 0 || std::strcmp(text, "FALSE") == 0 || std::strcmp(text, "0") == 0)
        return false;
    return true;
}

// A long holds the full parsed value (no cut to 32 bits), so large time-outs and ids survive.
long lookupLong(Properties *props, const char *key, long defaultValue) {
    int64_t value = 0;
    if (!parseInt64(lookupString(props, key, nullptr), &value)) return defaultValue;
    return static_cast<long>(value);
}

int lookupInt(Properties *props, const char *key, int defaultValue) {
    return static_cast<int>(lookupLong(props, key, defaultValue));
}

int64_t lookupInt64(Properties *props, const char *key, int64_t defaultValue) {
    int64_t value = 0;
    if (!parseInt64(lookupString(props, key, nullptr), &value)) return defaultValue;
    return value;
}

double lookupDouble(Properties *props, const char *key, double defaultValue) {
    const char *text = lookupString(props, key, nullptr);
    double value = 0.0;
    if (text == nullptr || std::sscanf(text, "%lf", &value) != 1) return defaultValue;
    return value;
}

}  // namespace

extern "C" Properties *createProperties(int argc, const char **argv) {
    Properties *props = static_cast<Properties *>(std::calloc(1, sizeof(Properties)));
    if (props == nullptr) return nullptr;
    props->execName = (argv != nullptr && argc > 0 && argv[0] != nullptr) ? argv[0] : moduleName;
    props->getString = lookupString;
    props->getBool = lookupBool;
    props->getInt = lookupInt;
    props->getLong = lookupLong;
    props->getInt64 = lookupInt64;
    props->getDouble = lookupDouble;
    if (argv == nullptr || argc <= 1) return props;

    props->argv =
        static_cast<const char **>(std::calloc(static_cast<size_t>(argc - 1), sizeof(const char *)));
    if (props->argv == nullptr) {
        std::free(props);
        return nullptr;
    }
    props->argc = argc - 1;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Only key positions lose their dash; exactly one is dropped.
        if ((i % 2) == 1 && arg != nullptr && arg[0] == '-') arg++;
        props->argv[i - 1] = arg;
    }
    return props;
}

extern "C" void freeProperties(Properties *props) {
    if (props == nullptr) return;
    std::free(props->argv);
    std::free(props);
}

extern "C" void dumpProperties(Properties *props) {
    if (props == nullptr) return;
    for (int i = 0; i + 1 < props->argc; i += 2) {
        const char *key = props->argv[i];
        const char *value = props->argv[i + 1];
        std::printf("#%d, %s=%s\n", i, key != nullptr ? key : "", value != nullptr ? value : "");
    }
}
