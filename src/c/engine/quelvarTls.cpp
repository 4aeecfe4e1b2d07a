// SPDX-License-Identifier: Apache-2.0
#include "engine/quelvarTls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "engine/Diagnostics.h"

namespace qvtls {

namespace {

// Runs TLS client sessions with OpenSSL over a socket the caller has connected. prepare() builds a
// context and an SSL object from the settings and makes the descriptor non-blocking;
// continueHandshake() then advances in single steps, driven by handshake() or by the caller's own
// event loop. After Done, data moves through read() and writeAll(), which wait, or readNow() and
// writeNow(), which don't. They clear the thread's OpenSSL error queue and errno, make one call
// under mutex_ and classify its result before the lock goes. Waits for the socket happen with the
// lock released, so a waiting reader doesn't hold up a writer.
const char kFile[] = "quelvarTls.cpp";

// Exists for its format attribute: TLS_LOG names it under if (false), so the compiler checks the
// arguments against the format string and the call itself never runs.
void checkLogFormat(const char *, ...) __attribute__((format(printf, 1, 2)));
void checkLogFormat(const char *, ...) {}

// Both the sink's level and the line's level go to the callback; nothing is filtered here. The
// arguments are evaluated only when a callback is set.
#define TLS_LOG(sink, lvl, ...)                                                                             \
    do {                                                                                                    \
        if (false) checkLogFormat(__VA_ARGS__);                                                             \
        if ((sink).log != nullptr) (sink).log((sink).logUserP, (sink).logLevel, (lvl), kFile, __VA_ARGS__); \
    } while (0)

// fmt must be a string literal, because the prefix is joined to it at compile time, and at least
// one argument must follow it.
#define TLS_FAIL(exception, code, fmt, ...) \
    qvengine::setError((exception), (code), "[%.100s:%d] " fmt, kFile, __LINE__, __VA_ARGS__)

const char kConfiguration[] = "user.configuration";
const char kNoConnection[] = "communication.noConnection";

// The thread's queued OpenSSL errors as one text, the queue emptied. OpenSSL's texts name
// reasons and files, never key bytes.
std::string takeErrors() {
    std::string out;
    char line[256];
    // The queue belongs to the calling thread, so this must run on the thread whose call failed.
    // Callers that need the first code, or need to know whether there was one, look with
    // ERR_peek_error() beforehand.
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, line, sizeof line);
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

// Refuses to ask for the password of an encrypted key: a library must not prompt on a terminal.
int noPassword(char *, int, int, void *) {
    // The result is the password's length. Without a callback of our own OpenSSL would fall back
    // to its terminal prompt.
    return 0;
}

bool isIpAddress(const std::string &name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

int millisLeft(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // Never negative, since poll() takes a negative time-out as no limit. Fractions are cut off,
    // so 0.4 ms left gives 0, which handshake() treats as expired.
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for the wanted direction (timeoutMs -1: no limit); false on time-out.
bool waitSocket(int fd, int sslError, int timeoutMs) {
    // Any value other than SSL_ERROR_WANT_WRITE waits for input.
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        // Only 0 is a time-out. A poll() error counts as ready: the caller goes back to its
        // OpenSSL call, and a broken socket shows itself there.
        return n != 0;
    }
}

// Why the broker's certificate was refused, in words a user can act on.
std::string verifyReason(long result, const std::string &name) {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "it has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "it is not valid yet";
        // These codes have one cause for the user: the chain doesn't lead to a trusted CA. A
        // self-signed broker certificate without a matching CA file ends here too.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "it is signed by an unknown CA (see -dispatch/connection/plugin/socket/tls/caFile)";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "name mismatch: it is not issued for '" + name +
                   "' (see -dispatch/connection/plugin/socket/tls/serverName)";
        default:
            return X509_verify_cert_error_string(result);
    }
}

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with write(), and a peer that
// has gone would raise SIGPIPE and end the whole process.
int bioWrite(BIO *bio, const char *data, int size) {
    // A retry flag left from an earlier call would make SSL_get_error() report a real failure as a
    // mere wait.
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // The flag is what SSL_get_error() turns into SSL_ERROR_WANT_WRITE. Other errors leave it
    // clear and pass on as failures, with errno still telling why.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO *bio, char *buf, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    // A recv() of 0 sets no flag and leaves errno alone. That is how the read calls, which zero
    // errno first, tell a plain hang-up from a reset.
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
            // The descriptor's value is stored, not the pointer, which leads to a local variable
            // in attachSocket().
            BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(ptr))));
            // OpenSSL refuses to read or write through a BIO that isn't marked as initialised.
            BIO_set_init(bio, 1);
            (void)num;
            return 1;
        case BIO_C_GET_FD: {
            int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
            // bioWrite() and bioRead() pass null here and use the returned value.
            if (ptr != nullptr) *static_cast<int *>(ptr) = fd;
            return fd;
        }
        // The handshake flushes its output and takes an answer of 0 as a flush that didn't
        // succeed, so this must report success.
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

