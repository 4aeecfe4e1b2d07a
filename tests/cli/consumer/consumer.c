/*
 * consumer: a program outside the libquelvar tree, built against an installed copy of the library
 * (CMake package or pkg-config). It includes headers from each installed folder, logs in through
 * the fail-safe client, publishes a message, gets it back and checks it.
 *
 *   consumer -dispatch/connection/plugin/socket/hostname 127.0.0.1 -dispatch/connection/plugin/socket/port N
 */
#include "QuelvarAccess.h"
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"
#include "util/queue/QueueInterface.h"

#include <stdio.h>
#include <string.h>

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
    if (ok) printf("consumer: libquelvar %s, published and got back '%s'\n", getQuelvarVersion(), content);
    return ok ? 0 : 1;
}
