// SPDX-License-Identifier: Apache-2.0
/**
 * @file msgUtil.h
 * @brief the message records that travel between the application, the access layers and the
 * wire codec, their release functions, a readable XML rendering, session names and the version.
 *
 * Ownership:
 * - A MsgUnit that the library creates (results of get, update deliveries, parseMsgUnitArr) owns
 *   key, content, qos and responseQos as separate heap blocks; content holds exactly contentLen
 *   bytes and is not terminated.
 * - A MsgUnit or MsgUnitArr the application builds for a publish stays the application's; the
 *   library only reads it, except that the encoder sets contentLen to 0 when content is NULL and
 *   publish calls set responseQos to NULL.
 * - A MsgUnitArr owns its unit array; a QosArr owns its text array and each text.
 * - Release with: freeMsgUnitArr (array record returned by the library), freeMsgUnitArrInternal
 *   (array record living elsewhere whose units the library filled), freeMsgUnit (heap unit),
 *   freeMsgUnitData (embedded unit), freeQosArr, freeSessionName; texts with quelvarFree.
 *   The Internal and Data variants leave the record empty, so calling them twice is harmless.
 *
 * NULL: every release function ignores NULL. createSessionName(NULL) gives NULL.
 * messageUnitToXml* return NULL only when memory is exhausted (or nothing at all can be shown).
 *
 * Threads: all functions are reentrant and keep no state.
 */
#ifndef QUELVAR_UTIL_MSGUTIL_H
#define QUELVAR_UTIL_MSGUTIL_H

#include "basicDefs.h"
#include "helper.h"

#include <stddef.h>

QUELVAR_EXTERN_C_BEGIN

struct hostent;

/** Capacity of MsgUnitArr.secretSessionId (255 characters and the terminator). */
#define QUELVAR_MAX_SECRETSESSIONID_LEN 256

/** One message. Units the library returns own their texts (released with freeMsgUnit or through
 * their array); units the application hands in stay the application's. */
typedef struct MsgUnitStruct {
    const char *key;     /**< the key, an XML text such as "<key oid='news'/>" */
    size_t contentLen;   /**< number of bytes in content */
    const char *content; /**< the payload: bytes, not a terminated text; may hold zero bytes */
    const char *qos;     /**< the QoS, an XML text */
    char *responseQos;   /**< the answer QoS that the receiver of an update sets for this unit (a
                              heap text, released with the unit); publish calls leave it NULL */
} MsgUnit;

/** An array of messages: what get returns, what an update delivers, what publishArr sends. */
typedef struct MsgUnitArrStruct {
    bool isOneway;                                         /**< true for an updateOneway (no answer) */
    char secretSessionId[QUELVAR_MAX_SECRETSESSIONID_LEN]; /**< the session id the update came with */
    size_t len;                                            /**< number of units in msgUnitArr */
    MsgUnit *msgUnitArr;                                   /**< len units; may be NULL when len is 0 */
} MsgUnitArr;

/** An array of QoS texts: the return QoS of each message of publishArr, unSubscribe and erase. */
typedef struct QosArrStruct {
    size_t len;          /**< number of texts in qosArr */
    const char **qosArr; /**< len heap texts, released with the array by freeQosArr */
} QosArr;

/** One parsed session name such as "/node/east/client/ops/session/1". */
typedef struct SessionNameStruct {
    const char *nodeId;    /**< "east"; NULL when the name has no node part */
    const char *subjectId; /**< "ops", the login name */
    int sessionId;         /**< 1; 0 when the name has no session number */
} SessionName;

/** The library's version.
 * @return static text such as "1.6.4 #17537", never released; see quelvarVersion.h for the
 *         version the application was compiled with */
QUELVAR_API const char *getQuelvarVersion(void);
/** Releases a text or array that the library returned. Any thread.
 * @param p heap memory from the library; NULL is ignored */
QUELVAR_API void quelvarFree(char *p);
/** Releases *p and sets it to NULL.
 * @param p address of heap memory from the library; NULL and a NULL *p are ignored */
QUELVAR_API void quelvarFree0(char **p);
/** Parses a session name such as "/node/east/client/ops/session/1" or "ops/1".
 * @param name the text; NULL gives NULL
 * @return heap record, released with freeSessionName; its fields are NULL when nothing could be
 *         parsed */
QUELVAR_API SessionName *createSessionName(const char *name);
/** Releases nodeId, subjectId and the record.
 * @param sessionName the record; NULL is ignored */
QUELVAR_API void freeSessionName(SessionName *sessionName);
/** Releases every text, the text array and the record.
 * @param qosArr a QosArr the library returned; NULL is ignored */
QUELVAR_API void freeQosArr(QosArr *qosArr);
/** Releases an array record the library returned: every unit, the unit array and the record.
 * @param msgUnitArr the record; NULL is ignored */
QUELVAR_API void freeMsgUnitArr(MsgUnitArr *msgUnitArr);
/** Releases the units of an array record that lives elsewhere (on the stack, inside another
 * record) and leaves it empty (len 0, no unit array); calling it twice is harmless.
 * @param msgUnitArr the record, which itself stays; NULL is ignored */
QUELVAR_API void freeMsgUnitArrInternal(MsgUnitArr *msgUnitArr);
/** Releases key, content, qos and responseQos of a unit embedded in something else (each set to
 * NULL, contentLen 0).
 * @param msgUnit the unit, which itself stays; NULL is ignored */
QUELVAR_API void freeMsgUnitData(MsgUnit *msgUnit);
/** freeMsgUnitData, then releases the heap unit itself.
 * @param msgUnit the unit; NULL is ignored */
QUELVAR_API void freeMsgUnit(MsgUnit *msgUnit);
/** Key, content element and QoS as one text, for logs. A missing key or QoS is shown as an empty
 * text.
 * @param msg the unit
 * @param maxContentDumpLen < 0 shows all content, 0 none; otherwise the content is cut with " ..."
 *        when it is longer than maxContentDumpLen + 5
 * @return heap text, released with quelvarFree; NULL when memory runs out */
QUELVAR_API char *messageUnitToXmlLimited(MsgUnit *msg, int maxContentDumpLen);
/** messageUnitToXmlLimited with no limit on the content.
 * @param msg the unit
 * @return heap text, released with quelvarFree; NULL when memory runs out */
QUELVAR_API char *messageUnitToXml(MsgUnit *msg);
/** Clears the record: remote false, both texts empty.
 * @param exception the record */
QUELVAR_API void initializeQuelvarException(QuelvarException *exception);
/** Reentrant host lookup.
 * @param host the host name or dotted address
 * @param hostbuf the entry to fill
 * @param tmphstbuf a scratch buffer that grows as needed (a *hstbuflen of 0 allocates one); the
 *        returned entry points into it and the caller releases it with free() once done with the
 *        entry
 * @param hstbuflen size of *tmphstbuf
 * @param errP may be NULL; left unchanged
 * @return hostbuf; NULL for an unknown host (buffer kept) or on failure (buffer released,
 *         *tmphstbuf NULL) */
QUELVAR_API struct hostent *gethostbyname_re(const char *host, struct hostent *hostbuf, char **tmphstbuf,
                                             size_t *hstbuflen, char *errP);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_MSGUTIL_H */
