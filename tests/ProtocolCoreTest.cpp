// SPDX-License-Identifier: Apache-2.0
// The I/O-less protocol core, from raw bytes: what each request puts on the wire, how answers,
// broker calls and faults come out of fed bytes (in pieces of every size), the deadlines and the
// pending table's exactly-once rule.
#include "engine/ProtocolCore.h"

#include "support/BrokerRawClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using brokertest::rawFrame;
using brokertest::rawUnit;
using qvengine::ProtocolCore;
using Kind = ProtocolCore::Event::Kind;

std::string output(ProtocolCore &core) {
    std::string out(core.output(), core.outputSize());
    core.consume(core.outputSize());
    return out;
}

// A local struct starts with undefined fields, so it is initialized before use. In this state it
// means "no error", which answerCall treats differently from a filled exception.
QuelvarException noError() {
    QuelvarException e;
    initializeQuelvarException(&e);
    return e;
}

// Every event of the bytes, fed in pieces of `piece` bytes; payloads are copied out and released.
struct Seen {
    Kind kind;
    uint64_t token;
    char type;
    // These are copies because feedAll reuses one Event for all calls of next() and frees its
    // payload.
    std::string method, requestId, payload, errorCode;
};

// `piece` must be above 0 or the loop never advances. The last piece may be shorter: 25 bytes in
// pieces of 10 are fed as 10, 10 and 5.
std::vector<Seen> feedAll(ProtocolCore &core, const std::string &bytes, size_t piece) {
    std::vector<Seen> seen;
    ProtocolCore::Event ev;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        core.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        // One piece can complete several frames or none, so the events are drained until next()
        // returns false before more bytes go in.
        while (core.next(&ev)) {
            // The payload is copied by length because units contain NUL bytes, and an empty one
            // may have a null data pointer.
            Seen s{
                ev.kind,
                ev.request.token,
                ev.frame.type,
                ev.frame.methodName,
                ev.frame.requestId,
                std::string(ev.frame.blob.data != nullptr ? ev.frame.blob.data : "", ev.frame.blob.dataLen),
                ev.error.errorCode};
            // The payload belongs to the receiver of the event, so it is freed here, after the
            // copy. This runs for all kinds of event, also for a stray one whose payload the core
            // has already released.
            freeBlobHolderContent(&ev.frame.blob);
            seen.push_back(s);
        }
    }
    return seen;
}

