// SPDX-License-Identifier: Apache-2.0
// The SOCKET wire format: encoders, the message parser (TCP and UDP), payload parsers and the
// exact-length socket loops. Received bytes are untrusted: every access is bounded by the
// received length, and every exit path releases what it allocated.
#include "socket/quelvarSocket.h"

#include "engine/Channel.h"
#include "wire/FrameCodec.h"
#include "engine/Transport.h"
#include "socket/quelvarSocketInternal.h"
#include "util/Properties.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const kPrefix = "[quelvarSocket]";
constexpr size_t kMaxContentLenText = 55;  // characters kept of a content-length text
constexpr size_t kUnitArrGrowth = 10;

using qvengine::boundedTextLen;
using qvengine::copyField;
using qvengine::formatDecimal;
using qvengine::parseUnsigned;

char *copyBytes(const char *src, size_t len) {
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    if (len > 0) std::memcpy(copy, src, len);
    copy[len] = '\0';
    return copy;
}

void printDump(const char *format, size_t len, const char *raw) {
    qvengine::printMaskedDump(format, raw, len);
}

// The one place where the parser turns a malformed message into the error record.
bool reportMalformed(QuelvarException *exception, const char *errorCode, bool debug, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool reportMalformed(QuelvarException *exception, const char *errorCode, bool debug, const char *fmt, ...) {
    exception->remote = 0;
    strncpy0(exception->errorCode, errorCode, sizeof exception->errorCode);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(exception->message, sizeof exception->message, fmt, ap);
    va_end(ap);
    if (debug) std::printf("%s\n", exception->message);
    return true;
}

// The stop flag is set by another thread (which then shuts the socket down to wake the read).
bool stopRequested(const bool *stopP) {
    return __atomic_load_n(stopP, __ATOMIC_SEQ_CST);
}

ssize_t readnThroughSocket(void * /*userP*/, const int socket, char *ptr, const size_t nbytes,
                           QuelvarNumReadFunc fpNumRead, void *userP2) {
    return readn(socket, ptr, nbytes, fpNumRead, userP2);
}

ssize_t readThroughHolder(const QuelvarReadFromSocketFuncHolder *fpHolder, int socket, char *ptr,
                          size_t nbytes) {
    if (fpHolder == nullptr || fpHolder->readFromSocketFuncP == nullptr) {
        return readnThroughSocket(nullptr, socket, ptr, nbytes, nullptr, nullptr);
    }
    return fpHolder->readFromSocketFuncP(fpHolder->userP, socket, ptr, nbytes, fpHolder->numReadFuncP,
                                         fpHolder->numReadUserP);
}

struct UnitLayout {
    size_t qosLen;
    size_t keyLen;
    size_t lenTextLen;
    char lenText[24];
    size_t size;  // encoded bytes, 0 when the sizes overflow
};

UnitLayout layoutUnit(MsgUnit *unit) {
    UnitLayout layout{};
    if (unit->content == nullptr) unit->contentLen = 0;
    layout.qosLen = unit->qos != nullptr ? std::strlen(unit->qos) : 0;
    layout.keyLen = unit->key != nullptr ? std::strlen(unit->key) : 0;
    layout.lenTextLen = formatDecimal(unit->contentLen, layout.lenText);
    const size_t fixed = layout.qosLen + layout.keyLen + layout.lenTextLen + 3;
    layout.size = unit->contentLen <= SIZE_MAX / 2 - fixed ? fixed + unit->contentLen : 0;
    return layout;
}

char *writeUnit(char *dst, const MsgUnit *unit, const UnitLayout &layout) {
    if (layout.qosLen > 0) std::memcpy(dst, unit->qos, layout.qosLen);
    dst += layout.qosLen;
    *dst++ = '\0';
    if (layout.keyLen > 0) std::memcpy(dst, unit->key, layout.keyLen);
    dst += layout.keyLen;
    *dst++ = '\0';
    std::memcpy(dst, layout.lenText, layout.lenTextLen + 1);
    dst += layout.lenTextLen + 1;
    if (unit->contentLen > 0) std::memcpy(dst, unit->content, unit->contentLen);
    return dst + unit->contentLen;
}

BlobHolder emptyBlob() {
    BlobHolder blob;
    blob.dataLen = 0;
    blob.data = nullptr;
    return blob;
}

// Where the parts of one message unit lie in a payload. Every offset and length stays within the
// payload: texts without a terminator end at the end of the payload. A unit whose content-length
// text is no number, or whose content runs past the payload, is marked malformed: where the next
// unit starts can then not be known.
struct UnitSpan {
    size_t qosPos, qosLen;
    bool hasKey;
    size_t keyPos, keyLen;
    bool hasContent;    // a content-length text was present
    size_t contentPos;  // SIZE_MAX when there is no content-length text
    size_t contentLen;
    const char *malformed;  // why the unit cannot be read, NULL when it can
};

bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Parses the content-length text in place: white space around it is allowed, anything else
// makes it invalid.
bool parseLengthText(const char *text, size_t len, size_t *value) {
    size_t begin = 0;
    while (begin < len && isAsciiSpace(text[begin])) begin++;
    while (len > begin && isAsciiSpace(text[len - 1])) len--;
    if (begin == len || len - begin > kMaxContentLenText) return false;
    char digits[kMaxContentLenText + 1];
    std::memcpy(digits, text + begin, len - begin);
    digits[len - begin] = '\0';
    return parseUnsigned(digits, value);
}

// Describes the unit at pos and returns the position after it (always > pos).
size_t nextUnitSpan(const char *data, size_t dataLen, size_t pos, UnitSpan *span) {
    bool found = false;
    *span = UnitSpan{pos, 0, false, 0, 0, false, SIZE_MAX, 0, nullptr};
    span->qosLen = boundedTextLen(data, pos, dataLen, &found);
    // Each text of a unit ends with its zero byte: a payload that runs out inside one is no unit
    // (read as one, a whole answer without separators would pass for a unit's QoS).
    if (!found) {
        span->malformed = "no zero byte after its QoS";
        return dataLen;
    }
    pos += span->qosLen + 1;
    if (pos < dataLen) {
        if (data[pos] != '\0') {
            span->hasKey = true;
            span->keyPos = pos;
            span->keyLen = boundedTextLen(data, pos, dataLen, &found);
            if (!found) {
                span->malformed = "no zero byte after its key";
                return dataLen;
            }
            pos += span->keyLen + 1;
        } else {
            pos += 1;
        }
    }
    if (pos < dataLen) {
        const size_t textLen = boundedTextLen(data, pos, dataLen, &found);
        size_t contentLen = 0;
        const size_t textPos = pos;
        pos += textLen + 1;
        const size_t contentPos = pos < dataLen ? pos : dataLen;
        if (!parseLengthText(data + textPos, textLen, &contentLen)) {
            span->malformed = "an invalid content length";
            return dataLen;
        }
        if (contentLen > dataLen - contentPos) {
            span->malformed = "a content length running past the end of the payload";
            return dataLen;
        }
        span->hasContent = true;
        span->contentPos = contentPos;
        span->contentLen = contentLen;
        pos = contentPos + contentLen;
    }
    return pos;
}
}  // namespace

