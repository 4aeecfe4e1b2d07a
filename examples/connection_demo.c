// SPDX-License-Identifier: Apache-2.0
/*
 * connection_demo: one round through the blocking broker connection.
 *
 * Logs in to the broker named by the settings, publishes one message, gets it back, erases it and
 * logs out, printing each answer. The secret session id in the login answer is printed masked.
 *
 *   connection_demo -dispatch/connection/plugin/socket/hostname 127.0.0.1 \
 *                   -dispatch/connection/plugin/socket/port 7607 [-session.name NAME]
 *
 * A password, when the broker wants one, is taken from the setting "passwd", best given as an
 * environment variable of that name so that it does not show in the process list:
 *
 *   passwd=... connection_demo -session.name alice ...
 */
#include "QuelvarConnectionUnparsed.h"
#include "util/XmlUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const demoOid = "connection_demo";

/* The login answer carries the secret session id: never print it in clear. */
static void printLoginAnswer(const char *answer) {
    const char *marker = "sessionId='";
    char *copy = strcpyAlloc(answer);
    char *start;
    if (copy == NULL) return;
    start = strstr(copy, marker);
    if (start != NULL) {
        char *p = start + strlen(marker);
        while (*p != '\0' && *p != '\'') *p++ = '*';
    }
    printf("connect() answered: %s\n", copy);
    free(copy);
}

static int fail(const char *what, const QuelvarException *ex) {
    printf("%s failed: [%s] %s\n", what, ex->errorCode, ex->message);
    return 1;
}

static char *buildLoginQos(Properties *props) {
    const char *name = props->getString(props, "session.name", "connection_demo");
    const char *passwd = props->getString(props, "passwd", NULL);
    char *escName = quelvarEscapeXml(name);
    char *escPasswd = passwd != NULL ? quelvarEscapeXml(passwd) : NULL;
    char *qos = NULL;
    size_t len;
    if (escName == NULL || (passwd != NULL && escPasswd == NULL)) goto done;
    len = strlen(escName) * 2 + (escPasswd != NULL ? strlen(escPasswd) : 0) + 200;
    qos = (char *)malloc(len);
    if (qos == NULL) goto done;
    if (escPasswd != NULL)
        snprintf(qos, len,
                 "<qos><securityService type='htpasswd' version='1.0'><user>%s</user><passwd>%s</passwd>"
                 "</securityService><session name='%s'/></qos>",
                 escName, escPasswd, escName);
    else
        snprintf(qos, len, "<qos><session name='%s'/></qos>", escName);
done:
    free(escName);
    free(escPasswd);
    return qos;
}

int main(int argc, char **argv) {
    QuelvarException ex;
    QuelvarConnectionUnparsed *conn;
    char *loginQos;
    char *answer;
    char key[128];
    const char *content = "Hello from the connection demo";
    MsgUnit msgUnit;
    MsgUnitArr *found;
    QosArr *erased;
    size_t i;
    int rc = 0;

    for (i = 1; i < (size_t)argc; i++) {
        if (strcmp(argv[i], "-help") == 0 || strcmp(argv[i], "--help") == 0) {
            printf("Usage: connection_demo [options]%s\n", quelvarConnectionUnparsedUsage());
            return 0;
        }
    }

    conn = getQuelvarConnectionUnparsed(argc, (const char *const *)argv);
    if (conn == NULL) {
        printf("Out of memory\n");
        return 1;
    }
    loginQos = buildLoginQos(conn->props);
    if (loginQos == NULL) {
        printf("Out of memory\n");
        freeQuelvarConnectionUnparsed(&conn);
        return 1;
    }

    answer = conn->connect(conn, loginQos, &ex);
    free(loginQos);
    if (answer == NULL) {
        rc = fail("connect()", &ex);
        freeQuelvarConnectionUnparsed(&conn);
        return rc;
    }
    printLoginAnswer(answer);
    quelvarFree(answer);

    snprintf(key, sizeof(key), "<key oid='%s'/>", demoOid);
    memset(&msgUnit, 0, sizeof(msgUnit));
    msgUnit.key = key;
    msgUnit.content = content;
    msgUnit.contentLen = strlen(content);
    msgUnit.qos = "<qos/>";
    answer = conn->publish(conn, &msgUnit, &ex);
    if (answer == NULL) {
        rc = fail("publish()", &ex);
        goto logout;
    }
    printf("publish() answered: %s\n", answer);
    quelvarFree(answer);

    found = conn->get(conn, key, "<qos/>", &ex);
    if (found == NULL) {
        rc = fail("get()", &ex);
        goto logout;
    }
    printf("get() returned %lu message(s)\n", (unsigned long)found->len);
    for (i = 0; i < found->len; i++) {
        char *xml = messageUnitToXml(&found->msgUnitArr[i]);
        printf("%s\n", xml != NULL ? xml : "");
        quelvarFree(xml);
    }
    freeMsgUnitArr(found);

    erased = conn->erase(conn, key, "<qos/>", &ex);
    if (erased == NULL) {
        rc = fail("erase()", &ex);
        goto logout;
    }
    printf("erase() answered %lu QoS\n", (unsigned long)erased->len);
    for (i = 0; i < erased->len; i++) printf("  %s\n", erased->qosArr[i]);
    freeQosArr(erased);

logout:
    if (conn->disconnect(conn, "<qos/>", &ex))
        printf("disconnect() done\n");
    else if (rc == 0)
        rc = fail("disconnect()", &ex);
    freeQuelvarConnectionUnparsed(&conn);
    return rc;
}
