// SPDX-License-Identifier: Apache-2.0
/*
 * quelvarClient.hpp: the clients of the C++ layer (quelvar.hpp includes it and describes them):
 * quelvar::Client, the fail-safe client, and quelvar::BasicClient, the full client.
 */
#ifndef QUELVAR_CPP_QUELVARCLIENT_HPP
#define QUELVAR_CPP_QUELVARCLIENT_HPP

#include "quelvarDetail.hpp"
#include "quelvarQos.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelvar {

namespace detail {

/*
 * What the update threads of one client share with it. Kept alive by shared ownership, so that
 * an update thread that is still on its way in (the C layer waits only a bounded time for
 * update threads) finds a closed core instead of freed memory.
 */
class Core {
  public:
    Core() = default;
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
    virtual ~Core() = default;

    void setHandler(UpdateHandler handler) {
        auto h = handler ? std::make_shared<const UpdateHandler>(std::move(handler)) : nullptr;
        std::lock_guard<std::mutex> lk(mutex_);
        handler_ = std::move(h);
    }

    /* Delivers the messages of one update; the result and ex are the answer to the broker. */
    bool deliver(MsgUnitArr *arr, QuelvarException *ex) noexcept {
        std::shared_ptr<const UpdateHandler> handler;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (closing_) {
                setRecord(ex, errc::noConnection, "The client is closing, the update is not delivered");
                return false;
            }
            handler = handler_;
            ++running_;
        }
        Running running(*this);
        try {
            for (size_t i = 0; i < arr->len; ++i) {
                MsgUnit &unit = arr->msgUnitArr[i];
                const std::string qos = handler ? (*handler)(Update(*arr, unit)) : QUELVAR_UPDATE_OK_QOS;
                if (qos.empty()) continue;
                // Released with the array by the library, so it must come from its allocator.
                quelvarFree(unit.responseQos);
                unit.responseQos = strcpyAlloc(qos.c_str());
                if (unit.responseQos == nullptr) {
                    setRecord(ex, errc::outOfMemory, "No memory for the return QoS of the update");
                    return false;
                }
            }
            return true;
        } catch (const Error &e) {
            if (e.code().empty())
                setRecord(ex, errc::updateError, e.message().c_str());
            else
                setRecord(ex, e.code().c_str(), e.message().c_str());
        } catch (const std::exception &e) {
            setRecord(ex, errc::updateError, e.what());
        } catch (...) {
            setRecord(ex, errc::updateError, "The update handler threw an unknown exception");
        }
        return false;
    }

    /* Refuses further handler calls and waits for those in progress (but not for the caller's own). */
    void stopHandlers() noexcept {
        std::unique_lock<std::mutex> lk(mutex_);
        closing_ = true;
        int own = 0;
        for (const Core *c : insideStack())
            if (c == this) ++own;
        idle_.wait(lk, [&] { return running_ <= own; });
    }

    /* The cores whose handler runs on this thread, innermost last. */
    static std::vector<const Core *> &insideStack() noexcept {
        static thread_local std::vector<const Core *> stack;
        return stack;
    }

  protected:
    /* Counts a handler call; stopHandlers waits for it. */
    class Running {
      public:
        explicit Running(Core &core) noexcept : core_(core) {
            try {
                insideStack().push_back(&core);
                pushed_ = true;
            } catch (...) {
            }
        }
        ~Running() {
            if (pushed_) insideStack().pop_back();
            {
                std::lock_guard<std::mutex> lk(core_.mutex_);
                --core_.running_;
            }
            core_.idle_.notify_all();
        }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

      private:
        Core &core_;
        bool pushed_ = false;
    };

    std::mutex mutex_;
    std::condition_variable idle_;                  // with mutex_: running_ went down
    std::shared_ptr<const UpdateHandler> handler_;  // guarded by mutex_
    int running_ = 0;                               // guarded by mutex_: calls in progress
    bool closing_ = false;                          // guarded by mutex_
};

/*
 * Finds the core of a C object from an update thread without touching the C object's memory.
 * The map is never destroyed, so clients with static storage may still close at exit.
 */
