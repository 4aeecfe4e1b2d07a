// SPDX-License-Identifier: Apache-2.0
// Runtime helpers: logging, the error record, clock and thread helpers, string/number/blob helpers.
#include "util/helper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The helpers under test return malloc memory, so the smart pointer has to release it with free;
// the default deleter would call delete on it. A HeapText also frees its text when an ASSERT
// leaves the test early.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Returns what the logger printed for one message, or an empty string when the level was filtered
// out. The format has to consume exactly one string argument, since arg is all that is passed on.
std::string logLine(QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level, const char *location,
                    const char *fmt, const char *arg) {
    testing::internal::CaptureStdout();
    quelvarDefaultLogging(nullptr, currLevel, level, location, fmt, arg);
    // The logger writes through stdio while the capture works on the file descriptor, so buffered
    // text is pushed out before the capture is read back.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Null, empty and unknown texts fall back to 2 (WARN), and names match in any case. Numbers are
// taken as they stand, even past the last named level: "12" gives 12, not the default.
TEST(ParseLogLevel, NamesNumbersAndDefaults) {
    struct Case {
        const char *text;
        int level;
    } cases[] = {{nullptr, 2}, {"", 2},      {"verbose", 2}, {"Info", 3}, {"TIME", 5}, {"6", 6},
                 {"trace", 6}, {"nolog", 0}, {"plain", 8},   {"7", 7},    {"12", 12},  {" 3", 3},
                 {"DUMP", 7},  {"error", 1}, {"WaRn", 2},    {"call", 4}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.level, static_cast<int>(parseLogLevel(c.text))) << (c.text ? c.text : "(null)");
    }
}

TEST(LogLevelNames, PlainAndEscaped) {
    const char *names[] = {"NOLOG", "ERROR", "WARN", "INFO", "CALL", "TIME", "TRACE", "DUMP", "PLAIN"};
    // The loop below indexes names with numLOG_TEXT as its bound, so a longer table must stop the
    // test here instead of reading past the nine entries.
    ASSERT_EQ(9, static_cast<int>(numLOG_TEXT));
    for (int i = 0; i < numLOG_TEXT; i++) {
        EXPECT_STREQ(names[i], LOG_TEXT[i]);
        EXPECT_STREQ(names[i], getLogLevelStr(static_cast<QUELVAR_LOG_LEVEL>(i)));
    }
    // The escaped table has the same index order as the plain one. Level 0 carries no colour
    // codes; the other entries checked here are wrapped in a colour start and a reset.
    EXPECT_STREQ("NOLOG", LOG_TEXT_ESCAPE[0]);
    EXPECT_STREQ("\033[31;40mERROR\033[0m", LOG_TEXT_ESCAPE[1]);
    EXPECT_STREQ("\033[33;40mWARN\033[0m", LOG_TEXT_ESCAPE[2]);
    EXPECT_STREQ("\033[35;40mDUMP\033[0m", LOG_TEXT_ESCAPE[7]);
    EXPECT_STREQ("\033[37;40mPLAIN\033[0m", LOG_TEXT_ESCAPE[8]);
    EXPECT_STREQ("UNKNOWN", getLogLevelStr(static_cast<QUELVAR_LOG_LEVEL>(12)));
    // The configured level comes first, the level of the message second. A message passes when its
    // number is not above the configured one: with WARN (2), ERROR (1) and WARN pass and INFO (3)
    // does not.
    EXPECT_TRUE(doLog(QUELVAR_LOG_WARN, QUELVAR_LOG_ERROR));
    EXPECT_TRUE(doLog(QUELVAR_LOG_WARN, QUELVAR_LOG_WARN));
    EXPECT_FALSE(doLog(QUELVAR_LOG_WARN, QUELVAR_LOG_INFO));
}

