// SPDX-License-Identifier: Apache-2.0
// parseSocketData over the bytes of one TCP stream (served through a read holder, as the
// connection and the callback server read) and over one UDP datagram. Every accepted message
// goes on to the payload parsers, as the dispatcher would use it. The incremental frame decoder
// gets the same stream in pieces and must find the same messages and faults in the same order,
// and after a lost frame boundary nothing more.
#include "FuzzSupport.h"

#include "wire/FrameCodec.h"
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"

#include <sys/time.h>

namespace {

struct Stream {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

// Serves the fuzzer's bytes as readn would: everything asked for, or what is left at the end.
ssize_t readFromStream(void *userP, const int, char *ptr, const size_t nbytes, QuelvarNumReadFunc, void *) {
    Stream *s = static_cast<Stream *>(userP);
    size_t n = s->size - s->pos;
    if (n > nbytes) n = nbytes;
    std::memcpy(ptr, s->data + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
}

void usePayload(SocketDataHolder *holder, bool debug) {
    if (holder->type == MSG_TYPE_EXCEPTION) {
        QuelvarException ex;
        convertToQuelvarException(&holder->blob, &ex, debug);
    } else {
        MsgUnitArr *arr = parseMsgUnitArr(holder->blob.dataLen, holder->blob.data);
        freeMsgUnitArr(arr);
    }
    freeBlobHolderContent(&holder->blob);
}

void checkHolder(const SocketDataHolder *holder, const QuelvarException *ex) {
    // A malformed message never leaves a payload behind; the texts stay terminated.
    if (ex->errorCode[0] != '\0' && holder->blob.data != nullptr) std::abort();
    if (std::memchr(holder->requestId, 0, sizeof holder->requestId) == nullptr) std::abort();
    if (std::memchr(holder->methodName, 0, sizeof holder->methodName) == nullptr) std::abort();
    if (std::memchr(holder->secretSessionId, 0, sizeof holder->secretSessionId) == nullptr) std::abort();
    if (std::memchr(ex->errorCode, 0, sizeof ex->errorCode) == nullptr) std::abort();
    if (std::memchr(ex->message, 0, sizeof ex->message) == nullptr) std::abort();
}

// A bound UDP socket that datagrams are sent to from a second, connected one.
bool udpPair(int *rx, int *tx) {
    static int r = -1, t = -1;
    if (r < 0) {
        r = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        t = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(r, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) std::abort();
        socklen_t len = sizeof addr;
        getsockname(r, reinterpret_cast<struct sockaddr *>(&addr), &len);
        if (connect(t, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) std::abort();
        // A lost datagram must not hang the run.
        struct timeval tv = {2, 0};
        setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    *rx = r;
    *tx = t;
    return true;
}

// A well-formed message read from msg (its msgLen bytes) must be in the holder field by field:
// the header texts cut to their fields, the payload everything after the fourth terminator.
void compareWithMessage(const SocketDataHolder *holder, const char *msg, size_t avail) {
    if (holder->msgLen > avail || holder->msgLen < MSG_HEADER_FIXED_LEN) std::abort();
    const std::string m(msg, holder->msgLen);
    if (holder->type != m[MSG_POS_TYPE] || holder->version != m[MSG_POS_VERSION]) std::abort();
    size_t pos = MSG_HEADER_FIXED_LEN;
    std::string texts[4];
    for (std::string &t : texts) {
        const size_t end = m.find('\0', pos);
        if (end == std::string::npos) std::abort();  // accepted although not terminated
        t = m.substr(pos, end - pos);
        pos = end + 1;
    }
    if (texts[0].substr(0, sizeof holder->requestId - 1) != holder->requestId) std::abort();
    if (texts[1].substr(0, sizeof holder->methodName - 1) != holder->methodName) std::abort();
    if (texts[2].substr(0, sizeof holder->secretSessionId - 1) != holder->secretSessionId) std::abort();
    const std::string payload = m.substr(pos);
    if (payload.size() != holder->blob.dataLen) std::abort();
    if (!payload.empty() && std::memcmp(payload.data(), holder->blob.data, payload.size()) != 0) std::abort();
}

}  // namespace

// One message or fault as either reader saw it.
struct Outcome {
    std::string errorCode;
    std::string requestId;
    std::string payload;
};

Outcome outcomeOf(const SocketDataHolder &h, const QuelvarException &ex) {
    return {ex.errorCode, h.requestId, std::string(h.blob.data != nullptr ? h.blob.data : "", h.blob.dataLen)};
}

// The decoder, fed in pieces whose size comes from the input, must agree with parseSocketData.
void compareWithDecoder(const uint8_t *data, size_t size, const std::vector<Outcome> &parsed, bool debug) {
    const size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    qvengine::FrameDecoder decoder;
    std::vector<Outcome> decoded;
    for (size_t pos = 0; pos < size; pos += piece) {
        decoder.feed(reinterpret_cast<const char *>(data) + pos, std::min(piece, size - pos));
        for (;;) {
            SocketDataHolder h;
            QuelvarException ex;
            if (decoder.next(&h, &ex, debug) == qvengine::FrameDecoder::Result::NeedMore) break;
            checkHolder(&h, &ex);
            decoded.push_back(outcomeOf(h, ex));
            freeBlobHolderContent(&h.blob);
        }
    }
    QuelvarException ex;
    if (decoder.finish(&ex, debug)) decoded.push_back({ex.errorCode, "", ""});
    if (decoded.size() != parsed.size()) std::abort();
    for (size_t i = 0; i < parsed.size(); ++i) {
        if (decoded[i].errorCode != parsed[i].errorCode) std::abort();
        if (parsed[i].errorCode.empty() &&
            (decoded[i].requestId != parsed[i].requestId || decoded[i].payload != parsed[i].payload))
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QuelvarReadFromSocketFuncHolder holder;
    std::memset(&holder, 0, sizeof holder);
    Stream stream = {data, size, 0};
    holder.readFromSocketFuncP = readFromStream;
    holder.userP = &stream;

    // The dumps of a DUMP log level read the whole message as well (masking the secrets).
    const bool debug = size > 0 && data[size - 1] == 0x7f;

    // TCP: read messages one after the other until the stream ends, as a listen loop does.
    std::vector<Outcome> parsed;
    bool stop = false;
    for (int i = 0; i < 1000; ++i) {
        SocketDataHolder sdh;
        QuelvarException ex;
        const size_t before = stream.pos;
        const bool got = parseSocketData(-1, &holder, &sdh, &ex, &stop, false, debug);
        checkHolder(&sdh, &ex);
        if (!got) {
            if (sdh.blob.data != nullptr) std::abort();
            // A frame that contradicts its length ends the stream with its reason.
            if (ex.errorCode[0] != '\0') parsed.push_back(outcomeOf(sdh, ex));
            break;
        }
        parsed.push_back(outcomeOf(sdh, ex));
        if (ex.errorCode[0] == '\0') {
            compareWithMessage(&sdh, reinterpret_cast<const char *>(data) + before, size - before);
            usePayload(&sdh, debug);
        }
        if (stream.pos == before) break;
    }

    if (stream.pos == size && parsed.size() < 1000) compareWithDecoder(data, size, parsed, debug);

    // UDP: the whole input is one datagram.
    if (size <= 65000) {
        int rx, tx;
        udpPair(&rx, &tx);
        if (send(tx, data, size, 0) == static_cast<ssize_t>(size)) {
            SocketDataHolder sdh;
            QuelvarException ex;
            const bool got = parseSocketData(rx, nullptr, &sdh, &ex, &stop, true, debug);
            checkHolder(&sdh, &ex);
            if (got && ex.errorCode[0] == '\0') {
                if (sdh.msgLen != size) std::abort();  // the datagram is the whole message
                compareWithMessage(&sdh, reinterpret_cast<const char *>(data), size);
                usePayload(&sdh, debug);
            } else if (sdh.blob.data != nullptr) {
                std::abort();
            }
        }
    }
    return 0;
}