TEST(ProtocolCoreTest, EachRequestKindEncodesTheFrameTheBrokerExpects) {
    struct Case {
        const char *name;
        std::function<bool(ProtocolCore &, QuelvarException *)> queue;
        std::string method, payload;
    };
    // The lambdas below capture this unit by reference, so it has to stay alive until the loop has
    // run them.
    MsgUnit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.key = "<key oid='a'/>";
    unit.content = "hello";
    unit.contentLen = 5;
    unit.qos = "<qos/>";
    const int64_t none = ProtocolCore::kNoDeadline;
    // invokeKeyQos takes the key before the QoS, but the QoS comes first on the wire. A NULL QoS
    // or text is sent as an empty string.
    const std::vector<Case> cases = {
        {"connect",
         [&](ProtocolCore &c, QuelvarException *e) { return c.connect("<qos>x</qos>", none, 1, e); },
         "connect", "<qos>x</qos>"},
        {"publish", [&](ProtocolCore &c, QuelvarException *e) { return c.publish(&unit, none, 1, e); },
         "publish", rawUnit("<qos/>", "<key oid='a'/>", "hello")},
        {"subscribe",
         [&](ProtocolCore &c, QuelvarException *e) {
             return c.invokeKeyQos("subscribe", "<key/>", "<qos/>", none, 1, e);
         },
         "subscribe", brokertest::keyQos("<qos/>", "<key/>")},
        {"get with NULL QoS",
         [&](ProtocolCore &c, QuelvarException *e) {
             return c.invokeKeyQos("get", "<key/>", nullptr, none, 1, e);
         },
         "get", brokertest::keyQos("", "<key/>")},
        {"ping with NULL QoS",
         [&](ProtocolCore &c, QuelvarException *e) { return c.invokeText("ping", nullptr, none, 1, e); },
         "ping", ""},
        {"disconnect",
         [&](ProtocolCore &c, QuelvarException *e) {
             return c.invokeText("disconnect", "<qos/>", none, 1, e);
         },
         "disconnect", "<qos/>"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh core for each case restarts the numbering, so the expected request id is "1"
        // every time.
        ProtocolCore core;
        core.setSecretSessionId("S3CR3T");
        QuelvarException e = noError();
        ASSERT_TRUE(tc.queue(core, &e)) << e.message;
        EXPECT_EQ(output(core), rawFrame('I', "1", tc.method, "S3CR3T", tc.payload));
        // Writing the bytes does not finish a request. It stays pending until it is answered,
        // expires or is taken out.
        EXPECT_EQ(core.pendingCount(), 1u);
    }
}

TEST(ProtocolCoreTest, AnswersFindTheirRequestsInAnyOrderWhateverPiecesTheBytesArriveIn) {
    // Size 1 cuts at every byte, 10 ends exactly behind the first length field, and 100000
    // delivers all three frames in one piece.
    for (size_t piece : {1, 2, 7, 10, 16, 100, 100000}) {
        SCOPED_TRACE(piece);
        ProtocolCore core;
        QuelvarException e = noError();
        // Tokens 10, 11 and 12 get the request ids 1, 2 and 3. The two differ on purpose here: the
        // answer to id "3" must come out with token 12.
        for (uint64_t token = 10; token < 13; ++token)
            ASSERT_TRUE(core.invokeText("ping", "<qos/>", ProtocolCore::kNoDeadline, token, &e));
        const std::string bytes = rawFrame('R', "3", "ping", "", "third") +
                                  rawFrame('E', "1", "ping", "", rawUnit("user.x", "no", "")) +
                                  rawFrame('R', "2", "ping", "", "");
        std::vector<Seen> seen = feedAll(core, bytes, piece);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].token, 12u);
        EXPECT_EQ(seen[0].payload, "third");
        EXPECT_EQ(seen[1].token, 10u);
        EXPECT_EQ(seen[1].type, 'E');
        EXPECT_EQ(seen[2].token, 11u);
        EXPECT_EQ(seen[2].payload, "");
        // An exception frame of type 'E' also completes its request, so it is an Answer too; only
        // the type tells it from a normal one.
        for (const Seen &s : seen) EXPECT_EQ(s.kind, Kind::Answer);
        EXPECT_EQ(core.pendingCount(), 0u);
    }
}

TEST(ProtocolCoreTest, AnAnswerIsTakenOnceAndAnUnknownOrRepeatedIdIsStray) {
    ProtocolCore core;
    QuelvarException e = noError();
    ASSERT_TRUE(core.invokeText("ping", "", ProtocolCore::kNoDeadline, 7, &e));
    const std::string answer = rawFrame('R', "1", "ping", "", "ok");
    // The first answer removes the pending entry, so its repetition finds nothing. Id 99 was never
    // given out, and "x1" is not a number.
    std::vector<Seen> seen = feedAll(
        core, answer + answer + rawFrame('R', "99", "ping", "", "") + rawFrame('R', "x1", "ping", "", ""),
        4096);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, Kind::Answer);
    EXPECT_EQ(seen[1].kind, Kind::Stray);
    EXPECT_EQ(seen[1].payload, "");  // released by the core
    EXPECT_EQ(seen[2].kind, Kind::Stray);
    EXPECT_EQ(seen[3].kind, Kind::Stray);
}