// The captured standard output is a file, so the level names come without colour codes.
TEST(DefaultLogger, PrintsOneLineAtOrBelowTheConfiguredLevel) {
    const std::string warn = logLine(QUELVAR_LOG_WARN, QUELVAR_LOG_WARN, "src/c/util/Here", "value=%s", "42");
    // The layout is date, level, location and thread id inside the brackets, then the message. The
    // day of the month may be padded with a blank, and the message is followed by a blank before
    // the newline.
    const std::regex layout(
        "^\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} \\d\\d:\\d\\d:\\d\\d \\d{4} WARN "
        "src/c/util/Here thread0x[0-9a-f]+\\] value=42 \n$");
    EXPECT_TRUE(std::regex_match(warn, layout)) << warn;

    EXPECT_EQ("", logLine(QUELVAR_LOG_WARN, QUELVAR_LOG_INFO, "x", "dropped %s", "!"));
    // A level without a name is still compared by number: 12 is above ERROR (1), so the line is
    // dropped.
    EXPECT_EQ("", logLine(QUELVAR_LOG_ERROR, static_cast<QUELVAR_LOG_LEVEL>(12), "x", "dropped %s", "!"));

    // Error lines carry the stack trace, one frame per line, after the message.
    const std::string error = logLine(QUELVAR_LOG_WARN, QUELVAR_LOG_ERROR, "loc", "broken %s", "pipe");
    const size_t msgPos = error.find("broken pipe ");
    ASSERT_NE(std::string::npos, msgPos) << error;
    // One newline ends the message line, so a second one proves that at least one stack frame line
    // was printed too.
    EXPECT_GT(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(std::string::npos, error.find("] broken pipe ")) << error;
    EXPECT_NE(std::string::npos, error.find(" ERROR loc thread0x")) << error;
    EXPECT_EQ(std::string::npos, error.find('\033')) << error;
}

// Runs the default logger for one WARN line in a child process whose standard output is a
// pseudo-terminal (terminal true) or a pipe, with NO_COLOR as given (nullptr: unset), and returns
// what the child wrote there. The child waits for the parent to close the go-ahead pipe before
// it ends, so nothing it wrote is lost when its end of the terminal goes away.
std::string loggedTo(bool terminal, const char *noColor) {
    int out[2] = {-1, -1};  // [0] read by the parent, [1] the child's standard output
    if (terminal) {
        // The parent holds the master side of the pseudo-terminal. grantpt and unlockpt have to
        // succeed before the other side can be opened by name, and O_NOCTTY keeps either side from
        // becoming the controlling terminal of the test process.
        out[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) return "no pty";
        out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY);
    } else if (pipe(out) != 0) {
        return "no pipe";
    }
    int hold[2];
    if (out[1] < 0 || pipe(hold) != 0) return "no descriptors";
    // Text still in the stdio buffer would be copied by fork, and the child's own flush would then
    // write it into the output under test.
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        // The child must drop its copy of the write end. While any copy is open, its read on the
        // go-ahead pipe cannot reach end of file, and it would wait for itself.
        close(hold[1]);
        dup2(out[1], STDOUT_FILENO);
        if (noColor != nullptr)
            setenv("NO_COLOR", noColor, 1);
        else
            unsetenv("NO_COLOR");
        quelvarDefaultLogging(nullptr, QUELVAR_LOG_WARN, QUELVAR_LOG_WARN, "here", "%s", "careful");
        fflush(stdout);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        // _exit ends the copied process without running exit handlers or the rest of the test
        // program a second time.
        _exit(0);
    }
    // The parent gives up its copy of the child's output end, so that a child which dies early
    // shows up as end of output rather than as silence.
    close(out[1]);
    close(hold[0]);
    std::string got;
    char buf[512];
    // One line is all the child writes; a generous bound keeps a broken child from hanging the test.
    for (int rounds = 0; got.find('\n') == std::string::npos && rounds < 300; ++rounds) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // This close is the go-ahead for the child. It has to come before waitpid, otherwise parent
    // and child would wait for each other.
    close(hold[1]);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got;
}

