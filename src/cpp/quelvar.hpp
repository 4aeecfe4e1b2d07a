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

namespace quelvar {

/* Error codes beside the QUELVAR_ERR_* texts of the C headers. */
namespace errc {
inline constexpr const char *noConnection = QUELVAR_ERR_NO_CONNECTION;
inline constexpr const char *responseTimeout = QUELVAR_ERR_RESPONSE_TIMEOUT;
inline constexpr const char *illegalArgument = QUELVAR_ERR_ILLEGAL_ARGUMENT;
inline constexpr const char *illegalArgumentLc = QUELVAR_ERR_ILLEGAL_ARGUMENT_LC;
inline constexpr const char *outOfMemory = QUELVAR_ERR_OUT_OF_MEMORY;
/* Answer of an update handler that threw something else than quelvar::Error. */
inline constexpr const char *updateError = "user.update.error";
}  // namespace errc

/* A failed call. what() is "[code] message". Copies share the texts, so copying never throws. */
class Error : public std::runtime_error {
  public:
    Error(const std::string &code, const std::string &message, bool remote = false)
        : std::runtime_error("[" + code + "] " + message),
          texts_(std::make_shared<const Texts>(Texts{code, message})),
          remote_(remote) {}

    const std::string &code() const noexcept { return texts_->code; }
    const std::string &message() const noexcept { return texts_->message; }
    /* True when the broker raised the error. */
    bool remote() const noexcept { return remote_; }

  private:
    struct Texts {
        std::string code;
        std::string message;
    };
    std::shared_ptr<const Texts> texts_;
    bool remote_;
};

/*
 * Settings of a client: key/value pairs such as {"dispatch/connection/plugin/socket/port", "7607"}
 * (the leading '-' of the command line is optional), turned into the argument vector of the C
 * layer. Keys that are not set here are looked up in the environment, then the library default.
 */
class Settings {
  public:
    Settings() = default;
    Settings(std::initializer_list<std::pair<std::string, std::string>> pairs) {
        for (const auto &kv : pairs) set(kv.first, kv.second);
    }
    /* A copy of a program's command line: argv[0] is the program name, then "-key value" pairs. */
    Settings(int argc, const char *const *argv) {
        if (argv == nullptr) return;
        for (int i = 0; i < argc; ++i) {
            if (argv[i] == nullptr) break;
            if (i == 0)
                program_ = argv[0];
            else
                args_.emplace_back(argv[i]);
        }
    }

    /* Sets key to value, replacing an earlier value of the same key; returns *this for chaining. */
    Settings &set(std::string_view key, std::string_view value) {
        if (!key.empty() && key.front() == '-') key.remove_prefix(1);
        if (key.empty()) throw Error(errc::illegalArgument, "A setting needs a key");
        const std::string flag = "-" + std::string(key);
        for (size_t i = 0; i + 1 < args_.size(); ++i) {
            if (args_[i] == flag) {
                args_[i + 1] = std::string(value);
                return *this;
            }
        }
        args_.push_back(flag);
        args_.emplace_back(value);
        return *this;
    }

    /* The value set for key, or nullptr. */
    const std::string *find(std::string_view key) const {
        if (!key.empty() && key.front() == '-') key.remove_prefix(1);
        for (size_t i = 0; i + 1 < args_.size(); ++i) {
            if (args_[i].size() == key.size() + 1 && args_[i][0] == '-' &&
                std::string_view(args_[i]).substr(1) == key)
                return &args_[i + 1];
        }
        return nullptr;
    }

    /* The arguments after the program name, as the C layer gets them. */
    const std::vector<std::string> &arguments() const noexcept { return args_; }
    const std::string &program() const noexcept { return program_; }

  private:
    std::string program_ = "quelvar";
    std::vector<std::string> args_;
};

/* One message: key and QoS are XML texts, content is any bytes. */
struct Message {
    std::string key;
    std::string content;
    std::string qos = "<qos/>";
};

/* One message of an update from the broker; the views are valid during the handler call only. */
class Update {
  public:
    std::string_view key() const noexcept { return text(unit_->key); }
    std::string_view content() const noexcept {
        return unit_->content != nullptr ? std::string_view(unit_->content, unit_->contentLen)
                                         : std::string_view();
    }
    std::string_view qos() const noexcept { return text(unit_->qos); }
    /* The callback session id the broker sent with the update. */
    std::string_view sessionId() const noexcept { return text(arr_->secretSessionId); }
    /* True for "updateOneway": the broker does not wait for the answer. */
    bool oneway() const noexcept { return arr_->isOneway; }
    /* A copy that outlives the call. */
    Message message() const {
        return Message{std::string(key()), std::string(content()), std::string(qos())};
    }