TEST(ProtocolCoreTest, BrokerPingsAreAnsweredInsideAndUpdatesComeOutAsCalls) {
    ProtocolCore core;
    core.setSecretSessionId("sid");
    const std::string ping =
        rawFrame('I', "5", "ping", "cb", rawUnit("<qos/>", "", "") + rawUnit("<qos/>", "", ""));
    const std::string update =
        rawFrame('I', "6", "update", "cb", rawUnit("<qos/>", "<key oid='a'/>", "data"));
    std::vector<Seen> seen = feedAll(core, ping + update, 3);
    // Two frames went in but only the update comes out, because the core queues the reply to the
    // ping itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Kind::Call);
    EXPECT_EQ(seen[0].method, "update");
    EXPECT_EQ(seen[0].payload, rawUnit("<qos/>", "<key oid='a'/>", "data"));
    // The ping's answer echoes its header, one "<qos/>" unit per unit.
    const std::string answerUnit = std::string("<qos/>") + '\0' + '\0' + "0" + '\0';
    // The reply carries "cb" from the incoming ping, not the core's own session id "sid". Each
    // unit is 10 bytes: "<qos/>", a NUL, an empty key with its NUL, then the length "0" with its
    // NUL.
    EXPECT_EQ(output(core), rawFrame('R', "5", "ping", "cb", answerUnit + answerUnit));
}

TEST(ProtocolCoreTest, TheAnswerToAnUpdateFollowsTheUpdateFunctionsOutcome) {
    SocketDataHolder call;
    std::memset(&call, 0, sizeof call);
    std::strcpy(call.requestId, "17");
    std::strcpy(call.secretSessionId, "cb");
    MsgUnit units[2];
    std::memset(units, 0, sizeof units);
    // Only the first unit gets a response QoS. The second stays null after the memset, and the
    // expected answer then holds "<qos/>" for it.
    units[0].responseQos = const_cast<char *>("<qos><state id='OK'/></qos>");
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof arr);
    arr.len = 2;
    arr.msgUnitArr = units;
    QuelvarException refused = noError();
    std::strcpy(refused.errorCode, "user.clientCode");
    std::strcpy(refused.message, "nope");
    // The block is 30 bytes: the code fills 0 to 14, four NULs follow, the message fills 19 to 22,
    // and seven NULs end it.
    std::string block(15 + 4 + 11, '\0');
    block.replace(0, 15, "user.clientCode");
    block.replace(19, 4, "nope");
    struct Case {
        const char *method;
        bool success;
        QuelvarException error;
        std::string expected;
    };
    const std::string okUnits = std::string("<qos><state id='OK'/></qos>") + '\0' + '\0' + "0" + '\0' +
                                "<qos/>" + '\0' + '\0' + "0" + '\0';
    // An update is answered with 'R' on success and with 'E' when it fails with an error code. A
    // failure without an error queues nothing, and updateOneway gets no answer whatever its
    // outcome.
    const std::vector<Case> cases = {
        {"update", true, noError(), rawFrame('R', "17", "update", "cb", okUnits)},
        {"update", false, refused,
         rawFrame('E', "17", "update", "cb", rawUnit("user.clientCode", "", block))},
        {"update", false, noError(), ""},
        {"updateOneway", true, noError(), ""},
        {"updateOneway", false, refused, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + (tc.success ? " true" : " false ") + tc.error.errorCode);
        ProtocolCore core;
        std::strcpy(call.methodName, tc.method);
        core.answerCall(call, &arr, tc.success, tc.error);
        EXPECT_EQ(output(core), tc.expected);
    }
}

TEST(ProtocolCoreTest, DeadlinesExpireInOrderAndALateAnswerIsStray) {
    ProtocolCore core;
    QuelvarException e = noError();
    ASSERT_TRUE(core.invokeText("ping", "", 300, 1, &e));
    ASSERT_TRUE(core.invokeText("ping", "", ProtocolCore::kNoDeadline, 2, &e));
    ASSERT_TRUE(core.invokeText("ping", "", 100, 3, &e));
    // The earliest deadline counts, not the first request: 100 belongs to the request queued last.
    EXPECT_EQ(core.nextDeadline(), 100);
    ProtocolCore::Pending p;
    // At 99 the deadline of 100 has not been reached, so nothing is handed out.
    EXPECT_FALSE(core.expire(99, &p));
    // Both deadlines have passed at 1000, but each call hands out one request, the earliest first:
    // token 3 (100), then token 1 (300). A caller has to repeat the call until it returns false.
    ASSERT_TRUE(core.expire(1000, &p));
    EXPECT_EQ(p.token, 3u);
    ASSERT_TRUE(core.expire(1000, &p));
    EXPECT_EQ(p.token, 1u);
    // Token 2 was queued with kNoDeadline, so no time expires it, and its answer is still accepted
    // below.
    EXPECT_FALSE(core.expire(1000, &p));
    EXPECT_EQ(core.nextDeadline(), ProtocolCore::kNoDeadline);
    std::vector<Seen> seen =
        feedAll(core, rawFrame('R', "3", "ping", "", "") + rawFrame('R', "2", "ping", "", ""), 64);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Kind::Stray);
    EXPECT_EQ(seen[1].kind, Kind::Answer);
    EXPECT_EQ(core.pendingCount(), 0u);
}

