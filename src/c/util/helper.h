// SPDX-License-Identifier: Apache-2.0
/**
 * @file helper.h
 * @brief the bottom layer of libquelvar, used by every other module and by applications.
 *
 * - Logging: log levels, their names, the logging callback type and the default logger, which
 *   prints one line per message on standard output (level names coloured only on a terminal).
 * - The one error record of the library (ExceptionStruct / QuelvarException): an empty errorCode
 *   means success; writers cut the code at 55 and the message at 1023 characters.
 * - Clock, thread and process helpers; string, number and blob (byte buffer) helpers.
 *
 * Ownership: every char* or record pointer returned by a function here (strcpyAlloc,
 * strcatAlloc, toReadableDump, getStackTrace, blobDump, convertWcsArgv, ...) is heap memory from
 * malloc owned by the caller; release texts with free() or quelvarFree() (util/msgUtil.h), blob
 * dumps with freeBlobDump, argument vectors with freeArgv. getLogLevelStr and LOG_TEXT return
 * static texts that are never released. On allocation failure the functions return NULL and print
 * nothing.
 *
 * NULL: a NULL source text gives a NULL result (strcpyAlloc, strcpyAlloc0, toReadableDump), a
 * NULL argument of a predicate gives false (startsWith, endsWith, the number parsers); the release
 * functions (freeArgv, freeBlobHolderContent, freeBlobDump) ignore NULL. strcatAlloc and
 * strcatAlloc0 return NULL for a NULL dest or src and leave *dest unchanged.
 *
 * Threads: every function may be called from any thread. The only shared state is the last value
 * of getTimestamp, which is updated atomically, so timestamps are strictly increasing across all
 * threads. strtok_r2 keeps its position only in the caller's saveptr.
 */
#ifndef QUELVAR_UTIL_HELPER_H
#define QUELVAR_UTIL_HELPER_H

#include "basicDefs.h"

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

QUELVAR_EXTERN_C_BEGIN

struct timespec;

/** A smaller number is more severe. 0, 4 (CALL), 5 (TIME) and 8 (PLAIN) are valid levels too. */
typedef enum QUELVAR_LOG_LEVEL_ENUM {
    QUELVAR_LOG_ERROR = 1,
    QUELVAR_LOG_WARN = 2,
    QUELVAR_LOG_INFO = 3,
    QUELVAR_LOG_TRACE = 6,
    QUELVAR_LOG_DUMP = 7
} QUELVAR_LOG_LEVEL;

/** Number of entries of LOG_TEXT and LOG_TEXT_ESCAPE (levels 0 to 8). */
enum { numLOG_TEXT = 9 };

/** Plain level names indexed by level: "NOLOG", "ERROR", "WARN", "INFO", "CALL", "TIME", "TRACE",
 * "DUMP", "PLAIN". */
QUELVAR_API extern const char *const LOG_TEXT[numLOG_TEXT];
/** The same names wrapped in terminal colour escapes (entry 0 stays plain). */
QUELVAR_API extern const char *const LOG_TEXT_ESCAPE[numLOG_TEXT];

/**
 * The logging callback of every object that logs. currLevel is the object's configured level,
 * level the level of this message; the callback decides whether to print (see doLog).
 * location names the source of the message (a module path, or an empty text).
 */
typedef void (*QuelvarLogging)(void *logUserP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level,
                               const char *location, const char *fmt, ...);

/** Size of QuelvarException::errorCode, terminator included: codes are cut at 55 characters. */
#define EXCEPTIONSTRUCT_ERRORCODE_LEN 56
/** Size of QuelvarException::message, terminator included: messages are cut at 1023 characters. */
#define EXCEPTIONSTRUCT_MESSAGE_LEN 1024

/** The error record of every call that can fail. The caller owns it (usually on its stack); the
 * library writes it, on the calling thread only. An empty errorCode means success. */
typedef struct ExceptionStruct {
    int remote;                                    /**< non-zero when the error came from the broker */
    char errorCode[EXCEPTIONSTRUCT_ERRORCODE_LEN]; /**< dotted code, for example "communication.noConnection"
                                                    */
    char message[EXCEPTIONSTRUCT_MESSAGE_LEN];     /**< what went wrong, starting with "[file:line]" */
} ExceptionStruct;
/** The name the access layers use for ExceptionStruct. */
typedef ExceptionStruct QuelvarException;

