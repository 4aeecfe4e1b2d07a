// SPDX-License-Identifier: Apache-2.0
// Logging, the error record, clock/thread helpers and the small string, number and blob helpers.
// Everything here is C-callable and never throws: allocation goes through malloc and failures
// become NULL results.
#include "util/helper.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>

#include <execinfo.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Last value handed out by getTimestamp; guarded by being atomic (compare-exchange loop).
std::atomic<int64_t> lastNanos{0};

// Stands in for a level outside the name tables, both in the log line and in getLogLevelStr.
const char *const kUnknownLevel = "UNKNOWN";

// strerror_r comes in a GNU (char*) and an XSI (int) flavour; accept either.
[[maybe_unused]] const char *strerrorResult(const char *gnuResult, const char * /*buf*/) {
    // Overload resolution in qv_strerror picks this variant when strerror_r returns char*. The GNU
    // function may return a fixed text and leave buf untouched, so its result is used and not the
    // buffer.
    return gnuResult;
}
// Picked when strerror_r returns int: the text is then in buf, and only 0 says that it was filled.
// Whichever overload the platform does not select stays uncalled, hence maybe_unused.
[[maybe_unused]] const char *strerrorResult(int xsiResult, const char *buf) {
    return xsiResult == 0 ? buf : "Unknown error";
}

// Colour codes belong on a terminal only: in a pipe or a file they are noise that every reader
// has to strip. NO_COLOR (any non-empty value, the common convention) switches them off even
// there. Asked per line, so that a program that points standard output elsewhere later is
// followed.
bool colouredLevels() {
    const char *noColor = std::getenv("NO_COLOR");
    if (noColor != nullptr && noColor[0] != '\0') return false;
    return isatty(STDOUT_FILENO) == 1;
}

// strchr also finds the terminator of delim, so without the '\0' test the end of a text would
// count as a delimiter. A NULL delim has no delimiters.
bool isDelimiter(const char *delim, char c) {
    return delim != nullptr && c != '\0' && std::strchr(delim, c);
}

}  // namespace

