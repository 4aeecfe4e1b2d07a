// SPDX-License-Identifier: Apache-2.0
// The callback server in reuse mode, reading a sequence of frames (the fuzzer's bytes) from a
// loopback socket pair: responses and exceptions meet a table of waiting requests, updates go to
// an update callback that answers them (response, exception or nothing), pings are answered, and
// malformed or unknown frames are dropped. The stream then ends, which must wake every request
// that is still waiting. Each registered request must be handed exactly one answer.
#include "FuzzSupport.h"

#include "CallbackServerUnparsed.h"

namespace {

constexpr int kWaiting = 6;

struct Waiting {
    MsgRequestInfo info;
    int calls = 0;
};

void onResponse(MsgRequestInfo *info, void *holderP) {
    Waiting *w = reinterpret_cast<Waiting *>(info);
    SocketDataHolder *holder = static_cast<SocketDataHolder *>(holderP);
    w->calls++;
    if (holder->type != MSG_TYPE_RESPONSE && holder->type != MSG_TYPE_EXCEPTION) std::abort();
    if (std::strcmp(holder->requestId, info->requestIdStr) != 0) std::abort();
    freeBlobHolderContent(&info->responseBlob);
    blobcpyAlloc(&info->responseBlob, holder->blob.data, holder->blob.dataLen);
    info->responseType = holder->type;
    if (holder->type == MSG_TYPE_EXCEPTION) {
        QuelvarException ex;
        convertToQuelvarException(&holder->blob, &ex, false);
    }
}

int updateCount = 0;

// Dropped frames are logged at ERROR; formatting them is all the run would do.
void silent(void *, QUELVAR_LOG_LEVEL, QUELVAR_LOG_LEVEL, const char *, const char *, ...) {}

void onUpdate(MsgUnitArr *arr, void *userData, QuelvarException *, void *holder) {
    CallbackServerUnparsed *cb = static_cast<CallbackServerUnparsed *>(userData);
    const int mode = updateCount++ % 3;
    QuelvarException ex;
    std::memset(&ex, 0, sizeof ex);
    for (size_t i = 0; i < arr->len; ++i) {
        if (mode == 0 && i % 2 == 0)
            arr->msgUnitArr[i].responseQos = strcpyAlloc("<qos><state id='OK'/></qos>");
    }
    if (mode == 1) {
        std::strcpy(ex.errorCode, "user.clientCode");
        std::strcpy(ex.message, "fuzz refuses");
    }
    // mode 2: no success and no exception, nothing is sent back.
    cb->sendResponseOrException(mode == 0, cb, holder, arr, &ex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 200000) return 0;
    int client = -1, peerFd = -1;
    if (!fuzzsupport::loopbackPair(&client, &peerFd)) std::abort();

    const char *argv[] = {"fuzz", "-logLevel", "ERROR"};
    CallbackServerUnparsed *cb = getCallbackServerUnparsed(3, argv, onUpdate, nullptr);
    if (cb == nullptr) std::abort();
    cb->updateCbUserData = cb;
    cb->log = silent;
    if (size > 0 && data[size - 1] == 0x7f) cb->logLevel = QUELVAR_LOG_DUMP;
    if (!cb->useThisSocket(cb, client, -1)) std::abort();

    static Waiting waiting[kWaiting];
    for (int i = 0; i < kWaiting; ++i) {
        std::memset(&waiting[i].info, 0, sizeof waiting[i].info);
        waiting[i].calls = 0;
        std::snprintf(waiting[i].info.requestIdStr, sizeof waiting[i].info.requestIdStr, "%d", i + 1);
        waiting[i].info.methodName = "publish";
        if (!cb->addResponseListener(cb, &waiting[i].info, onResponse)) std::abort();
    }
    updateCount = 0;

    fuzzsupport::PeerThread peer(peerFd, std::string(reinterpret_cast<const char *>(data), size));
    cb->runCallbackServer(cb);
    peer.join();

    for (int i = 0; i < kWaiting; ++i) {
        if (waiting[i].calls != 1) std::abort();
        freeBlobHolderContent(&waiting[i].info.responseBlob);
    }
    // Nothing can register once the stream has ended.
    MsgRequestInfo late;
    std::memset(&late, 0, sizeof late);
    std::strcpy(late.requestIdStr, "99");
    if (cb->addResponseListener(cb, &late, onResponse)) std::abort();
    freeCallbackServerUnparsed(&cb);
    close(client);
    return 0;
}
