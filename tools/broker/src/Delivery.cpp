// SPDX-License-Identifier: Apache-2.0
// How the stand-in broker's answers leave: the delivery faults (never answer, malformed frames,
// cut frames, reversed pairs, delays) and the rule tables behind them.
#include <cstdio>

#include "BrokerImpl.h"

namespace qvbroker {

namespace {

// An empty rule matches every method; any other text must equal the method name exactly.
bool methodMatches(const std::string &rule, std::string_view method) {
    return rule.empty() || rule == method;
}

// Writes total right-aligned and padded with spaces, so 130 becomes seven spaces and "130", then
// appends rest. total is announced as given and need not equal the real size.
std::string withLength(size_t total, const std::string &rest) {
    char len[16];
    std::snprintf(len, sizeof len, "%10zu", total);
    return std::string(len, kLengthFieldSize) + rest;
}

// Turns a fully encoded frame into the chosen kind of broken one. closeAfter is only ever raised
// here, so a close the answer already asked for survives.
std::string makeMalformed(Malformed kind, const std::string &good, bool &closeAfter) {
    std::string bad = good;
    switch (kind) {
        case Malformed::LengthNotNumber:
            return "12ab      ";
        case Malformed::LengthTooSmall:
            return "         5";
        case Malformed::LengthTooLarge:
            return "1000000001";
        case Malformed::BadType:
            bad[12] = 'X';
            return bad;
        case Malformed::BadVersion:
            bad[15] = '2';
            return bad;
        // Announces 100 bytes more than are sent: a 200-byte frame claims 300. The close ends the
        // peer's wait for the rest.
        case Malformed::Truncated:
            closeAfter = true;
            return withLength(good.size() + 100, good.substr(kLengthFieldSize));
        case Malformed::PartialLength:
            closeAfter = true;
            return good.substr(0, 5);
        // The length is recomputed to fit the shortened frame, so the only defect is that the data
        // stops in the text after the fixed header, with no terminator.
        case Malformed::UnterminatedHeader: {
            std::string fixed = good.substr(kLengthFieldSize, kFixedHeaderSize - kLengthFieldSize) + "17";
            return withLength(kLengthFieldSize + fixed.size(), fixed);
        }
    }
    return bad;
}

}  // namespace

// Decides the value of faultsArmed each time a FaultsLock is released. The answer delay is not
// part of it, which is why deliver tests answerDelayMs separately.
bool Broker::Impl::anyFaultRule() const {
    if (hook || reverseTimes != 0 || !closeMid.empty() || !never.empty() || !malformed.empty() ||
        !failMethods.empty() || !failOids.empty())
        return true;
    // A method whose scripted replies are used up may still have an entry, so only non-empty
    // queues count.
    for (const auto &s : scripts)
        if (!s.second.empty()) return true;
    return false;
}

// Uses up one application of the first matching rule. With times 2 it applies twice and is erased
// on the second; zero or a negative count never runs down.
bool Broker::Impl::takeMethodRule(std::vector<MethodRule> &rules, std::string_view method) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!methodMatches(it->method, method)) continue;
        if (it->times > 0 && --it->times == 0) rules.erase(it);
        return true;
    }
    return false;
}

// Takes faultsMutex itself, unlike takeMethodRule, so the caller must not hold it. An empty match
// is no wildcard here: it equals only an empty text.
std::optional<std::pair<std::string, std::string>> Broker::Impl::takeFail(std::vector<FailRule> &rules,
                                                                          std::string_view match) {
    if (!faultsArmed) return std::nullopt;
    FaultsLock lock(*this);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->match != match) continue;
        // Copied before the erase below, which destroys the rule's strings.
        auto result = std::make_pair(it->errorCode, it->message);
        if (it->times > 0 && --it->times == 0) rules.erase(it);
        return result;
    }
    return std::nullopt;
}