extern "C" {

// Indexed by the numeric log level, and parseLogLevel turns a position back into a level, so the
// order must follow QUELVAR_LOG_LEVEL.
const char *const LOG_TEXT[numLOG_TEXT] = {"NOLOG", "ERROR", "WARN", "INFO", "CALL",
                                           "TIME",  "TRACE", "DUMP", "PLAIN"};

// The same names wrapped in terminal colour sequences. The entries must keep the order of
// LOG_TEXT, because quelvarDefaultLogging uses one index for either table.
const char *const LOG_TEXT_ESCAPE[numLOG_TEXT] = {"NOLOG",
                                                  "\033[31;40mERROR\033[0m",
                                                  "\033[33;40mWARN\033[0m",
                                                  "\033[32;40mINFO\033[0m",
                                                  "\033[34;40mCALL\033[0m",
                                                  "\033[36;40mTIME\033[0m",
                                                  "\033[37;40mTRACE\033[0m",
                                                  "\033[35;40mDUMP\033[0m",
                                                  "\033[37;40mPLAIN\033[0m"};

// Formats the message into a heap buffer that grows until the text fits, then prints one line with
// time, level, location and thread id to standard output. When memory runs out the message is
// dropped silently.
void quelvarDefaultLogging(void *logUserP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level,
                           const char *location, const char *fmt, ...) {
    (void)logUserP;
    // A higher number is more verbose. Compared as unsigned, a negative level becomes a huge
    // number and is dropped under any ordinary currLevel.
    if ((unsigned)level > (unsigned)currLevel) return;

    size_t size = 200;
    char *buf = static_cast<char *>(std::malloc(size));
    if (buf == nullptr) return;
    // Only levels up to QUELVAR_LOG_ERROR carry a stack trace. A NULL stack, be it from a lower
    // severity or from failed memory, prints as an empty text.
    char *stack = ((unsigned)level <= (unsigned)QUELVAR_LOG_ERROR) ? getStackTrace(10) : nullptr;

    if (fmt == nullptr) fmt = "";
    for (;;) {
        // vsnprintf uses up the argument list, so each attempt has to start it afresh.
        va_list ap;
        va_start(ap, fmt);
        // The count excludes the terminator, so n must be strictly below size. A text of 350
        // characters fails with the first 200 bytes, and the second round gets 351.
        const int n = std::vsnprintf(buf, size, fmt, ap);
        va_end(ap);
        if (n >= 0 && static_cast<size_t>(n) < size) break;
        // A negative result means the formatter could not say how much it needs: try twice the room.
        const size_t newSize = (n >= 0) ? static_cast<size_t>(n) + 1 : size * 2;
        // Reached only through repeated doubling: 200 grows to 26214400 bytes, the first size
        // above the limit of 16777216, before the message is abandoned.
        if (n < 0 && size > (1u << 24)) {  // give up on a format that never fits
            std::free(buf);
            std::free(stack);
            return;
        }
        // On failure realloc leaves the old block alive, so buf is overwritten only after the
        // check and can still be freed here.
        char *grown = static_cast<char *>(std::realloc(buf, newSize));
        if (grown == nullptr) {
            std::free(buf);
            std::free(stack);
            return;
        }
        buf = grown;
        size = newSize;
    }

    char timeStr[128];
    const char *const *names = colouredLevels() ? LOG_TEXT_ESCAPE : LOG_TEXT;
    const char *levelStr = ((unsigned)level < (unsigned)numLOG_TEXT) ? names[level] : kUnknownLevel;
    // The finished text is passed as a "%s" argument, so percent signs in it are not interpreted a
    // second time.
    std::printf("[%s %s %s thread0x%lx] %s %s\n", getCurrentTimeStr(timeStr, sizeof timeStr), levelStr,
                location != nullptr ? location : "", get_pthread_id(pthread_self()), buf,
                stack != nullptr ? stack : "");
    std::free(buf);
    std::free(stack);
}

// Tries the names first, ignoring case, then a number: "warn" gives index 2 and "5" gives level 5.
// Numbers are not checked against the table, so "42" becomes level 42, which getLogLevelStr shows
// as UNKNOWN. NULL, empty and unreadable texts give QUELVAR_LOG_WARN.
QUELVAR_LOG_LEVEL parseLogLevel(const char *logLevelStr) {
    if (logLevelStr == nullptr || *logLevelStr == '\0') return QUELVAR_LOG_WARN;
    for (int i = 0; i < numLOG_TEXT; i++) {
        if (strcasecmp(logLevelStr, LOG_TEXT[i]) == 0) return static_cast<QUELVAR_LOG_LEVEL>(i);
    }
    int level = 0;
    if (strToInt(&level, logLevelStr)) return static_cast<QUELVAR_LOG_LEVEL>(level);
    return QUELVAR_LOG_WARN;
}

const char *getLogLevelStr(QUELVAR_LOG_LEVEL logLevel) {
    return ((unsigned)logLevel < (unsigned)numLOG_TEXT) ? LOG_TEXT[logLevel] : kUnknownLevel;
}

// The same unsigned comparison as in quelvarDefaultLogging; the two must agree, or callers would
// prepare messages that are then discarded.
bool doLog(QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level) {
    return (unsigned)level <= (unsigned)currLevel;
}

// Returns heap text with one line per frame, which the caller frees. It is empty when no symbols
// are available and NULL when memory runs out.
char *getStackTrace(int maxNumOfLines) {
    if (maxNumOfLines <= 0) return strcpyAlloc("");
    void **frames = static_cast<void **>(std::malloc(sizeof(void *) * static_cast<size_t>(maxNumOfLines)));
    if (frames == nullptr) return nullptr;
    const int n = backtrace(frames, maxNumOfLines);
    char **symbols = backtrace_symbols(frames, n);
    char *result = strcpyAlloc("");
    for (int i = 0; result != nullptr && symbols != nullptr && i < n; i++) {
        if (symbols[i] == nullptr) continue;
        // A failed strcatAlloc has already freed the text and set result to NULL, so leaving the
        // loop returns NULL. If appending the line feed fails, the loop condition catches it.
        if (strcatAlloc(&result, symbols[i]) == nullptr) break;
        strcatAlloc(&result, "\n");
    }
    // backtrace_symbols returns the pointers and their strings in one block, so the single strings
    // must not be freed.
    std::free(symbols);
    std::free(frames);
    return result;
}

// Only the first byte of each text is cleared, which is enough for string use; the bytes behind it
// keep their old content.
void initializeExceptionStruct(ExceptionStruct *exception) {
    if (exception == nullptr) return;
    exception->remote = 0;
    exception->errorCode[0] = '\0';
    exception->message[0] = '\0';
}

// Builds code and message in local buffers before writing to exception, so the new texts or embed
// may lie inside exception itself. Message "login failed" with an embedded code "auth" and message
// "timeout" gives "login failed {Root cause: [auth] timeout}". The remote flag is left as it is.
void embedException(ExceptionStruct *exception, const char *newErrorCode, const char *newMessage,
                    const ExceptionStruct *embed) {
    if (exception == nullptr) return;
    char code[EXCEPTIONSTRUCT_ERRORCODE_LEN];
    char msg[EXCEPTIONSTRUCT_MESSAGE_LEN];
    strncpy0(code, newErrorCode != nullptr ? newErrorCode : "", sizeof code);
    if (newMessage == nullptr) newMessage = "";
    // An empty error code marks a record without an error, so its message is not appended either.
    if (embed != nullptr && embed->errorCode[0] != '\0') {
        char embedStr[EXCEPTIONSTRUCT_MESSAGE_LEN];
        getExceptionStr(embedStr, sizeof embedStr, embed);
        snprintf0(msg, sizeof msg, "%s {Root cause: %s}", newMessage, embedStr);  // cut on purpose
    } else {
        std::snprintf(msg, sizeof msg, "%s", newMessage);
    }
    strncpy0(exception->message, msg, sizeof exception->message);
    strncpy0(exception->errorCode, code, sizeof exception->errorCode);
}

// Writes "[errorCode] message", cut to outSize - 1 characters. A NULL exception gives an empty
// text.
char *getExceptionStr(char *out, int outSize, const ExceptionStruct *exception) {
    if (out == nullptr || outSize <= 0) return out;
    if (exception == nullptr) {
        out[0] = '\0';
        return out;
    }
    std::snprintf(out, static_cast<size_t>(outSize), "[%s] %s", exception->errorCode, exception->message);
    return out;
}

// Returns wall-clock nanoseconds that strictly increase within the process, across threads too.
// The clock only delivers microseconds, so two calls may read the same value; the second then gets
// last + 1. The same happens while the clock is set back.
int64_t getTimestamp(void) {
    struct timespec now;
    getAbsoluteTime(0, &now);
    const int64_t clockNanos = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    int64_t last = lastNanos.load();
    int64_t next;
    // When another thread stored a value in between, the exchange fails and reloads last, so next
    // is computed again from the newer value.
    do {
        next = clockNanos > last ? clockNanos : last + 1;
    } while (!lastNanos.compare_exchange_weak(last, next));
    return next;
}

// Adds relativeTimeFromNow milliseconds to the current wall-clock time; zero or less gives the
// current time.
bool getAbsoluteTime(long relativeTimeFromNow, struct timespec *abstime) {
    if (abstime == nullptr) return true;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    abstime->tv_sec = tv.tv_sec;
    abstime->tv_nsec = tv.tv_usec * 1000L;
    if (relativeTimeFromNow > 0) {
        abstime->tv_sec += relativeTimeFromNow / 1000;
        abstime->tv_nsec += (relativeTimeFromNow % 1000) * 1000000L;
        // tv_nsec must stay below one second. Adding 1500 ms to x.7 s gives x+1 s and 1200000000
        // ns, which is carried over to x+2 s and 200000000 ns.
        if (abstime->tv_nsec > 999999999L) {
            abstime->tv_nsec -= 1000000000L;
            abstime->tv_sec += 1;
        }
    }
    return true;
}

// ctime_r is not told the buffer size and may write 26 bytes, so timeStr must have at least that
// much room.
char *getCurrentTimeStr(char *timeStr, int bufSize) {
    (void)bufSize;
    if (timeStr == nullptr) return nullptr;
    time_t t = time(nullptr);
    if (ctime_r(&t, timeStr) == nullptr) {
        timeStr[0] = '\0';
        return timeStr;
    }
    size_t len = std::strlen(timeStr);
    // ctime_r ends its text with a line feed, which would split the log line.
    if (len > 0 && timeStr[len - 1] == '\n') timeStr[len - 1] = '\0';
    return timeStr;
}

// Writes the UTC time, as in "2024-05-01T08:30:00Z". The century is fixed: tm_year counts from
// 1900, so 124 - 100 gives the 24 after "20", which holds for the years 2000 to 2099.
char *getCurrentLocalIsoTimestampStr(char *timeStr, int bufSize) {
    if (timeStr == nullptr || bufSize <= 0) return timeStr;
    time_t t = time(nullptr);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) {
        timeStr[0] = '\0';
        return timeStr;
    }
    std::snprintf(timeStr, static_cast<size_t>(bufSize), "20%.2hd-%.2hd-%.2hdT%.2hd:%.2hd:%.2hdZ\n",
                  static_cast<short>(tm.tm_year - 100), static_cast<short>(tm.tm_mon + 1),
                  static_cast<short>(tm.tm_mday), static_cast<short>(tm.tm_hour),
                  static_cast<short>(tm.tm_min), static_cast<short>(tm.tm_sec));
    size_t len = std::strlen(timeStr);
    // Removes the line feed written by the format. A full timestamp needs 22 bytes: 20 characters,
    // the line feed and the terminator. In a smaller buffer this cuts one more character of the
    // timestamp instead.
    if (len > 0) timeStr[len - 1] = '\0';
    return timeStr;
}