// Built once, on first use, and kept until the process ends; the static's initialisation is
// thread-safe. If memory ran out then, the null stays and later attachSocket() calls return false.
// No destroy callback is set, so freeing a BIO leaves the descriptor open for the caller, who owns
// it.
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
    // One BIO serves both directions; given as both arguments, its single reference passes to ssl.
    SSL_set_bio(ssl, bio, bio);  // ssl owns it from here
    return true;
}

// Lets the early returns in prepare() free what was built so far; on success release() hands the
// objects to the Session.
struct CtxDeleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL *s) const { SSL_free(s); }
};

}  // namespace

// Returns null with the record filled on failure. The socket is switched to non-blocking as the
// last step that can be refused, so earlier refusals leave its mode as it was.
std::unique_ptr<Session> Session::prepare(int fd, const std::string &host, const Settings &settings,
                                          const LogSink &sink, QuelvarException *exception) {
    // Errors left by other OpenSSL use on this thread would otherwise show up in the texts of
    // takeErrors().
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        TLS_FAIL(exception, kConfiguration, "TLS cannot be set up: %s", takeErrors().c_str());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // With partial writes SSL_write() may return after one record: of 40000 bytes it can report
    // 16384, and writeAll() goes on with the other 23616. The second mode lets a repeated write
    // pass its bytes from another address.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(ctx.get(), noPassword);
    // A broker that hangs up without the closing alert ends the stream as over plain TCP; frames
    // carry their own length, so a cut one is still noticed.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Read what the socket holds in one go instead of a record header and body apart.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    // Reading ahead can leave bytes inside the session that poll() can't see, so read() asks
    // SSL_has_pending() before it waits.
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
    // A given CA file replaces the system's store; the two aren't combined.
    if (!settings.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), settings.caFile.c_str(), nullptr) != 1) {
            TLS_FAIL(exception, kConfiguration,
                     "TLS: cannot use the CA file '%s' (-dispatch/connection/plugin/socket/tls/caFile): %s",
                     settings.caFile.c_str(), takeErrors().c_str());
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        TLS_FAIL(exception, kConfiguration, "TLS: the system's CA store cannot be read: %s",
                 takeErrors().c_str());
        return nullptr;
    }
    // keyFile counts only together with certFile; alone it is ignored.
    if (!settings.certFile.empty()) {
        const std::string &keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certFile.c_str()) != 1) {
            TLS_FAIL(exception, kConfiguration,
                     "TLS: cannot use the client certificate '%s' "
                     "(-dispatch/connection/plugin/socket/tls/certFile): %s",
                     settings.certFile.c_str(), takeErrors().c_str());
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            TLS_FAIL(
                exception, kConfiguration,
                "TLS: cannot use the key file '%s' (-dispatch/connection/plugin/socket/tls/keyFile; a key "
                "protected by a password is not supported): %s",
                keyFile.c_str(), takeErrors().c_str());
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx.get()) != 1) {
            // The message names both files instead of OpenSSL's text, so the queue is emptied here
            // rather than left for a later call on this thread.
            ERR_clear_error();
            TLS_FAIL(exception, kConfiguration,
                     "TLS: the key file '%s' does not belong to the certificate '%s'", keyFile.c_str(),
                     settings.certFile.c_str());
            return nullptr;
        }
    }
    // With SSL_VERIFY_PEER and no callback a failed check ends the handshake; with SSL_VERIFY_NONE
    // the handshake goes on whatever the check says.
    SSL_CTX_set_verify(ctx.get(), settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

    // SSL_new() copies the context's settings, so the options, certificates and verify mode must
    // be in place before it.
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl || !attachSocket(ssl.get(), fd)) {
        TLS_FAIL(exception, kConfiguration, "TLS cannot be set up: %s", takeErrors().c_str());
        return nullptr;
    }
    const std::string name = settings.serverName.empty() ? host : settings.serverName;
    const bool ipName = isIpAddress(name);
    // An IP address is not a name to send (SNI carries host names only), but it is checked.
    if (!ipName && !name.empty()) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    if (settings.verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl.get());
        // "*.example.com" still matches; a pattern such as "b*.example.com" doesn't.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int ok = ipName ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        // The empty name needs its own test: X509_VERIFY_PARAM_set1_host() accepts it and then
        // checks no name at all.
        if (ok != 1 || name.empty()) {
            TLS_FAIL(exception, kConfiguration, "TLS: '%s' cannot be checked as the broker's name",
                     name.c_str());
            return nullptr;
        }
    } else {
        TLS_LOG(sink, QUELVAR_LOG_WARN,
                "TLS certificate verification is off (-dispatch/connection/plugin/socket/tls/verify false): "
                "the broker at %s is not authenticated, anyone on the path can read and change the traffic",
                host.c_str());
    }
    // OpenSSL is called with mutex_ held, so a blocking recv() would keep the lock and stall the
    // other direction. The old flags are kept and one bit is added.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TLS_FAIL(exception, kNoConnection, "TLS: the socket cannot be switched to non-blocking: %s",
                 std::strerror(errno));
        return nullptr;
    }

    // From here the session's destructor frees both objects.
    std::unique_ptr<Session> session(new Session(fd, ctx.release(), ssl.release()));
    session->host_ = host;
    session->name_ = name;
    session->verify_ = settings.verify;
    session->sink_ = sink;
    return session;
}

