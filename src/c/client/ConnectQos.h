// SPDX-License-Identifier: Apache-2.0
/*
 * ConnectQos.h: the connect QoS as the full client sends it. Internal to the library (not
 * installed).
 */
#ifndef QUELVAR_CLIENT_CONNECTQOS_H
#define QUELVAR_CLIENT_CONNECTQOS_H

#include <cctype>
#include <string>

namespace qvclient {

/*
 * An empty `<qos/>` (also `<qos />` or with attributes, surrounded by white space) becomes
 * `<qos></qos>`, so that the callback section has its place: it logs in with no credentials and
 * the broker decides. Any other text is left as it is. True when the text was changed.
 */
inline bool openEmptyQos(std::string &qos) {
    size_t b = 0, e = qos.size();
    while (b < e && std::isspace(static_cast<unsigned char>(qos[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(qos[e - 1]))) --e;
    if (e - b < 6 || qos.compare(b, 4, "<qos") != 0 || qos.compare(e - 2, 2, "/>") != 0) return false;
    const char after = qos[b + 4];
    if (after != '/' && !std::isspace(static_cast<unsigned char>(after))) return false;  // <qosX/>
    if (qos.find('>', b) != e - 1) return false;  // more than one element
    qos = qos.substr(b, e - 2 - b) + "></qos>";
    return true;
}

}  // namespace qvclient

#endif