// Sleeps through a select without descriptors; 2500 ms becomes 2 s and 500000 microseconds. A
// signal can end the wait early, which shows as a negative result and is only printed, without
// sleeping the rest.
void sleepMillis(long millisecs) {
    if (millisecs < 0) millisecs = 0;
    struct timeval tv;
    tv.tv_sec = millisecs / 1000;
    tv.tv_usec = (millisecs % 1000) * 1000;
    if (select(0, nullptr, nullptr, nullptr, &tv) < 0) {
        std::printf("[helper] ERROR: sleepMillis(%ld) returned errnor %d", millisecs, errno);
    }
}

unsigned long get_pthread_id(pthread_t t) {
    const uint64_t id = (uint64_t)t;  // pthread_t is an integer handle on the supported platforms
    if constexpr (sizeof(unsigned long) >= sizeof(uint64_t)) {
        return static_cast<unsigned long>(id);
    } else {
        // Where long has 32 bits, an id that fits is passed on unchanged; a larger one is reduced
        // to its last nine decimal digits.
        if (id <= ULONG_MAX) return static_cast<unsigned long>(id);
        std::printf("quelvar helper Warning: stripping pthread_id %lld\n", (long long)id);
        char digits[32];
        std::snprintf(digits, sizeof digits, "%llu", (unsigned long long)id);
        const size_t len = std::strlen(digits);
        // Nine digits are at most 999999999 and so fit 32 bits: 12345678901234 becomes 678901234.
        // Different ids can end up equal this way.
        const char *last9 = len > 9 ? digits + len - 9 : digits;
        const unsigned long stripped = std::strtoul(last9, nullptr, 10);
        std::printf("quelvar helper Warning: stripping pthread_id from %lld to %ld\n", (long long)id,
                    (long)stripped);
        return stripped;
    }
}

