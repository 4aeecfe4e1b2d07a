/* SPDX-License-Identifier: Apache-2.0 */
/*
 * consumer: a program outside the libquelvar tree, built against an installed copy of the library
 * (CMake package or pkg-config). It includes headers from each installed folder, checks that the
 * version macros name the library it runs with, logs in through the fail-safe client, publishes
 * a message, gets it back and checks it.
 *
 * The headers are included as <quelvar/...> (PREFIX/include on the path); with
 * CONSUMER_OLD_INCLUDES defined, in the older form relative to PREFIX/include/quelvar.
 *
 *   consumer -dispatch/connection/plugin/socket/hostname 127.0.0.1 -dispatch/connection/plugin/socket/port N
 */
#ifdef CONSUMER_OLD_INCLUDES
#include "QuelvarAccess.h"
#include "quelvarVersion.h"
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"
#include "util/queue/QueueInterface.h"
#else
#include <quelvar/QuelvarAccess.h>
#include <quelvar/quelvarVersion.h>
#include <quelvar/socket/quelvarSocket.h>
#include <quelvar/util/msgUtil.h>
#include <quelvar/util/queue/QueueInterface.h>
#endif

#include <stdio.h>
#include <string.h>

#if !defined(QUELVAR_VERSION_MAJOR) || !defined(QUELVAR_VERSION_MINOR) || !defined(QUELVAR_VERSION_PATCH)
#error "quelvarVersion.h lacks a version number"
#endif
#if QUELVAR_VERSION_MAJOR < 1
#error "QUELVAR_VERSION_MAJOR is not a number of 1 or more"
#endif

static const char content[] = "hello from an installed libquelvar";

int main(int argc, char **argv) {
    QuelvarException ex;
    QuelvarAccess *xa = getQuelvarAccess(argc, (const char **)argv);
    ConnectQos *connectQos;
    ConnectReturnQos *connectReturnQos;
    PublishReturnQos *publishReturnQos;
    GetKey *key;
    GetQos *getQos;
    MsgUnitArr *got;
    MsgUnit msg;
    int ok;

    /* The header's version is the one of the library loaded (its text may add a revision). */
    if (strncmp(getQuelvarVersion(), QUELVAR_VERSION_STRING, strlen(QUELVAR_VERSION_STRING)) != 0) {
        fprintf(stderr, "quelvarVersion.h says %s, the library %s\n", QUELVAR_VERSION_STRING, getQuelvarVersion());
        return 1;
    }
    if (xa == NULL) return 1;
    connectQos = createQuelvarQos("<qos><session name='consumer'/></qos>");
    connectReturnQos = xa->connect(xa, connectQos, NULL, &ex);
    freeQuelvarQos(connectQos);
    if (connectReturnQos == NULL) {
        fprintf(stderr, "connect: [%s] %s\n", ex.errorCode, ex.message);
        freeQuelvarAccess(xa);
        return 1;
    }
    freeQuelvarReturnQos(connectReturnQos);

    memset(&msg, 0, sizeof msg);
    msg.key = "<key oid='consumer'/>";
    msg.content = content;
    msg.contentLen = strlen(content);
    msg.qos = "<qos/>";
    publishReturnQos = xa->publish(xa, &msg, &ex);
    if (publishReturnQos == NULL) {
        fprintf(stderr, "publish: [%s] %s\n", ex.errorCode, ex.message);
        freeQuelvarAccess(xa);
        return 1;
    }
    freeQuelvarReturnQos(publishReturnQos);

    key = createQuelvarKey("<key oid='consumer'/>");
    getQos = createQuelvarQos(NULL);
    got = xa->get(xa, key, getQos, &ex);
    freeQuelvarQos(getQos);
    freeQuelvarKey(key);
    ok = got != NULL && got->len == 1 && got->msgUnitArr[0].contentLen == strlen(content) &&
         memcmp(got->msgUnitArr[0].content, content, strlen(content)) == 0;
    if (!ok) fprintf(stderr, "get: [%s] %s\n", ex.errorCode, ex.message);
    freeMsgUnitArr(got);

    xa->disconnect(xa, NULL, &ex);
    freeQuelvarAccess(xa);
    if (ok) printf("consumer: libquelvar %s (headers %d.%d.%d), published and got back '%s'\n", getQuelvarVersion(),
                   QUELVAR_VERSION_MAJOR, QUELVAR_VERSION_MINOR, QUELVAR_VERSION_PATCH, content);
    return ok ? 0 : 1;
}