Session::Progress Session::continueHandshake(QuelvarException *exception) {
    std::unique_lock<std::mutex> lock(mutex_);
    // SSL_get_error() also looks at the thread's queue, so a stale entry would turn a plain wait
    // into a failure. errno is zeroed because the end-of-stream message below depends on it.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl_);
    if (rc == 1) {
        // version() and cipher() also lock mutex_, which isn't recursive, so logging under the
        // lock would deadlock.
        lock.unlock();  // the owner's logging function never runs under the session's lock
        TLS_LOG(sink_, QUELVAR_LOG_INFO, "TLS %s with %s (%s), cipher %s", version().c_str(), host_.c_str(),
                verify_ ? "certificate verified" : "not verified", cipher().c_str());
        return Progress::Done;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) return Progress::WantRead;
    if (err == SSL_ERROR_WANT_WRITE) return Progress::WantWrite;
    const long verifyResult = SSL_get_verify_result(ssl_);
    // Taken before takeErrors() empties the queue.
    const unsigned long first = ERR_peek_error();
    const std::string errors = takeErrors();
    const char *host = host_.c_str();
    // Tested first because a refused certificate queues an error as well and would end in the
    // general message. With verification off, a bad result isn't why the handshake failed.
    if (verify_ && verifyResult != X509_V_OK) {
        TLS_FAIL(exception, kConfiguration, "TLS: the certificate of the broker at %s is refused: %s", host,
                 verifyReason(verifyResult, name_).c_str());
    } else if (first == 0 || ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // errno separates the two cases: a reset gives its own text, a plain close leaves 0 and
        // reads "end of stream".
        TLS_FAIL(exception, kNoConnection,
                 "TLS: the broker at %s ended the connection during the handshake (%s; does it speak TLS on "
                 "this port?)",
                 host, errno != 0 ? std::strerror(errno) : "end of stream");
    } else if (ERR_GET_REASON(first) == SSL_R_WRONG_VERSION_NUMBER ||
               ERR_GET_REASON(first) == SSL_R_PACKET_LENGTH_TOO_LONG) {
        // A plain-text peer's first bytes are parsed as a record header. An answer starting with
        // "HTTP/" has "TT" where the version belongs.
        TLS_FAIL(exception, kConfiguration, "TLS: the broker at %s does not answer in TLS (%s)", host,
                 errors.c_str());
    } else {
        TLS_FAIL(exception, kConfiguration, "TLS handshake with %s refused: %s", host, errors.c_str());
    }
    return Progress::Failed;
}