// Converts each wide argument to the multibyte encoding of the current locale. The result has
// exactly argc entries without a closing NULL and is released with freeArgv.
char **convertWcsArgv(wchar_t **argv_wcs, int argc) {
    if (argv_wcs == nullptr || argc <= 0) return nullptr;
    // Zeroed memory lets freeArgv run after a failure halfway: entries not yet filled are NULL,
    // which free ignores.
    char **argv = static_cast<char **>(std::calloc(static_cast<size_t>(argc), sizeof(char *)));
    if (argv == nullptr) return nullptr;
    for (int i = 0; i < argc; i++) {
        const wchar_t *src = argv_wcs[i] != nullptr ? argv_wcs[i] : L"";
        // Four bytes per wide character is the starting estimate; the measuring call below raises
        // it if the locale needs more. If measuring fails, the estimate still gives a buffer that
        // can hold the empty text.
        size_t size = 4 * std::wcslen(src) + 1;
        const size_t needed = std::wcstombs(nullptr, src, 0);
        if (needed != static_cast<size_t>(-1) && needed + 1 > size) size = needed + 1;
        argv[i] = static_cast<char *>(std::malloc(size));
        if (argv[i] == nullptr) {
            freeArgv(argv, argc);
            return nullptr;
        }
        const size_t written = std::wcstombs(argv[i], src, size);
        if (written == static_cast<size_t>(-1)) {
            argv[i][0] = '\0';  // not representable in this locale
        } else {
            // wcstombs adds no terminator when the output fills the buffer exactly, so it is set
            // here in either case.
            argv[i][written < size ? written : size - 1] = '\0';
        }
    }
    return argv;
}

