/**
 * @file QuelvarUnmanaged.h
 * @brief the full client (QuelvarAccessUnparsed.h) as flat exported functions, for
 * callers that cannot call through function-pointer members, such as a foreign-function interface
 * (bindings/python/quelvar.py uses it through ctypes).
 *
 *     QuelvarUnmanagedException ex;
 *     QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsedUnmanaged(argc, argv);
 *     char *ret = quelvarUnmanagedConnect(xa, "<qos/>", myUpdate, &ex);
 *     if (ex.errorCode != NULL && ex.errorCode[0] != '\0') printf("%s: %s\n", ex.errorCode, ex.message);
 *     quelvarFree(ex.errorCode); quelvarFree(ex.message); quelvarFree(ret);
 *     ...
 *     freeQuelvarAccessUnparsedUnmanaged(xa);
 *
 * Conventions:
 * - Exception record: every function that takes a QuelvarUnmanagedException fills it on every
 *   call, also on success: errorCode and message are fresh heap texts (empty on success; an
 *   empty errorCode means success) and remote is non-zero when the error came from the broker.
 *   The caller releases both texts with quelvarFree after each call; the library never frees or
 *   reuses what the record held before. Both texts are NULL only when memory ran out while they
 *   were made: treat that as a failure.
 * - Ownership of results: every text (return QoS texts, usage text, the texts inside returned
 *   records) and every array returned here (the QuelvarUnmanagedStringArr and MsgUnit blocks) is
 *   the caller's and is released with quelvarFree, one call per pointer. A QosArr from
 *   quelvarUnmanagedPublishArr is released with freeQosArr. Out-parameters (pSize, ppStruct) are
 *   written only on success with a result; otherwise they keep their values. A result of zero
 *   elements writes 0 to *pSize and NULL to *ppStruct.
 * - Argument vector: getQuelvarAccessUnparsedUnmanaged copies it (array and texts); the caller's
 *   vector may be released as soon as the call returns. freeQuelvarAccessUnparsedUnmanaged
 *   releases the client object and then the copy.
 * - The foreign update callback (QuelvarUnmanagedUpdateFp) is called once per delivered message
 *   with a copy of the update's callback session id, the key, a zero-terminated copy of the
 *   content (contentSize bytes, zero bytes possible inside; the copies are valid only during the
 *   call), the QoS and an exception record whose fields are all zero. It returns the return QoS
 *   of that message (NULL answers "<qos/>"). To fail the update it sets exception->errorCode to a
 *   non-empty text (and optionally message and remote); the broker then gets an exception answer
 *   with that code and message. The returned text and the texts put into the exception record
 *   stay the callback's: the library copies them and never frees them. They must stay valid
 *   after the callback has returned until the library has copied them, which happens on the same
 *   thread before the next message is handed to the callback and before the update is answered.
 *   A foreign runtime that collects its objects keeps them alive past the return of the callback
 *   (for example until the next call on the same thread, or until that thread has ended).
 * - Updates while no callback is stored (quelvarUnmanagedInitialize with NULL) are refused without
 *   an answer to the broker.
 * - NULL: freeQuelvarAccessUnparsedUnmanaged(NULL) does nothing. A NULL xa fills the record with
 *   "user.illegalArgument"; a NULL exception record prints an error line and the call returns at
 *   once (NULL, false, nothing). NULL pSize or ppStruct fail with "user.illegalargument" before
 *   anything is sent. quelvarFree(NULL) is harmless.
 * - Threads: the functions may be called from any thread, several at once on one object, as the
 *   full client allows. The update callback runs on library threads: the callback thread, or by
 *   default a new thread per update message, so several calls may run at once. With delivery on
 *   the callback thread ("dispatch/callback/plugin/socket/multiThreaded" false) it must not make
 *   blocking calls on the same object. No library lock is held while it runs.
 *
 * Plain C99; safe to include from C and C++.
 */
#ifndef QUELVAR_QUELVARUNMANAGED_H
#define QUELVAR_QUELVARUNMANAGED_H

#include "util/basicDefs.h"
#include "util/helper.h"
#include "util/msgUtil.h"
#include "QuelvarAccessUnparsed.h"

#include <stdint.h>

QUELVAR_EXTERN_C_BEGIN

