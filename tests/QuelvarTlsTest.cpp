// SPDX-License-Identifier: Apache-2.0
// The library's TLS client sessions against the stand-in broker's TLS: reads of one byte while the
// broker's records arrive cut at every byte, reads and writes on two threads at once, each
// certificate check and the reason it names, mutual authentication, peers that do not speak TLS,
// and what reaches the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/Broker.h"
#include "engine/quelvarTls.h"
#include "support/BrokerRawClient.h"
#include "support/TestCerts.h"

using namespace std::chrono_literals;
using namespace brokertest;
using qvbroker::Broker;

namespace {

// The adjacent literals join into one text without a separator. Both tests that log in send it as
// the payload of their connect frame.
const char kLoginQos[] =
    "<qos><securityService type='htpasswd' version='1.0'><user>joe</user><passwd>pw</passwd>"
    "</securityService></qos>";

// The port stays zero in the address, so the kernel picks a free one at bind, and getsockname
// reads it back into port in host byte order. Clients can connect as soon as this returns, before
// accept is called, because the kernel queues them. The caller closes the descriptor.
int listenLoopback(uint16_t &port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Gives a connected descriptor that the caller must close, or -1 after closing the failed one
// itself.
int connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Without this option small writes could be held back until earlier ones are acknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Log lines of a session, kept for inspection.
struct LogCapture {
    // Guards lines, since a session used by a reading and a writing thread may log from both.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Static, because the sink takes a plain function pointer and the object travels as userP. The
    // text is formatted into a local buffer before the lock is taken, so the mutex is held just
    // for the append. A line longer than 2047 characters is cut there.
    static void log(void *userP, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL level, const char *, const char *fmt,
                    ...) {
        char line[2048];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        auto *self = static_cast<LogCapture *>(userP);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The level name goes in front of the text, so a test can look for both in one search, as
        // with "INFO TLS".
        self->lines.push_back(std::string(getLogLevelStr(level)) + " " + line);
    }
    // The sink carries this object's address, so the capture must outlive the session that logs to
    // it. The tests declare the LogCapture before the Attempt, which is then destroyed first.
    qvtls::LogSink sink() { return {&LogCapture::log, this, QUELVAR_LOG_TRACE}; }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (auto &l : lines) out += l + "\n";
        return out;
    }
};

// Sets the test CA and leaves every other setting at its default. Tests of client certificates add
// certFile and keyFile to the result.
qvtls::Settings trusting() {
    qvtls::Settings s;
    s.caFile = testcerts::testCerts().ca;
    return s;
}

// The mutual authentication tests pass a CA file for checking clients; the other callers give just
// the broker's own certificate and key.
qvbroker::Options tlsBroker(const std::string &cert, const std::string &key, const std::string &ca = "") {
    qvbroker::Options o;
    o.tlsCertFile = cert;
    o.tlsKeyFile = key;
    o.tlsCaFile = ca;
    return o;
}

// A TCP connection to port with a session on it, or the error of the handshake.
struct Attempt {
    // Stays -1 when the TCP connection fails; the destructor tests for it before closing.
    int fd = -1;
    std::unique_ptr<qvtls::Session> session;
    QuelvarException ex;
    // The exception record is initialized first, because code() and message() read it even when no
    // handshake ran. If the TCP connection fails, session stays null and the record keeps its
    // initial state.
    Attempt(uint16_t port, const std::string &host, const qvtls::Settings &s, const qvtls::LogSink &sink,
            int timeoutMs = 5000) {
        initializeExceptionStruct(&ex);
        fd = connectLoopback(port);
        if (fd >= 0) session = qvtls::Session::handshake(fd, host, s, sink, timeoutMs, &ex);
    }
    // The session goes before its descriptor is closed. In the other order, ending the session
    // could touch a descriptor number that another thread has been given meanwhile.
    ~Attempt() {
        session.reset();
        if (fd >= 0) close(fd);
    }
    std::string code() const { return ex.errorCode; }
    std::string message() const { return ex.message; }
};

// Reads one whole frame through the session, one byte per read.
std::optional<Msg> readFrame(qvtls::Session &s) {
    std::string bytes;
    // n is the total size that bytes should reach, not a number of further bytes, so the second
    // call continues where the first stopped. An end of stream or an error gives false, and
    // readFrame then returns nullopt.
    auto take = [&](size_t n) {
        while (bytes.size() < n) {
            char c;
            if (s.read(&c, 1) != 1) return false;
            bytes.push_back(c);
        }
        return true;
    };
    if (!take(10)) return std::nullopt;
    // The first ten bytes hold the length of the whole frame, padded with spaces on the left. With
    // "        27" the total is 27, so 17 more bytes are read. Ten spaces would make substr throw.
    const size_t total = std::stoul(bytes.substr(bytes.find_first_not_of(' ')));
    if (!take(total)) return std::nullopt;
    Msg m;
    m.raw = bytes;
    // The type letter is at offset 12 and the zero-terminated texts begin at offset 16.
    m.type = bytes[12];
    std::vector<std::string> t = texts(bytes.substr(16));
    m.id = t.at(0);
    m.method = t.at(1);
    m.sid = t.at(2);
    // Four texts precede the payload and each ends in a zero byte, hence the 4. With id "1",
    // method "connect" and two empty texts the payload starts at 16 + 1 + 7 + 4 = 28. Working from
    // sizes keeps zero bytes inside the payload intact.
    m.payload = bytes.substr(16 + m.id.size() + m.method.size() + m.sid.size() + t.at(3).size() + 4);
    return m;
}

// Sits between a client and the broker and hands the broker's bytes on one at a time, with a pause
// after each, so that the client meets its TLS records cut at every byte boundary.
class TricklingRelay {
  public:
    // The listener is ready and port_ is set before the thread starts, so port() is valid and a
    // client can connect as soon as the constructor returns.
    explicit TricklingRelay(uint16_t brokerPort) : brokerPort_(brokerPort) {
        lfd_ = listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set first, then shutdown wakes a thread still waiting in accept. The listener is
    // closed after the join, so that run() never uses a closed descriptor. A run() blocked in recv
    // on the broker is not woken from here; it ends with the broker's stream.
    ~TricklingRelay() {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        close(lfd_);
    }
    uint16_t port() const { return port_; }
    uint64_t bytesTrickled() const { return trickled_; }

  private:
    // Serves a single connection. A second thread passes the client's bytes on in blocks, while
    // this one sends the broker's bytes singly.
    void run() {
        int client = accept(lfd_, nullptr, nullptr);
        if (client < 0) return;
        int one = 1;
        // Keeps the kernel from joining the single bytes into larger segments while it waits for
        // acknowledgements.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int broker = connectLoopback(brokerPort_);
        std::thread up([&] {
            char buf[4096];
            ssize_t n;
            while ((n = recv(client, buf, sizeof buf, 0)) > 0)
                if (send(broker, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            // Closes just the sending half, so the broker learns that the client is done while its
            // own remaining bytes can still come down.
            shutdown(broker, SHUT_WR);
        });
        char buf[4096];
        ssize_t n;
        while (!stop_ && (n = recv(broker, buf, sizeof buf, 0)) > 0) {
            for (ssize_t i = 0; i < n && !stop_; ++i) {
                if (send(client, buf + i, 1, MSG_NOSIGNAL) != 1) break;
                ++trickled_;
                std::this_thread::sleep_for(100us);
            }
        }
        // Both sockets are shut down before the join, because the other thread may be blocked in
        // recv or send on them. They are closed after it, when nobody uses them.
        shutdown(client, SHUT_RDWR);
        shutdown(broker, SHUT_RDWR);
        up.join();
        close(client);
        close(broker);
    }

    uint16_t brokerPort_, port_ = 0;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    // Atomic, because the test reads the count while the relay's thread is still adding to it.
    std::atomic<uint64_t> trickled_{0};
    std::thread thread_;
};

TEST(TlsSession, OneByteReadsOfRecordsCutAtEveryByteWhileAnotherThreadWrites) {
    const testcerts::Files &certs = testcerts::testCerts();
    Broker broker(tlsBroker(certs.server, certs.serverKey));
    TricklingRelay relay(broker.start());
    LogCapture log;
    Attempt a(relay.port(), "localhost", trusting(), log.sink());
    ASSERT_NE(nullptr, a.session) << a.message();

    // The login has to come first: its answer holds the session id that the later frames must
    // carry.
    const std::string login = rawFrame('I', "1", "connect", "", kLoginQos);
    ASSERT_TRUE(a.session->writeAll(login.data(), login.size()));
    auto answer = readFrame(*a.session);
    ASSERT_TRUE(answer);
    ASSERT_EQ('R', answer->type) << answer->payload;
    const std::string secret = between(answer->payload, "sessionId='", "'");

    // The reader waits inside read() while this thread writes: neither may hold the other up.
    constexpr int kPublishes = 20;
    // The reader alone writes ids, and the test looks at it after the join, so it needs no lock.
    std::vector<std::string> ids;
    std::thread reader([&] {
        // One answer for each publish and one for the ping. A failed read ends the loop early, and
        // the size check after the join reports it.
        for (int i = 0; i < kPublishes + 1; ++i) {
            auto m = readFrame(*a.session);
            if (!m) return;
            ids.push_back(m->id);
        }
    });
    for (int i = 0; i < kPublishes; ++i) {
        // The request ids run from 10 to 29 and the ping has 99, so the order of the answers can
        // be read from the ids.
        const std::string f = rawFrame('I', std::to_string(10 + i), "publish", secret,
                                       rawUnit("<qos/>", "<key oid='cut'/>", std::string(200, 'x')));
        ASSERT_TRUE(a.session->writeAll(f.data(), f.size()));
    }
    const std::string ping = rawFrame('I', "99", "ping", secret, "<qos/>");
    ASSERT_TRUE(a.session->writeAll(ping.data(), ping.size()));
    reader.join();
    ASSERT_EQ(static_cast<size_t>(kPublishes + 1), ids.size());
    for (int i = 0; i < kPublishes; ++i) EXPECT_EQ(std::to_string(10 + i), ids[i]);
    EXPECT_EQ("99", ids.back());
    EXPECT_GT(relay.bytesTrickled(), 2000u) << "handshake and answers came a byte at a time";
    // A search from position 0 backwards gives 0 just when the text starts with the prefix,
    // whichever minor version was agreed.
    EXPECT_EQ(0u, a.session->version().rfind("TLSv1.", 0));

    // Once the broker is gone the reader sees the end of the stream, not a hang or an error.
    broker.stop();
    char c;
    EXPECT_LE(a.session->read(&c, 1), 0);
}

TEST(TlsSession, CertificateChecksNameTheirReason) {
    const testcerts::Files &certs = testcerts::testCerts();
    // Each row pairs a broker certificate with client settings and the expected outcome. The
    // certificate for another name is tried without and with a matching serverName, which shows
    // that serverName replaces the host in the name check.
    struct Case {
        const char *name;
        std::string cert, key;  // what the broker presents
        std::string host, serverName, caFile;
        bool verify;
        const char *code;  // "" = accepted
        const char *messagePart;
    } cases[] = {
        {"valid for localhost", certs.server, certs.serverKey, "localhost", "", certs.ca, true, "", ""},
        {"valid for 127.0.0.1", certs.server, certs.serverKey, "127.0.0.1", "", certs.ca, true, "", ""},
        {"expired", certs.expired, certs.expiredKey, "localhost", "", certs.ca, true, "user.configuration",
         "expired"},
        {"unknown CA", certs.untrusted, certs.untrustedKey, "localhost", "", certs.ca, true,
         "user.configuration", "unknown CA"},
        {"system store does not know the test CA", certs.server, certs.serverKey, "localhost", "", "", true,
         "user.configuration", "unknown CA"},
        {"issued for another name", certs.otherName, certs.otherNameKey, "localhost", "", certs.ca, true,
         "user.configuration", "name mismatch"},
        {"serverName overrides the host", certs.otherName, certs.otherNameKey, "localhost", "other.example",
         certs.ca, true, "", ""},
        {"serverName that the certificate lacks", certs.server, certs.serverKey, "localhost", "other.example",
         certs.ca, true, "user.configuration", "name mismatch"},
        {"verification off takes an untrusted one", certs.untrusted, certs.untrustedKey, "localhost", "", "",
         false, "", ""},
        {"CA file missing", certs.server, certs.serverKey, "localhost", "", certs.dir + "/none.pem", true,
         "user.configuration", "none.pem"},
    };
    for (const Case &k : cases) {
        // The certificate is fixed in the broker's options, so each row starts a broker of its
        // own.
        Broker broker(tlsBroker(k.cert, k.key));
        uint16_t port = broker.start();
        qvtls::Settings s;
        s.caFile = k.caFile;
        s.serverName = k.serverName;
        s.verify = k.verify;
        // A new capture for each row, or the warning of one row would count for the next.
        LogCapture log;
        Attempt a(port, k.host, s, log.sink());
        EXPECT_EQ(k.code, a.code()) << k.name << ": " << a.message();
        EXPECT_NE(std::string::npos, a.message().find(k.messagePart)) << k.name << ": " << a.message();
        // Code and session must agree: an accepted row has a session, a refused one has none.
        EXPECT_EQ(*k.code == '\0', a.session != nullptr) << k.name;
        if (*k.code != 0) {
            EXPECT_EQ(0u, a.message().rfind("[quelvarTls.cpp:", 0)) << a.message();
        }
        const bool warned = log.all().find("WARN TLS certificate verification is off") != std::string::npos;
        // Checked both ways: the warning must appear when verification is off and must be absent
        // when it is on.
        EXPECT_EQ(!k.verify, warned) << k.name << ":\n" << log.all();
    }
}

// One broker that checks client certificates meets three clients: one with a good pair, one
// without a certificate and one whose key belongs to another certificate. Each Attempt is in its
// own block, so its connection closes before the next opens.
TEST(TlsSession, MutualAuthenticationAcceptedAndRefused) {
    const testcerts::Files &certs = testcerts::testCerts();
    Broker broker(tlsBroker(certs.server, certs.serverKey, certs.ca));
    uint16_t port = broker.start();
    const std::string login = rawFrame('I', "1", "connect", "", kLoginQos);
    LogCapture log;
    {
        qvtls::Settings s = trusting();
        s.certFile = certs.client;
        s.keyFile = certs.clientKey;
        Attempt a(port, "localhost", s, log.sink());
        ASSERT_NE(nullptr, a.session) << a.message();
        ASSERT_TRUE(a.session->writeAll(login.data(), login.size()));
        auto m = readFrame(*a.session);
        ASSERT_TRUE(m);
        EXPECT_EQ('R', m->type);
        // Looked up after the answer has arrived, when the broker must already have finished this
        // handshake.
        EXPECT_NE(std::string::npos, broker.lastSession()->peerCertificate.find("quelvar-test-client"));
    }
    {
        // Without a certificate: TLS 1.2 fails the handshake, TLS 1.3 the first read after it.
        Attempt a(port, "localhost", trusting(), log.sink());
        bool refused = a.session == nullptr;
        if (!refused) {
            // The result is ignored on purpose. In TLS 1.3 the client finishes its side before the
            // broker has judged the certificate, so the write may succeed and the refusal shows at
            // the read.
            a.session->writeAll(login.data(), login.size());
            char c;
            refused = a.session->read(&c, 1) < 0;
            EXPECT_NE(std::string::npos, a.session->lastError().find("certificate required"))
                << a.session->lastError();
        }
        EXPECT_TRUE(refused);
        // The broker counts the failure in its own time, so the test waits instead of reading the
        // counter once.
        EXPECT_TRUE(broker.waitFor(qvbroker::Counter::TlsFailures, 1));
    }
    {
        qvtls::Settings s = trusting();
        s.certFile = certs.client;
        // The server's key does not fit the client's certificate, which is reported as a
        // configuration error that mentions the key.
        s.keyFile = certs.serverKey;
        Attempt a(port, "localhost", s, log.sink());
        EXPECT_EQ("user.configuration", a.code());
        EXPECT_NE(std::string::npos, a.message().find("key")) << a.message();
    }
}

TEST(TlsSession, PeersThatDoNotSpeakTlsFailClearlyAndInTime) {
    LogCapture log;
    {
        // The plain stand-in broker reads the greeting as a malformed frame and hangs up.
        Broker plain;
        Attempt a(plain.start(), "localhost", trusting(), log.sink());
        EXPECT_EQ("communication.noConnection", a.code()) << a.message();
        EXPECT_NE(std::string::npos, a.message().find("does it speak TLS")) << a.message();
    }
    uint16_t port = 0;
    int lfd = listenLoopback(port);
    {
        // A server that answers in clear text at once.
        std::thread server([lfd] {
            int c = accept(lfd, nullptr, nullptr);
            // The literal is split before the 1, because "\01" would be read as one octal escape
            // instead of a zero byte and a digit.
            const char text[] =
                "        27\0\0E\0\0"
                "1not a TLS record at all, but plain text\n";
            // sizeof less one sends the zero bytes inside the text and leaves out the terminating
            // one; strlen would stop after ten bytes.
            send(c, text, sizeof text - 1, MSG_NOSIGNAL);
            // The client's greeting is never read here. Closing at once with unread data could
            // reset the connection and lose the text before the client sees it.
            std::this_thread::sleep_for(200ms);
            close(c);
        });
        Attempt a(port, "localhost", trusting(), log.sink());
        server.join();
        EXPECT_EQ("user.configuration", a.code()) << a.message();
        EXPECT_NE(std::string::npos, a.message().find("does not answer in TLS")) << a.message();
    }
    {
        // A server that accepts and says nothing: the handshake gives up after its time-out.
        const auto t0 = std::chrono::steady_clock::now();
        // No thread calls accept this time. The kernel completes the connection from the listen
        // queue, so connect succeeds and the handshake then waits its 300 ms for bytes that never
        // come.
        Attempt a(port, "localhost", trusting(), log.sink(), 300);
        EXPECT_EQ("communication.noConnection", a.code()) << a.message();
        EXPECT_NE(std::string::npos, a.message().find("timed out")) << a.message();
        // The limit is far above the 300 ms, so a slow machine does not fail the test while an
        // endless wait would.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    }
    close(lfd);
}

TEST(TlsSession, EncryptedKeysAreRefusedWithoutPromptAndNoSecretIsLogged) {
    const testcerts::Files &certs = testcerts::testCerts();
    // The client key again, encrypted with a password.
    const std::string encrypted = certs.dir + "/client-encrypted.key";
    {
        FILE *in = std::fopen(certs.clientKey.c_str(), "r");
        ASSERT_NE(nullptr, in);
        EVP_PKEY *key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
        std::fclose(in);
        ASSERT_NE(nullptr, key);
        FILE *out = std::fopen(encrypted.c_str(), "w");
        ASSERT_NE(nullptr, out);
        char password[] = "hunter2-secret";
        // With neither a key string nor a callback given, OpenSSL takes the last argument as a
        // zero-terminated password.
        PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, password);
        std::fclose(out);
        EVP_PKEY_free(key);
    }
    Broker broker(tlsBroker(certs.server, certs.serverKey, certs.ca));
    uint16_t port = broker.start();
    LogCapture log;
    qvtls::Settings s = trusting();
    s.certFile = certs.client;
    s.keyFile = encrypted;
    // OpenSSL's default for an encrypted key is to ask on the terminal, which would leave an
    // unattended run waiting.
    Attempt refused(port, "localhost", s, log.sink());
    EXPECT_EQ("user.configuration", refused.code());
    EXPECT_NE(std::string::npos, refused.message().find("password")) << refused.message();

    // The same settings with the unencrypted file succeed, so the refusal came from the encryption
    // and not from the certificate or the broker.
    s.keyFile = certs.clientKey;
    Attempt accepted(port, "localhost", s, log.sink());
    ASSERT_NE(nullptr, accepted.session) << accepted.message();
    const std::string everything = log.all() + refused.message();
    // Makes sure that something was logged at all; otherwise the search for secrets below would
    // pass on an empty text.
    EXPECT_NE(std::string::npos, everything.find("INFO TLS")) << everything;
    for (const char *secret : {"PRIVATE KEY", "hunter2", "BEGIN"})
        EXPECT_EQ(std::string::npos, everything.find(secret)) << secret << " in:\n" << everything;
}

}  // namespace
