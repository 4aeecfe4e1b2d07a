// SPDX-License-Identifier: Apache-2.0
/*
 * quelvar::EventClient: the event client of QuelvarEventClient.h for C++, with callbacks as
 * std::function. It starts no thread: the application's loop watches fd() for interest() and calls
 * process() with what happened, at the latest after timeoutMillis() (or calls runOnce(), one poll
 * round). For libuv or libevent hand handle() to quelvarLibuvAttach / quelvarLibeventAttach.
 *
 *     quelvar::EventClient client({{"dispatch/connection/plugin/socket/port", "7607"}});
 *     client.connect("<qos/>", nullptr, [](std::string_view, const quelvar::Error *e) { ... });
 *     while (running) client.runOnce(-1);
 *
 * Every request throws quelvar::Error when it cannot be queued; otherwise its function runs exactly
 * once on the loop's thread: with the broker's return QoS and a null error, or with the error
 * ("communication.noConnection" when the connection is lost or the client destroyed,
 * "communication.responseTimeout", or the broker's). A function that throws is caught and its
 * exception dropped: it never crosses into the library. The update handler works as for
 * quelvar::Client (quelvar.hpp): its text is the return QoS (empty: "<qos/>"), a quelvar::Error it
 * throws is the answer. The destructor completes what is pending; it may run inside one of the
 * client's own callbacks.
 *
 * Threads: all calls on the one thread that runs the loop.
 */
#ifndef QUELVAR_CPP_QUELVAREVENTCLIENT_HPP
#define QUELVAR_CPP_QUELVAREVENTCLIENT_HPP

#include "quelvar.hpp"

#include "QuelvarEventClient.h"
#include "adapters/poll.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelvar {

/* Completion of a request: result is the broker's return QoS (empty on error). */
using EventDone = std::function<void(std::string_view result, const Error *error)>;
/* Completion of a get: the messages found. */
using EventGetDone = std::function<void(std::vector<Message> messages, const Error *error)>;
/* A change of the connection state (QUELVAR_EVENT_STATE_*); reason is null for orderly changes. */
using EventStateListener = std::function<void(int state, const Error *reason)>;

class EventClient {
  public:
    explicit EventClient(const Settings &settings = Settings()) : args_(new detail::ArgVector(settings)) {
        QuelvarException ex;
        c_ = quelvarEventClientCreate(args_->argc(), args_->argv(), &ex);
        if (c_ == nullptr) throw errorOf(ex);
        quelvarEventClientOnState(c_, onState, this);
    }
    ~EventClient() { quelvarEventClientFree(c_); }
    EventClient(const EventClient &) = delete;
    EventClient &operator=(const EventClient &) = delete;

    int fd() const noexcept { return quelvarEventClientFd(c_); }
    int interest() const noexcept { return quelvarEventClientInterest(c_); }
    long timeoutMillis() const noexcept { return quelvarEventClientTimeoutMillis(c_); }
    void process(int events) noexcept { quelvarEventClientProcess(c_, events); }
    /* One poll round (adapters/poll.h). */
    int runOnce(long maxWaitMillis) noexcept { return quelvarEventClientRunOnce(c_, maxWaitMillis); }
    /* The C client, for the loop adapters. */
    QuelvarEventClient *handle() noexcept { return c_; }

    void onState(EventStateListener listener) { state_ = std::move(listener); }

    void connect(const std::string &qos, UpdateHandler handler, EventDone done) {
        update_ = std::move(handler);
        queue(std::move(done), [&](void *ud, QuelvarException *ex) {
            return quelvarEventClientConnect(c_, qos.c_str(), update_ ? onUpdate : nullptr, this, onDone, ud,
                                             ex);
        });
    }
    void publish(const Message &msg, EventDone done) {
        MsgUnit unit = detail::borrowUnit(msg);
        queue(std::move(done), [&](void *ud, QuelvarException *ex) {
            return quelvarEventClientPublish(c_, &unit, onDone, ud, ex);
        });
    }
    void subscribe(const std::string &key, const std::string &qos, EventDone done) {
        queue(std::move(done), [&](void *ud, QuelvarException *ex) {
            return quelvarEventClientSubscribe(c_, key.c_str(), qos.c_str(), onDone, ud, ex);
        });
    }
    void unsubscribe(const std::string &key, const std::string &qos, EventDone done) {
        queue(std::move(done), [&](void *ud, QuelvarException *ex) {
            return quelvarEventClientUnsubscribe(c_, key.c_str(), qos.c_str(), onDone, ud, ex);
        });
    }
    void erase(const std::string &key, const std::string &qos, EventDone done) {
        queue(std::move(done), [&](void *ud, QuelvarException *ex) {
            return quelvarEventClientErase(c_, key.c_str(), qos.c_str(), onDone, ud, ex);
        });
    }
    void ping(EventDone done) {
        queue(std::move(done), [&](void *ud, QuelvarException *ex) {
            return quelvarEventClientPing(c_, nullptr, onDone, ud, ex);
        });
    }
    void disconnect(EventDone done) {
        queue(std::move(done), [&](void *ud, QuelvarException *ex) {
            return quelvarEventClientDisconnect(c_, nullptr, onDone, ud, ex);
        });
    }
    void get(const std::string &key, const std::string &qos, EventGetDone done) {
        auto *held = new EventGetDone(std::move(done));
        QuelvarException ex;
        if (!quelvarEventClientGet(c_, key.c_str(), qos.c_str(), onGet, held, &ex)) {
            delete held;
            throw errorOf(ex);
        }
    }

