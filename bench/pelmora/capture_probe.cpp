// A live capture that does nothing with its buffers, for tools/bench-capture.sh to watch from
// outside: it runs for the seconds asked, with the settings of the PELMORA_* variables, then
// prints how many buffers came.
//
// Usage: pelmora_capture_probe SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pelmora.h"

namespace {

struct Tally {
  std::atomic<int64_t> nBuffers{0};
  std::atomic<int64_t> nSum{0};
};

int32_t Touch(void*, void*, void*, void* pPcm, uint32_t nSize, void* pContext) {
  auto& tally = *static_cast<Tally*>(pContext);
  const auto* pSamples = static_cast<const int16_t*>(pPcm);
  tally.nSum.fetch_add(pSamples[0] + pSamples[nSize / 2 - 1], std::memory_order_relaxed);
  tally.nBuffers.fetch_add(1, std::memory_order_relaxed);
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
  std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
  pmcEndRecord();
  std::printf("%lld buffers in %d s\n", static_cast<long long>(tally.nBuffers.load()), nSeconds);
  return 0;
}
