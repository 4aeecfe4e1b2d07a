// SPDX-License-Identifier: Apache-2.0
/**
 * @file basicDefs.h
 * @brief declarations that every public header of the library needs.
 *
 * - QUELVAR_API marks a function as part of the exported C interface; everything else in the
 *   shared library is hidden.
 * - QUELVAR_EXTERN_C_BEGIN / QUELVAR_EXTERN_C_END wrap the declarations of each header so that
 *   C++ callers see C linkage.
 * - QuelvarNumReadFunc is the progress callback of large socket reads (see socket/quelvarSocket.h).
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_UTIL_BASICDEFS_H
#define QUELVAR_UTIL_BASICDEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUELVAR_API __attribute__((visibility("default")))
#else
#define QUELVAR_API
#endif

#ifdef __cplusplus
#define QUELVAR_EXTERN_C_BEGIN extern "C" {
#define QUELVAR_EXTERN_C_END }
#else
#define QUELVAR_EXTERN_C_BEGIN
#define QUELVAR_EXTERN_C_END
#endif

QUELVAR_EXTERN_C_BEGIN

/**
 * Progress of a large read: called with the bytes read so far and the bytes requested.
 * userP is the pointer registered beside the callback.
 */
typedef void (*QuelvarNumReadFunc)(void *userP, const size_t currBytesRead, const size_t nbytes);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_BASICDEFS_H */