extern "C" {

void closeSocket(int fd) {
    if (fd >= 0) close(fd);
}

ssize_t writen(const int fd, const char *ptr, const size_t nbytes) {
    if (ptr == nullptr && nbytes > 0) return -1;
    if (nbytes > 0 && qvengine::Channel::findSecured(fd) != nullptr) {
        struct iovec iov;
        iov.iov_base = const_cast<char *>(ptr);
        iov.iov_len = nbytes;
        return qvengine::writeAll(fd, &iov, 1);
    }
    size_t left = nbytes;
    const char *p = ptr;
    while (left > 0) {
        // MSG_NOSIGNAL: a closed peer must give -1/EPIPE, never kill the application with SIGPIPE.
        const ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // a signal must not cut a message in half
        if (n <= 0) return n;
        left -= static_cast<size_t>(n);
        p += n;
    }
    return static_cast<ssize_t>(nbytes);
}

ssize_t readn(const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead, void *userP) {
    if (ptr == nullptr) return 0;
    const bool report = fpNumRead != nullptr && nbytes > 10;
    if (report) fpNumRead(userP, 0, nbytes);
    size_t total = 0;
    while (total < nbytes) {
        const ssize_t n = qvengine::receive(fd, ptr + total, nbytes - total);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        if (report) fpNumRead(userP, total, nbytes);
    }
    return static_cast<ssize_t>(total);
}

bool qvl_isOneway(QUELVAR_MSG_TYPE msgType, const char *methodName) {
    if (msgType == MSG_TYPE_RESPONSE || msgType == MSG_TYPE_EXCEPTION) return true;
    if (methodName == nullptr) return false;
    return std::strcmp(methodName, QUELVAR_METHOD_PUBLISH_ONEWAY) == 0;
}

BlobHolder encodeMsgUnit(MsgUnit *msgUnit, bool debug) {
    if (msgUnit == nullptr) {
        if (debug) std::printf("%s ERROR Invalid msgUnit=NULL in encodeMsgUnit()\n", kPrefix);
        return emptyBlob();
    }
    const UnitLayout layout = layoutUnit(msgUnit);
    if (layout.size == 0) return emptyBlob();
    BlobHolder blob = emptyBlob();
    blob.data = static_cast<char *>(std::malloc(layout.size + 1));
    if (blob.data == nullptr) return blob;
    writeUnit(blob.data, msgUnit, layout);
    blob.data[layout.size] = '\0';
    blob.dataLen = layout.size;
    return blob;
}

BlobHolder encodeMsgUnitArr(MsgUnitArr *msgUnitArr, bool debug) {
    if (msgUnitArr == nullptr) {
        if (debug) std::printf("%s ERROR Invalid msgUnitArr=NULL in encodeMsgUnitArr()\n", kPrefix);
        return emptyBlob();
    }
    if (msgUnitArr->len == 0 || msgUnitArr->msgUnitArr == nullptr) return emptyBlob();

    size_t total = 0;
    for (size_t i = 0; i < msgUnitArr->len; i++) {
        const size_t size = layoutUnit(&msgUnitArr->msgUnitArr[i]).size;
        if (size == 0 || total > SIZE_MAX / 2 - size) return emptyBlob();
        total += size;
    }
    BlobHolder blob = emptyBlob();
    blob.data = static_cast<char *>(std::malloc(total + 1));
    if (blob.data == nullptr) return blob;
    char *dst = blob.data;
    for (size_t i = 0; i < msgUnitArr->len; i++) {
        MsgUnit *unit = &msgUnitArr->msgUnitArr[i];
        dst = writeUnit(dst, unit, layoutUnit(unit));
    }
    blob.data[total] = '\0';
    blob.dataLen = total;
    return blob;
}

char *encodeSocketMessage(QUELVAR_MSG_TYPE msgType, const char *requestId, const char *methodName,
                          const char *secretSessionId, const char *data, size_t dataLen, bool debug,
                          size_t *rawMsgLen) {
    if (rawMsgLen != nullptr) *rawMsgLen = 0;
    if (data == nullptr) dataLen = 0;
    if (requestId == nullptr) {
        std::printf("*** assert: quelvarSocket requestId is NULL!\n");
        requestId = "";
    }
    if (methodName == nullptr) {
        std::printf("*** assert: quelvarSocket methodName is NULL!\n");
        methodName = "";
    }
    if (secretSessionId == nullptr) {
        std::printf("*** assert: quelvarSocket secretSessionId is NULL!\n");
        secretSessionId = "";
    }
    const size_t requestIdLen = std::strlen(requestId);
    const size_t methodLen = std::strlen(methodName);
    const size_t sessionLen = std::strlen(secretSessionId);
    char lenText[24];
    const size_t lenTextLen = formatDecimal(dataLen, lenText);
    const size_t headerLen =
        MSG_HEADER_FIXED_LEN + requestIdLen + 1 + methodLen + 1 + sessionLen + 1 + lenTextLen + 1;
    // A message the receiver would refuse for its length must not go out: it would desynchronise
    // the stream.
    if (dataLen > QUELVAR_MAX_MSG_LEN || headerLen + dataLen > QUELVAR_MAX_MSG_LEN) return nullptr;
    const size_t total = headerLen + dataLen;

    char *raw = static_cast<char *>(std::malloc(total + 1));
    if (raw == nullptr) return nullptr;
    char digits[24];
    const size_t digitsLen = formatDecimal(total, digits);
    std::memset(raw, ' ', MSG_LEN_FIELD_LEN - digitsLen);
    std::memcpy(raw + MSG_LEN_FIELD_LEN - digitsLen, digits, digitsLen);
    raw[MSG_POS_CHECKSUM] = '\0';
    raw[MSG_POS_COMPRESS] = '\0';
    raw[MSG_POS_TYPE] = static_cast<char>(msgType);
    raw[MSG_POS_RESERVED1] = '\0';
    raw[MSG_POS_RESERVED2] = '\0';
    raw[MSG_POS_VERSION] = QUELVAR_SOCKET_VERSION;
    char *p = raw + MSG_HEADER_FIXED_LEN;
    std::memcpy(p, requestId, requestIdLen + 1);
    p += requestIdLen + 1;
    std::memcpy(p, methodName, methodLen + 1);
    p += methodLen + 1;
    std::memcpy(p, secretSessionId, sessionLen + 1);
    p += sessionLen + 1;
    std::memcpy(p, lenText, lenTextLen + 1);
    p += lenTextLen + 1;
    if (dataLen > 0) std::memcpy(p, data, dataLen);
    raw[total] = '\0';

    if (debug) printDump("[quelvarSocket] Sending now %lu bytes -> '%s'\n", total, raw);
    if (rawMsgLen != nullptr) *rawMsgLen = total;
    return raw;
}

}  // extern "C"

