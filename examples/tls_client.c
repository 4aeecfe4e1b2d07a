// SPDX-License-Identifier: Apache-2.0
/*
 * tls_client: logs in over TLS, checking the broker's certificate against a CA file and showing a
 * client certificate of its own, then publishes a message and reads it back.
 *
 *   tls_client HOST PORT CA_FILE CERT_FILE KEY_FILE
 *
 * CA_FILE holds the PEM certificates of the CAs that may sign the broker's certificate, whose
 * name must match HOST (an IP address is matched too). CERT_FILE and KEY_FILE are the client's
 * certificate and its unencrypted private key, for brokers that ask for one.
 */
#include "QuelvarAccessUnparsed.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT CA_FILE CERT_FILE KEY_FILE\n", argv[0]);
        return 2;
    }
    /* The vector must outlive the client object. */
    const char *settings[] = {argv[0], "-dispatch/connection/plugin/socket/hostname",
                              argv[1], "-dispatch/connection/plugin/socket/port",
                              argv[2], "-dispatch/connection/plugin/socket/tls",
                              "true",  "-dispatch/connection/plugin/socket/tls/caFile",
                              argv[3], "-dispatch/connection/plugin/socket/tls/certFile",
                              argv[4], "-dispatch/connection/plugin/socket/tls/keyFile",
                              argv[5], "-dispatch/connection/plugin/socket/responseTimeout",
                              "10000"};
    QuelvarAccessUnparsed *xa =
        getQuelvarAccessUnparsed((int)(sizeof settings / sizeof settings[0]), settings);
    if (xa == NULL) return 1;

    QuelvarException ex;
    int rc = 1;
    /* A certificate that does not verify fails here with "user.configuration" and the reason. */
    char *ret = xa->connect(xa, "<qos></qos>", NULL, &ex);
    if (ret == NULL) {
        fprintf(stderr, "connect failed: [%s] %s\n", ex.errorCode, ex.message);
        goto done;
    }
    quelvarFree(ret);
    printf("logged in over TLS to %s:%s\n", argv[1], argv[2]);

    MsgUnit msg;
    memset(&msg, 0, sizeof msg);
    msg.key = "<key oid='example.tls'/>";
    msg.content = "sealed";
    msg.contentLen = strlen(msg.content);
    msg.qos = "<qos/>";
    ret = xa->publish(xa, &msg, &ex);
    if (ret == NULL) {
        fprintf(stderr, "publish failed: [%s] %s\n", ex.errorCode, ex.message);
        goto done;
    }
    quelvarFree(ret);

    MsgUnitArr *got = xa->get(xa, "<key oid='example.tls'/>", "<qos/>", &ex);
    if (got == NULL) {
        fprintf(stderr, "get failed: [%s] %s\n", ex.errorCode, ex.message);
        goto done;
    }
    if (got->len == 1) {
        printf("read back: %.*s\n", (int)got->msgUnitArr[0].contentLen, got->msgUnitArr[0].content);
        rc = 0;
    }
    freeMsgUnitArr(got);
    if (!xa->disconnect(xa, NULL, &ex))
        fprintf(stderr, "disconnect failed: [%s] %s\n", ex.errorCode, ex.message);
done:
    freeQuelvarAccessUnparsed(xa);
    return rc;
}