    Update(const MsgUnitArr &arr, const MsgUnit &unit) noexcept : arr_(&arr), unit_(&unit) {}

  private:
    static std::string_view text(const char *p) noexcept {
        return p != nullptr ? std::string_view(p) : std::string_view();
    }
    const MsgUnitArr *arr_;
    const MsgUnit *unit_;
};

using UpdateHandler = std::function<std::string(const Update &)>;

/* Connection states of the fail-safe client. */
enum class State : int {
    Undef = QVCONSTATE_UNDEF,
    SockAlive = QVCONSTATE_SOCKALIVE,
    Polling = QVCONSTATE_POLLING,
    Dead = QVCONSTATE_DEAD,
    LoggedInAlive = QVCONSTATE_LOGGEDINALIVE,
};

inline const char *toString(State state) noexcept {
    return connectionStateToStr(static_cast<QVCONSTATE>(state));
}

/*
 * Called for every state change, on the thread whose call caused it (the application's or the
 * client's timer thread), one call at a time and in order. cause is the error that caused the
 * change, nullptr for changes caused by success; it is valid during the call only.
 */
using StateListener = std::function<void(State oldState, State newState, const Error *cause)>;

/* Round-trip times of answered requests in microseconds (percentiles at most about 3% high). */
struct Latency {
    uint64_t p50 = 0, p90 = 0, p99 = 0, max = 0, count = 0;
};

/* What a client did since it was created (see QuelvarAccessUnparsedStatistics for each member). */
struct Statistics {
    uint64_t requestsSent = 0, answersReceived = 0, errorsReceived = 0, timeouts = 0;
    uint64_t publishes = 0, publishesAsyncPending = 0, updatesReceived = 0, updatesAnswered = 0;
    uint64_t bytesSent = 0, bytesReceived = 0;
    uint64_t reconnects = 0;  // the fail-safe client only; 0 for BasicClient
    std::string connectionState;
    uint64_t inFlight = 0, updateThreadsBusy = 0;
    Latency rttMicros;
    std::string json;  // the C layer's JSON text, as it came

