// For tests that need the PulseAudio server of tools/with-sound-server.sh.
#ifndef CORVEXA_TESTS_PELMORA_SOUND_SERVER_H
#define CORVEXA_TESTS_PELMORA_SOUND_SERVER_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pelmora_test {

// True when a server is meant to be there; a test that needs one skips otherwise, and fails
// when it is meant to be there and cannot be reached.
inline bool SoundServerExpected() {
  return std::getenv("CORVEXA_SOUND_SERVER") != nullptr;
}

inline std::string EnvOr(const char* szName, const char* szDefault) {
  const char* szValue = std::getenv(szName);
  return szValue != nullptr && *szValue != '\0' ? szValue : szDefault;
}
// The sink whose monitor is the system sound, and the one whose monitor is the microphone.
inline std::string SystemSink() {
  return EnvOr("CORVEXA_SYSTEM_SINK", "corvexa_system");
}
inline std::string MicrophoneSink() {
  return EnvOr("CORVEXA_MIC_SINK", "corvexa_mic");
}

// Runs a shell command and answers its first line of output, without the line end.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof(line), pipe) != nullptr) out = line;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace pelmora_test

#define REQUIRE_SOUND_SERVER()                                                           \
  do {                                                                                   \
    if (!pelmora_test::SoundServerExpected()) {                                          \
      GTEST_SKIP() << "needs a PulseAudio server: run under tools/with-sound-server.sh"; \
    }                                                                                    \
  } while (0)

#endif
