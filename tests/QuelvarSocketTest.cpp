// SPDX-License-Identifier: Apache-2.0
// Wire codec: encoders against exact bytes, parsers fed with crafted raw frames (through a read
// holder, over a stream socketpair and as datagrams), payload parsers on malformed payloads.
#include "socket/quelvarSocket.h"
#include "socket/quelvarSocketInternal.h"
#include "socket/quelvarZlib.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::string;

// Right-aligns the decimal total in 10 characters: 27 becomes eight blanks and "27". The total
// must have at most 10 digits, otherwise the unsigned subtraction below wraps around.
Bytes lengthField(size_t total) {
    Bytes s = std::to_string(total);
    return Bytes(10 - s.size(), ' ') + s;
}

// A raw message with a correct length field (unless lengthOverride is given).
Bytes frame(char type, const Bytes &requestId, const Bytes &method, const Bytes &session,
            const Bytes &payload, char version = '1') {
    // After the 10 byte length field come six fixed bytes, with the type at index 2 and the
    // version at index 5 of this body. Then follow three zero-terminated texts, the payload size
    // as a zero-terminated decimal text, and the payload itself, which has no terminator.
    Bytes body;
    body += '\0';
    body += '\0';
    body += type;
    body += '\0';
    body += '\0';
    body += version;
    body += requestId + Bytes(1, '\0') + method + Bytes(1, '\0') + session + Bytes(1, '\0');
    body += std::to_string(payload.size()) + Bytes(1, '\0');
    body += payload;
    // The length counts its own 10 bytes too. For request id "12", method "ping", no session and
    // no payload the body has 6 + 3 + 5 + 1 + 2 = 17 bytes, and the field says 27.
    return lengthField(body.size() + 10) + body;
}

// Lays out one message unit by hand, as the reference for encoder and parser. QoS and key end at
// their zero byte, but the content is found by its length alone and may hold zero bytes: unit("q",
// "k", "hi") is q, 0, k, 0, '2', 0, h, i, which makes 8 bytes.
Bytes unit(const Bytes &qos, const Bytes &key, const Bytes &content) {
    return qos + Bytes(1, '\0') + key + Bytes(1, '\0') + std::to_string(content.size()) + Bytes(1, '\0') +
           content;
}

// Serves a fixed byte string like a stream whose peer closes at the end.
struct ByteFeeder {
    Bytes data;
    size_t pos = 0;
    int calls = 0;
};

// Has the signature of a read holder's function and gets its ByteFeeder through userP; the
// descriptor and the progress callback are ignored. It hands out as much as is asked for, less
// when the data runs short, and then 0, which the parser takes as the end of the stream.
ssize_t feederRead(void *userP, const int, char *ptr, const size_t nbytes, QuelvarNumReadFunc, void *) {
    auto *feeder = static_cast<ByteFeeder *>(userP);
    feeder->calls++;
    const size_t n = std::min(nbytes, feeder->data.size() - feeder->pos);
    std::memcpy(ptr, feeder->data.data() + feeder->pos, n);
    feeder->pos += n;
    return static_cast<ssize_t>(n);
}

// Everything one parse leaves behind. The payload in holder.blob belongs to whoever receives the
// result and is released with freeBlobHolderContent.
struct ParseResult {
    bool ok = false;
    SocketDataHolder holder{};
    QuelvarException ex{};
};

// Runs the stream parser over bytes held in memory. The descriptor can be -1 because feederRead
// does not use it. The last two arguments of parseSocketData select datagram mode and the debug
// dump, both off here. Without a stop flag from the caller, a local one that stays false is
// passed.
ParseResult parseBytes(const Bytes &bytes, bool *stop = nullptr) {
    ByteFeeder feeder{bytes};
    QuelvarReadFromSocketFuncHolder fp{feederRead, &feeder, nullptr, nullptr};
    ParseResult r;
    bool noStop = false;
    r.ok = parseSocketData(-1, &fp, &r.holder, &r.ex, stop != nullptr ? stop : &noStop, false, false);
    return r;
}

// Copies the payload, so the result stays usable after the blob is freed; a blob without data
// gives an empty string.
Bytes blobBytes(const QuelvarBlob &blob) {
    return blob.data ? Bytes(blob.data, blob.dataLen) : Bytes();
}

class SocketPair {
  public:
    // EXPECT_ and not ASSERT_, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    explicit SocketPair(int type = SOCK_STREAM) { EXPECT_EQ(0, socketpair(AF_UNIX, type, 0, fd)); }
    ~SocketPair() {
        closeA();
        closeB();
    }
    void closeA() {
        // Setting the descriptor to -1 lets a test close an end early: the destructor then skips
        // it and cannot close a number that the system has meanwhile given to something else.
        if (fd[0] >= 0) close(fd[0]);
        fd[0] = -1;
    }
    void closeB() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
    int a() const { return fd[0]; }
    int b() const { return fd[1]; }

  private:
    int fd[2] = {-1, -1};
};

TEST(EncodeSocketMessage, WorkedExampleIsExactly27Bytes) {
    size_t len = 0;
    char *raw = encodeSocketMessage(MSG_TYPE_INVOKE, "12", "ping", "", nullptr, 0, false, &len);
    ASSERT_NE(nullptr, raw);
    // The literals are split after "\0" wherever a digit follows, since "\01" would be read as one
    // octal escape. The explicit lengths 6 and 11 keep the embedded zero bytes, where a plain C
    // string would stop.
    const Bytes expected = Bytes("        27") +
                           Bytes(
                               "\0\0I\0\0"
                               "1",
                               6) +
                           Bytes(
                               "12\0ping\0\0"
                               "0\0",
                               11);
    // Checks the hand-written expectation itself first: 10 bytes of length field, 6 fixed bytes
    // and 11 bytes of texts.
    ASSERT_EQ(27u, expected.size());
    EXPECT_EQ(expected, Bytes(raw, len));
    free(raw);
}

