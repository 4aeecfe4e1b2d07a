// SPDX-License-Identifier: Apache-2.0
// One client workload against one server, for bench/peers.sh: this library's full client against
// the stand-in broker, and the Debian client libraries of other brokers against their servers.
//
//   PeerBench KIND WORKLOAD HOST PORT COUNT
//
// KIND: ours, redis, mqtt or nats (each peer only when built with its HAVE_ flag). WORKLOAD:
//   rtt     one 100-byte message, then wait for the server's answer, COUNT times;
//   ack64   acknowledged messages streamed 64 at a time (ours: publishArr of 64 units; redis: 64
//           pipelined SETs);
//   stream  messages with no answer each (ours: publishOneway of one unit; mqtt: QoS 0; nats:
//           publish), closed by one round trip so that the server has seen them all.
// Prints "msgs_per_s N" on success, or "unsupported" (exit 3) for a pair that does not exist,
// and a reason on standard error with exit 1 on failure.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QuelvarAccessUnparsed.h"

#ifdef HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif
#ifdef HAVE_PAHO
#include <MQTTClient.h>
#endif
#ifdef HAVE_NATS
#include <nats/nats.h>
#endif

namespace {

constexpr int kWindow = 64;
const std::string kPayload(100, 'x');

enum class Result { Ok, Unsupported, Failed };

// The measured span: from after the login to before the teardown.
std::chrono::steady_clock::time_point gStart, gStop;
void startClock() {
    gStart = std::chrono::steady_clock::now();
}
void stopClock() {
    gStop = std::chrono::steady_clock::now();
}

Result fail(const char *what, const char *detail = "") {
    std::fprintf(stderr, "PeerBench: %s %s\n", what, detail);
    return Result::Failed;
}

// ---- this library: the full client against the stand-in broker ---------------------------------

// A failed answer is not a message delivered: counted apart, it fails the run.
std::atomic<long> gFailedAnswers{0};
void countAnswer(void *, const char *, const QuelvarException *exception) {
    if (exception != nullptr) gFailedAnswers.fetch_add(1);
}

// async: the ack64 and stream workloads through publishAsync instead of publishArr/publishOneway.
Result runOurs(const std::string &workload, const char *host, const char *port, long count, bool async) {
    const char *argv[] = {"PeerBench", "-dispatch/connection/plugin/socket/hostname",
                          host,        "-dispatch/connection/plugin/socket/port",
                          port,        "-logLevel",
                          "ERROR",     nullptr};
    QuelvarAccessUnparsed *xa = getQuelvarAccessUnparsed(7, argv);
    if (xa == nullptr) return fail("cannot create the client");
    QuelvarException ex;
    char *ret =
        xa->connect(xa,
                    "<qos><securityService type='htpasswd' version='1.0'><user>peer</user><passwd>x</passwd>"
                    "</securityService></qos>",
                    nullptr, &ex);
    if (ret == nullptr) {
        freeQuelvarAccessUnparsed(xa);
        return fail("connect failed:", ex.message);
    }
    quelvarFree(ret);
    std::vector<MsgUnit> units(kWindow);
    for (MsgUnit &m : units) {
        std::memset(&m, 0, sizeof m);
        m.key = "<key oid='peer.bench'/>";
        m.content = kPayload.data();
        m.contentLen = kPayload.size();
        m.qos = "<qos/>";
    }
    MsgUnitArr arr;
    std::memset(&arr, 0, sizeof arr);
    arr.msgUnitArr = units.data();
    Result r = Result::Ok;
    startClock();
    if (workload == "rtt") {
        for (long i = 0; i < count && r == Result::Ok; ++i) {
            char *answer = xa->publish(xa, &units[0], &ex);
            if (answer == nullptr) r = fail("publish failed:", ex.message);
            quelvarFree(answer);
        }
    } else if (async && (workload == "ack64" || workload == "stream")) {
        // publishAsync: acknowledged (ack64, up to maxPendingAsync in flight) or oneway (stream),
        // closed by flush, which waits for every answer (or, oneway, every write).
        const bool acked = workload == "ack64";
        for (long i = 0; i < count && r == Result::Ok; ++i) {
            if (!xa->publishAsync(xa, &units[0], acked ? countAnswer : nullptr, nullptr, &ex))
                r = fail("publishAsync failed:", ex.message);
        }
        if (r == Result::Ok && !xa->flush(xa, 0, &ex)) r = fail("flush failed:", ex.message);
        if (r == Result::Ok && gFailedAnswers.load() > 0)
            r = fail("publishAsync answers failed:", std::to_string(gFailedAnswers.load()).c_str());
        if (!acked && r == Result::Ok) {
            char *pong = xa->ping(xa, "<qos/>", &ex);  // the broker has read the whole stream
            if (pong == nullptr) r = fail("ping failed:", ex.message);
            quelvarFree(pong);
        }
    } else if (async) {
        r = Result::Unsupported;
    } else if (workload == "ack64") {
        arr.len = kWindow;
        for (long i = 0; i < count && r == Result::Ok; i += kWindow) {
            QosArr *answers = xa->publishArr(xa, &arr, &ex);
            if (answers == nullptr) r = fail("publishArr failed:", ex.message);
            freeQosArr(answers);
        }
    } else if (workload == "stream") {
        arr.len = 1;
        arr.isOneway = true;
        for (long i = 0; i < count && r == Result::Ok; ++i) {
            xa->publishOneway(xa, &arr, &ex);
            if (ex.errorCode[0] != '\0') r = fail("publishOneway failed:", ex.message);
        }
        // The broker answers in order, so the ping's answer follows every oneway publish.
        char *pong = r == Result::Ok ? xa->ping(xa, "<qos/>", &ex) : nullptr;
        if (r == Result::Ok && pong == nullptr) r = fail("ping failed:", ex.message);
        quelvarFree(pong);
    } else {
        r = Result::Unsupported;
    }
    stopClock();
    xa->disconnect(xa, nullptr, &ex);
    freeQuelvarAccessUnparsed(xa);
    return r;
}

// ---- redis-server through hiredis -----------------------------------------------------------------

#ifdef HAVE_HIREDIS
Result runRedis(const std::string &workload, const char *host, int port, long count) {
    redisContext *c = redisConnect(host, port);
    if (c == nullptr || c->err) return fail("redis connect failed:", c ? c->errstr : "");
    Result r = Result::Ok;
    startClock();
    auto reply = [&]() {
        void *rep = nullptr;
        if (redisGetReply(c, &rep) != REDIS_OK || rep == nullptr) {
            r = fail("redis reply failed:", c->errstr);
            return;
        }
        freeReplyObject(rep);
    };
    if (workload == "rtt") {
        for (long i = 0; i < count && r == Result::Ok; ++i) {
            redisAppendCommand(c, "SET peer.bench %b", kPayload.data(), kPayload.size());
            reply();
        }
    } else if (workload == "ack64") {
        for (long i = 0; i < count && r == Result::Ok; i += kWindow) {
            for (int k = 0; k < kWindow; ++k)
                redisAppendCommand(c, "SET peer.bench %b", kPayload.data(), kPayload.size());
            for (int k = 0; k < kWindow && r == Result::Ok; ++k) reply();
        }
    } else {
        r = Result::Unsupported;  // every redis command is answered
    }
    stopClock();
    redisFree(c);
    return r;
}
#endif

// ---- mosquitto through Paho MQTT C (synchronous client) -----------------------------------------

#ifdef HAVE_PAHO
// Messages that came back through the client's own subscription.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable cond;
    long count = 0;
};

