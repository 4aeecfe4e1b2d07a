// SPDX-License-Identifier: Apache-2.0
// The event client's record and the steps its two source files share (EventClient.cpp: requests,
// Process and completions; EventConnect.cpp: settings, the non-blocking TCP connect, the TLS
// handshake and the login). Internal: not installed, not exported.
//
// Threads: none. Everything here runs on the application's loop thread, inside one of the public
// calls; no field needs a guard. Application code (done, update, state, watch and logging
// functions) may re-enter the public calls, so every step reads the state again after a callback:
// `generation` tells that the connection it worked on has gone, `depth` and `freed` that the
// client was freed and must be released once the outermost call returns.
#ifndef QUELVAR_EVENT_EVENTCLIENTINTERNAL_H
#define QUELVAR_EVENT_EVENTCLIENTINTERNAL_H

#include "QuelvarEventClient.h"
#include "engine/ProtocolCore.h"
#include "engine/Resolver.h"
#include "engine/ServerList.h"
#include "engine/quelvarTls.h"
#include "util/Properties.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qvevent {

enum class Phase {
    Idle,           // no socket
    TcpConnecting,  // non-blocking connect under way
    Handshaking,    // TLS handshake under way
    LoggingIn,      // the login is sent, its answer awaited
    LoggedIn,
};

// What a request completes through; kept in a slot whose index is the core's token.
struct Completion {
    QuelvarEventDoneFp done = nullptr;
    QuelvarEventGetFp getDone = nullptr;
    void *userData = nullptr;
    bool inUse = false;
};

// A request whose connection has gone, waiting for its done function.
struct Orphan {
    uint64_t token;
    QuelvarException reason;
};

struct Settings {
    std::vector<qvengine::ServerAddress> servers;  // from "servers", else the one host; tls per entry
    long connectTimeout = 10000;                   // ms; <= 0: the kernel's bound
    long responseTimeout = -1;                     // ms; -1: none
    bool tls = false;                              // the tls setting (every entry's tls includes it)
    qvtls::Settings tlsSettings;
    size_t maxMessageSize = QUELVAR_MAX_MSG_LEN;
};

}  // namespace qvevent

struct QuelvarEventClientStruct {
    int argc = 0;
    const char *const *argv = nullptr;
    Properties *props = nullptr;
    QuelvarLogging log = nullptr;
    void *logUserP = nullptr;
    QUELVAR_LOG_LEVEL logLevel = QUELVAR_LOG_WARN;
    qvevent::Settings settings;

    // ---- the connection ----
    qvevent::Phase phase = qvevent::Phase::Idle;
    int fd = -1;
    uint64_t generation = 0;                           // counts closed connections
    size_t server = 0;                                 // index of the broker being tried
    std::vector<qvengine::ResolvedAddress> addresses;  // of that broker
    size_t address = 0;                                // index of the address being tried
    int64_t connectDeadline = qvengine::ProtocolCore::kNoDeadline;
    std::unique_ptr<qvtls::Session> tls;
    qvtls::Session::Progress tlsWant = qvtls::Session::Progress::WantRead;  // of the handshake or a write
    size_t tlsRetryLen = 0;     // a TLS write that must be repeated with at least these bytes
    bool readAgain = false;     // bytes may wait (a read round was cut short, or inside TLS)
    bool writeBlocked = false;  // the last write stopped at EAGAIN
    std::unique_ptr<qvengine::ProtocolCore> core;

    // ---- the login ----
    std::string connectQos;  // the application's, until the login is encoded
    uint64_t connectToken = 0;
    bool connectPending = false;  // a connect request waits for its completion
    UpdateFp update = nullptr;
    void *updateUserData = nullptr;

    // ---- completions: a slot per request in flight, found by the core's token ----
    std::vector<qvevent::Completion> slots;
    std::vector<uint64_t> freeSlots;
    std::deque<qvevent::Orphan> orphans;  // of a lost connection, completed one after the other

    // ---- application hooks ----
    QuelvarEventStateFp stateFp = nullptr;
    void *stateUserData = nullptr;
    int state = QUELVAR_EVENT_STATE_DISCONNECTED;
    QuelvarEventWatchFp watch = nullptr;
    QuelvarEventDetachFp detach = nullptr;
    void *watchUserData = nullptr;

    // ---- re-entrance ----
    int depth = 0;       // public calls under way on the stack
    bool freed = false;  // freed from inside a callback: released when depth drops to 0
};

namespace qvevent {

using Client = QuelvarEventClientStruct;

int64_t nowMillis();
void logLine(Client *c, QUELVAR_LOG_LEVEL level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- EventConnect.cpp ----
// Reads the settings; false with the record filled when one cannot be used.
bool readSettings(Client *c, QuelvarException *exception);
// Starts the TCP connect to the brokers from c->server on; false (record filled) when none could
// even be started. Moves on to the handshake or the login when the connect completes at once.
bool startConnect(Client *c, QuelvarException *exception);
// Drives a connect or handshake under way with the events that occurred (0 after a time-out).
void driveConnect(Client *c, int events);
// Encodes the login for the current connection; false (record filled) when it cannot be.
bool sendLogin(Client *c, QuelvarException *exception);
// The secret session id of a connect answer; false with "user.response" when it is too long.
bool takeSecretSessionId(const char *answer, std::string *id, QuelvarException *exception);

// ---- EventClient.cpp ----
// Closes the socket (and its TLS session); the adapter is told first, so that it never watches
// a number the next socket may get.
void closeTransport(Client *c);
// Closes the connection and completes the connect and every pending request with the reason; the
// state listener is told the reason too unless the end was orderly (a logout, the free).
void loseConnection(Client *c, const QuelvarException &reason, bool orderly = false);
// Ends a connect attempt that never reached the login with its reason.
void failConnect(Client *c, const QuelvarException &reason);
void setState(Client *c, int state, const QuelvarException *reason);
// The connection is up (after TCP, and TLS when on): the login goes out.
void transportReady(Client *c);

}  // namespace qvevent

#endif  // QUELVAR_EVENT_EVENTCLIENTINTERNAL_H