std::unique_ptr<Session> Session::handshake(int fd, const std::string &host, const Settings &settings,
                                            const LogSink &sink, int timeoutMs, QuelvarException *exception) {
    std::unique_ptr<Session> session = prepare(fd, host, settings, sink, exception);
    if (!session) return nullptr;
    // The clock starts after prepare(), so loading certificate files doesn't use up the time-out.
    // For a negative timeoutMs the value is computed but not used.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const Progress step = session->continueHandshake(exception);
        if (step == Progress::Done) return session;
        if (step == Progress::Failed) return nullptr;
        const int want = step == Progress::WantWrite ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ;
        // The clock is checked even when the socket is ready, or a peer that keeps sending small
        // pieces could stretch the handshake past its limit. With timeoutMs 0, one step is tried,
        // and if it wants to wait the handshake times out.
        if (!waitSocket(fd, want, timeoutMs < 0 ? -1 : millisLeft(deadline)) ||
            (timeoutMs >= 0 && millisLeft(deadline) == 0)) {
            TLS_FAIL(exception, kNoConnection, "TLS handshake with %s timed out after %d ms", host.c_str(),
                     timeoutMs);
            return nullptr;
        }
    }
}

// Frees the BIO along with ssl_, but neither closes fd_ nor sends the closing alert; close() must
// come first for that.
Session::~Session() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

void Session::noteFailure(int sslError) {
    // Empties the queue and may disturb errno, so callers save errno and peek at the queue before
    // calling.
    std::string errors = takeErrors();
    if (errors.empty())
        errors = sslError == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : "connection ended";
    lastError_ = errors;
}

int Deadline::pollMillis() const {
    return bounded_ ? millisLeft(at_) : -1;
}

ssize_t Session::read(void *buf, size_t size, const Deadline &deadline) {
    // A result of 0 otherwise means end of stream; an empty request gets it without touching the
    // connection.
    if (size == 0) return 0;
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    // waited holds back the wait for input after the first round: by then the wait at the loop's
    // end has already covered the direction OpenSSL asked for, which may be writing.
    for (bool waited = false;; waited = true) {
        int err;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Nothing buffered: wait for the socket first rather than learn it from a failed read.
            if (!waited && SSL_has_pending(ssl_) == 0) {
                lock.unlock();
                if (!waitSocket(fd_, SSL_ERROR_WANT_READ, deadline.pollMillis())) {
                    errno = ETIMEDOUT;
                    return -1;
                }
                lock.lock();
            }
            ERR_clear_error();
            errno = 0;
            const int n = SSL_read(ssl_, buf, chunk);
            if (n > 0) return n;
            err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                const int saved = errno;
                const bool quiet = ERR_peek_error() == 0;
                noteFailure(err);
                // A peer that closes without the closing alert ends the stream like plain TCP.
                if (quiet && saved == 0) return 0;
                // A system failure such as ECONNRESET keeps its own errno; one that OpenSSL queued
                // an error for becomes EPROTO.
                errno = quiet ? saved : EPROTO;
                return -1;
            }
        }
        // Reached when a record has come only in part, or held no data for the caller. The
        // deadline is a fixed point in time, so repeated waits don't extend it.
        if (!waitSocket(fd_, err, deadline.pollMillis())) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