    /* Reads the library's JSON object; members it does not hold stay 0. */
    static Statistics parse(const std::string &text) {
        Statistics st;
        st.json = text;
        auto number = [&text](const char *key, size_t from) -> uint64_t {
            const std::string tag = std::string("\"") + key + "\":";
            const size_t at = text.find(tag, from);
            if (at == std::string::npos) return 0;
            uint64_t v = 0;
            for (size_t i = at + tag.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
                v = v * 10 + static_cast<uint64_t>(text[i] - '0');
            return v;
        };
        st.requestsSent = number("requestsSent", 0);
        st.answersReceived = number("answersReceived", 0);
        st.errorsReceived = number("errorsReceived", 0);
        st.timeouts = number("timeouts", 0);
        st.publishes = number("publishes", 0);
        st.publishesAsyncPending = number("publishesAsyncPending", 0);
        st.updatesReceived = number("updatesReceived", 0);
        st.updatesAnswered = number("updatesAnswered", 0);
        st.bytesSent = number("bytesSent", 0);
        st.bytesReceived = number("bytesReceived", 0);
        st.reconnects = number("reconnects", 0);
        st.inFlight = number("inFlight", 0);
        st.updateThreadsBusy = number("updateThreadsBusy", 0);
        const std::string stateTag = "\"connectionState\":\"";
        const size_t state = text.find(stateTag);
        if (state != std::string::npos) {
            const size_t begin = state + stateTag.size();
            const size_t end = text.find('"', begin);
            if (end != std::string::npos) st.connectionState = text.substr(begin, end - begin);
        }
        const size_t rtt = text.find("\"rttMicros\":{");
        if (rtt != std::string::npos) {
            st.rttMicros.p50 = number("p50", rtt);
            st.rttMicros.p90 = number("p90", rtt);
            st.rttMicros.p99 = number("p99", rtt);
            st.rttMicros.max = number("max", rtt);
            st.rttMicros.count = number("count", rtt);
        }
        return st;
    }
};

namespace detail {

struct FreeText {
    void operator()(char *p) const noexcept { quelvarFree(p); }
};
struct FreeQosArr {
    void operator()(QosArr *p) const noexcept { freeQosArr(p); }
};
struct FreeMsgUnitArr {
    void operator()(MsgUnitArr *p) const noexcept { freeMsgUnitArr(p); }
};
struct FreeReturnQos {
    void operator()(ReturnQos *p) const noexcept { freeQuelvarReturnQos(p); }
};
struct FreeReturnQosArr {
    void operator()(ReturnQosArr *p) const noexcept { freeQuelvarReturnQosArr(p); }
};
struct FreeQueueEntryArr {
    void operator()(QueueEntryArr *p) const noexcept { freeQueueEntryArr(p); }
};

/* An exception record ready for a call (the C layer clears it again). */
struct Record {
    Record() noexcept {
        ex.remote = 0;
        ex.errorCode[0] = '\0';
        ex.message[0] = '\0';
    }
    bool failed() const noexcept { return ex.errorCode[0] != '\0'; }
    void throwIfFailed() const {
        if (failed()) throw Error(ex.errorCode, ex.message, ex.remote != 0);
    }
    QuelvarException ex;
};

inline void setRecord(QuelvarException *ex, const char *code, const char *message) noexcept {
    if (ex == nullptr) return;
    ex->remote = 0;
    strncpy0(ex->errorCode, code, sizeof(ex->errorCode));
    strncpy0(ex->message, message, sizeof(ex->message));
}

/* A text that reaches the C layer as a terminated string must not hold a zero byte. */
inline const char *cText(const std::string &s, const char *what) {
    if (s.find('\0') != std::string::npos)
        throw Error(errc::illegalArgumentLc, std::string("The ") + what + " contains a zero byte");
    return s.c_str();
}

inline std::string takeText(char *p) {
    std::unique_ptr<char, FreeText> owned(p);
    return owned ? std::string(owned.get()) : std::string();
}

inline std::vector<std::string> takeQosArr(QosArr *p) {
    std::unique_ptr<QosArr, FreeQosArr> owned(p);
    std::vector<std::string> out;
    if (!owned) return out;
    out.reserve(owned->len);
    for (size_t i = 0; i < owned->len; ++i)
        out.emplace_back(owned->qosArr[i] != nullptr ? owned->qosArr[i] : "");
    return out;
}

inline std::string takeReturnQos(ReturnQos *p) {
    std::unique_ptr<ReturnQos, FreeReturnQos> owned(p);
    return owned && owned->returnQos != nullptr ? std::string(owned->returnQos) : std::string();
}

inline std::vector<std::string> takeReturnQosArr(ReturnQosArr *p) {
    std::unique_ptr<ReturnQosArr, FreeReturnQosArr> owned(p);
    std::vector<std::string> out;
    if (!owned) return out;
    out.reserve(owned->len);
    for (uint32_t i = 0; i < owned->len; ++i) {
        const char *q = owned->returnQosArr[i].returnQos;
        out.emplace_back(q != nullptr ? q : "");
    }
    return out;
}

inline std::vector<Message> takeMessages(MsgUnitArr *p) {
    std::unique_ptr<MsgUnitArr, FreeMsgUnitArr> owned(p);
    std::vector<Message> out;
    if (!owned) return out;
    out.reserve(owned->len);
    for (size_t i = 0; i < owned->len; ++i) {
        const MsgUnit &u = owned->msgUnitArr[i];
        out.push_back(Message{u.key != nullptr ? u.key : "",
                              u.content != nullptr ? std::string(u.content, u.contentLen) : std::string(),
                              u.qos != nullptr ? u.qos : ""});
    }
    return out;
}

/* A MsgUnit that borrows the texts of msg. */
inline MsgUnit borrowUnit(const Message &msg) {
    MsgUnit u;
    u.key = cText(msg.key, "key");
    u.contentLen = msg.content.size();
    u.content = msg.content.data();
    u.qos = cText(msg.qos, "QoS");
    u.responseQos = nullptr;
    return u;
}

/* A MsgUnitArr that borrows the texts of count messages at msgs. */
struct BorrowedUnits {
    BorrowedUnits(const Message *msgs, size_t count, bool oneway) {
        units.reserve(count);
        for (size_t i = 0; i < count; ++i) units.push_back(borrowUnit(msgs[i]));
        arr.isOneway = oneway;
        arr.secretSessionId[0] = '\0';
        arr.len = units.size();
        arr.msgUnitArr = units.empty() ? nullptr : units.data();
    }
    BorrowedUnits(const BorrowedUnits &) = delete;
    BorrowedUnits &operator=(const BorrowedUnits &) = delete;
    std::vector<MsgUnit> units;
    MsgUnitArr arr;
};

/* The argument vector of one C object; never changed while the object lives. */
class ArgVector {
  public:
    explicit ArgVector(const Settings &settings) {
        texts_.reserve(settings.arguments().size() + 1);
        texts_.push_back(settings.program());
        for (const std::string &a : settings.arguments()) texts_.push_back(a);
        ptrs_.reserve(texts_.size() + 1);
        for (const std::string &t : texts_) ptrs_.push_back(t.c_str());
        ptrs_.push_back(nullptr);
    }
    ArgVector(const ArgVector &) = delete;
    ArgVector &operator=(const ArgVector &) = delete;
    int argc() const noexcept { return static_cast<int>(texts_.size()); }
    const char **argv() noexcept { return ptrs_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<const char *> ptrs_;
};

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

/* One entry of a persistent queue. */
struct QueueEntry {
    int64_t uniqueId = 0;                    // not 0; unique within the queue
    int16_t priority = QUEUE_NORM_PRIORITY;  // larger is more urgent
    bool persistent = true;
    std::string type = "MSG_RAW";  // a label of 1 to 27 characters
    std::string content;
    int64_t sizeInBytes = 0;  // > 0: what the byte counter counts instead of content.size()
};

struct QueueOptions {
    std::string dbName;  // path of the database file, created when missing
    std::string queueName = "queue";
    std::string tablePrefix;  // up to 19 letters, digits or '_', not starting with a digit
    int32_t maxEntries = std::numeric_limits<int32_t>::max();
    int64_t maxBytes = std::numeric_limits<int64_t>::max();
};

/* A persistent priority queue; closed (the file kept) by the destructor. */
class Queue {
  public:
    explicit Queue(const QueueOptions &options) : impl_(std::make_unique<Impl>()) {
        QueueProperties props;
        std::memset(&props, 0, sizeof(props));
        copyField(props.dbName, sizeof(props.dbName), options.dbName, "dbName");
        copyField(props.queueName, sizeof(props.queueName), options.queueName, "queueName");
        copyField(props.tablePrefix, sizeof(props.tablePrefix), options.tablePrefix, "tablePrefix");
        props.maxNumOfEntries = options.maxEntries;
        props.maxNumOfBytes = options.maxBytes;
        props.logFp = nullptr;
        props.logLevel = QUELVAR_LOG_WARN;
        detail::Record r;
        I_Queue *q = createQueue(&props, &r.ex);
        if (q != nullptr && r.failed()) {
            detail::Record ignored;
            q->shutdown(&q, &ignored.ex);
        }
        r.throwIfFailed();
        if (q == nullptr) throw Error(errc::outOfMemory, "createQueue() failed");
        impl_->queue = q;
    }
    ~Queue() {
        if (impl_ && impl_->queue != nullptr) {
            detail::Record ignored;
            impl_->queue->shutdown(&impl_->queue, &ignored.ex);
        }
    }
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    Queue(Queue &&) noexcept = default;
    Queue &operator=(Queue &&other) noexcept {
        if (this != &other) {
            Queue gone(std::move(*this));
            impl_ = std::move(other.impl_);
        }
        return *this;
    }

