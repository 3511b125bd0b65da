// What a capture records from, read from the settings file and the environment.
#ifndef PELMORA_SETTINGS_H
#define PELMORA_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>

namespace pelmora {

// kDevice is the platform's sound system: PulseAudio on POSIX, WASAPI on Windows; the settings
// call it by that name.
enum class Backend { kDevice, kFile };
#if defined(_WIN32)
inline constexpr const char* kDeviceBackendName = "wasapi";
#else
inline constexpr const char* kDeviceBackendName = "pulse";
#endif

struct Settings {
  Backend backend = Backend::kDevice;
  int32_t nOption = 3;  // 1 system sound, 2 microphone, 3 both
  std::string sink;     // empty: the default sink (WASAPI: render endpoint)
  std::string source;   // empty: the default source (WASAPI: capture endpoint)
  std::string file;     // input of the file backend
  // Pace of the file backend, in times real time: 1 "realtime", "<n>x" n times real time, 0
  // "fast", as fast as the callback returns.
  double fPace = 1.0;
  // Seconds that each open and read of the file backend's input may wait (a URL that does not
  // answer); then the start fails, or deliveries end.
  double fTimeout = 10.0;
  // WASAPI: the system sound by loopback of the render endpoint `sink` (true), or recorded from
  // the capture endpoint named `sink` (false), such as a stereo mix. PulseAudio always records
  // a sink's monitor and ignores it.
  bool bLoopback = true;
  // Non-empty: the system sound is only the playback of the applications of this name (their
  // application.name or binary name), never the whole sink.
  std::string app;
  // The microphone's echo of the system sound is cancelled, before the two are folded.
  bool bEchoCancel = false;
  // How long, in seconds, a sound server that went away is reconnected to while silence is
  // delivered; 0: capture ends when it goes.
  double fReconnect = 30.0;
  // With option 3, the microphone is resampled onto the system sound's clock, so that two
  // devices' clocks never drift apart.
  bool bDriftCorrection = true;
};

// Looks up an environment variable; empty optional when it is not set.
using EnvLookup = std::optional<std::string> (*)(const char* szName);
// The process's environment, as UTF-8. On Windows it is the process's own block, read wide, so a
// variable that a host set with SetEnvironmentVariableW counts as well as one of the C runtime.
// Each platform reads its own (settings_file_*.cpp).
std::optional<std::string> ProcessEnvironment(const char* szName);
// A narrow string of the interface as UTF-8: on Windows it is text in the process's ANSI code
// page (UTF-8 for a host whose manifest says so), on POSIX UTF-8 already.
std::string InterfaceTextToUtf8(const char* szText);

// The defaults with the environment over them. Writes a line to standard error and returns an
// empty optional when a variable holds a value that is not allowed, or when the file backend's
// input exists but is not a regular file (a FIFO or a device would block the capture's start).
std::optional<Settings> SettingsFromEnvironment(EnvLookup env = ProcessEnvironment);

// Stores one value of the [capture] section; on a key or value that is not allowed, writes why
// into *pError. For the readers of the settings file.
bool ApplyValue(Settings& settings, const std::string& key, const std::string& value,
                std::string* pError);
// Applies the PELMORA_* variables, then the values of pmcSetSetting, and checks what needs every
// value at once; false after a line on standard error.
bool ApplyEnvironment(Settings& settings, EnvLookup env);
// The values that pmcSetSetting keeps, over the file and the environment: sets key to value, or
// removes it for an empty optional. The key and value are checked as the file's are; false, with
// why in *pError, keeps what was there.
bool SetOverride(const std::string& key, const std::optional<std::string>& value,
                 std::string* pError);
void ApplyOverrides(Settings& settings);
// The checks that need every value: false after a line on standard error.
bool CheckSettings(const Settings& settings);
// Text of a file or the environment as it may be shown: bytes that are no printable UTF-8
// (control bytes, a terminal's escapes) as \xNN.
std::string Printable(const std::string& text);
// The file backend's input, when it exists, is a regular file; false after a line on standard
// error. Each platform asks its own file system (settings_file_*.cpp).
bool InputIsReadable(const Settings& settings);

// The defaults, the file at path (UTF-8) over them (a path that does not exist counts as an empty
// file), then the environment. Empty optional, after a line on standard error, when the file
// cannot be read or is malformed or a value is not allowed (as for SettingsFromEnvironment).
std::optional<Settings> ReadSettings(const std::string& path, EnvLookup env = ProcessEnvironment);

// Whether the file backend's input names a URL ("scheme://..."), which is never relative to the
// settings file's folder.
bool IsUrl(const std::string& input);

// A wide path as UTF-8 (wchar_t holds UTF-32 on POSIX, UTF-16 on Windows).
std::string WideToUtf8(const wchar_t* szWide);

}  // namespace pelmora

#endif