bool Session::writeAll(const void *data, size_t size, const Deadline &deadline) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        int err;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ERR_clear_error();
            errno = 0;
            const int n = SSL_write(ssl_, p, size > INT_MAX ? INT_MAX : static_cast<int>(size));
            if (n > 0) {
                p += n;
                size -= static_cast<size_t>(n);
                // Leaves the scope and so drops the lock between pieces, which lets a reader in
                // during a long write.
                continue;
            }
            err = SSL_get_error(ssl_, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                const int saved = errno;
                const bool quiet = ERR_peek_error() == 0;
                noteFailure(err);
                // Writing has no end-of-stream result: with neither a queued error nor errno the
                // connection is simply gone, which is EPIPE.
                errno = quiet && saved != 0 ? saved : quiet ? EPIPE : EPROTO;
                return false;
            }
        }
        // p and size stay unchanged after a wait, as OpenSSL requires an interrupted write to be
        // repeated with the same bytes.
        if (!waitSocket(fd_, err, deadline.pollMillis())) {
            errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

// *want is set only together with EAGAIN; on other results it keeps its old value.
ssize_t Session::callNow(bool reading, void *buf, size_t size, Progress *want) {
    if (size == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    ERR_clear_error();
    errno = 0;
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int n = reading ? SSL_read(ssl_, buf, chunk) : SSL_write(ssl_, buf, chunk);
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_, n);
    // Only a read ends cleanly on the peer's closing alert. For a write this result falls through
    // to the failure path and, with errno 0, becomes EPIPE.
    if (reading && err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        *want = err == SSL_ERROR_WANT_WRITE ? Progress::WantWrite : Progress::WantRead;
        errno = EAGAIN;
        return -1;
    }
    const int saved = errno;
    const bool quiet = ERR_peek_error() == 0;
    noteFailure(err);
    // A peer that closes without the closing alert ends the stream as over plain TCP.
    if (reading && quiet && saved == 0) return 0;
    errno = quiet && saved != 0 ? saved : quiet ? EPIPE : EPROTO;
    return -1;
}

ssize_t Session::readNow(void *buf, size_t size, Progress *want) {
    return callNow(true, buf, size, want);
}

ssize_t Session::writeNow(const void *data, size_t size, Progress *want) {
    // The cast is harmless: with reading false, buf goes only to SSL_write(), which takes it as
    // const.
    return callNow(false, const_cast<void *>(data), size, want);
}

bool Session::hasBuffered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also true for part of a record, so a following readNow() can still give EAGAIN; the caller
    // must then wait for the socket.
    return SSL_has_pending(ssl_) != 0;
}

void Session::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // Set before the attempt: if the socket doesn't take the alert, a second close() won't try
    // again.
    closed_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // non-blocking: sends the alert if the socket takes it, never waits
    // SSL_shutdown() may queue errors, for example in an unfinished handshake. Its result is
    // ignored, so they are dropped here.
    ERR_clear_error();
}

std::string Session::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SSL_get_version(ssl_);
}

std::string Session::cipher() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const char *name = SSL_get_cipher_name(ssl_);
    return name != nullptr ? name : "";
}

std::string Session::lastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock because the other thread may replace it. The text outlives later
    // successes, and a time-out doesn't change it.
    return lastError_;
}

}  // namespace qvtls
