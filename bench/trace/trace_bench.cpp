// One trace line with the log switch off and no listener, and, as the yardstick, a copy of one
// 100 ms capture buffer (17640 bytes). The ratio of the two is the figure to watch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "system/debuglog.h"

namespace {

// A registry root without the switch's key, so every check of the switch finds nothing, as on a
// machine where nobody ever turned the log on.
void PointAtAnEmptyStore() {
  static const std::string root = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/trace-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return std::string("/nonexistent");
    return pattern;
  }();
  setenv("CORVEXA_REGISTRY_ROOT", root.c_str(), 1);
}

void BM_TraceLineSwitchOff(benchmark::State& state) {
  PointAtAnEmptyStore();
  g_bDebugLog.store(0);
  long long nRecorded = 0;
  for (auto _ : state) {
    // The line the limit stage traces for every buffer.
    nRecorded += 100;
    DebugLogFormat("nFileSize:%lld m_nTimeRecorded:%lld", nRecorded * 16, nRecorded);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceLineSwitchOff);

void BM_MemcpyCaptureBuffer(benchmark::State& state) {
  std::vector<char> from(17640, 1);
  std::vector<char> to(17640);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 17640);
}
BENCHMARK(BM_MemcpyCaptureBuffer);

}  // namespace

BENCHMARK_MAIN();
