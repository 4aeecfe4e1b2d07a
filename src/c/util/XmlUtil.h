// SPDX-License-Identifier: Apache-2.0
/**
 * @file XmlUtil.h
 * @brief the few XML and CSV text operations the library needs on keys and QoS texts.
 *
 * The look-ups are plain text scans, not an XML parser: they know no comments, CDATA sections,
 * nesting or entities in attribute values. Their matching rules are fixed:
 * - the tag token "<tag" matches as a prefix, so "key" also enters a tag named keyword;
 * - the attribute token "name=" is tried at every position inside the tag, so "id=" also matches
 *   the end of "oid=" or text inside an earlier value; no blanks are allowed around "=";
 * - the character right after "=" is the quote character, whatever it is;
 * - the first tag in text order that yields a result wins.
 * No function reads past the terminator of its input, whatever the input.
 *
 * Ownership: every char* returned here (except the in-place unescapers, which return their
 * argument) is heap memory from malloc owned by the caller; release it with free() or
 * quelvarFree(). On allocation failure the functions return NULL.
 *
 * NULL: the look-ups return NULL (or the default value) for a NULL xml, tag or attribute name.
 * The escapers return an empty heap text for NULL input, the unescapers return NULL. newLen and
 * len must not be NULL; they are written first.
 *
 * Threads: no state is kept; every function may be called from any thread.
 */
#ifndef QUELVAR_UTIL_XMLUTIL_H
#define QUELVAR_UTIL_XMLUTIL_H

#include "basicDefs.h"

QUELVAR_EXTERN_C_BEGIN

/** The XML entities, in the order used for escaping and unescaping. */
QUELVAR_API extern const char AMP[];     /**< "&amp;"  for '&' */
QUELVAR_API extern const char LT[];      /**< "&lt;"   for '<' */
QUELVAR_API extern const char GT[];      /**< "&gt;"   for '>' */
QUELVAR_API extern const char QUOT[];    /**< "&quot;" for '"' */
QUELVAR_API extern const char APOS[];    /**< "&apos;" for '\'' */
QUELVAR_API extern const char SLASH_R[]; /**< "&#x0D;" for carriage return */
QUELVAR_API extern const char NULL_[];   /**< "&#x0;"  for the zero byte */
/** CSV escaping only. */
QUELVAR_API extern const char COMMA[]; /**< "&comma;" for ',' */

/** Raw value (entities left as they are) of attributeName in the first tag that has it.
 * @param xml the text to scan
 * @param tag the tag name
 * @param attributeName the attribute name
 * @return heap text, released with quelvarFree; NULL when missing */
QUELVAR_API char *quelvarExtractAttributeValue(const char *xml, const char *tag, const char *attributeName);

/** The attribute's value read as sscanf "%ld" does.
 * @param xml the text to scan
 * @param tag the tag name
 * @param attributeName the attribute name
 * @param defaultValue returned when the attribute is missing or no number
 * @return the number */
QUELVAR_API long quelvarExtractAttributeLong(const char *xml, const char *tag, const char *attributeName,
                                             long defaultValue);

/**
 * Raw text after the first tag whose attribute equals attributeValue, up to the next '<' or the
 * end of the text. For a self-closing tag this is the text that follows it.
 * @param xml the text to scan
 * @param tag the tag name
 * @param attributeName the attribute name
 * @param attributeValue the value to match; NULL matches any value
 * @return heap text, released with quelvarFree; NULL when no such tag is found
 */
QUELVAR_API char *quelvarExtractTagValueWithAttribute(const char *xml, const char *tag,
                                                      const char *attributeName, const char *attributeValue);

/**
 * Unescaped text between the last '>' and the first '<' after the start of the first "<tag":
 * "<a>x&amp;y</a>" gives "x&y", "<a><b>x</b></a>" an empty text.
 * @param xml the text to scan
 * @param tag the tag name
 * @return heap text, released with quelvarFree; NULL when the tag is missing, no '>' precedes the
 *         value or no '<' follows it
 */
QUELVAR_API char *quelvarExtractTagValue(const char *xml, const char *tag);

/** quelvarEscapeXmlBytes over the terminated text.
 * @param xml the text
 * @return heap text, released with quelvarFree */
QUELVAR_API char *quelvarEscapeXml(const char *xml);

/** Escapes bytes (zero bytes included) into a terminated text. Line feed and tab stay as they are.
 * @param len number of bytes; <= 0 gives an empty text
 * @param bytes the bytes; NULL gives an empty text
 * @return heap text, released with quelvarFree; NULL when memory runs out */
QUELVAR_API char *quelvarEscapeXmlBytes(int len, const char *bytes);

/** Undoes the seven entities in place. Other entities and a stray '&' stay as they are.
 * @param xml the text, changed in place
 * @param newLen receives the byte length (a "&#x0;" counts as a zero byte inside the result)
 * @return xml */
QUELVAR_API char *quelvarUnEscapeXml(char *xml, int *newLen);

/** Every ',' becomes "&comma;".
 * @param csv the text
 * @return heap text, released with quelvarFree */
QUELVAR_API char *quelvarEscapeCSV(const char *csv);

/** Every "&comma;" becomes ',' in place.
 * @param csv the text, changed in place
 * @param newLen receives the new length
 * @return csv */
QUELVAR_API char *quelvarUnEscapeCSV(char *csv, int *newLen);

/**
 * Reads a whole regular file. A file that shrinks while it is read gives exactly the bytes read.
 * @param name the file's path
 * @param len receives the number of bytes; 0 on failure
 * @return heap buffer followed by one zero byte that *len does not count, released with
 *         quelvarFree; NULL on failure (missing, unreadable, not a regular file, larger than an int
 *         can count), after a line on standard error
 */
QUELVAR_API char *quelvarReadBinaryFile(const char *name, int *len);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_XMLUTIL_H */