// Sends an answer by one of two ways: straight into the reader's cork when nothing can alter it,
// or encoded on its own, passed through the fault rules and handed to sendAnswerBytes.
void Broker::Impl::deliver(const std::shared_ptr<Conn> &conn, const InFrame &f, Answer a) {
    const std::string_view method = f.method();
    bool send = a.kind != Answer::Kind::None && (method != "publishOneway" || a.kind == Answer::Kind::Raw);
    UpdateCork::Entry *entry = nullptr;
    // holding needs its own test: when the last reverse count is used, faultsArmed may drop to
    // false while an answer is still held, and the next answer must take the slow way to release
    // it.
    if (send && !faultsArmed && answerDelayMs == 0 && !conn->holding) entry = corkEntry(conn);
    if (entry != nullptr) {
        // No fault can touch this answer: it is encoded straight into the batch of this read.
        if (a.kind == Answer::Kind::Raw)
            entry->bytes += a.payload;
        else
            appendFrame(entry->bytes, a.kind == Answer::Kind::Exception ? 'E' : 'R', f.requestId(), method,
                        f.sessionId(), a.payload.data(), a.payload.size());
        ++entry->answers;
        // Hands the buffer back for the next publish answer; above 64 KiB it is let go instead, so
        // one huge answer does not pin its memory.
        if (a.payload.capacity() <= 64 * 1024 && tlsCork != nullptr) tlsCork->publish.answer.swap(a.payload);
        if (a.closeAfter) {
            flushCork();
            conn->shutdownNow();
        } else {
            corkFlushIfFull(*entry);
        }
    } else if (send) {
        std::string bytes;
        if (a.kind == Answer::Kind::Raw) {
            bytes = std::move(a.payload);
        } else {
            appendFrame(bytes, a.kind == Answer::Kind::Exception ? 'E' : 'R', f.requestId(), method,
                        f.sessionId(), a.payload.data(), a.payload.size());
        }
        bool drop = false, mid = false;
        std::optional<Malformed> bad;
        {
            // At most one of these faults hits an answer, tried in the order never, malformed,
            // closeMid. A rule that is not reached keeps its count.
            FaultsLock lock(*this);
            if (takeMethodRule(never, method)) {
                drop = true;
            } else {
                for (auto it = malformed.begin(); it != malformed.end(); ++it) {
                    if (!methodMatches(it->method, method)) continue;
                    bad = it->kind;
                    if (it->times > 0 && --it->times == 0) malformed.erase(it);
                    break;
                }
                if (!bad) mid = takeMethodRule(closeMid, method);
            }
        }
        if (drop || bad || mid) bump(Counter::FaultsApplied, conn->record.get());
        if (drop) {
            log(LogLevel::Frames, "connection %d: answer to '%s' dropped (never-answer fault)",
                conn->record->id, std::string(method).c_str());
        } else {
            bool closeAfter = a.closeAfter;
            if (bad) {
                bytes = makeMalformed(*bad, bytes, closeAfter);
            } else if (mid) {
                bytes.resize(bytes.size() / 2);
                closeAfter = true;
            }
            std::optional<std::string> first;
            bool firstCloseAfter = false, hold = false;
            {
                std::lock_guard<std::mutex> heldLock(conn->heldMutex);
                // With reverseTimes 1 and answers A then B, A is held and the count falls to 0; B
                // finds A here, goes out first, and A follows. The releasing answer uses up no
                // count.
                if (conn->held) {
                    first = std::move(conn->held);
                    conn->held.reset();
                    conn->holding = false;
                    firstCloseAfter = conn->heldCloseAfter;
                } else {
                    // faultsMutex is taken inside heldMutex; code that nests them the other way
                    // round could deadlock.
                    FaultsLock lock(*this);
                    if (reverseTimes != 0) {
                        if (reverseTimes > 0) --reverseTimes;
                        hold = true;
                        conn->held = std::move(bytes);
                        conn->holding = true;
                        conn->heldCloseAfter = closeAfter;
                        Task t;
                        t.conn = conn;
                        t.flushHeld = true;
                        // Each held answer gets a new number, so a flush task left over from an
                        // earlier one can be told apart from the task of the current one.
                        t.heldToken = ++conn->heldToken;
                        schedule(std::chrono::milliseconds(opts.reverseHoldMs), std::move(t));
                    }
                }
            }
            if (hold) {
                bump(Counter::FaultsApplied, conn->record.get());
            } else {
                sendAnswerBytes(conn, std::move(bytes), closeAfter);
                if (first) sendAnswerBytes(conn, std::move(*first), firstCloseAfter);
            }
        }
    } else if (a.closeAfter) {
        flushCork();
        conn->shutdownNow();
    }
    // Runs whatever became of the answer, so subscribers get their updates even when it was
    // dropped, held or delayed.
    for (const PendingUpdate &u : a.after) sendUpdate(u);
}

// Last step for an answer on the slow way: queued for the timer if a delay is set, else put in the
// calling thread's cork, else written directly.
void Broker::Impl::sendAnswerBytes(const std::shared_ptr<Conn> &conn, std::string bytes, bool closeAfter) {
    int64_t delay = answerDelayMs;
    if (delay > 0) {
        Task t;
        t.conn = conn;
        t.bytes = std::move(bytes);
        t.closeAfter = closeAfter;
        // Only the reader thread sends with a delay and owns pendingVisible; the timer thread,
        // sending a held answer, leaves it alone.
        if (tlsCork != nullptr && conn->pendingVisible) {
            t.makeVisible = true;
            conn->pendingVisible = false;
        }
        // The close travels with the task, since shutting down now would lose the delayed bytes.
        schedule(std::chrono::milliseconds(delay), std::move(t));
        return;
    }
    // Fails on a thread without a cork, such as the timer thread. Before a close the cork must be
    // flushed, or its frames would never reach the peer.
    if (corkAppend(conn, bytes, true)) {
        if (!closeAfter) return;
        flushCork();
    } else if (writeFrame(*conn, bytes)) {
        bump(Counter::AnswersSent, conn->record.get());
    }
    if (closeAfter) conn->shutdownNow();
}

}  // namespace qvbroker
