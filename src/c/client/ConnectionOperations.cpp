// SPDX-License-Identifier: Apache-2.0
/*
 * ConnectionOperations.cpp: the blocking connection's session calls (connect, disconnect, ping) and
 * message operations, each one request exchange.
 */
#include "client/ConnectionInternal.h"

#include "QuelvarConnectionUnparsed.h"

#include "engine/Channel.h"
#include "client/ConnectionLink.h"
#include "engine/Diagnostics.h"
#include "wire/FrameCodec.h"
#include "engine/Transport.h"
#include "engine/quelvarTls.h"
#include "socket/quelvarSocketInternal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <climits>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/ServerList.h"

namespace qvconn {

// ---- Session calls ----

char *connectImpl(Conn *conn, const char *qos, QuelvarException *exception) {
    // With no connection there is nothing to log through, so the call ends without a message and
    // without touching the exception. A missing exception struct can still be reported, because
    // the connection's log is available by then.
    if (conn == nullptr) return nullptr;
    if (exception == nullptr) {
        CONN_LOG(conn, QUELVAR_LOG_ERROR, "[%s:%d] Please provide valid exception pointer to connect()",
                 __FILE__, __LINE__);
        return nullptr;
    }
    if (qos == nullptr) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                 "[%s:%d] Please provide valid arguments to quelvarConnect()", __FILE__, __LINE__);
        CONN_TRACE(conn, "%s", exception->message);
        return nullptr;
    }
    // Runs after the argument checks, so a null QoS is refused before the connection is
    // initialised, and before the exchange below, which needs an initialised connection.
    if (!conn->initConnection(conn, exception)) return nullptr;

    try {
        std::string loginQos(qos);
        // The tag test below looks only at the very end of the text, so a QoS ending in "</qos>"
        // plus a newline would miss it without this trimming. The cast is needed because isspace
        // is undefined for negative char values.
        while (!loginQos.empty() && std::isspace(static_cast<unsigned char>(loginQos.back())))
            loginQos.pop_back();
        static const char closingTag[] = "</qos>";
        const size_t closingLen = sizeof(closingTag) - 1;
        // The size test comes first because the subtraction would wrap for a text shorter than the
        // tag. For "<qos></qos>" (11 characters, tag 6) the comparison starts at 5, and the resize
        // to 5 leaves "<qos>", to which the time property and a new closing tag are added. A QoS
        // that does not end in the tag is sent without the property.
        if (loginQos.size() >= closingLen &&
            loginQos.compare(loginQos.size() - closingLen, closingLen, closingTag) == 0) {
            char utc[64];
            getCurrentLocalIsoTimestampStr(utc, sizeof(utc));
            loginQos.resize(loginQos.size() - closingLen);
            loginQos += "<clientProperty name='__UTC'>";
            loginQos += utc;
            loginQos += "</clientProperty></qos>";
        }

        SocketDataHolder holder;
        if (!sendData(conn, QUELVAR_METHOD_CONNECT, MSG_TYPE_INVOKE, loginQos.data(), loginQos.size(),
                      &holder, exception, false))
            return nullptr;
        char *answer = takeText(&holder, exception);
        if (answer == nullptr) return nullptr;

        // Every later request carries the secret session id: an answer without a whole one, or
        // with one the client cannot keep uncut, is no login (a cut id would be a wrong
        // credential), and the connection keeps the state it had.
        const char *why = nullptr;
        // Stays 0 when the marker or the closing quote is missing, so the error text below then
        // reports 0 characters.
        size_t len = 0;
        // The id is the text between the first marker and the next single quote: if abc' follows
        // the marker, start points at the a and len becomes 3.
        const char *start = std::strstr(answer, QUELVAR_SECRET_SESSION_ID_MARKER);
        if (start == nullptr) {
            why = "without a secret session id";
        } else {
            start += std::strlen(QUELVAR_SECRET_SESSION_ID_MARKER);
            const char *end = std::strchr(start, '\'');
            if (end == nullptr) {
                why = "whose secret session id has no closing quote";
            } else {
                len = static_cast<size_t>(end - start);
                if (len == 0)
                    why = "with an empty secret session id";
                else if (len >= MAX_SECRETSESSIONID_LEN)
                    why = "with a secret session id longer than the client keeps";
            }
        }
        if (why != nullptr) {
            // Only the reason and the length go into the message, which is also logged; the id
            // itself is left out.
            setError(exception, QUELVAR_ERR_RESPONSE,
                     "[%s:%d] ERROR Received a connect answer %s (%lu characters, at most %d kept)", __FILE__,
                     __LINE__, why, static_cast<unsigned long>(len), MAX_SECRETSESSIONID_LEN - 1);
            CONN_LOG(conn, QUELVAR_LOG_WARN, "%s", exception->message);
            // takeText handed the answer over to this function, so it has to be released on the
            // path that does not return it.
            std::free(answer);
            return nullptr;
        }
        // len is between 1 and MAX_SECRETSESSIONID_LEN - 1 here, which leaves one place for the
        // terminator. The id is copied because the answer goes to the caller, who may free it.
        std::memcpy(conn->secretSessionId, start, len);
        conn->secretSessionId[len] = '\0';
        // The trace receives a mask built from the length alone, which keeps the credential out of
        // the log.
        CONN_TRACE(conn, "Got response for connect(secretSessionId=%s)",
                   masked(std::strlen(conn->secretSessionId)).c_str());
        return answer;
    } catch (const std::bad_alloc &) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for the connect QoS", __FILE__,
                 __LINE__);
        return nullptr;
    }
}