// Colour needs both a terminal and a NO_COLOR that is unset or empty. A pipe gets plain text with
// or without the variable.
TEST(DefaultLogger, ColoursTheLevelOnlyOnATerminalWithoutNoColor) {
    struct Case {
        const char *name;
        bool terminal;
        const char *noColor;
        bool coloured;
    } cases[] = {
        {"terminal", true, nullptr, true},
        {"terminal, NO_COLOR=1", true, "1", false},
        {"terminal, NO_COLOR empty (unset by convention)", true, "", true},
        {"pipe", false, nullptr, false},
        {"pipe, NO_COLOR=1", false, "1", false},
    };
    for (const Case &c : cases) {
        const std::string line = loggedTo(c.terminal, c.noColor);
        // The error texts of loggedTo, such as "no pty", do not contain this marker, so a failed
        // setup stops here and is shown in the message.
        ASSERT_NE(std::string::npos, line.find("] careful ")) << c.name << ": " << line;
        if (c.coloured) {
            // Only the level name is wrapped in colour codes; the blanks around it and the
            // location stay outside them.
            EXPECT_NE(std::string::npos, line.find(" \033[33;40mWARN\033[0m here "))
                << c.name << ": " << line;
        } else {
            EXPECT_NE(std::string::npos, line.find(" WARN here ")) << c.name << ": " << line;
            EXPECT_EQ(std::string::npos, line.find('\033')) << c.name << ": " << line;
        }
    }
}

TEST(DefaultLogger, LongMessagesArePrintedWhole) {
    // The 5000 letters and both angle brackets must come out as one piece, so a cut anywhere in
    // the message is noticed.
    const std::string longText(5000, 'L');
    const std::string out = logLine(QUELVAR_LOG_INFO, QUELVAR_LOG_INFO, "", "<%s>", longText.c_str());
    EXPECT_NE(std::string::npos, out.find("<" + longText + "> \n")) << out.size();
}

TEST(DefaultLogger, LinesOfThreadsDoNotMix) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            // Each thread repeats a letter of its own, 'a' to 'd', so a line put together from two
            // threads contains two different letters.
            const std::string text(300, static_cast<char>('a' + t));
            for (int i = 0; i < 50; i++) {
                quelvarDefaultLogging(nullptr, QUELVAR_LOG_INFO, QUELVAR_LOG_INFO, "mt", "%s", text.c_str());
            }
        });
    }
    for (auto &th : threads) th.join();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        ASSERT_NE(std::string::npos, end);
        const std::string line = out.substr(start, end - start);
        // The first "] " ends the bracketed header, and the 300 message characters start two
        // positions later.
        const size_t body = line.find("] ");
        ASSERT_NE(std::string::npos, body) << line;
        const std::string text = line.substr(body + 2, 300);
        // The first letter tells which thread wrote the line; all 300 characters have to match it.
        EXPECT_EQ(std::string(300, text[0]), text);
        lines++;
        start = end + 1;
    }
    // Four threads with 50 messages each make 200 lines, so a lost line is noticed as well as a
    // mixed one.
    EXPECT_EQ(200u, lines);
}

TEST(ExceptionRecord, InitializeAndRender) {
    ExceptionStruct ex;
    // Filling the record with 'x' first makes sure the empty fields seen afterwards come from the
    // initialisation and not from memory that happened to be zero.
    memset(&ex, 'x', sizeof ex);
    initializeExceptionStruct(&ex);
    EXPECT_EQ(0, ex.remote);
    EXPECT_STREQ("", ex.errorCode);
    EXPECT_STREQ("", ex.message);
    strncpy0(ex.errorCode, "user.connect", sizeof ex.errorCode);
    strncpy0(ex.message, "no way", sizeof ex.message);
    char out[1024];
    EXPECT_STREQ("[user.connect] no way", getExceptionStr(out, sizeof out, &ex));
    // Eight bytes hold seven characters and the terminator, so the text is cut to "[user.c".
    char small[8];
    EXPECT_STREQ("[user.c", getExceptionStr(small, sizeof small, &ex));
}

