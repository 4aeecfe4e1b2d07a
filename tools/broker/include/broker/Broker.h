// SPDX-License-Identifier: Apache-2.0
// Stand-in Quelvar broker: a real SOCKET-protocol peer for tests, the demo and the benchmarks.
//
// The broker speaks the wire protocol with its own framing code (broker/Wire.h); it never uses the
// client library, so a codec fault on either side shows up when the two talk to each other.
//
// Typical use in a test (no fixed ports, no sleeps):
//
//     qvbroker::Broker broker;                    // Options{} = 127.0.0.1, port 0, quiet
//     uint16_t port = broker.start();             // throws std::runtime_error when it cannot listen
//     ... point the client at broker.host() / broker.port(), connect, publish ...
//     ASSERT_TRUE(broker.waitFor(qvbroker::Counter::Publishes, 1));
//     auto frames = broker.recentFrames("publish");   // what the client really sent
//     broker.stop();                              // also done by the destructor
//
// What the broker does, per connection (many at once, one reader thread each):
//   connect      login name (and password) from the connect QoS, answers a return QoS with
//                <session name='/node/NODE/client/NAME/N' sessionId='SECRET'/>; SECRET is 128 random
//                bits (32 hex characters). Every later invocation must carry SECRET in its header,
//                else it gets the exception "user.security.authentication.accessDenied".
//                Login name: <securityService><user>NAME</user><passwd>PW</passwd></securityService>
//                (also when wrapped in CDATA), else the client name of <session name='...'/>
//                ("joe", "joe/2", "client/joe/session/2", "/node/x/client/joe/2"), else "anonymous".
//                N counts the logins of NAME from 1. With Options::usersFile (lines "name:password")
//                a wrong or missing login is refused with "user.security.authentication.accessDenied".
//                Passwords and secrets are never logged (secrets show as one '*' per character).
//                The callback address is the text "socket://host:port" of the first <callback>
//                element; when it is not the peer address of this connection the broker connects
//                there once and sends the session's callbacks over that connection (own-listener
//                mode); otherwise, or without a callback element, callbacks use this connection.
//                A connect on a logged-in connection whose header carries the current SECRET keeps
//                the session; any other connect starts a new session on the connection.
//   publish      one unit or several under the same method name: stores each unit as its topic's
//                current message (topic = the key's oid), sends "update" to every subscription of
//                the oid, then answers with a QoS array, one return QoS per unit (read up to its
//                first zero byte it is also the return QoS text of a single publish):
//                <qos><state id='OK'/><key oid='OID'/><rcvTimestamp nanos='N'/></qos>.
//                A key without oid gets "__auto_oid_N". A key that is not XML is refused with
//                "user.illegalArgument".
//   publishOneway  the same, no answer; over TCP, or as a UDP datagram to the broker's port
//                (the header's secret session id picks the session).
//   subscribe    by exact oid; answer <qos><state id='OK'/><subscribe id='__subId:N'/></qos>. The
//                topic's current message is sent at once unless the QoS has
//                <initialUpdate>false</initialUpdate>. QoS <updateOneway/> (or
//                <updateOneway>true</updateOneway>) makes this subscription use "updateOneway".
//   unSubscribe  key oid '__subId:N' removes that subscription, any other oid all of the session's
//                subscriptions of the oid; answer a QoS array, one
//                <qos><state id='OK'/><subscribe id='__subId:N'/></qos> per removed subscription.
//   erase        removes the topic's message; QoS array <qos><state id='OK'/><key oid='OID'/></qos>.
//   get          the topic's current message as a unit array (empty when none);
//                <key queryType='XPATH'>//key</key> returns every topic's current message (erase
//                accepts the same query). Other XPATH queries are refused with "user.illegalArgument".
//   ping         answer <qos><state id='OK'/></qos>.
//   disconnect   answer <qos><state id='OK'/></qos>, drop the session's subscriptions, close.
//                (A connection that ends without disconnect drops them as well.)
//   other        exception "user.illegalArgument" "Unknown method '...'".
// Answers have type 'R' (or 'E'), the invocation's request id and method name, and echo its header
// session id. Frames that one reader thread produces while it handles the frames of one read
// (answers, and the updates caused by publishes) are written together per socket before it reads
// again; the updates of a publish always leave before its answer.
// An update is an 'I' message "update"/"updateOneway" with one unit: the publisher's key and
// content, and the QoS <qos><state id='OK'/><sender>SESSIONNAME</sender>
// <subscriptionId>__subId:N</subscriptionId><rcvTimestamp nanos='N'/><queue index='0' size='1'/>
// ...the publish QoS's <clientProperty> elements...</qos>. Its header carries the callback
// sessionId attribute of the connect QoS (empty when none). The client's answers ('R' or 'E') are
// counted. Broker pings ("ping" with one unit "<qos/>") go to every logged-in session every
// Options::pingIntervalMs (0 = off) or on pingAll(). Exceptions sent by the broker carry the
// payload errorCode 0x00 message 0x00 '0' 0x00.
//
// A malformed frame from a client (bad length, type, version, unterminated header texts, a data
// length text that does not match the payload, checksum or compression flag set, a frame above
// Options::maxMessageSize) is logged, counted (Counter::MalformedFrames) and the connection is
// closed. A UDP datagram must hold exactly one frame; others, and datagrams with an unknown secret
// (Counter::SessionRejects), are dropped. A client that stops reading stalls the writes to it for
// at most 30 s, then its connection is closed.
//
// Threading: every member function may be called from any thread, except that stop(), restart()
// and the destructor must not be called from a reply hook (they join the thread running it).
// Reply hooks run on the connection's reader thread, never under a broker lock. Fault settings take
// effect for the next frame read. Observability (counters, sessions, frames) keeps accumulating
// across stop()/start() until resetStats(); stored topics survive stop()/start() until
// clearTopics().
//
// Fault rules with a `times` argument apply that many times, then disarm (-1 = forever). A method
// argument of "" matches every method. Precedence for the answer to one invocation: reply hook,
// then scripted reply, then failMethod/failOid (these two skip processing: nothing is stored or
// delivered), then the normal answer; then the delivery faults: neverAnswer, sendMalformed,
// closeMidFrame, reverseNextTwoAnswers, answer delay. Faults never touch the broker's own
// invocations (updates, pings), and publishOneway is never answered whatever the faults say
// (except by a Reply::raw()).
#ifndef QUELVAR_TOOLS_BROKER_BROKER_H
#define QUELVAR_TOOLS_BROKER_BROKER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvbroker {

