// SPDX-License-Identifier: Apache-2.0
// The event client's protocol core driven only by the fuzzer's bytes: a few requests are queued,
// the rest of the input is fed as the broker's stream in pieces whose sizes the input chooses,
// broker calls are answered, deadlines pass and output is taken in odd amounts. Whatever arrives,
// every request must come out exactly once (answered, expired or taken at the end), and nothing
// may crash, leak or read outside the bytes given.
#include "FuzzSupport.h"

#include "engine/ProtocolCore.h"

#include <algorithm>
#include <cstdlib>
#include <map>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Bytes in(data, size);
    qvengine::ProtocolCore core(1 + in.byte() * 1024u);
    const int requests = in.byte() % 16;
    std::map<uint64_t, int> outcomes;
    QuelvarException ex;
    MsgUnit unit;
    std::memset(&unit, 0, sizeof unit);
    unit.key = "<key oid='f'/>";
    unit.content = "c";
    unit.contentLen = 1;
    for (int i = 0; i < requests; ++i) {
        const uint64_t token = static_cast<uint64_t>(i) + 1;
        const int64_t deadline = (in.byte() & 1) != 0 ? qvengine::ProtocolCore::kNoDeadline : in.byte();
        bool queued = false;
        switch (in.byte() % 4) {
            case 0:
                queued = core.publish(&unit, deadline, token, &ex);
                break;
            case 1:
                queued = core.invokeKeyQos("get", "<key oid='f'/>", nullptr, deadline, token, &ex);
                break;
            case 2:
                queued = core.invokeText("ping", "<qos/>", deadline, token, &ex);
                break;
            default:
                queued = core.connect("<qos></qos>", deadline, token, &ex);
                break;
        }
        if (queued) outcomes[token] = 0;
    }
    // The rest is the broker's stream; a generator seeded from the input picks the piece sizes,
    // the update answers, the passing time and how much output the socket takes.
    uint32_t seed = 1u + in.byte();
    auto pick = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const std::string stream = in.rest();
    int64_t now = 0;
    qvengine::ProtocolCore::Event ev;
    for (size_t at = 0; at < stream.size();) {
        const size_t piece = std::min<size_t>(1 + pick(64), stream.size() - at);
        core.feed(stream.data() + at, piece);
        at += piece;
        while (core.next(&ev)) {
            if (ev.kind == qvengine::ProtocolCore::Event::Kind::Answer) ++outcomes[ev.request.token];
            if (ev.kind == qvengine::ProtocolCore::Event::Kind::Call) {
                MsgUnitArr *arr = parseMsgUnitArr(ev.frame.blob.dataLen, ev.frame.blob.data);
                QuelvarException answer;
                initializeQuelvarException(&answer);
                if (pick(2) != 0) std::strcpy(answer.errorCode, "user.fuzz");
                core.answerCall(ev.frame, arr, answer.errorCode[0] == '\0', answer);
                freeMsgUnitArr(arr);
            }
            freeBlobHolderContent(&ev.frame.blob);
        }
        now += pick(32);
        qvengine::ProtocolCore::Pending p;
        while (core.expire(now, &p)) ++outcomes[p.token];
        core.consume(pick(2000));
    }
    core.finish(&ex);
    for (const qvengine::ProtocolCore::Pending &p : core.takeAll()) ++outcomes[p.token];
    for (const auto &o : outcomes)
        if (o.second != 1) std::abort();  // a request came out twice or never
    return 0;
}
