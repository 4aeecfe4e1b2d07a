// SPDX-License-Identifier: Apache-2.0
#include "engine/ProtocolCore.h"

#include "engine/AsyncPublisher.h"
#include "engine/Diagnostics.h"
#include "socket/quelvarSocketInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvengine {

namespace {

// Turns requests into bytes for the broker and received bytes into events, without touching a
// socket itself. Each request gets an id, is appended to out_ and is entered in pending_, plus
// deadlines_ when it has a deadline; consume() drops output that has been written. next() takes
// frames from the decoder and matches answers to pending_ by id, while expire() and takeAll()
// remove requests that got no answer. An id must leave pending_ and deadlines_ together. Broker
// pings are answered inside next(), so reading can produce output too.
const char kFile[] = "ProtocolCore.cpp";

// Request ids run 1, 2, ... 1000000001 and then start again at 1, as the blocking connection's.
constexpr uint64_t kLastRequestId = 1000000001ULL;

void appendTerminated(std::string &out, const char *text) {
    if (text != nullptr) out += text;
    out += '\0';
}

}  // namespace

// The limit is capped at QUELVAR_MAX_MSG_LEN and applies to sent messages and to the decoder
// alike. decoder_ is built from maxLen_, so maxLen_ has to be declared before it.
ProtocolCore::ProtocolCore(size_t maxMessageSize)
    : maxLen_(maxMessageSize > QUELVAR_MAX_MSG_LEN ? QUELVAR_MAX_MSG_LEN : maxMessageSize),
      decoder_(maxLen_) {}

bool ProtocolCore::checkSize(const char *method, size_t payloadLen, QuelvarException *exception) const {
    // The size compared is that of the whole encoded message, with method and session id, not just
    // the payload. A message of exactly maxLen_ bytes is accepted.
    const size_t size = quelvarEncodedMessageSize(method, sessionId_.c_str(), payloadLen);
    if (size <= maxLen_) return true;
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT,
             "[%s:%d] The message of %lu bytes for %s() is larger than the largest message of %lu bytes "
             "(-dispatch/connection/plugin/socket/maxMessageSize)",
             kFile, __LINE__, static_cast<unsigned long>(size), method, static_cast<unsigned long>(maxLen_));
    return false;
}

// Records a request as waiting. seq_ keeps the order of sending, which the ids lose when they
// start again at 1. A request with kNoDeadline stays out of deadlines_, so expire() never returns
// it, and inDeadlines tells next() whether there is an entry to remove.
void ProtocolCore::enter(uint64_t id, const char *method, int64_t deadline, uint64_t token) {
    Entry entry;
    entry.pending.token = token;
    entry.pending.method = method;
    entry.pending.deadline = deadline;
    entry.pending.seq = ++seq_;
    if (deadline != kNoDeadline) {
        deadlines_.emplace(deadline, id);
        entry.inDeadlines = true;
    }
    pending_[id] = entry;
}

// Only proposes the id. The caller stores it in lastId_ once the request is certain to go out, so
// a refused request uses up no number. After 1000000001 the proposal is 1.
bool ProtocolCore::nextId(uint64_t *id, char *idText, QuelvarException *exception) const {
    *id = lastId_ >= kLastRequestId ? 1 : lastId_ + 1;
    // An id still waiting (a billion requests later) would mix two answers up.
    if (pending_.count(*id) != 0) {
        setError(exception, QUELVAR_ERR_INTERNAL, "[%s:%d] Request id %llu is still waiting for its answer",
                 kFile, __LINE__, static_cast<unsigned long long>(*id));
        return false;
    }
    formatDecimal(*id, idText);
    return true;
}

// Checks everything before it changes any state, then enters the request and writes the header.
// The header already announces payloadLen, so the caller must append exactly that many bytes next,
// or the broker would take the following frame for payload.
bool ProtocolCore::begin(const char *method, size_t payloadLen, int64_t deadline, uint64_t token,
                         QuelvarException *exception) {
    uint64_t id = 0;
    char idText[24];
    if (!checkSize(method, payloadLen, exception) || !nextId(&id, idText, exception)) return false;
    if (!encodeFrameHeader(MSG_TYPE_INVOKE, idText, method, sessionId_.c_str(), payloadLen, &header_)) {
        setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT, "[%s:%d] The message for %s() is too large", kFile,
                 __LINE__, method);
        return false;
    }
    lastId_ = id;
    enter(id, method, deadline, token);
    append(header_.data(), header_.size());
    return true;
}

void ProtocolCore::append(const char *data, size_t len) {
    // The guard lets callers pass a null pointer with length 0, as invokeText() does for a null
    // text.
    if (len > 0) out_.insert(out_.end(), data, data + len);
}

