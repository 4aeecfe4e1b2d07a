// SPDX-License-Identifier: Apache-2.0
// Throughput of Base64 and XML escaping on 1 MiB, each beside memcpy of the same bytes.
#include "util/XmlUtil.h"
#include "util/base64c.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// 1 << 20 is 1,048,576, which fits an int, so the casts of the input sizes to int below lose
// nothing.
constexpr size_t kSize = 1 << 20;

std::string randomBytes(size_t n) {
    // The fixed seed yields the same bytes on every call, so the copy, encode and decode
    // benchmarks work on identical input and their rates can be compared.
    std::mt19937 rng(1);
    std::string s(n, 0);
    for (char &c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Keys, QoS texts and content of the kind the library passes through.
std::string typicalXml(size_t n) {
    const std::string unit =
        "<key oid='Hello.World' contentMime='text/xml' domain=\"RUGBY\">\n"
        "  <filter type='XPath'>//key[@oid=\"a\" and @x='1']</filter>\n"
        "</key>\n"
        "<qos><priority>5</priority><persistent/><expiration lifeTime='-1'/>\n"
        "  <clientProperty name='__UTC' type='String'>2026-12-20T20:00:00Z</clientProperty>\n"
        "  <content>price < 100 & volume > 5, \"quoted\" text</content>\r\n"
        "</qos>\n";
    std::string s;
    while (s.size() < n) s += unit;
    // The loop appends whole units and may overshoot n; the cut makes the length exact, which the
    // byte counts rely on, but can leave the text ending in the middle of a tag.
    s.resize(n);
    return s;
}

void BM_Memcpy(benchmark::State &state) {
    const std::string in = randomBytes(kSize);
    std::vector<char> out(kSize);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), kSize);
        // Together with ClobberMemory this makes the copied bytes count as observed; without the
        // pair the compiler could drop a memcpy whose result nobody reads.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Memcpy);

void BM_Base64Encode(benchmark::State &state) {
    const std::string in = randomBytes(kSize);
    for (auto _ : state) {
        char *out = Base64Encode(static_cast<int>(in.size()), in.data());
        benchmark::DoNotOptimize(out);
        // The caller owns the returned buffer and must free it each round, so the measured time
        // includes allocation and release as well as encoding.
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64EncodeSingleLine(benchmark::State &state) {
    const std::string in = randomBytes(kSize);
    for (auto _ : state) {
        char *out = Base64EncodeLen(static_cast<int>(in.size()), in.data(), -1);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Base64EncodeSingleLine);

// Bytes counted are the decoded 1 MiB; the text read is about 1.37 MiB (with line breaks).
void BM_Base64Decode(benchmark::State &state) {
    const std::string in = randomBytes(kSize);
    // Encoded once, outside the timed loop; every round decodes this same buffer, so it has to
    // live until the loop ends.
    char *encoded = Base64Encode(static_cast<int>(in.size()), in.data());
    for (auto _ : state) {
        int len = 0;
        char *out = Base64Decode(encoded, &len);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    free(encoded);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Base64Decode);

void BM_EscapeXmlBytes(benchmark::State &state) {
    const std::string in = typicalXml(kSize);
    for (auto _ : state) {
        char *out = quelvarEscapeXmlBytes(static_cast<int>(in.size()), in.data());
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EscapeXmlBytes);

// Unescapes in place, so every round restores the escaped text first (timing paused); the bytes
// counted are the 1 MiB of XML that come out.
void BM_UnEscapeXml(benchmark::State &state) {
    const std::string xml = typicalXml(kSize);
    char *escaped = quelvarEscapeXmlBytes(static_cast<int>(xml.size()), xml.data());
    // typicalXml contains no zero byte that could end the text early, so strlen can measure it.
    const size_t escapedLen = strlen(escaped);
    std::vector<char> work(escapedLen + 1);
    for (auto _ : state) {
        state.PauseTiming();
        // The extra byte copies the terminator too. Without this restore, later rounds would get
        // text already unescaped and measure a different job.
        memcpy(work.data(), escaped, escapedLen + 1);
        state.ResumeTiming();
        int len = 0;
        benchmark::DoNotOptimize(quelvarUnEscapeXml(work.data(), &len));
    }
    free(escaped);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    // Converts the reported rate to text read: multiply by escapedBytes / kSize, for example by
    // 1.5 if escapedBytes were 1,572,864.
    state.counters["escapedBytes"] = static_cast<double>(escapedLen);
}
BENCHMARK(BM_UnEscapeXml);

}  // namespace

BENCHMARK_MAIN();
