// SPDX-License-Identifier: Apache-2.0
// TLS for the stand-in broker's client connections (OpenSSL): the server context, the handshake
// on a new connection, and the reads and writes that every connection goes through.
//
// One SSL session is shared by the connection's reader and by every thread that writes to it, so
// each SSL call holds Conn::sslMutex, the descriptor is non-blocking, and a thread that has to
// wait for the socket polls with the lock released.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <climits>
#include <cstring>

#include "BrokerImpl.h"

namespace qvbroker {

namespace {

constexpr int kHandshakeTimeoutMs = 10000;
constexpr int kStalledWriteMs = 30000;  // as the plain sockets' send time-out

// The thread's queued OpenSSL errors as one text (the queue is emptied).
std::string sslErrors() {
    std::string out;
    char line[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, line, sizeof line);
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out.empty() ? "no error text" : out;
}

int millisLeft(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for events or timeoutMs (-1: no limit) passes; false on time-out.
bool waitSocket(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n != 0;
    }
}

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with write(), and a peer that
// has gone would raise SIGPIPE and end the whole process.
int bioWrite(BIO *bio, const char *data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO *bio, char *buf, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int bioPuts(BIO *bio, const char *text) {
    return bioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// The descriptor is kept as the BIO's data; flushes are no-ops on a socket.
long bioCtrl(BIO *bio, int cmd, long num, void *ptr) {
    switch (cmd) {
        case BIO_C_SET_FD:
            BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(ptr))));
            BIO_set_init(bio, 1);
            (void)num;
            return 1;
        case BIO_C_GET_FD: {
            int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
            if (ptr != nullptr) *static_cast<int *>(ptr) = fd;
            return fd;
        }
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

BIO_METHOD *noSignalSocketMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket without SIGPIPE");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_puts(m, bioPuts);
            BIO_meth_set_ctrl(m, bioCtrl);
        }
        return m;
    }();
    return method;
}

// Attaches fd to ssl through that BIO; false when memory runs out.
bool attachSocket(SSL *ssl, int fd) {
    BIO_METHOD *method = noSignalSocketMethod();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return false;
    BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
    SSL_set_bio(ssl, bio, bio);  // ssl owns it from here
    return true;
}

}  // namespace

bool Broker::Impl::openTls(std::string &error) {
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = "cannot create a TLS context: " + sslErrors();
        return false;
    }
    const std::string &keyFile = opts.tlsKeyFile.empty() ? opts.tlsCertFile : opts.tlsKeyFile;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);  // a client that just hangs up is no error
    // Whole bursts per read, not a record header and body apart.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, opts.tlsCertFile.c_str()) != 1)
        error = "cannot use the TLS certificate '" + opts.tlsCertFile + "': " + sslErrors();
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        error = "cannot use the TLS key '" + keyFile + "': " + sslErrors();
    else if (SSL_CTX_check_private_key(ctx) != 1)
        error = "the TLS key '" + keyFile + "' does not belong to the certificate '" + opts.tlsCertFile + "'";
    if (error.empty() && !opts.tlsCaFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, opts.tlsCaFile.c_str(), nullptr) != 1) {
            error = "cannot use the TLS CA file '" + opts.tlsCaFile + "': " + sslErrors();
        } else {
            if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(opts.tlsCaFile.c_str()))
                SSL_CTX_set_client_CA_list(ctx, names);
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    }
    if (!error.empty()) {
        SSL_CTX_free(ctx);
        return false;
    }
    sslCtx = ctx;
    return true;
}

void Broker::Impl::closeTls() {
    SSL_CTX_free(sslCtx);  // sessions still alive hold their own reference
    sslCtx = nullptr;
}