bool ProtocolCore::connect(const std::string &loginQos, int64_t deadline, uint64_t token,
                           QuelvarException *exception) {
    if (!begin(QUELVAR_METHOD_CONNECT, loginQos.size(), deadline, token, exception)) return false;
    append(loginQos.data(), loginQos.size());
    return true;
}

bool ProtocolCore::invokeText(const char *method, const char *text, int64_t deadline, uint64_t token,
                              QuelvarException *exception) {
    const size_t len = text != nullptr ? std::strlen(text) : 0;
    if (!begin(method, len, deadline, token, exception)) return false;
    append(text, len);
    return true;
}

bool ProtocolCore::invokeKeyQos(const char *method, const char *key, const char *qos, int64_t deadline,
                                uint64_t token, QuelvarException *exception) {
    const size_t qosLen = qos != nullptr ? std::strlen(qos) : 0;
    const size_t keyLen = key != nullptr ? std::strlen(key) : 0;
    // The payload is the QoS, then the key, each closed by a zero byte, hence the 2. A QoS of 5
    // and a key of 3 characters make 10 bytes. A null one is sent as the empty text.
    if (!begin(method, qosLen + keyLen + 2, deadline, token, exception)) return false;
    append(qos, qosLen);
    out_.push_back('\0');
    append(key, keyLen);
    out_.push_back('\0');
    return true;
}

bool ProtocolCore::publish(MsgUnit *unit, int64_t deadline, uint64_t token, QuelvarException *exception) {
    unit->responseQos = nullptr;
    // The caller's unit is changed in place, before its size is computed, so that a length without
    // content is neither counted nor copied.
    if (unit->content == nullptr) unit->contentLen = 0;
    uint64_t id = 0;
    char idText[24];
    if (!checkSize(QUELVAR_METHOD_PUBLISH, quelvarEncodedUnitSize(unit), exception) ||
        !nextId(&id, idText, exception))
        return false;
    // Header and unit are written straight into the buffer: one copy of the content.
    appendPublishFrame(out_, idText, sessionId_.c_str(), unit, false);
    lastId_ = id;
    enter(id, QUELVAR_METHOD_PUBLISH, deadline, token);
    return true;
}

// Written bytes are skipped by moving outBegin_ rather than erased at once. With 100000 of 150000
// bytes written, the remaining 50000 move to the front; with 100000 of 300000 nothing moves yet.
// The min() keeps outBegin_ inside the buffer.
void ProtocolCore::consume(size_t n) {
    outBegin_ += std::min(n, outputSize());
    if (outBegin_ == out_.size()) {
        out_.clear();
        outBegin_ = 0;
    } else if (outBegin_ > (64u << 10) && outBegin_ > out_.size() / 2) {
        // Moved down only when most of the buffer is written, so a stream copies each byte once.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outBegin_));
        outBegin_ = 0;
    }
}

// Echoes the request id, method and session id of the call, by which the broker can match the
// answer. Nothing is appended when the header cannot be encoded.
void ProtocolCore::appendFrame(QUELVAR_MSG_TYPE type, const SocketDataHolder &call,
                               const std::string &payload) {
    if (!encodeFrameHeader(type, call.requestId, call.methodName, call.secretSessionId, payload.size(),
                           &header_))
        return;
    append(header_.data(), header_.size());
    append(payload.data(), payload.size());
}

void ProtocolCore::answerCall(const SocketDataHolder &call, const MsgUnitArr *arr, bool success,
                              const QuelvarException &error) {
    // A oneway update expects no answer, whether it succeeded or failed.
    if (std::strcmp(call.methodName, QUELVAR_METHOD_UPDATE_ONEWAY) == 0) return;
    std::string payload;
    if (success) {
        // One unit per message: its return QoS, no key, content length 0.
        for (size_t i = 0; arr != nullptr && i < arr->len; ++i) {
            const char *qos = arr->msgUnitArr[i].responseQos;
            // A unit with a QoS of 6 characters takes 10 bytes: the QoS and its zero, one zero for
            // the empty key, then "0" and its zero. A null arr gives an empty payload.
            appendTerminated(payload, qos != nullptr ? qos : QUELVAR_PING_RETURN_QOS);
            payload += '\0';
            appendTerminated(payload, "0");
        }
        appendFrame(MSG_TYPE_RESPONSE, call, payload);
        return;
    }
    // A failure without an error code is not reported to the broker.
    if (error.errorCode[0] == '\0') return;
    // The exception unit: the code as QoS, no key, and a content block that holds the code at 0
    // and the message at strlen(code) + 4, zero bytes between and after.
    const size_t codeLen = std::strlen(error.errorCode);
    const size_t messageLen = std::strlen(error.message);
    // For a code of 10 and a message of 20 characters the block has 41 bytes: the code at 0, the
    // message at 14 and 7 zero bytes after it.
    std::string block(codeLen + messageLen + 11, '\0');
    std::memcpy(&block[0], error.errorCode, codeLen);
    std::memcpy(&block[codeLen + 4], error.message, messageLen);
    appendTerminated(payload, error.errorCode);
    payload += '\0';
    char digits[24];
    formatDecimal(block.size(), digits);
    appendTerminated(payload, digits);
    payload += block;
    appendFrame(MSG_TYPE_EXCEPTION, call, payload);
}

