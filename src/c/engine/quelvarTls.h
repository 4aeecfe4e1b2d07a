// SPDX-License-Identifier: Apache-2.0
// TLS client sessions over a connected broker socket (OpenSSL). Internal: not installed, not
// exported; the connection's transport uses it when "-dispatch/connection/plugin/socket/tls" is on.
//
// Secure by default: TLS 1.2 or newer with OpenSSL's default ciphers, the broker's certificate
// checked against the CA file (or the system's store when none is given) and against the server
// name (default: the host name the connection was opened to; also sent as SNI unless it is an IP
// address). With verification off every handshake logs a WARN. Failures fill the error record:
//   "user.configuration"          the certificate is refused (the message names why: expired,
//                                 unknown CA, name mismatch, ...), a file cannot be used, or the
//                                 peer does not answer in TLS;
//   "communication.noConnection"  the peer broke off, or the handshake timed out.
// No log line or error text carries key material or a password: an encrypted key file is refused
// instead of asking for its password.
//
// Threads: handshake() runs on the connecting thread. Afterwards read() (one reader) and
// writeAll() (one writer at a time, serialised by the caller) may run at once on two threads: every
// OpenSSL call holds the session's lock, the descriptor is non-blocking, and a thread that waits
// for the socket waits with the lock released. Shutting the socket down wakes both.
#ifndef QUELVAR_SOCKET_QUELVARTLS_H
#define QUELVAR_SOCKET_QUELVARTLS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "util/helper.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qvtls {

struct Settings {
    std::string caFile;      // PEM file of trusted CAs; empty: the system's store
    std::string certFile;    // client certificate (chain) for mutual authentication; empty: none
    std::string keyFile;     // its private key; empty: read from certFile
    std::string serverName;  // checked and sent as SNI; empty: the host name of the connection
    bool verify = true;      // false: any certificate is taken (logged as a WARN every time)
};

// Where the session's lines go: the owner's logging callback and level.
struct LogSink {
    QuelvarLogging log = nullptr;
    void *logUserP = nullptr;
    QUELVAR_LOG_LEVEL logLevel = QUELVAR_LOG_WARN;
};

// The point in time a read or write gives up at; none by default.
class Deadline {
  public:
    Deadline() = default;
    // timeoutMs < 0: no limit.
    explicit Deadline(int timeoutMs)
        : bounded_(timeoutMs >= 0),
          at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}
    // What is left as a poll time-out: -1 without a limit, 0 once passed.
    int pollMillis() const;

  private:
    bool bounded_ = false;
    std::chrono::steady_clock::time_point at_;
};

class Session {
  public:
    // Client handshake over fd, a connected TCP socket that stays the caller's (it is switched to
    // non-blocking). host is the name the connection was opened to. Null on failure, with the
    // record filled as described above.
    static std::unique_ptr<Session> handshake(int fd, const std::string &host, const Settings &settings,
                                              const LogSink &sink, int timeoutMs,
                                              QuelvarException *exception);
    // The same session set up over fd (switched to non-blocking) without a handshake yet, for a
    // caller that drives the handshake from its own event loop with continueHandshake().
    static std::unique_ptr<Session> prepare(int fd, const std::string &host, const Settings &settings,
                                            const LogSink &sink, QuelvarException *exception);
    enum class Progress { Done, WantRead, WantWrite, Failed };
    // One step of the handshake without waiting: Done, the direction the socket must become
    // ready in before the next step, or Failed with the record filled as handshake() fills it.
    Progress continueHandshake(QuelvarException *exception);
    // read() and writeAll() without waiting: bytes done (write: possibly fewer than size), 0 at
    // the end of the stream (read), or -1; errno EAGAIN with *want set when the socket must
    // become ready first. A write that got EAGAIN is repeated with at least the same bytes.
    ssize_t readNow(void *buf, size_t size, Progress *want);
    ssize_t writeNow(const void *data, size_t size, Progress *want);

    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // As recv(): bytes read (at most size, which may be 1), 0 at the end of the stream, -1 on a
    // failure (errno set; lastError() says what TLS reported). Waits until data arrive, at most
    // until the deadline (-1, errno ETIMEDOUT), also when a record has come only in part.
    ssize_t read(void *buf, size_t size, const Deadline &deadline = Deadline());
    // Writes all of data; false when the connection failed (errno set, lastError()) or the
    // deadline passed first (errno ETIMEDOUT; what was written of data stays written).
    bool writeAll(const void *data, size_t size, const Deadline &deadline = Deadline());
    // True when bytes wait inside the session (decrypted, or part of a record): a caller that
    // polls the descriptor before reading must read instead, the socket may stay silent.
    bool hasBuffered() const;
    // Sends the closing alert once, without waiting for the peer's.
    void close();

    std::string version() const;  // "TLSv1.3", ...
    std::string cipher() const;
    std::string lastError() const;

  private:
    Session(int fd, SSL_CTX *ctx, SSL *ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
    // One SSL_read or SSL_write without waiting, as readNow() and writeNow() describe.
    ssize_t callNow(bool reading, void *buf, size_t size, Progress *want);
    // The OpenSSL error of a failed call as text, kept for lastError(); mutex_ held.
    void noteFailure(int sslError);

    const int fd_;
    SSL_CTX *const ctx_;        // owned
    SSL *const ssl_;            // owned; every call on it holds mutex_
    mutable std::mutex mutex_;  // guards ssl_'s state, closed_ and lastError_
    bool closed_ = false;
    std::string lastError_;
    // Set by prepare() before the session is handed out, read-only afterwards.
    std::string host_;  // the name the connection was opened to, for messages
    std::string name_;  // the name the certificate must carry
    bool verify_ = true;
    LogSink sink_;
};

}  // namespace qvtls

#endif  // QUELVAR_SOCKET_QUELVARTLS_H
