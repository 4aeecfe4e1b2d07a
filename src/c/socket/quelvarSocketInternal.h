// SPDX-License-Identifier: Apache-2.0
/*
 * quelvarSocketInternal.h: the wire parsers as the connection and the callback server use them:
 * with the connection's largest message size, and with the reason when a payload cannot be read.
 * Nothing here is exported from the shared library (hidden visibility).
 *
 * Ownership and threads as in quelvarSocket.h.
 */
#ifndef QUELVAR_SOCKET_QUELVARSOCKETINTERNAL_H
#define QUELVAR_SOCKET_QUELVARSOCKETINTERNAL_H

#include "socket/quelvarSocket.h"

QUELVAR_EXTERN_C_BEGIN

/* Setting of the largest message, sent or received, in bytes (total length with the header). */
#define QUELVAR_MAX_MESSAGE_SIZE_KEY "dispatch/connection/plugin/socket/maxMessageSize"
#define QUELVAR_MAX_MESSAGE_SIZE_SHORT_KEY "plugin/socket/maxMessageSize"

/* parseSocketData with a largest accepted total length (values above QUELVAR_MAX_MSG_LEN are
 * taken as QUELVAR_MAX_MSG_LEN): a length field above it is a lost frame boundary. */
bool quelvarParseSocketData(int quelvarSocket, const QuelvarReadFromSocketFuncHolder *fpHolder,
                            SocketDataHolder *socketDataHolder, QuelvarException *exception, bool *stopP,
                            bool udp, bool debug, size_t maxMsgLen);

/* parseMsgUnitArr and parseQosArr that say why they return NULL: "user.response" for a payload
 * that does not hold whole units, "resource.outOfMemory". exception may be NULL. */
MsgUnitArr *quelvarParseMsgUnitArr(size_t dataLen, const char *data, QuelvarException *exception);
QosArr *quelvarParseQosArr(size_t dataLen, const char *data, QuelvarException *exception);

/* The largest message size of a settings record: the setting (long key, short key as its
 * default), QUELVAR_MAX_MSG_LEN when absent or not a number in 11..QUELVAR_MAX_MSG_LEN. */
struct PropertiesStruct;
size_t quelvarMaxMessageSize(struct PropertiesStruct *props);

/* Bytes a unit, an array of units and a whole message with a payload of payloadLen bytes take
 * on the wire (the request id counted at its longest, 10 digits), without encoding anything;
 * SIZE_MAX when the sum does not fit. */
size_t quelvarEncodedUnitSize(const MsgUnit *unit);
size_t quelvarEncodedUnitArrSize(const MsgUnitArr *arr);
size_t quelvarEncodedMessageSize(const char *methodName, const char *secretSessionId, size_t payloadLen);

/* How a log line shows a request id or method name that came from the network: as it is when it
 * is a decimal number of 1 to 10 digits (a request id) or one of the protocol's method names,
 * otherwise as "(N bytes)". Never the bytes themselves: after a misread frame these fields may
 * hold any part of the stream, a secret session id included. Returns out->text. */
typedef struct QuelvarShownTextStruct {
    char text[32];
} QuelvarShownText;
const char *quelvarShownRequestId(const char *requestId, QuelvarShownText *out);
const char *quelvarShownMethodName(const char *methodName, QuelvarShownText *out);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_SOCKET_QUELVARSOCKETINTERNAL_H */
