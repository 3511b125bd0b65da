// Feeds arbitrary bytes to the background decoder as a file: open, set the capture format, fetch
// blocks as the capture callback does (with its rewinds), rewind and pull once more.
#include <vector>

#include "memory_file.h"
#include "mixaudio/mixaudio.h"
#include "recorder/background_fetch.h"

namespace {

constexpr int kBlocks = 6;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the capture rate, the rest is the file.
  const int32_t nRate = (data[0] & 1) != 0 ? 48000 : 44100;
  const int32_t nBlockBytes = nRate / 10 * 4;

  const MemoryFile file(data + 1, size - 1);
  if (file.Path().empty()) return 0;
  if (MixAudioDecoder* decoder = AudioLoad2(file.Path().c_str())) {
    AudioSetOutFormat(decoder, 2, nRate);
    std::vector<uint8_t> block(static_cast<size_t>(nBlockBytes));
    for (int i = 0; i < kBlocks; ++i) FillBackground(decoder, block.data(), nBlockBytes);
    AudioSeek(decoder);
    int32_t nLength = nBlockBytes;
    AudioGetData(decoder, block.data(), &nLength);
    AudioClose(decoder);
  }
  return 0;
}
