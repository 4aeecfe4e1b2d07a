// SPDX-License-Identifier: Apache-2.0
// Log lines of a thread that holds the reader role of a broker socket are kept back and written
// once the role is given up. The application's logging function may call the same client; while
// this thread held the role, that call could only wait for an answer that nobody but this thread
// would read. Internal: not installed, not exported.
//
// Threads: per thread; nothing is shared.
#ifndef QUELVAR_ENGINE_LOGDEFERRAL_H
#define QUELVAR_ENGINE_LOGDEFERRAL_H

#include <functional>

namespace qvengine {

// True while the calling thread keeps its log lines back.
bool deferringLines();
// Keeps a line back (its writing, as a function) until the deferral ends. False when it could not
// be kept (no memory): the caller drops the line.
bool deferLine(std::function<void()> write);

// Keeps the lines of this thread back from construction until flush() or destruction, which
// write them in order. Nested deferrals write only at the end of the outermost one.
class LogDeferral {
  public:
    LogDeferral();
    ~LogDeferral() { flush(); }
    LogDeferral(const LogDeferral &) = delete;
    LogDeferral &operator=(const LogDeferral &) = delete;
    // Ends the deferral and writes what it kept; lines logged afterwards are written at once.
    void flush();

  private:
    bool outermost_;
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_LOGDEFERRAL_H
