// SPDX-License-Identifier: Apache-2.0
/*
 * QuelvarQos.cpp: keys and QoS texts built with every value escaped.
 */
#include "QuelvarQos.h"

#include "util/XmlUtil.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Joins literal pieces and escaped values into one malloc'd text; NULL when a value is NULL or
// memory runs out. Pieces at even positions are literal, at odd positions values to escape.
char *compose(std::initializer_list<const char *> pieces) {
    char *escaped[8] = {nullptr};
    size_t total = 1;
    size_t i = 0;
    bool ok = true;
    for (const char *piece : pieces) {
        if (piece == nullptr) {
            ok = false;
            break;
        }
        const char *text = piece;
        if (i % 2 == 1) {
            escaped[i / 2] = quelvarEscapeXml(piece);
            if (escaped[i / 2] == nullptr) {
                ok = false;
                break;
            }
            text = escaped[i / 2];
        }
        total += std::strlen(text);
        ++i;
    }
    char *out = ok ? static_cast<char *>(std::malloc(total)) : nullptr;
    if (out != nullptr) {
        char *o = out;
        i = 0;
        for (const char *piece : pieces) {
            const char *text = i % 2 == 1 ? escaped[i / 2] : piece;
            const size_t n = std::strlen(text);
            std::memcpy(o, text, n);
            o += n;
            ++i;
        }
        *o = '\0';
    }
    for (char *e : escaped) std::free(e);
    return out;
}

}  // namespace

extern "C" {

char *quelvarXmlEscape(const char *text) {
    if (text == nullptr) return nullptr;
    return quelvarEscapeXml(text);
}

char *quelvarKeyOid(const char *oid) {
    return compose({"<key oid='", oid, "'/>"});
}

char *quelvarLoginQos(const char *user, const char *password) {
    return compose({"<qos><securityService type='htpasswd' version='1.0'><user>", user, "</user><passwd>",
                    password, "</passwd></securityService></qos>"});
}

}  // extern "C"