// The environment variable QUELVAR_BROKER_LOG=events (or =frames) overrides Options::logLevel, to
// watch an in-process broker while debugging a test.
enum class LogLevel {
    Quiet,   // nothing (default in-process)
    Events,  // one line per connection event on stderr (default of quelvar-broker)
    Frames,  // also one line per frame (quelvar-broker --verbose)
};

struct Options {
    std::string host = "127.0.0.1";     // address to listen on (TCP and UDP)
    uint16_t port = 0;                  // 0 = any free port; start() returns the chosen one
    int pingIntervalMs = 0;             // broker pings to every session; 0 = off
    size_t maxMessageSize = 64u << 20;  // largest frame accepted from a client, in bytes
    std::string usersFile;              // "name:password" lines; empty = every login accepted
    std::string nodeId = "quelvar";     // NODE in session names /node/NODE/client/NAME/N
    size_t frameHistory = 64;           // frames kept per session for recentFrames()/frames()
    bool udp = true;                    // also listen for UDP publishOneway on the same port
    int reverseHoldMs = 100;            // a held answer (reverseNextTwoAnswers) is sent alone
                                        // after this long when no second request comes
    LogLevel logLevel = LogLevel::Quiet;
    // TLS on the TCP port: every connection must complete a TLS handshake (TLS 1.2 or newer)
    // before its first frame. On when tlsCertFile is set; start() throws when the files cannot be
    // used. With tlsCaFile a client must present a certificate that this CA signed. UDP is not
    // offered with TLS (a datagram would carry the secret session id in clear), nor callbacks over
    // a client's own listener (the broker does not dial out with TLS).
    std::string tlsCertFile;  // PEM server certificate (chain)
    std::string tlsKeyFile;   // PEM private key of that certificate
    std::string tlsCaFile;    // PEM CAs for client certificates; empty = none asked for
};