TEST(EncodeSocketMessage, RoundTripsThroughParser) {
    // Zero bytes and a byte above 127 in the payload show that it is carried by length and not
    // handled as text.
    const Bytes payload("a\0b\0binary\xff", 11);
    size_t len = 0;
    char *raw = encodeSocketMessage(MSG_TYPE_RESPONSE, "987", "publish", "sess1", payload.data(),
                                    payload.size(), false, &len);
    ASSERT_NE(nullptr, raw);
    // The encoder is compared with frame(), which builds the bytes independently, before its
    // output goes to the parser. Otherwise the same mistake in encoder and parser could cancel
    // out.
    EXPECT_EQ(frame('R', "987", "publish", "sess1", payload), Bytes(raw, len));
    ParseResult r = parseBytes(Bytes(raw, len));
    free(raw);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ("", r.ex.errorCode);
    EXPECT_EQ('R', r.holder.type);
    EXPECT_EQ('1', r.holder.version);
    // msgLen is the total including the 10 byte length field, as is the length reported by the
    // encoder.
    EXPECT_EQ(len, r.holder.msgLen);
    EXPECT_STREQ("987", r.holder.requestId);
    EXPECT_STREQ("publish", r.holder.methodName);
    EXPECT_STREQ("sess1", r.holder.secretSessionId);
    EXPECT_EQ(payload.size(), r.holder.dataLenUncompressed);
    EXPECT_EQ(payload, blobBytes(r.holder.blob));
    freeBlobHolderContent(&r.holder.blob);
}

TEST(EncodeSocketMessage, NullHeaderTextsAreReportedAndSentEmpty) {
    // The complaints go to stdout even though the debug argument is false, and the message is
    // still built, with each missing text as an empty one.
    testing::internal::CaptureStdout();
    size_t len = 0;
    char *raw = encodeSocketMessage(MSG_TYPE_INVOKE, nullptr, nullptr, nullptr, "x", 1, false, &len);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, raw);
    EXPECT_NE(std::string::npos, out.find("*** assert: quelvarSocket requestId is NULL!"));
    EXPECT_NE(std::string::npos, out.find("*** assert: quelvarSocket methodName is NULL!"));
    EXPECT_NE(std::string::npos, out.find("*** assert: quelvarSocket secretSessionId is NULL!"));
    EXPECT_EQ(frame('I', "", "", "", "x"), Bytes(raw, len));
    free(raw);
}

TEST(EncodeSocketMessage, RefusesMessagesTheReceiverWouldReject) {
    // One byte is enough as payload, because the refusal has to come from the stated size, before
    // any payload is read. The header is added to QUELVAR_MAX_MSG_LEN, so the total is above the
    // limit.
    static const char dummy[1] = {0};
    size_t len = 99;
    EXPECT_EQ(nullptr, encodeSocketMessage(MSG_TYPE_INVOKE, "1", "publish", "", dummy, QUELVAR_MAX_MSG_LEN,
                                           false, &len));
    // The stale 99 must be gone: a refused message reports length 0 together with the null
    // pointer.
    EXPECT_EQ(0u, len);
}

// The secret session id and the connect QoS (with the password) must never show in a dump.
TEST(EncodeSocketMessage, DebugDumpMasksSecrets) {
    const Bytes qos = "<qos><securityService><passwd>topSecret</passwd></securityService></qos>";
    testing::internal::CaptureStdout();
    size_t connectLen = 0;
    size_t len = 0;
    // Two messages with the same session id but different methods: for connect the payload is
    // masked too, for publish only the session id is.
    char *raw = encodeSocketMessage(MSG_TYPE_INVOKE, "1", "connect", "sessXYZ", qos.data(), qos.size(), true,
                                    &connectLen);
    char *raw2 = encodeSocketMessage(MSG_TYPE_INVOKE, "2", "publish", "sessXYZ", "<key/>", 6, true, &len);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, raw);
    ASSERT_NE(nullptr, raw2);
    EXPECT_EQ(std::string::npos, out.find("topSecret"));
    EXPECT_EQ(std::string::npos, out.find("sessXYZ"));
    EXPECT_NE(std::string::npos, out.find("[quelvarSocket] Sending now"));
    EXPECT_NE(std::string::npos, out.find("connect*"));
    EXPECT_NE(std::string::npos, out.find("<key/>"));  // other payloads stay readable
    // The mask is as long as the payload, with one '*' for each byte of the connect QoS.
    EXPECT_NE(std::string::npos, out.find(std::string(qos.size(), '*')));

    // The receiving side has a dump of its own, so the encoded connect message is parsed again
    // with the debug argument set.
    testing::internal::CaptureStdout();
    ByteFeeder feeder{Bytes(raw, connectLen)};
    QuelvarReadFromSocketFuncHolder fp{feederRead, &feeder, nullptr, nullptr};
    SocketDataHolder holder;
    QuelvarException ex;
    bool stop = false;
    EXPECT_TRUE(parseSocketData(-1, &fp, &holder, &ex, &stop, false, true));
    const std::string parsed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, parsed.find("topSecret"));
    EXPECT_EQ(std::string::npos, parsed.find("sessXYZ"));
    EXPECT_NE(std::string::npos, parsed.find("[quelvarSocket] Read"));
    // Only the printed text is masked; the parsed holder still has the real session id.
    EXPECT_STREQ("sessXYZ", holder.secretSessionId);
    freeBlobHolderContent(&holder.blob);
    free(raw);
    free(raw2);
}

// Oneway here means that no answer is expected. Responses and exceptions are oneway whatever the
// method, even with a null one; an invocation is so for publishOneway, but not for updateOneway,
// publish or a null method.
TEST(QvlIsOneway, Table) {
    struct Case {
        QUELVAR_MSG_TYPE type;
        const char *method;
        bool oneway;
    } cases[] = {{MSG_TYPE_RESPONSE, "publish", true},     {MSG_TYPE_EXCEPTION, nullptr, true},
                 {MSG_TYPE_INVOKE, "publishOneway", true}, {MSG_TYPE_INVOKE, "updateOneway", false},
                 {MSG_TYPE_INVOKE, "publish", false},      {MSG_TYPE_INVOKE, nullptr, false}};
    for (const Case &c : cases) {
        // The enum value is the type's character on the wire, hence the cast. A null method is
        // replaced because a null char pointer must not be streamed.
        EXPECT_EQ(c.oneway, qvl_isOneway(c.type, c.method))
            << static_cast<char>(c.type) << " " << (c.method ? c.method : "(null)");
    }
}