TEST(ExceptionRecord, EmbedException) {
    ExceptionStruct none{};
    ExceptionStruct cause{};
    strncpy0(cause.errorCode, "communication.noConnection", sizeof cause.errorCode);
    strncpy0(cause.message, "lost", sizeof cause.message);

    ExceptionStruct ex{};
    ex.remote = 1;
    // A cause with an empty error code counts as no cause, so the message gets no "Root cause"
    // part.
    embedException(&ex, "user.response", "outer", &none);
    EXPECT_STREQ("user.response", ex.errorCode);
    EXPECT_STREQ("outer", ex.message);
    EXPECT_EQ(1, ex.remote);  // left unchanged

    embedException(&ex, "user.response", "outer", &cause);
    EXPECT_STREQ("outer {Root cause: [communication.noConnection] lost}", ex.message);

    // The same record as result and cause.
    embedException(&cause, "user.internal", "wrapped", &cause);
    EXPECT_STREQ("user.internal", cause.errorCode);
    EXPECT_STREQ("wrapped {Root cause: [communication.noConnection] lost}", cause.message);

    const std::string longCode(80, 'c');
    const std::string longMsg(1500, 'm');
    // Texts that are too long are cut and still terminated: 55 of the 80 code characters remain,
    // and the message stops at 1023 characters, before the root cause could appear.
    embedException(&ex, longCode.c_str(), longMsg.c_str(), &cause);
    EXPECT_EQ(55u, strlen(ex.errorCode));
    EXPECT_EQ(1023u, strlen(ex.message));
}

TEST(Clock, TimestampsStrictlyIncreaseAcrossThreads) {
    EXPECT_NE(getTimestamp(), getTimestamp());
    constexpr int kThreads = 4;
    constexpr int kCalls = 20000;
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&seen, t] {
            // Reserving up front keeps reallocation out of the loop, so the threads call
            // getTimestamp as closely together as possible. Each thread appends only to its own
            // inner vector, which is why no lock is needed.
            seen[t].reserve(kCalls);
            for (int i = 0; i < kCalls; i++) seen[t].push_back(getTimestamp());
        });
    }
    for (auto &th : threads) th.join();
    std::vector<int64_t> all;
    for (const auto &values : seen) {
        // is_sorted accepts equal neighbours, and the adjacent_find below rules them out. Together
        // they prove strictly rising values within one thread.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_EQ(values.end(), std::adjacent_find(values.begin(), values.end()));
        all.insert(all.end(), values.begin(), values.end());
    }
    // Sorting the 80000 merged values puts equal ones next to each other, so one pass finds a
    // timestamp handed to two threads.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end())) << "two threads got the same timestamp";
    const int64_t nowNanos = static_cast<int64_t>(time(nullptr)) * 1000000000LL;
    // After the sort the last value is the newest. It must lie within ten seconds of the wall
    // clock, which shows that timestamps are nanoseconds since the epoch.
    EXPECT_LT(std::llabs(all.back() - nowNanos), 10LL * 1000000000LL);
}

TEST(Clock, AbsoluteTimeAddsMillisecondsAndStaysNormalised) {
    // Repeating the call samples different fractions of a second, so the carry is exercised: at a
    // fraction of 0.7 s, adding 1500 ms gives 2.2 s, which must be stored as two more seconds and
    // 200000000 ns.
    for (int i = 0; i < 200; i++) {
        struct timeval before;
        gettimeofday(&before, nullptr);
        struct timespec later;
        ASSERT_TRUE(getAbsoluteTime(1500, &later));
        ASSERT_GE(later.tv_nsec, 0);
        ASSERT_LE(later.tv_nsec, 999999999);
        const int64_t beforeUs = static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_usec;
        const int64_t laterUs = static_cast<int64_t>(later.tv_sec) * 1000000 + later.tv_nsec / 1000;
        EXPECT_GE(laterUs - beforeUs, 1500000);
        EXPECT_LT(laterUs - beforeUs, 1500000 + 2000000);  // generous: the machine may be busy
    }
    struct timespec now;
    struct timespec past;
    getAbsoluteTime(0, &now);
    // A negative delay does not reach back in time. This call comes after the one for now, so its
    // seconds are equal, or one higher if the second has just turned.
    getAbsoluteTime(-5000, &past);
    EXPECT_LE(past.tv_sec - now.tv_sec, 1);
    EXPECT_GE(past.tv_sec, now.tv_sec);
}