// Global counters (also kept per session in SessionInfo where marked).
enum class Counter {
    Connections,          // TCP connections accepted
    ConnectionsClosed,    // client connections ended (any reason)
    Logins,               // successful connect (per session: 1 per login)
    LoginsRefused,        // connect refused (users file, bad QoS, unreachable callback)
    Disconnects,          // disconnect invocations answered
    FramesIn,             // well-formed frames received, TCP and UDP, incl. answers (per session)
    Invocations,          // 'I' frames received (per session)
    Publishes,            // message units published via publish and publishOneway (per session)
    PublishOneways,       // publishOneway frames, TCP and UDP (per session)
    UdpFrames,            // frames received over UDP (per session)
    Subscribes,           // subscribe invocations that created a subscription
    UnSubscribes,         // unSubscribe invocations
    Erases,               // erase invocations
    Gets,                 // get invocations
    ClientPings,          // ping invocations from clients
    UpdatesSent,          // update and updateOneway frames sent (per session)
    UpdateAnswers,        // 'R' answers to update received (per session)
    UpdateExceptions,     // 'E' answers to update received (per session)
    PingsSent,            // broker pings sent (per session)
    PingAnswers,          // answers to broker pings received (per session)
    SessionRejects,       // invocations refused for a missing/wrong secret session id
    MalformedFrames,      // malformed frames received (connection then closed)
    CallbackConnections,  // outbound own-listener callback connections made
    AnswersSent,          // answers ('R'/'E', incl. scripted and injected) written to clients
    FaultsApplied,        // delivery faults that fired (malformed, mid-frame, close-after, reverse)
    TlsHandshakes,        // TLS handshakes completed
    TlsFailures,          // TLS handshakes that failed (plain TCP peer, refused certificate, ...)
    NumCounters           // number of counters (not a counter)
};
const char *counterName(Counter c);

// One frame received from a client (recorded before it is processed).
struct Frame {
    uint64_t seq = 0;           // global arrival order
    int session = 0;            // SessionInfo::id of the connection it belongs to
    bool udp = false;           // arrived as a UDP datagram
    bool callbackLink = false;  // arrived on the broker's outbound own-listener connection
    char type = 0;              // 'I', 'R' or 'E'
    std::string method;
    std::string requestId;
    std::string sessionId;  // the header's secret session id text
    std::string payload;    // payload bytes, as received
};

// One client connection and the session logged in on it. The record outlives the connection (the
// latest 1000 records are kept).
struct SessionInfo {
    int id = 0;         // 1, 2, ... in accept order
    std::string peer;   // "127.0.0.1:54321"
    bool open = false;  // connection still open
    bool loggedIn = false;
    std::string loginName;
    std::string sessionName;                      // "/node/NODE/client/NAME/N"
    std::string secretSessionId;                  // the secret handed out at login
    std::string callbackAddress;                  // "socket://host:port" from the connect QoS, "" when none
    bool ownListener = false;                     // callbacks go over a separate outbound connection
    std::map<std::string, uint64_t> invocations;  // per method name
    uint64_t counters[static_cast<int>(Counter::NumCounters)] = {};  // the per-session counters
    uint64_t count(Counter c) const { return counters[static_cast<int>(c)]; }
    bool tls = false;             // the connection completed a TLS handshake
    std::string tlsVersion;       // "TLSv1.3", ... ("" without TLS)
    std::string peerCertificate;  // subject of the client's certificate ("" when it sent none)
};

// A unit of a payload (qos, key, content), as the broker encodes and parses them.
struct Unit {
    std::string qos;
    std::string key;
    std::string content;
};

// A reply chosen by a test instead of the broker's own answer.
struct Reply {
    enum class Kind { Response, Exception, Raw, None };
    Kind kind = Kind::Response;
    std::string payload;             // Response: the payload; Raw: the exact bytes written to the socket
    std::string errorCode, message;  // Exception
    static Reply response(std::string payload);
    static Reply exception(std::string errorCode, std::string message);
    static Reply raw(std::string bytes);
    static Reply none();  // send nothing for this invocation
};

