// SPDX-License-Identifier: Apache-2.0
// What the full client tells the callback server beyond its public record: where its TCP listen
// loop takes its messages from, which responses go to another sink, and the hand-over of a
// response that another thread has read. Defined in CallbackServerUnparsed.cpp. Internal: not
// installed, not exported.
#ifndef QUELVAR_CLIENT_CALLBACKLINK_H
#define QUELVAR_CLIENT_CALLBACKLINK_H

#include "CallbackServerUnparsed.h"
#include "engine/FrameSource.h"

namespace qvengine {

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

// The callback server as the router of the engine's shared reader.
class CallbackRouter : public ResponseRouter {
  public:
    explicit CallbackRouter(CallbackServerUnparsed *cb) : cb_(cb) {}
    void route(SocketDataHolder *holder) override { handOverResponse(cb_, holder); }

  private:
    CallbackServerUnparsed *cb_;
};

}  // namespace qvengine

#endif  // QUELVAR_CLIENT_CALLBACKLINK_H
