// SPDX-License-Identifier: Apache-2.0
// End-to-end latency, one 100-byte message in flight, publisher to subscriber's callback:
//   - BM_QuelvarLatency: two full clients through the stand-in broker (in-process), default
//     delivery on update threads (/0) and, for reference, delivery on the callback thread (/1);
//   - BM_PahoLatency: two Paho MQTT C clients, QoS 0, through a mosquitto broker that is already
//     running at QUELVAR_BENCH_MQTT_URI (skipped when unset).
// Built only when libpaho-mqtt-dev is installed; nothing in the test suite depends on it.
//
//   mosquitto -p 18830 & (pinned to the same CPU: taskset -c 3 mosquitto -p 18830)
//   QUELVAR_BENCH_MQTT_URI=tcp://127.0.0.1:18830 taskset -c 3 build/bench/PahoLatencyBench
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "QuelvarAccessUnparsed.h"

#include "../BenchSupport.h"

#include "util/helper.h"
#include "util/msgUtil.h"

#include <MQTTClient.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kContent(100, 'x');

// Shared by both benchmarks: delivery callbacks add to it and the benchmark thread polls it, hence
// atomic. It is never reset, so readers must work from its current value, not from zero.
std::atomic<long> gDelivered{0};

// Adds the length of the array, not 1, because one call may hand over several messages and
// latencyLoop counts messages.
bool countUpdate(MsgUnitArr *arr, void *, QuelvarException *) {
    gDelivered.fetch_add(static_cast<long>(arr->len));
    return true;
}