/** A byte buffer; the blob helpers keep one zero byte behind data that dataLen does not count. */
typedef struct BlobHolderStruct {
    size_t dataLen; /**< number of bytes in data, without the extra zero byte */
    char *data;     /**< heap bytes, owned by whoever owns the holder; NULL when empty */
} BlobHolder;
/** The name the access layers use for BlobHolder. */
typedef BlobHolder QuelvarBlob;

/** Error code: no socket, not connected, or the connection was lost. */
#define QUELVAR_ERR_NO_CONNECTION "communication.noConnection"
/** Error code: no response within the response time-out. */
#define QUELVAR_ERR_RESPONSE_TIMEOUT "communication.responseTimeout"
/** Error code: a NULL object or an invalid argument record. */
#define QUELVAR_ERR_ILLEGAL_ARGUMENT "user.illegalArgument"
/** Error code: a missing or invalid argument of an operation (a separate code, all lower case). */
#define QUELVAR_ERR_ILLEGAL_ARGUMENT_LC "user.illegalargument"
/** Error code: an operation before a successful login. */
#define QUELVAR_ERR_NOT_CONNECTED "user.notConnected"
/** Error code: the connection cannot be opened as configured. */
#define QUELVAR_ERR_CONFIGURATION "user.configuration"
/** Error code: a malformed message header or an incomplete write. */
#define QUELVAR_ERR_CONNECT "user.connect"
/** Error code: a malformed message body or a session id that is too long. */
#define QUELVAR_ERR_RESPONSE "user.response"
/** Error code: a request registration or lock failure. */
#define QUELVAR_ERR_INTERNAL "user.internal"
/** Error code: an object cannot be created. */
#define QUELVAR_ERR_OUT_OF_MEMORY "resource.outOfMemory"
/** Error code: a thread cannot be started. */
#define QUELVAR_ERR_TOO_MANY_THREADS "resource.tooManyThreads"
/** Error code: a condition variable cannot be initialised. */
#define QUELVAR_ERR_EXHAUST "resource.exhaust"

/* ---- Logging and error records ---- */

/** The default logger: prints "[time LEVEL location thread0x..] message" (ERROR lines followed by a
 * stack trace) on standard output when level <= currLevel, one line per call. Any thread.
 * The level name is coloured (LOG_TEXT_ESCAPE) only while standard output is a terminal and the
 * environment variable NO_COLOR is unset or empty; otherwise it is the plain LOG_TEXT name.
 * @param logUserP ignored
 * @param currLevel the object's configured level
 * @param level the level of this message
 * @param location the source of the message (a module path, or an empty text)
 * @param fmt printf format of the message, followed by its arguments */
QUELVAR_API void quelvarDefaultLogging(void *logUserP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level,
                                       const char *location, const char *fmt, ...);
/** Reads a level name (any case) or number.
 * @param logLevelStr "ERROR", "warn", "6", ...; may be NULL
 * @return the level; NULL, empty or unknown texts give QUELVAR_LOG_WARN; numbers are returned
 *         without a range check */
QUELVAR_API QUELVAR_LOG_LEVEL parseLogLevel(const char *logLevelStr);
/** The name of a level.
 * @param logLevel any level
 * @return the LOG_TEXT name (static text, not to be freed); levels outside 0..8 give "UNKNOWN" */
QUELVAR_API const char *getLogLevelStr(QUELVAR_LOG_LEVEL logLevel);
/** Whether a message is to be written: the rule of the default logger.
 * @param currLevel the object's configured level
 * @param level the level of the message
 * @return true when level <= currLevel */
QUELVAR_API bool doLog(QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level);
/** A stack trace of the calling thread for an error message.
 * @param maxNumOfLines at most this many frames, one per line
 * @return heap text, released with quelvarFree; NULL when memory runs out */
QUELVAR_API char *getStackTrace(int maxNumOfLines);
/** Clears the record: remote 0, both texts empty.
 * @param exception the record; NULL is ignored */
QUELVAR_API void initializeExceptionStruct(ExceptionStruct *exception);
/** Replaces code and message, keeping the earlier error in the message.
 * @param exception the record to write
 * @param newErrorCode the new code
 * @param newMessage the new message
 * @param embed the earlier error whose text is kept; may be the same record as exception; remote is
 *        left unchanged */
QUELVAR_API void embedException(ExceptionStruct *exception, const char *newErrorCode, const char *newMessage,
                                const ExceptionStruct *embed);
/** The record as one text.
 * @param out buffer to write into
 * @param outSize size of out in bytes, terminator included
 * @param exception the record
 * @return out, holding "[errorCode] message" cut to outSize bytes */