TEST(Clock, TimeTexts) {
    char buf[128];
    const std::string local = getCurrentTimeStr(buf, sizeof buf);
    // 24 characters is the width of the ctime layout without its trailing newline.
    EXPECT_EQ(24u, local.size()) << local;
    EXPECT_EQ(std::string::npos, local.find('\n'));

    // The ISO text has 20 characters, so it fits with its terminator.
    char iso[22];
    EXPECT_TRUE(std::regex_match(std::string(getCurrentLocalIsoTimestampStr(iso, sizeof iso)),
                                 std::regex("^20\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")))
        << iso;
    char tiny[5];
    memset(tiny, 'x', sizeof tiny);
    getCurrentLocalIsoTimestampStr(tiny, sizeof tiny);
    EXPECT_EQ(3u, strlen(tiny));  // cut to the buffer, then its last character removed
}

TEST(Clock, SleepMillisWaits) {
    struct timeval before;
    struct timeval after;
    gettimeofday(&before, nullptr);
    sleepMillis(60);
    gettimeofday(&after, nullptr);
    const long elapsedMs = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000;
    // Only a lower bound is checked, because a busy machine may sleep much longer. The 5 ms of
    // slack allow for small differences between the sleep and the wall clock.
    EXPECT_GE(elapsedMs, 55);
}

TEST(Threads, PthreadIdIsTheHandle) {
    EXPECT_EQ(static_cast<unsigned long>(pthread_self()), get_pthread_id(pthread_self()));
}

TEST(Process, ConvertWideArgv) {
    const wchar_t *wide[] = {L"-logLevel", L"TRACE", L""};
    char **argv = convertWcsArgv(const_cast<wchar_t **>(wide), 3);
    ASSERT_NE(nullptr, argv);
    EXPECT_STREQ("-logLevel", argv[0]);
    EXPECT_STREQ("TRACE", argv[1]);
    EXPECT_STREQ("", argv[2]);
    // The converted array is released with the same count it was created with; a null array is
    // accepted.
    freeArgv(argv, 3);
    freeArgv(nullptr, 3);
}

TEST(Process, GetInputKeySkipsNewlinesAndEndsAtEndOfInput) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(5, write(fds[1], "\n\nxy\n", 5));
    // Closing the only write end lets the third call below reach end of input; with it open, that
    // call would block.
    close(fds[1]);
    const int savedStdin = dup(0);
    ASSERT_EQ(0, dup2(fds[0], 0));
    close(fds[0]);
    // The end-of-file mark of stdin lives in the stdio stream, not in the descriptor, so swapping
    // descriptors does not reset it. It is cleared here, and again after the last call has set it.
    clearerr(stdin);
    testing::internal::CaptureStdout();
    // This call skips two newlines and returns 'x', and the next returns 'y'. The third skips the
    // final newline, meets the end and returns 0. The prompt is printed once per call, however
    // many newlines are skipped.
    const char first = getInputKey("choose");
    const char second = getInputKey("again");
    const char atEnd = getInputKey("end");
    const std::string out = testing::internal::GetCapturedStdout();
    dup2(savedStdin, 0);
    close(savedStdin);
    clearerr(stdin);
    EXPECT_EQ('x', first);
    EXPECT_EQ('y', second);
    EXPECT_EQ(0, atEnd);
    EXPECT_EQ("choose >\nagain >\nend >\n", out);
}

