// SPDX-License-Identifier: Apache-2.0
// The frame layer of the SOCKET protocol, without any I/O: the checks of a received length field
// and of a received message, the masked dump of a raw message, and an incremental decoder that
// takes bytes as they arrive and hands out whole frames. Internal: not installed, not exported.
//
// Received bytes are never trusted: nothing is read outside the bytes given, a length field is
// checked before a single body byte is stored, and the decoder's buffer only ever holds bytes
// that arrived (an announced length never allocates by itself). Every error carries the text and
// code that parseSocketData documents for the same fault, and no error text or dump shows a byte
// that failed a check: after a misread frame it may be any part of the stream, a secret included.
//
// Two kinds of fault: a frame that contradicts its own length loses the frame boundary (a bad
// length field, a message shorter than its fixed header, header texts not terminated within it,
// a payload length text that does not state the payload's size), and nothing after it can be
// read; a whole frame of unknown type or version is dropped and the stream stays in step.
//
// Threads: the functions are stateless; one FrameDecoder belongs to one reader at a time.
#ifndef QUELVAR_ENGINE_FRAMECODEC_H
#define QUELVAR_ENGINE_FRAMECODEC_H

#include "socket/quelvarSocket.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qvengine {

class SecretMask;  // engine/Diagnostics.h

// Strict unsigned decimal: digits only, no overflow. False for NULL or empty text.
bool parseUnsigned(const char *text, size_t *value);

// Length of the zero-terminated text at data[pos..end); found tells whether a terminator exists
// before end (otherwise the text runs to end).
size_t boundedTextLen(const char *data, size_t pos, size_t end, bool *found);

// Copies textLen bytes of text into a fixed field of fieldSize bytes, cut to fit, terminated.
void copyField(char *field, size_t fieldSize, const char *text, size_t textLen);

// Formats value as decimal into out (room for 21 bytes); returns the number of digits.
size_t formatDecimal(size_t value, char *out);

// A readable dump of a raw message (heap, free()): zero bytes as '*', the secret session id and
// the whole payload of "connect" as one '*' per byte. NULL when memory runs out.
char *maskedDump(const char *raw, size_t len);
// Prints format (with %lu for len and %s for the dump) on standard output; with secrets (may be
// NULL) every one of them masked too, also inside the payload (a broker text quoting them).
void printMaskedDump(const char *format, const char *raw, size_t len, const SecretMask *secrets = nullptr);

// The header of a message (length field, flags, type, version and the four header texts with
// their terminators) for a payload of payloadLen bytes that follows it, byte for byte as
// encodeSocketMessage writes it. False when the message would be longer than the largest one a
// receiver accepts. out is reused: a caller keeps one per thread and no header allocates.
bool encodeFrameHeader(QUELVAR_MSG_TYPE type, const char *requestId, const char *methodName,
                       const char *secretSessionId, size_t payloadLen, std::string *out);

// Checks the 10 length bytes: true with *msgLen set, or false with "user.connect" in exception
// (the message text printed when debug is set; exception NULL: only the answer, nothing
// formatted). maxLen bounds the accepted total length.
bool decodeLengthField(const char *field, size_t maxLen, size_t *msgLen, QuelvarException *exception,
                       bool debug);

// Checks one whole message of msgLen bytes and fills holder's header fields (msgLen, type,
// version, the four texts). True with *payloadPos at the first payload byte; false with
// "user.response" in exception. *inStep (may be NULL) tells which fault: true for a whole frame
// of unknown type or version (the header texts are then filled), false for a lost frame boundary
// (the holder's texts empty). Prints the read dump when debug, for a message that passed.
bool decodeMessage(const char *msg, size_t msgLen, SocketDataHolder *holder, size_t *payloadPos,
                   QuelvarException *exception, bool debug, bool *inStep = nullptr,
                   const SecretMask *dumpSecrets = nullptr);

// Bytes in, frames out. Feed what a read returned (or receive straight into reserve()/commit()),
// then call next() until it asks for more.
class FrameDecoder {
  public:
    enum class Result {
        NeedMore,   // no whole frame buffered
        Frame,      // a frame is in the holder, its payload a heap blob owned by the caller
        Malformed,  // a whole frame that cannot be used: the exception says why; the stream is in
                    // step and the holder has the frame's header texts when they could be read
        Lost,       // the frame boundary is lost (the exception says how): the connection must be
                    // closed; the buffer is cleared, the decoder yields nothing more and drops
                    // what it is fed or given to commit from then on
    };

    explicit FrameDecoder(size_t maxMessageSize = QUELVAR_MAX_MSG_LEN) : maxLen_(maxMessageSize) {}

    // Copies len bytes in. May throw std::bad_alloc (nothing is stored then).
    void feed(const char *data, size_t len);
    // Room at the end of the buffer for at least `want` bytes; commit() the bytes written there.
    // May throw std::bad_alloc.
    char *reserve(size_t want, size_t *room);
    void commit(size_t n);

    // Takes the next frame out. On Frame the holder is filled like parseSocketData fills it
    // (payload in holder->blob, NULL for an empty payload); on Malformed the exception is set and
    // the holder holds no payload. Out of memory for the payload is a Malformed with
    // "resource.outOfMemory", the frame consumed.
    Result next(SocketDataHolder *holder, QuelvarException *exception, bool debug);

    // At the end of the stream: a partial frame left in the buffer is reported like a short read
    // of parseSocketData (true, exception set: a lost boundary); false when nothing (or only a
    // length field) was left over, which parseSocketData reads as a clean end, and after Lost.
    bool finish(QuelvarException *exception, bool debug);

    // Bytes that the frame being assembled still misses (0 when not known yet or none); a reader
    // uses it to size its next receive.
    size_t missing() const;
    // The secrets of the client the frames are read for, masked in the read dumps of debug mode;
    // must outlive the decoder. Set before the first next().
    void maskDumpsWith(const SecretMask *secrets) { dumpSecrets_ = secrets; }
    size_t buffered() const { return end_ - begin_; }
    void clear() {
        begin_ = end_ = 0;
        frameLen_ = 0;
    }

  private:
    void compact();
    Result loseBoundary();
    // The length of the frame at begin_ once its field is in and good, parsed once per frame
    // (a reader asks missing() after every receive); 0 while not known.
    size_t frameLength() const;
    void consume(size_t n);

    // Grown without zero-filling, so that an idle connection's buffer costs only the pages that
    // bytes were received into; given back once empty after a large message.
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0;
    size_t begin_ = 0;  // first byte not yet consumed
    size_t end_ = 0;    // one past the last byte received
    size_t maxLen_;
    bool lost_ = false;            // a Lost was handed out: nothing more is read
    mutable size_t frameLen_ = 0;  // see frameLength()
    const SecretMask *dumpSecrets_ = nullptr;
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_FRAMECODEC_H
