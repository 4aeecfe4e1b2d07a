// SPDX-License-Identifier: Apache-2.0
/*
 * QuelvarConnectionUnparsed.cpp: the blocking broker connection. Opening and closing the sockets,
 * the one request exchange every operation goes through, the session calls and the message
 * operations.
 */
#include "QuelvarConnectionUnparsed.h"

#include "engine/Channel.h"
#include "engine/ConnectionLink.h"
#include "engine/Diagnostics.h"
#include "wire/FrameCodec.h"
#include "engine/Transport.h"
#include "engine/quelvarTls.h"
#include "socket/quelvarSocketInternal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/ServerList.h"

namespace {

using Conn = QuelvarConnectionUnparsed;
using qvengine::Channel;
using qvengine::ChannelUse;

// The connection record and what only this module sees: the channels of its two sockets. The
// record stays the first member, so the pointer a caller holds converts back to the state.
struct ConnState {
    Conn pub;
    // channelMutex: set when a socket is opened, cleared when it is closed; a thread that sends
    // copies the reference under the lock and then uses the channel without it.
    std::mutex channelMutex;
    std::shared_ptr<Channel> tcp;
    std::shared_ptr<Channel> udp;
    // The thread that waits for an answer only (without send hooks one thread at a time uses the
    // connection): while readBounded, the plain read function gives up at readDeadline, counts
    // the bytes it read in readSinceBound and notes in readTimedOut that it gave up.
    bool readBounded = false;
    std::chrono::steady_clock::time_point readDeadline;
    size_t readSinceBound = 0;
    bool readTimedOut = false;
    // The owner's own hook and write function (qvengine::attachOwner), set before the owner
    // sends; read-only afterwards.
    QuelvarConnectionUnparsedPreSendEvent ownerPreSend = nullptr;
    QuelvarWriteToSocketFunc ownerWrite = nullptr;
    qvengine::VectorWriteFunc ownerWriteV = nullptr;
};

static_assert(std::is_standard_layout<ConnState>::value, "the record must convert to its state");

ConnState *stateOf(Conn *conn) {
    return reinterpret_cast<ConnState *>(conn);
}

// The channel behind one of the connection's descriptor numbers; null for any other number.
std::shared_ptr<Channel> channelFor(Conn *conn, int fd) {
    ConnState *st = stateOf(conn);
    std::lock_guard<std::mutex> lock(st->channelMutex);
    if (st->tcp != nullptr && st->tcp->number() == fd) return st->tcp;
    if (st->udp != nullptr && st->udp->number() == fd) return st->udp;
    return nullptr;
}

constexpr size_t hostNameSize = 256;

// Only ever called inside "if (false)": lets the compiler check the format of every log call,
// which the logging callback type itself cannot declare.
void checkLogFormat(const char *, ...) __attribute__((format(printf, 1, 2)));
void checkLogFormat(const char *, ...) {}

#define CONN_LOG(conn, lvl, ...)                                                           \
    do {                                                                                   \
        if (false) checkLogFormat(__VA_ARGS__);                                            \
        if ((conn)->log != nullptr)                                                        \
            (conn)->log((conn)->logUserP, (conn)->logLevel, (lvl), __FILE__, __VA_ARGS__); \
    } while (0)
#define CONN_TRACE_ON(conn) ((conn)->logLevel >= QUELVAR_LOG_TRACE)
#define CONN_TRACE(conn, ...)                                                      \
    do {                                                                           \
        if (CONN_TRACE_ON(conn)) CONN_LOG((conn), QUELVAR_LOG_TRACE, __VA_ARGS__); \
    } while (0)

bool isDebug(const Conn *conn) {
    return conn->logLevel >= QUELVAR_LOG_DUMP;
}

using qvengine::hasError;
using qvengine::masked;
using qvengine::setError;
using qvengine::StackTrace;

// Descriptors are read and cleared atomically: an owner may send from several threads, and a
// failed write on one of them shuts the connection down under the others.
int loadFd(const int *fd) {
    return __atomic_load_n(fd, __ATOMIC_SEQ_CST);
}

// Opened sockets become channels at once, so that every later use is counted and the close
// waits for it. False (and the socket closed) when memory runs out.
bool adoptSocket(Conn *conn, int fd, bool udp) {
    std::shared_ptr<Channel> channel = Channel::adopt(fd);
    if (channel == nullptr) {
        closeSocket(fd);
        return false;
    }
    ConnState *st = stateOf(conn);
    std::lock_guard<std::mutex> lock(st->channelMutex);
    (udp ? st->udp : st->tcp) = channel;
    __atomic_store_n(udp ? &conn->socketToQuelvarUdp : &conn->socketToQuelvar, fd, __ATOMIC_SEQ_CST);
    return true;
}

// Marks the descriptor -1 and closes its channel: shut down, wait for the threads using it, close.
void closeFd(Conn *conn, bool udp) {
    int *field = udp ? &conn->socketToQuelvarUdp : &conn->socketToQuelvar;
    int old = __atomic_exchange_n(field, -1, __ATOMIC_SEQ_CST);
    if (old < 0) return;  // another caller already closed it
    std::shared_ptr<Channel> channel;
    {
        ConnState *st = stateOf(conn);
        std::lock_guard<std::mutex> lock(st->channelMutex);
        channel.swap(udp ? st->udp : st->tcp);
    }
    if (channel != nullptr) {
        channel->close();
    } else {
        ::shutdown(old, SHUT_RDWR);
        closeSocket(old);
    }
}

// ---- Plain socket functions (used when the owner installs none) ----

// Both go through the socket's channel: a number the connection has closed meanwhile is never
// touched, even when the process has given it to another file.
ssize_t writenPlain(void *userP, const int fd, const char *ptr, const size_t nbytes) {
    Conn *conn = static_cast<Conn *>(userP);
    if (conn == nullptr) return writen(fd, ptr, nbytes);
    CONN_TRACE(conn, "writenPlain(%u)", static_cast<unsigned>(nbytes));
    std::shared_ptr<Channel> channel = channelFor(conn, fd);
    ChannelUse use(channel.get());
    return use.fd() >= 0 ? writen(use.fd(), ptr, nbytes) : -1;
}

int millisUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return 0;
    return left > 2000000000 ? 2000000000 : static_cast<int>(left);
}

