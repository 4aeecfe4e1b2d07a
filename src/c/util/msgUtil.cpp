// SPDX-License-Identifier: Apache-2.0
// Message records: release functions, readable rendering, session names, version and the
// reentrant host lookup. No state; nothing here throws.
#include "util/msgUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netdb.h>

#ifndef QUELVAR_VERSION_TEXT
// Both texts can be supplied by the build. With neither macro defined, version and revision are
// both "1.6.4", and getQuelvarVersion returns that through its revision branch.
#define QUELVAR_VERSION_TEXT "1.6.4"
#endif
#ifndef QUELVAR_REVISION_TEXT
#define QUELVAR_REVISION_TEXT QUELVAR_VERSION_TEXT
#endif

namespace {

const char *const kFallbackVersion = "1.6.4";

// A text that still carries a build placeholder was never filled in by the build.
bool isPlaceholder(const char *text) {
    // Two placeholder styles count: an '@' anywhere, as in "@version@", and "${", as in
    // "${version}". A filled-in text that happens to contain '@' is rejected as well.
    return std::strchr(text, '@') != nullptr || std::strstr(text, "${");
}

// The records declare their texts as pointers to const, which free() does not take without a cast.
// NULL needs no check here, since free(NULL) does nothing.
void freeConst(const char *p) {
    std::free(const_cast<char *>(p));
}

// Reads a piece as "%d" does; a piece that does not start with a number leaves the value alone.
void readInt(const char *piece, int *value) {
    // A "%d" conversion stops at the first character that is no digit, so "12ab" gives 12. For
    // "ab" nothing is converted, and the sessionId of createSessionName keeps the 0 it got from
    // calloc.
    int parsed = 0;
    if (std::sscanf(piece, "%d", &parsed) == 1) *value = parsed;
}

bool isSkippedPiece(const char *piece) {
    // These words are labels inside a session name and carry no value. The comparison is exact and
    // case-sensitive, so "Node" would be taken as a name.
    return *piece == '\0' || std::strcmp(piece, "node") == 0 || std::strcmp(piece, "client") == 0 ||
           std::strcmp(piece, "session") == 0;
}

}  // namespace

