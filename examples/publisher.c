// SPDX-License-Identifier: Apache-2.0
/*
 * publisher: logs in to the broker and publishes a number of messages to one topic.
 *
 *   publisher -dispatch/connection/plugin/socket/hostname localhost \
 *             -dispatch/connection/plugin/socket/port 7607 -topic demo -numMessages 10
 *
 * Settings may also come from environment variables of the same names.
 */
#include "QuelvarAccessUnparsed.h"
#include "QuelvarQos.h"
#include "util/Properties.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *const *args = (const char *const *)argv;
    Properties *props = createProperties(argc, (const char **)argv);
    QuelvarAccessUnparsed *xa;
    QuelvarException ex;
    char *qos, *key, content[128];
    char *ret;
    int i, numMessages, rc = 0;

    if (props == NULL) return 1;
    numMessages = props->getInt(props, "numMessages", 10);
    /* Built with every value escaped: any user name, password or topic is safe. */
    qos = quelvarLoginQos(props->getString(props, "user", "publisher"),
                          props->getString(props, "passwd", "secret"));
    key = quelvarKeyOid(props->getString(props, "topic", "demo"));
    if (qos == NULL || key == NULL) {
        quelvarFree(qos);
        quelvarFree(key);
        freeProperties(props);
        return 1;
    }

    xa = getQuelvarAccessUnparsed(argc, args);
    if (xa == NULL) {
        quelvarFree(qos);
        quelvarFree(key);
        freeProperties(props);
        return 1;
    }
    /* No update function: this client subscribes to nothing. */
    ret = xa->connect(xa, qos, NULL, &ex);
    if (ret == NULL) {
        fprintf(stderr, "connect failed: %s: %s\n", ex.errorCode, ex.message);
        rc = 1;
        goto done;
    }
    quelvarFree(ret);

    for (i = 1; i <= numMessages; ++i) {
        MsgUnit unit;
        memset(&unit, 0, sizeof unit);
        snprintf(content, sizeof content, "Message #%d of %d", i, numMessages);
        unit.key = key;
        unit.content = content;
        unit.contentLen = strlen(content);
        unit.qos = "<qos/>";
        ret = xa->publish(xa, &unit, &ex);
        if (ret == NULL) {
            fprintf(stderr, "publish #%d failed: %s: %s\n", i, ex.errorCode, ex.message);
            rc = 1;
            break;
        }
        printf("published #%d: %s\n", i, ret);
        quelvarFree(ret);
    }

    if (!xa->disconnect(xa, "<qos/>", &ex))
        fprintf(stderr, "disconnect failed: %s: %s\n", ex.errorCode, ex.message);
done:
    freeQuelvarAccessUnparsed(xa);
    quelvarFree(qos);
    quelvarFree(key);
    freeProperties(props);
    return rc;
}
