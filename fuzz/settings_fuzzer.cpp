// Feeds arbitrary bytes to the capture library's settings reader as its settings file, with no
// environment over it, and checks what a successful read holds.
#include <cstdlib>

#include "memory_file.h"
#include "pelmora/settings.h"

namespace {

std::optional<std::string> NoEnvironment(const char* /*szName*/) {
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryFile file(data, size);
  if (file.Path().empty()) return 0;
  if (const std::optional<pelmora::Settings> settings =
          pelmora::ReadSettings(file.Path(), &NoEnvironment)) {
    // What a read accepts is a capture the library can start.
    if (settings->nOption < 1 || settings->nOption > 3) std::abort();
    if (settings->fPace != 0 && !(settings->fPace >= 1 && settings->fPace <= 1000)) std::abort();
  }
  return 0;
}
