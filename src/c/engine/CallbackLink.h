// SPDX-License-Identifier: Apache-2.0
// What the engine needs of the callback server beyond its public record: a source of received
// messages for its TCP listen loop, and the hand-over of a response that another thread has
// read. Defined in CallbackServerUnparsed.cpp. Internal: not installed, not exported.
#ifndef QUELVAR_ENGINE_CALLBACKLINK_H
#define QUELVAR_ENGINE_CALLBACKLINK_H

#include "CallbackServerUnparsed.h"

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

// Installs sink (NULL removes it). Call before the server's thread starts; sink must outlive it.
void setResponseSink(CallbackServerUnparsed *cb, ResponseSink *sink);

// Installs source for the server's TCP listen loop, used while the server's read function is
// still readFn (an application that installs its own read function gets it called as before).
// Call before the server's thread starts; source must outlive the thread.
void setFrameSource(CallbackServerUnparsed *cb, FrameSource *source, QuelvarReadFromSocketFunc readFn);

// True while the listen loop would read through the installed source.
bool usesFrameSource(const CallbackServerUnparsed *cb);

// Routes a response (type 'R' or 'E') read by another thread exactly as the listen loop would:
// the registered request gets it through its ResponseFp, an unknown id gives the two ERROR
// lines. Releases the holder's payload.
void handOverResponse(CallbackServerUnparsed *cb, SocketDataHolder *holder);

// Copies the server's host (empty when it has none) and port under the server's lock: a shutdown
// on another thread releases hostCB. host gets at most hostSize - 1 characters.
void callbackAddress(CallbackServerUnparsed *cb, char *host, size_t hostSize, int *port);

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_CALLBACKLINK_H
