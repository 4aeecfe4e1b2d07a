// SPDX-License-Identifier: Apache-2.0
// The size of the library's source files: `lines` is the line count of the largest file below
// src/c (goal: at most 800), named in the label, and `over` the number of files above 800 lines.
// Counted on the tree the program was built from.
//   build/bench/LayoutBench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

size_t lineCount(const std::filesystem::path &file) {
    std::ifstream in(file);
    size_t lines = 0;
    std::string line;
    while (std::getline(in, line)) ++lines;
    return lines;
}

void BM_LargestSourceFile(benchmark::State &state) {
    size_t largest = 0;
    size_t over = 0;
    std::string name;
    for (auto _ : state) {
        largest = 0;
        over = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(QUELVAR_SOURCE_DIR "/src/c")) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
            const size_t n = lineCount(entry.path());
            if (n > 800) ++over;
            if (n > largest) {
                largest = n;
                name = std::filesystem::relative(entry.path(), QUELVAR_SOURCE_DIR).string();
            }
        }
    }
    state.counters["lines"] = static_cast<double>(largest);
    state.counters["over"] = static_cast<double>(over);
    state.SetLabel(name);
}

}  // namespace

BENCHMARK(BM_LargestSourceFile)->Iterations(1);

BENCHMARK_MAIN();
