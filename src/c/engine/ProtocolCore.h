// SPDX-License-Identifier: Apache-2.0
// The SOCKET protocol of one broker connection as a state machine that does no I/O: requests are
// encoded into one reusable write buffer and entered into one table of pending requests, each with
// its deadline; received bytes are fed to the frame decoder, and answers, broker calls and faults
// come out as events. Time is a number the caller passes in (milliseconds on any monotonic clock).
// No thread, no socket, no lock, no logging: whoever drives it (an event loop, a test feeding raw
// bytes, a fuzzer) owns the I/O and the clock. Internal: not installed, not exported.
//
// Received bytes are never trusted (see wire/FrameCodec.h): a frame that loses the boundary ends
// the stream (Event::Lost, nothing more comes out), a whole frame that cannot be used is reported
// (Event::Malformed) and skipped, an answer whose id names no pending request (late after its
// deadline, or never asked) is reported (Event::Stray) and dropped. A request is taken out of the
// table exactly once: by its answer, by expire() or by takeAll().
//
// The broker's "ping" calls are answered inside next(); "update", "updateOneway" and any other
// call come out as Event::Call for the owner, who answers an update with answerCall().
//
// Threads: none of its own; one object belongs to one thread at a time.
#ifndef QUELVAR_ENGINE_PROTOCOLCORE_H
#define QUELVAR_ENGINE_PROTOCOLCORE_H

#include "socket/quelvarSocket.h"
#include "wire/FrameCodec.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvengine {

class ProtocolCore {
  public:
    static constexpr int64_t kNoDeadline = INT64_MAX;

    // One request in flight. method points at one of the QUELVAR_METHOD_* texts.
    struct Pending {
        uint64_t token = 0;  // the owner's, handed back with the outcome
        const char *method = "";
        int64_t deadline = kNoDeadline;
        uint64_t seq = 0;  // order of acceptance
    };

    struct Event {
        enum class Kind {
            Answer,     // request: the one answered; frame: type 'R' or 'E' with the payload
            Call,       // frame: a broker invocation other than "ping" (update, updateOneway, ...)
            Stray,      // frame: an answer for no pending request (header only, payload released)
            Malformed,  // error: a whole frame that cannot be used; the stream goes on
            Lost,       // error: the frame boundary is lost; nothing more comes out
        };
        Kind kind = Kind::Malformed;
        Pending request;
        // Header fields and the payload (heap, in frame.blob): the receiver of the event releases
        // it with freeBlobHolderContent.
        SocketDataHolder frame{};
        QuelvarException error{};
    };

    explicit ProtocolCore(size_t maxMessageSize = QUELVAR_MAX_MSG_LEN);
    ProtocolCore(const ProtocolCore &) = delete;
    ProtocolCore &operator=(const ProtocolCore &) = delete;

    // ---- requests: each returns false with the record filled when nothing was queued --------
    // The login: payload is the connect QoS as it goes on the wire.
    bool connect(const std::string &loginQos, int64_t deadline, uint64_t token, QuelvarException *exception);
    // A request whose payload is one text (disconnect, ping); NULL is the empty payload.
    bool invokeText(const char *method, const char *text, int64_t deadline, uint64_t token,
                    QuelvarException *exception);
    // subscribe, unSubscribe, erase, get: the payload "QoS 0x00 key 0x00" (NULL QoS is empty).
    bool invokeKeyQos(const char *method, const char *key, const char *qos, int64_t deadline, uint64_t token,
                      QuelvarException *exception);
    // One message unit, answered (publish); its responseQos is set to NULL as for every publish.
    bool publish(MsgUnit *unit, int64_t deadline, uint64_t token, QuelvarException *exception);

    // The secret session id carried by every later request (set from the connect answer).
    void setSecretSessionId(const char *id) { sessionId_ = id != nullptr ? id : ""; }
    const std::string &secretSessionId() const { return sessionId_; }

    // ---- output: encoded bytes not yet written ----------------------------------------------
    const char *output() const { return out_.data() + outBegin_; }
    size_t outputSize() const { return out_.size() - outBegin_; }
    void consume(size_t n);

    // ---- input --------------------------------------------------------------------------------
    void feed(const char *data, size_t len) { decoder_.feed(data, len); }
    char *reserve(size_t want, size_t *room) { return decoder_.reserve(want, room); }
    void commit(size_t n) { decoder_.commit(n); }
    // The next event, or false when the buffered bytes hold no whole frame.
    bool next(Event *event, bool debug = false);
    // At the end of the stream: true with the reason when a frame was cut.
    bool finish(QuelvarException *exception) { return decoder_.finish(exception, false); }

    // The answer to a broker call, as a callback dispatcher gives it: nothing for "updateOneway";
    // with success one return QoS per unit (its responseQos, "<qos/>" where NULL); else the
    // exception in error when it has a code, else nothing. Does not take arr.
    void answerCall(const SocketDataHolder &call, const MsgUnitArr *arr, bool success,
                    const QuelvarException &error);

    // ---- deadlines and the end -------------------------------------------------------------
    int64_t nextDeadline() const { return deadlines_.empty() ? kNoDeadline : deadlines_.begin()->first; }
    // Takes out one request whose deadline is at or before now; false when there is none.
    bool expire(int64_t now, Pending *out);
    // Every pending request in order of acceptance; the table is empty afterwards.
    std::vector<Pending> takeAll();
    size_t pendingCount() const { return pending_.size(); }
    // A fresh stream: buffers, decoder, session id and request numbering start again. Pending
    // requests must have been taken out first.
    void reset();

  private:
    // Numbers the request, enters it and writes its header; the
    // payload of payloadLen bytes must follow at once. False (nothing queued) when too large.
    bool begin(const char *method, size_t payloadLen, int64_t deadline, uint64_t token,
               QuelvarException *exception);
    // The next request id, as number and decimal text; false when it is still waiting.
    bool nextId(uint64_t *id, char *idText, QuelvarException *exception) const;
    void enter(uint64_t id, const char *method, int64_t deadline, uint64_t token);
    void append(const char *data, size_t len);
    void appendFrame(QUELVAR_MSG_TYPE type, const SocketDataHolder &call, const std::string &payload);
    bool checkSize(const char *method, size_t payloadLen, QuelvarException *exception) const;

    struct Entry {
        Pending pending;
        bool inDeadlines = false;
    };

    size_t maxLen_;
    FrameDecoder decoder_;
    std::vector<char> out_;
    size_t outBegin_ = 0;
    std::string header_;  // scratch of encodeFrameHeader
    std::string sessionId_;
    uint64_t lastId_ = 0;
    uint64_t seq_ = 0;
    std::unordered_map<uint64_t, Entry> pending_;       // by request id
    std::set<std::pair<int64_t, uint64_t>> deadlines_;  // (deadline, request id)
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_PROTOCOLCORE_H
