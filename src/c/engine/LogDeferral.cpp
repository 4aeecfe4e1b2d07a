// SPDX-License-Identifier: Apache-2.0
#include "engine/LogDeferral.h"

#include <utility>
#include <vector>

namespace qvengine {

namespace {

// Holds back a thread's log lines as functions in a thread-local list, which the outermost
// LogDeferral runs in order when it ends.
thread_local bool tlsDeferring = false;
thread_local std::vector<std::function<void()>> tlsLines;

}  // namespace

bool deferringLines() {
    return tlsDeferring;
}

// Does not look at the flag itself, so ask deferringLines() first: a line kept outside a deferral
// would wait for the end of this thread's next one.
bool deferLine(std::function<void()> write) {
    try {
        tlsLines.push_back(std::move(write));
        return true;
    } catch (...) {
        return false;
    }
}

LogDeferral::LogDeferral() : outermost_(!tlsDeferring) {
    tlsDeferring = true;
}

void LogDeferral::flush() {
    if (!outermost_) return;
    // Makes a second flush(), such as the destructor's after an explicit one, do nothing.
    outermost_ = false;
    tlsDeferring = false;
    if (tlsLines.empty()) return;
    std::vector<std::function<void()>> lines;
    // Taken out before any line runs, since a line may start a deferral of its own on this thread
    // and fill tlsLines while the loop is still going.
    lines.swap(tlsLines);
    for (std::function<void()> &line : lines) {
        try {
            line();
        } catch (...) {
        }
    }
    // The capacity stays with the thread for its next lines.
    lines.clear();
    // Skipped when a line left new entries behind, which the swap would otherwise discard.
    if (tlsLines.empty()) tlsLines.swap(lines);
}

}  // namespace qvengine
