// SPDX-License-Identifier: Apache-2.0
// The asynchronous publisher on its own, fed answer frames by hand: answers matched by their id
// whatever order they come in, ids that are not its own or not well formed, answers twice, an
// answer without terminator, a broker error; every message gets exactly one done call, in
// acceptance order.

#include "engine/AsyncPublisher.h"

#include "broker/Wire.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qvengine::AsyncPublisher;

struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;  // guarded by mutex: "tag=qos" or "tag!errorCode"

    static void done(void *userData, const char *qos, const QuelvarException *ex) {
        auto *tag = static_cast<std::pair<Calls *, int> *>(userData);
        std::lock_guard<std::mutex> lock(tag->first->mutex);
        tag->first->seen.push_back(std::to_string(tag->second) + (ex != nullptr
                                                                      ? std::string("!") + ex->errorCode
                                                                      : "=" + std::string(qos)));
        tag->first->changed.notify_all();
    }
    std::vector<std::string> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
        return seen;
    }
};

// One answer frame as the reader hands it over; blob bytes on the heap, as the reader's are.
SocketDataHolder answer(const char *requestId, char type, const std::string &payload) {
    SocketDataHolder h;
    std::memset(&h, 0, sizeof h);
    h.type = type;
    strncpy0(h.requestId, requestId, sizeof h.requestId);
    h.blob.dataLen = payload.size();
    h.blob.data = static_cast<char *>(std::malloc(payload.size() + 1));
    std::memcpy(h.blob.data, payload.data(), payload.size());
    return h;
}

TEST(AsyncPublisherTest, AnswersAreMatchedByIdAndEveryMessageIsDoneOnceInOrder) {
    AsyncPublisher::Settings settings;
    settings.flushDelayMillis = 0;
    std::mutex wroteMutex;
    std::condition_variable wroteMore;
    std::string wrote;  // guarded by wroteMutex
    auto publisher = AsyncPublisher::create(settings, [&](const struct iovec *iov, int iovcnt) {
        std::lock_guard<std::mutex> lock(wroteMutex);
        for (int i = 0; i < iovcnt; ++i)
            wrote.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
        return true;
    });
    Calls calls;
    std::vector<std::pair<Calls *, int>> tags;
    for (int i = 0; i < 6; ++i) tags.emplace_back(&calls, i);
    MsgUnit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.key = "<key oid='k'/>";
    unit.qos = "<qos/>";
    unit.content = "c";
    unit.contentLen = 1;
    for (int i = 0; i < 6; ++i) {
        QuelvarException ex;
        ASSERT_TRUE(publisher->publish("sid", &unit, Calls::done, &tags[i], &ex)) << ex.message;
    }

    // The frames went out whole, in order, byte for byte as the broker's own encoder makes them.
    std::string expectedFrames;
    for (int i = 1; i <= 6; ++i)
        expectedFrames += qvbroker::encodeFrame('I', "a" + std::to_string(i), "publish", "sid",
                                                qvbroker::encodeUnit("<qos/>", "<key oid='k'/>", "c"));
    {
        std::unique_lock<std::mutex> lock(wroteMutex);
        wroteMore.wait_for(lock, std::chrono::seconds(20),
                           [&] { return wrote.size() >= expectedFrames.size(); });
        EXPECT_TRUE(wrote == expectedFrames);
    }

    // Message i (from 0) has the id "a" i+1.
    struct Fed {
        const char *id;
        char type;
        std::string payload;
        bool taken;  // the publisher claims the frame as its own
    } feed[] = {
        {"a3", MSG_TYPE_RESPONSE, std::string("<qos>3</qos>", 13), true},  // before the ones ahead of it
        {"a1", MSG_TYPE_RESPONSE, std::string("<qos>1</qos>", 13), true},
        {"a1", MSG_TYPE_RESPONSE, std::string("<qos>again</qos>", 17), true},  // twice: ignored
        {"a2x", MSG_TYPE_RESPONSE, std::string("bad", 4), true},               // not a number
        {"a", MSG_TYPE_RESPONSE, std::string("bad", 4), true},
        {"a99999999999999999999999", MSG_TYPE_RESPONSE, std::string("bad", 4), true},
        {"a7", MSG_TYPE_RESPONSE, std::string("never sent", 11), true},
        {"17", MSG_TYPE_RESPONSE, std::string("not ours", 9), false},
        {"a2", MSG_TYPE_RESPONSE, std::string("<qos>2</qos>"), true},  // without terminator
        {"a4", MSG_TYPE_EXCEPTION,
         std::string("user.publish\0refused\0"
                     "0\0",
                     23),
         true},
        {"a6", MSG_TYPE_RESPONSE, std::string("<qos>6</qos>", 13), true},
    };
    for (const Fed &f : feed) {
        SocketDataHolder h = answer(f.id, f.type, f.payload);
        EXPECT_EQ(publisher->take(&h), f.taken) << f.id;
        if (f.taken) {
            EXPECT_EQ(h.blob.data, nullptr) << f.id;  // released or handed on
        }
        freeBlobHolderContent(&h.blob);
    }
    // The fifth is still waiting, so the sixth waits behind it.
    EXPECT_EQ(calls.waitFor(4).size(), 4u);
    QuelvarException why;
    initializeQuelvarException(&why);
    strncpy0(why.errorCode, QUELVAR_ERR_NO_CONNECTION, sizeof why.errorCode);
    EXPECT_TRUE(publisher->takeUnusable("a5", &why));  // an answer frame that could not be used
    const std::vector<std::string> expected = {"0=<qos>1</qos>",
                                               "1=<qos>2</qos>",
                                               "2=<qos>3</qos>",
                                               "3!user.publish",
                                               "4!" QUELVAR_ERR_NO_CONNECTION,
                                               "5=<qos>6</qos>"};
    EXPECT_EQ(calls.waitFor(6), expected);
    QuelvarException ex;
    ASSERT_TRUE(publisher->flush(20000, &ex)) << ex.message;
    publisher->stop();
    EXPECT_EQ(calls.waitFor(7), expected);  // nothing more after the stop
}

}  // namespace