namespace {

// Room for the first part of a body: a message of at most this size is read with one call.
// Beyond it the buffer grows with the bytes that have arrived (doubling), so a peer's announced
// length alone never makes this side allocate more than twice what it has really sent.
constexpr size_t kFirstBodyChunk = 64 * 1024;

enum class ParseEnd { Message, Ended, Lost, Dropped };

// The result of parseSocketData for each outcome; Lost and Dropped carry the error already filled.
bool resultOf(ParseEnd end) {
    return end == ParseEnd::Message || end == ParseEnd::Dropped;
}

// Reads the body of a TCP message of msgLen bytes (the 10 length bytes are already in lenBytes)
// into a buffer that grows as the bytes arrive. Returns the buffer (msgLen + 1 bytes, malloc) or
// NULL with *end telling why: Ended (end of stream or stop before any body byte), Lost (the
// stream ended inside the body, or no memory; the exception says which).
char *readBody(int socket, const QuelvarReadFromSocketFuncHolder *fpHolder, const char *lenBytes,
               size_t msgLen, const bool *stopP, QuelvarException *exception, bool debug, ParseEnd *end) {
    size_t capacity = msgLen + 1;
    if (capacity > MSG_LEN_FIELD_LEN + kFirstBodyChunk) capacity = MSG_LEN_FIELD_LEN + kFirstBodyChunk;
    char *msg = static_cast<char *>(std::malloc(capacity));
    if (msg == nullptr) {
        *end = ParseEnd::Lost;
        reportMalformed(exception, QUELVAR_ERR_OUT_OF_MEMORY, debug,
                        "%s ERROR No memory to read a message of %lu bytes", kPrefix,
                        static_cast<unsigned long>(msgLen));
        return nullptr;
    }
    std::memcpy(msg, lenBytes, MSG_LEN_FIELD_LEN);
    size_t have = MSG_LEN_FIELD_LEN;
    while (have < msgLen) {
        if (have == capacity - 1) {  // full: grow by what has arrived, up to the announced size
            const size_t grown = capacity - 1 < (msgLen + 1) / 2 ? capacity * 2 : msgLen + 1;
            char *bigger = static_cast<char *>(std::realloc(msg, grown));
            if (bigger == nullptr) {
                std::free(msg);
                *end = ParseEnd::Lost;
                reportMalformed(exception, QUELVAR_ERR_OUT_OF_MEMORY, debug,
                                "%s ERROR No memory to read a message of %lu bytes", kPrefix,
                                static_cast<unsigned long>(msgLen));
                return nullptr;
            }
            msg = bigger;
            capacity = grown;
        }
        const size_t want = capacity - 1 - have;
        const ssize_t n = readThroughHolder(fpHolder, socket, msg + have, want);
        if (stopRequested(stopP) || (n <= 0 && have == MSG_LEN_FIELD_LEN)) {
            std::free(msg);
            *end = ParseEnd::Ended;
            return nullptr;
        }
        if (n > 0) have += static_cast<size_t>(n);
        if (n <= 0 || static_cast<size_t>(n) < want) {
            std::free(msg);
            *end = ParseEnd::Lost;
            reportMalformed(exception, QUELVAR_ERR_RESPONSE, debug,
                            "%s ERROR Received numRead=%ld message bytes but expected %lu", kPrefix,
                            static_cast<long>(have - MSG_LEN_FIELD_LEN),
                            static_cast<unsigned long>(msgLen - MSG_LEN_FIELD_LEN));
            return nullptr;
        }
    }
    msg[msgLen] = '\0';
    return msg;
}

// Checks one complete message (msgLen bytes in msg) and fills the holder. The payload moves to the
// front of the message buffer, which becomes the blob: one buffer per message instead of two.
// Takes msg over in every case.
ParseEnd takeMessage(char *msg, size_t msgLen, SocketDataHolder *holder, QuelvarException *exception,
                     bool debug) {
    size_t pos = 0;
    bool inStep = false;
    if (!qvengine::decodeMessage(msg, msgLen, holder, &pos, exception, debug, &inStep)) {
        std::free(msg);
        return inStep ? ParseEnd::Dropped : ParseEnd::Lost;
    }
    const size_t payloadLen = msgLen - pos;
    if (payloadLen == 0) {
        std::free(msg);
        return ParseEnd::Message;
    }
    std::memmove(msg, msg + pos, payloadLen);
    msg[payloadLen] = '\0';
    char *shrunk = static_cast<char *>(std::realloc(msg, payloadLen + 1));
    holder->blob.data = shrunk != nullptr ? shrunk : msg;
    holder->blob.dataLen = payloadLen;
    return ParseEnd::Message;
}

// Checks the 10 length bytes; 0 when they are no valid length (the exception is then filled).
size_t takeLength(const char *lenBytes, size_t maxMsgLen, QuelvarException *exception, bool debug) {
    size_t msgLen = 0;
    return qvengine::decodeLengthField(lenBytes, maxMsgLen, &msgLen, exception, debug) ? msgLen : 0;
}

ParseEnd parseTcp(int socket, const QuelvarReadFromSocketFuncHolder *fpHolder, SocketDataHolder *holder,
                  QuelvarException *exception, const bool *stopP, size_t maxMsgLen, bool debug) {
    char lenBytes[MSG_LEN_FIELD_LEN];
    const ssize_t numRead = readThroughHolder(fpHolder, socket, lenBytes, MSG_LEN_FIELD_LEN);
    if (numRead <= 0 || stopRequested(stopP)) return ParseEnd::Ended;
    if (numRead < MSG_LEN_FIELD_LEN) {
        reportMalformed(exception, QUELVAR_ERR_CONNECT, debug,
                        "%s ERROR Received numRead=%ld header bytes but expected %d", kPrefix,
                        static_cast<long>(numRead), MSG_LEN_FIELD_LEN);
        return ParseEnd::Lost;
    }
    const size_t msgLen = takeLength(lenBytes, maxMsgLen, exception, debug);
    if (msgLen == 0) return ParseEnd::Lost;
    holder->msgLen = msgLen;
    ParseEnd end = ParseEnd::Ended;
    char *msg = readBody(socket, fpHolder, lenBytes, msgLen, stopP, exception, debug, &end);
    if (msg == nullptr) {
        holder->msgLen = 0;
        return end;
    }
    return takeMessage(msg, msgLen, holder, exception, debug);
}

// A datagram is the whole message: a malformed one is dropped, the socket stays usable.
ParseEnd parseUdp(int socket, SocketDataHolder *holder, QuelvarException *exception, const bool *stopP,
                  size_t maxMsgLen, bool debug) {
    // One byte more than the largest message, so that an oversized datagram is recognised.
    char *msg = static_cast<char *>(std::malloc(QUELVAR_MAX_UDP_MSG_LEN + 2));
    if (msg == nullptr) {
        reportMalformed(exception, QUELVAR_ERR_OUT_OF_MEMORY, debug, "%s ERROR No memory for a datagram",
                        kPrefix);
        return ParseEnd::Dropped;
    }
    ssize_t numRead;
    do {
        numRead = recv(socket, msg, QUELVAR_MAX_UDP_MSG_LEN + 1, 0);
    } while (numRead < 0 && errno == EINTR && !stopRequested(stopP));
    if (numRead <= 0 || stopRequested(stopP)) {
        std::free(msg);
        return ParseEnd::Ended;
    }
    if (numRead < MSG_LEN_FIELD_LEN) {
        std::free(msg);
        reportMalformed(exception, QUELVAR_ERR_CONNECT, debug,
                        "%s ERROR Received numRead=%ld header bytes but expected %d", kPrefix,
                        static_cast<long>(numRead), MSG_LEN_FIELD_LEN);
        return ParseEnd::Dropped;
    }
    const size_t msgLen = takeLength(msg, maxMsgLen, exception, debug);
    if (msgLen == 0) {
        std::free(msg);
        return ParseEnd::Dropped;
    }
    holder->msgLen = msgLen;
    const size_t bodyRead = static_cast<size_t>(numRead) - MSG_LEN_FIELD_LEN;
    if (bodyRead != msgLen - MSG_LEN_FIELD_LEN) {
        std::free(msg);
        holder->msgLen = 0;
        reportMalformed(exception, QUELVAR_ERR_RESPONSE, debug,
                        "%s ERROR Received numRead=%ld message bytes but expected %lu", kPrefix,
                        static_cast<long>(bodyRead), static_cast<unsigned long>(msgLen - MSG_LEN_FIELD_LEN));
        return ParseEnd::Dropped;
    }
    msg[msgLen] = '\0';
    const ParseEnd end = takeMessage(msg, msgLen, holder, exception, debug);
    return end == ParseEnd::Lost ? ParseEnd::Dropped : end;
}

}  // namespace

