// SPDX-License-Identifier: Apache-2.0
#include "engine/Diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace qvengine {

// Fills error records, masks secrets and formats log lines for the rest of the library. setError()
// only packs its arguments and hands them to setErrorV(), which ignores a null record and cuts
// code and message to their fields. A SecretMask first collects secrets through addPasswordOf()
// and add(), then apply() stars them out of a text. The mask's list is shared between threads
// under its own mutex; the other functions keep no state between calls.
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

// The trace text belongs to this object and is released with std::free(), which is why the class
// cannot be copied.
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

// Looks at the first <passwd> element only and registers nothing when either tag is absent. For
// "<passwd> abc </passwd>" both " abc " and "abc" are added; without surrounding blanks the second
// add() finds the duplicate and returns.
void SecretMask::addPasswordOf(const char *connectQos) {
    if (connectQos == nullptr) return;
    const char *open = std::strstr(connectQos, "<passwd>");
    if (open == nullptr) return;
    open += std::strlen("<passwd>");
    const char *close = std::strstr(open, "</passwd>");
    if (close == nullptr) return;
    std::string password(open, static_cast<size_t>(close - open));
    add(password);
    // The broker may quote it trimmed, as a parser of the QoS reads it.
    const size_t first = password.find_first_not_of(" \t\r\n");
    const size_t last = password.find_last_not_of(" \t\r\n");
    if (first != std::string::npos) add(password.substr(first, last - first + 1));
}

void SecretMask::add(const std::string &secret) {
    // An empty secret must stay out: apply() would find it at the same position again and again
    // and never finish.
    if (secret.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &known : secrets_)
        if (known == secret) return;
    // A full list loses its front entry, the one added first. Adding a known secret again does not
    // move it back in the order.
    if (secrets_.size() >= kMaxSecrets) secrets_.erase(secrets_.begin());
    secrets_.push_back(secret);
}

std::string SecretMask::apply(std::string text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Longest first, so that a secret inside another is not left half shown.
    std::vector<const std::string *> order;
    order.reserve(secrets_.size());
    for (const std::string &s : secrets_) order.push_back(&s);
    // With the secrets "abc" and "abcdef", masking "abc" first would turn "abcdef" into "***def",
    // and the longer one would no longer match. The pointers stay valid because the lock is held
    // to the end.
    std::sort(order.begin(), order.end(),
              [](const std::string *a, const std::string *b) { return a->size() > b->size(); });
    for (const std::string *secret : order) {
        for (size_t at = text.find(*secret); at != std::string::npos;
             at = text.find(*secret, at + secret->size()))
            text.replace(at, secret->size(), secret->size(), '*');
    }
    return text;
}

std::string formatLineV(const char *fmt, va_list ap) {
    char small[512];
    va_list again;
    // The first vsnprintf() uses ap up, so a second pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    if (n < 0) {
        va_end(again);
        return std::string();
    }
    // The returned length leaves out the closing zero byte: 511 characters still fit the 512 byte
    // buffer, 512 do not and are formatted again on the heap.
    if (static_cast<size_t>(n) < sizeof(small)) {
        va_end(again);
        return std::string(small, static_cast<size_t>(n));
    }
    // One byte more than the text, for the zero that vsnprintf() writes; resize() cuts it off
    // again.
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
        // va_end() has to run in the function that called va_start(), also when formatting throws.
        va_end(ap);
        throw;
    }
    va_end(ap);
    return text;
}

}  // namespace qvengine
