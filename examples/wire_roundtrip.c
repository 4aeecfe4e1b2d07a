// SPDX-License-Identifier: Apache-2.0
/*
 * wire_roundtrip: builds an array of message units, encodes it into one raw SOCKET message,
 * sends it through a local socket pair, parses it back and prints what arrived.
 *
 * Run it without arguments; it needs no broker.
 */
#include "socket/quelvarSocket.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Runs encoder and parser against each other in a single thread, with each stage's output feeding
// the next: units become a payload, the payload becomes a framed message, and the bytes read back
// are taken apart in reverse order. Every buffer is released once the next stage has its result. A
// stage that fails ends the run with exit status 1 and a line on stderr.
static int fail(const char *what) {
    fprintf(stderr, "wire_roundtrip: %s\n", what);
    return 1;
}

int main(void) {
    MsgUnit units[2];
    MsgUnitArr arr;
    BlobHolder payload;
    char *raw;
    size_t rawLen = 0;
    int fds[2];
    SocketDataHolder received;
    QuelvarException exception;
    bool stop = false;
    MsgUnitArr *parsed;
    size_t i;

    memset(units, 0, sizeof units);
    units[0].key = "<key oid='weather.zurich'/>";
    units[0].content = "sunny, 21 C";
    units[0].contentLen = strlen(units[0].content);
    units[0].qos = "<qos><persistent/></qos>";
    units[1].key = "<key oid='weather.oslo'/>";
    units[1].content = "snow\0-4 C"; /* content is bytes, not text: a zero byte travels too */
    // Counted by hand because strlen would stop at the zero byte: 4 for "snow", 1 for the zero, 4
    // for "-4 C" make 9.
    units[1].contentLen = 9;
    units[1].qos = "<qos/>";
    memset(&arr, 0, sizeof arr);
    arr.len = 2;
    // arr only points at the stack array and its string literals, so it is not freed, unlike
    // parsed below.
    arr.msgUnitArr = units;

    payload = encodeMsgUnitArr(&arr, false);
    if (payload.data == NULL) return fail("encoding the message units failed");
    raw = encodeSocketMessage(MSG_TYPE_INVOKE, "1", QUELVAR_METHOD_PUBLISH, "", payload.data, payload.dataLen,
                              false, &rawLen);
    freeBlobHolderContent(&payload);
    if (raw == NULL) return fail("encoding the socket message failed");
    printf("Encoded %lu message units into a raw message of %lu bytes\n", (unsigned long)arr.len,
           (unsigned long)rawLen);

    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        free(raw);
        return fail("socketpair failed");
    }
    // Nothing reads fds[1] until this returns, so the whole message must fit in the socket's
    // buffers; a much larger one would block here forever.
    if (writen(fds[0], raw, rawLen) != (ssize_t)rawLen) {
        free(raw);
        return fail("writing the message failed");
    }
    free(raw);

    if (!parseSocketData(fds[1], NULL, &received, &exception, &stop, false, false)) {
        return fail("no message arrived");
    }
    closeSocket(fds[0]);
    closeSocket(fds[1]);
    // A true result above is not enough: a message that arrived but could not be parsed is
    // reported through a non-empty errorCode.
    if (exception.errorCode[0] != '\0') {
        char text[1200];
        fprintf(stderr, "wire_roundtrip: malformed message %s\n",
                getExceptionStr(text, sizeof text, &exception));
        return 1;
    }
    printf("Received type '%c', request id '%s', method '%s', %lu payload bytes\n", received.type,
           received.requestId, received.methodName, (unsigned long)received.blob.dataLen);

    parsed = parseMsgUnitArr(received.blob.dataLen, received.blob.data);
    freeBlobHolderContent(&received.blob);
    if (parsed == NULL) return fail("parsing the payload failed");
    for (i = 0; i < parsed->len; i++) {
        char *xml = messageUnitToXml(&parsed->msgUnitArr[i]);
        // The length goes along because a plain %s would end the second message after "snow".
        char *dump = toReadableDump((char *)parsed->msgUnitArr[i].content, parsed->msgUnitArr[i].contentLen);
        printf("Message %lu (%lu content bytes, zero bytes shown as '*': %s):\n%s\n", (unsigned long)(i + 1),
               (unsigned long)parsed->msgUnitArr[i].contentLen, dump != NULL ? dump : "",
               xml != NULL ? xml : "");
        quelvarFree(dump);
        quelvarFree(xml);
    }
    freeMsgUnitArr(parsed);
    printf("Round trip done (libquelvar %s)\n", getQuelvarVersion());
    return 0;
}