// readn that gives up at the connection's read deadline: a peer that stops, or drips its bytes,
// holds the reader no longer than that.
ssize_t readnBefore(ConnState *st, int fd, char *ptr, size_t nbytes, QuelvarNumReadFunc fpNumRead,
                    void *userP2) {
    const bool progress = fpNumRead != nullptr && nbytes > MSG_LEN_FIELD_LEN;
    if (progress) fpNumRead(userP2, 0, nbytes);
    size_t have = 0;
    while (have < nbytes) {
        const int left = millisUntil(st->readDeadline);
        if (left == 0) {
            st->readTimedOut = true;
            break;
        }
        if (qvengine::waitReadable(fd, left) <= 0) continue;  // the loop measures what is left
        const ssize_t n = qvengine::receive(fd, ptr + have, nbytes - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        st->readSinceBound += static_cast<size_t>(n);
        if (progress) fpNumRead(userP2, have, nbytes);
    }
    return static_cast<ssize_t>(have);
}

ssize_t readnPlain(void *userP, const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead,
                   void *userP2) {
    Conn *conn = static_cast<Conn *>(userP);
    if (conn == nullptr) return readn(fd, ptr, nbytes, fpNumRead, userP2);
    CONN_TRACE(conn, "readnPlain(%u)", static_cast<unsigned>(nbytes));
    std::shared_ptr<Channel> channel = channelFor(conn, fd);
    ChannelUse use(channel.get());
    if (use.fd() < 0) return 0;
    ConnState *st = stateOf(conn);
    if (st->readBounded) return readnBefore(st, use.fd(), ptr, nbytes, fpNumRead, userP2);
    return readn(use.fd(), ptr, nbytes, fpNumRead, userP2);
}

ssize_t writenCompressed(void *userP, const int fd, const char *ptr, const size_t nbytes) {
    Conn *conn = static_cast<Conn *>(userP);
    if (conn == nullptr) return -1;
    CONN_TRACE(conn, "writenCompressed(%u)", static_cast<unsigned>(nbytes));
    return quelvar_writenCompressed(conn->zlibWriteBuf, fd, ptr, nbytes);
}

ssize_t readnCompressed(void *userP, const int fd, char *ptr, const size_t nbytes,
                        QuelvarNumReadFunc fpNumRead, void *userP2) {
    Conn *conn = static_cast<Conn *>(userP);
    if (conn == nullptr) return -1;
    CONN_TRACE(conn, "readnCompressed(%u)", static_cast<unsigned>(nbytes));
    return quelvar_readnCompressed(conn->zlibReadBuf, fd, ptr, nbytes, fpNumRead, userP2);
}

void releaseZlib(Conn *conn) {
    if (conn->zlibWriteBuf != nullptr) {
        quelvar_endZlibWriter(conn->zlibWriteBuf);
        std::free(conn->zlibWriteBuf);
        conn->zlibWriteBuf = nullptr;
    }
    if (conn->zlibReadBuf != nullptr) {
        quelvar_endZlibReader(conn->zlibReadBuf);
        std::free(conn->zlibReadBuf);
        conn->zlibReadBuf = nullptr;
    }
}

// ---- Settings ----

// The short key's value is the default of the long key, so the long form wins.
const char *connString(Conn *conn, const char *shortKey, const char *longKey, const char *dflt) {
    Properties *p = conn->props;
    return p->getString(p, longKey, p->getString(p, shortKey, dflt));
}

// ---- Opening and closing ----

bool isConnectedImpl(Conn *conn) {
    return conn != nullptr && loadFd(&conn->socketToQuelvar) > -1;
}

void shutdownImpl(Conn *conn) {
    if (!isConnectedImpl(conn)) return;
    CONN_TRACE(conn, "shutdown() socketToQuelvar=%d socketToQuelvarUdp=%d", loadFd(&conn->socketToQuelvar),
               loadFd(&conn->socketToQuelvarUdp));
    closeFd(conn, false);
    closeFd(conn, true);
}

// A name (starting with a letter or holding ':') is looked up; anything else is read as a dotted
// IPv4 address, and a text that is no address is looked up as a name after all.
bool resolveIPv4(const char *host, struct in_addr *out, bool *lookedUp) {
    *lookedUp = false;
    bool byName = std::isalpha(static_cast<unsigned char>(host[0])) || std::strchr(host, ':') != nullptr;
    if (!byName && inet_pton(AF_INET, host, out) == 1) return true;
    *lookedUp = true;
    struct hostent hostbuf;
    char *tmphstbuf = nullptr;
    size_t hstbuflen = 0;
    struct hostent *hostP = gethostbyname_re(host, &hostbuf, &tmphstbuf, &hstbuflen, nullptr);
    bool found = hostP != nullptr && hostP->h_addrtype == AF_INET && hostP->h_addr_list != nullptr &&
                 hostP->h_addr_list[0] != nullptr;
    if (found) std::memcpy(out, hostP->h_addr_list[0], sizeof(*out));
    std::free(tmphstbuf);
    return found;
}

// A service name known for "tcp", else a decimal number (anything else gives 0 and fails later).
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

bool failOpen(Conn *conn) {
    closeFd(conn, false);
    closeFd(conn, true);
    return false;
}

// Opens the TCP connection to one broker: look-up, socket, local binding, connect bounded by
// connectTimeout. A failed opening leaves no half-open socket behind: a retry must neither leak
// a descriptor nor report a connection that is not there. Returns the descriptor or -1.
int openTcp(Conn *conn, const char *serverHostName, const char *portText, long connectTimeout,
            struct sockaddr_in *serverAddrOut, QuelvarException *exception) {
    Properties *props = conn->props;
    struct sockaddr_in &serverAddr = *serverAddrOut;
    std::memset(&serverAddr, 0, sizeof(serverAddr));
    serverAddr.sin_family = AF_INET;
    bool byName =
        std::isalpha(static_cast<unsigned char>(serverHostName[0])) || std::strchr(serverHostName, ':');
    if (byName)
        CONN_LOG(conn, QUELVAR_LOG_INFO, "Server DNS lookup of hostname '%s'", serverHostName);
    else
        CONN_LOG(conn, QUELVAR_LOG_INFO, "Server IP4 usage (without DNS lookup) of IP '%s'", serverHostName);
    bool lookedUp = false;
    errno = 0;
    if (!resolveIPv4(serverHostName, &serverAddr.sin_addr, &lookedUp)) {
        setError(
            exception, QUELVAR_ERR_NO_CONNECTION,
            "[%.100s:%d] Connecting to quelvar failed, can't determine hostname (hostP=0), "
            "-dispatch/connection/plugin/socket/hostname %s -dispatch/connection/plugin/socket/port %.10s, "
            "errno=%d",
            __FILE__, __LINE__, serverHostName, portText, errno);
        CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
        return -1;
    }
    serverAddr.sin_port = htons(resolvePort(portText));

    // Not inherited by programs the application starts.
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0) {
        setError(
            exception, QUELVAR_ERR_CONFIGURATION,
            "[%.100s:%d] Connecting to quelvar (socket=-1) -dispatch/connection/plugin/socket/hostname %s "
            "-dispatch/connection/plugin/socket/port %.10s failed errno=%d",
            __FILE__, __LINE__, serverHostName, portText, errno);
        return -1;
    }
    if (!adoptSocket(conn, tcp, false)) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the connection socket",
                 __FILE__, __LINE__);
        return -1;
    }
    const char *localHostName = connString(conn, "plugin/socket/localHostname",
                                           "dispatch/connection/plugin/socket/localHostname", nullptr);
    int localPort = props->getInt(props, "dispatch/connection/plugin/socket/localPort",
                                  props->getInt(props, "plugin/socket/localPort", 0));
    if (localHostName != nullptr || localPort > 0) {
        struct sockaddr_in localAddr;
        std::memset(&localAddr, 0, sizeof(localAddr));
        localAddr.sin_family = AF_INET;
        localAddr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (localHostName != nullptr && localHostName[0] != '\0') {
            bool localByName =
                std::isalpha(static_cast<unsigned char>(localHostName[0])) || std::strchr(localHostName, ':');
            if (localByName)
                CONN_TRACE(conn, "Local hostname DNS lookup of hostname '%s'", localHostName);
            else
                CONN_TRACE(conn, "Local IP4 usage (without DNS lookup) of IP '%s'", localHostName);
            struct in_addr addr;
            bool localLookedUp = false;
            if (resolveIPv4(localHostName, &addr, &localLookedUp)) localAddr.sin_addr = addr;
        }
        if (localPort > 0 && localPort <= 65535) localAddr.sin_port = htons(static_cast<uint16_t>(localPort));
        if (::bind(tcp, reinterpret_cast<struct sockaddr *>(&localAddr), sizeof(localAddr)) == 0)
            CONN_LOG(conn, QUELVAR_LOG_INFO,
                     "Bound local port -dispatch/connection/plugin/socket/localHostname %s "
                     "-dispatch/connection/plugin/socket/localPort %d",
                     localHostName != nullptr ? localHostName : "", localPort);
        else
            CONN_LOG(conn, QUELVAR_LOG_WARN,
                     "Failed binding local port -dispatch/connection/plugin/socket/localHostname %s "
                     "-dispatch/connection/plugin/socket/localPort %d",
                     localHostName != nullptr ? localHostName : "", localPort);
    }

    // A host that silently drops the attempt would otherwise hold the caller for the kernel's SYN
    // retries (over two minutes).
    int ret = quelvar::connectWithTimeout(tcp, reinterpret_cast<struct sockaddr *>(&serverAddr),
                                          sizeof(serverAddr), connectTimeout);
    if (ret != 0) {
        const int err = errno;
        char errText[256];
        qv_strerror(errText, sizeof(errText), err);
        setError(exception, QUELVAR_ERR_NO_CONNECTION,
                 "[%.100s:%d] Connecting to quelvar -dispatch/connection/plugin/socket/hostname %s "
                 "-dispatch/connection/plugin/socket/port %.10s failed, ret=%d, %s%s",
                 __FILE__, __LINE__, serverHostName, portText, ret, errText,
                 err == ETIMEDOUT ? " (-dispatch/connection/plugin/socket/connectTimeout)" : "");
        CONN_TRACE(conn, "%s", exception->message);
        failOpen(conn);
        return -1;
    }
    return tcp;
}

// The compression type: "zlib:stream" fails (no compression is built in, the hooks say so), any
// other non-empty type falls back to plain mode; then the plain socket functions are installed
// unless the owner installed its own.
bool setupCompression(Conn *conn, QuelvarException *exception) {
    const char *compressType = connString(conn, "plugin/socket/compress/type",
                                          "dispatch/connection/plugin/socket/compress/type", "");
    if (compressType == nullptr) compressType = "";
    if (std::strcmp(compressType, QUELVAR_COMPRESS_ZLIB_STREAM) == 0) {
        conn->zlibWriteBuf =
            static_cast<QuelvarZlibWriteBuffers *>(std::calloc(1, sizeof(QuelvarZlibWriteBuffers)));
        conn->zlibReadBuf =
            static_cast<QuelvarZlibReadBuffers *>(std::calloc(1, sizeof(QuelvarZlibReadBuffers)));
        if (conn->zlibWriteBuf == nullptr || conn->zlibReadBuf == nullptr ||
            quelvar_initZlibWriter(conn->zlibWriteBuf) != 0 ||
            quelvar_initZlibReader(conn->zlibReadBuf) != 0) {
            CONN_LOG(conn, QUELVAR_LOG_ERROR, "Failed switching on 'plugin/socket/compress/type=%s'",
                     compressType);
            setError(exception, QUELVAR_ERR_CONFIGURATION,
                     "[%.100s:%d] Failed switching on 'plugin/socket/compress/type=%s'", __FILE__, __LINE__,
                     compressType);
            releaseZlib(conn);
            return false;
        }
        conn->zlibWriteBuf->debug = isDebug(conn) ? 1 : 0;
        conn->zlibReadBuf->debug = isDebug(conn) ? 1 : 0;
        if (conn->writeToSocket.writeToSocketFuncP == nullptr) {
            conn->writeToSocket.writeToSocketFuncP = writenCompressed;
            conn->readFromSocket.readFromSocketFuncP = readnCompressed;
        }
    } else if (compressType[0] != '\0') {
        CONN_LOG(conn, QUELVAR_LOG_WARN,
                 "Unsupported compression type 'plugin/socket/compress/type=%s', falling back to plain mode.",
                 compressType);
    }
    if (conn->writeToSocket.writeToSocketFuncP == nullptr) {
        conn->writeToSocket.writeToSocketFuncP = writenPlain;
        conn->readFromSocket.readFromSocketFuncP = readnPlain;
    }

    return true;
}

