// SPDX-License-Identifier: Apache-2.0
// What a reader of the broker socket offers the layer above and needs from it: a source of
// received messages for the callback server's TCP listen loop, a sink for the responses of ids
// that are not in the callback server's table, and the router that routes a response read by a
// thread other than the callback thread. The client layer implements the router (the callback
// server), so the engine calls upward through this interface only. Internal: not installed, not
// exported.
#ifndef QUELVAR_ENGINE_FRAMESOURCE_H
#define QUELVAR_ENGINE_FRAMESOURCE_H

#include "socket/quelvarSocket.h"
#include "util/helper.h"

namespace qvengine {

// Where the TCP listen loop takes its messages from instead of parseSocketData.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    // The next received message, with parseSocketData's contract: false at the end of the stream
    // or when *stopFlag is set (exception empty) and when the frame boundary is lost (exception
    // says how), true for a message or a dropped one.
    virtual bool next(SocketDataHolder *holder, QuelvarException *exception, const bool *stopFlag) = 0;
};

// Takes the responses whose request ids it owns before the table of waiting requests is asked,
// and hears of the end of the connection. Called on the thread that read the frame, never under
// a lock of the callback server.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    // True when the id is the sink's: the holder's payload is then released.
    virtual bool take(SocketDataHolder *holder) = 0;
    // A whole frame naming one of the sink's ids that could not be used.
    virtual bool takeUnusable(const char *requestId, const QuelvarException *why) = 0;
    // The broker's stream ended or cannot be read on: no answer arrives any more.
    virtual void connectionLost(const char *cause) = 0;
};

// Routes a response (type 'R' or 'E') read by a thread other than the callback thread exactly as
// the listen loop would, and releases the holder's payload.
class ResponseRouter {
  public:
    virtual ~ResponseRouter() = default;
    virtual void route(SocketDataHolder *holder) = 0;
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_FRAMESOURCE_H