TEST(EncodeMsgUnit, NullFieldsGiveFourBytesAndClearContentLen) {
    MsgUnit u{};
    u.contentLen = 42;  // a stale length beside a null content must not be sent
    BlobHolder blob = encodeMsgUnit(&u, false);
    // An empty QoS and an empty key leave one zero byte each, then comes the length text "0" with
    // its terminator: four bytes in all.
    EXPECT_EQ(Bytes("\0\0"
                    "0\0",
                    4),
              blobBytes(blob));
    // The encoder corrects the length in the caller's struct as well, not just in the bytes it
    // writes.
    EXPECT_EQ(0u, u.contentLen);
    free(blob.data);

    testing::internal::CaptureStdout();
    // A null argument gives an empty blob; with debug on, the reason is printed.
    BlobHolder none = encodeMsgUnit(nullptr, true);
    BlobHolder noneArr = encodeMsgUnitArr(nullptr, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, none.dataLen);
    EXPECT_EQ(nullptr, none.data);
    EXPECT_EQ(0u, noneArr.dataLen);
    EXPECT_NE(std::string::npos, out.find("[quelvarSocket] ERROR Invalid msgUnit=NULL in encodeMsgUnit()"));
    EXPECT_NE(std::string::npos,
              out.find("[quelvarSocket] ERROR Invalid msgUnitArr=NULL in encodeMsgUnitArr()"));
}

TEST(EncodeMsgUnitArr, RoundTripsWithBinaryContent) {
    // The three contents cover plain text, bytes that begin and end with zero, and nothing at all.
    // The units below also leave out a key, a QoS or the content in turn.
    const Bytes contents[] = {Bytes("hello", 5), Bytes("\0\0zero\0", 7), Bytes()};
    MsgUnit units[3] = {};
    units[0].key = "<key oid='a'/>";
    units[0].qos = "<qos/>";
    units[0].content = contents[0].data();
    units[0].contentLen = contents[0].size();
    units[1].qos = "<qos><persistent/></qos>";
    units[1].content = contents[1].data();
    units[1].contentLen = contents[1].size();
    units[2].key = "<key oid='c'/>";
    MsgUnitArr arr{};
    arr.len = 3;
    arr.msgUnitArr = units;
    BlobHolder blob = encodeMsgUnitArr(&arr, false);
    // On the wire the QoS comes before the key, and a missing text is sent as an empty one: the
    // third unit starts with a lone zero byte.
    EXPECT_EQ(unit("<qos/>", "<key oid='a'/>", contents[0]) +
                  unit("<qos><persistent/></qos>", "", contents[1]) + unit("", "<key oid='c'/>", ""),
              blobBytes(blob));

    MsgUnitArr *parsed = parseMsgUnitArr(blob.dataLen, blob.data);
    // The blob is freed before any check, so the parsed units must own copies; a pointer into the
    // payload would show up here as a read of freed memory.
    free(blob.data);
    ASSERT_NE(nullptr, parsed);
    ASSERT_EQ(3u, parsed->len);
    EXPECT_FALSE(parsed->isOneway);
    EXPECT_STREQ("", parsed->secretSessionId);
    EXPECT_STREQ("<key oid='a'/>", parsed->msgUnitArr[0].key);
    EXPECT_STREQ("<qos/>", parsed->msgUnitArr[0].qos);
    EXPECT_EQ(contents[0], Bytes(parsed->msgUnitArr[0].content, parsed->msgUnitArr[0].contentLen));
    EXPECT_EQ(nullptr, parsed->msgUnitArr[1].key);  // an empty key is not stored
    EXPECT_EQ(contents[1], Bytes(parsed->msgUnitArr[1].content, parsed->msgUnitArr[1].contentLen));
    EXPECT_EQ(0u, parsed->msgUnitArr[2].contentLen);
    // A missing QoS comes back as an empty string, unlike the missing key of the second unit,
    // which comes back as a null pointer. Callers have to test the key for null.
    EXPECT_STREQ("", parsed->msgUnitArr[2].qos);
    EXPECT_EQ(nullptr, parsed->msgUnitArr[2].responseQos);
    freeMsgUnitArr(parsed);
}

TEST(ParseMsgUnitArr, GrowsPastItsInitialRoomAndHandlesEmptyPayload) {
    Bytes payload;
    for (int i = 0; i < 25; i++)
        payload += unit("<qos/>", "<key oid='" + std::to_string(i) + "'/>", "c" + std::to_string(i));
    // The highest index is checked below, since a mistake in growing the array would damage the
    // units added last.
    MsgUnitArr *arr = parseMsgUnitArr(payload.size(), &payload[0]);
    ASSERT_NE(nullptr, arr);
    ASSERT_EQ(25u, arr->len);
    EXPECT_STREQ("<key oid='24'/>", arr->msgUnitArr[24].key);
    EXPECT_EQ("c24", Bytes(arr->msgUnitArr[24].content, arr->msgUnitArr[24].contentLen));
    freeMsgUnitArr(arr);

    // An empty payload is a valid array of no units. It gives an object that must be freed, while
    // a null result stands for a refused payload.
    MsgUnitArr *empty = parseMsgUnitArr(0, nullptr);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->len);
    EXPECT_EQ(nullptr, empty->msgUnitArr);
    freeMsgUnitArr(empty);
}

