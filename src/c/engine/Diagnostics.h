// SPDX-License-Identifier: Apache-2.0
// Diagnostics shared by the library's own modules: the error-record filler, the stack trace
// helper, secret masking and the formatting of one log line. Internal: not installed, not
// exported. Nothing here locks or calls application code, so any thread may use it anywhere.
#ifndef QUELVAR_ENGINE_DIAGNOSTICS_H
#define QUELVAR_ENGINE_DIAGNOSTICS_H

#include "util/helper.h"

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qvengine {

// Fills the error record: remote cleared, errorCode cut to its field, the formatted message cut
// to its field. A null record is ignored.
void setError(QuelvarException *exception, const char *errorCode, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void setErrorV(QuelvarException *exception, const char *errorCode, const char *fmt, va_list ap);

inline bool hasError(const QuelvarException *exception) {
    return exception != nullptr && exception->errorCode[0] != '\0';
}

// A stack trace of at most ten frames for an error message, released with the object.
class StackTrace {
  public:
    StackTrace();
    ~StackTrace();
    StackTrace(const StackTrace &) = delete;
    StackTrace &operator=(const StackTrace &) = delete;
    const char *str() const { return text_ != nullptr ? text_ : ""; }

  private:
    char *text_;
};

// Secrets (the connect QoS, the secret session id, a login payload) are shown as one '*' per
// character; a null text masks to the empty text.
std::string masked(const char *text);
std::string masked(size_t length);

// The secrets of one client that no log line may show, also not inside a text that came from the
// broker (an error message quoting the connect QoS, a dump): the password of the connect QoS and
// every secret session id the client was given (the most recent kMaxSecrets). Each occurrence is
// shown as one '*' per character. Any thread; the object locks itself and calls nothing outside.
class SecretMask {
  public:
    static constexpr size_t kMaxSecrets = 256;
    // The password of a connect QoS: the text of its <passwd> element (also inside CDATA).
    void addPasswordOf(const char *connectQos);
    void add(const std::string &secret);
    std::string apply(std::string text) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> secrets_;  // guarded by mutex_: oldest first, no empty text
};

// The finished text of one log line. Throws std::bad_alloc only when the line does not fit the
// stack buffer and no heap is left; callers drop the line then.
std::string formatLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatLineV(const char *fmt, va_list ap);

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_DIAGNOSTICS_H
