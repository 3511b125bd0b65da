// A live capture that does next to nothing with its buffers, for tools/bench-capture.sh to watch
// from outside: it runs for the seconds asked, with the settings of the PELMORA_* variables, then
// prints how many buffers came and how many of them, after the first second, were quiet in each
// channel (no sample beyond 1/64 of full scale), so that the script knows the capture held the
// tone it plays.
//
// Usage: pelmora_capture_probe SECONDS (SIGTERM or SIGINT end it early, with the same report)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pelmora.h"

namespace {

volatile std::sig_atomic_t g_bEnd = 0;
void End(int) {
  g_bEnd = 1;
}

constexpr int kQuiet = 32768 / 64;
constexpr int64_t kSettlingBuffers = 10;  // the first second, at 100 ms a buffer

struct Tally {
  std::atomic<int64_t> nBuffers{0};
  std::atomic<int64_t> nQuiet[2] = {0, 0};  // per channel
};

int32_t Touch(void*, void*, void*, void* pPcm, uint32_t nSize, void* pContext) {
  auto& tally = *static_cast<Tally*>(pContext);
  const auto* pSamples = static_cast<const int16_t*>(pPcm);
  int nPeak[2] = {0, 0};
  for (uint32_t i = 0; i + 1 < nSize / 2; i += 2) {
    nPeak[0] = std::max(nPeak[0], std::abs(static_cast<int>(pSamples[i])));
    nPeak[1] = std::max(nPeak[1], std::abs(static_cast<int>(pSamples[i + 1])));
  }
  if (tally.nBuffers.fetch_add(1, std::memory_order_relaxed) >= kSettlingBuffers) {
    for (int c = 0; c < 2; ++c) {
      if (nPeak[c] < kQuiet) tally.nQuiet[c].fetch_add(1, std::memory_order_relaxed);
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int nSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (nSeconds < 1) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  if (pmcInitSetting(L"/nonexistent/Pelmora.ini") == 0 || pmcSetFormat(2, 48000, 16) == 0) {
    return 1;
  }
  Tally tally;
  if (pmcBeginRecord(100, &Touch, &tally) == 0) return 1;
  std::signal(SIGTERM, &End);
  std::signal(SIGINT, &End);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (g_bEnd == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pmcEndRecord();
  std::printf("%lld buffers in %d s; quiet buffers: left %lld, right %lld\n",
              static_cast<long long>(tally.nBuffers.load()), nSeconds,
              static_cast<long long>(tally.nQuiet[0].load()),
              static_cast<long long>(tally.nQuiet[1].load()));
  return 0;
}