  private:
    static Error errorOf(const QuelvarException &ex) {
        return Error(ex.errorCode, ex.message, ex.remote != 0);
    }

    template <class Submit>
    void queue(EventDone done, Submit &&submit) {
        auto *held = new EventDone(std::move(done));
        QuelvarException ex;
        if (!submit(held, &ex)) {
            delete held;
            throw errorOf(ex);
        }
    }

    static void onDone(void *ud, const char *result, const QuelvarException *error) {
        std::unique_ptr<EventDone> done(static_cast<EventDone *>(ud));
        if (!*done) return;
        try {
            if (error != nullptr) {
                const Error e = errorOf(*error);
                (*done)(std::string_view(), &e);
            } else {
                (*done)(result != nullptr ? std::string_view(result) : std::string_view(), nullptr);
            }
        } catch (...) {
        }
    }

    static void onGet(void *ud, MsgUnitArr *units, const QuelvarException *error) {
        std::unique_ptr<EventGetDone> done(static_cast<EventGetDone *>(ud));
        std::unique_ptr<MsgUnitArr, void (*)(MsgUnitArr *)> owned(units, freeMsgUnitArr);
        if (!*done) return;
        try {
            std::vector<Message> messages;
            for (size_t i = 0; units != nullptr && i < units->len; ++i)
                messages.push_back(Update(*units, units->msgUnitArr[i]).message());
            if (error != nullptr) {
                const Error e = errorOf(*error);
                (*done)(std::move(messages), &e);
            } else {
                (*done)(std::move(messages), nullptr);
            }
        } catch (...) {
        }
    }

    static bool onUpdate(MsgUnitArr *arr, void *ud, QuelvarException *ex) {
        EventClient *self = static_cast<EventClient *>(ud);
        // A copy: the handler may replace the client's own (or destroy the client).
        UpdateHandler handler = self->update_;
        try {
            for (size_t i = 0; i < arr->len; ++i) {
                const std::string qos = handler(Update(*arr, arr->msgUnitArr[i]));
                if (!qos.empty()) {
                    char *copy = strcpyAlloc(qos.c_str());
                    if (copy == nullptr) throw std::bad_alloc();
                    arr->msgUnitArr[i].responseQos = copy;
                }
            }
            return true;
        } catch (const Error &e) {
            strncpy0(ex->errorCode, e.code().empty() ? errc::updateError : e.code().c_str(),
                     sizeof ex->errorCode);
            strncpy0(ex->message, e.message().c_str(), sizeof ex->message);
        } catch (const std::exception &e) {
            strncpy0(ex->errorCode, errc::updateError, sizeof ex->errorCode);
            strncpy0(ex->message, e.what(), sizeof ex->message);
        } catch (...) {
            strncpy0(ex->errorCode, errc::updateError, sizeof ex->errorCode);
            strncpy0(ex->message, "the update handler threw", sizeof ex->message);
        }
        return false;
    }

    static void onState(void *ud, int state, const QuelvarException *reason) {
        EventClient *self = static_cast<EventClient *>(ud);
        if (!self->state_) return;
        EventStateListener listener = self->state_;
        try {
            if (reason != nullptr) {
                const Error e = errorOf(*reason);
                listener(state, &e);
            } else {
                listener(state, nullptr);
            }
        } catch (...) {
        }
    }

    std::unique_ptr<detail::ArgVector> args_;
    QuelvarEventClient *c_ = nullptr;
    UpdateHandler update_;
    EventStateListener state_;
};

}  // namespace quelvar

#endif  // QUELVAR_CPP_QUELVAREVENTCLIENT_HPP
