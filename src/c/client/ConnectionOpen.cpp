// SPDX-License-Identifier: Apache-2.0
/*
 * ConnectionOpen.cpp: opening and closing the blocking connection's sockets (TCP, UDP, TLS,
 * compression) and its plain read and write functions.
 */
#include "client/ConnectionInternal.h"

#include "QuelvarConnectionUnparsed.h"

#include "engine/Channel.h"
#include "client/ConnectionLink.h"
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

#include <algorithm>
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

#include "engine/Resolver.h"
#include "engine/ServerList.h"

namespace qvconn {

// Opened sockets become channels at once, so that every later use is counted and the close
// waits for it. False (and the socket closed) when memory runs out.
bool adoptSocket(Conn *conn, int fd, bool udp) {
    std::shared_ptr<Channel> channel = Channel::adopt(fd);
    if (channel == nullptr) {
        closeSocket(fd);
        return false;
    }
    ConnState *st = stateOf(conn);
    if (!udp && st->decoder != nullptr) st->decoder->clear();  // nothing of an old stream is left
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
ssize_t readnBefore(ConnState *st, const Channel &channel, int fd, char *ptr, size_t nbytes,
                    QuelvarNumReadFunc fpNumRead, void *userP2) {
    const bool progress = fpNumRead != nullptr && nbytes > MSG_LEN_FIELD_LEN;
    if (progress) fpNumRead(userP2, 0, nbytes);
    size_t have = 0;
    while (have < nbytes) {
        const int left = millisUntil(st->readDeadline);
        if (left == 0) {
            st->readTimedOut = true;
            break;
        }
        // Bounded down to the system call, also inside a TLS record that has come only in part.
        const ssize_t n = qvengine::receive(channel, fd, ptr + have, nbytes - have, left);
        if (n < 0 && errno == ETIMEDOUT) continue;  // the loop measures what is left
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
    if (st->readBounded) return readnBefore(st, *channel, use.fd(), ptr, nbytes, fpNumRead, userP2);
    return readn(use.fd(), ptr, nbytes, fpNumRead, userP2);
}

// Reads the next message through the read buffer, with the results of quelvarParseSocketData:
// true with a message (or with the exception of a whole message that cannot be used), false at
// the end of the stream (with the exception when it cut a message) or when the read deadline
// passed (readTimedOut). Waits without a poll unless the read is bounded.
bool readBufferedFrame(Conn *conn, SocketDataHolder *holder, QuelvarException *exception) {
    constexpr size_t kReadAhead = 16 * 1024;
    ConnState *st = stateOf(conn);
    std::shared_ptr<Channel> channel = channelFor(conn, loadFd(&conn->socketToQuelvar));
    ChannelUse use(channel.get());
    try {
        if (st->decoder == nullptr) st->decoder.reset(new qvengine::FrameDecoder(conn->maxMessageSize));
        qvengine::FrameDecoder &decoder = *st->decoder;
        for (;;) {
            const qvengine::FrameDecoder::Result r = decoder.next(holder, exception, isDebug(conn));
            if (r == qvengine::FrameDecoder::Result::Frame || r == qvengine::FrameDecoder::Result::Malformed)
                return true;
            if (r == qvengine::FrameDecoder::Result::Lost) return false;
            ssize_t n = 0;
            if (use.fd() >= 0) {
                int timeout = -1;
                if (st->readBounded) {
                    timeout = millisUntil(st->readDeadline);
                    if (timeout == 0) {
                        st->readTimedOut = true;
                        // Part of a message waits in the buffer: the answer stopped in the middle.
                        st->readSinceBound += decoder.buffered();
                        return false;
                    }
                }
                size_t room = 0;
                char *to = decoder.reserve(std::max(decoder.missing(), kReadAhead), &room);
                n = qvengine::receive(*channel, use.fd(), to, room, timeout);
                if (n < 0 && errno == ETIMEDOUT) continue;  // the loop notes the time-out
                if (n > 0) {
                    decoder.commit(static_cast<size_t>(n));
                    if (st->readBounded) st->readSinceBound += static_cast<size_t>(n);
                    continue;
                }
            }
            decoder.finish(exception, isDebug(conn));
            decoder.clear();
            return false;
        }
    } catch (const std::bad_alloc &) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the read buffer", __FILE__,
                 __LINE__);
        return false;
    }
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

bool failOpen(Conn *conn) {
    closeFd(conn, false);
    closeFd(conn, true);
    return false;
}

// The local address to bind to, of the broker address's family: the localHostname setting (the
// first of its addresses in that family), else the wildcard; the localPort setting, else any.
void localAddressFor(Conn *conn, int family, const char *localHostName, int localPort, long connectTimeout,
                     struct sockaddr_storage *out, socklen_t *outLen) {
    std::memset(out, 0, sizeof(*out));
    out->ss_family = static_cast<sa_family_t>(family);
    *outLen = family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (localHostName != nullptr && localHostName[0] != '\0') {
        CONN_TRACE(conn, "Local hostname lookup of '%s'", localHostName);
        std::vector<qvengine::ResolvedAddress> found;
        std::string reason;
        if (qvengine::resolveHost(localHostName, 0, connectTimeout, &found, &reason) ==
            qvengine::Resolution::Found) {
            for (const qvengine::ResolvedAddress &a : found) {
                if (a.family() != family) continue;
                std::memcpy(out, &a.addr, a.len);
                *outLen = a.len;
                break;
            }
        }
    }
    const uint16_t port = localPort > 0 && localPort <= 65535 ? htons(static_cast<uint16_t>(localPort)) : 0;
    if (family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(out)->sin6_port = port;
    else
        reinterpret_cast<struct sockaddr_in *>(out)->sin_port = port;
}

// The broker's name, in the settings' words, for the error messages.
void setLookupError(Conn *conn, const BrokerTarget &target, qvengine::Resolution what,
                    const std::string &reason, QuelvarException *exception) {
    setError(
        exception, QUELVAR_ERR_NO_CONNECTION,
        "[%.100s:%d] Connecting to quelvar failed, can't determine hostname '%s' "
        "(-dispatch/connection/plugin/socket/hostname %s -dispatch/connection/plugin/socket/port %.10s): "
        "%s%s",
        __FILE__, __LINE__, target.host.c_str(), target.host.c_str(), target.portText.c_str(), reason.c_str(),
        what == qvengine::Resolution::NotFound ? "" : " (-dispatch/connection/plugin/socket/connectTimeout)");
    CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
}

// Opens the TCP connection to one broker: look-up bounded by connectTimeout, then each of its
// addresses in the resolver's order, with the local binding and a connect bounded by
// connectTimeout each. A failed opening leaves no half-open socket behind: a retry must neither
// leak a descriptor nor report a connection that is not there. Returns the descriptor or -1.
int openTcp(Conn *conn, const BrokerTarget &target, long connectTimeout,
            qvengine::ResolvedAddress *serverAddr, QuelvarException *exception) {
    Properties *props = conn->props;
    std::vector<qvengine::ResolvedAddress> addresses;
    std::string reason;
    const char *host = target.host.c_str();
    const char *portText = target.portText.c_str();
    const qvengine::Resolution found =
        qvengine::resolveHost(target.host, target.port, connectTimeout, &addresses, &reason);
    if (found != qvengine::Resolution::Found) {
        setLookupError(conn, target, found, reason, exception);
        return -1;
    }
    if (addresses.size() == 1 && addresses[0].hostText() == target.host)
        CONN_LOG(conn, QUELVAR_LOG_INFO, "Server IP%s usage (without DNS lookup) of IP '%s'",
                 addresses[0].family() == AF_INET6 ? "6" : "4", host);
    else
        CONN_LOG(conn, QUELVAR_LOG_INFO, "Server DNS lookup of hostname '%s': %u address(es)", host,
                 static_cast<unsigned>(addresses.size()));

    const char *localHostName = connString(conn, "plugin/socket/localHostname",
                                           "dispatch/connection/plugin/socket/localHostname", nullptr);
    int localPort = props->getInt(props, "dispatch/connection/plugin/socket/localPort",
                                  props->getInt(props, "plugin/socket/localPort", 0));
    for (size_t i = 0; i < addresses.size(); ++i) {
        const qvengine::ResolvedAddress &address = addresses[i];
        const std::string shown = address.hostText();
        // Not inherited by programs the application starts.
        int tcp = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp < 0) {
            setError(
                exception, QUELVAR_ERR_CONFIGURATION,
                "[%.100s:%d] Connecting to quelvar (socket=-1) -dispatch/connection/plugin/socket/hostname "
                "%s -dispatch/connection/plugin/socket/port %.10s failed errno=%d",
                __FILE__, __LINE__, host, portText, errno);
            continue;
        }
        if (!adoptSocket(conn, tcp, false)) {
            setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the connection socket",
                     __FILE__, __LINE__);
            return -1;
        }
        if (localHostName != nullptr || localPort > 0) {
            struct sockaddr_storage local;
            socklen_t localLen = 0;
            localAddressFor(conn, address.family(), localHostName, localPort, connectTimeout, &local,
                            &localLen);
            if (::bind(tcp, reinterpret_cast<struct sockaddr *>(&local), localLen) == 0)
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
        // A host that silently drops the attempt would otherwise hold the caller for the kernel's
        // SYN retries (over two minutes).
        const int ret = qvengine::connectWithTimeout(
            tcp, reinterpret_cast<const struct sockaddr *>(&address.addr), address.len, connectTimeout);
        if (ret == 0) {
            *serverAddr = address;
            return tcp;
        }
        const int err = errno;
        char errText[256];
        qv_strerror(errText, sizeof(errText), err);
        const std::string at = shown == target.host ? std::string() : " (address " + shown + ")";
        setError(exception, QUELVAR_ERR_NO_CONNECTION,
                 "[%.100s:%d] Connecting to quelvar -dispatch/connection/plugin/socket/hostname %s "
                 "-dispatch/connection/plugin/socket/port %.10s failed, ret=%d, %s%s%s",
                 __FILE__, __LINE__, host, portText, ret, errText,
                 err == ETIMEDOUT ? " (-dispatch/connection/plugin/socket/connectTimeout)" : "", at.c_str());
        CONN_TRACE(conn, "%s", exception->message);
        failOpen(conn);
    }
    return -1;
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

// The UDP socket for oneway calls: bound to the TCP connection's own address and port (the broker
// must see the datagrams come from there) and connected to the broker.
bool openUdp(Conn *conn, int tcp, const qvengine::ResolvedAddress &serverAddr, const char *serverHostName,
             const char *portText, QuelvarException *exception) {
    CONN_LOG(
        conn, QUELVAR_LOG_INFO,
        "Using UDP connection for oneway calls, see -dispatch/connection/plugin/socket/useUdpForOneway true");
    int udp = ::socket(serverAddr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
    struct sockaddr_storage tcpLocal;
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
    qvengine::ResolvedAddress bound;
    std::memcpy(&bound.addr, &tcpLocal, sizeof(tcpLocal));
    bound.len = tcpLocalLen;
    const std::string boundText = bound.hostText();
    const char *boundHost = boundText.c_str();
    const int boundPort = ntohs(tcpLocal.ss_family == AF_INET6
                                    ? reinterpret_cast<const struct sockaddr_in6 *>(&tcpLocal)->sin6_port
                                    : reinterpret_cast<const struct sockaddr_in *>(&tcpLocal)->sin_port);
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
    int ret = ::connect(udp, reinterpret_cast<const struct sockaddr *>(&serverAddr.addr), serverAddr.len);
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
    std::vector<BrokerTarget> targets;
    if (!brokerTargets(conn, &targets, exception)) return false;

    const long connectTimeout = props->getLong(props, "dispatch/connection/plugin/socket/connectTimeout",
                                               props->getLong(props, "plugin/socket/connectTimeout", 10000));
    conn->useUdpForOneway =
        props->getBool(props, "dispatch/connection/plugin/socket/useUdpForOneway",
                       props->getBool(props, "plugin/socket/useUdpForOneway", conn->useUdpForOneway));
    for (const BrokerTarget &target : targets) {
        if (!target.tls || !conn->useUdpForOneway) continue;
        setError(exception, QUELVAR_ERR_CONFIGURATION,
                 "[%.100s:%d] -dispatch/connection/plugin/socket/useUdpForOneway cannot be used with "
                 "-dispatch/connection/plugin/socket/tls true: UDP datagrams would travel unencrypted",
                 __FILE__, __LINE__);
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "%s", exception->message);
        return false;
    }
    conn->secretSessionId[0] = '\0';

    // Each broker in turn; the first that accepts the TCP connection wins.
    qvengine::ResolvedAddress serverAddr;
    int tcp = -1;
    size_t attempt = 0;
    for (; attempt < targets.size(); ++attempt) {
        if (attempt > 0)
            CONN_LOG(conn, QUELVAR_LOG_INFO, "Trying the next broker of -dispatch/connection/servers: %s",
                     targets[attempt].text.c_str());
        tcp = openTcp(conn, targets[attempt], connectTimeout, &serverAddr, exception);
        if (tcp >= 0) break;
    }
    if (tcp < 0) return false;
    const BrokerTarget &target = targets[attempt];
    if (target.tls && !secureSocket(conn, tcp, target.host.c_str(), connectTimeout, exception)) return false;
    CONN_LOG(conn, QUELVAR_LOG_INFO, "Connected to quelvar at %s%s", target.text.c_str(),
             target.tls ? " over TLS" : "");

    if (!conn->useUdpForOneway) {
        conn->isInitialized = true;
        return true;
    }

    return openUdp(conn, tcp, serverAddr, target.host.c_str(), target.portText.c_str(), exception);
}

bool initQueueImpl(Conn *conn, struct QueuePropertiesStruct *, QuelvarException *exception) {
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
             "[%.100s:%d] Queue support is not compiled into the library, please recompile with "
             "'-DQUELVAR_PERSISTENT_QUEUE=1 and -DQUELVAR_PERSISTENT_QUEUE_TEST=1",
             __FILE__, __LINE__);
    if (conn != nullptr && exception != nullptr) CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
    return false;
}

}  // namespace qvconn
