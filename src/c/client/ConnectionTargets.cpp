// SPDX-License-Identifier: Apache-2.0
/*
 * ConnectionTargets.cpp: which brokers the blocking connection's settings name, checked before
 * any socket opens, so that a typing error is told apart from a broker that is down.
 */
#include "client/ConnectionInternal.h"

#include "engine/ServerList.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qvconn {

namespace {

// A service name known for "tcp", else a decimal number; 0 when it is neither.
unsigned short resolvePort(const char *portText) {
    struct servent se;
    struct servent *res = nullptr;
    char buf[1024];
    if (getservbyname_r(portText, "tcp", &se, buf, sizeof(buf), &res) == 0 && res != nullptr)
        return ntohs(static_cast<uint16_t>(res->s_port));
    char *end = nullptr;
    long port = std::strtol(portText, &end, 10);
    if (end == portText || port < 0 || port > 65535) return 0;
    return static_cast<unsigned short>(port);
}

BrokerTarget targetOf(const qvengine::ServerAddress &address, bool tls, const std::string &portText) {
    BrokerTarget t;
    t.host = address.host;
    t.port = address.port;
    t.portText = portText;
    t.tls = tls || address.tls;
    qvengine::ServerAddress shown = address;
    shown.tls = false;
    t.text = shown.text();
    return t;
}

bool refuse(Conn *conn, QuelvarException *exception, const std::string &sentence) {
    setError(exception, QUELVAR_ERR_CONFIGURATION, "[%.100s:%d] Connecting to quelvar failed, %s", __FILE__,
             __LINE__, sentence.c_str());
    CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
    return false;
}

// Hostname and port: the hostname setting may be any address form, and a port it names wins
// over the port setting. Without a hostname setting, the machine's own name.
bool fromHostAndPort(Conn *conn, bool tls, std::vector<BrokerTarget> *out, QuelvarException *exception) {
    const char *portSetting =
        connString(conn, "plugin/socket/port", "dispatch/connection/plugin/socket/port", "7607");
    const std::string portText = portSetting != nullptr ? portSetting : "7607";
    const char *hostSetting =
        connString(conn, "plugin/socket/hostname", "dispatch/connection/plugin/socket/hostname", nullptr);
    qvengine::ServerAddress address;
    bool portGiven = false;
    if (hostSetting == nullptr) {
        char machineName[hostNameSize];
        address.host = "localhost";
        if (gethostname(machineName, 251) == 0) {
            machineName[250] = '\0';
            if (machineName[0] != '\0') address.host = machineName;
        }
    } else {
        // A cut name would connect somewhere else; refuse it instead.
        if (std::strlen(hostSetting) >= hostNameSize)
            return refuse(conn, exception,
                          "-dispatch/connection/plugin/socket/hostname '" + std::string(hostSetting, 60) +
                              "...' is longer than " + std::to_string(hostNameSize - 1) + " characters");
        std::string why;
        if (!qvengine::parseServerAddress(hostSetting, &address, &portGiven, &why))
            return refuse(
                conn, exception,
                "-dispatch/connection/plugin/socket/hostname '" + std::string(hostSetting) + "' " + why);
    }
    if (portGiven) {
        out->push_back(targetOf(address, tls, std::to_string(address.port)));
        return true;
    }
    const unsigned short port = resolvePort(portText.c_str());
    if (port == 0)
        return refuse(conn, exception,
                      "-dispatch/connection/plugin/socket/port '" + portText.substr(0, 60) +
                          "' is neither a port number 1..65535 nor a known service");
    address.port = port;
    out->push_back(targetOf(address, tls, portText));
    return true;
}

bool targetsOrThrow(Conn *conn, std::vector<BrokerTarget> *out, QuelvarException *exception) {
    Properties *props = conn->props;
    const bool tls = props->getBool(props, "dispatch/connection/plugin/socket/tls",
                                    props->getBool(props, "plugin/socket/tls", false));
    std::vector<qvengine::ServerAddress> servers;
    std::string listError;
    if (!qvengine::parseServerList(props->getString(props, "dispatch/connection/servers", nullptr), &servers,
                                   &listError))
        return refuse(conn, exception, "-dispatch/connection/servers: " + listError);
    // The list, when set, replaces hostname and port.
    if (servers.empty()) return fromHostAndPort(conn, tls, out, exception);
    for (const qvengine::ServerAddress &s : servers) out->push_back(targetOf(s, tls, std::to_string(s.port)));
    return true;
}

}  // namespace

bool brokerTargets(Conn *conn, std::vector<BrokerTarget> *out, QuelvarException *exception) {
    out->clear();
    try {
        return targetsOrThrow(conn, out, exception);
    } catch (...) {
        out->clear();
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the broker addresses",
                 __FILE__, __LINE__);
        return false;
    }
}

}  // namespace qvconn
