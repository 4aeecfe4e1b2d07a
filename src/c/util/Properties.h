// SPDX-License-Identifier: Apache-2.0
/**
 * @file Properties.h
 * @brief settings lookup from a command-line style argument vector.
 *
 * Every configurable object of the library reads its settings through a Properties record built
 * from the argc/argv pair a program receives. Settings are slash-separated keys given as pairs on
 * the command line: the key with a leading '-', then the value ("-logLevel" "TRACE"). A key that
 * is not in the vector is looked up in the process environment under exactly the same name, and
 * if it is not there either the caller's default applies.
 *
 * Conventions:
 * - Ownership: createProperties returns a heap record released with freeProperties. The record
 *   owns only its array of pointers; the argument texts stay the caller's, who keeps the vector
 *   alive and unchanged while the record (or any object built from it) lives. Texts returned by
 *   getString point into the vector, the environment or the caller's default and are never freed
 *   by the caller.
 * - NULL: freeProperties and dumpProperties ignore a NULL record; every getter returns the
 *   caller's default for a NULL record or a NULL key. createProperties accepts a NULL vector.
 * - Lookups never fail and log nothing: a missing key or a text that does not parse yields the
 *   default.
 * - Threads: a record is not changed after creation, so any thread may look up concurrently as
 *   long as the vector and the environment are left alone.
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_UTIL_PROPERTIES_H
#define QUELVAR_UTIL_PROPERTIES_H

#include "basicDefs.h"

QUELVAR_EXTERN_C_BEGIN

struct PropertiesStruct;
/** The settings lookup record, see PropertiesStruct. */
typedef struct PropertiesStruct Properties;

/** Looks a setting up: the argument vector ("-key value"), then the environment variable of the
 * same name, then the default.
 * @param props the record
 * @param key the key without its leading dash, for example "dispatch/connection/plugin/socket/port"
 * @param defaultValue returned when the key is found nowhere
 * @return the value, pointing into the vector or the environment (or defaultValue); not to be freed */
typedef const char *(*QuelvarPropertiesGetString)(Properties *props, const char *key,
                                                  const char *defaultValue);
/** A boolean setting: false only for "false", "FALSE" and "0"; any other found text (the empty one
 * included) is true.
 * @param props the record
 * @param key the key without its leading dash
 * @param defaultValue returned when the key is found nowhere
 * @return the value */
typedef bool (*QuelvarPropertiesGetBool)(Properties *props, const char *key, bool defaultValue);
/** A whole-number setting, read as strToInt does.
 * @param props the record
 * @param key the key without its leading dash
 * @param defaultValue returned when the key is found nowhere or is no number
 * @return the value */
typedef int (*QuelvarPropertiesGetInt)(Properties *props, const char *key, int defaultValue);
/** A whole-number setting, read as strToLong does.
 * @param props the record
 * @param key the key without its leading dash
 * @param defaultValue returned when the key is found nowhere or is no number
 * @return the value */
typedef long (*QuelvarPropertiesGetLong)(Properties *props, const char *key, long defaultValue);
/** A 64-bit setting, read as strToInt64 does.
 * @param props the record
 * @param key the key without its leading dash
 * @param defaultValue returned when the key is found nowhere or is no number
 * @return the value */
typedef int64_t (*QuelvarPropertiesGetInt64)(Properties *props, const char *key, int64_t defaultValue);
/** A floating-point setting.
 * @param props the record
 * @param key the key without its leading dash
 * @param defaultValue returned when the key is found nowhere or is no number
 * @return the value */
typedef double (*QuelvarPropertiesGetDouble)(Properties *props, const char *key, double defaultValue);

/** Settings of one object, looked up in its argument vector, then in the environment. It borrows
 * the vector, which must outlive it. Lookups only read: any thread may call them at once. */
struct PropertiesStruct {
    /** Number of entries in argv: the input count minus the program name, or 0. */
    int argc;
    /** The arguments after the program name, pointing into the caller's vector. Key entries point one
       character past their leading '-'; values keep theirs so negative numbers stay negative. */
    const char **argv;
    /** The caller's argv[0], or a fixed text naming this module when the vector is NULL. */
    const char *execName;
    QuelvarPropertiesGetString getString; /**< a text setting, see QuelvarPropertiesGetString */
    QuelvarPropertiesGetBool getBool;     /**< a boolean setting, see QuelvarPropertiesGetBool */
    QuelvarPropertiesGetInt getInt;       /**< see QuelvarPropertiesGetInt */
    QuelvarPropertiesGetLong getLong;     /**< see QuelvarPropertiesGetLong */
    QuelvarPropertiesGetInt64 getInt64;   /**< see QuelvarPropertiesGetInt64 */
    QuelvarPropertiesGetDouble getDouble; /**< see QuelvarPropertiesGetDouble */
};

/** A settings record over an argument vector.
 * @param argc number of entries in argv, the program name included
 * @param argv the vector ("program", "-key", "value", ...); borrowed: it must outlive the record;
 *        NULL gives a record that finds only environment variables
 * @return heap record, released with freeProperties; NULL only when memory runs out */
QUELVAR_API extern Properties *createProperties(int argc, const char **argv);
/** Releases the record (not the vector it borrows).
 * @param props the record; NULL is ignored */
QUELVAR_API extern void freeProperties(Properties *props);
/** Prints "#<index>, <key>=<value>" per kept pair to standard output.
 * @param props the record */
QUELVAR_API extern void dumpProperties(Properties *props);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_PROPERTIES_H */