// The broker list, when set, replaces hostname and port. It is checked as a whole before any
// socket is opened.
bool readServerList(Conn *conn, std::vector<quelvar::ServerAddress> *serversOut,
                    QuelvarException *exception) {
    Properties *props = conn->props;
    std::vector<quelvar::ServerAddress> &servers = *serversOut;
    try {
        std::string listError;
        if (!quelvar::parseServerList(props->getString(props, "dispatch/connection/servers", nullptr),
                                      &servers, &listError)) {
            setError(exception, QUELVAR_ERR_CONFIGURATION,
                     "[%.100s:%d] Connecting to quelvar failed, -dispatch/connection/servers: %s", __FILE__,
                     __LINE__, listError.c_str());
            CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
            return false;
        }
    } catch (...) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                 "[%.100s:%d] No memory for -dispatch/connection/servers", __FILE__, __LINE__);
        return false;
    }
    return true;
}

// The UDP socket for oneway calls: bound to the TCP connection's own address and port (the broker
// must see the datagrams come from there) and connected to the broker.
bool openUdp(Conn *conn, int tcp, const struct sockaddr_in &serverAddr, const char *serverHostName,
             const char *portText, QuelvarException *exception) {
    CONN_LOG(
        conn, QUELVAR_LOG_INFO,
        "Using UDP connection for oneway calls, see -dispatch/connection/plugin/socket/useUdpForOneway true");
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) {
        setError(
            exception, QUELVAR_ERR_CONFIGURATION,
            "[%.100s:%d] Connecting to quelvar (socket=-1) -dispatch/connection/plugin/socket/hostname %s "
            "-dispatch/connection/plugin/socket/port %.10s failed (in UDP) errno=%d",
            __FILE__, __LINE__, serverHostName, portText, errno);
        return failOpen(conn);
    }
    if (!adoptSocket(conn, udp, true)) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the UDP socket", __FILE__,
                 __LINE__);
        return failOpen(conn);
    }

    // The broker must see the datagrams come from the TCP connection's own address and port.
    struct sockaddr_in tcpLocal;
    socklen_t tcpLocalLen = sizeof(tcpLocal);
    std::memset(&tcpLocal, 0, sizeof(tcpLocal));
    if (getsockname(tcp, reinterpret_cast<struct sockaddr *>(&tcpLocal), &tcpLocalLen) != 0) {
        int err = errno;
        CONN_LOG(conn, QUELVAR_LOG_WARN, "Can't determine the local socket host and port (in UDP), errno=%d",
                 err);
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] Can't determine the local socket host and port (in UDP), errno=%d", __FILE__,
                 __LINE__, err);
        return failOpen(conn);
    }
    char boundHost[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &tcpLocal.sin_addr, boundHost, sizeof(boundHost));
    int boundPort = ntohs(tcpLocal.sin_port);
    if (::bind(udp, reinterpret_cast<struct sockaddr *>(&tcpLocal), tcpLocalLen) != 0) {
        CONN_LOG(conn, QUELVAR_LOG_WARN,
                 "Failed binding local port (in UDP) -dispatch/connection/plugin/socket/localHostname %s "
                 "-dispatch/connection/plugin/socket/localPort %d",
                 boundHost, boundPort);
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] Failed binding local port (in UDP) "
                 "-dispatch/connection/plugin/socket/localHostname %s "
                 "-dispatch/connection/plugin/socket/localPort %d",
                 __FILE__, __LINE__, boundHost, boundPort);
        return failOpen(conn);
    }
    CONN_TRACE(conn,
               "Bound local UDP port -dispatch/connection/plugin/socket/localHostname %s "
               "-dispatch/connection/plugin/socket/localPort %d",
               boundHost, boundPort);
    int ret = ::connect(udp, reinterpret_cast<const struct sockaddr *>(&serverAddr), sizeof(serverAddr));
    if (ret != 0) {
        char errText[256];
        qv_strerror(errText, sizeof(errText), errno);
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] Connecting to quelvar -dispatch/connection/plugin/socket/hostname %s "
                 "-dispatch/connection/plugin/socket/port %.10s failed (in UDP), ret=%d, %s",
                 __FILE__, __LINE__, serverHostName, portText, ret, errText);
        CONN_TRACE(conn, "%s", exception->message);
        return failOpen(conn);
    }
    CONN_TRACE(conn, "Connected to quelvar with UDP");
    conn->isInitialized = true;
    return true;
}

// The TLS handshake on the freshly connected socket, bounded by the connect time-out; all later
// reads and writes of the socket go through the session. On failure the socket is closed and the
// record says why.
bool secureSocket(Conn *conn, int tcp, const char *host, long connectTimeout, QuelvarException *exception) {
    auto text = [conn](const char *name) {
        const std::string shortKey = std::string("plugin/socket/tls/") + name;
        const char *v = connString(conn, shortKey.c_str(), ("dispatch/connection/" + shortKey).c_str(), "");
        return std::string(v != nullptr ? v : "");
    };
    qvtls::Settings settings;
    settings.caFile = text("caFile");
    settings.certFile = text("certFile");
    settings.keyFile = text("keyFile");
    settings.serverName = text("serverName");
    Properties *props = conn->props;
    settings.verify = props->getBool(props, "dispatch/connection/plugin/socket/tls/verify",
                                     props->getBool(props, "plugin/socket/tls/verify", true));
    qvtls::LogSink sink;
    sink.log = conn->log;
    sink.logUserP = conn->logUserP;
    sink.logLevel = conn->logLevel;
    const int timeoutMs =
        connectTimeout > 0 && connectTimeout < INT_MAX ? static_cast<int>(connectTimeout) : -1;
    std::shared_ptr<qvtls::Session> session;
    try {
        session = qvtls::Session::handshake(tcp, host, settings, sink, timeoutMs, exception);
    } catch (...) {
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] The TLS handshake failed: out of memory",
                 __FILE__, __LINE__);
    }
    std::shared_ptr<Channel> channel = channelFor(conn, tcp);
    if (session == nullptr || channel == nullptr) {
        if (!hasError(exception))
            setError(exception, QUELVAR_ERR_NO_CONNECTION,
                     "[%.100s:%d] The connection closed during the TLS handshake", __FILE__, __LINE__);
        CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
        closeFd(conn, false);
        return false;
    }
    CONN_LOG(conn, QUELVAR_LOG_INFO, "TLS session with %s: %s, %s", host, session->version().c_str(),
             session->cipher().c_str());
    channel->secure(std::move(session));
    return true;
}

bool initConnectionImpl(Conn *conn, QuelvarException *exception) {
    if (conn == nullptr) return false;
    if (conn->isInitialized) return true;
    if (exception == nullptr) {
        CONN_LOG(conn, QUELVAR_LOG_ERROR,
                 "[%s:%d] Please provide valid exception pointer to initConnection()", __FILE__, __LINE__);
        return false;
    }
    initializeQuelvarException(exception);
    Properties *props = conn->props;
    if (!setupCompression(conn, exception)) return false;
    std::vector<quelvar::ServerAddress> servers;
    if (!readServerList(conn, &servers, exception)) return false;

    const long connectTimeout = props->getLong(props, "dispatch/connection/plugin/socket/connectTimeout",
                                               props->getLong(props, "plugin/socket/connectTimeout", 10000));
    const bool tls = props->getBool(props, "dispatch/connection/plugin/socket/tls",
                                    props->getBool(props, "plugin/socket/tls", false));
    conn->useUdpForOneway =
        props->getBool(props, "dispatch/connection/plugin/socket/useUdpForOneway",
                       props->getBool(props, "plugin/socket/useUdpForOneway", conn->useUdpForOneway));
    if (tls && conn->useUdpForOneway) {
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] -dispatch/connection/plugin/socket/useUdpForOneway cannot be used with "
                 "-dispatch/connection/plugin/socket/tls true: UDP datagrams would travel unencrypted",
                 __FILE__, __LINE__);
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "%s", exception->message);
        return false;
    }

    const char *portText =
        connString(conn, "plugin/socket/port", "dispatch/connection/plugin/socket/port", "7607");
    if (portText == nullptr) portText = "7607";
    char serverHostName[hostNameSize];
    strncpy0(serverHostName, "localhost", sizeof(serverHostName));
    char machineName[hostNameSize];
    if (gethostname(machineName, 251) == 0) {
        machineName[250] = '\0';
        if (machineName[0] != '\0') strncpy0(serverHostName, machineName, sizeof(serverHostName));
    }
    const char *hostSetting =
        connString(conn, "plugin/socket/hostname", "dispatch/connection/plugin/socket/hostname", nullptr);
    if (hostSetting != nullptr && servers.empty()) {
        // A cut name would connect somewhere else; refuse it instead.
        if (std::strlen(hostSetting) >= sizeof(serverHostName)) {
            setError(exception, QUELVAR_ERR_CONFIGURATION,
                     "[%.100s:%d] Connecting to quelvar failed, -dispatch/connection/plugin/socket/hostname "
                     "'%.60s...' "
                     "is longer than %d characters",
                     __FILE__, __LINE__, hostSetting, static_cast<int>(sizeof(serverHostName) - 1));
            CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
            return false;
        }
        strncpy0(serverHostName, hostSetting, sizeof(serverHostName));
    }
    conn->secretSessionId[0] = '\0';

    // Each broker of the list in turn; the first that accepts the TCP connection wins.
    char serverPortText[16];
    strncpy0(serverPortText, portText, sizeof(serverPortText));
    struct sockaddr_in serverAddr;
    int tcp = -1;
    const size_t attempts = servers.empty() ? 1 : servers.size();
    for (size_t attempt = 0; attempt < attempts && tcp < 0; ++attempt) {
        if (!servers.empty()) {
            strncpy0(serverHostName, servers[attempt].host.c_str(), sizeof(serverHostName));
            std::snprintf(serverPortText, sizeof(serverPortText), "%u",
                          static_cast<unsigned>(servers[attempt].port));
            portText = serverPortText;
            if (attempt > 0)
                CONN_LOG(conn, QUELVAR_LOG_INFO,
                         "Trying the next broker of -dispatch/connection/servers: %s:%s", serverHostName,
                         portText);
        }
        tcp = openTcp(conn, serverHostName, portText, connectTimeout, &serverAddr, exception);
    }
    if (tcp < 0) return false;
    if (tls && !secureSocket(conn, tcp, serverHostName, connectTimeout, exception)) return false;
    CONN_LOG(conn, QUELVAR_LOG_INFO, "Connected to quelvar at %s:%s%s", serverHostName, portText,
             tls ? " over TLS" : "");

    if (!conn->useUdpForOneway) {
        conn->isInitialized = true;
        return true;
    }

    return openUdp(conn, tcp, serverAddr, serverHostName, portText, exception);
}

