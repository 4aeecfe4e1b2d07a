// SPDX-License-Identifier: Apache-2.0
// AccessOneway.cpp: the full client's publishOneway through the write queue of publishAsync. Its
// frame is copied into the queue's buffer and goes out with the frames around it, many per system
// call, instead of one system call per call. A blocking request written later by any thread
// first waits for the frames queued before it (AccessSocketIo.cpp), so a publishOneway and a
// later publish of the same thread reach the broker in that order.
//
// Calls the queue cannot carry exactly as the connection would take its own way: UDP, a log level
// that traces or dumps each request, an application's pre-send hook or write function, and every
// argument the connection refuses (its checks write the error texts).

#include "client/AccessInternal.h"
#include "wire/FrameCodec.h"

namespace qvaccess {

namespace {

// Reused by each publishing thread: a publishOneway allocates nothing once these have grown.
struct OnewayFrame {
    std::string header;                // encodeFrameHeader's output
    std::string lengths;               // each unit's content length text with its terminator
    std::vector<struct iovec> pieces;  // the frame, in order, pointing into the units and the above
};
thread_local OnewayFrame tlsFrame;

const char kTerminator = '\0';

void addPiece(std::vector<struct iovec> &pieces, const void *data, size_t len) {
    struct iovec piece;
    piece.iov_base = const_cast<void *>(data);
    piece.iov_len = len;
    pieces.push_back(piece);
}

bool queueCarries(Access *xa) {
    const QuelvarConnectionUnparsed *conn = xa->connectionP;
    return xa->internalP->async != nullptr && !conn->useUdpForOneway && conn->logLevel < QUELVAR_LOG_TRACE &&
           conn->preSendEvent == preSendEvent && conn->writeToSocket.writeToSocketFuncP == writenPlain &&
           conn->secretSessionId[0] != '\0';
}

}  // namespace

bool queueOneway(Access *xa, MsgUnitArr *arr, QuelvarException *exception) {
    if (!queueCarries(xa) || arr == nullptr || arr->len == 0 || arr->msgUnitArr == nullptr) return false;
    QuelvarConnectionUnparsed *conn = xa->connectionP;
    OnewayFrame &f = tlsFrame;
    f.lengths.clear();
    f.pieces.clear();
    size_t payload = 0;
    for (size_t i = 0; i < arr->len; ++i) {
        MsgUnit *unit = &arr->msgUnitArr[i];
        unit->responseQos = nullptr;
        if (unit->content == nullptr) unit->contentLen = 0;
        char digits[24];
        const size_t n = qvengine::formatDecimal(unit->contentLen, digits);
        f.lengths.append(digits, n + 1);  // formatDecimal terminates
        const size_t qosLen = unit->qos != nullptr ? std::strlen(unit->qos) : 0;
        const size_t keyLen = unit->key != nullptr ? std::strlen(unit->key) : 0;
        // Sizes near SIZE_MAX are the connection's to refuse.
        if (unit->contentLen > conn->maxMessageSize || qosLen > conn->maxMessageSize ||
            keyLen > conn->maxMessageSize)
            return false;
        payload += qosLen + keyLen + n + 3 + unit->contentLen;
        if (payload > conn->maxMessageSize) return false;
    }
    if (quelvarEncodedMessageSize(QUELVAR_METHOD_PUBLISH_ONEWAY, conn->secretSessionId, payload) >
        conn->maxMessageSize)
        return false;
    // Oneway frames of the queue carry the id of publishAsync's oneway ones: nothing answers them.
    if (!qvengine::encodeFrameHeader(MSG_TYPE_INVOKE, "a0", QUELVAR_METHOD_PUBLISH_ONEWAY,
                                     conn->secretSessionId, payload, &f.header))
        return false;
    addPiece(f.pieces, f.header.data(), f.header.size());
    size_t at = 0;
    for (size_t i = 0; i < arr->len; ++i) {
        const MsgUnit *unit = &arr->msgUnitArr[i];
        const size_t lenText = std::strlen(f.lengths.data() + at) + 1;
        addPiece(f.pieces, unit->qos != nullptr ? unit->qos : "",
                 unit->qos != nullptr ? std::strlen(unit->qos) : 0);
        addPiece(f.pieces, &kTerminator, 1);
        addPiece(f.pieces, unit->key != nullptr ? unit->key : "",
                 unit->key != nullptr ? std::strlen(unit->key) : 0);
        addPiece(f.pieces, &kTerminator, 1);
        addPiece(f.pieces, f.lengths.data() + at, lenText);
        addPiece(f.pieces, unit->content, unit->contentLen);
        at += lenText;
    }
    xa->internalP->async->enqueue(f.pieces.data(), static_cast<int>(f.pieces.size()), exception);
    return true;
}

}  // namespace qvaccess
