// Feeds arbitrary bytes to the background decoder as a file: open, set the capture format, fetch
// blocks as the capture callback does (with its rewinds), rewind and pull once more.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "mixaudio/mixaudio.h"
#include "recorder/background_fetch.h"

namespace {

constexpr int kBlocks = 6;

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t nWritten = write(fd, data, size);
    if (nWritten <= 0) return false;
    data += nWritten;
    size -= static_cast<size_t>(nWritten);
  }
  return true;
}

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

  const int fd = memfd_create("background", 0);
  if (fd < 0) return 0;
  if (WriteAll(fd, data + 1, size - 1)) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    if (MixAudioDecoder* decoder = AudioLoad2(path)) {
      AudioSetOutFormat(decoder, 2, nRate);
      std::vector<uint8_t> block(static_cast<size_t>(nBlockBytes));
      for (int i = 0; i < kBlocks; ++i) FillBackground(decoder, block.data(), nBlockBytes);
      AudioSeek(decoder);
      int32_t nLength = nBlockBytes;
      AudioGetData(decoder, block.data(), &nLength);
      AudioClose(decoder);
    }
  }
  close(fd);
  return 0;
}