int mqttArrived(void *context, char *topic, int, MQTTClient_message *message) {
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic);
    auto *arrivals = static_cast<Arrivals *>(context);
    {
        std::lock_guard<std::mutex> lock(arrivals->mutex);
        ++arrivals->count;
    }
    arrivals->cond.notify_one();
    return 1;
}

Result runMqtt(const std::string &workload, const char *host, const char *port, long count) {
    const std::string uri = std::string("tcp://") + host + ":" + port;
    MQTTClient client;
    if (MQTTClient_create(&client, uri.c_str(), "peerbench", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTCLIENT_SUCCESS)
        return fail("mqtt create failed");
    // With callbacks set the client reads on a thread of its own, so an acknowledgement wakes
    // waitForCompletion at once instead of at its next poll.
    Arrivals arrivals;
    MQTTClient_setCallbacks(client, &arrivals, nullptr, mqttArrived, nullptr);
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.cleansession = 1;
    opts.maxInflightMessages = kWindow;
    if (MQTTClient_connect(client, &opts) != MQTTCLIENT_SUCCESS) {
        MQTTClient_destroy(&client);
        return fail("mqtt connect failed");
    }
    Result r = Result::Ok;
    auto publish = [&](int qos, MQTTClient_deliveryToken *token) {
        MQTTClient_message msg = MQTTClient_message_initializer;
        msg.payload = const_cast<char *>(kPayload.data());
        msg.payloadlen = static_cast<int>(kPayload.size());
        msg.qos = qos;
        return MQTTClient_publishMessage(client, "peer/bench", &msg, token);
    };
    MQTTClient_deliveryToken token = 0;
    startClock();
    if (workload == "rtt") {
        // The round trip through mosquitto: publish, and wait until the message comes back through
        // the client's own subscription (the synchronous client's waitForCompletion polls on a
        // timer, which would measure that timer instead).
        stopClock();
        if (MQTTClient_subscribe(client, "peer/bench", 0) != MQTTCLIENT_SUCCESS)
            r = fail("mqtt subscribe failed");
        startClock();
        for (long i = 0; i < count && r == Result::Ok; ++i) {
            if (publish(0, nullptr) != MQTTCLIENT_SUCCESS) {
                r = fail("mqtt publish failed");
                break;
            }
            std::unique_lock<std::mutex> lock(arrivals.mutex);
            if (!arrivals.cond.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals.count > i; }))
                r = fail("mqtt message did not come back");
        }
    } else if (workload == "stream") {
        for (long i = 0; i < count && r == Result::Ok; ++i)
            if (publish(0, nullptr) != MQTTCLIENT_SUCCESS) r = fail("mqtt QoS 0 publish failed");
        // A QoS 1 message after them is acknowledged once the broker has read the stream.
        if (r == Result::Ok && (publish(1, &token) != MQTTCLIENT_SUCCESS ||
                                MQTTClient_waitForCompletion(client, token, 30000) != MQTTCLIENT_SUCCESS))
            r = fail("mqtt closing QoS 1 publish failed");
    } else {
        // No ack64: with 64 QoS 1 messages in flight the synchronous client completed about 600
        // msgs/s here, far below its own round trip, which measures its waiting, not mosquitto.
        r = Result::Unsupported;
    }
    stopClock();
    MQTTClient_disconnect(client, 1000);
    MQTTClient_destroy(&client);
    return r;
}
#endif

