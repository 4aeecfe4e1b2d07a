// SPDX-License-Identifier: Apache-2.0
/*
 * quelvarTypes.hpp: the values of the C++ layer (quelvar.hpp includes it): error codes and
 * quelvar::Error, Settings, Message, Update, State and Statistics.
 */
#ifndef QUELVAR_CPP_QUELVARTYPES_HPP
#define QUELVAR_CPP_QUELVARTYPES_HPP

#include "QuelvarAccess.h"
#include "QuelvarAccessUnparsed.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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

}  // namespace quelvar

#endif /* QUELVAR_CPP_QUELVARTYPES_HPP */