bool initQueueImpl(Conn *conn, struct QueuePropertiesStruct *, QuelvarException *exception) {
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
             "[%.100s:%d] Queue support is not compiled into the library, please recompile with "
             "'-DQUELVAR_PERSISTENT_QUEUE=1 and -DQUELVAR_PERSISTENT_QUEUE_TEST=1",
             __FILE__, __LINE__);
    if (conn != nullptr && exception != nullptr) CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
    return false;
}

// ---- Request exchange ----

// Advancing the counter and taking the new value is one step, so that no two requests of a
// connection share an id even when an owner sends from several threads. After 1000000001 the
// counter starts again (the next id is 1).
long takeRequestId(Conn *conn, long *previous) {
    long current = __atomic_load_n(&conn->requestId, __ATOMIC_RELAXED);
    long next;
    long stored;
    do {
        next = (current < 0 || current >= QUELVAR_MAX_REQUEST_ID) ? 1 : current + 1;
        stored = next >= QUELVAR_MAX_REQUEST_ID ? 0 : next;
    } while (!__atomic_compare_exchange_n(&conn->requestId, &current, stored, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    *previous = current;
    return next;
}

// Reads the next message on the TCP socket; the stop flag is never set here.
bool getResponse(Conn *conn, SocketDataHolder *holder, QuelvarException *exception, bool /*udp*/) {
    bool stop = false;
    return quelvarParseSocketData(loadFd(&conn->socketToQuelvar), &conn->readFromSocket, holder, exception,
                                  &stop, false, isDebug(conn), conn->maxMessageSize);
}

void lostConnection(Conn *conn, QuelvarException *exception, int line) {
    CONN_LOG(conn, QUELVAR_LOG_WARN, "Lost connection to quelvar server");
    shutdownImpl(conn);
    setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%s:%d] Lost connection to quelvar server", __FILE__,
             line);
}

// An answer that contradicts its own length: every later byte of the stream would be misread (and
// could show a secret as a length or a text), so the connection ends as if the broker had closed
// it. exception holds the parser's reason on entry (no byte of the stream) and
// "communication.noConnection" with that reason on return. One ERROR line, nothing at other levels.
void lostFrameBoundary(Conn *conn, QuelvarException *exception, int line) {
    char reason[EXCEPTIONSTRUCT_MESSAGE_LEN];
    strncpy0(reason, exception->message, sizeof(reason));
    shutdownImpl(conn);
    setError(exception, QUELVAR_ERR_NO_CONNECTION,
             "[%s:%d] Lost connection to quelvar server, the answer cannot be read: %.900s", __FILE__, line,
             reason);
    CONN_LOG(conn, QUELVAR_LOG_ERROR, "%s", exception->message);
}

void rollbackHook(Conn *conn, MsgRequestInfo *info) {
    if (conn->postSendEvent == nullptr) return;
    info->rollback = true;
    QuelvarException ignored;
    initializeQuelvarException(&ignored);
    (void)conn->postSendEvent(info, &ignored);
}

MsgUnitArr *takeUnits(Conn *conn, SocketDataHolder *holder, QuelvarException *exception);

// A message the broker would refuse for its size is refused before anything is encoded for it.
bool fitsMessage(Conn *conn, const char *methodName, size_t payloadLen, QuelvarException *exception) {
    const size_t size = quelvarEncodedMessageSize(methodName, conn->secretSessionId, payloadLen);
    if (size <= conn->maxMessageSize) return true;
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
             "[%s:%d] The message of %lu bytes for %s() is larger than the largest message of %lu bytes "
             "(-dispatch/connection/plugin/socket/maxMessageSize)",
             __FILE__, __LINE__, static_cast<unsigned long>(size), methodName,
             static_cast<unsigned long>(conn->maxMessageSize));
    CONN_TRACE(conn, "%s", exception->message);
    return false;
}

// Answers a ping of the broker with "<qos/>" per unit, as the callback server does. False when
// the connection was lost (exception filled).
bool answerBrokerPing(Conn *conn, SocketDataHolder *ping, QuelvarException *exception) {
    MsgUnitArr *units = takeUnits(conn, ping, exception);
    if (units == nullptr) return false;
    MsgUnit empty;
    std::memset(&empty, 0, sizeof(empty));
    empty.qos = QUELVAR_PING_RETURN_QOS;
    MsgUnitArr answer;
    std::memset(&answer, 0, sizeof(answer));
    answer.len = units->len;
    std::vector<MsgUnit> same;
    try {
        same.assign(units->len, empty);
    } catch (...) {
        freeMsgUnitArr(units);
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to answer a ping", __FILE__,
                 __LINE__);
        return false;
    }
    answer.msgUnitArr = same.data();
    BlobHolder payload = encodeMsgUnitArr(&answer, isDebug(conn));
    freeMsgUnitArr(units);
    size_t rawLen = 0;
    char *raw =
        encodeSocketMessage(MSG_TYPE_RESPONSE, ping->requestId, ping->methodName, ping->secretSessionId,
                            payload.data, payload.dataLen, isDebug(conn), &rawLen);
    freeBlobHolderContent(&payload);
    if (raw == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to answer a ping", __FILE__,
                 __LINE__);
        return false;
    }
    const ssize_t written = conn->writeToSocket.writeToSocketFuncP(
        conn->writeToSocket.userP, loadFd(&conn->socketToQuelvar), raw, rawLen);
    std::free(raw);
    if (written != static_cast<ssize_t>(rawLen)) {
        lostConnection(conn, exception, __LINE__);
        return false;
    }
    CONN_TRACE(conn, "Answered a ping of the broker while waiting for an answer");
    return true;
}

// For a read function of the owner: waits until the first byte of the next message is there or
// the deadline has passed (false).
bool waitReadable(Conn *conn, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Channel> channel = channelFor(conn, loadFd(&conn->socketToQuelvar));
    ChannelUse use(channel.get());
    if (use.fd() < 0) return true;  // the read reports the closed connection
    for (;;) {
        const int left = millisUntil(deadline);
        if (left == 0) return false;
        if (qvengine::waitReadable(use.fd(), left) > 0) return true;
    }
}

