// SPDX-License-Identifier: Apache-2.0
#include "Xml.h"

#include <tinyxml2.h>

#include <cstring>

namespace qvbroker {

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Without this, text made of blanks alone would use npos as its start.
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// An empty text counts as blank too; the parse functions below take that as "nothing specified"
// rather than as bad XML.
bool isBlank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The elements handed out later belong to doc, so the caller must keep it alive while using them.
// error is written only on failure.
bool parseDoc(XMLDocument &doc, std::string_view xml, std::string &error) {
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
        error = std::string("not well-formed XML: ") + (doc.ErrorStr() ? doc.ErrorStr() : "unknown error");
        return false;
    }
    return true;
}

// Depth-first search for the first element of that name below (and including) el.
const XMLElement *findElement(const XMLElement *el, const char *name) {
    // Accepting null lets callers pass the root of a document that has none.
    if (el == nullptr) return nullptr;
    if (std::strcmp(el->Name(), name) == 0) return el;
    // A child's whole subtree is searched before its next sibling, so the first match in document
    // order wins.
    for (const XMLElement *c = el->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (const XMLElement *hit = findElement(c, name)) return hit;
    }
    return nullptr;
}

std::string textOf(const XMLElement *el) {
    // GetText gives null for an element without leading text, and a string must not be built from
    // that.
    const char *t = el ? el->GetText() : nullptr;
    return t ? t : "";
}

// True when the element is present and not written as false (<flag/> or <flag>true</flag>).
bool flagOf(const XMLElement *el, bool absent) {
    if (el == nullptr) return absent;
    std::string t = trim(textOf(el));
    // Only these three spellings turn the flag off; blank text, as in <flag/>, leaves it on.
    return !(t == "false" || t == "FALSE" || t == "0");
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

// Publishers send the same few key shapes millions of times, so the common one is read without
// building a document: a single empty element "<key a='v' b=\"w\"/>" with plain ASCII names and
// values free of '&' and '<'. Anything else (children, text, entities, a declaration, repeated
// attributes) returns false and goes to the full parser, which also judges whether it is
// well-formed.
bool parsePlainKey(std::string_view xml, KeyInfo &info) {
    // Only trailing white space is skipped; a key with leading white space goes to the full
    // parser.
    const char *p = xml.data(), *end = p + xml.size();
    while (end > p && isSpace(end[-1])) --end;
    if (end - p < 3 || *p != '<' || end[-1] != '>' || end[-2] != '/') return false;
    ++p;
    const char *name = p;
    while (p < end && isNameChar(*p)) ++p;
    if (p == name || !isNameStart(name[0])) return false;
    // From here on end marks the last byte before "/>", so no scan below can run into the closing
    // characters.
    end -= 2;  // the closing "/>"
    constexpr int kMaxAttributes = 8;
    struct Seen {
        const char *name;
        size_t len;
    } seen[kMaxAttributes];
    int attributes = 0;
    for (;;) {
        const char *beforeSpace = p;
        while (p < end && isSpace(*p)) ++p;
        // The regular way out: after the last attribute, or directly after the name in <key/>.
        if (p == end) break;
        // Sends <key a='1'b='2'/> to the full parser, as well as a tag name followed by an
        // unexpected character.
        if (p == beforeSpace) return false;  // attributes are separated by white space
        const char *attr = p;
        while (p < end && isNameChar(*p)) ++p;
        if (p == attr || !isNameStart(*attr)) return false;
        const size_t attrLen = static_cast<size_t>(p - attr);
        // The names seen are kept in a fixed array, so a ninth attribute is left to the full
        // parser.
        if (attributes == kMaxAttributes) return false;
        for (int i = 0; i < attributes; ++i)
            if (seen[i].len == attrLen && std::memcmp(seen[i].name, attr, attrLen) == 0) return false;
        seen[attributes++] = {attr, attrLen};
        while (p < end && isSpace(*p)) ++p;
        if (p == end || *p != '=') return false;
        ++p;
        while (p < end && isSpace(*p)) ++p;
        if (p == end || (*p != '\'' && *p != '"')) return false;
        const char quote = *p++;
        const char *value = p;
        // The value runs to the same kind of quote that opened it, so the other kind and '>' may
        // appear inside.
        while (p < end && *p != quote) {
            const unsigned char c = static_cast<unsigned char>(*p);
            // Entities would need decoding, and tabs or line breaks may need normalising, so such
            // values are not copied as they stand. The unsigned copy makes the 0x80 test work
            // where char is signed.
            if (c == '&' || c == '<' || c < 0x20 || c >= 0x80) return false;
            ++p;
        }
        if (p == end) return false;
        const std::string_view text(value, static_cast<size_t>(p - value));
        ++p;
        // Comparing the length first keeps longer names that merely start with "oid" from
        // matching. Attributes with other names are checked for form and then ignored.
        if (attrLen == 3 && std::memcmp(attr, "oid", 3) == 0) {
            info.oid.assign(text.data(), text.size());
        } else if (attrLen == 9 && std::memcmp(attr, "queryType", 9) == 0) {
            // An empty element has no query text, so any query but EXACT is one we do not serve.
            if (text != "EXACT") info.queryOther = true;
        }
    }
    return true;
}

// Keeps the oid's buffer: publishers' keys are read into the same records again and again.
void resetKey(KeyInfo &info) {
    info.oid.clear();
    info.queryAll = info.queryOther = false;
}

}  // namespace

