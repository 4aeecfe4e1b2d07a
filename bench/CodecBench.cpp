// SPDX-License-Identifier: Apache-2.0
// Wire codec throughput on a message unit array of 100 units with 1 KiB of content each, beside
// memcpy of the same number of bytes in the same run. Goals: encoding at least 40% and parsing at
// least 30% of the memcpy bandwidth. Parsing is also shown beside the heap blocks that a parsed
// array must own (the allocator's share), and parseSocketData over a socketpair beside a bare
// writen + readn of the same raw message (the kernel's share).
#include "socket/quelvarSocket.h"
#include "util/msgUtil.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kUnits = 100;
constexpr size_t kContentLen = 1024;

struct Fixture {
    std::vector<std::string> keys;
    std::string content;
    std::vector<MsgUnit> units;
    MsgUnitArr arr{};
    std::vector<char> payload;  // encodeMsgUnitArr of arr
    std::vector<char> raw;      // the whole socket message carrying payload

    Fixture() : content(kContentLen, 'x') {
        for (size_t i = 0; i < kContentLen; i++) content[i] = static_cast<char>('a' + i % 26);
        for (size_t i = 0; i < kUnits; i++)
            keys.push_back("<key oid='bench.topic." + std::to_string(i) + "'/>");
        units.resize(kUnits);
        for (size_t i = 0; i < kUnits; i++) {
            units[i] = MsgUnit{};
            units[i].key = keys[i].c_str();
            units[i].qos = "<qos><priority>5</priority><persistent/></qos>";
            units[i].content = content.data();
            units[i].contentLen = content.size();
        }
        arr.len = kUnits;
        arr.msgUnitArr = units.data();
        BlobHolder blob = encodeMsgUnitArr(&arr, false);
        payload.assign(blob.data, blob.data + blob.dataLen);
        free(blob.data);
        size_t rawLen = 0;
        char *msg = encodeSocketMessage(MSG_TYPE_INVOKE, "42", "publish", "secretSessionId-0123456789",
                                        payload.data(), payload.size(), false, &rawLen);
        raw.assign(msg, msg + rawLen);
        free(msg);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void memcpyOf(benchmark::State &state, size_t bytes) {
    std::vector<char> src(bytes, 's');
    std::vector<char> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Memcpy_PayloadBytes(benchmark::State &state) {
    memcpyOf(state, fixture().payload.size());
}
void BM_Memcpy_RawMessageBytes(benchmark::State &state) {
    memcpyOf(state, fixture().raw.size());
}

void BM_EncodeMsgUnitArr(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        BlobHolder blob = encodeMsgUnitArr(&f.arr, false);
        benchmark::DoNotOptimize(blob.data);
        free(blob.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
}

// Units to the complete raw message, as a publish of the array does it.
void BM_EncodeSocketMessageOfArr(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        BlobHolder blob = encodeMsgUnitArr(&f.arr, false);
        size_t rawLen = 0;
        char *raw = encodeSocketMessage(MSG_TYPE_INVOKE, "42", "publish", "secretSessionId-0123456789",
                                        blob.data, blob.dataLen, false, &rawLen);
        benchmark::DoNotOptimize(raw);
        free(raw);
        free(blob.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_ParseMsgUnitArr(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        MsgUnitArr *arr = parseMsgUnitArr(f.payload.size(), f.payload.data());
        if (arr == nullptr || arr->len != kUnits) {
            state.SkipWithError("parse failed");
            freeMsgUnitArr(arr);
            break;
        }
        freeMsgUnitArr(arr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
}

// What the ownership of parsed units costs by itself: a heap block for each QoS, key and content
// (300 here) with their bytes copied, then released. parseMsgUnitArr cannot be faster than this.
void BM_AllocCopyFloorOfParse(benchmark::State &state) {
    Fixture &f = fixture();
    const size_t qosLen = std::strlen(f.units[0].qos) + 1;
    std::vector<char *> blocks(3 * kUnits);
    for (auto _ : state) {
        for (size_t i = 0; i < kUnits; i++) {
            blocks[3 * i] = static_cast<char *>(std::malloc(qosLen));
            std::memcpy(blocks[3 * i], f.units[i].qos, qosLen);
            blocks[3 * i + 1] = static_cast<char *>(std::malloc(f.keys[i].size() + 1));
            std::memcpy(blocks[3 * i + 1], f.keys[i].c_str(), f.keys[i].size() + 1);
            blocks[3 * i + 2] = static_cast<char *>(std::malloc(kContentLen + 1));
            std::memcpy(blocks[3 * i + 2], f.content.data(), kContentLen);
        }
        benchmark::DoNotOptimize(blocks.data());
        for (char *b : blocks) std::free(b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload.size()));
}

struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) std::perror("socketpair");
        int size = 4 * 1024 * 1024;
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

// One message written and parsed per iteration on the same thread (the socket buffer holds it).
void BM_ParseSocketDataSocketPair(benchmark::State &state) {
    Fixture &f = fixture();
    Pair pair;
    bool stop = false;
    for (auto _ : state) {
        if (writen(pair.fd[0], f.raw.data(), f.raw.size()) != static_cast<ssize_t>(f.raw.size())) {
            state.SkipWithError("write failed");
            break;
        }
        SocketDataHolder holder;
        QuelvarException ex;
        if (!parseSocketData(pair.fd[1], nullptr, &holder, &ex, &stop, false, false) ||
            ex.errorCode[0] != '\0') {
            state.SkipWithError("parse failed");
            break;
        }
        freeBlobHolderContent(&holder.blob);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

// The same bytes through the same socketpair with no parsing: what the kernel costs by itself.
void BM_WritenReadnSocketPair(benchmark::State &state) {
    Fixture &f = fixture();
    Pair pair;
    std::vector<char> in(f.raw.size());
    for (auto _ : state) {
        writen(pair.fd[0], f.raw.data(), f.raw.size());
        readn(pair.fd[1], in.data(), 10, nullptr, nullptr);
        readn(pair.fd[1], in.data() + 10, in.size() - 10, nullptr, nullptr);
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

}  // namespace

BENCHMARK(BM_Memcpy_PayloadBytes);
BENCHMARK(BM_EncodeMsgUnitArr);
BENCHMARK(BM_ParseMsgUnitArr);
BENCHMARK(BM_AllocCopyFloorOfParse);
BENCHMARK(BM_Memcpy_RawMessageBytes);
BENCHMARK(BM_EncodeSocketMessageOfArr);
BENCHMARK(BM_ParseSocketDataSocketPair);
BENCHMARK(BM_WritenReadnSocketPair);

BENCHMARK_MAIN();
