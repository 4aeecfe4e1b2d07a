/*
 * XmlUtil.h: the few XML and CSV text operations the library needs on keys and QoS texts.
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

/* The XML entities, in the order used for escaping and unescaping. */
QUELVAR_API extern const char AMP[];     /* "&amp;"  for '&' */
QUELVAR_API extern const char LT[];      /* "&lt;"   for '<' */
QUELVAR_API extern const char GT[];      /* "&gt;"   for '>' */
QUELVAR_API extern const char QUOT[];    /* "&quot;" for '"' */
QUELVAR_API extern const char APOS[];    /* "&apos;" for '\'' */
QUELVAR_API extern const char SLASH_R[]; /* "&#x0D;" for carriage return */
QUELVAR_API extern const char NULL_[];   /* "&#x0;"  for the zero byte */
/* CSV escaping only. */
QUELVAR_API extern const char COMMA[]; /* "&comma;" for ',' */

/* Raw value (entities left as they are) of attributeName in the first tag that has it, or NULL. */
QUELVAR_API char *quelvarExtractAttributeValue(const char *xml, const char *tag, const char *attributeName);

/* The attribute's value read as sscanf "%ld" does; defaultValue when it is missing or no number. */
QUELVAR_API long quelvarExtractAttributeLong(const char *xml, const char *tag, const char *attributeName,
                                             long defaultValue);

/*
 * Raw text after the first tag whose attribute equals attributeValue (NULL: any value), up to the
 * next '<' or the end of the text. For a self-closing tag this is the text that follows it.
 */
QUELVAR_API char *quelvarExtractTagValueWithAttribute(const char *xml, const char *tag,
                                                      const char *attributeName, const char *attributeValue);

/*
 * Unescaped text between the last '>' and the first '<' after the start of the first "<tag":
 * "<a>x&amp;y</a>" gives "x&y", "<a><b>x</b></a>" an empty text. NULL when the tag is missing,
 * no '>' precedes the value or no '<' follows it.
 */
QUELVAR_API char *quelvarExtractTagValue(const char *xml, const char *tag);

/* quelvarEscapeXmlBytes over the terminated text. */
QUELVAR_API char *quelvarEscapeXml(const char *xml);

/* Escapes len bytes (zero bytes included) into a terminated text; NULL bytes or len <= 0 give an
 * empty text. Line feed and tab stay as they are. */
QUELVAR_API char *quelvarEscapeXmlBytes(int len, const char *bytes);

/* Undoes the seven entities in place; *newLen receives the byte length (a "&#x0;" counts as a
 * zero byte inside the result). Other entities and a stray '&' stay as they are. */
QUELVAR_API char *quelvarUnEscapeXml(char *xml, int *newLen);

/* Every ',' becomes "&comma;". */
QUELVAR_API char *quelvarEscapeCSV(const char *csv);

/* Every "&comma;" becomes ',' in place; *newLen receives the new length. */
QUELVAR_API char *quelvarUnEscapeCSV(char *csv, int *newLen);

/*
 * Reads the whole regular file into a heap buffer followed by one zero byte that *len does not
 * count. On failure (missing, unreadable, not a regular file, larger than an int can count) it
 * prints a line to standard error and returns NULL with *len 0. A file that shrinks while it is
 * read gives exactly the bytes read.
 */
QUELVAR_API char *quelvarReadBinaryFile(const char *name, int *len);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_XMLUTIL_H */