// Blank input succeeds with an empty key. After a failed parse info is equally empty, and error
// holds the reason.
bool parseKey(std::string_view keyXml, KeyInfo &info, std::string &error) {
    resetKey(info);
    if (isBlank(keyXml)) return true;
    if (parsePlainKey(keyXml, info)) return true;
    // The quick reader may have stored an oid or a query flag before giving up on a later
    // attribute, so its partial result is cleared.
    resetKey(info);
    XMLDocument doc;
    if (!parseDoc(doc, keyXml, error)) return false;
    const XMLElement *root = doc.RootElement();
    if (root == nullptr) return true;
    if (const char *oid = root->Attribute("oid")) info.oid = oid;
    const char *queryType = root->Attribute("queryType");
    // No queryType, or EXACT, sets neither flag. XPATH with the text " //key " sets queryAll,
    // because the text is trimmed; any other query sets queryOther.
    if (queryType != nullptr && std::strcmp(queryType, "EXACT") != 0) {
        std::string query = trim(textOf(root));
        if (std::strcmp(queryType, "XPATH") == 0 && query == "//key")
            info.queryAll = true;
        else
            info.queryOther = true;
    }
    return true;
}

// Sections that are absent leave their fields at the defaults, and only outer XML that does not
// parse makes the call fail. Sections are looked up at any depth.
bool parseConnectQos(const std::string &qosXml, ConnectInfo &info, std::string &error) {
    // Drops whatever an earlier call left, so that old credentials cannot carry over.
    info = ConnectInfo();
    if (isBlank(qosXml)) return true;
    XMLDocument doc;
    if (!parseDoc(doc, qosXml, error)) return false;
    const XMLElement *root = doc.RootElement();
    if (const XMLElement *sec = findElement(root, "securityService")) {
        const XMLElement *user = sec->FirstChildElement("user");
        const XMLElement *passwd = sec->FirstChildElement("passwd");
        // Declared outside the block below because user and passwd may point into it until their
        // text has been copied.
        XMLDocument inner;
        // Tried only when neither element is a direct child; one of them alone is enough to keep
        // the direct form.
        if (user == nullptr && passwd == nullptr) {
            // The credentials may travel as a CDATA block holding the same elements.
            std::string wrapped = "<s>" + textOf(sec) + "</s>";
            // Kept apart from error: text that does not parse as XML just means no credentials
            // were found. The <s> wrapper gives the user and passwd elements the single root that
            // a document needs.
            std::string innerError;
            if (parseDoc(inner, wrapped, innerError) && inner.RootElement() != nullptr) {
                user = inner.RootElement()->FirstChildElement("user");
                passwd = inner.RootElement()->FirstChildElement("passwd");
            }
        }
        if (user != nullptr) info.user = trim(textOf(user));
        if (passwd != nullptr) {
            info.password = trim(textOf(passwd));
            // Lets the caller tell an empty password from a missing passwd element.
            info.hasPassword = true;
        }
    }
    if (const XMLElement *session = findElement(root, "session")) {
        if (const char *name = session->Attribute("name")) info.sessionName = name;
    }
    if (const XMLElement *cb = findElement(root, "callback")) {
        // The address is the element's text, while the session id comes from its attribute.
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
    // The second argument applies when the element is missing: updateOneway is then off and
    // initialUpdate on. <updateOneway/> turns the first on, and
    // <initialUpdate>false</initialUpdate> turns the second off.
    options.updateOneway = flagOf(findElement(root, "updateOneway"), false);
    options.initialUpdate = flagOf(findElement(root, "initialUpdate"), true);
    return true;
}

std::string clientPropertiesOf(std::string_view qosXml) {
    // A plain text search avoids building a document for a qos that cannot contain the element. A
    // hit proves nothing yet, as the word may stand in a value.
    if (qosXml.find("clientProperty") == std::string_view::npos) return std::string();
    XMLDocument doc;
    std::string error;
    // A qos that cannot be parsed yields no properties, and the caller is not told why.
    if (!parseDoc(doc, qosXml, error) || doc.RootElement() == nullptr) return std::string();
    std::string out;
    // Only direct children of the root are taken, in document order, each written back as XML with
    // its attributes and content.
    for (const XMLElement *c = doc.RootElement()->FirstChildElement("clientProperty"); c != nullptr;
         c = c->NextSiblingElement("clientProperty")) {
        // A new printer for each element starts with an empty buffer; the second argument selects
        // compact output.
        tinyxml2::XMLPrinter printer(nullptr, true);
        c->Accept(&printer);
        // CStrSize counts the terminating 0x00, which must not end up in the string.
        out.append(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
    }
    return out;
}

std::string xmlEscape(const std::string &text) {
    std::string out;
    appendXmlEscaped(out, text);
    return out;
}

void appendXmlEscaped(std::string &out, const std::string &text) {
    // A first pass looks for a character that needs escaping, so that text without one is appended
    // in a single step.
    bool plain = true;
    for (char c : text) {
        if (c == '&' || c == '<' || c == '>' || c == '\'' || c == '"') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += text;
        return;
    }
    // Only a lower bound, since each escape is longer than the character it replaces.
    out.reserve(out.size() + text.size());
    // Each input character is handled once, so the '&' of an inserted entity is not escaped again:
    // a<b becomes a&lt;b. Text that already holds &lt; becomes &amp;lt;.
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
}

}  // namespace qvbroker