TEST(Strings, CopyAndConcatenate) {
    EXPECT_EQ(nullptr, strcpyAlloc(nullptr));
    HeapText copy(strcpyAlloc("abc"));
    EXPECT_STREQ("abc", copy.get());
    EXPECT_EQ(nullptr, strcpyAlloc0(nullptr, 4));
    // The size counts the terminator, so 4 keeps three characters. A size of 0 still yields an
    // allocated empty string, which the caller has to free.
    HeapText cut(strcpyAlloc0("abcdef", 4));
    EXPECT_STREQ("abc", cut.get());
    HeapText whole(strcpyAlloc0("ab", 10));
    EXPECT_STREQ("ab", whole.get());
    HeapText none(strcpyAlloc0("ab", 0));
    EXPECT_STREQ("", none.get());

    char *text = strcpyAlloc("abc");
    // Appending may move the text, so the function takes the address of the pointer and updates
    // it. The returned pointer is not a second allocation: only text is freed at the end.
    EXPECT_STREQ("abcdef", strcatAlloc(&text, "def"));
    EXPECT_STREQ("abcdef", text);
    EXPECT_EQ(nullptr, strcatAlloc(&text, nullptr));
    EXPECT_STREQ("abcdef", text);                   // unchanged
    EXPECT_EQ(nullptr, strcatAlloc(nullptr, "x"));  // a caller error, reported without stopping the process
    EXPECT_EQ(nullptr, strcatAlloc0(nullptr, "x", 5));
    // Here the size limits the whole result with its terminator: 9 bytes hold "abcdef" and just
    // "gh" of the added text.
    EXPECT_STREQ("abcdefgh", strcatAlloc0(&text, "ghijk", 9));
    EXPECT_STREQ("new", strcpyRealloc(&text, "new"));
    EXPECT_EQ(nullptr, strcpyRealloc(&text, nullptr));
    EXPECT_EQ(nullptr, text);
    // A null text counts as empty, so appending to it starts a new string.
    EXPECT_STREQ("from null", strcatAlloc(&text, "from null"));
    free(text);
}

TEST(Strings, FromBlob) {
    HeapText a(strFromBlobAlloc(nullptr, 5));
    EXPECT_STREQ("", a.get());
    HeapText b(strFromBlobAlloc("x", 0));
    EXPECT_STREQ("", b.get());
    HeapText c(strFromBlobAlloc("ab\0cd", 5));
    // Six bytes are compared: the five of the blob, including the zero inside it, and the
    // terminator added behind them.
    EXPECT_EQ(0, memcmp("ab\0cd\0", c.get(), 6));
}

TEST(Strings, FixedBufferCopies) {
    char to[8];
    memset(to, 'x', sizeof to);
    EXPECT_STREQ("abc", strncpy0(to, "abcdef", 4));
    EXPECT_EQ('\0', to[3]);
    memset(to, 'x', sizeof to);
    strncpy0(to, "ab", sizeof to);
    for (size_t i = 2; i < sizeof to; i++) EXPECT_EQ('\0', to[i]) << i;  // zero-filled
    EXPECT_EQ(nullptr, strncpy0(nullptr, "a", 3));

    char cat[16] = "ab";
    // Unlike in strcatAlloc0, the limit covers only the appended part and its terminator: 4 adds
    // "cde". The buffer must therefore have room for the existing text plus the limit, here 2 + 4
    // of 16 bytes.
    EXPECT_STREQ("abcde", strncat0(cat, "cdefgh", 4));
    char buf[16];
    EXPECT_EQ(5, snprintf0(buf, sizeof buf, "%d-%s", 12, "ab"));
    EXPECT_STREQ("12-ab", buf);
    // As with snprintf, the result is the length of the uncut text: 11 is returned although only
    // "hel" fits into 4 bytes.
    EXPECT_EQ(11, snprintf0(buf, 4, "%s", "hello world"));
    EXPECT_STREQ("hel", buf);

    char err[6];
    qv_strerror(err, sizeof err, EINVAL);
    EXPECT_EQ(5u, strlen(err));
    char errLong[256];
    EXPECT_STRNE("", qv_strerror(errLong, sizeof errLong, ENOENT));
}