// Payloads from the network that do not follow the unit layout: nothing is read beyond them. A
// unit that ends after a whole text (at the end of the payload) keeps what it has; a text without
// its zero byte, or a content length that is no number or runs past the payload, makes the whole
// payload unreadable: a cut text or content is never a result, and where the next unit would start
// cannot be known.
TEST(ParseMsgUnitArr, MalformedPayloads) {
    struct Unit {
        const char *qos;
        const char *key;  // nullptr: no key stored
        Bytes content;
    };
    // The byte counts matter, as the payloads hold zero bytes. In the first row "q", "k" and "50"
    // take 2 + 2 + 3 bytes, which leaves 3 of the 10 for a content said to have 50. In the row of
    // lone terminators QoS and key are empty, which is allowed, but the empty length text is no
    // number. A length text cut off by the end of the payload is reported as running past it.
    struct Case {
        const char *name;
        Bytes payload;
        std::vector<Unit> units;  // empty: the payload is refused
        const char *reason;       // part of the refusal's message
    } cases[] = {
        {"content length beyond payload",
         Bytes("q\0k\0"
               "50\0abc",
               10),
         {},
         "message unit 1 has a content length running past the end of the payload"},
        {"second unit cut",
         Bytes("q\0k\0"
               "1\0Aq\0k\0"
               "9\0abc",
               17),
         {},
         "message unit 2 has a content length running past"},
        {"content length not a number",
         Bytes("q\0k\0x9\0", 7),
         {},
         "message unit 1 has an invalid content length"},
        {"content length overflows",
         Bytes("q\0k\0"
               "99999999999999999999999\0",
               28),
         {},
         "invalid content length"},
        {"qos without terminator", Bytes("qqq", 3), {}, "message unit 1 has no zero byte after its QoS"},
        {"key without terminator", Bytes("q\0kk", 4), {}, "message unit 1 has no zero byte after its key"},
        {"second unit without terminator",
         Bytes("q\0k\0"
               "1\0Aqq",
               9),
         {},
         "message unit 2 has no zero byte after its QoS"},
        {"length text without terminator",
         Bytes("q\0k\0"
               "12",
               6),
         {},
         "running past the end"},
        {"empty key skipped",
         Bytes("q\0\0"
               "1\0Z",
               6),
         {{"q", nullptr, "Z"}},
         nullptr},
        {"lone terminators", Bytes("\0\0\0", 3), {}, "invalid content length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An exactly sized heap copy, so that the sanitizer sees any read past the payload.
        std::vector<char> exact(c.payload.begin(), c.payload.end());
        testing::internal::CaptureStdout();
        QuelvarException ex;
        // Cleared first, so that the empty error code expected of a readable payload does not
        // depend on what was on the stack.
        initializeQuelvarException(&ex);
        MsgUnitArr *arr = quelvarParseMsgUnitArr(exact.size(), exact.data(), &ex);
        // The variant without an exception must come to the same verdict; it can only tell it by
        // returning null.
        MsgUnitArr *exported = parseMsgUnitArr(exact.size(), exact.data());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ("", out) << "nothing of the payload is printed";
        if (c.units.empty()) {
            EXPECT_EQ(nullptr, arr);
            EXPECT_EQ(nullptr, exported);
            EXPECT_STREQ("user.response", ex.errorCode);
            EXPECT_NE(std::string::npos, std::string(ex.message).find(c.reason)) << ex.message;
            // A refused payload leaves nothing to free.
            continue;
        }
        ASSERT_NE(nullptr, arr);
        EXPECT_STREQ("", ex.errorCode);
        ASSERT_EQ(c.units.size(), arr->len);
        for (size_t i = 0; i < c.units.size(); i++) {
            const MsgUnit &u = arr->msgUnitArr[i];
            EXPECT_STREQ(c.units[i].qos, u.qos);
            if (c.units[i].key == nullptr) {
                EXPECT_EQ(nullptr, u.key);
            } else {
                EXPECT_STREQ(c.units[i].key, u.key);
            }
            EXPECT_EQ(c.units[i].content, Bytes(u.content ? u.content : "", u.contentLen));
        }
        freeMsgUnitArr(arr);
        freeMsgUnitArr(exported);
    }
    QosArr *qos = parseQosArr(10, const_cast<char *>("q\0k\0"
                                                     "50\0abc"));
    EXPECT_EQ(nullptr, qos) << "a QoS array of cut units is no result either";
}

// A QoS array arrives in the same unit layout as messages. Only the QoS of each unit is kept: the
// key "k" and the content "c" of the third unit are passed over.
TEST(ParseQosArr, KeepsEachQosInOrder) {
    Bytes payload =
        unit("<qos><state id='OK'/></qos>", "", "") + unit("<qos/>", "", "") + unit("third", "k", "c");
    QosArr *arr = parseQosArr(payload.size(), &payload[0]);
    ASSERT_NE(nullptr, arr);
    ASSERT_EQ(3u, arr->len);
    EXPECT_STREQ("<qos><state id='OK'/></qos>", arr->qosArr[0]);
    EXPECT_STREQ("<qos/>", arr->qosArr[1]);
    EXPECT_STREQ("third", arr->qosArr[2]);
    freeQosArr(arr);

    QosArr *empty = parseQosArr(0, nullptr);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->len);
    freeQosArr(empty);
}

TEST(ExceptionPayload, ConvertsFromTheWire) {
    // An exception travels in the layout of one message unit: the code in the place of the QoS,
    // the message in the place of the key, and a content length of 0. That makes 27 + 19 + 2 = 48
    // bytes. The blanks around the message are there to be trimmed.
    Bytes payload(
        "communication.noConnection\0  Lost connection \0"
        "0\0",
        48);
    QuelvarBlob blob{payload.size(), &payload[0]};
    QuelvarException ex;
    convertToQuelvarException(&blob, &ex, false);
    // Converting from the wire marks the exception as remote. Errors that the parser finds itself
    // keep remote at 0, as the crafted frames below check.
    EXPECT_EQ(1, ex.remote);
    EXPECT_STREQ("communication.noConnection", ex.errorCode);
    EXPECT_STREQ("Lost connection", ex.message);
}

TEST(ExceptionPayload, EncodesAndConvertsBack) {
    QuelvarException ex{};
    strncpy0(ex.errorCode, "user.illegalArgument", sizeof ex.errorCode);
    strncpy0(ex.message, "bad <key>", sizeof ex.message);
    QuelvarBlob blob{0, nullptr};
    encodeQuelvarException(&blob, &ex, false);
    // The message goes out as it is, without XML escaping: "user.illegalArgument" and its zero
    // byte take 21 bytes, "bad <key>" 10 and the closing "0" 2, which makes 33.
    EXPECT_EQ(Bytes("user.illegalArgument\0bad <key>\0"
                    "0\0",
                    33),
              blobBytes(blob));
    QuelvarException back;
    convertToQuelvarException(&blob, &back, false);
    EXPECT_STREQ(ex.errorCode, back.errorCode);
    EXPECT_STREQ(ex.message, back.message);
    EXPECT_EQ(1, back.remote);
    freeBlobHolderContent(&blob);
}

TEST(ExceptionPayload, MalformedPayloadsStayInBoundsAndNeverReadAsSuccess) {
    // An empty errorCode means success to a caller, so a payload without a code gets
    // "user.response". Missing terminators are tolerated, unlike in message units: the text then
    // ends with the payload. Texts too long for their fields are cut, the message of 2000 bytes to
    // 1023 characters and a terminator.
    struct Case {
        Bytes payload;
        const char *code;
        const char *message;
    } cases[] = {
        {Bytes(), "user.response", "[quelvarSocket] ERROR Received an exception without error code"},
        {Bytes("only.code", 9), "only.code", ""},
        {Bytes("code\0unterminated message", 25), "code", "unterminated message"},
        {Bytes(70, 'c'), "ccccccccccccccccccccccccccccccccccccccccccccccccccccccc", ""},
        {Bytes("\0msg\0", 5), "user.response", "msg"},
        {Bytes("c\0", 2) + Bytes(2000, 'm'), "c", nullptr},
    };
    for (const Case &c : cases) {
        // A heap copy of exactly the payload's size lets a memory checker notice a read past its
        // end. The empty payload is passed as a null pointer with length 0.
        std::vector<char> exact(c.payload.begin(), c.payload.end());
        QuelvarBlob blob{exact.size(), exact.empty() ? nullptr : exact.data()};
        QuelvarException ex;
        convertToQuelvarException(&blob, &ex, false);
        EXPECT_STREQ(c.code, ex.errorCode);
        if (c.message != nullptr) {
            EXPECT_STREQ(c.message, ex.message);
        } else {
            EXPECT_EQ(1023u, strlen(ex.message));
        }
    }
    QuelvarException ex;
    convertToQuelvarException(nullptr, &ex, false);
    EXPECT_STREQ("user.response", ex.errorCode);
}