// The request goes out first, while the session id and the connection are still in place; only
// after a successful exchange is the connection shut down and the id cleared. If the exchange
// fails, the function returns before either step and both stay as they were. A null QoS is sent as
// an empty payload.
bool disconnectImpl(Conn *conn, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "disconnect", true, exception)) return false;
    SocketDataHolder holder;
    if (!sendData(conn, QUELVAR_METHOD_DISCONNECT, MSG_TYPE_INVOKE, qos,
                  qos != nullptr ? std::strlen(qos) : 0, &holder, exception, false))
        return false;
    // The answer's text is not used, but its buffer belongs to this function once the exchange has
    // succeeded.
    freeBlobHolderContent(&holder.blob);
    shutdownImpl(conn);
    conn->secretSessionId[0] = '\0';
    return true;
}

char *pingImpl(Conn *conn, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "ping", true, exception)) return nullptr;
    SocketDataHolder holder;
    if (!sendData(conn, QUELVAR_METHOD_PING, MSG_TYPE_INVOKE, qos, qos != nullptr ? std::strlen(qos) : 0,
                  &holder, exception, false))
        return nullptr;
    char *answer = takeText(&holder, exception);
    // The null test guards the %s; a null answer goes back to the caller untraced, with the
    // exception passed to takeText.
    if (answer != nullptr) CONN_TRACE(conn, "Got response for ping '%s'", answer);
    return answer;
}

// ---- Message operations ----

bool checkUnit(const void *unit, const char *fnName, QuelvarException *exception) {
    if (unit != nullptr) return true;
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC, "[%s:%d] Please provide valid arguments to %s()",
             __FILE__, __LINE__, fnName);
    return false;
}

// An array that counts units but holds none is refused like a missing one.
bool checkUnitArr(const MsgUnitArr *arr, const char *fnName, QuelvarException *exception) {
    // A null arr skips the other tests and is passed on as null. With len 3 and no msgUnitArr the
    // array is hollow and refused; with len 0 and no msgUnitArr it is accepted and later becomes
    // an empty payload.
    const bool hollow = arr != nullptr && arr->len > 0 && arr->msgUnitArr == nullptr;
    return checkUnit(hollow ? nullptr : arr, fnName, exception);
}

// The head of one encoded unit (QoS, key and content length, each with its terminator); the
// content follows it on the wire from where the caller keeps it.
void encodeUnitHead(MsgUnit *unit, std::string *head) {
    // This changes the caller's unit, so that the length written into the head and the length used
    // afterwards for the content agree. A null content with a length left over would otherwise
    // announce bytes that do not exist.
    if (unit->content == nullptr) unit->contentLen = 0;
    // The largest 64-bit length has 20 digits, so 24 bytes hold it with its terminator.
    char lenText[24];
    const int n = std::snprintf(lenText, sizeof lenText, "%lu", static_cast<unsigned long>(unit->contentLen));
    head->assign(unit->qos != nullptr ? unit->qos : "");
    head->push_back('\0');
    head->append(unit->key != nullptr ? unit->key : "");
    head->push_back('\0');
    // The extra 1 takes in the terminator that snprintf wrote. With QoS "q", key "k" and 5 content
    // bytes the head is q, 0, k, 0, '5', 0: six bytes.
    head->append(lenText, static_cast<size_t>(n) + 1);
}