// Hands out one event per call and returns false when the decoder needs more bytes, so call it
// until then. For a Call or an Answer the frame's payload passes to the caller in the event; for a
// Stray it is already released.
bool ProtocolCore::next(Event *event, bool debug) {
    for (;;) {
        *event = Event();
        const FrameDecoder::Result r = decoder_.next(&event->frame, &event->error, debug);
        switch (r) {
            case FrameDecoder::Result::NeedMore:
                return false;
            case FrameDecoder::Result::Lost:
                event->kind = Event::Kind::Lost;
                return true;
            case FrameDecoder::Result::Malformed:
                event->kind = Event::Kind::Malformed;
                return true;
            case FrameDecoder::Result::Frame:
                break;
        }
        SocketDataHolder &frame = event->frame;
        if (frame.type == MSG_TYPE_INVOKE) {
            if (std::strcmp(frame.methodName, QUELVAR_METHOD_PING) != 0) {
                event->kind = Event::Kind::Call;
                return true;
            }
            // A broker ping: "<qos/>" for each of its units. A payload that holds no whole units
            // gets an empty answer, which still tells the broker the client is there.
            MsgUnitArr *units = quelvarParseMsgUnitArr(frame.blob.dataLen, frame.blob.data, nullptr);
            // The payload can go once it is parsed: answerCall() reads only the frame's id, method
            // and session id.
            freeBlobHolderContent(&frame.blob);
            QuelvarException none;
            initializeQuelvarException(&none);
            answerCall(frame, units, true, none);
            freeMsgUnitArr(units);
            continue;
        }
        size_t id = 0;
        // An id that is not a number is treated like an unknown one and becomes a Stray, as does
        // an answer whose request has already expired.
        auto it = parseUnsigned(frame.requestId, &id) ? pending_.find(id) : pending_.end();
        if (it == pending_.end()) {
            freeBlobHolderContent(&frame.blob);
            event->kind = Event::Kind::Stray;
            return true;
        }
        event->kind = Event::Kind::Answer;
        // Copied before the entry is erased, because the iterator is invalid afterwards.
        event->request = it->second.pending;
        // A deadline left behind would lead expire() to an id that no longer waits, or to a later
        // request that was given the same number.
        if (it->second.inDeadlines) deadlines_.erase({it->second.pending.deadline, id});
        pending_.erase(it);
        return true;
    }
}

// Removes at most one request per call, the one with the earliest deadline, and a deadline equal
// to now counts as passed. With deadlines 100 and 250 at time 100, the first call returns true and
// the second false.
bool ProtocolCore::expire(int64_t now, Pending *out) {
    if (deadlines_.empty() || deadlines_.begin()->first > now) return false;
    const uint64_t id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    *out = it->second.pending;
    pending_.erase(it);
    return true;
}

// Empties the table and returns the requests in the order they were sent. Sorting by id would be
// wrong after the ids wrap: request 1 may be younger than request 1000000001.
std::vector<ProtocolCore::Pending> ProtocolCore::takeAll() {
    std::vector<Pending> all;
    all.reserve(pending_.size());
    for (const auto &entry : pending_) all.push_back(entry.second.pending);
    std::sort(all.begin(), all.end(), [](const Pending &a, const Pending &b) { return a.seq < b.seq; });
    pending_.clear();
    deadlines_.clear();
    return all;
}

// Prepares for a new connection: unsent output and waiting requests are dropped without being
// reported, so call takeAll() first if their tokens are still needed. The decoder is replaced
// because a half-received frame would otherwise be joined to the new stream. The next id is 1
// again, while seq_ runs on.
void ProtocolCore::reset() {
    pending_.clear();
    deadlines_.clear();
    out_.clear();
    outBegin_ = 0;
    decoder_ = FrameDecoder(maxLen_);
    sessionId_.clear();
    lastId_ = 0;
}

}  // namespace qvengine