class Registry {
  public:
    static Registry &instance() {
        static Registry *r = new Registry();
        return *r;
    }
    void add(const void *key, std::shared_ptr<Core> core) {
        std::lock_guard<std::mutex> lk(mutex_);
        map_[key] = std::move(core);
    }
    void remove(const void *key) noexcept {
        std::shared_ptr<Core> last;  // released after the lock
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return;
        last = std::move(it->second);
        map_.erase(it);
    }
    std::shared_ptr<Core> find(const void *key) noexcept {
        std::lock_guard<std::mutex> lk(mutex_);
        auto it = map_.find(key);
        return it != map_.end() ? it->second : nullptr;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<const void *, std::shared_ptr<Core>> map_;  // guarded by mutex_
};

inline bool deliverTo(const void *key, MsgUnitArr *arr, QuelvarException *ex) noexcept {
    if (arr == nullptr) return false;
    std::shared_ptr<Core> core = Registry::instance().find(key);
    if (!core) {
        setRecord(ex, errc::noConnection, "The client is closed, the update is not delivered");
        return false;
    }
    return core->deliver(arr, ex);
}

/* UpdateFp of the full client: userData is the client object itself. */
inline bool onBasicUpdate(MsgUnitArr *arr, void *userData, QuelvarException *ex) noexcept {
    return deliverTo(userData, arr, ex);
}

/* UpdateFp of the fail-safe client: userData is its current full client, whose userObject is the
   fail-safe client. */
inline bool onFailsafeUpdate(MsgUnitArr *arr, void *userData, QuelvarException *ex) noexcept {
    const QuelvarAccessUnparsed *inner = static_cast<const QuelvarAccessUnparsed *>(userData);
    return deliverTo(inner != nullptr ? inner->userObject : nullptr, arr, ex);
}

class FailsafeCore : public Core {
  public:
    explicit FailsafeCore(const Settings &settings) : args_(settings) {
        qa = getQuelvarAccess(args_.argc(), args_.argv());
        if (qa == nullptr) throw Error(errc::outOfMemory, "getQuelvarAccess() failed");
        qa->registerConnectionListener(qa, &FailsafeCore::onState, this);
    }
    ~FailsafeCore() override { close(); }

    void setListener(StateListener listener) {
        auto l = listener ? std::make_shared<const StateListener>(std::move(listener)) : nullptr;
        std::lock_guard<std::mutex> lk(mutex_);
        listener_ = std::move(l);
    }

    void close() noexcept {
        if (qa == nullptr) return;
        stopHandlers();
        QuelvarAccess *old = qa;
        freeQuelvarAccess(old);  // joins the timer: no listener call is left after this
        qa = nullptr;
        Registry::instance().remove(old);
    }

    State state() const noexcept { return static_cast<State>(state_.load()); }
    bool loginAfterLoss() const noexcept { return loginAfterLoss_.load(); }

    QuelvarAccess *qa = nullptr;

  private:
    static void onState(QuelvarAccess *, QVCONSTATE oldState, QVCONSTATE newState, QuelvarException *ex,
                        void *userData) noexcept {
        FailsafeCore &self = *static_cast<FailsafeCore *>(userData);
        self.state_.store(static_cast<int>(newState));
        // The library's record is the first member of a QuelvarConnectionChange.
        self.loginAfterLoss_.store(ex != nullptr &&
                                   reinterpret_cast<const QuelvarConnectionChange *>(ex)->loginAfterLoss);
        std::shared_ptr<const StateListener> listener;
        {
            std::lock_guard<std::mutex> lk(self.mutex_);
            listener = self.listener_;
        }
        if (!listener) return;
        // freeQuelvarAccess waits for this call, so the core outlives it.
        try {
            if (ex != nullptr && ex->errorCode[0] != '\0') {
                const Error cause(ex->errorCode, ex->message, ex->remote != 0);
                (*listener)(static_cast<State>(oldState), static_cast<State>(newState), &cause);
            } else {
                (*listener)(static_cast<State>(oldState), static_cast<State>(newState), nullptr);
            }
        } catch (...) {
            // A listener has no way to report; its failure must not reach the C library.
        }
    }

    ArgVector args_;
    std::shared_ptr<const StateListener> listener_;  // guarded by mutex_
    std::atomic<int> state_{static_cast<int>(QVCONSTATE_UNDEF)};
    std::atomic<bool> loginAfterLoss_{false};
};

class BasicCore : public Core {
  public:
    explicit BasicCore(const Settings &settings) : args_(settings) {
        xa = getQuelvarAccessUnparsed(args_.argc(), args_.argv());
        if (xa == nullptr) throw Error(errc::outOfMemory, "getQuelvarAccessUnparsed() failed");
    }
    ~BasicCore() override { close(); }

    void close() noexcept {
        if (xa == nullptr) return;
        stopHandlers();
        QuelvarAccessUnparsed *old = xa;
        freeQuelvarAccessUnparsed(old);
        xa = nullptr;
        Registry::instance().remove(old);
    }

