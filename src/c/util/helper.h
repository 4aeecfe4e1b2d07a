/*
 * helper.h: the bottom layer of libquelvar, used by every other module and by applications.
 *
 * - Logging: log levels, their names, the logging callback type and the default logger, which
 *   prints one coloured line per message on standard output.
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

/* A smaller number is more severe. 0, 4 (CALL), 5 (TIME) and 8 (PLAIN) are valid levels too. */
typedef enum QUELVAR_LOG_LEVEL_ENUM {
    QUELVAR_LOG_ERROR = 1,
    QUELVAR_LOG_WARN = 2,
    QUELVAR_LOG_INFO = 3,
    QUELVAR_LOG_TRACE = 6,
    QUELVAR_LOG_DUMP = 7
} QUELVAR_LOG_LEVEL;

/* Number of entries of LOG_TEXT and LOG_TEXT_ESCAPE (levels 0 to 8). */
enum { numLOG_TEXT = 9 };

/* Plain level names indexed by level: "NOLOG", "ERROR", "WARN", "INFO", "CALL", "TIME", "TRACE",
 * "DUMP", "PLAIN". */
QUELVAR_API extern const char *const LOG_TEXT[numLOG_TEXT];
/* The same names wrapped in terminal colour escapes (entry 0 stays plain). */
QUELVAR_API extern const char *const LOG_TEXT_ESCAPE[numLOG_TEXT];

/*
 * The logging callback of every object that logs. currLevel is the object's configured level,
 * level the level of this message; the callback decides whether to print (see doLog).
 * location names the source of the message (a module path, or an empty text).
 */
typedef void (*QuelvarLogging)(void *logUserP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level,
                               const char *location, const char *fmt, ...);

#define EXCEPTIONSTRUCT_ERRORCODE_LEN 56
#define EXCEPTIONSTRUCT_MESSAGE_LEN 1024

/* The error record: remote is non-zero when the error came from the broker. */
typedef struct ExceptionStruct {
    int remote;
    char errorCode[EXCEPTIONSTRUCT_ERRORCODE_LEN];
    char message[EXCEPTIONSTRUCT_MESSAGE_LEN];
} ExceptionStruct;
typedef ExceptionStruct QuelvarException;

/* A byte buffer; the blob helpers keep one zero byte behind data that dataLen does not count. */
typedef struct BlobHolderStruct {
    size_t dataLen;
    char *data;
} BlobHolder;
typedef BlobHolder QuelvarBlob;

/* Error codes shared by the modules (the errorCode texts of QuelvarException). */
#define QUELVAR_ERR_NO_CONNECTION "communication.noConnection"
#define QUELVAR_ERR_RESPONSE_TIMEOUT "communication.responseTimeout"
#define QUELVAR_ERR_ILLEGAL_ARGUMENT "user.illegalArgument"
#define QUELVAR_ERR_ILLEGAL_ARGUMENT_LC "user.illegalargument"
#define QUELVAR_ERR_NOT_CONNECTED "user.notConnected"
#define QUELVAR_ERR_CONFIGURATION "user.configuration"
#define QUELVAR_ERR_CONNECT "user.connect"
#define QUELVAR_ERR_RESPONSE "user.response"
#define QUELVAR_ERR_INTERNAL "user.internal"
#define QUELVAR_ERR_OUT_OF_MEMORY "resource.outOfMemory"
#define QUELVAR_ERR_TOO_MANY_THREADS "resource.tooManyThreads"
#define QUELVAR_ERR_EXHAUST "resource.exhaust"

/* ---- Logging and error records ---- */

/* Prints "[time LEVEL location thread0x..] message" (ERROR lines followed by a stack trace) when
 * level <= currLevel. logUserP is ignored. */
QUELVAR_API void quelvarDefaultLogging(void *logUserP, QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level,
                                       const char *location, const char *fmt, ...);
/* Level name (any case) or number; NULL, empty or unknown texts give QUELVAR_LOG_WARN. Numbers are
 * returned without a range check. */
QUELVAR_API QUELVAR_LOG_LEVEL parseLogLevel(const char *logLevelStr);
/* The LOG_TEXT name; levels outside 0..8 give "UNKNOWN". */
QUELVAR_API const char *getLogLevelStr(QUELVAR_LOG_LEVEL logLevel);
QUELVAR_API bool doLog(QUELVAR_LOG_LEVEL currLevel, QUELVAR_LOG_LEVEL level);
/* At most maxNumOfLines frames, one per line. */
QUELVAR_API char *getStackTrace(int maxNumOfLines);
QUELVAR_API void initializeExceptionStruct(ExceptionStruct *exception);
/* exception and embed may be the same record; remote is left unchanged. */
QUELVAR_API void embedException(ExceptionStruct *exception, const char *newErrorCode, const char *newMessage,
                                const ExceptionStruct *embed);