    /* Stores a copy of entry. Putting a uniqueId the queue holds already changes nothing. */
    void put(const QueueEntry &entry) {
        ::QueueEntry e;
        std::memset(&e, 0, sizeof(e));
        e.uniqueId = entry.uniqueId;
        e.priority = entry.priority;
        e.isPersistent = entry.persistent;
        e.sizeInBytes = entry.sizeInBytes;
        copyField(e.embeddedType, sizeof(e.embeddedType), entry.type, "type");
        e.embeddedBlob.dataLen = entry.content.size();
        e.embeddedBlob.data = const_cast<char *>(entry.content.data());
        Lock lk(*this);
        detail::Record r;
        lk.queue->put(lk.queue, &e, &r.ex);
        r.throwIfFailed();
    }

    /* The entries of the highest priority present, oldest uniqueId first; removes nothing.
       maxEntries / maxBytes -1: no limit. */
    std::vector<QueueEntry> peek(int32_t maxEntries = -1, int64_t maxBytes = -1) {
        Lock lk(*this);
        detail::Record r;
        std::unique_ptr<QueueEntryArr, detail::FreeQueueEntryArr> arr(
            lk.queue->peekWithSamePriority(lk.queue, maxEntries, maxBytes, &r.ex));
        r.throwIfFailed();
        std::vector<QueueEntry> out;
        if (!arr) return out;
        out.reserve(arr->len);
        for (size_t i = 0; i < arr->len; ++i) {
            const ::QueueEntry &e = arr->queueEntryArr[i];
            QueueEntry x;
            x.uniqueId = e.uniqueId;
            x.priority = e.priority;
            x.persistent = e.isPersistent;
            x.type.assign(e.embeddedType, strnlen(e.embeddedType, sizeof(e.embeddedType)));
            if (e.embeddedBlob.data != nullptr) x.content.assign(e.embeddedBlob.data, e.embeddedBlob.dataLen);
            x.sizeInBytes = e.sizeInBytes;
            out.push_back(std::move(x));
        }
        return out;
    }