TEST(ProtocolCoreTest, AnAnsweredRequestLeavesTheDeadlinesToo) {
    ProtocolCore core;
    QuelvarException e = noError();
    ASSERT_TRUE(core.invokeText("ping", "", 50, 1, &e));
    feedAll(core, rawFrame('R', "1", "ping", "", ""), 64);
    EXPECT_EQ(core.nextDeadline(), ProtocolCore::kNoDeadline);
    ProtocolCore::Pending p;
    // The answer already completed this request. Were its deadline still kept, the caller would
    // see the same request end twice.
    EXPECT_FALSE(core.expire(1000, &p));
}

TEST(ProtocolCoreTest, TakeAllHandsOutWhatIsLeftInOrderOfAcceptance) {
    ProtocolCore core;
    QuelvarException e = noError();
    for (uint64_t token = 1; token <= 5; ++token)
        ASSERT_TRUE(core.invokeText("ping", "", 10 * token, token, &e));
    // Ids equal tokens here, so these answers complete tokens 2 and 4 and leave gaps in the table
    // that takeAll must step over.
    feedAll(core, rawFrame('R', "2", "ping", "", "") + rawFrame('R', "4", "ping", "", ""), 64);
    std::vector<ProtocolCore::Pending> left = core.takeAll();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].token, 1u);
    EXPECT_EQ(left[1].token, 3u);
    EXPECT_EQ(left[2].token, 5u);
    // takeAll also empties the table and the deadlines, so a request handed out here cannot expire
    // later.
    EXPECT_EQ(core.pendingCount(), 0u);
    EXPECT_EQ(core.nextDeadline(), ProtocolCore::kNoDeadline);
}

TEST(ProtocolCoreTest, ABadFrameIsDroppedOrEndsTheStream) {
    ProtocolCore core;
    QuelvarException e = noError();
    ASSERT_TRUE(core.invokeText("ping", "", ProtocolCore::kNoDeadline, 1, &e));
    std::string badType = rawFrame('R', "1", "ping", "", "");
    // Byte 12 is the frame type. The length field before it stays intact, so the core still knows
    // where the next frame starts.
    badType[12] = 'X';
    // A whole frame of an unknown type is skipped; the answer behind it still arrives.
    std::vector<Seen> seen = feedAll(core, badType + rawFrame('R', "1", "ping", "", "pong"), 5);
    // The malformed frame carried id "1" but did not use up the pending request, so the good frame
    // with that id is still its Answer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Kind::Malformed);
    EXPECT_EQ(seen[0].errorCode, "user.response");
    EXPECT_EQ(seen[1].kind, Kind::Answer);
    // A length field that is no number loses the boundary: nothing after it is read.
    ASSERT_TRUE(core.invokeText("ping", "", ProtocolCore::kNoDeadline, 2, &e));
    // The field is 10 bytes and starts with digits, so it must be rejected as a whole and not read
    // as 12. Feeding goes on after the loss, yet only one event may come out.
    seen = feedAll(core, std::string("12ab      ") + rawFrame('R', "2", "ping", "", ""), 3);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Kind::Lost);
    EXPECT_EQ(seen[0].errorCode, "user.connect");
    // Losing the stream does not complete request 2. It stays in the table for the caller to
    // collect, as with takeAll().
    EXPECT_EQ(core.pendingCount(), 1u);
}