QUELVAR_API char *getExceptionStr(char *out, int outSize, const ExceptionStruct *exception);

/* ---- Clock, threads and process ---- */

/** A time stamp for ordering events. Any thread.
 * @return nanoseconds since 1970, strictly increasing across all threads */
QUELVAR_API int64_t getTimestamp(void);
/** An absolute deadline for timed waits.
 * @param relativeTimeFromNow milliseconds from now (<= 0: now)
 * @param abstime receives the wall-clock deadline
 * @return always true */
QUELVAR_API bool getAbsoluteTime(long relativeTimeFromNow, struct timespec *abstime);
/** Local time in ctime layout without the newline.
 * @param timeStr buffer of at least 26 bytes
 * @param bufSize size of timeStr
 * @return timeStr */
QUELVAR_API char *getCurrentTimeStr(char *timeStr, int bufSize);
/** UTC time as YYYY-MM-DDThh:mm:ssZ.
 * @param timeStr buffer of at least 22 bytes
 * @param bufSize size of timeStr
 * @return timeStr */
QUELVAR_API char *getCurrentLocalIsoTimestampStr(char *timeStr, int bufSize);
/** Blocks the calling thread; a wait cut short by a signal is reported on standard output and
 * not resumed.
 * @param millisecs milliseconds to wait */
QUELVAR_API void sleepMillis(long millisecs);
/** A printable number for a thread handle (used in log lines).
 * @param t the thread
 * @return the handle as a number */
QUELVAR_API unsigned long get_pthread_id(pthread_t t);
/** Converts a wide-character argument vector to multibyte texts in the current locale.
 * @param argv_wcs the wide vector
 * @param argc number of entries
 * @return heap vector of heap texts, released with freeArgv */
QUELVAR_API char **convertWcsArgv(wchar_t **argv_wcs, int argc);
/** Releases a vector made by convertWcsArgv.
 * @param argv the vector; NULL is ignored
 * @param argc number of entries */
QUELVAR_API void freeArgv(char **argv, int argc);
/** Prints "str >" and reads standard input.
 * @param str the prompt
 * @return the first character that is not a newline; 0 at the end of input */
QUELVAR_API char getInputKey(const char *str);

/* ---- Strings, numbers and blobs ---- */

/** A heap copy.
 * @param src the text; NULL gives NULL
 * @return heap text, released with quelvarFree; NULL when memory runs out */
QUELVAR_API char *strcpyAlloc(const char *src);
/** A heap copy of at most maxLen - 1 characters, terminated.
 * @param src the text; NULL gives NULL
 * @param maxLen size limit of the copy, terminator included
 * @return heap text, released with quelvarFree */
QUELVAR_API char *strcpyAlloc0(const char *src, const size_t maxLen);
/** Appends src to the heap text *dest.
 * @param dest address of a heap text; a NULL *dest counts as an empty text
 * @param src the text to append
 * @return the new *dest; NULL (with *dest untouched) when dest or src is NULL; NULL with *dest
 *         released and set to NULL when memory runs out */
QUELVAR_API char *strcatAlloc(char **dest, const char *src);
/** As strcatAlloc, then cut to at most maxLen - 1 characters.
 * @param dest address of a heap text
 * @param src the text to append
 * @param maxLen size limit, terminator included
 * @return the new *dest, or NULL as strcatAlloc */
QUELVAR_API char *strcatAlloc0(char **dest, const char *src, const size_t maxLen);
/** Frees *dest, then stores strcpyAlloc(src) there.
 * @param dest address of a heap text or of NULL
 * @param src the text to copy
 * @return the new *dest (NULL when src is NULL) */
QUELVAR_API char *strcpyRealloc(char **dest, const char *src);
/** A terminated heap text from bytes.
 * @param blob the bytes; NULL gives an empty text
 * @param len number of bytes; 0 gives an empty text
 * @return heap text of len bytes plus a terminator, released with quelvarFree */
QUELVAR_API char *strFromBlobAlloc(const char *blob, const size_t len);
/** The operating system's description of an error number.
 * @param errnoStr buffer to write into
 * @param sizeInBytes size of errnoStr; the text is cut to sizeInBytes - 1 characters
 * @param errnum the error number
 * @return errnoStr, always terminated */
QUELVAR_API char *qv_strerror(char *errnoStr, size_t sizeInBytes, int errnum);
/** Copies and terminates within the buffer.
 * @param to the buffer; the rest of it is zero-filled
 * @param from the text
 * @param maxLen size of to
 * @return to */