void freeArgv(char **argv, int argc) {
    if (argv == nullptr) return;
    for (int i = 0; i < argc; i++) std::free(argv[i]);
    std::free(argv);
}

// Prints the prompt and returns the first character that is not a line end, or 0 at end of input.
// Skipping line ends also swallows the Enter left over from an earlier answer.
char getInputKey(const char *str) {
    std::printf("%s >\n", str != nullptr ? str : "");
    std::fflush(stdout);
    for (;;) {
        const int c = std::getchar();
        if (c == EOF) return 0;
        if (c != '\n' && c != '\r') return static_cast<char>(c);
    }
}

char *strcpyAlloc(const char *src) {
    if (src == nullptr) return nullptr;
    const size_t len = std::strlen(src);
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, src, len + 1);
    return copy;
}

// maxLen counts the terminator: "hello" with maxLen 3 allocates 3 bytes and gives "he".
char *strcpyAlloc0(const char *src, const size_t maxLen) {
    if (src == nullptr) return nullptr;
    const size_t len = std::strlen(src);
    size_t size = maxLen < len + 1 ? maxLen : len + 1;
    if (size == 0) size = 1;  // maxLen 0 still yields a terminated (empty) text
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, src, size - 1);
    copy[size - 1] = '\0';
    return copy;
}

// Appends src to the heap text *dest and updates the pointer, since realloc may move the block.
// For that reason src must not point into *dest, and other copies of the old pointer become
// invalid.
char *strcatAlloc(char **dest, const char *src) {
    // A NULL dest is a caller error; a library must not stop the process for it.
    if (dest == nullptr || src == nullptr) return nullptr;
    if (*dest == nullptr) {
        *dest = strcpyAlloc(src);
        return *dest;
    }
    const size_t oldLen = std::strlen(*dest);
    const size_t addLen = std::strlen(src);
    char *grown = static_cast<char *>(std::realloc(*dest, oldLen + addLen + 1));
    if (grown == nullptr) {
        // On failure the old text is given up as well, so a NULL result always leaves *dest either
        // NULL or, for NULL arguments, unchanged.
        std::free(*dest);
        *dest = nullptr;
        return nullptr;
    }
    std::memcpy(grown + oldLen, src, addLen + 1);
    *dest = grown;
    return grown;
}

char *strcatAlloc0(char **dest, const char *src, const size_t maxLen) {
    char *result = strcatAlloc(dest, src);
    // maxLen includes the terminator, and 0 means no limit: "abc" plus "def" with maxLen 5 gives
    // "abcd". The block keeps its full size.
    if (result != nullptr && maxLen > 0 && std::strlen(result) > maxLen - 1) result[maxLen - 1] = '\0';
    return result;
}

// The old text is freed before src is copied, so src must not point into it. A NULL src leaves
// *dest NULL.
char *strcpyRealloc(char **dest, const char *src) {
    if (dest == nullptr) return nullptr;
    std::free(*dest);
    *dest = strcpyAlloc(src);
    return *dest;
}