bool Broker::Impl::acceptTls(Conn &conn, std::string &reason) {
    SessionRecord &rec = *conn.record;
    SSL *ssl = SSL_new(sslCtx);
    if (ssl == nullptr || !attachSocket(ssl, conn.fd)) {
        SSL_free(ssl);
        reason = "cannot start TLS: " + sslErrors();
        bump(Counter::TlsFailures, &rec);
        return false;
    }
    fcntl(conn.fd, F_SETFL, fcntl(conn.fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(conn.sslMutex);
        conn.ssl = ssl;  // freed with the connection
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    for (;;) {
        int rc, err;
        {
            std::lock_guard<std::mutex> lock(conn.sslMutex);
            ERR_clear_error();
            rc = SSL_accept(ssl);
            err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
            if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                unsigned long first = ERR_peek_error();
                if (first == 0 || ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                    reason = "the peer ended the connection during the TLS handshake";
                else
                    reason = "TLS handshake failed: " + sslErrors();
            }
        }
        if (err == SSL_ERROR_NONE) break;
        if (!reason.empty()) break;
        if (conn.closed) {
            reason = "closed during the TLS handshake";
            break;
        }
        if (!waitSocket(conn.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, millisLeft(deadline))) {
            reason = "TLS handshake timed out";
            break;
        }
    }
    if (!reason.empty()) {
        bump(Counter::TlsFailures, &rec);
        log(LogLevel::Events, "connection %d: %s", rec.id, reason.c_str());
        return false;
    }
    std::string subject;
    if (X509 *cert = SSL_get1_peer_certificate(ssl)) {
        char line[512];
        if (X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line) != nullptr) subject = line;
        X509_free(cert);
    }
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.tls = true;
        rec.tlsVersion = SSL_get_version(ssl);
        rec.peerCertificate = subject;
    }
    conn.tlsReady = true;
    bump(Counter::TlsHandshakes, &rec);
    log(LogLevel::Events, "connection %d: TLS (%s)%s%s", rec.id, SSL_get_version(ssl),
        subject.empty() ? "" : ", client certificate ", subject.c_str());
    return true;
}

ssize_t Broker::Impl::connRead(Conn &conn, char *buf, size_t size) {
    if (conn.ssl == nullptr) return ::recv(conn.fd, buf, size, 0);
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (bool waited = false;; waited = true) {
        int err;
        {
            std::unique_lock<std::mutex> lock(conn.sslMutex);
            // Nothing buffered: wait for the socket first rather than learn it from a failed read.
            if (!waited && SSL_has_pending(conn.ssl) == 0) {
                lock.unlock();
                waitSocket(conn.fd, POLLIN, -1);
                if (conn.closed) return 0;
                lock.lock();
            }
            ERR_clear_error();
            int n = SSL_read(conn.ssl, buf, chunk);
            if (n > 0) return n;
            err = SSL_get_error(conn.ssl, n);
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                if (ERR_peek_error() == 0) return 0;  // the peer went away without close_notify
                log(LogLevel::Events, "connection %d: TLS read failed: %s", conn.record->id,
                    sslErrors().c_str());
                errno = EPROTO;
                return -1;
            }
        }
        if (conn.closed) return 0;
        waitSocket(conn.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1);
    }
}

bool Broker::Impl::connWriteAll(Conn &conn, const char *data, size_t size) {
    if (conn.ssl == nullptr) {
        while (size > 0) {
            ssize_t n = ::send(conn.fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                log(LogLevel::Events, "write to connection %d failed (%s), closing it", conn.record->id,
                    n < 0 ? std::strerror(errno) : "nothing written");
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    if (!conn.tlsReady) return false;  // nothing may pass before the handshake is done
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStalledWriteMs);
    while (size > 0) {
        int err;
        {
            std::lock_guard<std::mutex> lock(conn.sslMutex);
            ERR_clear_error();
            int n = SSL_write(conn.ssl, data, size > INT_MAX ? INT_MAX : static_cast<int>(size));
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            err = SSL_get_error(conn.ssl, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                log(LogLevel::Events, "TLS write to connection %d failed (%s), closing it", conn.record->id,
                    sslErrors().c_str());
                return false;
            }
        }
        if (conn.closed) return false;
        if (!waitSocket(conn.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, millisLeft(deadline)) ||
            millisLeft(deadline) == 0) {
            log(LogLevel::Events, "connection %d stopped reading for %d s, closing it", conn.record->id,
                kStalledWriteMs / 1000);
            return false;
        }
    }
    return true;
}

}  // namespace qvbroker
