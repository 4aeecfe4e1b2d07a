// SPDX-License-Identifier: Apache-2.0
/*
 * Proves that the public headers are plain C99 and that their functions are exported from the
 * shared library with C linkage. Returns non-zero on the first failed check.
 */
#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "socket/quelvarSocket.h"
#include "socket/quelvarZlib.h"

/* Headers of the other modules, included as soon as they exist. */
#if defined(__has_include)
#if __has_include("util/Properties.h")
#include "util/Properties.h"
#endif
#if __has_include("util/XmlUtil.h")
#include "util/XmlUtil.h"
#endif
#if __has_include("util/base64c.h")
#include "util/base64c.h"
#endif
#if __has_include("util/Timeout.h")
#include "util/Timeout.h"
#endif
#if __has_include("util/queue/QueueInterface.h")
#include "util/queue/QueueInterface.h"
#endif
#if __has_include("util/queue/SQLiteQueue.h")
#include "util/queue/SQLiteQueue.h"
#endif
#if __has_include("QuelvarConnectionUnparsed.h")
#include "QuelvarConnectionUnparsed.h"
#endif
#if __has_include("CallbackServerUnparsed.h")
#include "CallbackServerUnparsed.h"
#endif
#if __has_include("QuelvarAccessUnparsed.h")
#include "QuelvarAccessUnparsed.h"
#endif
#if __has_include("QuelvarAccess.h")
#include "QuelvarAccess.h"
#endif
#if __has_include("QuelvarUnmanaged.h")
#include "QuelvarUnmanaged.h"
#endif
#if __has_include("QuelvarQos.h")
#include "QuelvarQos.h"
// Set only when the compiler supports __has_include and finds the header. Without it checkQos and
// its call in main are compiled out, so a passing run does not by itself show that these functions
// were tested.
#define QUELVAR_CABI_QOS 1
#endif
#if __has_include("QuelvarEventClient.h")
#include "QuelvarEventClient.h"
#include "adapters/poll.h"
#define QUELVAR_CABI_EVENT_CLIENT 1
#endif
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Returns 1 from the enclosing function, so it fits only functions where a non-zero int means
// failure. That return skips the frees further down, which matters little because main then ends
// the process. The do/while wrapper makes it one statement, and #cond prints the condition as
// written.
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

static int checkHelpers(void) {
    char text[] = "a,,b";
    char *save = NULL;
    char *copy;
    ExceptionStruct ex;
    QuelvarException cause;

    CHECK(strcmp(strtok_r2(text, ",", &save, 0), "a") == 0);
    // Unlike the standard strtok_r, adjacent separators are not merged: "a,,b" yields "a", "", "b"
    // and then NULL.
    CHECK(strcmp(strtok_r2(NULL, ",", &save, 0), "") == 0);
    CHECK(strcmp(strtok_r2(NULL, ",", &save, 0), "b") == 0);
    CHECK(strtok_r2(NULL, ",", &save, 0) == NULL);

    copy = strcpyAlloc("abc");
    // The address of copy is passed so that the pointer can be replaced when the text grows; copy
    // is still what gets freed afterwards.
    CHECK(copy != NULL && strcmp(strcatAlloc(&copy, "def"), "abcdef") == 0);
    quelvarFree(copy);

    CHECK(parseLogLevel("trace") == QUELVAR_LOG_TRACE);
    CHECK(strcmp(LOG_TEXT[QUELVAR_LOG_WARN], "WARN") == 0);
    // Pins the table size: a log level added to or removed from LOG_TEXT needs this number changed
    // too.
    CHECK(numLOG_TEXT == 9);

    initializeQuelvarException(&cause);
    strncpy0(cause.errorCode, "communication.noConnection", EXCEPTIONSTRUCT_ERRORCODE_LEN);
    strncpy0(cause.message, "lost", EXCEPTIONSTRUCT_MESSAGE_LEN);
    initializeExceptionStruct(&ex);
    embedException(&ex, "user.response", "outer", &cause);
    // The cause is folded into the outer message text: its code goes in brackets, followed by its
    // message "lost".
    CHECK(strcmp(ex.message, "outer {Root cause: [communication.noConnection] lost}") == 0);
    CHECK(getTimestamp() < getTimestamp());
    return 0;
}