    QuelvarAccessUnparsed *xa = nullptr;

  private:
    ArgVector args_;
};

inline Error movedFrom() {
    return Error(errc::illegalArgument, "The client has been moved from");
}

/* Answers of the two C clients as plain values: the full client returns texts and QoS arrays,
   the fail-safe client return QoS records. */
inline std::string takeOne(char *p) {
    return takeText(p);
}
inline std::string takeOne(ReturnQos *p) {
    return takeReturnQos(p);
}
inline std::vector<std::string> takeList(QosArr *p) {
    return takeQosArr(p);
}
inline std::vector<std::string> takeList(ReturnQosArr *p) {
    return takeReturnQosArr(p);
}

/* The done function of an asynchronous publish, carried through the C layer on the heap and
   released by its one call. No exception reaches the C library. */
using PublishDone = std::function<void(const std::string &returnQos, const Error *error)>;
inline void finishPublish(void *userData, const char *returnQos, const QuelvarException *ex) noexcept {
    std::unique_ptr<PublishDone> done(static_cast<PublishDone *>(userData));
    try {
        if (ex != nullptr) {
            const Error cause(ex->errorCode, ex->message, ex->remote != 0);
            (*done)(std::string(), &cause);
        } else {
            (*done)(std::string(returnQos != nullptr ? returnQos : ""), nullptr);
        }
    } catch (...) {
        // A done function has no way to report; its failure must not reach the C library.
    }
}
inline void onBasicPublished(void *userData, const char *returnQos, const QuelvarException *ex) noexcept {
    finishPublish(userData, returnQos, ex);
}
inline void onFailsafePublished(void *userData, PublishReturnQos *returnQos,
                                const QuelvarException *ex) noexcept {
    finishPublish(userData, returnQos != nullptr ? returnQos->returnQos : nullptr, ex);
}

/* What the fail-safe client's calls need: its C object, and key and QoS texts in their structs. */
struct FailsafeKind {
    using Core = FailsafeCore;
    using Native = QuelvarAccess;
    static Native *native(const Core &c) noexcept { return c.qa; }
    static constexpr UpdateFp updateFp = &onFailsafeUpdate;
    static constexpr QuelvarAccessPublishDoneFp publishedFp = &onFailsafePublished;
    class QosArg {
      public:
        explicit QosArg(const std::string &qos) : q_{const_cast<char *>(cText(qos, "QoS"))} {}
        ::Qos *get() noexcept { return &q_; }

      private:
        ::Qos q_;
    };
    class KeyArg {
      public:
        explicit KeyArg(const std::string &key) : k_{const_cast<char *>(cText(key, "key"))} {}
        ::Key *get() noexcept { return &k_; }

      private:
        ::Key k_;
    };
};

/* What the full client's calls need: its C object, and key and QoS as plain texts. */
struct BasicKind {
    using Core = BasicCore;
    using Native = QuelvarAccessUnparsed;
    static Native *native(const Core &c) noexcept { return c.xa; }
    static constexpr UpdateFp updateFp = &onBasicUpdate;
    static constexpr QuelvarPublishDoneFp publishedFp = &onBasicPublished;
    class QosArg {
      public:
        explicit QosArg(const std::string &qos) : q_(cText(qos, "QoS")) {}
        const char *get() const noexcept { return q_; }

      private:
        const char *q_;
    };
    class KeyArg {
      public:
        explicit KeyArg(const std::string &key) : k_(cText(key, "key")) {}
        const char *get() const noexcept { return k_; }

      private:
        const char *k_;
    };
};

/* The operations both client kinds offer, over the C object of Kind. */
template <typename Kind>
class ClientBase {
  public:
    ~ClientBase() { reset(); }
    ClientBase(const ClientBase &) = delete;
    ClientBase &operator=(const ClientBase &) = delete;
    ClientBase(ClientBase &&other) noexcept : core_(std::move(other.core_)) {}
    ClientBase &operator=(ClientBase &&other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }

    /* Logs in; handler (when given) replaces the update handler. Returns the connect return QoS. */
    std::string connect(const std::string &qos, UpdateHandler handler = nullptr) {
        typename Kind::Core &c = core();
        if (handler) c.setHandler(std::move(handler));
        typename Kind::QosArg q(qos);
        typename Kind::Native *n = Kind::native(c);
        Record r;
        std::string result = takeOne(n->connect(n, q.get(), Kind::updateFp, &r.ex));
        r.throwIfFailed();
        return result;
    }

    std::string connect(const ConnectQos &qos, UpdateHandler handler = nullptr) {
        return connect(qos.str(), std::move(handler));
    }

