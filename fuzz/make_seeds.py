#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are real frames and texts as the broker and applications produce them; the script is
kept so that the seeds can be made again after a change of the wire format. Run it from anywhere.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(typ, request_id, method, session, payload=b""):
    body = bytes([0, 0, ord(typ), 0, 0, ord("1")])
    body += request_id.encode() + b"\0" + method.encode() + b"\0" + session.encode() + b"\0"
    body += str(len(payload)).encode() + b"\0" + payload
    return ("%10d" % (len(body) + 10)).encode() + body


def unit(qos, key=b"", content=b""):
    return qos + b"\0" + key + b"\0" + str(len(content)).encode() + b"\0" + content


def exception(code, message):
    return unit(code, message)


CONNECT_ANSWER = (b"<qos><state id='OK'/><session name='/node/qv/client/fuzz/session/1' "
                  b"sessionId='sid-4711-abc'/><reconnected>false</reconnected></qos>")
PUBLISH_RET = b"<qos><state id='OK'/><key oid='fuzz'/><rcvTimestamp nanos='1700000000000000000'/></qos>"
UPDATE_QOS = (b"<qos><state id='OK'/><sender>/node/qv/client/pub/1</sender><subscriptionId>__subId:1"
              b"</subscriptionId><rcvTimestamp nanos='1700000000000000001'/></qos>")
KEY = b"<key oid='fuzz' contentMime='text/plain'/>"


