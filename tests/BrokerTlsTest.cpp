// SPDX-License-Identifier: Apache-2.0
// The stand-in broker speaking TLS, driven by a raw OpenSSL client: logins, publishes, updates
// and pings over TLS, frames cut into one-byte records, client certificates accepted and refused,
// a plain TCP peer, and certificate files the broker cannot use.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/Broker.h"
#include "support/BrokerRawClient.h"
#include "support/TestCerts.h"

using namespace std::chrono_literals;
using namespace brokertest;
using qvbroker::Broker;
using qvbroker::Counter;

namespace {

// The test's own TLS client writes through OpenSSL's plain socket BIO: a write to a connection the
// broker has just closed (a refused certificate) must fail with EPIPE, not end the test process.
const bool kSigpipeIgnored = [] {
    // Runs during static initialisation, before any test opens a connection. An ignored signal
    // stays ignored across execv, so the quelvar-broker child started in the last test inherits
    // this too.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// An empty caFile leaves client certificates out of play, so clients without one can log in. A CA
// file makes the broker demand one.
qvbroker::Options tlsOptions(const std::string &caFile = "") {
    const testcerts::Files &certs = testcerts::testCerts();
    qvbroker::Options o;
    o.tlsCertFile = certs.server;
    o.tlsKeyFile = certs.serverKey;
    o.tlsCaFile = caFile;
    return o;
}

// A TLS client over a blocking socket whose reads give up after 5 s, so no test can hang.
class TlsClient {
  public:
    // Connects and handshakes in one go. A failed handshake doesn't throw; it is only recorded, so
    // tests must check handshakeOk() before relying on the connection.
    TlsClient(uint16_t port, const std::string &certFile = "", const std::string &keyFile = "") {
        RawClient *tcp = new RawClient(port);  // only for its connect; the descriptor is ours
        // dup yields a second descriptor for the same TCP connection, which therefore outlives the
        // RawClient deleted next.
        fd_ = dup(tcp->fd());
        delete tcp;
        timeval tv{5, 0};
        // Set before SSL_connect so that the limit covers the handshake too, not just later reads.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(ctx_, testcerts::testCerts().ca.c_str(), nullptr);
        // With no callback, OpenSSL's own verdict stands: the handshake fails unless the broker's
        // certificate chains to the test CA loaded above.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!certFile.empty()) {
            SSL_CTX_use_certificate_file(ctx_, certFile.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        // The call above only sends the name to the server. This one makes verification compare it
        // with the certificate, so a certificate for another host fails the handshake.
        SSL_set1_host(ssl_, "localhost");
        handshakeOk_ = SSL_connect(ssl_) == 1;
        // OpenSSL's error queue is per thread, not per connection. Entries left by a failed
        // handshake could be taken for errors of a later call on another client in the same
        // thread.
        ERR_clear_error();
    }
    ~TlsClient() {
        // SSL_set_fd doesn't hand over ownership of the descriptor, so SSL_free leaves it open and
        // it has to be closed separately, last.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        close(fd_);
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // Tells only that the client's side finished. Under TLS 1.3 that comes before the server has
    // judged the client's certificate, so true doesn't yet mean accepted.
    bool handshakeOk() const { return handshakeOk_; }

    // Writes bytes in records of at most `record` bytes.
    bool send(const std::string &bytes, size_t record = 16384) {
        for (size_t at = 0; at < bytes.size();) {
            // Each SSL_write makes at least one record of its own, so record = 1 turns a 300-byte
            // frame into 300 records. The default, 16384, is the largest plaintext a TLS record
            // may carry.
            int n = SSL_write(ssl_, bytes.data() + at, static_cast<int>(std::min(record, bytes.size() - at)));
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    void invoke(const std::string &id, const std::string &method, const std::string &payload,
                size_t record = 16384) {
        EXPECT_TRUE(send(rawFrame('I', id, method, secret, payload), record)) << method;
    }

    // Reads exactly one frame. Empty when the connection ends, fails or stays silent for 5 s
    // before the frame is complete.
    std::optional<Msg> read() {
        std::string head = readBytes(10);
        if (head.size() < 10) return std::nullopt;
        // The first 10 bytes hold the frame's whole length in decimal, padded on the left with
        // spaces, and that length counts these 10 bytes too: a header giving 120 leaves 110 to
        // read.
        const size_t total = std::stoul(head.substr(head.find_first_not_of(' ')));
        std::string rest = readBytes(total - 10);
        if (rest.size() != total - 10) return std::nullopt;
        Msg m;
        m.raw = head + rest;
        m.type = rest[2];
        size_t pos = 6;
        // Cuts out the text up to the next NUL and steps past it. The calls below must therefore
        // follow the order of the fields in the frame.
        auto take = [&] {
            size_t z = rest.find('\0', pos);
            std::string t = rest.substr(pos, z - pos);
            pos = z + 1;
            return t;
        };
        m.id = take();
        m.method = take();
        m.sid = take();
        // A fourth field is dropped, but it must still be consumed or the payload would begin with
        // it.
        take();
        m.payload = rest.substr(pos);
        return m;
    }

    // Sends a connect and keeps the session id from the answer in secret, which invoke puts into
    // later frames. extraQos is inserted into the qos after the login data.
    bool login(const std::string &name, const std::string &extraQos = "") {
        invoke("1", "connect",
               "<qos><securityService type='htpasswd' version='1.0'><user>" + name +
                   "</user><passwd>pw</passwd></securityService>" + extraQos + "</qos>");
        auto m = read();
        if (!m) return false;
        // Stored before the type is checked, so a test can inspect the error answer after login
        // returned false.
        last = *m;
        if (m->type != 'R') return false;
        secret = between(m->payload, "sessionId='", "'");
        return true;
    }

    std::string secret;
    Msg last;

  private:
    std::string readBytes(size_t n) {
        std::string out;
        char buf[16384];
        // SSL_read returns data from one record at most, so a frame may take several rounds.
        // Capping each read at n - out.size() leaves the bytes of the next frame for the next
        // call. A short result signals the end, an error or a timeout.
        while (out.size() < n) {
            int r = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        ERR_clear_error();
        return out;
    }

    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    bool handshakeOk_ = false;
};

TEST(BrokerTls, LoginPublishUpdatesAndPingOverTls) {
    Broker broker(tlsOptions());
    uint16_t port = broker.start();
    TlsClient sub(port), pub(port);
    ASSERT_TRUE(sub.handshakeOk());
    ASSERT_TRUE(pub.handshakeOk());
    ASSERT_TRUE(sub.login("sub"));
    ASSERT_TRUE(pub.login("pub"));
    sub.invoke("2", "subscribe", keyQos("<qos><initialUpdate>false</initialUpdate></qos>", "<key oid='t'/>"));
    // Waiting for this answer makes sure the subscription exists before the first publish;
    // otherwise early updates of the burst could be missed.
    auto s = sub.read();
    ASSERT_TRUE(s);
    EXPECT_EQ('R', s->type);

    // A burst: its answers come back in order, and the other reader writes every update.
    constexpr int kBurst = 50;
    std::string burst;
    for (int i = 0; i < kBurst; ++i)
        burst += rawFrame('I', std::to_string(100 + i), "publish", pub.secret,
                          rawUnit("<qos/>", "<key oid='t'/>", "m" + std::to_string(i)));
    // All 50 requests go out before a single answer is read, with ids 100 to 149 to match the
    // answers by.
    ASSERT_TRUE(pub.send(burst));
    for (int i = 0; i < kBurst; ++i) {
        auto a = pub.read();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ('R', a->type);
        EXPECT_EQ(std::to_string(100 + i), a->id);
    }
    for (int i = 0; i < kBurst; ++i) {
        auto u = sub.read();
        ASSERT_TRUE(u) << i;
        EXPECT_EQ("update", u->method);
        EXPECT_EQ("m" + std::to_string(i), texts(u->payload).at(3));
    }
    pub.invoke("9", "ping", "<qos/>");
    auto p = pub.read();
    ASSERT_TRUE(p);
    EXPECT_EQ("<qos><state id='OK'/></qos>", p->payload);

    auto info = broker.lastSession();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->tls);
    // rfind with position 0 is a prefix test: it accepts TLSv1.2 and TLSv1.3 alike, and the
    // client's own minimum rules out anything older.
    EXPECT_EQ(0u, info->tlsVersion.rfind("TLSv1.", 0)) << info->tlsVersion;
    EXPECT_EQ("", info->peerCertificate);
    EXPECT_EQ(2u, broker.count(Counter::TlsHandshakes));
}

TEST(BrokerTls, FramesInOneByteRecordsAreReassembled) {
    Broker broker(tlsOptions());
    TlsClient c(broker.start());
    ASSERT_TRUE(c.handshakeOk());
    // Spelled out instead of calling login(), which sends with the default record size; here the
    // connect frame itself must arrive byte by byte.
    c.invoke("1", "connect",
             "<qos><securityService type='htpasswd' version='1.0'><user>joe</user><passwd>pw</passwd>"
             "</securityService></qos>",
             1);
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ('R', m->type);
    c.secret = between(m->payload, "sessionId='", "'");
    c.invoke("2", "publish", rawUnit("<qos/>", "<key oid='cut'/>", std::string(300, 'c')), 1);
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ('R', a->type);
    EXPECT_EQ(std::vector<std::string>{"cut"}, broker.topics());
}

TEST(BrokerTls, ClientCertificatesAreRequiredWhenACaIsGiven) {
    const testcerts::Files &certs = testcerts::testCerts();
    Broker broker(tlsOptions(certs.ca));
    uint16_t port = broker.start();
    struct Case {
        const char *name;
        std::string cert, key;
        bool accepted;
    } cases[] = {
        {"no certificate", "", "", false},
        {"certificate of another CA", certs.untrusted, certs.untrustedKey, false},
        {"client certificate", certs.client, certs.clientKey, true},
    };
    for (const Case &k : cases) {
        // The counter adds up over the cases, so each refusal is measured against the value before
        // its own connection: starting from 1, the wait is for 2.
        const uint64_t failures = broker.count(Counter::TlsFailures);
        TlsClient c(port, k.cert, k.key);
        // With TLS 1.3 the server's refusal may only show at the first read.
        const bool loggedIn = c.handshakeOk() && c.login("joe");
        EXPECT_EQ(k.accepted, loggedIn) << k.name;
        if (k.accepted) {
            auto info = broker.lastSession();
            ASSERT_TRUE(info);
            EXPECT_NE(std::string::npos, info->peerCertificate.find("CN=quelvar-test-client"))
                << info->peerCertificate;
        } else {
            // The client can notice the refusal before the broker has counted it, hence a wait
            // instead of a direct comparison.
            EXPECT_TRUE(broker.waitFor(Counter::TlsFailures, failures + 1)) << k.name;
        }
    }
    // Three attempts, one login: the refused clients never got as far as a session.
    EXPECT_EQ(1u, broker.count(Counter::Logins));
}

TEST(BrokerTls, PlainTcpPeerIsClosedAndOwnListenerCallbacksRefused) {
    Broker broker(tlsOptions());
    uint16_t port = broker.start();
    RawClient plain(port);
    // The frame's first bytes are no TLS handshake record, so the broker's handshake fails on
    // them.
    plain.invoke("1", "connect", "<qos/>");
    EXPECT_TRUE(plain.waitEof()) << "a frame in clear ends the connection";
    EXPECT_TRUE(broker.waitFor(Counter::TlsFailures, 1));
    EXPECT_EQ(0u, broker.count(Counter::Logins));

    TlsClient c(port);
    ASSERT_TRUE(c.handshakeOk());
    EXPECT_FALSE(c.login("joe", "<callback type='SOCKET'>socket://127.0.0.1:1</callback>"));
    EXPECT_EQ('E', c.last.type);
    EXPECT_EQ("user.illegalArgument", texts(c.last.payload).at(0));
    EXPECT_NE(std::string::npos, texts(c.last.payload).at(1).find("not offered over TLS"));
    EXPECT_TRUE(c.login("joe")) << "the connection stays usable";
}

TEST(BrokerTls, StartRefusesFilesItCannotUse) {
    const testcerts::Files &certs = testcerts::testCerts();
    // Each case spoils one thing and leaves the rest usable. For a missing file the error must
    // name that file; in the mismatch case both files exist but don't belong together.
    struct Case {
        const char *name;
        std::string cert, key, ca, errorPart;
    } cases[] = {
        {"missing certificate", certs.dir + "/none.pem", certs.serverKey, "", "none.pem"},
        {"missing key", certs.server, certs.dir + "/none.key", "", "none.key"},
        {"key of another certificate", certs.server, certs.clientKey, "", "mismatch"},
        {"missing CA file", certs.server, certs.serverKey, certs.dir + "/noca.pem", "noca.pem"},
    };
    for (const Case &k : cases) {
        qvbroker::Options o;
        o.tlsCertFile = k.cert;
        o.tlsKeyFile = k.key;
        o.tlsCaFile = k.ca;
        Broker broker(o);
        try {
            broker.start();
            // Reached only if start() returned without throwing.
            ADD_FAILURE() << k.name << ": started";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(k.errorPart))
                << k.name << ": " << e.what();
        }
        EXPECT_FALSE(broker.running()) << k.name;
    }
}

// quelvar-broker with the TLS options: it serves TLS on the port it prints, and refuses a CA or
// key without a certificate as a usage error.
TEST(BrokerTlsProgram, ServesTlsAndRefusesHalfTheOptions) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating NUL, so the length has to come from n.
    std::string dir(self, static_cast<size_t>(n));
    // Relative to the test binary: /b/tests/x gives /b/tests/../tools/broker/quelvar-broker.
    const std::string program = dir.substr(0, dir.rfind('/')) + "/../tools/broker/quelvar-broker";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << program;
    const testcerts::Files &certs = testcerts::testCerts();
    // Runs the program with stdout and stderr on one pipe. The caller has to close outFd and reap
    // the returned pid.
    auto start = [&](std::vector<std::string> args, int &outFd) {
        int out[2];
        EXPECT_EQ(0, pipe(out));
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv{const_cast<char *>("quelvar-broker")};
            // The pointers refer to args, the lambda's own copy, which lives until execv replaces
            // the process.
            for (std::string &a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output the
            // child copied from the test process.
            _exit(127);
        }
        // While the parent held this end open, a read would never see end of file after the child
        // exits, and firstLine would sit out its 10 s poll.
        close(out[1]);
        outFd = out[0];
        return pid;
    };
    // Stops at a newline, end of file, 300 characters or 10 s without a byte. Reading single bytes
    // leaves whatever follows the newline in the pipe.
    auto firstLine = [](int fd) {
        std::string line;
        char ch;
        pollfd p{fd, POLLIN, 0};
        while (line.size() < 300 && poll(&p, 1, 10000) == 1 && ::read(fd, &ch, 1) == 1 && ch != '\n')
            line += ch;
        return line;
    };
    int out = -1;
    // Port 0 lets the system pick a free port, so the real one must be parsed from the printed
    // line.
    pid_t pid =
        start({"--port", "0", "--quiet", "--tls-cert", certs.server, "--tls-key", certs.serverKey}, out);
    ASSERT_GT(pid, 0);
    std::smatch m;
    // Kept in a variable because the matches in m point into this string and are used further
    // down.
    const std::string line = firstLine(out);
    ASSERT_TRUE(std::regex_match(line, m, std::regex("quelvar-broker listening on 127\\.0\\.0\\.1:([0-9]+)")))
        << line;
    {
        TlsClient c(static_cast<uint16_t>(std::stoi(m[1])));
        ASSERT_TRUE(c.handshakeOk());
        EXPECT_TRUE(c.login("cli"));
    }
    // The client is already gone, as its block has ended. SIGTERM must lead to an orderly exit
    // with status 0, not death by signal.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out);

    pid = start({"--port", "0", "--tls-ca", certs.ca}, out);
    ASSERT_GT(pid, 0);
    EXPECT_NE(std::string::npos, firstLine(out).find("--tls-cert"));
    // No kill here: the program has to end by itself, with status 2.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(2, WEXITSTATUS(status));
    close(out);
}

}  // namespace