    /* Removes the entries with the uniqueIds of entries; returns how many were removed. */
    int32_t remove(const std::vector<QueueEntry> &entries) {
        std::vector<::QueueEntry> ids(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memset(&ids[i], 0, sizeof(ids[i]));
            ids[i].uniqueId = entries[i].uniqueId;
            ids[i].sizeInBytes = entries[i].sizeInBytes;
            ids[i].embeddedBlob.dataLen = entries[i].content.size();
        }
        QueueEntryArr arr;
        arr.len = ids.size();
        arr.queueEntryArr = ids.empty() ? nullptr : ids.data();
        Lock lk(*this);
        detail::Record r;
        const int32_t removed = lk.queue->randomRemove(lk.queue, &arr, &r.ex);
        r.throwIfFailed();
        return removed;
    }

    /* Removes every entry of this queue. */
    void clear() {
        Lock lk(*this);
        detail::Record r;
        const bool ok = lk.queue->clear(lk.queue, &r.ex);
        r.throwIfFailed();
        if (!ok) throw Error(QUELVAR_ERR_DB_UNKNOWN, "clear() failed");
    }

    int32_t size() {
        Lock lk(*this);
        const int32_t n = lk.queue->getNumOfEntries(lk.queue);
        if (n < 0) throw Error(QUELVAR_ERR_DB_UNKNOWN, "Counting the entries failed");
        return n;
    }

    int64_t bytes() {
        Lock lk(*this);
        const int64_t n = lk.queue->getNumOfBytes(lk.queue);
        if (n < 0) throw Error(QUELVAR_ERR_DB_UNKNOWN, "Counting the bytes failed");
        return n;
    }

    bool empty() { return size() == 0; }

    /* Closes the database now (the destructor does it otherwise) and reports a failure. */
    void close() {
        Lock lk(*this);
        detail::Record r;
        lk.queue->shutdown(&impl_->queue, &r.ex);
        r.throwIfFailed();
    }

    explicit operator bool() const noexcept { return impl_ && impl_->queue != nullptr; }

  private:
    struct Impl {
        std::mutex mutex;          // serializes the calls: the C queue takes no lock
        I_Queue *queue = nullptr;  // guarded by mutex; nullptr once closed
    };

    class Lock {
      public:
        explicit Lock(Queue &q) : impl_(q.impl_.get()) {
            if (impl_ == nullptr) throw Error(errc::illegalArgument, "The queue has been moved from");
            lk_ = std::unique_lock<std::mutex>(impl_->mutex);
            if (impl_->queue == nullptr) throw Error(QUELVAR_ERR_DB_UNAVAILABLE, "The queue is closed");
            queue = impl_->queue;
        }
        I_Queue *queue = nullptr;

      private:
        Impl *impl_;
        std::unique_lock<std::mutex> lk_;
    };

    static void copyField(char *to, size_t size, const std::string &from, const char *what) {
        if (from.size() >= size || from.find('\0') != std::string::npos)
            throw Error(errc::illegalArgument, std::string("The queue's ") + what + " is longer than " +
                                                   std::to_string(size - 1) +
                                                   " characters or holds a zero byte");
        std::memcpy(to, from.c_str(), from.size() + 1);
    }

    std::unique_ptr<Impl> impl_;
};

}  // namespace quelvar

#endif /* QUELVAR_QUELVAR_HPP */