def seeds():
    s = {}
    s["parseSocketData"] = {
        "ping": frame("I", "12", "ping", ""),
        "connect_answer": frame("R", "1", "connect", "", CONNECT_ANSWER),
        "publish_answer": frame("R", "2", "publish", "sid-4711-abc", PUBLISH_RET),
        "update": frame("I", "7", "update", "sid-4711-abc", unit(UPDATE_QOS, KEY, b"hello world")),
        "exception": frame("E", "3", "publish", "sid-4711-abc",
                           exception(b"user.illegalArgument", b"The key is missing")),
        "two_frames": frame("I", "8", "ping", "") + frame("R", "9", "get", "s", unit(b"<qos/>", KEY, b"x")),
        "bad_length": b"     abcde" + b"\0" * 10,
    }
    s["parseMsgUnitArr"] = {
        "one": unit(UPDATE_QOS, KEY, b"hello world"),
        "two": unit(b"<qos/>", KEY, b"a") + unit(b"<qos/>", b"", b""),
        "binary": unit(b"<qos/>", KEY, bytes(range(256))),
        "empty_fields": b"\0\x000\0",
    }
    s["parseQosArr"] = {
        "one": unit(PUBLISH_RET, b"", b""),
        "three": unit(b"<qos/>") + unit(PUBLISH_RET) + unit(b"<qos><state id='NOT_FOUND'/></qos>"),
    }
    s["convertToQuelvarException"] = {
        "broker": exception(b"communication.noConnection", b"Lost connection"),
        "client_block": b"user.clientCode\0\0\0\0talk\0\0\0\0\0\0\0",
        "long": exception(b"user.security.authenticationFailed", b"Access denied " * 100),
    }
    s["connectionAnswers"] = {
        "session": (frame("R", "1", "connect", "", CONNECT_ANSWER) + frame("R", "2", "ping", "s", b"<qos/>")
                    + frame("R", "3", "publish", "s", PUBLISH_RET)
                    + frame("R", "4", "publishArr", "s", unit(PUBLISH_RET) + unit(PUBLISH_RET))
                    + frame("R", "5", "subscribe", "s", b"<qos><subscribe id='__subId:1'/></qos>")
                    + frame("R", "6", "unSubscribe", "s", unit(b"<qos/>"))
                    + frame("E", "7", "erase", "s", exception(b"user.illegalArgument", b"no such topic"))
                    + frame("R", "8", "get", "s", unit(UPDATE_QOS, KEY, b"content"))
                    + frame("R", "9", "disconnect", "s", b"<qos/>")),
        "no_session": frame("R", "1", "connect", "", b"<qos><state id='OK'/></qos>"),
        "refused": frame("E", "1", "connect", "", exception(b"user.security.authenticationFailed", b"denied")),
        "long_session": frame("R", "1", "connect", "", b"<qos><session sessionId='" + b"x" * 300 + b"'/></qos>"),
    }
    s["callbackDispatch"] = {
        "mixed": (frame("R", "1", "publish", "s", PUBLISH_RET)
                  + frame("I", "100", "ping", "s", unit(b"<qos/>"))
                  + frame("I", "101", "update", "s", unit(UPDATE_QOS, KEY, b"one") + unit(UPDATE_QOS, KEY, b"two"))
                  + frame("E", "2", "publish", "s", exception(b"user.illegalArgument", b"bad"))
                  + frame("I", "102", "updateOneway", "s", unit(UPDATE_QOS, KEY, b"three"))
                  + frame("I", "103", "update", "s", unit(UPDATE_QOS, KEY, b"four"))
                  + frame("I", "104", "update", "s", unit(UPDATE_QOS, KEY, b"five"))
                  + frame("R", "77", "publish", "s", PUBLISH_RET)
                  + frame("I", "105", "unknownMethod", "s", b"")
                  + frame("R", "3", "get", "s", unit(UPDATE_QOS, KEY, b"got"))),
        "malformed_between": (frame("R", "4", "publish", "s", PUBLISH_RET) + b"        20\0\0X\0\0\x31abcd"
                              + frame("R", "5", "publish", "s", PUBLISH_RET)),
        "empty_ping": frame("I", "1", "ping", ""),
    }
    s["xmlExtract"] = {
        "attr": b"key\0oid\0fuzz\0<key oid='fuzz' contentMime='text/xml'/>",
        "oid_id": b"key\0id\0\0<key oid='x' id='y'/>",
        "tag_value": b"a\0n\0b\0<p n='a'>x</p><a n='b'>y&amp;z</a>",
        "qos_long": (b"qos\0pingInterval\0\0<qos><dispatch pingInterval='20000' retries='-1' "
                     b"delay='5000'/><securityService type=\"htpasswd\">x</securityService></qos>"),
        "nested": b"a\0x\0\0<a><b>x</b></a><keyword x='1'/><a x=\"2\">v",
    }
    # The frame decoder's first byte chooses the piece size (and, with its top bit, a small bound).
    s["frameDecoder"] = {name: bytes([i * 37 % 256]) + data for i, (name, data) in enumerate(s["parseSocketData"].items())}
    s["frameDecoder"]["compressed"] = b"\x05" + frame("R", "4", "get", "s", unit(b"<qos/>", KEY, b"x"))[:11] + b"\x01" + \
        frame("R", "4", "get", "s", unit(b"<qos/>", KEY, b"x"))[12:]
    s["serverList"] = {
        "plain": b"broker1:7607, broker2:7608",
        "forms": b"quelvar://a.example:1,quelvars://b, tls://[::1]:9000 ,[fe80::1],10.0.0.1",
        "bare_v6": b"::1",
        "bad": b"a:0,b:65536,:7,[::1,x y",
    }

    def stored(key, content, qos):
        return b"".join(struct.pack("<Q", len(p)) + p for p in (key, content, qos))

    s["storedMessage"] = {
        "typical": stored(KEY, b"hello world", b"<qos><persistent/></qos>"),
        "empty": stored(b"", b"", b""),
        "binary": stored(KEY, bytes(range(256)), b"<qos/>"),
        "length_past_end": struct.pack("<Q", 2**63) + b"abc",
    }
    s["xmlEscape"] = {
        "entities": b"a&b<c>d\"e'f\rg\0h",
        "escaped": b"&lt;&x;&#x0;&amp;&quot;&apos;&#x0D;&gt;a&comma;b&c",
        "csv": b"one,two,,three",
        "binary": bytes(range(256)),
    }
    s["base64"] = {
        "foobar": b"Zm9vYmFy",
        "lines": b"Zm9v\r\nYmFy\r\n",
        "padding": b"Zg==Zm8=",
        "noise": b"  Z m 9 v !*YmFy",
        "bytes": bytes(range(256)),
    }
    s["createSessionName"] = {
        "absolute": b"/node/east/client/ops/session/1",
        "relative": b"client/ops/session/-3",
        "plain": b"  joe  ",
        "odd": b"//node//client/x/session/99999999999999999999",
    }
    s["strtok_r2"] = {
        "quoted": b"\"\0,\0a,\"b,c\",d,,e",
        "plain": b"\0/\0/node/east/client/ops",
        "multi": b"'\0 ;\0one two;'three four' five'x;",
    }
    s["createProperties"] = {
        "typical": b"prog\0-logLevel\0TRACE\0-dispatch/connection/plugin/socket/port\0 7607\0-a\0-1",
        "dangling": b"prog\0-x",
        "values_first": b"prog\0-a\0b\0-b\0c\0-dispatch/connection/pingInterval\0abc",
        "nulls": b"N\0-a\0\0-\0\0",
    }
    q = b""
    # maxEntries index, maxBytes index, then rows: dataId, queueName selector, prio, flag, durable,
    # byteSize, blob; each column as kind byte + value.
    def col_int(v):
        return bytes([1]) + struct.pack(">q", v)

    def col_text(t):
        return bytes([4]) + t + b"\0"

    def col_blob(b):
        return bytes([5]) + b + b"\0"

    def row(data_id, prio, content, durable=b"T", flag=b"MSG_RAW|publish"):
        return (col_int(data_id) + b"\1" + col_int(prio) + col_text(flag) + col_text(durable)
                + col_int(len(content)) + col_blob(content))

    q = b"\0\0" + row(30, 5, b"abc") + row(20, 9, b"defg") + row(10, 9, b"hi", b"F")
    s["queuePeek"] = {
        "three": q,
        "limits": b"\3\3" + row(1, 4, b"123456") + row(2, 4, b"123456") + row(3, 4, b"123456"),
        "texts": (b"\0\0" + col_text(b"12abc") + b"\1" + col_text(b"x") + col_text(b"t") + bytes([0])
                  + col_text(b"-5") + col_text(b"blob as text")),
    }
    # A last byte 0x7f switches the socket targets to the DUMP log level.
    for target in ("parseSocketData", "connectionAnswers", "callbackDispatch"):
        for name in list(s[target]):
            s[target][name + "_dump"] = s[target][name] + b"\x7f"
    return s


def main():
    for target, files in seeds().items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