extern "C" {

// Tries the revision, then the version, then the fixed fallback, and returns the first one that
// passes its placeholder check. All three are static texts, so no call allocates anything.
const char *getQuelvarVersion(void) {
    static const char *const revision = QUELVAR_REVISION_TEXT;
    static const char *const version = QUELVAR_VERSION_TEXT;
    if (!isPlaceholder(revision)) return revision;
    if (!std::strchr(version, '@')) return version;
    return kFallbackVersion;
}

void quelvarFree(char *p) {
    std::free(p);
}

void quelvarFree0(char **p) {
    if (p == nullptr) return;
    std::free(*p);
    *p = nullptr;
}

// Works on a private copy, because tokenizing needs writable text. A name without '/' becomes the
// subjectId as a whole; otherwise the position of a piece among the unskipped ones decides which
// field it fills.
SessionName *createSessionName(const char *name) {
    if (name == nullptr) return nullptr;
    // The zeroed record supplies the defaults: a field that no piece fills stays NULL, or 0 for
    // sessionId.
    SessionName *sessionName = static_cast<SessionName *>(std::calloc(1, sizeof(SessionName)));
    if (sessionName == nullptr) return nullptr;
    char *copy = strcpyAlloc(name);
    if (copy == nullptr) {
        std::free(sessionName);
        return nullptr;
    }
    trim(copy);
    if (*copy == '\0' || std::strchr(copy, '/') == nullptr) {
        sessionName->subjectId = copy;  // the record owns the trimmed copy
        return sessionName;
    }

    // Must be read before the tokenizer gets the copy, which it may cut up. A leading '/' means
    // the first name is a node; without it the first name is the subject, so "ops/1" gives
    // subjectId "ops" and sessionId 1.
    const bool absolute = copy[0] == '/';
    int index = 0;
    char *savePtr = nullptr;
    for (char *piece = strtok_r2(copy, "/", &savePtr, 0); piece != nullptr;
         piece = strtok_r2(nullptr, "/", &savePtr, 0)) {
        // Skipping happens before index++, so labels do not shift the positions. In
        // "/node/east/client/ops/session/1" the counted pieces are east (0), ops (1) and 1 (2),
        // the same as in "/east/ops/1".
        if (isSkippedPiece(piece)) continue;
        if (absolute) {
            if (index == 0) {
                sessionName->nodeId = strcpyAlloc(piece);
            } else if (index == 1) {
                sessionName->subjectId = strcpyAlloc(piece);
            } else if (index == 2) {
                readInt(piece, &sessionName->sessionId);
            }
        } else {
            if (index == 0) {
                sessionName->subjectId = strcpyAlloc(piece);
            } else if (index == 1) {
                readInt(piece, &sessionName->sessionId);
            }
        }
        index++;
    }
    // The fields hold their own duplicates of the pieces, so the tokenized copy can go. The early
    // return above must not do this, as there the copy itself is the subjectId.
    std::free(copy);
    return sessionName;
}

void freeSessionName(SessionName *sessionName) {
    if (sessionName == nullptr) return;
    freeConst(sessionName->nodeId);
    freeConst(sessionName->subjectId);
    std::free(sessionName);
}

void freeQosArr(QosArr *qosArr) {
    if (qosArr == nullptr) return;
    // The length is used only when there is an array to walk, so a record with a NULL array is
    // released whatever its len says.
    if (qosArr->qosArr != nullptr) {
        for (size_t i = 0; i < qosArr->len; i++) freeConst(qosArr->qosArr[i]);
        std::free(static_cast<void *>(qosArr->qosArr));
    }
    std::free(qosArr);
}

// Each pointer is reset after its release, so a second call meets only NULL pointers and frees
// nothing twice.
void freeMsgUnitData(MsgUnit *msgUnit) {
    if (msgUnit == nullptr) return;
    freeConst(msgUnit->key);
    msgUnit->key = nullptr;
    freeConst(msgUnit->content);
    msgUnit->content = nullptr;
    msgUnit->contentLen = 0;
    freeConst(msgUnit->qos);
    msgUnit->qos = nullptr;
    std::free(msgUnit->responseQos);
    msgUnit->responseQos = nullptr;
}

void freeMsgUnit(MsgUnit *msgUnit) {
    if (msgUnit == nullptr) return;
    freeMsgUnitData(msgUnit);
    std::free(msgUnit);
}

void freeMsgUnitArrInternal(MsgUnitArr *msgUnitArr) {
    if (msgUnitArr == nullptr) return;
    if (msgUnitArr->msgUnitArr != nullptr) {
        // The units lie by value in one block, so only their texts are released one by one.
        // Calling freeMsgUnit here would pass free() addresses inside that block.
        for (size_t i = 0; i < msgUnitArr->len; i++) freeMsgUnitData(&msgUnitArr->msgUnitArr[i]);
        std::free(msgUnitArr->msgUnitArr);
        msgUnitArr->msgUnitArr = nullptr;
    }
    msgUnitArr->len = 0;
}

void freeMsgUnitArr(MsgUnitArr *msgUnitArr) {
    if (msgUnitArr == nullptr) return;
    freeMsgUnitArrInternal(msgUnitArr);
    std::free(msgUnitArr);
}

// Picks one of three forms: the QoS alone when there is neither key nor content, key followed by
// QoS when only the content is missing, and otherwise key, content element and QoS.
char *messageUnitToXmlLimited(MsgUnit *msg, int maxContentDumpLen) {
    if (msg == nullptr) return nullptr;
    const bool noContent = msg->contentLen == 0 || msg->content == nullptr;
    if (msg->key == nullptr && noContent) return strcpyAlloc(msg->qos);
    if (noContent) {
        if (msg->qos == nullptr) return nullptr;
        char *text = strcpyAlloc(msg->key);
        if (text == nullptr) return nullptr;
        return strcatAlloc(&text, msg->qos);
    }

    const char *key = msg->key != nullptr ? msg->key : "";
    const char *qos = msg->qos != nullptr ? msg->qos : "";
    char *contentText = strFromBlobAlloc(msg->content, msg->contentLen);
    if (contentText == nullptr) return nullptr;
    // With 20 bytes of content and a limit of 10, 10 < 15 holds and " ..." with its terminator
    // overwrites bytes 10 to 14. A limit of 15 fails the test and shows everything. The check for
    // more than 5 bytes keeps the unsigned subtraction from wrapping.
    if (maxContentDumpLen == 0) {
        contentText[0] = '\0';
    } else if (maxContentDumpLen > 0 && msg->contentLen > 5 &&
               static_cast<size_t>(maxContentDumpLen) < msg->contentLen - 5) {
        // The content text has contentLen + 1 bytes, so the cut point and " ..." fit behind it.
        std::strcpy(contentText + maxContentDumpLen, " ...");
    }
    // The 200 extra bytes cover the fixed element text, the digits of the size and the terminator.
    // contentLen is an upper bound for the text, which may have been cut; the size attribute still
    // reports the full length.
    const size_t size = std::strlen(key) + msg->contentLen + std::strlen(qos) + 200;
    char *xml = static_cast<char *>(std::malloc(size));
    if (xml != nullptr) {
        std::snprintf(xml, size, "%s\n <content size='%lu'><![CDATA[%s]]></content>%s", key,
                      static_cast<unsigned long>(msg->contentLen), contentText, qos);
    }
    std::free(contentText);
    return xml;
}

char *messageUnitToXml(MsgUnit *msg) {
    return messageUnitToXmlLimited(msg, -1);
}

void initializeQuelvarException(QuelvarException *exception) {
    initializeExceptionStruct(exception);
}

// A buffer passed in with a length other than 0 must come from malloc or calloc, because growing
// and failing both release it with free(). Keeping the buffer and its length between calls lets
// later lookups reuse the space already grown.
struct hostent *gethostbyname_re(const char *host, struct hostent *hostbuf, char **tmphstbuf,
                                 size_t *hstbuflen, char *errP) {
    (void)errP;
    if (host == nullptr || hostbuf == nullptr || tmphstbuf == nullptr || hstbuflen == nullptr) return nullptr;
    if (*hstbuflen == 0 || *tmphstbuf == nullptr) {
        // A length of 0 means "no buffer yet"; whatever *tmphstbuf holds is not ours to free.
        *tmphstbuf = static_cast<char *>(std::calloc(1, 1024));
        *hstbuflen = *tmphstbuf != nullptr ? 1024 : 0;
        if (*tmphstbuf == nullptr) return nullptr;
    }
    for (;;) {
        struct hostent *result = nullptr;
        int herr = 0;
        const int rc = gethostbyname_r(host, hostbuf, *tmphstbuf, *hstbuflen, &result, &herr);
        if (rc == ERANGE) {
            // The scratch buffer is too small: grow it; its old contents are not needed.
            std::free(*tmphstbuf);
            // Doubling takes 1024 to 2048, 4096 and so on. If the doubled value wraps around it is
            // no longer larger, which counts as out of memory and ends the loop.
            const size_t newLen = *hstbuflen * 2;
            *tmphstbuf = newLen > *hstbuflen ? static_cast<char *>(std::malloc(newLen)) : nullptr;
            *hstbuflen = *tmphstbuf != nullptr ? newLen : 0;
            if (*tmphstbuf == nullptr) return nullptr;
            continue;
        }
        // Separates a lookup that failed from a host that has no entry. HOST_NOT_FOUND and NO_DATA
        // are ordinary answers and fall through to the return below, which leaves the buffer
        // allocated.
        if (rc != 0 && result == nullptr && herr != HOST_NOT_FOUND && herr != NO_DATA) {
            std::free(*tmphstbuf);
            *tmphstbuf = nullptr;
            *hstbuflen = 0;
            return nullptr;
        }
        return result;  // null for a host that does not exist; the buffer stays with the caller
    }
}

}  // extern "C"