// ---- nats-server through nats.c -------------------------------------------------------------------

#ifdef HAVE_NATS
Result runNats(const std::string &workload, const char *host, const char *port, long count) {
    const std::string url = std::string("nats://") + host + ":" + port;
    natsConnection *nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return fail("nats connect failed");
    Result r = Result::Ok;
    const int len = static_cast<int>(kPayload.size());
    startClock();
    if (workload == "rtt") {
        // A publish and the PING/PONG of a flush: the server's acknowledgement of what it read.
        for (long i = 0; i < count && r == Result::Ok; ++i)
            if (natsConnection_Publish(nc, "peer.bench", kPayload.data(), len) != NATS_OK ||
                natsConnection_Flush(nc) != NATS_OK)
                r = fail("nats publish and flush failed");
    } else if (workload == "stream") {
        for (long i = 0; i < count && r == Result::Ok; ++i)
            if (natsConnection_Publish(nc, "peer.bench", kPayload.data(), len) != NATS_OK)
                r = fail("nats publish failed");
        if (r == Result::Ok && natsConnection_FlushTimeout(nc, 30000) != NATS_OK)
            r = fail("nats flush failed");
    } else {
        r = Result::Unsupported;  // no per-message acknowledgement in core NATS
    }
    stopClock();
    natsConnection_Destroy(nc);
    nats_Close();
    return r;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: PeerBench ours|ours-async|redis|mqtt|nats rtt|ack64|stream HOST PORT COUNT\n");
        return 2;
    }
    const std::string kind = argv[1], workload = argv[2];
    const char *host = argv[3], *port = argv[4];
    const long count = std::atol(argv[5]);
    Result r = Result::Unsupported;
    if (kind == "ours") r = runOurs(workload, host, port, count, false);
    if (kind == "ours-async") r = runOurs(workload, host, port, count, true);
#ifdef HAVE_HIREDIS
    if (kind == "redis") r = runRedis(workload, host, std::atoi(port), count);
#endif
#ifdef HAVE_PAHO
    if (kind == "mqtt") r = runMqtt(workload, host, port, count);
#endif
#ifdef HAVE_NATS
    if (kind == "nats") r = runNats(workload, host, port, count);
#endif
    const double seconds = std::chrono::duration<double>(gStop - gStart).count();
    if (r == Result::Unsupported) {
        std::printf("unsupported\n");
        return 3;
    }
    if (r == Result::Failed) return 1;
    std::printf("msgs_per_s %.0f\n", static_cast<double>(count) / seconds);
    return 0;
}