extern "C" {

bool quelvarParseSocketData(int quelvarSocket, const QuelvarReadFromSocketFuncHolder *fpHolder,
                            SocketDataHolder *socketDataHolder, QuelvarException *exception, bool *stopP,
                            bool udp, bool debug, size_t maxMsgLen) {
    if (socketDataHolder == nullptr || exception == nullptr) return false;
    std::memset(socketDataHolder, 0, sizeof *socketDataHolder);
    initializeQuelvarException(exception);
    bool noStop = false;
    if (stopP == nullptr) stopP = &noStop;
    if (maxMsgLen > QUELVAR_MAX_MSG_LEN) maxMsgLen = QUELVAR_MAX_MSG_LEN;
    if (debug) std::printf("%s Blocking now for %s callback messages ...\n", kPrefix, udp ? "udp" : "tcp");
    const ParseEnd end =
        udp ? parseUdp(quelvarSocket, socketDataHolder, exception, stopP, maxMsgLen, debug)
            : parseTcp(quelvarSocket, fpHolder, socketDataHolder, exception, stopP, maxMsgLen, debug);
    if (end == ParseEnd::Ended) initializeQuelvarException(exception);
    return resultOf(end);
}

bool parseSocketData(int quelvarSocket, const QuelvarReadFromSocketFuncHolder *fpHolder,
                     SocketDataHolder *socketDataHolder, QuelvarException *exception, bool *stopP, bool udp,
                     bool debug) {
    return quelvarParseSocketData(quelvarSocket, fpHolder, socketDataHolder, exception, stopP, udp, debug,
                                  QUELVAR_MAX_MSG_LEN);
}

void convertToQuelvarException(const QuelvarBlob *blob, QuelvarException *exception, bool debug) {
    if (exception == nullptr) return;
    initializeQuelvarException(exception);
    exception->remote = 1;
    const char *data = blob != nullptr ? blob->data : nullptr;
    const size_t len = data != nullptr ? blob->dataLen : 0;
    bool found = false;
    const size_t codeLen = boundedTextLen(data, 0, len, &found);
    copyField(exception->errorCode, sizeof exception->errorCode, data != nullptr ? data : "", codeLen);
    const size_t msgPos = codeLen + 1;
    if (found && msgPos < len) {
        // The message ends at its terminator or at the end of the payload, cut to the field.
        const size_t msgLen = boundedTextLen(data, msgPos, len, &found);
        copyField(exception->message, sizeof exception->message, data + msgPos, msgLen);
        trim(exception->message);
    }
    if (exception->errorCode[0] == '\0') {
        // An error answer must never read as success, even when the broker sent no code.
        strncpy0(exception->errorCode, QUELVAR_ERR_RESPONSE, sizeof exception->errorCode);
        if (exception->message[0] == '\0') {
            std::snprintf(exception->message, sizeof exception->message,
                          "%s ERROR Received an exception without error code", kPrefix);
        }
    }
    if (debug) std::printf("%s Converted to QuelvarException\n", kPrefix);
}

void encodeQuelvarException(QuelvarBlob *blob, const QuelvarException *exception, bool debug) {
    if (blob == nullptr || exception == nullptr) return;
    MsgUnit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.qos = exception->errorCode;
    unit.key = exception->message;
    const BlobHolder encoded = encodeMsgUnit(&unit, false);
    blob->data = encoded.data;
    blob->dataLen = encoded.dataLen;
    if (debug) std::printf("%s Converted QuelvarException to SOCKET blob\n", kPrefix);
}

MsgUnitArr *quelvarParseMsgUnitArr(size_t dataLen, const char *data, QuelvarException *exception) {
    MsgUnitArr *arr = static_cast<MsgUnitArr *>(std::calloc(1, sizeof(MsgUnitArr)));
    if (arr == nullptr) {
        if (exception != nullptr)
            reportMalformed(exception, QUELVAR_ERR_OUT_OF_MEMORY, false, "%s ERROR No memory for the payload",
                            kPrefix);
        return nullptr;
    }
    if (data == nullptr || dataLen == 0) return arr;

    size_t capacity = 0;
    bool ok = true;
    UnitSpan span;
    for (size_t pos = 0; ok && pos < dataLen;) {
        if (arr->len == capacity) {
            const size_t newCapacity = capacity == 0 ? kUnitArrGrowth : capacity * 2;
            MsgUnit *grown =
                static_cast<MsgUnit *>(std::realloc(arr->msgUnitArr, newCapacity * sizeof(MsgUnit)));
            if (grown == nullptr) {
                ok = false;
                break;
            }
            arr->msgUnitArr = grown;
            capacity = newCapacity;
        }
        pos = nextUnitSpan(data, dataLen, pos, &span);
        if (span.malformed != nullptr) {
            // A cut content is never handed on as if it were the message.
            if (exception != nullptr)
                reportMalformed(exception, QUELVAR_ERR_RESPONSE, false,
                                "%s ERROR Received a payload of %lu bytes whose message unit %lu has %s",
                                kPrefix, static_cast<unsigned long>(dataLen),
                                static_cast<unsigned long>(arr->len + 1), span.malformed);
            freeMsgUnitArr(arr);
            return nullptr;
        }
        MsgUnit *unit = &arr->msgUnitArr[arr->len++];
        std::memset(unit, 0, sizeof *unit);
        unit->qos = copyBytes(data + span.qosPos, span.qosLen);
        if (span.hasKey) unit->key = copyBytes(data + span.keyPos, span.keyLen);
        if (span.hasContent) {
            unit->content = copyBytes(data + span.contentPos, span.contentLen);
            unit->contentLen = unit->content != nullptr ? span.contentLen : 0;
        }
        ok = unit->qos != nullptr && (!span.hasKey || unit->key != nullptr) &&
             (!span.hasContent || unit->content != nullptr);
    }
    if (!ok) {
        freeMsgUnitArr(arr);
        if (exception != nullptr)
            reportMalformed(exception, QUELVAR_ERR_OUT_OF_MEMORY, false, "%s ERROR No memory for the payload",
                            kPrefix);
        return nullptr;
    }
    if (arr->len < capacity) {
        MsgUnit *shrunk = static_cast<MsgUnit *>(std::realloc(arr->msgUnitArr, arr->len * sizeof(MsgUnit)));
        if (shrunk != nullptr) arr->msgUnitArr = shrunk;
    }
    return arr;
}

QosArr *quelvarParseQosArr(size_t dataLen, const char *data, QuelvarException *exception) {
    MsgUnitArr *units = quelvarParseMsgUnitArr(dataLen, data, exception);
    if (units == nullptr) return nullptr;
    QosArr *qosArr = static_cast<QosArr *>(std::calloc(1, sizeof(QosArr)));
    if (qosArr != nullptr && units->len > 0) {
        qosArr->qosArr = static_cast<const char **>(std::malloc(units->len * sizeof(const char *)));
        if (qosArr->qosArr == nullptr) {
            std::free(qosArr);
            qosArr = nullptr;
        } else {
            for (size_t i = 0; i < units->len; i++) {
                // The QoS texts move over; key and content are dropped with the units.
                qosArr->qosArr[i] = units->msgUnitArr[i].qos;
                units->msgUnitArr[i].qos = nullptr;
            }
            qosArr->len = units->len;
        }
    }
    freeMsgUnitArr(units);
    if (qosArr == nullptr && exception != nullptr)
        reportMalformed(exception, QUELVAR_ERR_OUT_OF_MEMORY, false, "%s ERROR No memory for the payload",
                        kPrefix);
    return qosArr;
}

namespace {
const char *shownAsLength(const char *text, QuelvarShownText *out) {
    std::snprintf(out->text, sizeof out->text, "(%lu bytes)",
                  static_cast<unsigned long>(text != nullptr ? std::strlen(text) : 0));
    return out->text;
}
}  // namespace

const char *quelvarShownRequestId(const char *requestId, QuelvarShownText *out) {
    const size_t len = requestId != nullptr ? std::strlen(requestId) : 0;
    bool digits = len > 0 && len <= 10;
    for (size_t i = 0; digits && i < len; i++) digits = requestId[i] >= '0' && requestId[i] <= '9';
    if (!digits) return shownAsLength(requestId, out);
    std::memcpy(out->text, requestId, len + 1);
    return out->text;
}

const char *quelvarShownMethodName(const char *methodName, QuelvarShownText *out) {
    static const char *const known[] = {
        QUELVAR_METHOD_CONNECT,     QUELVAR_METHOD_DISCONNECT,     QUELVAR_METHOD_PING,
        QUELVAR_METHOD_PUBLISH,     QUELVAR_METHOD_PUBLISH_ONEWAY, QUELVAR_METHOD_SUBSCRIBE,
        QUELVAR_METHOD_UNSUBSCRIBE, QUELVAR_METHOD_ERASE,          QUELVAR_METHOD_GET,
        QUELVAR_METHOD_UPDATE,      QUELVAR_METHOD_UPDATE_ONEWAY};
    if (methodName != nullptr) {
        for (const char *name : known) {
            if (std::strcmp(name, methodName) == 0) {
                strncpy0(out->text, name, sizeof out->text);
                return out->text;
            }
        }
    }
    return shownAsLength(methodName, out);
}

namespace {
size_t addSaturated(size_t a, size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}
size_t digitsOf(size_t value) {
    char text[24];
    return formatDecimal(value, text);
}
}  // namespace

size_t quelvarEncodedUnitSize(const MsgUnit *unit) {
    if (unit == nullptr) return 0;
    const size_t contentLen = unit->content != nullptr ? unit->contentLen : 0;
    size_t size = addSaturated(unit->qos != nullptr ? std::strlen(unit->qos) : 0,
                               unit->key != nullptr ? std::strlen(unit->key) : 0);
    size = addSaturated(size, digitsOf(contentLen) + 3);
    return addSaturated(size, contentLen);
}

size_t quelvarEncodedUnitArrSize(const MsgUnitArr *arr) {
    if (arr == nullptr || arr->msgUnitArr == nullptr) return 0;
    size_t size = 0;
    for (size_t i = 0; i < arr->len; i++)
        size = addSaturated(size, quelvarEncodedUnitSize(&arr->msgUnitArr[i]));
    return size;
}

size_t quelvarEncodedMessageSize(const char *methodName, const char *secretSessionId, size_t payloadLen) {
    size_t size = MSG_HEADER_FIXED_LEN + 10 + 1 + 1 + 1 + 1;  // request id, the four terminators
    size += methodName != nullptr ? std::strlen(methodName) : 0;
    size += secretSessionId != nullptr ? std::strlen(secretSessionId) : 0;
    size += digitsOf(payloadLen);
    return addSaturated(size, payloadLen);
}

size_t quelvarMaxMessageSize(Properties *props) {
    if (props == nullptr) return QUELVAR_MAX_MSG_LEN;
    const int64_t shortValue =
        props->getInt64(props, QUELVAR_MAX_MESSAGE_SIZE_SHORT_KEY, static_cast<int64_t>(QUELVAR_MAX_MSG_LEN));
    const int64_t value = props->getInt64(props, QUELVAR_MAX_MESSAGE_SIZE_KEY, shortValue);
    if (value <= MSG_LEN_FIELD_LEN || value > static_cast<int64_t>(QUELVAR_MAX_MSG_LEN))
        return QUELVAR_MAX_MSG_LEN;
    return static_cast<size_t>(value);
}

MsgUnitArr *parseMsgUnitArr(size_t dataLen, char *data) {
    return quelvarParseMsgUnitArr(dataLen, data, nullptr);
}

QosArr *parseQosArr(size_t dataLen, char *data) {
    return quelvarParseQosArr(dataLen, data, nullptr);
}

}  // extern "C"