// Spins with yield so that no sleep interval or condition variable wake-up adds to the measured
// latency. Gives up with false after 30 seconds, so a lost message cannot hang the run.
bool waitFor(long target) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gDelivered.load() < target) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs the one-in-flight loop around send and reports the median and 99th percentile.
template <typename Send>
void latencyLoop(benchmark::State &state, Send &&send) {
    std::vector<double> micros;
    // Starts from what earlier runs left: if the counter stands at 500, the first message is
    // awaited as 501.
    long target = gDelivered.load();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        send();
        // The next send starts only after this one was counted, which keeps a single message in
        // flight. On a timeout the function returns without setting percentiles.
        if (!waitFor(++target)) {
            state.SkipWithError("message missing");
            return;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // No samples exist when the loop ran no iteration; the indexing below needs at least one.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // Indexes into the sorted samples: with 1000 of them p50 is element 500 and p99 is element
    // 990; with a single sample both are element 0.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One logged-in full client on the shared broker. args is declared before xa and outlives it: the
// destructor body frees xa before the members are destroyed.
struct Client {
    benchsupport::ClientArgs args;
    QuelvarAccessUnparsed *xa = nullptr;
    Client(const std::string &user, UpdateFp fn, bool multiThreaded = true)
        : args("PahoLatencyBench", benchsupport::sharedBroker().port(),
               {"-dispatch/callback/plugin/socket/multiThreaded", multiThreaded ? "true" : "false"}) {
        xa = getQuelvarAccessUnparsed(args.argc(), args.argv());
        QuelvarException ex;
        char *ret = xa->connect(xa, benchsupport::loginQos(user, "secret").c_str(), fn, &ex);
        if (ret == nullptr) throw std::runtime_error(std::string("connect failed: ") + ex.message);
        quelvarFree(ret);
    }
    ~Client() { freeQuelvarAccessUnparsed(xa); }
};

void BM_QuelvarLatency(benchmark::State &state) {
    const bool multi = state.range(0) == 0;
    // The subscriber logs in and subscribes before the first publish. Being declared first, it is
    // also destroyed after the publisher.
    Client subscriber(multi ? "pahoBenchSub" : "pahoBenchSubSingle", countUpdate, multi);
    QuelvarException ex;
    // Without an initial update, a message already held for this key is not counted; one extra
    // count would let waitFor return before the measured message arrived.
    char *ret = subscriber.xa->subscribe(subscriber.xa, "<key oid='bench.e2e'/>",
                                         "<qos><initialUpdate>false</initialUpdate></qos>", &ex);
    quelvarFree(ret);
    Client publisher(multi ? "pahoBenchPub" : "pahoBenchPubSingle", nullptr);
    const std::string key = "<key oid='bench.e2e'/>";
    latencyLoop(state, [&] {
        MsgUnit unit = benchsupport::benchMsg(key, kContent);
        MsgUnitArr arr;
        std::memset(&arr, 0, sizeof(arr));
        arr.len = 1;
        arr.msgUnitArr = &unit;
        // Oneway, so nothing here waits for an answer; arrival is seen only through countUpdate
        // raising gDelivered.
        publisher.xa->publishOneway(publisher.xa, &arr, &ex);
    });
    state.SetLabel(multi ? "full client, default delivery, stand-in broker"
                         : "full client, multiThreaded false, stand-in broker");
}
// Delivery happens on other threads, so wall-clock time, not this thread's CPU time, must decide
// the iteration count.
BENCHMARK(BM_QuelvarLatency)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Returning 1 tells Paho that the message is handled, which makes this callback responsible for
// freeing both message and topic.
int onMqttMessage(void *, char *topicName, int, MQTTClient_message *message) {
    gDelivered.fetch_add(1);
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    return 1;
}

void onMqttLost(void *, char *) {}

void BM_PahoLatency(benchmark::State &state) {
    const char *uri = std::getenv("QUELVAR_BENCH_MQTT_URI");
    if (uri == nullptr || *uri == '\0') {
        state.SkipWithError("QUELVAR_BENCH_MQTT_URI is not set");
        // After SkipWithError this loop ends without running its body.
        for (auto _ : state) {
        }
        return;
    }
    MQTTClient sub = nullptr;
    MQTTClient pub = nullptr;
    // The client ids must differ: an MQTT broker drops an existing connection when another logs in
    // with the same id.
    MQTTClient_create(&sub, uri, "quelvarBenchSub", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTClient_create(&pub, uri, "quelvarBenchPub", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    // Must precede the connect. It makes Paho receive on a background thread, so onMqttMessage
    // runs while the benchmark thread spins in waitFor.
    MQTTClient_setCallbacks(sub, nullptr, onMqttLost, onMqttMessage, nullptr);
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.keepAliveInterval = 60;
    options.cleansession = 1;
    // Evaluated left to right, so the subscribe is tried only once both clients are connected.
    if (MQTTClient_connect(sub, &options) != MQTTCLIENT_SUCCESS ||
        MQTTClient_connect(pub, &options) != MQTTCLIENT_SUCCESS ||
        MQTTClient_subscribe(sub, "bench/e2e", 0) != MQTTCLIENT_SUCCESS) {
        state.SkipWithError("MQTT connect or subscribe failed");
        for (auto _ : state) {
        }
    } else {
        // A mutable copy, since the payload field is a non-const pointer and kContent is const.
        std::string payload = kContent;
        latencyLoop(state, [&] {
            MQTTClient_message message = MQTTClient_message_initializer;
            message.payload = &payload[0];
            message.payloadlen = static_cast<int>(payload.size());
            message.qos = 0;
            message.retained = 0;
            MQTTClient_deliveryToken token;
            MQTTClient_publishMessage(pub, "bench/e2e", &message, &token);
        });
        state.SetLabel("Paho MQTT C, QoS 0, mosquitto");
    }
    // Reached from both branches, so a failed connect also releases the handles. Each disconnect
    // allows up to 1000 ms for outstanding work.
    MQTTClient_disconnect(pub, 1000);
    MQTTClient_disconnect(sub, 1000);
    MQTTClient_destroy(&pub);
    MQTTClient_destroy(&sub);
}
BENCHMARK(BM_PahoLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