    void disconnect(const Qos &qos) { disconnect(qos.str()); }
    void disconnect(const std::string &qos = "<qos/>") {
        typename Kind::Native *n = Kind::native(core());
        typename Kind::QosArg q(qos);
        Record r;
        const bool ok = n->disconnect(n, q.get(), &r.ex);
        r.throwIfFailed();
        if (!ok) throw Error(QUELVAR_ERR_INTERNAL, "disconnect() failed");
    }

    /* Publishes one message; returns the broker's publish return QoS. */
    std::string publish(const Message &msg) {
        typename Kind::Native *n = Kind::native(core());
        MsgUnit unit = borrowUnit(msg);
        Record r;
        std::string result = takeOne(n->publish(n, &unit, &r.ex));
        r.throwIfFailed();
        return result;
    }

    std::string publish(const Key &key, std::string content, const Qos &qos = Qos()) {
        return publish(Message{key.str(), std::move(content), qos.str()});
    }

    /* Publishes without waiting for the broker (publishAsync of the C layer: the write buffer,
       maxPendingAsync). done runs exactly once per accepted message, on the library's completion
       thread, in acceptance order, with the return QoS (error NULL) or the failure (return QoS
       empty); it may call this client. An empty done sends a oneway publish. Throws Error when the
       message is not taken over (done is then never called). */
    void publishAsync(const Message &msg, PublishDone done) {
        typename Kind::Native *n = Kind::native(core());
        MsgUnit unit = borrowUnit(msg);
        std::unique_ptr<PublishDone> carried;
        if (done) carried.reset(new PublishDone(std::move(done)));
        Record r;
        const bool accepted =
            n->publishAsync(n, &unit, carried ? Kind::publishedFp : nullptr, carried.get(), &r.ex);
        if (accepted) carried.release();  // the C layer calls it exactly once
        r.throwIfFailed();
        if (!accepted) throw Error(QUELVAR_ERR_INTERNAL, "publishAsync() failed");
    }
    /* The same, with the outcome in a future: the return QoS, or the Error it throws. */
    std::future<std::string> publishAsync(const Message &msg) {
        auto promise = std::make_shared<std::promise<std::string>>();
        std::future<std::string> result = promise->get_future();
        publishAsync(msg, [promise](const std::string &returnQos, const Error *error) {
            if (error != nullptr)
                promise->set_exception(std::make_exception_ptr(*error));
            else
                promise->set_value(returnQos);
        });
        return result;
    }
    /* Waits until every message published asynchronously before the call is written and its done
       function has run; 0 or less waits without limit. Throws Error ("communication.responseTimeout"
       when the time ran out). */
    void flush(long timeoutMillis = 0) {
        typename Kind::Native *n = Kind::native(core());
        Record r;
        const bool ok = n->flush(n, timeoutMillis, &r.ex);
        r.throwIfFailed();
        if (!ok) throw Error(QUELVAR_ERR_INTERNAL, "flush() failed");
    }

    /* Publishes several messages in one request; one return QoS per message. */
    template <typename Alloc>
    std::vector<std::string> publish(const std::vector<Message, Alloc> &msgs) {
        typename Kind::Native *n = Kind::native(core());
        BorrowedUnits units(msgs.data(), msgs.size(), false);
        Record r;
        std::vector<std::string> result = takeList(n->publishArr(n, &units.arr, &r.ex));
        r.throwIfFailed();
        return result;
    }

    /* Publishes without waiting for an answer. */
    template <typename Alloc>
    void publishOneway(const std::vector<Message, Alloc> &msgs) {
        publishUnitsOneway(msgs.data(), msgs.size());
    }
    void publishOneway(const Message &msg) { publishUnitsOneway(&msg, 1); }

    std::string subscribe(const Key &key, const SubscribeQos &qos = SubscribeQos()) {
        return subscribe(key.str(), qos.str());
    }
    /* Returns the subscribe return QoS (it names the subscription id). */
    std::string subscribe(const std::string &key, const std::string &qos = "<qos/>") {
        typename Kind::Native *n = Kind::native(core());
        typename Kind::KeyArg k(key);
        typename Kind::QosArg q(qos);
        Record r;
        std::string result = takeOne(n->subscribe(n, k.get(), q.get(), &r.ex));
        r.throwIfFailed();
        return result;
    }