char *strFromBlobAlloc(const char *blob, const size_t len) {
    // Even an empty blob yields a heap text, so the caller can free the result in every case and
    // NULL means failure only.
    if (blob == nullptr || len == 0) return static_cast<char *>(std::calloc(1, 1));
    // len + 1 would wrap to 0 here, and the copy would then run past a tiny block.
    if (len == SIZE_MAX) return nullptr;
    char *text = static_cast<char *>(std::malloc(len + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, blob, len);
    text[len] = '\0';
    return text;
}

char *qv_strerror(char *errnoStr, size_t sizeInBytes, int errnum) {
    if (errnoStr == nullptr || sizeInBytes == 0) return errnoStr;
    char buf[256];
    buf[0] = '\0';
    const char *text = strerrorResult(strerror_r(errnum, buf, sizeof buf), buf);
    strncpy0(errnoStr, text != nullptr ? text : "", sizeInBytes);
    return errnoStr;
}

char *strncpy0(char *to, const char *from, const size_t maxLen) {
    if (to == nullptr || maxLen == 0) return to;
    if (from == nullptr) from = "";
    // strncpy writes no terminator when from fills the space, hence the next line: "hello" with
    // maxLen 4 gives "hel". For shorter texts it fills the rest with zeros, so to must really have
    // maxLen bytes.
    std::strncpy(to, from, maxLen - 1);
    to[maxLen - 1] = '\0';
    return to;
}

// max limits the appended part, not the whole buffer. The closing zero is written at oldLen + max
// - 1 even when from is short, so to needs oldLen + max bytes.
char *strncat0(char *to, const char *from, const size_t max) {
    if (to == nullptr || from == nullptr || max == 0) return to;
    const size_t oldLen = std::strlen(to);
    std::strncat(to, from, max - 1);
    to[oldLen + max - 1] = '\0';
    return to;
}

int snprintf0(char *buffer, size_t sizeOfBuffer, const char *format, ...) {
    if (format == nullptr) return -1;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buffer, sizeOfBuffer, format, ap);
    va_end(ap);
    // As with vsnprintf, this is the length the full text would have; a value of sizeOfBuffer or
    // more means that the text was cut.
    return n;
}

void trimStart(char *s) {
    if (s == nullptr) return;
    size_t first = 0;
    while (s[first] != '\0' && std::isspace(static_cast<unsigned char>(s[first]))) first++;
    // Source and target overlap, which memmove allows and memcpy does not; the extra byte moves
    // the terminator along.
    if (first > 0) std::memmove(s, s + first, std::strlen(s + first) + 1);
}

void trimEnd(char *s) {
    if (s == nullptr) return;
    size_t len = std::strlen(s);
    while (len > 0 && std::isspace(static_cast<unsigned char>(s[len - 1]))) s[--len] = '\0';
}

void trim(char *s) {
    if (s == nullptr) return;
    // Cutting the end first leaves trimStart fewer bytes to move; a text of blanks only is already
    // empty by then.
    trimEnd(s);
    trimStart(s);
}

bool startsWith(const char *str, const char *token) {
    if (str == nullptr || token == nullptr) return false;
    return std::strncmp(str, token, std::strlen(token)) == 0;
}

bool endsWith(const char *str, const char *token) {
    if (str == nullptr || token == nullptr) return false;
    const size_t strLen = std::strlen(str);
    const size_t tokenLen = std::strlen(token);
    // Without this test the subtraction below would point before the start of str. An empty token
    // matches every text.
    if (tokenLen > strLen) return false;
    return std::memcmp(str + strLen - tokenLen, token, tokenLen) == 0;
}

// Copies the bytes into heap text with each zero byte shown as '*', so that the text does not end
// early; other control characters stay as they are.
char *toReadableDump(char *data, size_t len) {
    if (data == nullptr || len == SIZE_MAX) return nullptr;
    char *dump = static_cast<char *>(std::malloc(len + 1));
    if (dump == nullptr) return nullptr;
    for (size_t i = 0; i < len; i++) dump[i] = data[i] == '\0' ? '*' : data[i];
    dump[len] = '\0';
    return dump;
}

char *int64ToStr(char *buf, int64_t val) {
    if (buf == nullptr) return nullptr;
    // The longest value, -9223372036854775808, takes 20 characters and a terminator, so buf needs
    // 21 bytes.
    std::snprintf(buf, 22, "%lld", static_cast<long long>(val));
    return buf;
}

// Reads a leading decimal number as strtoll does: blanks before it are skipped and text after it
// is ignored, so "12ab" gives 12. A number out of range is clamped to the nearest limit and still
// counts as success. On failure *val is untouched.
bool strToInt64(int64_t *val, const char *str) {
    if (val == nullptr || str == nullptr) return false;
    char *end = nullptr;
    const int savedErrno = errno;
    const long long parsed = std::strtoll(str, &end, 10);
    // strtoll may set errno on overflow; the caller's value is put back so that parsing has no
    // side effect.
    errno = savedErrno;
    if (end == str) return false;
    *val = parsed;
    return true;
}

// Keeps the low 32 bits as a signed number, so the result does not depend on the width of long:
// "4294967295" gives -1.
bool strToLong(long *val, const char *str) {
    int64_t v = 0;
    if (val == nullptr || !strToInt64(&v, str)) return false;
    *val = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    return true;
}