// Reads messages until the answer to requestId arrives: a broker ping is answered and skipped, an
// answer with another request id (a late one, or one that was never ours) and any other call of
// the broker are logged and skipped. On false the exception says why: the connection was lost or
// had to be closed ("communication.noConnection"), the answer did not come in time
// ("communication.responseTimeout"), or the answer was a whole message that cannot be used.
bool awaitAnswer(Conn *conn, const char *requestId, const char *methodName, SocketDataHolder *holder,
                 QuelvarException *exception) {
    const long timeout = conn->responseTimeout;
    const bool bounded = timeout > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded ? timeout : 0);
    ConnState *st = stateOf(conn);
    const bool plainRead = conn->readFromSocket.readFromSocketFuncP == readnPlain;
    for (;;) {
        bool timedOut = false;
        size_t readOfThis = 0;
        bool read = false;
        if (bounded && !plainRead && !waitReadable(conn, deadline)) {
            timedOut = true;
        } else {
            if (bounded && plainRead) {
                st->readBounded = true;
                st->readDeadline = deadline;
                st->readSinceBound = 0;
                st->readTimedOut = false;
            }
            read = getResponse(conn, holder, exception, false);
            if (st->readBounded) {
                st->readBounded = false;
                timedOut = st->readTimedOut;
                readOfThis = st->readSinceBound;
            }
        }
        if (!read && timedOut && readOfThis == 0) {
            freeBlobHolderContent(&holder->blob);
            initializeQuelvarException(exception);
            setError(
                exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                "[%.100s:%d] Waiting on response for '%s()' with requestId=%s timed out after blocking %ld "
                "millis",
                __FILE__, __LINE__, methodName, requestId, timeout);
            CONN_TRACE(conn, "%s", exception->message);
            return false;
        }
        if (!read) {
            freeBlobHolderContent(&holder->blob);
            if (timedOut) {
                // The answer stopped in the middle: what is left of it cannot be told from what follows.
                shutdownImpl(conn);
                initializeQuelvarException(exception);
                setError(
                    exception, QUELVAR_ERR_RESPONSE_TIMEOUT,
                    "[%.100s:%d] Waiting on response for '%s()' with requestId=%s timed out after blocking "
                    "%ld millis in the middle of a message, the connection is closed",
                    __FILE__, __LINE__, methodName, requestId, timeout);
                CONN_LOG(conn, QUELVAR_LOG_ERROR, "%s", exception->message);
            } else if (hasError(exception)) {
                lostFrameBoundary(conn, exception, __LINE__);
            } else {
                lostConnection(conn, exception, __LINE__);
            }
            return false;
        }
        QuelvarShownText id, method;
        if (hasError(exception)) {  // a whole message of unknown type or version; the stream is in step
            if (std::strcmp(holder->requestId, requestId) == 0) return false;
            CONN_LOG(conn, QUELVAR_LOG_WARN,
                     "Skipped a message for requestId '%s' while waiting for '%s': %s",
                     quelvarShownRequestId(holder->requestId, &id), requestId, exception->message);
            initializeQuelvarException(exception);
            continue;
        }
        if (holder->type == MSG_TYPE_INVOKE) {
            if (std::strcmp(holder->methodName, QUELVAR_METHOD_PING) == 0) {
                if (!answerBrokerPing(conn, holder, exception)) return false;
                continue;
            }
            CONN_LOG(
                conn, QUELVAR_LOG_WARN,
                "Skipped a call %s() of the broker with requestId '%s': this connection takes no callbacks",
                quelvarShownMethodName(holder->methodName, &method),
                quelvarShownRequestId(holder->requestId, &id));
            freeBlobHolderContent(&holder->blob);
            continue;
        }
        if (std::strcmp(holder->requestId, requestId) != 0) {
            CONN_LOG(conn, QUELVAR_LOG_WARN, "Skipped an answer with requestId '%s' while waiting for '%s'",
                     quelvarShownRequestId(holder->requestId, &id), requestId);
            freeBlobHolderContent(&holder->blob);
            continue;
        }
        return true;
    }
}

// Never throws: a dump that cannot be built is left out. The request id and method name came from
// the network and are shown only as far as they are what they claim to be.
void traceResponse(Conn *conn, const SocketDataHolder *h, const char *methodName) {
    if (!CONN_TRACE_ON(conn)) return;
    char *readable = nullptr;
    if (std::strcmp(methodName, QUELVAR_METHOD_CONNECT) == 0) {
        readable = static_cast<char *>(std::malloc(h->blob.dataLen + 1));
        if (readable != nullptr) {
            std::memset(readable, '*', h->blob.dataLen);
            readable[h->blob.dataLen] = '\0';
        }
    } else {
        size_t shown = h->blob.dataLen < 100 ? h->blob.dataLen : 100;
        readable = toReadableDump(h->blob.data, shown);
    }
    QuelvarShownText id, method;
    CONN_TRACE(conn,
               "Received response msgLen=%u type=%c version=%c requestId=%s methodName=%s dateLen=%u "
               "data='%.100s ...'",
               static_cast<unsigned>(h->msgLen), h->type != 0 ? h->type : ' ',
               h->version != 0 ? h->version : ' ', quelvarShownRequestId(h->requestId, &id),
               quelvarShownMethodName(h->methodName, &method), static_cast<unsigned>(h->blob.dataLen),
               readable != nullptr ? readable : "");
    std::free(readable);
}

// The parts of one request's payload, written in order; most requests have one, a publish has
// the encoded unit head and the caller's content (which is sent from where it is).
struct Payload {
    struct iovec parts[2];
    int count = 0;
    size_t size = 0;

    void add(const char *data, size_t len) {
        if (len == 0) return;
        parts[count].iov_base = const_cast<char *>(data);
        parts[count].iov_len = len;
        ++count;
        size += len;
    }
    // The payload in one piece, for hooks and dumps that need it so; appended to out.
    void flattenInto(std::string *out) const {
        for (int i = 0; i < count; ++i)
            out->append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
    }
};

// The socket a request goes to: UDP for a oneway call when configured and the message fits one
// datagram, else TCP.
int chooseSocket(Conn *conn, bool *udp, size_t rawLen, const char *methodName) {
    const int fd = loadFd(&conn->socketToQuelvar);
    const int udpFd = loadFd(&conn->socketToQuelvarUdp);
    if (!*udp || udpFd < 0) {
        *udp = false;
        return fd;
    }
    if (rawLen <= QUELVAR_MAX_UDP_MSG_LEN) return udpFd;
    // The broker takes at most one datagram of this size; a bigger oneway message goes over TCP
    // instead of failing the send and closing the connection.
    CONN_LOG(conn, QUELVAR_LOG_INFO, "Message of %lu bytes is too big for UDP, sending '%s' over TCP",
             static_cast<unsigned long>(rawLen), methodName);
    *udp = false;
    return fd;
}

// Writes all of iov to the connection's socket fd through its channel, in one system call as
// long as the socket takes it.
ssize_t writevThroughChannel(Conn *conn, int fd, const struct iovec *iov, int iovcnt) {
    std::shared_ptr<Channel> channel = channelFor(conn, fd);
    ChannelUse use(channel.get());
    if (use.fd() < 0) return -1;
    return qvengine::writeAll(use.fd(), iov, iovcnt);
}

// The request on the socket: header and payload as they are (no copy of the payload) when the
// write function is the connection's or its owner's own; else flattened for the installed one.
ssize_t writeRequest(Conn *conn, int fd, const std::string &header, const Payload &payload) {
    struct iovec iov[3];
    iov[0].iov_base = const_cast<char *>(header.data());
    iov[0].iov_len = header.size();
    for (int i = 0; i < payload.count; ++i) iov[i + 1] = payload.parts[i];
    const int iovcnt = payload.count + 1;
    const size_t total = header.size() + payload.size;
    ConnState *st = stateOf(conn);
    QuelvarWriteToSocketFunc write = conn->writeToSocket.writeToSocketFuncP;
    if (write == writenPlain) {
        CONN_TRACE(conn, "writenPlain(%u)", static_cast<unsigned>(total));
        return writevThroughChannel(conn, fd, iov, iovcnt);
    }
    if (st->ownerWriteV != nullptr && write == st->ownerWrite)
        return st->ownerWriteV(conn->writeToSocket.userP, fd, iov, iovcnt);
    std::string flat(header);
    payload.flattenInto(&flat);
    return write(conn->writeToSocket.userP, fd, flat.data(), flat.size());
}

// The pre-send hook of an application: it gets a private copy of the payload, may swap it, and
// the request is encoded from what it returns (the owner's own hook needs neither).
MsgRequestInfo *runForeignPreSendHook(Conn *conn, MsgRequestInfo *info, const Payload &payload,
                                      std::string *chosenPayload, QuelvarException *exception) {
    std::string flat;
    payload.flattenInto(&flat);
    if (blobcpyAlloc(&info->blob, flat.data(), flat.size()) == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for request payload of %lu bytes",
                 __FILE__, __LINE__, static_cast<unsigned long>(payload.size));
        return nullptr;
    }
    char *copy = info->blob.data;
    MsgRequestInfo *sendInfo = conn->preSendEvent(info, exception);
    char *chosen = sendInfo != nullptr ? sendInfo->blob.data : nullptr;
    if (hasError(exception) || sendInfo == nullptr) {
        if (chosen != copy) std::free(chosen);
        std::free(copy);
        return nullptr;
    }
    if (chosen != copy) std::free(copy);
    chosenPayload->assign(sendInfo->blob.data != nullptr ? sendInfo->blob.data : "", sendInfo->blob.dataLen);
    std::free(sendInfo->blob.data);
    sendInfo->blob.data = nullptr;
    sendInfo->blob.dataLen = 0;
    return sendInfo;
}

