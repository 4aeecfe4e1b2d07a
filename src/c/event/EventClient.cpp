// SPDX-License-Identifier: Apache-2.0
// The event client: requests queued into the protocol core, and Process, which moves bytes
// between the socket and the core and turns the core's events into the application's callbacks.
//
// Threads: none (see EventClientInternal.h). Every callback runs with no lock held; after one,
// the code reads `freed` and `generation` again before it touches the connection.
#include "event/EventClientInternal.h"

#include "engine/Diagnostics.h"
#include "socket/quelvarSocketInternal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>

namespace qvevent {

using qvengine::hasError;
using qvengine::ProtocolCore;
using qvengine::setError;

namespace {

// Goes into the error texts of this source file and, through logLine, to the logging function as
// the location.
const char kFile[] = "EventClient.cpp";
// Receives per Process call before the loop gets its turn again (the client then asks to be
// called at once, through a timeout of 0).
constexpr int kReadRounds = 16;
// Room asked of the core for one receive. If the core offers just that much, one Process call
// takes in at most 16 * 64 KiB = 1 MiB before the loop gets its turn.
constexpr size_t kReadChunk = 64 * 1024;

// Also releases a client that Create could not finish, so it copes with a missing TLS session and
// an fd of -1. The TLS session goes while its socket is still open, then the socket is closed.
void destroy(Client *c) {
    if (c->tls) c->tls.reset();
    if (c->fd >= 0) ::close(c->fd);
    freeProperties(c->props);
    delete c;
}

// Passes the adapter the same three values an application without one would ask for, so both ways
// of driving the client agree. A freed client reports nothing more; its adapter hears of the end
// through detach.
void notifyWatcher(Client *c) {
    if (c->watch == nullptr || c->freed) return;
    c->watch(c->watchUserData, quelvarEventClientFd(c), quelvarEventClientInterest(c),
             quelvarEventClientTimeoutMillis(c));
}

// Held by every public call: the outermost one tells the adapter what to watch next, or releases
// a client that a callback freed.
class Entered {
  public:
    // Depth counts the public calls on the stack. With Process at 1 and a done function calling
    // free at 2, free's guard brings it back to 1 and leaves the client alive; the guard of
    // Process reaches 0 and destroys it.
    explicit Entered(Client *c) : c_(c) { ++c_->depth; }
    ~Entered() {
        if (--c_->depth > 0) return;
        if (c_->freed)
            destroy(c_);
        else
            notifyWatcher(c_);
    }
    // A copy would lower depth a second time and could release the client while a call still uses
    // it.
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;

