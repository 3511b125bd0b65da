// The file source at "fast": how many times real time it delivers a WAV file, decoding and
// cutting included, into a callback that only touches the buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "pelmora.h"
#include "test_audio.h"

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 60;

// Takes the result of the callback's two reads, so that they have a visible effect. Nothing orders
// itself by this sum, so relaxed order is enough.
std::atomic<int64_t> g_nSum{0};
int32_t Touch(void*, void*, void*, void* pPcm, uint32_t nSize, void*) {
  const auto* pSamples = static_cast<const int16_t*>(pPcm);
  // The first and the last 16-bit sample: 100 ms of 48000 Hz stereo is 19200 bytes, so the indexes
  // are 0 and 9599. The buffer must hold at least one sample.
  g_nSum.fetch_add(pSamples[0] + pSamples[nSize / 2 - 1], std::memory_order_relaxed);
  return 1;
}

void BM_FileSourceFast(benchmark::State& state) {
  const std::string folder = pelmora_test::MakeTempFolder();
  const std::string path = folder + "/input.wav";
  pelmora_test::Pcm pcm{kRate, 2, {}};
  pcm.samples.resize(static_cast<size_t>(kRate) * kSeconds * 2);
  for (size_t i = 0; i < pcm.samples.size(); ++i) {
    // A ramp that jumps about between -10000 and 9999: i = 0 gives -10000, i = 1 gives -2081, i =
    // 3 gives 3757 - 10000 = -6243. The subtraction is unsigned and wraps below zero; the cast to
    // 16 bits brings the negative value back.
    pcm.samples[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  }
  pelmora_test::WriteWav(path, pcm);
  setenv("PELMORA_BACKEND", "file", 1);
  setenv("PELMORA_FILE", path.c_str(), 1);
  setenv("PELMORA_PACE", "fast", 1);
  if (pmcInitSetting(L"/nonexistent/Pelmora.ini") == 0 || pmcSetFormat(2, kRate, 16) == 0) {
    state.SkipWithError("the capture library refused its settings");
    return;
  }
  for (auto _ : state) {
    if (pmcBeginRecord(100, &Touch, nullptr) == 0) {
      state.SkipWithError("pmcBeginRecord failed");
      break;
    }
    while (pmcIsFinished() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    pmcEndRecord();
  }
  // Seconds of audio over elapsed seconds: an iteration of 0.5 s shows as 120. This needs
  // UseRealTime below, because this thread mostly sleeps and its own CPU time would make the rate
  // far too high.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FileSourceFast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