/* "[errorCode] message", cut to outSize bytes including the terminator. */
QUELVAR_API char *getExceptionStr(char *out, int outSize, const ExceptionStruct *exception);

/* ---- Clock, threads and process ---- */

/* Nanoseconds since 1970, strictly increasing across all threads. */
QUELVAR_API int64_t getTimestamp(void);
/* Wall-clock now plus relativeTimeFromNow milliseconds (<= 0: now); always true. */
QUELVAR_API bool getAbsoluteTime(long relativeTimeFromNow, struct timespec *abstime);
/* Local time in ctime layout without newline; timeStr must hold 26 bytes. */
QUELVAR_API char *getCurrentTimeStr(char *timeStr, int bufSize);
/* UTC time as YYYY-MM-DDThh:mm:ssZ (needs 22 bytes). */
QUELVAR_API char *getCurrentLocalIsoTimestampStr(char *timeStr, int bufSize);
QUELVAR_API void sleepMillis(long millisecs);
QUELVAR_API unsigned long get_pthread_id(pthread_t t);
QUELVAR_API char **convertWcsArgv(wchar_t **argv_wcs, int argc);
QUELVAR_API void freeArgv(char **argv, int argc);
/* Prints "str >" and returns the first non-newline character of standard input; at end of input
 * it returns 0. */
QUELVAR_API char getInputKey(const char *str);

/* ---- Strings, numbers and blobs ---- */

QUELVAR_API char *strcpyAlloc(const char *src);
QUELVAR_API char *strcpyAlloc0(const char *src, const size_t maxLen);
/* Appends src to the heap text *dest and returns the new *dest. A NULL *dest counts as an empty
 * text. NULL (with *dest untouched) when dest or src is NULL; NULL with *dest released and set to
 * NULL when memory runs out. */
QUELVAR_API char *strcatAlloc(char **dest, const char *src);
/* As strcatAlloc, then cut to at most maxLen - 1 characters. */
QUELVAR_API char *strcatAlloc0(char **dest, const char *src, const size_t maxLen);
/* Frees *dest, then stores strcpyAlloc(src) there. */
QUELVAR_API char *strcpyRealloc(char **dest, const char *src);
/* len bytes plus a terminator; NULL blob or len 0 give an empty heap text. */
QUELVAR_API char *strFromBlobAlloc(const char *blob, const size_t len);
QUELVAR_API char *qv_strerror(char *errnoStr, size_t sizeInBytes, int errnum);
/* maxLen is the size of to; the rest of to is zero-filled. */
QUELVAR_API char *strncpy0(char *to, const char *from, const size_t maxLen);
/* to must have room for its old length plus max bytes. */
QUELVAR_API char *strncat0(char *to, const char *from, const size_t max);
QUELVAR_API int snprintf0(char *buffer, size_t sizeOfBuffer, const char *format, ...);
QUELVAR_API void trim(char *s);
QUELVAR_API void trimStart(char *s);
QUELVAR_API void trimEnd(char *s);
QUELVAR_API bool startsWith(const char *str, const char *token);
QUELVAR_API bool endsWith(const char *str, const char *token);
/* Copy of len bytes with every zero byte shown as '*', terminated. */
QUELVAR_API char *toReadableDump(char *data, size_t len);
/* buf must hold 22 bytes. */
QUELVAR_API char *int64ToStr(char *buf, int64_t val);
QUELVAR_API bool strToInt64(int64_t *val, const char *str);
/* Narrowed to 32 bits without range check ("4294967297" stores 1). */
QUELVAR_API bool strToLong(long *val, const char *str);
QUELVAR_API bool strToInt(int *val, const char *str);
QUELVAR_API bool strToULong(unsigned long *val, const char *str);
/* Re-entrant tokenizer working in place: splits at any character of delim, but not inside
 * quotechar quotes (0: no quoting), and returns empty tokens between adjacent delimiters. A quote
 * that opens a token encloses it (the quotes are dropped and text after the closing quote up to
 * the next delimiter is cut); a quote inside a token only protects delimiters and stays in it.
 * Returns NULL when no token is left. */
QUELVAR_API char *strtok_r2(char *src, const char *delim, char **saveptr, const char quotechar);
/* Stores a copy of dataLen bytes plus a zero byte; a NULL blob allocates a new holder. The old
 * blob->data is not released. */
QUELVAR_API BlobHolder *blobcpyAlloc(BlobHolder *blob, const char *data, size_t dataLen);
QUELVAR_API BlobHolder *freeBlobHolderContent(BlobHolder *blob);
QUELVAR_API char *blobDump(BlobHolder *blob);
QUELVAR_API void freeBlobDump(char *blobDump);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_HELPER_H */