    std::vector<std::string> unsubscribe(const Key &key, const Qos &qos = Qos()) {
        return unsubscribe(key.str(), qos.str());
    }
    /* One return QoS per subscription removed. */
    std::vector<std::string> unsubscribe(const std::string &key, const std::string &qos = "<qos/>") {
        typename Kind::Native *n = Kind::native(core());
        typename Kind::KeyArg k(key);
        typename Kind::QosArg q(qos);
        Record r;
        std::vector<std::string> result = takeList(n->unSubscribe(n, k.get(), q.get(), &r.ex));
        r.throwIfFailed();
        return result;
    }

    std::vector<std::string> erase(const Key &key, const Qos &qos = Qos()) {
        return erase(key.str(), qos.str());
    }
    /* One return QoS per topic erased. */
    std::vector<std::string> erase(const std::string &key, const std::string &qos = "<qos/>") {
        typename Kind::Native *n = Kind::native(core());
        typename Kind::KeyArg k(key);
        typename Kind::QosArg q(qos);
        Record r;
        std::vector<std::string> result = takeList(n->erase(n, k.get(), q.get(), &r.ex));
        r.throwIfFailed();
        return result;
    }

    std::vector<Message> get(const Key &key, const Qos &qos = Qos()) { return get(key.str(), qos.str()); }
    /* The current messages matching key. */
    std::vector<Message> get(const std::string &key, const std::string &qos = "<qos/>") {
        typename Kind::Native *n = Kind::native(core());
        typename Kind::KeyArg k(key);
        typename Kind::QosArg q(qos);
        Record r;
        std::vector<Message> result = takeMessages(n->get(n, k.get(), q.get(), &r.ex));
        r.throwIfFailed();
        return result;
    }

    std::string ping(const std::string &qos = "<qos/>") {
        typename Kind::Native *n = Kind::native(core());
        typename Kind::QosArg q(qos);
        Record r;
        std::string result = takeOne(n->ping(n, q.get(), &r.ex));
        r.throwIfFailed();
        return result;
    }

    /* The counters, the connection state and the round-trip percentiles of the C layer. */
    Statistics statistics() const {
        typename Kind::Native *n = Kind::native(core());
        Record r;
        std::string text = takeOne(n->statistics(n, &r.ex));
        r.throwIfFailed();
        return Statistics::parse(text);
    }

    /* The fail-safe client: true once a login has succeeded (also while polling afterwards).
       The full client: true while the connection is open. */
    bool connected() const {
        typename Kind::Native *n = Kind::native(core());
        return n->isConnected(n);
    }

    /* Replaces the update handler; takes effect with the next update. */
    void onUpdate(UpdateHandler handler) { core().setHandler(std::move(handler)); }

    /* The C object, for what this layer does not offer; owned by the client. */
    typename Kind::Native *native() const { return Kind::native(core()); }
    explicit operator bool() const noexcept { return core_ != nullptr; }

  protected:
    explicit ClientBase(const Settings &settings) {
        auto core = std::make_shared<typename Kind::Core>(settings);
        Registry::instance().add(Kind::native(*core), core);
        core_ = std::move(core);
    }

    typename Kind::Core &core() const {
        if (!core_) throw movedFrom();
        return *core_;
    }

  private:
    void publishUnitsOneway(const Message *msgs, size_t count) {
        typename Kind::Native *n = Kind::native(core());
        BorrowedUnits units(msgs, count, true);
        Record r;
        n->publishOneway(n, &units.arr, &r.ex);
        r.throwIfFailed();
    }
    void reset() noexcept {
        if (core_) core_->close();
        core_.reset();
    }
    std::shared_ptr<typename Kind::Core> core_;
};

}  // namespace detail

/* The fail-safe client: reconnects by itself and reports its connection state. */
class Client : public detail::ClientBase<detail::FailsafeKind> {
  public:
    explicit Client(const Settings &settings = Settings()) : ClientBase(settings) {}

    /* The state the listener was last told of (Undef before the first connect). */
    State state() const { return core().state(); }
    /* Replaces the state listener; an empty one removes it. */
    void onStateChange(StateListener listener) { core().setListener(std::move(listener)); }
    /* Whether the login of the change reported last (SOCKALIVE, LOGGEDINALIVE) follows a lost one:
       inside the state listener, that of the change it is called for. */
    bool loginAfterLoss() const { return core().loginAfterLoss(); }
};

/* The full client: one connection, no reconnect, no state listener. */
class BasicClient : public detail::ClientBase<detail::BasicKind> {
  public:
    explicit BasicClient(const Settings &settings = Settings()) : ClientBase(settings) {}
};

}  // namespace quelvar

#endif /* QUELVAR_CPP_QUELVARCLIENT_HPP */
