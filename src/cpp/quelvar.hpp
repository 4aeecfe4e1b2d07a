// SPDX-License-Identifier: Apache-2.0
/*
 * quelvar.hpp: the C++17 interface of libquelvar, a header-only layer over the public C API.
 *
 *     quelvar::Client client({{"dispatch/connection/plugin/socket/hostname", "127.0.0.1:7607"}});
 *     client.connect(quelvar::ConnectQos().user("ops").password("secret"),
 *                    [](const quelvar::Update &u) {
 *                        std::cout << u.key() << ": " << u.content() << "\n";
 *                        return std::string();  // answered with "<qos/>"
 *                    });
 *     client.subscribe(quelvar::Key::oid("news"));
 *     client.publish(quelvar::Key::oid("news"), "hello");
 *     client.disconnect();
 *
 * What it adds to the C interface, and nothing more:
 * - Lifetime: a Settings object is copied into the client that uses it, so the argument vector
 *   always outlives the C object. Clients and queues release their C object in the destructor;
 *   every text, array and record the C layer returns is released inside the call, and what the
 *   calls return are plain values owned by the caller. native() hands out the C object for what
 *   this layer does not offer; it stays owned by the C++ object.
 * - Errors: every failed call throws quelvar::Error with the C layer's error code, message and
 *   remote flag. No C++ exception ever reaches the C library: update handlers and state
 *   listeners are called inside a catch-all.
 * - Values: messages are std::string (content is binary safe); keys and QoS texts are XML texts
 *   passed through unchanged, or built with every value escaped by quelvar::Key, ConnectQos,
 *   SubscribeQos and Qos (quelvarQos.hpp), which every call takes beside the texts. publish({key, content})
 * sends one message; several go as a std::vector<Message> in one request. A key or QoS that holds a zero byte
 * is refused with "user.illegalargument" before anything is sent, because the C layer would cut it there.
 *
 * Clients:
 * - quelvar::Client is the fail-safe client (QuelvarAccess.h): it pings the broker, notices a lost
 *   connection, logs in again by itself and reports every state change to a listener. Any failed
 *   call counts as a lost connection there (see QuelvarAccess.h); calls made while it polls
 *   fail at once with "communication.noConnection".
 * - quelvar::BasicClient is the full client (QuelvarAccessUnparsed.h): one connection, no
 *   reconnect.
 * - Both are movable, not copyable. A moved-from client only accepts destruction and assignment;
 *   its other calls throw "user.illegalArgument".
 * - Threads: any number of threads may call one client at once (as in the C layer), but not
 *   while it is being destroyed or assigned to.
 *
 * Update handlers (UpdateHandler) run on the library's threads: by default on the C layer's
 * reused update threads, so several may run at once (settings maxUpdateThreads and orderedByKey,
 * QuelvarAccessUnparsed.h). A handler is called once per message of an update;
 * the Update it gets is a view that is valid during the call only. What it returns becomes the
 * return QoS of that message (an empty text answers "<qos/>"). A handler that throws
 * quelvar::Error answers the broker with that error code and message (an empty code counts as
 * "user.update.error"); any other exception with "user.update.error" and its what(). A throw
 * answers the whole update; its later messages are not handed to the handler. Without a handler every update
 * is acknowledged with
 * "<qos><state id='OK'/></qos>". A handler may call the operations of its own client (not with
 * single-threaded delivery, where nothing is read while it runs).
 *
 * The destructor waits for handler and listener calls in progress to return; updates that
 * arrive meanwhile are refused with "communication.noConnection". So a handler never runs once
 * the destructor has returned, and it may use objects that are destroyed after the client. Do
 * not destroy or assign a client from its own handler or listener.
 *
 * quelvar::Queue wraps the persistent queue (util/queue/QueueInterface.h) and serializes the calls
 * of several threads on one queue.
 *
 * The parts live in headers of their own, all included here: quelvarTypes.hpp (Error, Settings,
 * Message, Update, State, Statistics), quelvarClient.hpp (Client, BasicClient), quelvarQueue.hpp
 * (Queue) and quelvarQos.hpp (Key and the QoS builders).
 */
#ifndef QUELVAR_QUELVAR_HPP
#define QUELVAR_QUELVAR_HPP

#include "QuelvarAccess.h"
#include "QuelvarAccessUnparsed.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "util/queue/QueueInterface.h"
#include "quelvarQos.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quelvarClient.hpp"
#include "quelvarQueue.hpp"
#include "quelvarTypes.hpp"

#endif /* QUELVAR_QUELVAR_HPP */