// Runs the pre-send hook (if any) and returns the record to send from, or null with the
// exception filled. payload may be replaced by what a foreign hook chose (kept in *chosen).
MsgRequestInfo *runPreSendHook(Conn *conn, MsgRequestInfo *info, Payload *payload, std::string *chosen,
                               QuelvarException *exception) {
    if (conn->preSendEvent == nullptr) return info;
    info->xa = conn->preSendEvent_userP;
    MsgRequestInfo *sendInfo;
    if (conn->preSendEvent == stateOf(conn)->ownerPreSend) {
        sendInfo = conn->preSendEvent(info, exception);
    } else {
        sendInfo = runForeignPreSendHook(conn, info, *payload, chosen, exception);
        if (sendInfo != nullptr) {
            payload->count = 0;
            payload->size = 0;
            payload->add(chosen->data(), chosen->size());
        }
    }
    if (sendInfo == nullptr || hasError(exception)) {
        if (!hasError(exception))
            setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                     "[%s:%d] ERROR: returning requestInfo 0 without exception is not supported, please "
                     "correct "
                     "your preSendEvent() function.",
                     __FILE__, __LINE__);
        return nullptr;
    }
    // Prepared for the post-send hook before the write: once the message is out, the answer may
    // be handed over to this record at any moment, and clearing it then would lose it.
    sendInfo->responseType = 0;
    sendInfo->rollback = false;
    return sendInfo;
}

// The checks every request passes before it takes an id.
bool checkSendable(Conn *conn, const char *methodName, QuelvarException *exception) {
    if (!isConnectedImpl(conn)) {
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%s:%d] No connection to quelvar", __FILE__,
                 __LINE__);
        CONN_TRACE(conn, "%s", exception->message);
        return false;
    }
    if (std::strcmp(methodName, QUELVAR_METHOD_CONNECT) != 0 && conn->secretSessionId[0] == '\0') {
        setError(exception, QUELVAR_ERR_NOT_CONNECTED, "[%s:%d] Please call connect() before invoking '%s'",
                 __FILE__, __LINE__, methodName);
        CONN_TRACE(conn, "%s", exception->message);
        return false;
    }
    return true;
}

// The answer through the post-send hook, which waits for it (the owner reads the socket).
bool answerFromHook(Conn *conn, MsgRequestInfo *sendInfo, const char *methodName,
                    SocketDataHolder *responseHolder, QuelvarException *exception) {
    MsgRequestInfo *answered = conn->postSendEvent(sendInfo, exception);
    if (hasError(exception)) {
        CONN_TRACE(conn, "%s", exception->message);
        if (answered != nullptr) freeBlobHolderContent(&answered->blob);
        return false;
    }
    if (answered == nullptr ||
        (answered->responseType != MSG_TYPE_RESPONSE && answered->responseType != MSG_TYPE_EXCEPTION)) {
        std::printf(
            "[%s:%d] postSendEvent() returned no response for '%s' requestId=%s, this is not supported\n",
            __FILE__, __LINE__, methodName, sendInfo->requestIdStr);
        setError(
            exception, QUELVAR_ERR_INTERNAL,
            "[%s:%d] ERROR: postSendEvent() returned no response without exception for '%s' requestId=%s",
            __FILE__, __LINE__, methodName, sendInfo->requestIdStr);
        if (answered != nullptr) freeBlobHolderContent(&answered->blob);
        return false;
    }
    responseHolder->type = answered->responseType;
    responseHolder->version = QUELVAR_SOCKET_VERSION;
    strncpy0(responseHolder->requestId, answered->requestIdStr, sizeof(responseHolder->requestId));
    strncpy0(responseHolder->methodName, methodName, sizeof(responseHolder->methodName));
    if (answered->responseType == MSG_TYPE_EXCEPTION) {
        convertToQuelvarException(&answered->blob, exception, isDebug(conn));
        freeBlobHolderContent(&answered->blob);
        return false;
    }
    responseHolder->blob = answered->blob;
    answered->blob.data = nullptr;
    answered->blob.dataLen = 0;
    CONN_TRACE(conn, "requestId '%s' returns dataLen=%d", responseHolder->requestId,
               static_cast<int>(responseHolder->blob.dataLen));
    return true;
}

// The answer read from the socket by this thread, matched by request id and bounded by the
// response time-out (awaitAnswer).
bool answerFromSocket(Conn *conn, const char *requestId, const char *methodName,
                      SocketDataHolder *responseHolder, QuelvarException *exception) {
    if (!awaitAnswer(conn, requestId, methodName, responseHolder, exception)) return false;
    if (responseHolder->type == MSG_TYPE_EXCEPTION) {
        convertToQuelvarException(&responseHolder->blob, exception, isDebug(conn));
        freeBlobHolderContent(&responseHolder->blob);
        CONN_TRACE(conn, "Re-throw exception from response errorCode=%s message=%s", exception->errorCode,
                   exception->message);
        return false;
    }
    traceResponse(conn, responseHolder, methodName);
    return true;
}

// One request: checks, id, pre-send hook, one write of header and payload, then the answer
// through the post-send hook or read from the socket.
bool sendPayload(Conn *conn, const char *methodName, QUELVAR_MSG_TYPE msgType, Payload payload,
                 SocketDataHolder *responseHolder, QuelvarException *exception, bool udp) {
    MsgRequestInfo info;
    std::memset(&info, 0, sizeof(info));
    if (exception == nullptr) {
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception to sendData()", __FILE__,
                 __LINE__);
        return false;
    }
    initializeQuelvarException(exception);
    if (responseHolder != nullptr) std::memset(responseHolder, 0, sizeof(*responseHolder));
    if (!checkSendable(conn, methodName, exception)) return false;
    if (!fitsMessage(conn, methodName, payload.size, exception)) return false;

    long previousId = 0;
    long requestId = takeRequestId(conn, &previousId);
    CONN_TRACE(conn, "sendData(udp=%s) requestId '%ld' increment to '%ld', dataLen=%d",
               udp ? "true" : "false", previousId, requestId, static_cast<int>(payload.size));
    std::snprintf(info.requestIdStr, sizeof(info.requestIdStr), "%-ld", requestId);
    info.methodName = methodName;

    std::string chosen;
    MsgRequestInfo *sendInfo = runPreSendHook(conn, &info, &payload, &chosen, exception);
    if (sendInfo == nullptr) return false;

    // Only the header is built here; the payload goes out from where it is. The DUMP level prints
    // the whole message as encodeSocketMessage shows it.
    std::string header;
    bool encoded;
    if (isDebug(conn)) {
        std::string flat;
        payload.flattenInto(&flat);
        size_t rawLen = 0;
        char *raw = encodeSocketMessage(msgType, info.requestIdStr, methodName, conn->secretSessionId,
                                        flat.data(), flat.size(), true, &rawLen);
        encoded = raw != nullptr;
        if (encoded) header.assign(raw, rawLen - flat.size());
        std::free(raw);
    } else {
        encoded = qvengine::encodeFrameHeader(msgType, info.requestIdStr, methodName, conn->secretSessionId,
                                              payload.size, &header);
    }
    if (!encoded) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to encode '%s' of %lu bytes",
                 __FILE__, __LINE__, methodName, static_cast<unsigned long>(payload.size));
        rollbackHook(conn, sendInfo);
        return false;
    }

    const size_t rawLen = header.size() + payload.size;
    const int fd = chooseSocket(conn, &udp, rawLen, methodName);
    CONN_TRACE(conn, "Lowlevel writing data to socket ...");
    const ssize_t written = writeRequest(conn, fd, header, payload);
    if (written == -1) {
        lostConnection(conn, exception, __LINE__);
        rollbackHook(conn, sendInfo);
        return false;
    }
    if (written != static_cast<ssize_t>(rawLen)) {
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "Sent only %d bytes from %u", static_cast<int>(written),
                 static_cast<unsigned>(rawLen));
        setError(exception, QUELVAR_ERR_CONNECT, "[%s:%d] ERROR Sent only %ld bytes from %lu", __FILE__,
                 __LINE__, static_cast<long>(written), static_cast<unsigned long>(rawLen));
        rollbackHook(conn, sendInfo);
        return false;
    }
    CONN_TRACE(conn, "Lowlevel writing data to socket done.");
    if (qvl_isOneway(msgType, methodName) || responseHolder == nullptr) return true;
    if (conn->postSendEvent != nullptr)
        return answerFromHook(conn, sendInfo, methodName, responseHolder, exception);
    return answerFromSocket(conn, info.requestIdStr, methodName, responseHolder, exception);
}

bool sendData(Conn *conn, const char *methodName, QUELVAR_MSG_TYPE msgType, const char *data, size_t dataLen,
              SocketDataHolder *responseHolder, QuelvarException *exception, bool udp) {
    Payload payload;
    if (data != nullptr) payload.add(data, dataLen);
    return sendPayload(conn, methodName, msgType, payload, responseHolder, exception, udp);
}

bool checkArgs(Conn *conn, const char *methodName, bool checkIsConnected, QuelvarException *exception) {
    if (conn == nullptr) {
        StackTrace st;
        std::printf("[%s:%d] Please provide a valid QuelvarAccessUnparsed pointer to %s() %s\n", __FILE__,
                    __LINE__, methodName, st.str());
        return false;
    }
    if (exception == nullptr) {
        StackTrace st;
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception pointer to %s() %s",
                 __FILE__, __LINE__, methodName, st.str());
        return false;
    }
    if (checkIsConnected && !isConnectedImpl(conn)) {
        StackTrace st;
        setError(exception, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] Not connected to quelvar, %s() failed %s",
                 __FILE__, __LINE__, methodName, st.str());
        CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
        return false;
    }
    return true;
}