  private:
    Client *c_;
};

// Returns the index that serves as the core's token for the request. Released slots are reused
// before the vector grows, the last released first: with 0, 1 and 2 taken and 1 released, the next
// request gets 1 again.
uint64_t takeSlot(Client *c, QuelvarEventDoneFp done, QuelvarEventGetFp getDone, void *userData) {
    uint64_t index;
    if (c->freeSlots.empty()) {
        c->slots.emplace_back();
        index = c->slots.size() - 1;
    } else {
        index = c->freeSlots.back();
        c->freeSlots.pop_back();
    }
    Completion &slot = c->slots[index];
    slot.done = done;
    slot.getDone = getDone;
    slot.userData = userData;
    slot.inUse = true;
    return index;
}

// The token must belong to a slot in use: releasing it twice would put the index into freeSlots
// twice, and two requests would then share one slot.
void releaseSlot(Client *c, uint64_t token) {
    c->slots[token].inUse = false;
    c->freeSlots.push_back(token);
}

// Completes one request: its slot is free again before the application's function runs, which
// may queue new requests.
void finish(Client *c, uint64_t token, const char *result, MsgUnitArr *units, const QuelvarException *error) {
    // A token that is out of range or already completed has no function left to call. The units
    // were handed over with the call, so they are released here.
    if (token >= c->slots.size() || !c->slots[token].inUse) {
        freeMsgUnitArr(units);
        return;
    }
    // A copy, not a reference: the application's function may queue requests, which can reuse this
    // slot or make the vector move.
    const Completion done = c->slots[token];
    releaseSlot(c, token);
    // Cleared before the done function runs, so that it may call connect() again; connect()
    // refuses while this flag is set.
    if (token == c->connectToken) c->connectPending = false;
    if (done.getDone != nullptr) {
        // The units pass to the application's function here and are not freed afterwards. On an
        // error they are null and the record tells why.
        done.getDone(done.userData, units, error);
        return;
    }
    freeMsgUnitArr(units);
    if (done.done != nullptr) done.done(done.userData, error == nullptr ? result : nullptr, error);
}

// Builds the record for the cases where the connection is absent or ends. The detail is joined
// with ": " unless it is empty; it must not be null, since its first character is read.
void noConnection(QuelvarException *e, const char *why, const char *detail) {
    setError(e, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] %s%s%s", kFile, __LINE__, why, detail[0] ? ": " : "",
             detail);
}

// The payload as a text up to its first zero byte (the frame decoder terminates every payload).
const char *textOf(const SocketDataHolder &frame) {
    return frame.blob.data != nullptr ? frame.blob.data : "";
}

// Completes the request that an answer belongs to. The method decides how the payload is read:
// login, get, the two with a list of QoS texts, or plain text. The payload is copied or parsed and
// then freed before finish runs, so no application code runs while the frame still holds it.
void answered(Client *c, ProtocolCore::Event &ev) {
    SocketDataHolder &frame = ev.frame;
    const char *method = ev.request.method;
    const uint64_t token = ev.request.token;
    const bool login = std::strcmp(method, QUELVAR_METHOD_CONNECT) == 0;
    QuelvarException error;
    initializeQuelvarException(&error);
    if (frame.type == MSG_TYPE_EXCEPTION) {
        convertToQuelvarException(&frame.blob, &error, false);
        freeBlobHolderContent(&frame.blob);
        // A refused login leaves the connection without use, so it is closed and the connect
        // completes from loseConnection. An exception to any other request fails that request
        // alone, and the connection stays up.
        if (login) {
            logLine(c, QUELVAR_LOG_WARN, "The broker refused the login: %s", error.errorCode);
            loseConnection(c, error);
        } else {
            finish(c, token, nullptr, nullptr, &error);
        }
        return;
    }
    if (login) {
        std::string id;
        std::string answer = textOf(frame);
        freeBlobHolderContent(&frame.blob);
        // Two ways to fail: takeSecretSessionId fills the record itself and returns false, or it
        // succeeds with an empty id, which is made an error here because a session needs one.
        if (takeSecretSessionId(answer.c_str(), &id, &error) && id.empty())
            setError(&error, QUELVAR_ERR_RESPONSE,
                     "[%.100s:%d] The connect answer carries no secret session id", kFile, __LINE__);
        if (hasError(&error)) {
            loseConnection(c, error);
            return;
        }
        c->core->setSecretSessionId(id.c_str());
        // Set before the listener is told, so that the listener can send requests from inside its
        // callback; acceptRequest lets them through in this phase only.
        c->phase = Phase::LoggedIn;
        logLine(c, QUELVAR_LOG_INFO, "Logged in (secretSessionId=%s)", qvengine::masked(id.c_str()).c_str());
        const uint64_t generation = c->generation;
        setState(c, QUELVAR_EVENT_STATE_CONNECTED, nullptr);
        // The listener may have closed the connection or freed the client. Then loseConnection has
        // completed the connect with its reason already, and the token may belong to a newer
        // request.
        if (!c->freed && c->generation == generation) finish(c, token, answer.c_str(), nullptr, nullptr);
        return;
    }
    if (std::strcmp(method, QUELVAR_METHOD_GET) == 0) {
        MsgUnitArr *units = quelvarParseMsgUnitArr(frame.blob.dataLen, frame.blob.data, &error);
        freeBlobHolderContent(&frame.blob);
        // Null units mean that the answer could not be parsed, and the record from the parser goes
        // to the application instead.
        finish(c, token, nullptr, units, units != nullptr ? nullptr : &error);
        return;
    }
    if (std::strcmp(method, QUELVAR_METHOD_UNSUBSCRIBE) == 0 ||
        std::strcmp(method, QUELVAR_METHOD_ERASE) == 0) {
        QosArr *qos = quelvarParseQosArr(frame.blob.dataLen, frame.blob.data, &error);
        freeBlobHolderContent(&frame.blob);
        std::string all;
        // One answer can carry several QoS texts; they are joined without a separator. Entries "A"
        // and "B" reach the done function as "AB", and an empty list as "".
        for (size_t i = 0; qos != nullptr && i < qos->len; ++i) all += qos->qosArr[i];
        freeQosArr(qos);
        finish(c, token, all.c_str(), nullptr, hasError(&error) ? &error : nullptr);
        return;
    }
    const std::string result = textOf(frame);
    freeBlobHolderContent(&frame.blob);
    const bool logout = std::strcmp(method, QUELVAR_METHOD_DISCONNECT) == 0;
    const uint64_t generation = c->generation;
    finish(c, token, result.c_str(), nullptr, nullptr);
    // The logout's own function has run with success by now. Closing comes second, so that just
    // the other pending requests get "Logged out" as an error. If that function ended the
    // connection itself, there is nothing left to close.
    if (logout && !c->freed && c->generation == generation) {
        noConnection(&error, "Logged out", "");
        loseConnection(c, error, true);
    }
}

// A call of the broker: an update goes to the application's function and its outcome back.
void brokerCall(Client *c, ProtocolCore::Event &ev) {
    SocketDataHolder &frame = ev.frame;
    QuelvarShownText shown;
    // Both kinds of update take the same path below; the oneway one is marked in the units. Any
    // other method name is logged and dropped, with no answer queued for it.
    const bool oneway = std::strcmp(frame.methodName, QUELVAR_METHOD_UPDATE_ONEWAY) == 0;
    if (!oneway && std::strcmp(frame.methodName, QUELVAR_METHOD_UPDATE) != 0) {
        freeBlobHolderContent(&frame.blob);
        logLine(c, QUELVAR_LOG_ERROR, "Received unknown callback methodName=%s",
                quelvarShownMethodName(frame.methodName, &shown));
        return;
    }
    QuelvarException error;
    initializeQuelvarException(&error);
    MsgUnitArr *units = quelvarParseMsgUnitArr(frame.blob.dataLen, frame.blob.data, &error);
    freeBlobHolderContent(&frame.blob);
    if (units == nullptr) {
        logLine(c, QUELVAR_LOG_ERROR, "Couldn't read the messages of an update: %s", error.message);
        // The broker gets the parse error as the outcome of its call. The application's update
        // function is not called for it.
        c->core->answerCall(frame, nullptr, false, error);
        return;
    }
    strncpy0(units->secretSessionId, frame.secretSessionId, sizeof units->secretSessionId);
    units->isOneway = oneway;
    bool ok = true;
    if (c->update == nullptr) {
        for (size_t i = 0; i < units->len; ++i) {
            logLine(c, QUELVAR_LOG_INFO,
                    "CALLBACK update() default handler: Asynchronous message update arrived:%s id=%s, we "
                    "ignore it "
                    "in this default handler",
                    units->msgUnitArr[i].key != nullptr ? units->msgUnitArr[i].key : "",
                    quelvarShownRequestId(frame.requestId, &shown));
            // Without an update function each message is acknowledged as if it had been handled,
            // so the broker receives a normal answer. The text belongs to the units.
            units->msgUnitArr[i].responseQos = strcpyAlloc(QUELVAR_UPDATE_OK_QOS);
        }
    } else {
        const uint64_t generation = c->generation;
        ok = c->update(units, c->updateUserData, &error);
        // The request id belongs to the connection the update came over. Once that is gone the
        // core has been reset, and an answer queued now would go into the stream of a later
        // connection.
        if (c->freed || c->generation != generation) {
            freeMsgUnitArr(units);
            return;
        }
    }
    c->core->answerCall(frame, units, ok, error);
    freeMsgUnitArr(units);
}

// Hands out every whole frame buffered; false when the connection ended or the client was freed
// by one of the callbacks.
bool dispatch(Client *c) {
    // Taken once for the whole loop and compared after each event. loseConnection raises it, so
    // even a callback that closed the connection and began a new one is noticed, which a look at
    // phase or fd could miss.
    const uint64_t generation = c->generation;
    const bool debug = c->logLevel >= QUELVAR_LOG_DUMP;
    ProtocolCore::Event ev;
    while (c->core->next(&ev, debug)) {
        QuelvarShownText shown;
        QuelvarException reason;
        switch (ev.kind) {
            case ProtocolCore::Event::Kind::Answer:
                answered(c, ev);
                break;
            case ProtocolCore::Event::Kind::Call:
                brokerCall(c, ev);
                break;
            case ProtocolCore::Event::Kind::Stray:
                logLine(c, QUELVAR_LOG_WARN, "RequestId '%s' is not registered (its caller gave up on it)",
                        quelvarShownRequestId(ev.frame.requestId, &shown));
                break;
            // Just this one message is unusable; the loop goes on with the next frame. Kind::Lost
            // differs in that the stream itself cannot be read further, so the connection has to
            // end.
            case ProtocolCore::Event::Kind::Malformed:
                freeBlobHolderContent(&ev.frame.blob);
                logLine(c, QUELVAR_LOG_ERROR, "Couldn't read message from quelvar: errorCode=%s message=%s",
                        ev.error.errorCode, ev.error.message);
                break;
            case ProtocolCore::Event::Kind::Lost:
                logLine(c, QUELVAR_LOG_ERROR, "The stream from quelvar cannot be read on: %s",
                        ev.error.message);
                noConnection(&reason, "Lost connection to quelvar", ev.error.message);
                loseConnection(c, reason);
                return false;
        }
        if (c->freed || c->generation != generation) return false;
    }
    return true;
}

// Reads what the socket holds (a bounded number of receives) and dispatches it.
void readSome(Client *c) {
    // Set again only when the rounds run out. Each early return leaves it false, because then the
    // socket had no more to give or the connection has gone.
    c->readAgain = false;
    for (int round = 0; round < kReadRounds; ++round) {
        size_t room = 0;
        char *buf = c->core->reserve(kReadChunk, &room);
        ssize_t n;
        if (c->tls) {
            qvtls::Session::Progress want = qvtls::Session::Progress::WantRead;
            n = c->tls->readNow(buf, room, &want);
        } else {
            do {
                n = ::recv(c->fd, buf, room, 0);
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        QuelvarException reason;
        if (n == 0) {
            QuelvarException cut;
            // Tells an end in the middle of a frame from one between two frames, so that the
            // reason given to the pending requests says whether a message was cut off.
            if (c->core->finish(&cut))
                noConnection(&reason, "Lost connection to quelvar in the middle of a message", cut.message);
            else
                noConnection(&reason, "Lost connection to quelvar with server side EOF", "");
            loseConnection(c, reason);
            return;
        }
        if (n < 0) {
            char text[256];
            qv_strerror(text, sizeof text, errno);
            noConnection(&reason, "Lost connection to quelvar", text);
            loseConnection(c, reason);
            return;
        }
        c->core->commit(static_cast<size_t>(n));
        if (!dispatch(c)) return;
        // A short receive on plain TCP means the socket held no more, which saves a call that
        // would meet EAGAIN: 1200 bytes into a room of 65536 end the loop, 65536 bytes ask for
        // another round. Under TLS a short read proves nothing, as further records may wait, so
        // the loop runs on to EAGAIN.
        if (!c->tls && static_cast<size_t>(n) < room) return;  // the socket is drained
    }
    c->readAgain = true;
}

// Writes what the core holds until the socket would block.
void flush(Client *c) {
    c->writeBlocked = false;
    while (c->core->outputSize() > 0) {
        ssize_t n;
        if (c->tls) {
            // A write that met EAGAIN is repeated with at least the same bytes, as TLS asks.
            qvtls::Session::Progress want = qvtls::Session::Progress::WantWrite;
            n = c->tls->writeNow(c->core->output(), c->core->outputSize(), &want);
            // TLS may need to receive before it can send. Process looks at this direction to
            // repeat the write when the socket becomes readable, not just when it becomes
            // writable.
            if (n < 0 && errno == EAGAIN) c->tlsWant = want;
        } else {
            do {
                // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which ends the
                // process by default. With it the send fails with an error that is handled below.
                n = ::send(c->fd, c->core->output(), c->core->outputSize(), MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c->writeBlocked = true;
            return;
        }
        if (n <= 0) {
            char text[256];
            qv_strerror(text, sizeof text, errno);
            QuelvarException reason;
            noConnection(&reason, "Lost connection to quelvar server", text);
            loseConnection(c, reason);
            return;
        }
        // A write may take just a part. What was sent is dropped from the core's output, and the
        // loop offers the rest.
        c->core->consume(static_cast<size_t>(n));
    }
}

// Runs at the end of each Process call that still has a live client. One reading of the clock
// serves the connect deadline and the request deadlines.
void expireDeadlines(Client *c) {
    const int64_t now = nowMillis();
    if ((c->phase == Phase::TcpConnecting || c->phase == Phase::Handshaking) && now >= c->connectDeadline)
        driveConnect(c, 0);
    ProtocolCore::Pending p;
    while (!c->freed && c->core->expire(now, &p)) {
        QuelvarException e;
        setError(&e, QUELVAR_ERR_RESPONSE_TIMEOUT,
                 "[%.100s:%d] No response for %s() within %ld ms "
                 "(-dispatch/connection/plugin/socket/responseTimeout)",
                 kFile, __LINE__, p.method, c->settings.responseTimeout);
        // A login without an answer in time ends the whole connection. For another request only
        // its own slot is completed; an answer that comes later shows up in dispatch as a stray.
        if (p.token == c->connectToken && c->connectPending) {
            loseConnection(c, e);
            return;
        }
        finish(c, p.token, nullptr, nullptr, &e);
    }
}

// The argument checks of every request but connect; false with the record filled.
bool acceptRequest(Client *c, const char *name, QuelvarException *ex) {
    // Without a record there is nowhere to report a refusal, so the request is turned down at
    // once.
    if (ex == nullptr) return false;
    initializeQuelvarException(ex);
    if (c == nullptr) {
        setError(ex, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                 "[%.100s:%d] Please provide a valid QuelvarEventClient to %s()", kFile, __LINE__, name);
        return false;
    }
    // Reached when a done function that runs during free queues a new request: the client is still
    // in memory but accepts nothing more.
    if (c->freed) {
        noConnection(ex, "The client is being freed", "");
        return false;
    }
    if (c->phase == Phase::Idle) {
        setError(ex, QUELVAR_ERR_NO_CONNECTION, "[%.100s:%d] Not connected to quelvar, %s() failed", kFile,
                 __LINE__, name);
        return false;
    }
    // There is a socket, but the connect, the handshake or the login is still under way. This gets
    // a different error code from the idle case above.
    if (c->phase != Phase::LoggedIn) {
        setError(ex, QUELVAR_ERR_NOT_CONNECTED, "[%.100s:%d] Please call connect() before invoking '%s'",
                 kFile, __LINE__, name);
        return false;
    }
    return true;
}

// A negative timeout means no deadline. Otherwise it is an absolute time: at 1000 with a timeout
// of 5000 the request expires at 6000, and a timeout of 0 is due at the next check.
int64_t responseDeadline(const Client *c) {
    return c->settings.responseTimeout < 0 ? ProtocolCore::kNoDeadline
                                           : nowMillis() + c->settings.responseTimeout;
}

// One request: a slot, then the core's encoding; the slot goes back when nothing was queued.
template <class Encode>
bool submit(Client *c, QuelvarEventDoneFp done, QuelvarEventGetFp getDone, void *userData,
            QuelvarException *ex, Encode &&encode) {
    // Stands before the encoding, so its destructor runs after the request is queued. The adapter
    // then hears that there is output to write; the socket itself is left to Process.
    Entered entered(c);
    bool queued = false;
    try {
        const uint64_t token = takeSlot(c, done, getDone, userData);
        queued = encode(token, responseDeadline(c));
        // Nothing was queued, so the caller gets false and the done function will not run.
        if (!queued) releaseSlot(c, token);
    } catch (const std::bad_alloc &) {
        setError(ex, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the request", kFile, __LINE__);
    }
    return queued;
}

// The shared path of subscribe, unsubscribe, erase and get. `method` selects the request and
// `name` appears in the text for a missing key. A null key is refused here, while a null qos goes
// on to the core as it is.
bool keyQosRequest(Client *c, const char *method, const char *name, const char *key, const char *qos,
                   QuelvarEventDoneFp done, QuelvarEventGetFp getDone, void *userData, QuelvarException *ex) {
    if (!acceptRequest(c, method, ex)) return false;
    if (key == nullptr) {
        setError(ex, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC, "[%.100s:%d] Please provide valid arguments to %s()",
                 kFile, __LINE__, name);
        return false;
    }
    return submit(c, done, getDone, userData, ex, [&](uint64_t token, int64_t deadline) {
        return c->core->invokeKeyQos(method, key, qos, deadline, token, ex);
    });
}

bool textRequest(Client *c, const char *method, const char *qos, QuelvarEventDoneFp done, void *userData,
                 QuelvarException *ex) {
    if (!acceptRequest(c, method, ex)) return false;
    return submit(c, done, nullptr, userData, ex, [&](uint64_t token, int64_t deadline) {
        return c->core->invokeText(method, qos, deadline, token, ex);
    });
}

}  // namespace

// The steady clock does not jump when the system time is set, so deadlines keep their distance.
// The values mean something only in comparison with each other.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void logLine(Client *c, QUELVAR_LOG_LEVEL level, const char *fmt, ...) {
    // Checked before formatting, so lines that are filtered out cost nothing. A greater level
    // means more detail.
    if (c->log == nullptr || level > c->logLevel) return;
    std::string line;
    try {
        va_list ap;
        va_start(ap, fmt);
        line = qvengine::formatLineV(fmt, ap);
        va_end(ap);
    } catch (const std::bad_alloc &) {
        // Logging also happens in the middle of error handling, so a line that cannot be formatted
        // is dropped rather than letting the exception out.
        return;
    }
    // The finished line goes in as an argument, not as the format, since it may hold percent signs
    // from broker texts.
    c->log(c->logUserP, c->logLevel, level, kFile, "%s", line.c_str());
}

void setState(Client *c, int state, const QuelvarException *reason) {
    // The listener hears of changes, not of repeats: a second login over a connected client sets
    // CONNECTED again and causes no call.
    if (c->state == state) return;
    c->state = state;
    // The new state is stored before the call, so code that re-enters from the listener sees it. A
    // freed client still records the state but tells nobody.
    if (c->stateFp != nullptr && !c->freed) c->stateFp(c->stateUserData, state, reason);
}

void closeTransport(Client *c) {
    if (c->fd >= 0 && c->watch != nullptr && !c->freed) c->watch(c->watchUserData, -1, 0, -1);
    if (c->tls) c->tls.reset();
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
}

// Everything about the old connection is put away before the first callback: socket closed, phase
// idle, generation raised, requests taken out and the core reset. A done function can therefore
// call connect() at once without mixing old and new requests.
void loseConnection(Client *c, const QuelvarException &reason, bool orderly) {
    closeTransport(c);
    c->phase = Phase::Idle;
    ++c->generation;
    c->readAgain = c->writeBlocked = false;
    c->connectDeadline = ProtocolCore::kNoDeadline;
    std::vector<ProtocolCore::Pending> pending = c->core->takeAll();
    c->core->reset();
    // The connect first when it never reached the core (TCP or TLS under way), then the rest in
    // order of acceptance. They wait in the client, not on this stack: a function that frees the
    // client completes all that are left before its free returns.
    if (c->connectPending) {
        bool inCore = false;
        for (const ProtocolCore::Pending &p : pending) inCore = inCore || p.token == c->connectToken;
        // With TCP still connecting the core has no requests, so the connect's token is added
        // here. After the login was encoded the core lists the token itself, and adding it again
        // would queue it twice.
        if (!inCore) c->orphans.push_back({c->connectToken, reason});
    }
    for (const ProtocolCore::Pending &p : pending) c->orphans.push_back({p.token, reason});
    while (!c->orphans.empty()) {
        // Copied and removed before the call, because a done function may re-enter and empty the
        // queue; a reference to its front would then dangle.
        const Orphan o = c->orphans.front();
        c->orphans.pop_front();
        finish(c, o.token, nullptr, nullptr, &o.reason);
    }
    setState(c, QUELVAR_EVENT_STATE_DISCONNECTED, orderly ? nullptr : &reason);
}

void failConnect(Client *c, const QuelvarException &reason) {
    loseConnection(c, reason, false);
}

void transportReady(Client *c) {
    QuelvarException error;
    initializeQuelvarException(&error);
    // The login is only encoded here. Process goes on to its reading and writing step after
    // driveConnect, so the bytes can leave in the same call.
    if (!sendLogin(c, &error)) loseConnection(c, error, false);
}

}  // namespace qvevent

using namespace qvevent;

extern "C" {

QuelvarEventClient *quelvarEventClientCreate(int argc, const char *const *argv, QuelvarException *ex) {
    // The record is optional here, unlike in the request functions, which refuse a null one.
    if (ex != nullptr) initializeQuelvarException(ex);
    Client *c = new (std::nothrow) Client();
    if (c == nullptr) {
        setError(ex, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the event client", kFile,
                 __LINE__);
        return nullptr;
    }
    try {
        c->argc = argc;
        // The pointer is kept and the array is not copied.
        c->argv = argv;
        c->props = createProperties(argc, const_cast<const char **>(argv));
        if (c->props == nullptr) throw std::bad_alloc();
        c->logLevel = parseLogLevel(c->props->getString(c->props, "logLevel", "WARN"));
        c->log = quelvarDefaultLogging;
        // Settings errors go into a local record first, since the caller may have passed none.
        QuelvarException local;
        initializeQuelvarException(&local);
        if (!readSettings(c, &local)) {
            if (ex != nullptr) *ex = local;
            destroy(c);
            return nullptr;
        }
        c->core.reset(new ProtocolCore(c->settings.maxMessageSize));
        c->slots.reserve(64);
    } catch (const std::bad_alloc &) {
        setError(ex, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for the event client", kFile,
                 __LINE__);
        destroy(c);
        return nullptr;
    }
    return c;
}

void quelvarEventClientFree(QuelvarEventClient *c) {
    if (c == nullptr || c->freed) return;
    Entered entered(c);
    // Set before the connection is closed: done functions that run now have their requests
    // refused, a second free returns at once and the state listener stays silent. The memory lasts
    // until the outermost guard ends.
    c->freed = true;
    try {
        QuelvarException reason;
        noConnection(&reason, "The client is freed", "");
        loseConnection(c, reason, true);
    } catch (...) {
    }
    c->watch = nullptr;
    if (c->detach != nullptr) {
        QuelvarEventDetachFp detach = c->detach;
        // Cleared before the call, so detach runs once. It gets the user data given to Watch and
        // comes after the socket is closed.
        c->detach = nullptr;
        detach(c->watchUserData);
    }
}

int quelvarEventClientFd(const QuelvarEventClient *c) {
    return c != nullptr && !c->freed && c->phase != Phase::Idle ? c->fd : -1;
}

int quelvarEventClientInterest(const QuelvarEventClient *c) {
    if (c == nullptr || c->freed) return 0;
    switch (c->phase) {
        case Phase::Idle:
            return 0;
        case Phase::TcpConnecting:
            return QUELVAR_EVENT_WRITE;
        case Phase::Handshaking:
            return c->tlsWant == qvtls::Session::Progress::WantWrite ? QUELVAR_EVENT_WRITE
                                                                     : QUELVAR_EVENT_READ;
        default:
            // Reading is wanted throughout, as updates can come at any time. Writing is wanted
            // just while output waits; otherwise a loop that reports a writable socket again and
            // again would spin.
            return QUELVAR_EVENT_READ | (c->core->outputSize() > 0 ? QUELVAR_EVENT_WRITE : 0);
    }
}

long quelvarEventClientTimeoutMillis(const QuelvarEventClient *c) {
    if (c == nullptr || c->freed || c->phase == Phase::Idle) return -1;
    // Bytes may already be inside the TLS session, where the loop cannot see them, so the next
    // call must not wait for a socket event.
    if (c->readAgain) return 0;
    int64_t deadline = c->core->nextDeadline();
    if (c->phase == Phase::TcpConnecting || c->phase == Phase::Handshaking)
        deadline = std::min(deadline, c->connectDeadline);
    if (deadline == ProtocolCore::kNoDeadline) return -1;
    const int64_t left = deadline - nowMillis();
    // A deadline at 5000 gives 800 at time 4200 and 0 at 5100, where the plain difference would be
    // -100 and read as no timeout. Longer waits are capped, and the rest is worked out at the next
    // call.
    return left <= 0 ? 0 : left > 2147483647 ? 2147483647L : static_cast<long>(left);
}

void quelvarEventClientProcess(QuelvarEventClient *c, int events) {
    if (c == nullptr || c->freed) return;
    Entered entered(c);
    try {
        if (c->phase == Phase::TcpConnecting || c->phase == Phase::Handshaking) {
            if (events != 0) driveConnect(c, events);
        }
        // Not an else: a connect that has just moved on to the login goes straight on to send it.
        // The phase is read again because driveConnect may have changed it.
        if (c->phase == Phase::LoggingIn || c->phase == Phase::LoggedIn) {
            const uint64_t generation = c->generation;
            if ((events & QUELVAR_EVENT_READ) != 0 || c->readAgain) readSome(c);
            const bool tlsWaitsForRead = c->tls && c->tlsWant == qvtls::Session::Progress::WantRead;
            // Reading comes first, so answers queued for the broker's calls leave in the same
            // pass. Output is written when the socket is writable, when the last write was not
            // blocked, or when a TLS write waited for input that has now come.
            if (!c->freed && c->generation == generation && c->core->outputSize() > 0 &&
                ((events & QUELVAR_EVENT_WRITE) != 0 || !c->writeBlocked ||
                 (tlsWaitsForRead && (events & QUELVAR_EVENT_READ) != 0)))
                flush(c);
        }
        if (!c->freed) expireDeadlines(c);
    } catch (const std::bad_alloc &) {
        QuelvarException reason;
        noConnection(&reason, "Out of memory while reading from quelvar", "");
        if (!c->freed) loseConnection(c, reason, false);
    }
}

bool quelvarEventClientConnect(QuelvarEventClient *c, const char *connectQos, UpdateFp update,
                               void *updateUserData, QuelvarEventDoneFp done, void *doneUserData,
                               QuelvarException *ex) {
    if (ex == nullptr) return false;
    initializeQuelvarException(ex);
    if (c == nullptr || c->freed) {
        setError(ex, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                 "[%.100s:%d] Please provide a valid QuelvarEventClient to connect()", kFile, __LINE__);
        return false;
    }
    if (connectQos == nullptr ||
        (std::strcmp(connectQos, "<qos/>") != 0 && std::strstr(connectQos, "<callback") == nullptr &&
         std::strstr(connectQos, "</qos>") == nullptr)) {
        setError(ex, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                 "[%.100s:%d] Please provide valid 'qos' markup to connect()", kFile, __LINE__);
        return false;
    }
    // One connect at a time, since connectToken can hold a single token.
    if (c->connectPending) {
        setError(ex, QUELVAR_ERR_ILLEGAL_ARGUMENT, "[%.100s:%d] A connect() is under way already", kFile,
                 __LINE__);
        return false;
    }
    Entered entered(c);
    try {
        // "<qos/>" is the empty QoS, to which the callback section is added like to any other.
        c->connectQos = std::strcmp(connectQos, "<qos/>") == 0 ? "<qos></qos>" : connectQos;
        c->update = update;
        c->updateUserData = updateUserData;
        c->connectToken = takeSlot(c, done, nullptr, doneUserData);
        c->connectPending = true;
        if (c->phase == Phase::LoggedIn) {
            // A new login over the connection in place, its header carrying the current session.
            if (sendLogin(c, ex)) {
                // Other requests stay possible while the second login waits for its answer.
                c->phase = Phase::LoggedIn;
                return true;
            }
        } else {
            // Each new connect begins again with the first broker and its first address, whatever
            // the last one reached.
            c->server = 0;
            c->address = 0;
            setState(c, QUELVAR_EVENT_STATE_CONNECTING, nullptr);
            // The listener freed the client, and the free has already completed this connect
            // through its done function. Returning true keeps the rule that false means the
            // function will not be called for it.
            if (c->freed) return true;
            if (startConnect(c, ex)) return true;
            c->phase = Phase::Idle;
            setState(c, QUELVAR_EVENT_STATE_DISCONNECTED, ex);
        }
    } catch (const std::bad_alloc &) {
        setError(ex, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] No memory for connect()", kFile, __LINE__);
    }
    // The failed attempt gives its slot back without calling the done function, as the caller
    // learns of it from the return value. If the flag is off, finish has released the slot already
    // and it must not be released twice.
    if (c->connectPending) {
        c->connectPending = false;
        releaseSlot(c, c->connectToken);
    }
    return false;
}

bool quelvarEventClientPublish(QuelvarEventClient *c, MsgUnit *msgUnit, QuelvarEventDoneFp done,
                               void *doneUserData, QuelvarException *ex) {
    if (!acceptRequest(c, QUELVAR_METHOD_PUBLISH, ex)) return false;
    if (msgUnit == nullptr) {
        setError(ex, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC, "[%.100s:%d] Please provide a message to publish()",
                 kFile, __LINE__);
        return false;
    }
    return submit(c, done, nullptr, doneUserData, ex, [&](uint64_t token, int64_t deadline) {
        return c->core->publish(msgUnit, deadline, token, ex);
    });
}

bool quelvarEventClientSubscribe(QuelvarEventClient *c, const char *key, const char *qos,
                                 QuelvarEventDoneFp done, void *doneUserData, QuelvarException *ex) {
    return keyQosRequest(c, QUELVAR_METHOD_SUBSCRIBE, "quelvarSubscribe", key, qos, done, nullptr,
                         doneUserData, ex);
}

bool quelvarEventClientUnsubscribe(QuelvarEventClient *c, const char *key, const char *qos,
                                   QuelvarEventDoneFp done, void *doneUserData, QuelvarException *ex) {
    return keyQosRequest(c, QUELVAR_METHOD_UNSUBSCRIBE, "quelvarUnSubscribe", key, qos, done, nullptr,
                         doneUserData, ex);
}

bool quelvarEventClientErase(QuelvarEventClient *c, const char *key, const char *qos, QuelvarEventDoneFp done,
                             void *doneUserData, QuelvarException *ex) {
    return keyQosRequest(c, QUELVAR_METHOD_ERASE, "quelvarErase", key, qos, done, nullptr, doneUserData, ex);
}

bool quelvarEventClientGet(QuelvarEventClient *c, const char *key, const char *qos, QuelvarEventGetFp done,
                           void *doneUserData, QuelvarException *ex) {
    // The function goes in as getDone, which makes finish hand over the message units instead of a
    // text.
    return keyQosRequest(c, QUELVAR_METHOD_GET, "quelvarGet", key, qos, nullptr, done, doneUserData, ex);
}

bool quelvarEventClientPing(QuelvarEventClient *c, const char *qos, QuelvarEventDoneFp done,
                            void *doneUserData, QuelvarException *ex) {
    return textRequest(c, QUELVAR_METHOD_PING, qos, done, doneUserData, ex);
}

bool quelvarEventClientDisconnect(QuelvarEventClient *c, const char *qos, QuelvarEventDoneFp done,
                                  void *doneUserData, QuelvarException *ex) {
    // Only queues the logout. The connection closes when the broker's positive answer arrives; an
    // exception or a timeout completes this request and leaves the connection up.
    return textRequest(c, QUELVAR_METHOD_DISCONNECT, qos, done, doneUserData, ex);
}

void quelvarEventClientOnState(QuelvarEventClient *c, QuelvarEventStateFp listener, void *userData) {
    if (c == nullptr) return;
    // There is one listener; a new one replaces it and null turns it off. The current state is not
    // reported on registration, just later changes.
    c->stateFp = listener;
    c->stateUserData = userData;
}

void quelvarEventClientSetLogger(QuelvarEventClient *c, QuelvarLogging log, void *logUserP) {
    if (c == nullptr) return;
    // Null brings back the default logger and drops the user pointer with it. The log level stays
    // as read from the properties.
    c->log = log != nullptr ? log : quelvarDefaultLogging;
    c->logUserP = log != nullptr ? logUserP : nullptr;
}

bool quelvarEventClientWatch(QuelvarEventClient *c, QuelvarEventWatchFp watch, QuelvarEventDetachFp detach,
                             void *userData, QuelvarException *ex) {
    if (ex != nullptr) initializeQuelvarException(ex);
    // An adapter stays attached until the client is freed, which is where watch is cleared. A
    // second one is refused, as it would replace the user data that the first one's detach needs.
    if (c == nullptr || c->freed || watch == nullptr || c->watch != nullptr) {
        setError(ex, QUELVAR_ERR_ILLEGAL_ARGUMENT, "[%.100s:%d] %s", kFile, __LINE__,
                 c != nullptr && c->watch != nullptr ? "An event loop is attached to the client already"
                                                     : "Please provide a client and a watch function");
        return false;
    }
    // When this is the outermost call, the guard's end calls the new watch function with the
    // current descriptor, interest and timeout, so an adapter can be attached at any stage of a
    // connection.
    Entered entered(c);
    c->watch = watch;
    c->detach = detach;
    c->watchUserData = userData;
    return true;
}

}  // extern "C"
