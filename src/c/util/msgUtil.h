/*
 * msgUtil.h: the message records that travel between the application, the access layers and the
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

/* Capacity of MsgUnitArr.secretSessionId (255 characters and the terminator). */
#define QUELVAR_MAX_SECRETSESSIONID_LEN 256

/* One message. responseQos is the answer QoS that the receiver of an update sets per unit (heap
 * text, released with the unit); publish calls leave it NULL. */
typedef struct MsgUnitStruct {
    const char *key;
    size_t contentLen;
    const char *content;
    const char *qos;
    char *responseQos;
} MsgUnit;

typedef struct MsgUnitArrStruct {
    bool isOneway;
    char secretSessionId[QUELVAR_MAX_SECRETSESSIONID_LEN];
    size_t len;
    MsgUnit *msgUnitArr;
} MsgUnitArr;

typedef struct QosArrStruct {
    size_t len;
    const char **qosArr;
} QosArr;

/* One parsed session name such as "/node/east/client/ops/session/1". */
typedef struct SessionNameStruct {
    const char *nodeId;
    const char *subjectId;
    int sessionId;
} SessionName;

/* Static text, never released. */
QUELVAR_API const char *getQuelvarVersion(void);
QUELVAR_API void quelvarFree(char *p);
/* Releases *p and sets it to NULL. */
QUELVAR_API void quelvarFree0(char **p);
QUELVAR_API SessionName *createSessionName(const char *name);
QUELVAR_API void freeSessionName(SessionName *sessionName);
QUELVAR_API void freeQosArr(QosArr *qosArr);
QUELVAR_API void freeMsgUnitArr(MsgUnitArr *msgUnitArr);
QUELVAR_API void freeMsgUnitArrInternal(MsgUnitArr *msgUnitArr);
QUELVAR_API void freeMsgUnitData(MsgUnit *msgUnit);
QUELVAR_API void freeMsgUnit(MsgUnit *msgUnit);
/* Key, content element and QoS as one text; maxContentDumpLen < 0 shows all content, 0 none,
 * otherwise the content is cut with " ..." when it is longer than maxContentDumpLen + 5. A missing
 * key or QoS is shown as an empty text. */
QUELVAR_API char *messageUnitToXmlLimited(MsgUnit *msg, int maxContentDumpLen);
QUELVAR_API char *messageUnitToXml(MsgUnit *msg);
QUELVAR_API void initializeQuelvarException(QuelvarException *exception);
/*
 * Reentrant host lookup. *tmphstbuf with size *hstbuflen is a scratch buffer that grows as needed (a
 * *hstbuflen of 0 allocates one); the returned entry points into it and the caller releases it
 * with free() once done with the entry. Returns NULL for an unknown host (buffer kept) or on
 * failure (buffer released, *tmphstbuf NULL). errP may be NULL; it is left unchanged.
 */
QUELVAR_API struct hostent *gethostbyname_re(const char *host, struct hostent *hostbuf, char **tmphstbuf,
                                             size_t *hstbuflen, char *errP);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_UTIL_MSGUTIL_H */
