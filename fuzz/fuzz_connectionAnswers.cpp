// SPDX-License-Identifier: Apache-2.0
// The blocking connection against a broker that answers with the fuzzer's bytes: the connect
// answer (session id extraction) comes first, then, once logged in, the answers to ping, publish,
// publishArr, subscribe, unSubscribe, erase, get and disconnect, each read as the next message on
// the socket. The connection talks to a real loopback socket opened by its own initConnection.
#include "FuzzSupport.h"

#include "QuelvarConnectionUnparsed.h"

namespace {

void expectTerminated(const QuelvarException &ex) {
    if (std::memchr(ex.errorCode, 0, sizeof ex.errorCode) == nullptr) std::abort();
    if (std::memchr(ex.message, 0, sizeof ex.message) == nullptr) std::abort();
}

void silent(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 200000) return 0;
    int port = 0;
    const int listenFd = fuzzsupport::loopbackListener(&port);
    const std::string portText = std::to_string(port);
    const char *argv[] = {"fuzz",           "-dispatch/connection/plugin/socket/hostname",
                          "127.0.0.1",      "-dispatch/connection/plugin/socket/port",
                          portText.c_str(), "-logLevel",
                          "ERROR"};
    QuelvarConnectionUnparsed *conn = getQuelvarConnectionUnparsed(7, argv);
    if (conn == nullptr) std::abort();
    conn->log = silent;
    // At DUMP the connection traces and dumps every answer (the secrets masked).
    if (size > 0 && data[size - 1] == 0x7f) conn->logLevel = QUELVAR_LOG_DUMP;
    QuelvarException ex;
    if (!conn->initConnection(conn, &ex)) {
        freeQuelvarConnectionUnparsed(&conn);
        return 0;
    }
    // Take the broker's end of exactly this connection: an earlier run whose connection was opened
    // and given up may have left another one waiting in the listener's queue.
    struct sockaddr_in local;
    socklen_t localLen = sizeof local;
    if (getsockname(conn->socketToQuelvar, reinterpret_cast<struct sockaddr *>(&local), &localLen) != 0)
        std::abort();
    int peerFd = -1;
    for (;;) {
        struct sockaddr_in remote;
        socklen_t remoteLen = sizeof remote;
        peerFd = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&remote), &remoteLen, SOCK_CLOEXEC);
        if (peerFd < 0) std::abort();
        if (remote.sin_port == local.sin_port) break;
        fuzzsupport::closeWithReset(peerFd);
    }
    fuzzsupport::PeerThread peer(peerFd, std::string(reinterpret_cast<const char *>(data), size));

    char *answer = conn->connect(conn,
                                 "<qos><securityService type='htpasswd' version='1.0'>"
                                 "<user>fuzz</user><passwd>secret</passwd></securityService></qos>",
                                 &ex);
    expectTerminated(ex);
    if (std::memchr(conn->secretSessionId, 0, sizeof conn->secretSessionId) == nullptr) std::abort();
    if (answer != nullptr) {
        // A stored id is exactly the text after the marker, never a cut one.
        const char *marker = std::strstr(answer, "sessionId='");
        if (conn->secretSessionId[0] != '\0') {
            if (marker == nullptr) std::abort();
            if (std::strncmp(marker + 11, conn->secretSessionId, std::strlen(conn->secretSessionId)) != 0)
                std::abort();
        }
        quelvarFree(answer);
    }

    if (conn->secretSessionId[0] != '\0') {
        char *s = conn->ping(conn, "<qos/>", &ex);
        expectTerminated(ex);
        quelvarFree(s);

        MsgUnit unit;
        std::memset(&unit, 0, sizeof unit);
        unit.key = "<key oid='fuzz'/>";
        unit.content = "hello";
        unit.contentLen = 5;
        unit.qos = "<qos/>";
        s = conn->publish(conn, &unit, &ex);
        expectTerminated(ex);
        quelvarFree(s);

        MsgUnitArr arr;
        std::memset(&arr, 0, sizeof arr);
        MsgUnit units[2] = {unit, unit};
        arr.len = 2;
        arr.msgUnitArr = units;
        QosArr *qa = conn->publishArr(conn, &arr, &ex);
        expectTerminated(ex);
        freeQosArr(qa);

        s = conn->subscribe(conn, "<key oid='fuzz'/>", "<qos/>", &ex);
        expectTerminated(ex);
        quelvarFree(s);
        qa = conn->unSubscribe(conn, "<key oid='fuzz'/>", "<qos/>", &ex);
        expectTerminated(ex);
        freeQosArr(qa);
        qa = conn->erase(conn, "<key oid='fuzz'/>", "<qos/>", &ex);
        expectTerminated(ex);
        freeQosArr(qa);
        MsgUnitArr *got = conn->get(conn, "<key oid='fuzz'/>", "<qos/>", &ex);
        expectTerminated(ex);
        freeMsgUnitArr(got);
        conn->disconnect(conn, "<qos/>", &ex);
        expectTerminated(ex);
    }
    freeQuelvarConnectionUnparsed(&conn);
    peer.join();
    return 0;
}
