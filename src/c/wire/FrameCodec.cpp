// SPDX-License-Identifier: Apache-2.0
#include "wire/FrameCodec.h"

#include "engine/Diagnostics.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qvengine {

void copyField(char *field, size_t fieldSize, const char *text, size_t textLen) {
    const size_t n = textLen < fieldSize - 1 ? textLen : fieldSize - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

size_t formatDecimal(size_t value, char *out) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return n;
}

// Strict unsigned decimal: digits only (after the caller's trimming), no overflow.
bool parseUnsigned(const char *text, size_t *value) {
    if (text == nullptr || *text == '\0') return false;
    size_t result = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const size_t digit = static_cast<size_t>(*p - '0');
        if (result > (SIZE_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// Length of the text at data[pos..end); found tells whether it ends in a terminator before end.
size_t boundedTextLen(const char *data, size_t pos, size_t end, bool *found) {
    if (pos >= end) {
        *found = false;
        return 0;
    }
    const void *zero = std::memchr(data + pos, 0, end - pos);
    *found = zero != nullptr;
    return zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - (data + pos)) : end - pos;
}

namespace {

const char *const kPrefix = "[quelvarSocket]";
constexpr size_t kMaxLenText = 55;  // characters kept of the uncompressed-length text

bool malformed(QuelvarException *exception, const char *errorCode, bool debug, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool malformed(QuelvarException *exception, const char *errorCode, bool debug, const char *fmt, ...) {
    // A caller that only asks whether the bytes are good passes no record: nothing is formatted.
    if (exception == nullptr) return false;
    va_list ap;
    va_start(ap, fmt);
    setErrorV(exception, errorCode, fmt, ap);
    va_end(ap);
    if (debug) std::printf("%s\n", exception->message);
    return false;
}

}  // namespace

char *maskedDump(const char *raw, size_t len) {
    char *dump = toReadableDump(const_cast<char *>(raw), len);
    if (dump == nullptr) return nullptr;
    size_t maskFrom = len;
    size_t maskTo = len;
    size_t pos = MSG_HEADER_FIXED_LEN;
    bool found = false;
    const size_t requestIdLen = boundedTextLen(raw, pos, len, &found);
    if (!found) {
        maskFrom = pos < len ? pos : len;
    } else {
        pos += requestIdLen + 1;
        const size_t methodPos = pos;
        const size_t methodLen = boundedTextLen(raw, pos, len, &found);
        if (!found) {
            maskFrom = pos < len ? pos : len;
        } else {
            const bool isConnect = methodLen == std::strlen(QUELVAR_METHOD_CONNECT) &&
                                   std::memcmp(raw + methodPos, QUELVAR_METHOD_CONNECT, methodLen) == 0;
            pos += methodLen + 1;
            const size_t sessionLen = boundedTextLen(raw, pos, len, &found);
            maskFrom = pos < len ? pos : len;
            maskTo = found ? pos + sessionLen : len;
            if (found) {
                for (size_t i = maskFrom; i < maskTo; i++) dump[i] = '*';
                pos += sessionLen + 1;
                const size_t payloadLenLen = boundedTextLen(raw, pos, len, &found);
                if (isConnect) {
                    maskFrom = found ? pos + payloadLenLen + 1 : pos;
                    maskTo = len;
                } else {
                    maskFrom = maskTo = len;
                }
            }
        }
    }
    for (size_t i = maskFrom; i < maskTo && i < len; i++) dump[i] = '*';
    return dump;
}

void printMaskedDump(const char *format, const char *raw, size_t len, const SecretMask *secrets) {
    char *dump = maskedDump(raw, len);
    if (secrets != nullptr && dump != nullptr) {
        try {
            std::printf(format, static_cast<unsigned long>(len), secrets->apply(dump).c_str());
        } catch (...) {
            // No memory for the masked copy: nothing is printed rather than the secrets.
        }
    } else {
        std::printf(format, static_cast<unsigned long>(len), dump != nullptr ? dump : "");
    }
    std::free(dump);
}

bool encodeFrameHeader(QUELVAR_MSG_TYPE type, const char *requestId, const char *methodName,
                       const char *secretSessionId, size_t payloadLen, std::string *out) {
    const size_t requestIdLen = std::strlen(requestId);
    const size_t methodLen = std::strlen(methodName);
    const size_t sessionLen = std::strlen(secretSessionId);
    char lenText[24];
    const size_t lenTextLen = formatDecimal(payloadLen, lenText);
    const size_t headerLen =
        MSG_HEADER_FIXED_LEN + requestIdLen + 1 + methodLen + 1 + sessionLen + 1 + lenTextLen + 1;
    if (payloadLen > QUELVAR_MAX_MSG_LEN || headerLen + payloadLen > QUELVAR_MAX_MSG_LEN) return false;
    char digits[24];
    const size_t digitsLen = formatDecimal(headerLen + payloadLen, digits);
    out->assign(MSG_LEN_FIELD_LEN - digitsLen, ' ');
    out->append(digits, digitsLen);
    const char flags[MSG_FLAG_FIELD_LEN] = {'\0', '\0', static_cast<char>(type),
                                            '\0', '\0', QUELVAR_SOCKET_VERSION};
    out->append(flags, sizeof flags);
    out->append(requestId, requestIdLen + 1);
    out->append(methodName, methodLen + 1);
    out->append(secretSessionId, sessionLen + 1);
    out->append(lenText, lenTextLen + 1);
    return true;
}

bool decodeLengthField(const char *field, size_t maxLen, size_t *msgLen, QuelvarException *exception,
                       bool debug) {
    const long headerRead = MSG_LEN_FIELD_LEN;
    if (maxLen > QUELVAR_MAX_MSG_LEN) maxLen = QUELVAR_MAX_MSG_LEN;
    char lenText[MSG_LEN_FIELD_LEN + 1];
    std::memcpy(lenText, field, MSG_LEN_FIELD_LEN);
    lenText[MSG_LEN_FIELD_LEN] = '\0';
    trim(lenText);
    size_t len = 0;
    if (!parseUnsigned(lenText, &len)) {
        return malformed(exception, QUELVAR_ERR_CONNECT, debug,
                         "%s ERROR Received numRead=%ld header bytes with invalid message length", kPrefix,
                         headerRead);
    }
    if (len <= MSG_LEN_FIELD_LEN || len > maxLen) {
        return malformed(exception, QUELVAR_ERR_CONNECT, debug,
                         "%s ERROR Received numRead=%ld header bytes with a message length outside %d..%lu",
                         kPrefix, headerRead, MSG_LEN_FIELD_LEN + 1, static_cast<unsigned long>(maxLen));
    }
    if (debug)
        std::printf("%s Receiving message of size %lu ...\n", kPrefix, static_cast<unsigned long>(len));
    *msgLen = len;
    return true;
}

bool decodeMessage(const char *msg, size_t msgLen, SocketDataHolder *holder, size_t *payloadPos,
                   QuelvarException *exception, bool debug, bool *inStep, const SecretMask *dumpSecrets) {
    bool ignored = false;
    if (inStep == nullptr) inStep = &ignored;
    *inStep = false;
    holder->msgLen = msgLen;
    if (msgLen < MSG_HEADER_FIXED_LEN) {
        return malformed(exception, QUELVAR_ERR_RESPONSE, debug,
                         "%s ERROR Received message of %lu bytes, shorter than its %d byte header", kPrefix,
                         static_cast<unsigned long>(msgLen), MSG_HEADER_FIXED_LEN);
    }

    // Four header texts, each of which must end within the message: one that runs past its end
    // means the length field was wrong.
    struct Field {
        char *dst;
        size_t size;
    };
    char payloadLenText[kMaxLenText + 1];
    const Field fields[4] = {{holder->requestId, sizeof holder->requestId},
                             {holder->methodName, sizeof holder->methodName},
                             {holder->secretSessionId, sizeof holder->secretSessionId},
                             {payloadLenText, sizeof payloadLenText}};
    size_t pos = MSG_HEADER_FIXED_LEN;
    size_t payloadLenTextLen = 0;
    bool terminated = true;
    for (const Field &field : fields) {
        const size_t textLen = boundedTextLen(msg, pos, msgLen, &terminated);
        if (!terminated) break;
        copyField(field.dst, field.size, msg + pos, textLen);
        payloadLenTextLen = textLen;
        pos += textLen + 1;
    }
    // The payload length text states the payload's size (empty: not stated). A text that is no
    // number, or a number other than the bytes that follow, means the frame is not what its
    // length field says.
    const size_t payloadLen = terminated ? msgLen - pos : 0;
    size_t stated = 0;
    bool statesPayload = true;
    if (terminated) {
        trim(payloadLenText);
        statesPayload =
            payloadLenTextLen < sizeof payloadLenText &&
            (payloadLenText[0] == '\0' || (parseUnsigned(payloadLenText, &stated) && stated == payloadLen));
    }
    if (!terminated || !statesPayload) {
        holder->requestId[0] = '\0';
        holder->methodName[0] = '\0';
        holder->secretSessionId[0] = '\0';
        if (!terminated) {
            return malformed(exception, QUELVAR_ERR_RESPONSE, debug,
                             "%s ERROR Received message of %lu bytes whose header texts are not terminated",
                             kPrefix, static_cast<unsigned long>(msgLen));
        }
        return malformed(exception, QUELVAR_ERR_RESPONSE, debug,
                         "%s ERROR Received message whose payload length text does not state its %lu payload "
                         "bytes",
                         kPrefix, static_cast<unsigned long>(payloadLen));
    }
    holder->dataLenUncompressed = stated;

    // The frame is in step; a type or version this side does not know drops just this message.
    *inStep = true;
    holder->type = msg[MSG_POS_TYPE];
    if (msg[MSG_POS_TYPE] != MSG_TYPE_INVOKE && msg[MSG_POS_TYPE] != MSG_TYPE_RESPONSE &&
        msg[MSG_POS_TYPE] != MSG_TYPE_EXCEPTION) {
        return malformed(exception, QUELVAR_ERR_RESPONSE, debug,
                         "%s ERROR Received message of an unknown type", kPrefix);
    }
    holder->version = msg[MSG_POS_VERSION];
    if (msg[MSG_POS_VERSION] != QUELVAR_SOCKET_VERSION) {
        return malformed(exception, QUELVAR_ERR_RESPONSE, debug,
                         "%s ERROR Received message of an unsupported version", kPrefix);
    }
    // No compression is ever agreed on: a payload flagged as compressed cannot be read as it stands.
    holder->compressed = msg[MSG_POS_COMPRESS] != '\0';
    if (holder->compressed) {
        return malformed(exception, QUELVAR_ERR_RESPONSE, debug,
                         "%s ERROR Received a message flagged as compressed; compression is not in use",
                         kPrefix);
    }
    // Dumped only now: a message that failed a check may hold any part of the stream.
    if (debug)
        printMaskedDump("[quelvarSocket] Read %lu bytes from socket -> '%s'\n", msg, msgLen, dumpSecrets);
    *payloadPos = pos;
    return true;
}

void FrameDecoder::compact() {
    if (begin_ == 0) return;
    const size_t left = end_ - begin_;
    if (left > 0) std::memmove(buf_.get(), buf_.get() + begin_, left);
    begin_ = 0;
    end_ = left;
}

namespace {
// An empty buffer larger than this is given back before the next receive.
constexpr size_t kKeptCapacity = 256 * 1024;
}  // namespace

char *FrameDecoder::reserve(size_t want, size_t *room) {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (cap_ > kKeptCapacity && want <= kKeptCapacity) {
            buf_.reset();
            cap_ = 0;
        }
    }
    if (cap_ - end_ < want) {
        compact();
        if (cap_ - end_ < want) {
            // At least doubled, so that a frame received in many pieces is copied a bounded number
            // of times in all rather than once per piece; still never more than twice the bytes
            // that have arrived (plus the room asked for), whatever length a frame announces.
            const size_t cap = end_ + std::max(want, end_);
            std::unique_ptr<char[]> grown(new char[cap]);  // no zero fill
            if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
            buf_ = std::move(grown);
            cap_ = cap;
        }
    }
    *room = cap_ - end_;
    return buf_.get() + end_;
}

void FrameDecoder::commit(size_t n) {
    if (lost_) return;  // nothing after a lost boundary is read: the bytes are dropped
    end_ += n < cap_ - end_ ? n : cap_ - end_;
}

void FrameDecoder::feed(const char *data, size_t len) {
    if (len == 0 || lost_) return;
    size_t room = 0;
    char *to = reserve(len, &room);
    std::memcpy(to, data, len);
    commit(len);
}

size_t FrameDecoder::frameLength() const {
    if (frameLen_ == 0 && buffered() >= MSG_LEN_FIELD_LEN) {
        size_t len = 0;
        if (decodeLengthField(buf_.get() + begin_, maxLen_, &len, nullptr, false)) frameLen_ = len;
    }
    return frameLen_;
}

void FrameDecoder::consume(size_t n) {
    begin_ += n;
    frameLen_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
}

size_t FrameDecoder::missing() const {
    if (lost_) return 0;
    const size_t have = buffered();
    if (have < MSG_LEN_FIELD_LEN) return MSG_LEN_FIELD_LEN - have;
    const size_t len = frameLength();
    return len > have ? len - have : 0;
}

FrameDecoder::Result FrameDecoder::next(SocketDataHolder *holder, QuelvarException *exception, bool debug) {
    std::memset(holder, 0, sizeof *holder);
    initializeQuelvarException(exception);
    if (lost_ || buffered() < MSG_LEN_FIELD_LEN) return Result::NeedMore;
    const char *msg = buf_.get() + begin_;
    // The length is checked while only its 10 bytes are here, so that a bad one never makes the
    // buffer wait for (or grow towards) a body that is not coming.
    const size_t msgLen = frameLength();
    if (msgLen == 0) {
        size_t ignored = 0;
        decodeLengthField(msg, maxLen_, &ignored, exception, debug);
        return loseBoundary();
    }
    if (buffered() < msgLen) return Result::NeedMore;
    if (debug)
        std::printf("%s Receiving message of size %lu ...\n", kPrefix, static_cast<unsigned long>(msgLen));
    size_t payloadPos = 0;
    bool inStep = false;
    const bool ok = decodeMessage(msg, msgLen, holder, &payloadPos, exception, debug, &inStep, dumpSecrets_);
    if (!ok && !inStep) return loseBoundary();
    if (!ok) {
        consume(msgLen);
        return Result::Malformed;
    }
    const size_t payloadLen = msgLen - payloadPos;
    if (payloadLen > 0) {
        char *payload = static_cast<char *>(std::malloc(payloadLen + 1));
        if (payload == nullptr) {
            consume(msgLen);
            setError(exception, QUELVAR_ERR_OUT_OF_MEMORY, "%s ERROR No memory for a message of %lu bytes",
                     kPrefix, static_cast<unsigned long>(msgLen));
            return Result::Malformed;
        }
        std::memcpy(payload, msg + payloadPos, payloadLen);
        payload[payloadLen] = '\0';
        holder->blob.data = payload;
        holder->blob.dataLen = payloadLen;
    }
    consume(msgLen);
    return Result::Frame;
}

FrameDecoder::Result FrameDecoder::loseBoundary() {
    clear();
    lost_ = true;
    return Result::Lost;
}

bool FrameDecoder::finish(QuelvarException *exception, bool debug) {
    initializeQuelvarException(exception);
    if (lost_) return false;
    const size_t have = buffered();
    if (have == 0) return false;
    if (have == MSG_LEN_FIELD_LEN) {
        // A length field and nothing after it reads as a clean end, as a body read of 0 bytes does.
        clear();
        return false;
    }
    if (have < MSG_LEN_FIELD_LEN) {
        clear();
        malformed(exception, QUELVAR_ERR_CONNECT, debug,
                  "%s ERROR Received numRead=%ld header bytes but expected %d", kPrefix,
                  static_cast<long>(have), MSG_LEN_FIELD_LEN);
        return true;
    }
    size_t msgLen = 0;
    decodeLengthField(buf_.get() + begin_, maxLen_, &msgLen, nullptr, false);
    clear();
    malformed(exception, QUELVAR_ERR_RESPONSE, debug,
              "%s ERROR Received numRead=%ld message bytes but expected %lu", kPrefix,
              static_cast<long>(have - MSG_LEN_FIELD_LEN),
              static_cast<unsigned long>(msgLen - MSG_LEN_FIELD_LEN));
    return true;
}

}  // namespace qvengine