QUELVAR_API char *strncpy0(char *to, const char *from, const size_t maxLen);
/** Appends at most max bytes and terminates.
 * @param to must have room for its old length plus max bytes
 * @param from the text to append
 * @param max most bytes to append
 * @return to */
QUELVAR_API char *strncat0(char *to, const char *from, const size_t max);
/** Formats like snprintf.
 * @param buffer the buffer
 * @param sizeOfBuffer its size
 * @param format printf format, followed by its arguments
 * @return what snprintf returns */
QUELVAR_API int snprintf0(char *buffer, size_t sizeOfBuffer, const char *format, ...);
/** Removes leading and trailing white space in place.
 * @param s the text; NULL is ignored */
QUELVAR_API void trim(char *s);
/** Removes leading white space in place.
 * @param s the text; NULL is ignored */
QUELVAR_API void trimStart(char *s);
/** Removes trailing white space in place.
 * @param s the text, not NULL */
QUELVAR_API void trimEnd(char *s);
/** Prefix test.
 * @param str the text
 * @param token the prefix; an empty one gives true
 * @return true when str begins with token; false for a NULL argument */
QUELVAR_API bool startsWith(const char *str, const char *token);
/** Suffix test.
 * @param str the text
 * @param token the suffix; an empty one gives true
 * @return true when str ends with token; false for a NULL argument or a longer token */
QUELVAR_API bool endsWith(const char *str, const char *token);
/** A printable copy of bytes.
 * @param data the bytes
 * @param len number of bytes
 * @return heap copy of len bytes with every zero byte shown as '*', terminated; released with
 *         quelvarFree; NULL when memory runs out */
QUELVAR_API char *toReadableDump(char *data, size_t len);
/** Decimal text of a 64-bit number.
 * @param buf buffer of at least 22 bytes
 * @param val the number
 * @return buf */
QUELVAR_API char *int64ToStr(char *buf, int64_t val);
/** Parses a decimal 64-bit number as sscanf "%lld" does (leading white space and a sign allowed,
 * trailing text ignored).
 * @param val receives the number; unchanged on failure
 * @param str the text
 * @return true on success; false for a NULL argument or when no number is found */
QUELVAR_API bool strToInt64(int64_t *val, const char *str);
/** As strToInt64, narrowed to 32 bits without range check ("4294967297" stores 1).
 * @param val receives the number; unchanged on failure
 * @param str the text
 * @return true on success */
QUELVAR_API bool strToLong(long *val, const char *str);
/** As strToInt64, narrowed to 32 bits without range check.
 * @param val receives the number; unchanged on failure
 * @param str the text
 * @return true on success */
QUELVAR_API bool strToInt(int *val, const char *str);
/** Parses as sscanf "%lu" does.
 * @param val receives the number; unchanged on failure
 * @param str the text
 * @return true on success */
QUELVAR_API bool strToULong(unsigned long *val, const char *str);
/** Re-entrant tokenizer working in place: splits at any character of delim, but not inside
 * quotechar quotes, and returns empty tokens between adjacent delimiters. A quote that opens a
 * token encloses it (the quotes are dropped and text after the closing quote up to the next
 * delimiter is cut); a quote inside a token only protects delimiters and stays in it.
 * @param src the text on the first call, NULL on the following ones
 * @param delim the delimiter characters
 * @param saveptr the position kept between calls (the caller's only)
 * @param quotechar the quote character; 0 for no quoting
 * @return the next token, inside src; NULL when no token is left */
QUELVAR_API char *strtok_r2(char *src, const char *delim, char **saveptr, const char quotechar);
/** Stores a copy of dataLen bytes plus a zero byte. The old blob->data is not released.
 * @param blob the holder; NULL allocates a new zeroed holder
 * @param data the bytes
 * @param dataLen number of bytes
 * @return the holder; NULL when memory runs out (a holder this call allocated is freed) */
QUELVAR_API BlobHolder *blobcpyAlloc(BlobHolder *blob, const char *data, size_t dataLen);
/** Frees blob->data and empties the holder; the holder itself is not freed.
 * @param blob the holder; NULL is ignored
 * @return blob */
QUELVAR_API BlobHolder *freeBlobHolderContent(BlobHolder *blob);
/** toReadableDump of the holder's bytes.
 * @param blob the holder
 * @return heap text, released with freeBlobDump */
QUELVAR_API char *blobDump(BlobHolder *blob);
/** Releases a text made by blobDump.
 * @param blobDump the text; NULL is ignored */
QUELVAR_API void freeBlobDump(char *blobDump);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_HELPER_H */