/** Size of the text quelvarUnmanagedUsage returns. */
#define QUELVAR_UNMANAGED_USAGE_LEN QUELVAR_ACCESS_USAGE_LEN

typedef struct QuelvarUnmanagedException {
    uint32_t remote; /**< non-zero when the error came from the broker */
    char *errorCode; /**< heap text; empty on success */
    char *message;   /**< heap text */
} QuelvarUnmanagedException;

/** One text of an unsubscribe or erase result. */
typedef struct QuelvarUnmanagedStringArr {
    char *str; /**< heap text */
} QuelvarUnmanagedStringArr;

/** The foreign update callback: one call per message; see the conventions above. */
typedef const char *(*QuelvarUnmanagedUpdateFp)(const char *cbSessionId, const char *key, char *content,
                                                int32_t contentSize, const char *qos,
                                                QuelvarUnmanagedException *exception);

/** A new client object over a copy of the argument vector; NULL when memory runs out. */
QUELVAR_API extern QuelvarAccessUnparsed *getQuelvarAccessUnparsedUnmanaged(int argc, const char **argv);
QUELVAR_API extern void freeQuelvarAccessUnparsedUnmanaged(QuelvarAccessUnparsed *xa);

/** Stores update (also NULL, which refuses later updates) and starts the callback side. */
QUELVAR_API extern bool quelvarUnmanagedInitialize(QuelvarAccessUnparsed *xa, QuelvarUnmanagedUpdateFp update,
                                                   QuelvarUnmanagedException *exception);
/** Stores update unless it is NULL, then logs in; returns the connect return QoS. */
QUELVAR_API extern char *quelvarUnmanagedConnect(QuelvarAccessUnparsed *xa, const char *qos,
                                                 QuelvarUnmanagedUpdateFp update,
                                                 QuelvarUnmanagedException *exception);
QUELVAR_API extern bool quelvarUnmanagedDisconnect(QuelvarAccessUnparsed *xa, const char *qos,
                                                   QuelvarUnmanagedException *exception);
QUELVAR_API extern char *quelvarUnmanagedPublish(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                                                 QuelvarUnmanagedException *exception);
QUELVAR_API extern QosArr *quelvarUnmanagedPublishArr(QuelvarAccessUnparsed *xa, MsgUnitArr *msgUnitArr,
                                                      QuelvarUnmanagedException *exception);
/** Sends length units of msgUnitArr without waiting for an answer. */
QUELVAR_API extern void quelvarUnmanagedPublishOneway(QuelvarAccessUnparsed *xa, MsgUnit *msgUnitArr,
                                                      int length, QuelvarUnmanagedException *exception);
QUELVAR_API extern char *quelvarUnmanagedSubscribe(QuelvarAccessUnparsed *xa, const char *key,
                                                   const char *qos, QuelvarUnmanagedException *exception);
/** One return QoS per removed subscription through *pSize and *ppStruct. */
QUELVAR_API extern void quelvarUnmanagedUnSubscribe(QuelvarAccessUnparsed *xa, const char *key,
                                                    const char *qos, QuelvarUnmanagedException *exception,
                                                    uint32_t *pSize, QuelvarUnmanagedStringArr **ppStruct);
QUELVAR_API extern void quelvarUnmanagedErase(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                              QuelvarUnmanagedException *exception, uint32_t *pSize,
                                              QuelvarUnmanagedStringArr **ppStruct);
/** The messages found, as one block of *pSize units. Each unit's key, content (zero-terminated
   behind contentLen bytes), qos and responseQos ("<qos/>") are heap texts of their own. */
QUELVAR_API extern void quelvarUnmanagedGet(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                            QuelvarUnmanagedException *exception, uint32_t *pSize,
                                            MsgUnit **ppStruct);
QUELVAR_API extern char *quelvarUnmanagedPing(QuelvarAccessUnparsed *xa, const char *qos,
                                              QuelvarUnmanagedException *exception);
/** False for NULL. */
QUELVAR_API extern bool quelvarUnmanagedIsConnected(QuelvarAccessUnparsed *xa);
/** The help text of all settings as a heap text of QUELVAR_UNMANAGED_USAGE_LEN bytes; NULL when
   memory runs out. */
QUELVAR_API extern char *quelvarUnmanagedUsage(void);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARUNMANAGED_H */