TEST(Strings, Trim) {
    struct Case {
        const char *in;
        const char *trimmed;
        const char *start;
        const char *end;
    } cases[] = {{"  \t ", "", "", ""},
                 {" a b ", "a b", "a b ", " a b"},
                 {"", "", "", ""},
                 {"x", "x", "x", "x"},
                 {"\n\r\vword\f", "word", "word\f", "\n\r\vword"}};
    for (const Case &c : cases) {
        // The trim functions change the text in place, so each works on a copy of its own. The
        // std::string keeps its old size, which is why the results are compared as C strings.
        std::string a = c.in, b = c.in, d = c.in;
        trim(&a[0]);
        trimStart(&b[0]);
        trimEnd(&d[0]);
        EXPECT_STREQ(c.trimmed, a.c_str());
        EXPECT_STREQ(c.start, b.c_str());
        EXPECT_STREQ(c.end, d.c_str());
    }
    trim(nullptr);
    trimStart(nullptr);
}

// An empty token matches at both ends, a token longer than the text at neither, and a null on
// either side gives false.
TEST(Strings, StartsAndEndsWith) {
    struct Case {
        const char *str;
        const char *token;
        bool starts;
        bool ends;
    } cases[] = {{"abc", "abcd", false, false}, {"abc", "", true, true},    {"abc", "ab", true, false},
                 {"abc", "bc", false, true},    {"abc", "abc", true, true}, {nullptr, "a", false, false},
                 {"a", nullptr, false, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.starts, startsWith(c.str, c.token));
        EXPECT_EQ(c.ends, endsWith(c.str, c.token));
    }
}

TEST(Strings, ReadableDump) {
    char data[] = {'a', '\0', 'b', '\0'};
    // The array has no terminator of its own, so the length decides where the dump stops. Zero
    // bytes are shown as '*'.
    HeapText dump(toReadableDump(data, sizeof data));
    EXPECT_STREQ("a*b*", dump.get());
    EXPECT_EQ(nullptr, toReadableDump(nullptr, 3));
}

TEST(Numbers, FormatAndParse) {
    // The longest text, that of INT64_MIN, has 20 characters including the sign, so it fits with
    // its terminator.
    char buf[22];
    EXPECT_STREQ("-9223372036854775808", int64ToStr(buf, INT64_MIN));
    EXPECT_STREQ("9223372036854775807", int64ToStr(buf, INT64_MAX));
    EXPECT_EQ(nullptr, int64ToStr(nullptr, 1));

    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {{"42", true, 42},  {"  -17xyz", true, -17}, {"+5", true, 5},
                 {"abc", false, 0}, {"", false, 0},          {"9223372036854775807", true, INT64_MAX}};
    for (const Case &c : cases) {
        // 777 is a value no case parses to, so it shows whether a failed call left the target
        // alone.
        int64_t v = 777;
        EXPECT_EQ(c.ok, strToInt64(&v, c.text)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 777, v) << c.text;  // unchanged on failure
    }
    int64_t v = 1;
    EXPECT_FALSE(strToInt64(&v, nullptr));
    EXPECT_FALSE(strToInt64(nullptr, "1"));

    int i = 5;
    // 4294967297 is 2^32 + 1, so the low 32 bits that remain are 1.
    EXPECT_TRUE(strToInt(&i, "4294967297"));
    EXPECT_EQ(1, i);  // narrowed to 32 bits without a range check
    EXPECT_FALSE(strToInt(&i, "x"));
    EXPECT_EQ(1, i);
    long l = 0;
    EXPECT_TRUE(strToLong(&l, "-2"));
    EXPECT_EQ(-2, l);
    EXPECT_TRUE(strToLong(&l, "4294967298"));
    EXPECT_EQ(2, l);
    unsigned long ul = 0;
    EXPECT_TRUE(strToULong(&ul, " 123"));
    EXPECT_EQ(123ul, ul);
    EXPECT_FALSE(strToULong(&ul, "no"));
    EXPECT_EQ(123ul, ul);
}