// One table of crafted frames, fed through a read holder that serves exactly these bytes and then
// reports the end of the stream. A frame that contradicts its own length loses the frame boundary:
// the parse returns false with the reason (the stream cannot be read on), and the reason never
// shows a byte of the stream. A whole frame of unknown type or version is dropped (true).
struct FrameCase {
    const char *name;
    Bytes bytes;
    bool result;
    const char *code;     // "" for no error
    const char *message;  // substring of the exception message, or "" for none
    const char *hidden;   // received bytes that the message must not show, or nullptr
};

// Joins the two parts without checking them, so a row can state a length that is wrong or no
// number.
Bytes withLength(const Bytes &lenField, const Bytes &rest) {
    return lenField + rest;
}

// The fixed header of an invocation with version '1'. The literal is split because "\01" would be
// a single octal escape.
const Bytes kFixed(
    "\0\0I\0\0"
    "1",
    6);

// A body of the fixed header, the three texts "1", "get", "" and then lenText and payload.
Bytes withPayloadLengthText(const Bytes &lenText, const Bytes &payload) {
    // The total length is always right here, so only the payload length text can be at odds with
    // the message. For "5" and "PAY" the body has 6 + 7 + 2 + 3 = 18 bytes and the field says 28,
    // while the text claims 5 payload bytes and 3 follow.
    const Bytes body = kFixed + Bytes("1\0get\0\0", 7) + lenText + Bytes(1, '\0') + payload;
    return lengthField(body.size() + 10) + body;
}

std::vector<FrameCase> frameCases() {
    const Bytes good = frame('I', "7", "update", "sid", unit("<qos/>", "<key/>", "hi"));
    Bytes badType = frame('X', "7", "ping", "", "");
    Bytes badVersion = frame('I', "7", "ping", "", "", '2');
    // The length is right, 10 + 6 + 7 = 23, but the body ends inside the method name: the request
    // id has its zero byte, "ping" does not.
    Bytes unterminated = withLength(lengthField(10 + 6 + 7), kFixed + Bytes("12\0ping", 7));
    const Bytes texts(
        "1\0p\0s\0"
        "123",
        9);  // the payload length text has no terminator
    Bytes noPayloadLenTerminator = withLength(lengthField(10 + 6 + texts.size()), kFixed + texts);
    // Announces 40 bytes, so 30 should follow the length field, but the stream ends after 15.
    Bytes truncatedBody = lengthField(40) + Bytes(15, 'x');
    // A stream that ends before a message, or right after its length field, gives false with an
    // empty error code: this is how a closed connection looks. An end inside the length field or
    // inside the body is an error with a reason. Lengths from 11 to 1000000000 are accepted, and
    // the rows 10 and 1000000001 lie just outside.
    return {
        {"empty stream", Bytes(), false, "", "", nullptr},
        {"stream ends inside the length field", Bytes("   12", 5), false, "user.connect",
         "[quelvarSocket] ERROR Received numRead=5 header bytes but expected 10", nullptr},
        {"length field of spaces", Bytes(10, ' '), false, "user.connect",
         "[quelvarSocket] ERROR Received numRead=10 header bytes with invalid message length", nullptr},
        {"length field of letters", Bytes("abcdefghij"), false, "user.connect", "with invalid message length",
         "abcdefghij"},
        {"length field with a sign", Bytes("       -27"), false, "user.connect", "invalid message length",
         "27"},
        {"length field of zero bytes", Bytes(10, '\0'), false, "user.connect", "invalid message length",
         nullptr},
        {"length 10", lengthField(10), false, "user.connect",
         "[quelvarSocket] ERROR Received numRead=10 header bytes with a message length outside "
         "11..1000000000",
         nullptr},
        {"length above the maximum", Bytes("1000000001"), false, "user.connect",
         "message length outside 11..1000000000", "1000000001"},
        {"length at the maximum is accepted (the stream then ends)", Bytes("1000000000"), false, "", "",
         nullptr},
        {"stream ends after the length field", lengthField(30), false, "", "", nullptr},
        {"stream ends inside the body", truncatedBody, false, "user.response",
         "[quelvarSocket] ERROR Received numRead=15 message bytes but expected 30", "xxx"},
        {"message shorter than the fixed header", lengthField(13) + Bytes("\0\0I", 3), false, "user.response",
         "shorter than its 16 byte header", nullptr},
        {"wrong type", badType, true, "user.response",
         "[quelvarSocket] ERROR Received message of an unknown type", "=X"},
        {"wrong version", badVersion, true, "user.response",
         "[quelvarSocket] ERROR Received message of an unsupported version", "=2"},
        {"header texts not terminated", unterminated, false, "user.response",
         "header texts are not terminated", "ping"},
        {"payload length text not terminated", noPayloadLenTerminator, false, "user.response",
         "header texts are not terminated", "123"},
        {"fixed header only", withLength(lengthField(16), kFixed), false, "user.response", "not terminated",
         nullptr},
        {"payload length text states more than follows", withPayloadLengthText("5", "PAY"), false,
         "user.response", "payload length text does not state its 3 payload bytes", "PAY"},
        {"payload length text states less than follows", withPayloadLengthText("2", "PAY"), false,
         "user.response", "does not state its 3 payload bytes", nullptr},
        {"payload length text is no number", withPayloadLengthText("5x", "PAY"), false, "user.response",
         "does not state", "5x"},
        {"payload length text too long", withPayloadLengthText(Bytes(60, '1'), "PAY"), false, "user.response",
         "does not state", "1111"},
        {"well-formed message", good, true, "", "", nullptr},
    };
}