// Kinds of deliberately malformed answers.
enum class Malformed {
    LengthNotNumber,     // only the length field "12ab      " (so the stream stays in step)
    LengthTooSmall,      // only a length field announcing 5 bytes
    LengthTooLarge,      // only a length field announcing 1000000001 bytes
    BadType,             // type byte 'X'
    BadVersion,          // version byte '2'
    Truncated,           // length field announces more bytes than follow; the connection is then closed
    PartialLength,       // only 5 bytes of the length field, then the connection is closed
    UnterminatedHeader,  // a complete 18-byte frame whose request id text has no terminator
};
const char *malformedName(Malformed m);
std::optional<Malformed> malformedFromName(const std::string &name);  // "bad-type", ...

class Broker {
  public:
    explicit Broker(Options options = Options());
    ~Broker();  // stop()
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // --- lifecycle -------------------------------------------------------------------------
    uint16_t start();    // listens (TCP, UDP); returns the port; throws std::runtime_error
    void stop();         // closes every connection, joins every thread; harmless when stopped
    uint16_t restart();  // stop(), then start() on the same port
    bool running() const;
    std::string host() const;
    uint16_t port() const;        // the listening port (also after stop, for restart)
    std::string address() const;  // "host:port"
    const Options &options() const;

    // --- observability ---------------------------------------------------------------------
    uint64_t count(Counter c) const;
    // Waits until count(c) >= value; false on timeout.
    bool waitFor(Counter c, uint64_t value,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until pred() is true (polled every millisecond); false on timeout.
    bool waitUntil(const std::function<bool()> &pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<SessionInfo> sessions() const;  // in accept order
    std::optional<SessionInfo> session(int id) const;
    std::optional<SessionInfo> lastSession() const;  // the most recently accepted connection
    std::vector<Frame> frames(int sessionId) const;  // the session's last Options::frameHistory
    // Frames of every session, in arrival order, optionally only one method ("" = all).
    std::vector<Frame> recentFrames(const std::string &method = "") const;
    std::optional<Frame> lastFrame(const std::string &method = "") const;
    void resetStats();                        // counters, session records and frames
    std::vector<std::string> topics() const;  // oids that hold a message
    void clearTopics();

    // --- broker-initiated traffic ------------------------------------------------------------
    void setPingInterval(int ms);  // 0 = off
    int pingAll();                 // one ping to every logged-in session now; returns how many
    // Writes raw bytes on the session's callback channel (its connection or its own-listener
    // link); false when the session is unknown or closed. Build frames with broker/Wire.h.
    bool sendRaw(int sessionId, const std::string &bytes);
    bool closeSession(int sessionId);  // closes the session's connection(s) now
    void closeAllConnections();        // every client connection; the listener stays

    // --- fault injection ---------------------------------------------------------------------
    void setAnswerDelay(std::chrono::milliseconds delay);  // every answer, in order; 0 = off
    // Per connection: holds one answer back and sends it right after the next one (alone after
    // Options::reverseHoldMs when no next answer comes).
    void reverseNextTwoAnswers(int times = 1);
    // Closes each connection when its N-th frame arrives (that frame is not processed); 0 = off.
    void closeAfterFrames(int frames);
    void closeMidFrame(const std::string &method = "", int times = 1);  // half the answer, then close
    // Sends a malformed frame instead of the answer (see Malformed for what is sent).
    void sendMalformed(Malformed kind, const std::string &method = "", int times = 1);
    void failMethod(const std::string &method, const std::string &errorCode, const std::string &message,
                    int times = -1);
    void failOid(const std::string &oid, const std::string &errorCode, const std::string &message,
                 int times = -1);
    void neverAnswer(const std::string &method, int times = -1);
    // true: stop listening (new connections get ECONNREFUSED; open ones stay); false: listen again on
    // the same port. start() always listens.
    void refuseConnections(bool refuse);
    // The next invocation of `method` gets `reply` (queued: several calls script several requests).
    // A scripted Response is sent after normal processing; a scripted connect Response whose text
    // has sessionId='X' makes X the session's secret. Exception/Raw/None replace the processing.
    void scriptReply(const std::string &method, Reply reply);
    // Called for every invocation; a returned Reply replaces the broker's answer (and, except for a
    // Response, its processing). Runs on the reader thread. Pass {} to remove.
    void setReplyHook(std::function<std::optional<Reply>(const Frame &)> hook);
    void clearFaults();  // every fault rule, script and hook

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvbroker

#endif