// Collects the tokens of one input. strtok_r2 works on writable text, so the input is copied
// first. The first call passes the text, later calls pass null and continue from save, and each
// token is copied out before the buffer goes away.
std::vector<std::string> tokens(const char *input, const char *delim, char quote) {
    std::string text = input;
    std::vector<std::string> result;
    char *save = nullptr;
    for (char *t = strtok_r2(&text[0], delim, &save, quote); t != nullptr;
         t = strtok_r2(nullptr, delim, &save, quote)) {
        result.emplace_back(t);
    }
    return result;
}

TEST(Strtok, Table) {
    using V = std::vector<std::string>;
    // Unlike strtok, neighbouring delimiters give empty tokens and an empty input gives one. A
    // quote that opens a token protects the delimiters up to the closing one and is removed:
    // "a,|b,c|,d" gives three tokens with '|' as quote, but four with 0, which turns quoting off.
    struct Case {
        const char *input;
        const char *delim;
        char quote;
        V expected;
    } cases[] = {
        {"a,,b", ",", 0, V{"a", "", "b"}},
        {"a,|b,c|,d", ",", '|', V{"a", "b,c", "d"}},
        {"a,|b,c|,d", ",", 0, V{"a", "|b", "c|", "d"}},
        {"", ",", 0, V{""}},
        {",", ",", 0, V{"", ""}},
        {"a b;c", " ;", 0, V{"a", "b", "c"}},
        {"|ab|cd,e", ",", '|', V{"ab", "e"}},        // text after a closing quote is cut
        {"x=|a,b|,c", ",", '|', V{"x=|a,b|", "c"}},  // quotes inside a token stay and protect
        {"|unclosed,still", ",", '|', V{"unclosed,still"}},
        {"||,z", ",", '|', V{"", "z"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, tokens(c.input, c.delim, c.quote)) << c.input;
    }
    char *save = nullptr;
    EXPECT_EQ(nullptr, strtok_r2(nullptr, ",", &save, 0));
}

TEST(Blob, CopyFreeAndDump) {
    // With a null holder the function allocates the struct as well, so the content and the struct
    // are released separately below.
    BlobHolder *blob = blobcpyAlloc(nullptr, "ab", 2);
    ASSERT_NE(nullptr, blob);
    EXPECT_EQ(2u, blob->dataLen);
    // The third byte compared is a terminator stored behind the data; dataLen does not count it.
    EXPECT_EQ(0, memcmp("ab\0", blob->data, 3));
    HeapText dump(blobDump(blob));
    EXPECT_STREQ("ab", dump.get());
    EXPECT_EQ(blob, freeBlobHolderContent(blob));
    EXPECT_EQ(nullptr, blob->data);
    EXPECT_EQ(0u, blob->dataLen);
    EXPECT_EQ(blob, freeBlobHolderContent(blob));  // twice is harmless
    free(blob);

    // This holder lives on the stack and is filled in place, so only its content is released, not
    // the struct.
    BlobHolder own{0, nullptr};
    EXPECT_EQ(&own, blobcpyAlloc(&own, "x\0y", 3));
    char *dumped = blobDump(&own);
    EXPECT_STREQ("x*y", dumped);
    freeBlobDump(dumped);
    freeBlobDump(nullptr);
    freeBlobHolderContent(&own);
    EXPECT_EQ(nullptr, freeBlobHolderContent(nullptr));
}

TEST(StackTrace, FramesOnePerLine) {
    HeapText trace(getStackTrace(5));
    // The argument limits the number of frames, one per line. With 0 the result is an allocated
    // empty string rather than null.
    ASSERT_NE(nullptr, trace.get());
    const std::string text = trace.get();
    const auto lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 5);
    HeapText empty(getStackTrace(0));
    EXPECT_STREQ("", empty.get());
}

}  // namespace