char *publishImpl(Conn *conn, MsgUnit *msgUnit, QuelvarException *exception) {
    if (!checkArgs(conn, "publish", true, exception)) return nullptr;
    if (!checkUnit(msgUnit, "quelvarPublish", exception)) return nullptr;
    // The field is reset without freeing what it pointed to; the broker's answer is handed back as
    // the return value, not through the unit.
    msgUnit->responseQos = nullptr;
    // The size is tested before anything is encoded, so a message that does not fit costs no
    // buffer and no exchange.
    if (!fitsMessage(conn, QUELVAR_METHOD_PUBLISH, quelvarEncodedUnitSize(msgUnit), exception))
        return nullptr;
    SocketDataHolder holder;
    bool ok;
    if (isDebug(conn)) {  // the encoder's own dump of the unit
        BlobHolder blob = encodeMsgUnit(msgUnit, true);
        if (blob.data == nullptr) {
            setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to encode the message",
                     __FILE__, __LINE__);
            return nullptr;
        }
        ok = sendData(conn, QUELVAR_METHOD_PUBLISH, MSG_TYPE_INVOKE, blob.data, blob.dataLen, &holder,
                      exception, false);
        freeBlobHolderContent(&blob);
    } else {
        // The content is not copied: it goes to the socket from the caller's unit.
        std::string head;
        // Has to come before the content is added to the payload, because it sets contentLen to 0
        // when content is null.
        encodeUnitHead(msgUnit, &head);
        // The head and the caller's content are two separate pieces, so both must stay alive and
        // unchanged until sendPayload returns.
        Payload payload;
        payload.add(head.data(), head.size());
        payload.add(msgUnit->content, msgUnit->contentLen);
        ok = sendPayload(conn, QUELVAR_METHOD_PUBLISH, MSG_TYPE_INVOKE, payload, &holder, exception, false);
    }
    if (!ok) return nullptr;
    return takeText(&holder, exception);
}

// Accepts an array without units, which checkUnitArr lets through when len is 0.
void clearResponseQos(MsgUnitArr *arr) {
    if (arr->msgUnitArr == nullptr) return;
    for (size_t i = 0; i < arr->len; i++) arr->msgUnitArr[i].responseQos = nullptr;
}

// An array of units in one payload; an array without units is an empty payload.
bool encodeArr(Conn *conn, const char *methodName, MsgUnitArr *arr, BlobHolder *blob,
               QuelvarException *exception) {
    // Happens before the size test, so the units' responseQos fields are reset even when the array
    // is then refused.
    clearResponseQos(arr);
    if (!fitsMessage(conn, methodName, quelvarEncodedUnitArrSize(arr), exception)) return false;
    *blob = encodeMsgUnitArr(arr, isDebug(conn));
    // Null data means lack of memory only when there were units to encode; for len 0 it is the
    // valid empty payload. After a true result the caller has to free the blob.
    if (arr->len > 0 && blob->data == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory to encode %lu messages", __FILE__,
                 __LINE__, static_cast<unsigned long>(arr->len));
        return false;
    }
    return true;
}

QosArr *publishArrImpl(Conn *conn, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    if (!checkArgs(conn, "publishArr", true, exception)) return nullptr;
    if (!checkUnitArr(msgUnitArr, "quelvarPublishArr", exception)) return nullptr;
    BlobHolder blob;
    if (!encodeArr(conn, QUELVAR_METHOD_PUBLISH, msgUnitArr, &blob, exception)) return nullptr;
    SocketDataHolder holder;
    bool ok = sendData(conn, QUELVAR_METHOD_PUBLISH, MSG_TYPE_INVOKE, blob.data, blob.dataLen, &holder,
                       exception, false);
    // Freed before the result is tested, so that success and failure both release the encoded
    // units.
    freeBlobHolderContent(&blob);
    if (!ok) return nullptr;
    return takeQosArr(conn, &holder, exception);
}

// There is no return value: a caller learns of a failure only from the exception. The steps match
// publishArrImpl up to the exchange, but no answer is decoded.
void publishOnewayImpl(Conn *conn, MsgUnitArr *msgUnitArr, QuelvarException *exception) {
    if (!checkArgs(conn, "publishOneway", true, exception)) return;
    if (!checkUnitArr(msgUnitArr, "quelvarPublishOneway", exception)) return;
    BlobHolder blob;
    if (!encodeArr(conn, QUELVAR_METHOD_PUBLISH_ONEWAY, msgUnitArr, &blob, exception)) return;
    SocketDataHolder holder;
    // The last argument is false in the other calls here; this is the one place where the
    // connection's UDP setting decides it.
    bool ok = sendData(conn, QUELVAR_METHOD_PUBLISH_ONEWAY, MSG_TYPE_INVOKE, blob.data, blob.dataLen, &holder,
                       exception, conn->useUdpForOneway);
    freeBlobHolderContent(&blob);
    if (ok) freeBlobHolderContent(&holder.blob);
}