// The answer's payload as a terminated heap text; the payload is released.
char *takeText(SocketDataHolder *holder, QuelvarException *exception) {
    char *text = strFromBlobAlloc(holder->blob.data, holder->blob.dataLen);
    freeBlobHolderContent(&holder->blob);
    if (text == nullptr)
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for the answer", __FILE__,
                 __LINE__);
    return text;
}

// The answer's payload as message units; the payload is released. A payload that does not hold
// whole units (a content length running past its end) is a cut answer: never a result, and the
// connection ends as after a frame that contradicts its length.
MsgUnitArr *takeUnits(Conn *conn, SocketDataHolder *holder, QuelvarException *exception) {
    MsgUnitArr *units = quelvarParseMsgUnitArr(holder->blob.dataLen, holder->blob.data, exception);
    freeBlobHolderContent(&holder->blob);
    if (units == nullptr && std::strcmp(exception->errorCode, QUELVAR_ERR_RESPONSE) == 0)
        lostFrameBoundary(conn, exception, __LINE__);
    return units;
}

QosArr *takeQosArr(Conn *conn, SocketDataHolder *holder, QuelvarException *exception) {
    QosArr *qos = quelvarParseQosArr(holder->blob.dataLen, holder->blob.data, exception);
    freeBlobHolderContent(&holder->blob);
    if (qos == nullptr && std::strcmp(exception->errorCode, QUELVAR_ERR_RESPONSE) == 0)
        lostFrameBoundary(conn, exception, __LINE__);
    return qos;
}

// ---- Session calls ----

char *connectImpl(Conn *conn, const char *qos, QuelvarException *exception) {
    if (conn == nullptr) return nullptr;
    if (exception == nullptr) {
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception pointer to connect()",
                 __FILE__, __LINE__);
        return nullptr;
    }
    if (qos == nullptr) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                 "[%s:%d] Please provide valid arguments to quelvarConnect()", __FILE__, __LINE__);
        CONN_TRACE(conn, "%s", exception->message);
        return nullptr;
    }
    if (!conn->initConnection(conn, exception)) return nullptr;

    try {
        std::string loginQos(qos);
        while (!loginQos.empty() && std::isspace(static_cast<unsigned char>(loginQos.back())))
            loginQos.pop_back();
        static const char closingTag[] = "</qos>";
        const size_t closingLen = sizeof(closingTag) - 1;
        if (loginQos.size() >= closingLen &&
            loginQos.compare(loginQos.size() - closingLen, closingLen, closingTag) == 0) {
            char utc[64];
            getCurrentLocalIsoTimestampStr(utc, sizeof(utc));
            loginQos.resize(loginQos.size() - closingLen);
            loginQos += "<clientProperty name='__UTC'>";
            loginQos += utc;
            loginQos += "</clientProperty></qos>";
        }

        SocketDataHolder holder;
        if (!sendData(conn, QUELVAR_METHOD_CONNECT, MSG_TYPE_INVOKE, loginQos.data(), loginQos.size(),
                      &holder, exception, false))
            return nullptr;
        char *answer = takeText(&holder, exception);
        if (answer == nullptr) return nullptr;

        conn->secretSessionId[0] = '\0';
        const char *start = std::strstr(answer, QUELVAR_SECRET_SESSION_ID_MARKER);
        if (start != nullptr) {
            start += std::strlen(QUELVAR_SECRET_SESSION_ID_MARKER);
            const char *end = std::strchr(start, '\'');
            if (end != nullptr) {
                size_t len = static_cast<size_t>(end - start);
                if (len >= MAX_SECRETSESSIONID_LEN - 1) {
                    setError(
                        exception, QUELVAR_ERR_RESPONSE,
                        "[%s:%d] ERROR Received too long secret sessionId with len=%d, please change setting "
                        "MAX_SECRETSESSIONID_LEN",
                        __FILE__, __LINE__, static_cast<int>(len + 1));
                    CONN_TRACE(conn, "%s", exception->message);
                }
                // A cut id would be a wrong credential: an id that does not fit leaves the
                // connection not logged in.
                if (len < MAX_SECRETSESSIONID_LEN) {
                    std::memcpy(conn->secretSessionId, start, len);
                    conn->secretSessionId[len] = '\0';
                }
            }
        }
        CONN_TRACE(conn, "Got response for connect(secretSessionId=%s)",
                   masked(std::strlen(conn->secretSessionId)).c_str());
        return answer;
    } catch (const std::bad_alloc &) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for the connect QoS", __FILE__,
                 __LINE__);
        return nullptr;
    }
}

bool disconnectImpl(Conn *conn, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "disconnect", true, exception)) return false;
    SocketDataHolder holder;
    if (!sendData(conn, QUELVAR_METHOD_DISCONNECT, MSG_TYPE_INVOKE, qos,
                  qos != nullptr ? std::strlen(qos) : 0, &holder, exception, false))
        return false;
    freeBlobHolderContent(&holder.blob);
    shutdownImpl(conn);
    conn->secretSessionId[0] = '\0';
    return true;
}

char *pingImpl(Conn *conn, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "ping", true, exception)) return nullptr;
    SocketDataHolder holder;
    if (!sendData(conn, QUELVAR_METHOD_PING, MSG_TYPE_INVOKE, qos, qos != nullptr ? std::strlen(qos) : 0,
                  &holder, exception, false))
        return nullptr;
    char *answer = takeText(&holder, exception);
    if (answer != nullptr) CONN_TRACE(conn, "Got response for ping '%s'", answer);
    return answer;
}

// ---- Message operations ----

bool checkUnit(const void *unit, const char *fnName, QuelvarException *exception) {
    if (unit != nullptr) return true;
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC, "[%s:%d] Please provide valid arguments to %s()",
             __FILE__, __LINE__, fnName);
    return false;
}

// An array that counts units but holds none is refused like a missing one.
bool checkUnitArr(const MsgUnitArr *arr, const char *fnName, QuelvarException *exception) {
    const bool hollow = arr != nullptr && arr->len > 0 && arr->msgUnitArr == nullptr;
    return checkUnit(hollow ? nullptr : arr, fnName, exception);
}

// The head of one encoded unit (QoS, key and content length, each with its terminator); the
// content follows it on the wire from where the caller keeps it.
void encodeUnitHead(MsgUnit *unit, std::string *head) {
    if (unit->content == nullptr) unit->contentLen = 0;
    char lenText[24];
    const int n = std::snprintf(lenText, sizeof lenText, "%lu", static_cast<unsigned long>(unit->contentLen));
    head->assign(unit->qos != nullptr ? unit->qos : "");
    head->push_back('\0');
    head->append(unit->key != nullptr ? unit->key : "");
    head->push_back('\0');
    head->append(lenText, static_cast<size_t>(n) + 1);
}

char *publishImpl(Conn *conn, MsgUnit *msgUnit, QuelvarException *exception) {
    if (!checkArgs(conn, "publish", true, exception)) return nullptr;
    if (!checkUnit(msgUnit, "quelvarPublish", exception)) return nullptr;
    msgUnit->responseQos = nullptr;
    if (!fitsMessage(conn, QUELVAR_METHOD_PUBLISH, quelvarEncodedUnitSize(msgUnit), exception))
        return nullptr;
    SocketDataHolder holder;
    bool ok;
    if (isDebug(conn)) {  // the encoder's own dump of the unit
        BlobHolder blob = encodeMsgUnit(msgUnit, true);
        if (blob.data == nullptr) {
            setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to encode the message",
                     __FILE__, __LINE__);
            return nullptr;
        }
        ok = sendData(conn, QUELVAR_METHOD_PUBLISH, MSG_TYPE_INVOKE, blob.data, blob.dataLen, &holder,
                      exception, false);
        freeBlobHolderContent(&blob);
    } else {
        // The content is not copied: it goes to the socket from the caller's unit.
        std::string head;
        encodeUnitHead(msgUnit, &head);
        Payload payload;
        payload.add(head.data(), head.size());
        payload.add(msgUnit->content, msgUnit->contentLen);
        ok = sendPayload(conn, QUELVAR_METHOD_PUBLISH, MSG_TYPE_INVOKE, payload, &holder, exception, false);
    }
    if (!ok) return nullptr;
    return takeText(&holder, exception);
}

void clearResponseQos(MsgUnitArr *arr) {
    if (arr->msgUnitArr == nullptr) return;
    for (size_t i = 0; i < arr->len; i++) arr->msgUnitArr[i].responseQos = nullptr;
}

// An array of units in one payload; an array without units is an empty payload.
bool encodeArr(Conn *conn, const char *methodName, MsgUnitArr *arr, BlobHolder *blob,
               QuelvarException *exception) {
    clearResponseQos(arr);
    if (!fitsMessage(conn, methodName, quelvarEncodedUnitArrSize(arr), exception)) return false;
    *blob = encodeMsgUnitArr(arr, isDebug(conn));
    if (arr->len > 0 && blob->data == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to encode %lu messages", __FILE__,
                 __LINE__, static_cast<unsigned long>(arr->len));
        return false;
    }
    return true;
}