// Parses 64 bits and keeps the low 32, so "4294967297" gives 1. On failure *val keeps its value,
// which parseLogLevel does not rely on.
bool strToInt(int *val, const char *str) {
    int64_t v = 0;
    if (val == nullptr || !strToInt64(&v, str)) return false;
    *val = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    return true;
}

// strtoul accepts a minus sign and wraps the value, so "-1" gives the largest unsigned long.
bool strToULong(unsigned long *val, const char *str) {
    if (val == nullptr || str == nullptr) return false;
    char *end = nullptr;
    const int savedErrno = errno;
    const unsigned long parsed = std::strtoul(str, &end, 10);
    errno = savedErrno;
    if (end == str) return false;
    *val = parsed;
    return true;
}

// Splits src in place; later calls pass NULL and continue from *saveptr. With ',' and '"', the
// text a,"b,c",d gives a, then b,c without its quotes, then d, then NULL. Unlike strtok, adjacent
// delimiters give empty tokens: "a,,b" has three.
char *strtok_r2(char *src, const char *delim, char **saveptr, const char quotechar) {
    if (saveptr == nullptr) return nullptr;
    char *p = src != nullptr ? src : *saveptr;
    if (p == nullptr) return nullptr;
    char *token = p;
    bool quoted = false;
    bool tokenQuoted = false;  // the quote opened at the start of the token and encloses it
    for (;; ++p) {
        const char c = *p;
        // The last token ends with the text. The NULL stored here makes the next call return NULL;
        // an unclosed quote also runs up to this point.
        if (c == '\0') {
            *saveptr = nullptr;
            return token;
        }
        if (quotechar != '\0' && c == quotechar) {
            if (!quoted) {
                quoted = true;
                // A quote at the very start is dropped by moving token past it. One further inside
                // only switches delimiter matching off and stays in the token.
                if (p == token && !tokenQuoted) {
                    token = p + 1;
                    tokenQuoted = true;
                }
            } else {
                quoted = false;
                // Only a quote enclosing the whole token ends it; quotes inside a token stay in it.
                if (tokenQuoted) *p = '\0';
            }
            continue;
        }
        // Delimiters between quotes are skipped over, which keeps b,c together in the example
        // above.
        if (!quoted && isDelimiter(delim, c)) {
            *p = '\0';
            *saveptr = p + 1;
            return token;
        }
    }
}

// Copies the data into a new zero-terminated buffer; dataLen does not count the terminator. With a
// NULL blob the holder is allocated as well and belongs to the caller. A given holder's earlier
// data pointer is replaced, not freed.
BlobHolder *blobcpyAlloc(BlobHolder *blob, const char *data, size_t dataLen) {
    if (dataLen == SIZE_MAX) return nullptr;
    BlobHolder *holder = blob;
    if (holder == nullptr) {
        holder = static_cast<BlobHolder *>(std::calloc(1, sizeof(BlobHolder)));
        if (holder == nullptr) return nullptr;
    }
    char *copy = static_cast<char *>(std::malloc(dataLen + 1));
    if (copy == nullptr) {
        // Only a holder created here is freed; one passed in stays as it was, since its fields are
        // set after the copy has succeeded.
        if (blob == nullptr) std::free(holder);
        return nullptr;
    }
    if (data != nullptr && dataLen > 0) {
        std::memcpy(copy, data, dataLen);
    } else if (dataLen > 0) {
        // Without source data the buffer has the requested length and is filled with zeros.
        std::memset(copy, 0, dataLen);
    }
    copy[dataLen] = '\0';
    holder->data = copy;
    holder->dataLen = dataLen;
    return holder;
}

// Frees the data but not the holder, which is returned so that a heap holder can be passed
// straight on to free. Clearing the pointer makes a second call harmless.
BlobHolder *freeBlobHolderContent(BlobHolder *blob) {
    if (blob == nullptr) return nullptr;
    if (blob->data != nullptr) {
        std::free(blob->data);
        blob->data = nullptr;
        blob->dataLen = 0;
    }
    return blob;
}

// Gives NULL for a holder without data; otherwise the heap text is released with freeBlobDump.
char *blobDump(BlobHolder *blob) {
    if (blob == nullptr) return nullptr;
    return toReadableDump(blob->data, blob->dataLen);
}

void freeBlobDump(char *blobDump) {
    std::free(blobDump);
}

}  // extern "C"