TEST(ParseSocketData, CraftedFramesThroughReadHolder) {
    for (const FrameCase &c : frameCases()) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        ParseResult r = parseBytes(c.bytes);
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.result, r.ok);
        EXPECT_STREQ(c.code, r.ex.errorCode);
        // Searching for an empty text succeeds at position 0, so rows with "" do not check the
        // message. For them the error code has to tell that there was no error.
        EXPECT_NE(std::string::npos, std::string(r.ex.message).find(c.message)) << r.ex.message;
        if (c.hidden != nullptr) {
            EXPECT_EQ(std::string::npos, std::string(r.ex.message).find(c.hidden));
        }
        EXPECT_EQ(0, r.ex.remote);
        if (*c.code != '\0' || !r.ok) {
            EXPECT_EQ(nullptr, r.holder.blob.data);  // no partial payload after a malformed message
            EXPECT_EQ(0u, r.holder.blob.dataLen);
        }
        // Called for each row, also when the parse left no payload: the release function accepts
        // an empty blob.
        freeBlobHolderContent(&r.holder.blob);
    }
}

// The same table again with a real descriptor and no read holder, so the parser uses its own read
// function. The results must not depend on where the bytes come from.
TEST(ParseSocketData, CraftedFramesOverSocketPair) {
    for (const FrameCase &c : frameCases()) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), writen(sp.a(), c.bytes.data(), c.bytes.size()));
        // Closing the writing end before the parse starts makes the stream end right after the
        // row's bytes; otherwise a cut frame would leave the parser waiting for more.
        sp.closeA();
        SocketDataHolder holder;
        QuelvarException ex;
        bool stop = false;
        EXPECT_EQ(c.result, parseSocketData(sp.b(), nullptr, &holder, &ex, &stop, false, false));
        EXPECT_STREQ(c.code, ex.errorCode);
        EXPECT_NE(std::string::npos, std::string(ex.message).find(c.message)) << ex.message;
        freeBlobHolderContent(&holder.blob);
    }
}

// A peer's announced length alone does not make the parser allocate it: the buffer grows with the
// bytes that arrive. The read holder records what each read asks for.
TEST(ParseSocketData, BodyBufferGrowsWithTheBytesThatArrive) {
    struct Recorder {
        Bytes stream;
        size_t pos = 0;
        std::vector<size_t> asked;
    };
    // A lambda without captures converts to the plain function pointer the holder needs; its state
    // comes in through userP. The size is recorded as asked for, before it is limited to what is
    // left.
    auto readRecorded = [](void *userP, const int, char *ptr, const size_t n, QuelvarNumReadFunc,
                           void *) -> ssize_t {
        Recorder *r = static_cast<Recorder *>(userP);
        r->asked.push_back(n);
        const size_t take = std::min(n, r->stream.size() - r->pos);
        std::memcpy(ptr, r->stream.data() + r->pos, take);
        r->pos += take;
        return static_cast<ssize_t>(take);
    };
    const size_t contentLen = 300000;
    Recorder big;
    big.stream = frame('R', "9", "get", "", unit("q", "k", Bytes(contentLen, 'c')));
    QuelvarReadFromSocketFuncHolder fp{readRecorded, &big, nullptr, nullptr};
    SocketDataHolder holder;
    QuelvarException ex;
    bool stop = false;
    ASSERT_TRUE(parseSocketData(-1, &fp, &holder, &ex, &stop, false, false)) << ex.message;
    // The first entry is the read of the 10 byte length field and is left out. This stream can
    // serve each request in full, so the rest must add up to the body exactly: 300031 of 300041
    // bytes. A larger sum would mean reading into the next message.
    EXPECT_EQ(big.stream.size() - 10, [&] {
        size_t sum = 0;
        for (size_t i = 1; i < big.asked.size(); i++) sum += big.asked[i];
        return sum;
    }());
    ASSERT_GE(big.asked.size(), 3u) << "a large body is read in growing parts";
    EXPECT_LE(big.asked[1], 64u * 1024) << "the first part is bounded";
    MsgUnitArr *arr = parseMsgUnitArr(holder.blob.dataLen, holder.blob.data);
    ASSERT_NE(nullptr, arr);
    EXPECT_EQ(contentLen, arr->msgUnitArr[0].contentLen);
    freeMsgUnitArr(arr);
    freeBlobHolderContent(&holder.blob);

    // A peer that announces 10^9 bytes and sends 100: the first read asks for a bounded part only.
    Recorder liar;
    // The total passes the range check, as it is exactly the maximum, so only the bounded first
    // part protects the receiver's memory.
    liar.stream = Bytes("1000000000") + Bytes(100, 'z');
    QuelvarReadFromSocketFuncHolder fpLiar{readRecorded, &liar, nullptr, nullptr};
    EXPECT_FALSE(parseSocketData(-1, &fpLiar, &holder, &ex, &stop, false, false));
    EXPECT_STREQ("user.response", ex.errorCode);
    // One read for the length field and one for the first part. That one comes back with 100
    // bytes, less than asked for, which ends the parse without a further request.
    ASSERT_EQ(2u, liar.asked.size());
    EXPECT_LE(liar.asked[1], 64u * 1024);
}

TEST(ParseSocketData, HeaderTextsAreCutToTheirFieldsAndLaterFieldsStayCorrect) {
    const Bytes method(25, 'm');
    const Bytes requestId(300, '9');
    const Bytes session(400, 's');
    // Each text is longer than its field: 25 characters for the method and 300 and 400 for the two
    // ids. The parser stores the first 19 or 255, but must still step over the whole text; going
    // on from the cut would take the rest of a text for the next field.
    ParseResult r = parseBytes(frame('R', requestId, method, session, "payload"));
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ("", r.ex.errorCode);
    EXPECT_EQ(Bytes(19, 'm'), r.holder.methodName);
    EXPECT_EQ(Bytes(255, '9'), r.holder.requestId);
    EXPECT_EQ(Bytes(255, 's'), r.holder.secretSessionId);
    EXPECT_EQ(7u, r.holder.dataLenUncompressed);
    EXPECT_EQ("payload", blobBytes(r.holder.blob));
    freeBlobHolderContent(&r.holder.blob);
}

TEST(ParseSocketData, PayloadLengthTextThatStatesThePayloadIsKept) {
    struct Case {
        Bytes lenText;
        size_t expected;
    } cases[] = {{"", 0}, {"3", 3}, {"  3 ", 3}};
    for (const Case &c : cases) {
        ParseResult r = parseBytes(withPayloadLengthText(c.lenText, "PAY"));
        EXPECT_TRUE(r.ok);
        EXPECT_STREQ("", r.ex.errorCode);
        EXPECT_EQ(c.expected, r.holder.dataLenUncompressed);
        EXPECT_EQ("PAY", blobBytes(r.holder.blob));
        freeBlobHolderContent(&r.holder.blob);
    }
}