QosArr *publishArrImpl(Conn *conn, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    if (!checkArgs(conn, "publishArr", true, exception)) return nullptr;
    if (!checkUnitArr(msgUnitArr, "quelvarPublishArr", exception)) return nullptr;
    BlobHolder blob;
    if (!encodeArr(conn, QUELVAR_METHOD_PUBLISH, msgUnitArr, &blob, exception)) return nullptr;
    SocketDataHolder holder;
    bool ok = sendData(conn, QUELVAR_METHOD_PUBLISH, MSG_TYPE_INVOKE, blob.data, blob.dataLen, &holder,
                       exception, false);
    freeBlobHolderContent(&blob);
    if (!ok) return nullptr;
    return takeQosArr(conn, &holder, exception);
}

void publishOnewayImpl(Conn *conn, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    if (!checkArgs(conn, "publishOneway", true, exception)) return;
    if (!checkUnitArr(msgUnitArr, "quelvarPublishOneway", exception)) return;
    BlobHolder blob;
    if (!encodeArr(conn, QUELVAR_METHOD_PUBLISH_ONEWAY, msgUnitArr, &blob, exception)) return;
    SocketDataHolder holder;
    bool ok = sendData(conn, QUELVAR_METHOD_PUBLISH_ONEWAY, MSG_TYPE_INVOKE, blob.data, blob.dataLen, &holder,
                       exception, conn->useUdpForOneway);
    freeBlobHolderContent(&blob);
    if (ok) freeBlobHolderContent(&holder.blob);
}

// The payload of the key based calls: QoS, 0x00, key, 0x00 (a NULL QoS is the empty text).
bool keyQosCall(Conn *conn, const char *method, const char *fnName, const char *key, const char *qos,
                SocketDataHolder *holder, QuelvarException *exception) {
    if (key == nullptr) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC, "[%s:%d] Please provide valid arguments to %s()",
                 __FILE__, __LINE__, fnName);
        CONN_TRACE(conn, "%s", exception->message);
        return false;
    }
    if (qos == nullptr) qos = "";
    size_t qosLen = std::strlen(qos);
    size_t keyLen = std::strlen(key);
    size_t len = qosLen + keyLen + 2;
    char *payload = static_cast<char *>(std::malloc(len));
    if (payload == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for %s()", __FILE__, __LINE__,
                 fnName);
        return false;
    }
    std::memcpy(payload, qos, qosLen + 1);
    std::memcpy(payload + qosLen + 1, key, keyLen + 1);
    bool ok = sendData(conn, method, MSG_TYPE_INVOKE, payload, len, holder, exception, false);
    std::free(payload);
    return ok;
}

char *subscribeImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "subscribe", true, exception)) return nullptr;
    SocketDataHolder holder;
    if (!keyQosCall(conn, QUELVAR_METHOD_SUBSCRIBE, "quelvarSubscribe", key, qos, &holder, exception))
        return nullptr;
    char *answer = takeText(&holder, exception);
    if (answer != nullptr) CONN_TRACE(conn, "Got response for subscribe(): %s", answer);
    return answer;
}

QosArr *qosArrCall(Conn *conn, const char *method, const char *fnName, const char *traceFmt, const char *key,
                   const char *qos, QuelvarException *exception) {
    SocketDataHolder holder;
    if (!keyQosCall(conn, method, fnName, key, qos, &holder, exception)) return nullptr;
    QosArr *result = takeQosArr(conn, &holder, exception);
    if (result == nullptr) return nullptr;
    if (CONN_TRACE_ON(conn)) {
        for (size_t i = 0; i < result->len; i++)
            CONN_LOG(conn, QUELVAR_LOG_TRACE, traceFmt,
                     result->qosArr[i] != nullptr ? result->qosArr[i] : "");
    }
    return result;
}

QosArr *unSubscribeImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "unSubscribe", true, exception)) return nullptr;
    return qosArrCall(conn, QUELVAR_METHOD_UNSUBSCRIBE, "quelvarUnSubscribe",
                      "Got response for unSubscribe(): %s", key, qos, exception);
}

QosArr *eraseImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "erase", true, exception)) return nullptr;
    return qosArrCall(conn, QUELVAR_METHOD_ERASE, "quelvarErase", "Got response for erase(): %s", key, qos,
                      exception);
}

// get makes no connection test of its own: a closed connection is reported by the exchange.
MsgUnitArr *getImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "get", false, exception)) return nullptr;
    SocketDataHolder holder;
    if (!keyQosCall(conn, QUELVAR_METHOD_GET, "quelvarGet", key, qos, &holder, exception)) return nullptr;
    MsgUnitArr *result = takeUnits(conn, &holder, exception);
    if (result == nullptr) return nullptr;
    CONN_TRACE(conn, "Returned %u messages for get()", static_cast<unsigned>(result->len));
    return result;
}

char usageBuffer[2048];

}  // namespace

namespace qvengine {

void attachOwner(QuelvarConnectionUnparsed *conn, QuelvarConnectionUnparsedPreSendEvent ownPreSend,
                 QuelvarWriteToSocketFunc ownWrite, VectorWriteFunc ownWriteV) {
    ConnState *st = stateOf(conn);
    st->ownerPreSend = ownPreSend;
    st->ownerWrite = ownWrite;
    st->ownerWriteV = ownWriteV;
}

}  // namespace qvengine

extern "C" QuelvarConnectionUnparsed *getQuelvarConnectionUnparsed(int argc, const char *const *argv) {
    ConnState *st = new (std::nothrow) ConnState();
    if (st == nullptr) return nullptr;
    Conn *conn = &st->pub;
    std::memset(conn, 0, sizeof(*conn));
    conn->argc = argc;
    conn->argv = argv;
    conn->props = createProperties(argc, const_cast<const char **>(argv));
    if (conn->props == nullptr) {
        delete st;
        return nullptr;
    }
    conn->socketToQuelvar = -1;
    conn->socketToQuelvarUdp = -1;
    conn->requestId = 0;
    conn->secretSessionId[0] = '\0';
    conn->isInitialized = false;
    conn->initConnection = initConnectionImpl;
    conn->initQueue = initQueueImpl;
    conn->connect = connectImpl;
    conn->disconnect = disconnectImpl;
    conn->publish = publishImpl;
    conn->publishArr = publishArrImpl;
    conn->publishOneway = publishOnewayImpl;
    conn->subscribe = subscribeImpl;
    conn->unSubscribe = unSubscribeImpl;
    conn->erase = eraseImpl;
    conn->get = getImpl;
    conn->ping = pingImpl;
    conn->isConnected = isConnectedImpl;
    conn->shutdown = shutdownImpl;
    conn->logLevel = parseLogLevel(conn->props->getString(conn->props, "logLevel", "WARN"));
    conn->log = quelvarDefaultLogging;
    conn->logUserP = nullptr;
    conn->useUdpForOneway = false;
    conn->writeToSocket.writeToSocketFuncP = nullptr;
    conn->writeToSocket.userP = conn;
    conn->readFromSocket.readFromSocketFuncP = nullptr;
    conn->readFromSocket.userP = conn;
    conn->readFromSocket.numReadFuncP = nullptr;
    conn->readFromSocket.numReadUserP = nullptr;
    conn->maxMessageSize = quelvarMaxMessageSize(conn->props);
    conn->responseTimeout =
        conn->props->getLong(conn->props, "dispatch/connection/plugin/socket/responseTimeout",
                             conn->props->getLong(conn->props, "plugin/socket/responseTimeout", 0));
    return conn;
}

extern "C" void freeQuelvarConnectionUnparsed(QuelvarConnectionUnparsed **connP) {
    if (connP == nullptr || *connP == nullptr) return;
    Conn *conn = *connP;
    CONN_TRACE(conn, "freeQuelvarConnectionUnparsed 0x%lx",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)));
    freeProperties(conn->props);
    conn->props = nullptr;
    releaseZlib(conn);
    shutdownImpl(conn);
    delete stateOf(conn);
    *connP = nullptr;
}

extern "C" const char *quelvarConnectionUnparsedUsage(void) {
    std::snprintf(
        usageBuffer, sizeof(usageBuffer),
        "\n   -dispatch/connection/plugin/socket/hostname [localhost]"
        "\n                       Where to find quelvar."
        "\n   -dispatch/connection/plugin/socket/port [7607]"
        "\n                       The port where quelvar listens."
        "\n   -dispatch/connection/plugin/socket/localHostname [NULL]"
        "\n                       Force the local IP, useful on multi homed computers."
        "\n   -dispatch/connection/plugin/socket/localPort [0]"
        "\n                       Force the local port, useful to tunnel firewalls."
        "\n   -dispatch/connection/plugin/socket/compress/type []"
        "\n                       No compression support. Try recompiling with with '-DQUELVAR_ZLIB=1'."
        "\n   -dispatch/connection/plugin/socket/useUdpForOneway [false]"
        "\n                       Use UDP for publishOneway() calls."
        "\n   -dispatch/connection/plugin/socket/maxMessageSize [1000000000]"
        "\n                       The largest message sent or received, in bytes."
        "\n   -dispatch/connection/plugin/socket/responseTimeout [0]"
        "\n                       Millis a call waits for its answer, 0 is forever.");
    return usageBuffer;
}