static int checkWire(void) {
    size_t len = 0;
    char *raw = encodeSocketMessage(MSG_TYPE_INVOKE, "12", "ping", "", NULL, 0, false, &len);
    MsgUnit unit;
    MsgUnitArr arr;
    BlobHolder blob;
    MsgUnitArr *parsed;
    SessionName *name;
    QuelvarZlibReadBuffers zlib;

    // The total counts the length field itself: 10 characters of right-aligned number plus 17
    // bytes after it make 27.
    CHECK(raw != NULL && len == 27);
    // The literal is split on purpose: "\0" directly followed by "112" or "0" would be read as a
    // longer octal escape. memcmp is needed because the message contains zero bytes, and 27 leaves
    // out the literal's own terminator.
    CHECK(memcmp(raw,
                 "        27\0\0I\0\0"
                 "112\0ping\0\0"
                 "0\0",
                 27) == 0);
    free(raw);

    memset(&unit, 0, sizeof unit);
    unit.key = "<key oid='c'/>";
    unit.qos = "<qos/>";
    unit.content = "from C";
    unit.contentLen = 6;
    memset(&arr, 0, sizeof arr);
    arr.len = 1;
    arr.msgUnitArr = &unit;
    blob = encodeMsgUnitArr(&arr, false);
    parsed = parseMsgUnitArr(blob.dataLen, blob.data);
    // Freed before the checks below, so the parsed units must hold their own copies and not point
    // into the blob.
    freeBlobHolderContent(&blob);
    CHECK(parsed != NULL && parsed->len == 1);
    CHECK(strcmp(parsed->msgUnitArr[0].key, "<key oid='c'/>") == 0);
    CHECK(parsed->msgUnitArr[0].contentLen == 6 && memcmp(parsed->msgUnitArr[0].content, "from C", 6) == 0);
    // Only the parsed array is released; arr and unit are on the stack and point to string
    // literals.
    freeMsgUnitArr(parsed);

    CHECK(qvl_isOneway(MSG_TYPE_INVOKE, QUELVAR_METHOD_PUBLISH_ONEWAY));
    name = createSessionName("/node/east/client/ops/session/1");
    // The path is split into its parts: "client/ops" gives the subject "ops" and "session/1" the
    // number 1.
    CHECK(name != NULL && name->sessionId == 1 && strcmp(name->subjectId, "ops") == 0);
    freeSessionName(name);
    CHECK(strcmp(getQuelvarVersion(), "") != 0);
    zlib.debug = 0;
    CHECK(quelvar_initZlibReader(&zlib) == -1);
    return 0;
}

#ifdef QUELVAR_CABI_EVENT_CLIENT
/* The event client from C: created without a connection, nothing to watch, refused requests. */
static int checkEventClient(void) {
    const char *argv[] = {"CAbiTest", "-dispatch/connection/plugin/socket/hostname", "127.0.0.1"};
    QuelvarException ex;
    QuelvarEventClient *c = quelvarEventClientCreate(3, argv, &ex);
    CHECK(c != NULL);
    CHECK(quelvarEventClientFd(c) == -1 && quelvarEventClientInterest(c) == 0);
    CHECK(quelvarEventClientTimeoutMillis(c) == -1);
    // A refused request returns false and fills ex, whose code is compared next.
    CHECK(!quelvarEventClientPing(c, NULL, NULL, NULL, &ex));
    CHECK(strcmp(ex.errorCode, "communication.noConnection") == 0);
    CHECK(quelvarEventClientRunOnce(c, -1) == 0);
    quelvarEventClientFree(c);
    // Freeing NULL must be harmless.
    quelvarEventClientFree(NULL);
    return 0;
}
#endif

#ifdef QUELVAR_CABI_QOS
static int checkQos(void) {
    char *key = quelvarKeyOid("a'<b");
    char *login = quelvarLoginQos("u", "&");
    // Both special characters are escaped, ' to &apos; and < to &lt;, so the oid cannot end its
    // quoted attribute early.
    CHECK(key != NULL && strcmp(key, "<key oid='a&apos;&lt;b'/>") == 0);
    CHECK(login != NULL && strstr(login, "<passwd>&amp;</passwd>") != NULL);
    // NULL passes through as NULL, not as an empty string.
    CHECK(quelvarXmlEscape(NULL) == NULL);
    quelvarFree(key);
    quelvarFree(login);
    return 0;
}
#endif

int main(void) {
    if (checkHelpers() != 0) return 1;
    if (checkWire() != 0) return 1;
#ifdef QUELVAR_CABI_QOS
    if (checkQos() != 0) return 1;
#endif
#ifdef QUELVAR_CABI_EVENT_CLIENT
    if (checkEventClient() != 0) return 1;
#endif
    printf("C ABI ok, version %s\n", getQuelvarVersion());
    return 0;
}