TEST(ParseSocketData, StopFlagEndsTheParse) {
    // The flag is set before the call although a complete message is ready: the parser must give
    // up without an error code, just as at the end of a stream.
    bool stop = true;
    ParseResult r = parseBytes(frame('I', "1", "ping", "", ""), &stop);
    EXPECT_FALSE(r.ok);
    EXPECT_STREQ("", r.ex.errorCode);
}

TEST(ParseSocketData, ReadsBackToBackMessagesAndEndOfStream) {
    SocketPair sp;
    const Bytes first = frame('I', "1", "update", "s", unit("q", "k", Bytes(5000, 'z')));
    const Bytes second = frame('E', "2", "publish", "s",
                               Bytes("user.x\0oops\0"
                                     "0\0",
                                     14));
    const Bytes both = first + second;
    // Both messages are in the stream before the first parse, so a parser that took more than the
    // stated length would damage the second one.
    ASSERT_EQ(static_cast<ssize_t>(both.size()), writen(sp.a(), both.data(), both.size()));
    sp.closeA();
    SocketDataHolder holder;
    QuelvarException ex;
    bool stop = false;
    ASSERT_TRUE(parseSocketData(sp.b(), nullptr, &holder, &ex, &stop, false, false));
    EXPECT_STREQ("1", holder.requestId);
    MsgUnitArr *arr = parseMsgUnitArr(holder.blob.dataLen, holder.blob.data);
    ASSERT_NE(nullptr, arr);
    ASSERT_EQ(1u, arr->len);
    EXPECT_EQ(5000u, arr->msgUnitArr[0].contentLen);
    freeMsgUnitArr(arr);
    // Each parse that succeeds leaves a new payload in the holder, so the old one is freed before
    // the holder is used again.
    freeBlobHolderContent(&holder.blob);

    ASSERT_TRUE(parseSocketData(sp.b(), nullptr, &holder, &ex, &stop, false, false));
    EXPECT_EQ('E', holder.type);
    convertToQuelvarException(&holder.blob, &ex, false);
    EXPECT_STREQ("user.x", ex.errorCode);
    EXPECT_STREQ("oops", ex.message);
    freeBlobHolderContent(&holder.blob);

    // The stream ends exactly between two messages: false with an empty error code, which lets a
    // reading loop tell a closed connection from a broken message.
    EXPECT_FALSE(parseSocketData(sp.b(), nullptr, &holder, &ex, &stop, false, false));
    EXPECT_STREQ("", ex.errorCode);
}

// The callback thread's shutdown: set the stop flag, then shut the socket down.
TEST(ParseSocketData, ShutdownWakesABlockedParse) {
    SocketPair sp;
    std::atomic<bool> started{false};
    // A plain bool, because parseSocketData takes a pointer to bool; the write below therefore
    // uses the atomic builtin.
    bool stop = false;
    bool result = true;
    std::thread reader([&] {
        SocketDataHolder holder;
        QuelvarException ex;
        started = true;
        result = parseSocketData(sp.b(), nullptr, &holder, &ex, &stop, false, false);
        freeBlobHolderContent(&holder.blob);
    });
    while (!started) std::this_thread::yield();
    // Gives the reader time to block in its read after it has set started. This is likely, not
    // certain, but the expected result is the same if it comes later.
    usleep(20000);
    __atomic_store_n(&stop, true, __ATOMIC_SEQ_CST);  // read by the parser once its read has returned
    // The flag has to be set first, so that the parser sees it when the read returns. shutdown
    // ends a read that is blocked in another thread and leaves the descriptor open until the
    // reader has finished; closing it would not reliably do the former.
    shutdown(sp.b(), SHUT_RDWR);
    // Joining also makes the reader's write to result visible here.
    reader.join();
    EXPECT_FALSE(result);
}

struct Progress {
    std::vector<std::pair<size_t, size_t>> calls;
};
// Keeps each report as a pair of bytes read so far and bytes wanted, in the order of the calls.
void recordProgress(void *userP, const size_t soFar, const size_t nbytes) {
    static_cast<Progress *>(userP)->calls.emplace_back(soFar, nbytes);
}

TEST(Readn, ReportsProgressOnlyBeyondTheLengthField) {
    SocketPair sp;
    char buf[32];
    Progress p10;
    // Ten bytes is the size of the length field. A read of that size is not reported, so a
    // callback sees progress of message bodies and not of headers.
    ASSERT_EQ(10, writen(sp.a(), "0123456789", 10));
    EXPECT_EQ(10, readn(sp.b(), buf, 10, recordProgress, &p10));
    EXPECT_TRUE(p10.calls.empty());

    Progress p11;
    ASSERT_EQ(11, writen(sp.a(), "0123456789A", 11));
    EXPECT_EQ(11, readn(sp.b(), buf, 11, recordProgress, &p11));
    // At least two, because a stream may deliver the bytes in several parts: one report of 0
    // before the first byte, one for the full count, and possibly some between them.
    ASSERT_GE(p11.calls.size(), 2u);
    EXPECT_EQ((std::pair<size_t, size_t>(0, 11)), p11.calls.front());
    EXPECT_EQ((std::pair<size_t, size_t>(11, 11)), p11.calls.back());

    ASSERT_EQ(3, writen(sp.a(), "abc", 3));
    sp.closeA();
    // An end of the stream is not an error for readn: it returns the count it got, and 0 on the
    // next call.
    EXPECT_EQ(3, readn(sp.b(), buf, 20, nullptr, nullptr));  // peer closed after 3 bytes
    EXPECT_EQ(0, readn(sp.b(), buf, 20, nullptr, nullptr));
}

TEST(ParseSocketData, ProgressCallbackOfTheReadHolderSeesTheBody) {
    SocketPair sp;
    const Bytes msg = frame('R', "5", "get", "", Bytes(3000, 'p'));
    ASSERT_EQ(static_cast<ssize_t>(msg.size()), writen(sp.a(), msg.data(), msg.size()));
    Progress progress;
    // The holder's own read function has to pass the callback and its user pointer on to readn; a
    // function that drops them, like feederRead above, reports nothing.
    QuelvarReadFromSocketFuncHolder fp{[](void *, const int s, char *ptr, const size_t n,
                                          QuelvarNumReadFunc f, void *u) { return readn(s, ptr, n, f, u); },
                                       nullptr, recordProgress, &progress};
    SocketDataHolder holder;
    QuelvarException ex;
    bool stop = false;
    ASSERT_TRUE(parseSocketData(sp.b(), &fp, &holder, &ex, &stop, false, false));
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(0u, progress.calls.front().first);
    // The body counts without the length field: 3028 - 10 = 3018 bytes.
    EXPECT_EQ(msg.size() - 10, progress.calls.back().first);
    freeBlobHolderContent(&holder.blob);
}