TEST(ProtocolCoreTest, AStreamCutInsideAFrameIsReportedAtTheEnd) {
    ProtocolCore core;
    const std::string frame = rawFrame('R', "1", "ping", "", "payload");
    core.feed(frame.data(), frame.size() - 3);
    ProtocolCore::Event ev;
    // With 3 bytes missing the frame is only incomplete, not wrong, so next() reports nothing.
    // Only finish() can tell that no more bytes will come; it returns true and fills the
    // exception.
    EXPECT_FALSE(core.next(&ev));
    QuelvarException e = noError();
    EXPECT_TRUE(core.finish(&e));
    EXPECT_STREQ(e.errorCode, "user.response");
}

TEST(ProtocolCoreTest, AMessageOverTheLargestSizeIsRefusedAndQueuesNothing) {
    // The limit is 200 bytes, so the 300 bytes of content exceed it on their own, before any
    // header is added.
    ProtocolCore core(200);
    std::string big(300, 'x');
    MsgUnit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.content = big.data();
    unit.contentLen = big.size();
    QuelvarException e = noError();
    EXPECT_FALSE(core.publish(&unit, ProtocolCore::kNoDeadline, 1, &e));
    EXPECT_STREQ(e.errorCode, "user.illegalArgument");
    EXPECT_NE(std::strstr(e.message, "maxMessageSize"), nullptr);
    // The limit covers the whole message, not just published content: here the key is what makes
    // it too long.
    EXPECT_FALSE(core.invokeKeyQos("get", big.c_str(), "", ProtocolCore::kNoDeadline, 2, &e));
    EXPECT_EQ(core.outputSize(), 0u);
    EXPECT_EQ(core.pendingCount(), 0u);
    // The refused requests took no id.
    ASSERT_TRUE(core.invokeText("ping", "", ProtocolCore::kNoDeadline, 3, &e));
    EXPECT_EQ(output(core), rawFrame('I', "1", "ping", "", ""));
}

TEST(ProtocolCoreTest, PartlyWrittenOutputKeepsItsOrderAcrossNewRequests) {
    ProtocolCore core;
    QuelvarException e = noError();
    std::string expected;
    std::string written;
    for (int i = 1; i <= 2000; ++i) {
        ASSERT_TRUE(core.invokeText("ping", "<qos/>", ProtocolCore::kNoDeadline, i, &e));
        expected += rawFrame('I', std::to_string(i), "ping", "", "<qos/>");
        // The socket takes an odd share each time, as a busy one does.
        const size_t n = std::min<size_t>(core.outputSize(), 37 + (i % 5) * 11);
        // The bytes are copied before consume() drops them from the output. Shares run from 37 to
        // 81 bytes, capped at what is waiting, so a cut can fall inside a frame while new requests
        // are added behind it.
        written.append(core.output(), n);
        core.consume(n);
    }
    written += output(core);
    EXPECT_EQ(written, expected);
}

TEST(ProtocolCoreTest, ResetStartsAFreshStream) {
    ProtocolCore core;
    core.setSecretSessionId("old");
    QuelvarException e = noError();
    ASSERT_TRUE(core.invokeText("ping", "", 5, 1, &e));
    // These 12 bytes hold the whole length field and two bytes more, so the core is left waiting
    // for the rest of a frame.
    const std::string half = rawFrame('R', "1", "ping", "", "x").substr(0, 12);
    core.feed(half.data(), half.size());
    // The pending requests are taken out before the reset so that the caller still gets them back.
    core.takeAll();
    core.reset();
    // The ping was queued but never consumed, so the reset also drops output that was not yet
    // written.
    EXPECT_EQ(core.outputSize(), 0u);
    EXPECT_EQ(core.secretSessionId(), "");
    std::vector<Seen> seen = feedAll(core, rawFrame('I', "4", "update", "", ""), 64);
    ASSERT_EQ(seen.size(), 1u);  // the half frame before the reset is gone
    EXPECT_EQ(seen[0].kind, Kind::Call);
    ASSERT_TRUE(core.invokeText("ping", "", 5, 1, &e));
    // Numbering starts again at "1", and the old session id no longer appears in the frame.
    EXPECT_EQ(output(core), rawFrame('I', "1", "ping", "", ""));
}

}  // namespace
