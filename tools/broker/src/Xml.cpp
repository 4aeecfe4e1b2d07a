#include "Xml.h"

#include <tinyxml2.h>

#include <cstring>

namespace qvbroker {

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool isBlank(const std::string &s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool parseDoc(XMLDocument &doc, const std::string &xml, std::string &error) {
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
        error = std::string("not well-formed XML: ") + (doc.ErrorStr() ? doc.ErrorStr() : "unknown error");
        return false;
    }
    return true;
}

// Depth-first search for the first element of that name below (and including) el.
const XMLElement *findElement(const XMLElement *el, const char *name) {
    if (el == nullptr) return nullptr;
    if (std::strcmp(el->Name(), name) == 0) return el;
    for (const XMLElement *c = el->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (const XMLElement *hit = findElement(c, name)) return hit;
    }
    return nullptr;
}

std::string textOf(const XMLElement *el) {
    const char *t = el ? el->GetText() : nullptr;
    return t ? t : "";
}

// True when the element is present and not written as false (<flag/> or <flag>true</flag>).
bool flagOf(const XMLElement *el, bool absent) {
    if (el == nullptr) return absent;
    std::string t = trim(textOf(el));
    return !(t == "false" || t == "FALSE" || t == "0");
}

}  // namespace

bool parseKey(const std::string &keyXml, KeyInfo &info, std::string &error) {
    info = KeyInfo();
    if (isBlank(keyXml)) return true;
    XMLDocument doc;
    if (!parseDoc(doc, keyXml, error)) return false;
    const XMLElement *root = doc.RootElement();
    if (root == nullptr) return true;
    if (const char *oid = root->Attribute("oid")) info.oid = oid;
    const char *queryType = root->Attribute("queryType");
    if (queryType != nullptr && std::strcmp(queryType, "EXACT") != 0) {
        std::string query = trim(textOf(root));
        if (std::strcmp(queryType, "XPATH") == 0 && query == "//key")
            info.queryAll = true;
        else
            info.queryOther = true;
    }
    return true;
}

bool parseConnectQos(const std::string &qosXml, ConnectInfo &info, std::string &error) {
    info = ConnectInfo();
    if (isBlank(qosXml)) return true;
    XMLDocument doc;
    if (!parseDoc(doc, qosXml, error)) return false;
    const XMLElement *root = doc.RootElement();
    if (const XMLElement *sec = findElement(root, "securityService")) {
        const XMLElement *user = sec->FirstChildElement("user");
        const XMLElement *passwd = sec->FirstChildElement("passwd");
        XMLDocument inner;
        if (user == nullptr && passwd == nullptr) {
            // The credentials may travel as a CDATA block holding the same elements.
            std::string wrapped = "<s>" + textOf(sec) + "</s>";
            std::string innerError;
            if (parseDoc(inner, wrapped, innerError) && inner.RootElement() != nullptr) {
                user = inner.RootElement()->FirstChildElement("user");
                passwd = inner.RootElement()->FirstChildElement("passwd");
            }
        }
        if (user != nullptr) info.user = trim(textOf(user));
        if (passwd != nullptr) {
            info.password = trim(textOf(passwd));
            info.hasPassword = true;
        }
    }
    if (const XMLElement *session = findElement(root, "session")) {
        if (const char *name = session->Attribute("name")) info.sessionName = name;
    }
    if (const XMLElement *cb = findElement(root, "callback")) {
        info.callbackAddress = trim(textOf(cb));
        if (const char *sid = cb->Attribute("sessionId")) info.callbackSessionId = sid;
    }
    return true;
}

bool parseSubscribeQos(const std::string &qosXml, SubscribeOptions &options, std::string &error) {
    options = SubscribeOptions();
    if (isBlank(qosXml)) return true;
    XMLDocument doc;
    if (!parseDoc(doc, qosXml, error)) return false;
    const XMLElement *root = doc.RootElement();
    options.updateOneway = flagOf(findElement(root, "updateOneway"), false);
    options.initialUpdate = flagOf(findElement(root, "initialUpdate"), true);
    return true;
}

std::string clientPropertiesOf(const std::string &qosXml) {
    if (qosXml.find("clientProperty") == std::string::npos) return std::string();
    XMLDocument doc;
    std::string error;
    if (!parseDoc(doc, qosXml, error) || doc.RootElement() == nullptr) return std::string();
    std::string out;
    for (const XMLElement *c = doc.RootElement()->FirstChildElement("clientProperty"); c != nullptr;
         c = c->NextSiblingElement("clientProperty")) {
        tinyxml2::XMLPrinter printer(nullptr, true);
        c->Accept(&printer);
        out.append(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
    }
    return out;
}

std::string xmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace qvbroker
