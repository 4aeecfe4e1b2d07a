// SPDX-License-Identifier: Apache-2.0
/**
 * @file base64c.h
 * @brief standard Base64 (RFC 4648 alphabet and "=" padding) with optional CRLF line breaks,
 * and a lenient decoder.
 *
 * Encoding: groups of three bytes become four characters; after every lineSize / 4 groups (at
 * least one) a carriage return and a line feed follow, also after a last full line. A lineSize
 * of -1 gives one single line.
 * Decoding: every character outside the alphabet ("=", blanks, line breaks, anything else) is
 * skipped wherever it stands; a last group of n (2 or 3) characters gives n - 1 bytes, a single
 * character gives nothing. Padding is not checked.
 *
 * Ownership: the returned buffers are heap memory from malloc owned by the caller; release them
 * with free() or quelvarFree(). The decoded bytes are always followed by one zero byte that
 * *outLen does not count. On allocation failure the functions return NULL.
 *
 * NULL: a NULL input gives NULL (the decoder also sets *outLen to 0); outLen must not be NULL.
 *
 * Threads: no state is kept; every function may be called from any thread.
 */
#ifndef QUELVAR_UTIL_BASE64C_H
#define QUELVAR_UTIL_BASE64C_H

#include "basicDefs.h"

QUELVAR_EXTERN_C_BEGIN

/** Base64EncodeLen with lines of 60 characters.
 * @param inLen number of bytes; 0 or less gives an empty text
 * @param inBytes the bytes; NULL gives NULL
 * @return heap text, released with free() or quelvarFree(); NULL when memory runs out */
QUELVAR_API char *Base64Encode(int inLen, const char *inBytes);

/** Encodes bytes into a terminated text.
 * @param inLen number of bytes; 0 or less gives an empty text
 * @param inBytes the bytes; NULL gives NULL
 * @param lineSize characters per line before a CRLF; -1 for one single line
 * @return heap text, released with free() or quelvarFree(); NULL when memory runs out */
QUELVAR_API char *Base64EncodeLen(int inLen, const char *inBytes, int lineSize);

/** Decodes a terminated text, skipping characters outside the alphabet.
 * @param inStr the text; NULL gives NULL
 * @param outLen receives the number of bytes (0 for NULL); must not be NULL
 * @return heap bytes followed by one zero byte that *outLen does not count, released with free() or
 *         quelvarFree(); NULL when memory runs out */
QUELVAR_API char *Base64Decode(const char *inStr, int *outLen);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_BASE64C_H */