// The payload of the key based calls: QoS, 0x00, key, 0x00 (a NULL QoS is the empty text).
bool keyQosCall(Conn *conn, const char *method, const char *fnName, const char *key, const char *qos,
                SocketDataHolder *holder, QuelvarException *exception) {
    // The key is required, while a missing QoS is replaced by the empty text below. This test runs
    // after the public call's own checkArgs, so conn can be used for tracing.
    if (key == nullptr) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC, "[%s:%d] Please provide valid arguments to %s()",
                 __FILE__, __LINE__, fnName);
        CONN_TRACE(conn, "%s", exception->message);
        return false;
    }
    if (qos == nullptr) qos = "";
    size_t qosLen = std::strlen(qos);
    size_t keyLen = std::strlen(key);
    // The 2 counts both terminators. An empty QoS with key "ab" gives 4 bytes: 0, a, b, 0.
    size_t len = qosLen + keyLen + 2;
    char *payload = static_cast<char *>(std::malloc(len));
    if (payload == nullptr) {
        setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "[%s:%d] No memory for %s()", __FILE__, __LINE__,
                 fnName);
        return false;
    }
    // Each copy takes one byte more than the text, bringing its terminator along; the first of
    // these is the separator between QoS and key.
    std::memcpy(payload, qos, qosLen + 1);
    std::memcpy(payload + qosLen + 1, key, keyLen + 1);
    bool ok = sendData(conn, method, MSG_TYPE_INVOKE, payload, len, holder, exception, false);
    // The exchange is over when sendData returns, so the buffer can go whatever the result was.
    std::free(payload);
    return ok;
}

char *subscribeImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "subscribe", true, exception)) return nullptr;
    SocketDataHolder holder;
    if (!keyQosCall(conn, QUELVAR_METHOD_SUBSCRIBE, "quelvarSubscribe", key, qos, &holder, exception))
        return nullptr;
    char *answer = takeText(&holder, exception);
    if (answer != nullptr) CONN_TRACE(conn, "Got response for subscribe(): %s", answer);
    return answer;
}

// Shared by unSubscribe and erase, which differ only in method, names and trace text. traceFmt is
// used as a format with one string argument, so it must contain exactly one %s. The caller runs
// checkArgs first; nothing here repeats it.
QosArr *qosArrCall(Conn *conn, const char *method, const char *fnName, const char *traceFmt, const char *key,
                   const char *qos, QuelvarException *exception) {
    SocketDataHolder holder;
    if (!keyQosCall(conn, method, fnName, key, qos, &holder, exception)) return nullptr;
    QosArr *result = takeQosArr(conn, &holder, exception);
    if (result == nullptr) return nullptr;
    // Testing the level once skips the whole loop when tracing is off. Null entries are shown as
    // empty text, since %s must not receive a null pointer.
    if (CONN_TRACE_ON(conn)) {
        for (size_t i = 0; i < result->len; i++)
            CONN_LOG(conn, QUELVAR_LOG_TRACE, traceFmt,
                     result->qosArr[i] != nullptr ? result->qosArr[i] : "");
    }
    return result;
}

QosArr *unSubscribeImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "unSubscribe", true, exception)) return nullptr;
    return qosArrCall(conn, QUELVAR_METHOD_UNSUBSCRIBE, "quelvarUnSubscribe",
                      "Got response for unSubscribe(): %s", key, qos, exception);
}

QosArr *eraseImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    if (!checkArgs(conn, "erase", true, exception)) return nullptr;
    return qosArrCall(conn, QUELVAR_METHOD_ERASE, "quelvarErase", "Got response for erase(): %s", key, qos,
                      exception);
}

// get makes no connection test of its own: a closed connection is reported by the exchange.
MsgUnitArr *getImpl(Conn *conn, const char *key, const char *qos, QuelvarException *exception) {
    // The false turns off the connection test that the other calls request with true.
    if (!checkArgs(conn, "get", false, exception)) return nullptr;
    SocketDataHolder holder;
    if (!keyQosCall(conn, QUELVAR_METHOD_GET, "quelvarGet", key, qos, &holder, exception)) return nullptr;
    MsgUnitArr *result = takeUnits(conn, &holder, exception);
    if (result == nullptr) return nullptr;
    // The cast makes the size_t count match %u. An array with len 0 is returned like any other
    // result; only a null pointer ends the call early.
    CONN_TRACE(conn, "Returned %u messages for get()", static_cast<unsigned>(result->len));
    return result;
}

}  // namespace qvconn
