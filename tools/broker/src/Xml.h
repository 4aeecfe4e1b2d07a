// SPDX-License-Identifier: Apache-2.0
// Key and QoS reading for the stand-in broker (tinyxml2); only the few tags the broker acts on.
#ifndef QUELVAR_TOOLS_BROKER_XML_H
#define QUELVAR_TOOLS_BROKER_XML_H

#include <string>
#include <string_view>

namespace qvbroker {

struct KeyInfo {
    std::string oid;          // empty when the key names none
    bool queryAll = false;    // queryType='XPATH' with the query //key
    bool queryOther = false;  // another XPATH (or unknown) query
};
// False (with error) when the key is not well-formed XML.
bool parseKey(std::string_view keyXml, KeyInfo &info, std::string &error);

struct ConnectInfo {
    std::string user;
    std::string password;
    bool hasPassword = false;
    std::string sessionName;        // <session name='...'/>
    std::string callbackAddress;    // text of the first <callback>, trimmed
    std::string callbackSessionId;  // its sessionId attribute
};
bool parseConnectQos(const std::string &qosXml, ConnectInfo &info, std::string &error);

struct SubscribeOptions {
    bool updateOneway = false;
    bool initialUpdate = true;
};
bool parseSubscribeQos(const std::string &qosXml, SubscribeOptions &options, std::string &error);

// The <clientProperty> elements of a QoS, printed compactly one after the other ("" when none).
std::string clientPropertiesOf(std::string_view qosXml);

// Escapes text for use inside a single-quoted attribute or element text.
std::string xmlEscape(const std::string &text);
void appendXmlEscaped(std::string &out, const std::string &text);

}  // namespace qvbroker

#endif
