// SPDX-License-Identifier: Apache-2.0
// Message records: release functions, readable rendering, session names, version, host lookup.
#include "util/msgUtil.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lets a unique_ptr hand library-allocated text back through quelvarFree, so it is released even
// when a failing ASSERT leaves the test early. A null result is harmless, since unique_ptr does
// not call its deleter on null.
struct FreeDeleter {
    void operator()(char *p) const { quelvarFree(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Pins the exact text, so a change of version or revision number has to be made here as well.
TEST(Version, RevisionTextWhenFilledIn) {
    EXPECT_STREQ("1.6.4 #17537", getQuelvarVersion());
}

// The calls with null carry no expectation: returning without a crash is the whole check.
// quelvarFree0 takes the address of a pointer and so has two null cases, a null address and a
// valid address holding null.
TEST(Release, EveryReleaseFunctionAcceptsNull) {
    quelvarFree(nullptr);
    quelvarFree0(nullptr);
    char *none = nullptr;
    quelvarFree0(&none);
    freeSessionName(nullptr);
    freeQosArr(nullptr);
    freeMsgUnitArr(nullptr);
    freeMsgUnitArrInternal(nullptr);
    freeMsgUnitData(nullptr);
    freeMsgUnit(nullptr);
    initializeQuelvarException(nullptr);

    // With real text, quelvarFree0 must also reset the caller's variable, so that no stale pointer
    // is left to be released again.
    char *text = strcpyAlloc("x");
    quelvarFree0(&text);
    EXPECT_EQ(nullptr, text);
}

// Gives each text its own heap copy, because the release functions free the fields one by one and
// a string literal there would be an invalid free. The length comes from strlen, so content passed
// in must not hold a zero byte; null content gets length 0.
MsgUnit heapUnit(const char *key, const char *content, const char *qos) {
    MsgUnit u{};
    u.key = strcpyAlloc(key);
    u.content = strcpyAlloc(content);
    u.contentLen = content ? strlen(content) : 0;
    u.qos = strcpyAlloc(qos);
    u.responseQos = strcpyAlloc("<qos/>");
    return u;
}

// The record itself stays on the stack for freeMsgUnitArrInternal and freeMsgUnitData, which
// release only what it holds and reset it. freeMsgUnit, freeMsgUnitArr and freeQosArr also take
// the record, so those must come from the heap.
TEST(Release, InternalVariantsLeaveTheRecordEmpty) {
    MsgUnitArr arr{};
    arr.len = 3;
    // The array needs its own heap block, since it is released along with its units. The three
    // units mix full records with ones lacking key and content, or the QoS.
    arr.msgUnitArr = static_cast<MsgUnit *>(calloc(3, sizeof(MsgUnit)));
    arr.msgUnitArr[0] = heapUnit("<key/>", "abc", "<qos/>");
    arr.msgUnitArr[1] = heapUnit(nullptr, nullptr, "<qos/>");
    arr.msgUnitArr[2] = heapUnit("k", "c", nullptr);
    freeMsgUnitArrInternal(&arr);
    EXPECT_EQ(0u, arr.len);
    EXPECT_EQ(nullptr, arr.msgUnitArr);
    freeMsgUnitArrInternal(&arr);  // twice releases nothing more

    MsgUnit embedded = heapUnit("k", "content", "q");
    freeMsgUnitData(&embedded);
    EXPECT_EQ(nullptr, embedded.key);
    EXPECT_EQ(nullptr, embedded.content);
    EXPECT_EQ(nullptr, embedded.qos);
    EXPECT_EQ(nullptr, embedded.responseQos);
    EXPECT_EQ(0u, embedded.contentLen);
    // A second release finds only null fields and must do nothing.
    freeMsgUnitData(&embedded);

    MsgUnit *unit = static_cast<MsgUnit *>(malloc(sizeof(MsgUnit)));
    *unit = heapUnit("k", "c", "q");
    // The pointer is dead after this call, so nothing can be checked through it.
    freeMsgUnit(unit);

    MsgUnitArr *heapArr = static_cast<MsgUnitArr *>(calloc(1, sizeof(MsgUnitArr)));
    heapArr->len = 1;
    heapArr->msgUnitArr = static_cast<MsgUnit *>(calloc(1, sizeof(MsgUnit)));
    heapArr->msgUnitArr[0] = heapUnit("k", "c", "q");
    freeMsgUnitArr(heapArr);

    // Three levels are allocated separately here: the record, the pointer array and each text.
    QosArr *qosArr = static_cast<QosArr *>(calloc(1, sizeof(QosArr)));
    qosArr->len = 2;
    qosArr->qosArr = static_cast<const char **>(calloc(2, sizeof(char *)));
    qosArr->qosArr[0] = strcpyAlloc("<qos/>");
    qosArr->qosArr[1] = strcpyAlloc("<qos><state/></qos>");
    freeQosArr(qosArr);
}

// Empty parts between slashes are skipped: "//east///ops//5" gives node east, subject ops, session
// 5. A part after the subject that is no number gives session 0, as in "ops/x", and in "a//b/12"
// the later 12 is not picked up.
TEST(SessionNameTest, Table) {
    struct Case {
        const char *name;
        const char *nodeId;
        const char *subjectId;
        int sessionId;
    } cases[] = {
        {"/node/east/client/ops/session/1", "east", "ops", 1},
        {"client/ops/session/7", nullptr, "ops", 7},
        {"ops/7", nullptr, "ops", 7},
        {"  ops  ", nullptr, "ops", 0},
        {"   ", nullptr, "", 0},
        {"/node/east/client/ops", "east", "ops", 0},
        {"/", nullptr, nullptr, 0},
        {"ops/x", nullptr, "ops", 0},
        {"/node/east/client/ops/session/-3/extra", "east", "ops", -3},
        {"a//b/12", nullptr, "a", 0},
        {"//east///ops//5", "east", "ops", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionName *s = createSessionName(c.name);
        ASSERT_NE(nullptr, s);
        // Null in the table demands a null pointer, not an empty text: "/" has no subject at all,
        // while blanks alone give an empty one.
        if (c.nodeId) {
            EXPECT_STREQ(c.nodeId, s->nodeId);
        } else {
            EXPECT_EQ(nullptr, s->nodeId);
        }
        if (c.subjectId) {
            EXPECT_STREQ(c.subjectId, s->subjectId);
        } else {
            EXPECT_EQ(nullptr, s->subjectId);
        }
        EXPECT_EQ(c.sessionId, s->sessionId);
        freeSessionName(s);
    }
    EXPECT_EQ(nullptr, createSessionName(nullptr));
}

// The size attribute stays 11 even when the text is cut. A negative limit means no cut, and 0
// gives empty content without dots. A slight excess is tolerated: limit 6 still shows all 11
// bytes, while limit 5 gives "Hello ...".
TEST(MessageUnitToXml, ContentLimits) {
    MsgUnit msg{};
    // These fields point at literals, so this record must never go to a release function.
    msg.key = "<key oid='hello'/>";
    msg.content = "Hello world";
    msg.contentLen = 11;
    msg.qos = "<qos/>";
    struct Case {
        int limit;
        const char *cdata;
    } cases[] = {{-1, "Hello world"}, {3, "Hel ..."}, {6, "Hello world"}, {0, ""}, {5, "Hello ..."}};
    for (const Case &c : cases) {
        HeapText xml(messageUnitToXmlLimited(&msg, c.limit));
        ASSERT_NE(nullptr, xml.get());
        EXPECT_EQ(std::string("<key oid='hello'/>\n <content size='11'><![CDATA[") + c.cdata +
                      "]]></content><qos/>",
                  xml.get())
            << c.limit;
    }
    HeapText full(messageUnitToXml(&msg));
    EXPECT_STREQ("<key oid='hello'/>\n <content size='11'><![CDATA[Hello world]]></content><qos/>",
                 full.get());
}

TEST(MessageUnitToXml, MissingParts) {
    MsgUnit qosOnly{};
    qosOnly.qos = "<qos/>";
    HeapText a(messageUnitToXml(&qosOnly));
    EXPECT_STREQ("<qos/>", a.get());

    MsgUnit keyAndQos{};
    keyAndQos.key = "<key/>";
    keyAndQos.qos = "<qos/>";
    HeapText b(messageUnitToXml(&keyAndQos));
    EXPECT_STREQ("<key/><qos/>", b.get());

    MsgUnit keyOnly{};
    keyOnly.key = "<key/>";
    // A key without QoS or content yields null rather than a partial text, so there is nothing to
    // release.
    EXPECT_EQ(nullptr, messageUnitToXml(&keyOnly));
    MsgUnit nothing{};
    EXPECT_EQ(nullptr, messageUnitToXml(&nothing));

    // Content without key or QoS must not be read through a null pointer.
    MsgUnit contentOnly{};
    // The literal holds 3 + 1 + 3 = 7 bytes. The size reports all 7, but the rendered text stops
    // at the zero byte and shows only "bin".
    contentOnly.content = "bin\0ary";
    contentOnly.contentLen = 7;
    HeapText c(messageUnitToXml(&contentOnly));
    EXPECT_STREQ("\n <content size='7'><![CDATA[bin]]></content>", c.get());
    EXPECT_EQ(nullptr, messageUnitToXml(nullptr));
}

TEST(ExceptionReset, ClearsEverything) {
    QuelvarException ex;
    // Filling with a non-zero byte leaves the texts without a terminator, so a field the reset
    // missed would show up.
    memset(&ex, 'z', sizeof ex);
    ex.remote = 1;
    initializeQuelvarException(&ex);
    EXPECT_EQ(0, ex.remote);
    EXPECT_STREQ("", ex.errorCode);
    EXPECT_STREQ("", ex.message);
}

TEST(HostLookup, LocalhostGrowsATinyBuffer) {
    struct hostent hostbuf;
    // The buffer must come from malloc: the lookup may replace it and writes the new pointer and
    // size back through the two addresses. The caller still frees it, after the last use of h.
    char *tmp = static_cast<char *>(malloc(8));
    size_t len = 8;  // too small: the lookup must grow it
    struct hostent *h = gethostbyname_re("localhost", &hostbuf, &tmp, &len, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_GT(len, 8u);
    ASSERT_NE(nullptr, h->h_addr_list[0]);
    EXPECT_EQ(AF_INET, h->h_addrtype);
    free(tmp);

    // Starting from null and 0, the lookup allocates the buffer itself, with at least 1024 bytes.
    char *fresh = nullptr;
    size_t freshLen = 0;
    ASSERT_NE(nullptr, gethostbyname_re("localhost", &hostbuf, &fresh, &freshLen, nullptr));
    EXPECT_GE(freshLen, 1024u);
    free(fresh);
}

// The .invalid domain is reserved and never resolves. Even a failed lookup leaves an allocated
// buffer that the caller must free, and the error text passed in stays as it was.
TEST(HostLookup, UnknownHostKeepsTheBuffer) {
    struct hostent hostbuf;
    char *tmp = nullptr;
    size_t len = 0;
    char err[64] = "untouched";
    EXPECT_EQ(nullptr, gethostbyname_re("no-such-host.invalid", &hostbuf, &tmp, &len, err));
    EXPECT_NE(nullptr, tmp);
    EXPECT_EQ(1024u, len);
    EXPECT_STREQ("untouched", err);
    free(tmp);
    EXPECT_EQ(nullptr, gethostbyname_re(nullptr, &hostbuf, &tmp, &len, nullptr));
}

}  // namespace
