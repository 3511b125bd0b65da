// What a capture records from, read from the settings file and the environment.
#ifndef PELMORA_SETTINGS_H
#define PELMORA_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

namespace pelmora {

enum class Backend { kPulse, kFile };

struct Settings {
  Backend backend = Backend::kPulse;
  int32_t nOption = 3;  // 1 system sound, 2 microphone, 3 both
  std::string sink;     // empty: the server's default sink
  std::string source;   // empty: the server's default source
  std::string file;     // input of the file backend
  // Pace of the file backend, in times real time: 1 "realtime", "<n>x" n times real time, 0
  // "fast", as fast as the callback returns.
  double fPace = 1.0;
  // Non-empty: the system sound is only the playback of the applications of this name (their
  // application.name or binary name), never the whole sink.
  std::string app;
  // The microphone's echo of the system sound is cancelled, before the two are folded.
  bool bEchoCancel = false;
};

// Looks up an environment variable; empty optional when it is not set.
using EnvLookup = std::optional<std::string> (*)(const char* szName);
std::optional<std::string> ProcessEnvironment(const char* szName);

// The defaults with the environment over them. Writes a line to standard error and returns an
// empty optional when a variable holds a value that is not allowed, or when the file backend's
// input exists but is not a regular file (a FIFO or a device would block the capture's start).
std::optional<Settings> SettingsFromEnvironment(EnvLookup env = ProcessEnvironment);

// The defaults, the file at path over them (a path that does not exist counts as an empty
// file), then the environment. Empty optional, after a line on standard error, when the file
// cannot be read or is malformed or a value is not allowed (as for SettingsFromEnvironment).
std::optional<Settings> ReadSettings(const std::string& path, EnvLookup env = ProcessEnvironment);

// A wide path as UTF-8 (wchar_t holds UTF-32 on POSIX, UTF-16 on Windows).
std::string WideToUtf8(const wchar_t* szWide);

}  // namespace pelmora

#endif
