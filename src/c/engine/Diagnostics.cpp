// SPDX-License-Identifier: Apache-2.0
#include "engine/Diagnostics.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace qvengine {

void setErrorV(QuelvarException *exception, const char *errorCode, const char *fmt, va_list ap) {
    if (exception == nullptr) return;
    exception->remote = 0;
    strncpy0(exception->errorCode, errorCode != nullptr ? errorCode : "", sizeof(exception->errorCode));
    std::vsnprintf(exception->message, sizeof(exception->message), fmt, ap);
}

void setError(QuelvarException *exception, const char *errorCode, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    setErrorV(exception, errorCode, fmt, ap);
    va_end(ap);
}

StackTrace::StackTrace() : text_(getStackTrace(10)) {}

StackTrace::~StackTrace() {
    std::free(text_);
}

std::string masked(const char *text) {
    return std::string(text != nullptr ? std::strlen(text) : 0, '*');
}

std::string masked(size_t length) {
    return std::string(length, '*');
}

std::string formatLineV(const char *fmt, va_list ap) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    if (n < 0) {
        va_end(again);
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        va_end(again);
        return std::string(small, static_cast<size_t>(n));
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, again);
    va_end(again);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string formatLine(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text;
    try {
        text = formatLineV(fmt, ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    return text;
}

}  // namespace qvengine