TEST(Writen, ClosedPeerFailsWithoutSigpipe) {
    SocketPair sp;
    // With the peer gone, a plain write would raise SIGPIPE, whose default action ends the
    // process. writen has to turn this into -1 with errno set to EPIPE.
    sp.closeB();
    errno = 0;
    const Bytes data(100000, 'x');
    EXPECT_EQ(-1, writen(sp.a(), data.data(), data.size()));  // the test process is still alive
    EXPECT_EQ(EPIPE, errno);
}

// Datagrams: each holds one whole message; the parser takes nothing beyond what it received.
struct DatagramCase {
    const char *name;
    Bytes datagram;
    // True in each row, also in the malformed ones: a bad datagram loses only itself, as the next
    // one starts on a boundary of its own, and a receiver may read on. Only the error code tells
    // whether the message is usable.
    bool result;
    const char *code;
    const char *message;
};

std::vector<DatagramCase> datagramCases() {
    const Bytes good = frame('I', "3", "publishOneway", "sid", unit("<qos/>", "<key oid='u'/>", "udp"));
    // The length field still states the size of the good message, so this one has 4 bytes too many
    // and the next one 2 too few.
    Bytes longer = good + "tail";
    Bytes shorter = good.substr(0, good.size() - 2);
    // The content alone has the maximum size, so with its header the datagram is larger than the
    // parser takes in. The cut message then contradicts its length field.
    Bytes huge = frame('I', "4", "publishOneway", "sid", unit("q", "k", Bytes(QUELVAR_MAX_UDP_MSG_LEN, 'h')));
    return {
        {"well-formed", good, true, "", ""},
        {"shorter than its header", Bytes("  12", 4), true, "user.connect",
         "[quelvarSocket] ERROR Received numRead=4 header bytes but expected 10"},
        {"longer than its length field", longer, true, "user.response", "message bytes but expected"},
        {"shorter than its length field", shorter, true, "user.response", "message bytes but expected"},
        {"larger than 10240 bytes", huge, true, "user.response", "message bytes but expected"},
        {"invalid length field", Bytes("ABCDEFGHIJKLMNOP"), true, "user.connect", "invalid message length"},
        {"wrong type", frame('Q', "3", "ping", "", ""), true, "user.response", "unknown type"},
        {"payload length text contradicts the payload", withPayloadLengthText("9", "<qos/>"), true,
         "user.response", "does not state its 6 payload bytes"},
    };
}

// Sends and parses one datagram at a time, so each row reads its own. Both sockets must be
// connected to each other or be a pair, because send names no destination.
void runDatagramCases(int sender, int receiver) {
    for (const DatagramCase &c : datagramCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(static_cast<ssize_t>(c.datagram.size()),
                  send(sender, c.datagram.data(), c.datagram.size(), 0))
            << strerror(errno);
        SocketDataHolder holder;
        QuelvarException ex;
        bool stop = false;
        // The sixth argument switches to datagram mode, where the whole message is taken from one
        // receive.
        EXPECT_EQ(c.result, parseSocketData(receiver, nullptr, &holder, &ex, &stop, true, false));
        EXPECT_STREQ(c.code, ex.errorCode);
        EXPECT_NE(std::string::npos, std::string(ex.message).find(c.message)) << ex.message;
        // Rows without an error code must deliver the payload; all others must leave no partial
        // payload behind.
        if (*c.code == '\0') {
            MsgUnitArr *arr = parseMsgUnitArr(holder.blob.dataLen, holder.blob.data);
            ASSERT_NE(nullptr, arr);
            ASSERT_EQ(1u, arr->len);
            EXPECT_EQ("udp", Bytes(arr->msgUnitArr[0].content, arr->msgUnitArr[0].contentLen));
            EXPECT_STREQ("publishOneway", holder.methodName);
            freeMsgUnitArr(arr);
        } else {
            EXPECT_EQ(nullptr, holder.blob.data);
        }
        freeBlobHolderContent(&holder.blob);
    }
}

TEST(ParseSocketDataUdp, DatagramSocketPair) {
    SocketPair sp(SOCK_DGRAM);
    int size = 64 * 1024;
    // Makes room for the largest row, whose datagram is a little over QUELVAR_MAX_UDP_MSG_LEN.
    setsockopt(sp.a(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    runDatagramCases(sp.a(), sp.b());
}

TEST(ParseSocketDataUdp, LoopbackUdp) {
    auto makeSocket = [] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The
        // receiver's port is read back below with getsockname.
        addr.sin_port = 0;
        // EXPECT_ because the lambda returns a value, and a fatal assertion needs a function
        // returning void.
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        return fd;
    };
    const int receiver = makeSocket();
    const int sender = makeSocket();
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, getsockname(receiver, reinterpret_cast<sockaddr *>(&addr), &len));
    // Connecting a UDP socket sends nothing; it only fixes the destination for the plain send
    // calls in runDatagramCases.
    ASSERT_EQ(0, connect(sender, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    runDatagramCases(sender, receiver);
    closeSocket(sender);
    closeSocket(receiver);
}

// This is the behaviour of a build without zlib. Starting or ending a stream fails with -1, while
// reading and writing report 0 bytes, so a caller has to check the start and cannot wait for an
// error later. Starting a writer also prints a hint to stderr.
TEST(CompressionHooks, ReportThatNoCompressionIsAvailable) {
    QuelvarZlibWriteBuffers w{1};
    QuelvarZlibReadBuffers r{1};
    char buf[4] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, quelvar_initZlibWriter(&w));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("No support for zlib is compiled, try with -DQUELVAR_ZLIB=1\n", err);
    EXPECT_EQ(0, quelvar_writenCompressed(&w, -1, "abc", 3));
    EXPECT_EQ(-1, quelvar_endZlibWriter(&w));
    EXPECT_EQ(-1, quelvar_initZlibReader(&r));
    EXPECT_EQ(0, quelvar_readnCompressed(&r, -1, buf, sizeof buf, nullptr, nullptr));
    // Ending a reader also accepts a null pointer and gives the same -1.
    EXPECT_EQ(-1, quelvar_endZlibReader(nullptr));
}

}  // namespace
