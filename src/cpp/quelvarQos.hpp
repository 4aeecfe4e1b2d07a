// SPDX-License-Identifier: Apache-2.0
/*
 * quelvarQos.hpp: keys and QoS texts built for the caller, every value escaped; part of the C++
 * layer (quelvar.hpp includes it, and the clients' connect, subscribe, unsubscribe, get, erase,
 * publish and disconnect take these beside the XML texts).
 *
 *     client.connect(quelvar::ConnectQos().user("ops").password(pw), handler);
 *     client.subscribe(quelvar::Key::oid("news"), quelvar::SubscribeQos().initialUpdate(false));
 *     client.publish(quelvar::Key::oid("news"), "hello");
 *
 * The texts are those of QuelvarQos.h (the same bytes as quelvarKeyOid and quelvarLoginQos):
 * - Key::oid(o): `<key oid='o'/>`; Key::xml(text) is the key text as it stands;
 * - ConnectQos().user(u).password(p): `<qos><securityService type='htpasswd' version='1.0'>`
 *   `<user>u</user><passwd>p</passwd></securityService></qos>`;
 * - SubscribeQos().initialUpdate(false): `<initialUpdate>false</initialUpdate>` (no current message
 *   at subscribe), .updateOneway(true): `<updateOneway>true</updateOneway>`;
 * - on every QoS, clientProperty(n, v): `<clientProperty name='n'>v</clientProperty>`, and xml(raw),
 *   which adds raw XML inside `<qos>` for what the builders do not offer;
 * - Qos() is the QoS of the other calls; empty it is `<qos/>`.
 * Values may hold any bytes (a zero byte becomes `&#x0;`); raw XML is not checked.
 * str() gives the text; building never fails but for std::bad_alloc.
 */
#ifndef QUELVAR_QUELVARQOS_HPP
#define QUELVAR_QUELVARQOS_HPP

#include "util/XmlUtil.h"
#include "util/msgUtil.h"

#include <climits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace quelvar {

namespace detail {

inline std::string xmlEscaped(const std::string &text) {
    if (text.empty()) return std::string();
    if (text.size() > static_cast<size_t>(INT_MAX))
        throw std::length_error("quelvar: text too long to escape");
    struct Free {
        void operator()(char *p) const noexcept { quelvarFree(p); }
    };
    std::unique_ptr<char, Free> escaped(quelvarEscapeXmlBytes(static_cast<int>(text.size()), text.data()));
    if (!escaped) throw std::bad_alloc();
    return std::string(escaped.get());
}

/* What every QoS builder offers; Self is the builder, which adds its own elements first. */
template <typename Self>
class QosBuilder {
  public:
    Self &clientProperty(const std::string &name, const std::string &value) {
        extra_ +=
            "<clientProperty name='" + xmlEscaped(name) + "'>" + xmlEscaped(value) + "</clientProperty>";
        return static_cast<Self &>(*this);
    }
    /* Raw XML added inside <qos> as it stands, after everything else. */
    Self &xml(const std::string &raw) {
        extra_ += raw;
        return static_cast<Self &>(*this);
    }
    std::string str() const {
        const std::string inner = static_cast<const Self &>(*this).elements() + extra_;
        return inner.empty() && !Self::alwaysClosed ? std::string("<qos/>") : "<qos>" + inner + "</qos>";
    }

  private:
    std::string extra_;
};

}  // namespace detail

/* The key of a call. */
class Key {
  public:
    /* One topic: <key oid='...'/>. */
    static Key oid(const std::string &oid) { return Key("<key oid='" + detail::xmlEscaped(oid) + "'/>"); }
    /* A key text as it stands (queries, attributes the builder does not offer). */
    static Key xml(std::string text) { return Key(std::move(text)); }
    const std::string &str() const noexcept { return text_; }

  private:
    explicit Key(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

/* The QoS of connect. Its text always has the closing </qos> the login needs. */
class ConnectQos : public detail::QosBuilder<ConnectQos> {
  public:
    ConnectQos &user(const std::string &name) {
        user_ = name;
        login_ = true;
        return *this;
    }
    ConnectQos &password(const std::string &password) {
        password_ = password;
        login_ = true;
        return *this;
    }

  private:
    friend class detail::QosBuilder<ConnectQos>;
    static constexpr bool alwaysClosed = true;
    std::string elements() const {
        if (!login_) return std::string();
        return "<securityService type='htpasswd' version='1.0'><user>" + detail::xmlEscaped(user_) +
               "</user><passwd>" + detail::xmlEscaped(password_) + "</passwd></securityService>";
    }
    std::string user_;
    std::string password_;
    bool login_ = false;
};

/* The QoS of subscribe. */
class SubscribeQos : public detail::QosBuilder<SubscribeQos> {
  public:
    /* false: the topic's current message is not sent at subscribe (default true). */
    SubscribeQos &initialUpdate(bool send) {
        flags_ += std::string("<initialUpdate>") + (send ? "true" : "false") + "</initialUpdate>";
        return *this;
    }
    /* true: updates come as updateOneway, without an answer (default false). */
    SubscribeQos &updateOneway(bool oneway) {
        flags_ += std::string("<updateOneway>") + (oneway ? "true" : "false") + "</updateOneway>";
        return *this;
    }

  private:
    friend class detail::QosBuilder<SubscribeQos>;
    static constexpr bool alwaysClosed = false;
    const std::string &elements() const { return flags_; }
    std::string flags_;
};

/* The QoS of publish, unsubscribe, get, erase and disconnect. */
class Qos : public detail::QosBuilder<Qos> {
  private:
    friend class detail::QosBuilder<Qos>;
    static constexpr bool alwaysClosed = false;
    std::string elements() const { return std::string(); }
};

}  // namespace quelvar

#endif  // QUELVAR_QUELVARQOS_HPP
