/*
 * Turns keys and values given as text into the fields of a Settings, and holds the text helpers
 * this needs. ApplyValue alone recognises a key and checks its value; variables, overrides and the
 * settings file's reader go through it. ApplyEnvironment applies the variables first and the
 * overrides after them, so an override wins, and runs CheckSettings last because its echo rule
 * joins several fields. The overrides are shared by the whole process under a mutex, and reach a
 * Settings only when ApplyOverrides runs on it.
 */
#include "settings.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "report.h"

namespace pelmora {
namespace {

struct Key {
  const char* szName;      // in the settings file
  const char* szVariable;  // in the environment
};
// ApplyValue needs a branch for each name here: a variable that is set but whose name it does not
// know makes ApplyEnvironment fail.
constexpr Key kKeys[] = {
    {"backend", "PELMORA_BACKEND"},
    {"option", "PELMORA_OPTION"},
    {"sink", "PELMORA_SINK"},
    {"source", "PELMORA_SOURCE"},
    {"file", "PELMORA_FILE"},
    {"pace", "PELMORA_PACE"},
    {"app", "PELMORA_APP"},
    {"echo_cancel", "PELMORA_ECHO_CANCEL"},
    {"loopback", "PELMORA_LOOPBACK"},
    {"timeout", "PELMORA_TIMEOUT"},
    {"reconnect", "PELMORA_RECONNECT"},
    {"drift_correction", "PELMORA_DRIFT_CORRECTION"},
};

// The file backend's time-out, in seconds.
constexpr double kMinTimeout = 0.1;
// The error text in ApplyValue spells out both bounds, so it changes with them.
constexpr double kMaxTimeout = 3600.0;

// A number of seconds from fMin to fMax; false for anything else (a NaN fails both comparisons).
bool ReadSeconds(const std::string& value, double fMin, double fMax, double* pSeconds) {
  // strtod is not called for an empty value, so end stays null; the test for empty must come
  // before *end is read. "10s" leaves end at the 's' and is refused.
  char* end = nullptr;
  const double fSeconds = value.empty() ? -1.0 : std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || !(fSeconds >= fMin && fSeconds <= fMax)) return false;
  *pSeconds = fSeconds;
  return true;
}

// The values of pmcSetSetting, in the order they were set.
std::mutex g_overrideMutex;
// Holds at most one entry for a key, since SetOverride erases the old one before it appends.
std::vector<std::pair<std::string, std::string>> g_overrides;

// The length of the UTF-8 sequence at p (at most nLeft bytes) when it is one of a printable
// character, else 0.
size_t PrintableSequence(const unsigned char* p, size_t nLeft) {
  if (p[0] >= 0x20 && p[0] < 0x7F) return 1;
  int nMore = 0;
  // nMin is the smallest code that needs this many bytes. A smaller one is an overlong form: C1 81
  // decodes to 0x41, below 0x80, and is refused.
  uint32_t nCode = 0, nMin = 0;
  if ((p[0] & 0xE0) == 0xC0) {
    nMore = 1, nCode = p[0] & 0x1Fu, nMin = 0x80;
  } else if ((p[0] & 0xF0) == 0xE0) {
    nMore = 2, nCode = p[0] & 0x0Fu, nMin = 0x800;
  } else if ((p[0] & 0xF8) == 0xF0) {
    nMore = 3, nCode = p[0] & 0x07u, nMin = 0x10000;
  } else {
    return 0;
  }
  // The lead byte and its nMore followers must all fit in nLeft; this keeps the loop from reading
  // past the text.
  if (static_cast<size_t>(nMore) >= nLeft) return 0;
  for (int i = 1; i <= nMore; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each follower adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    nCode = (nCode << 6) | (p[i] & 0x3Fu);
  }
  // C1 controls, surrogates and what lies past Unicode are shown as bytes.
  if (nCode < nMin || nCode < 0xA0 || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode < 0xE000)) {
    return 0;
  }
  return static_cast<size_t>(nMore) + 1;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = PrintableSequence(p + i, text.size() - i); n > 0) {
      out.append(text, i, n);
      i += n;
    } else {
      // A backslash, an x, two digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", p[i]);
      out += hex;
      // Only one byte is given up, so readable text right after a bad byte is still found.
      ++i;
    }
  }
  return out;
}

// Each branch writes its field only once the value has passed, so a refused value leaves settings
// as it was. Keys must match in case; words such as "on" or "fast" need not.
bool ApplyValue(Settings& settings, const std::string& key, const std::string& value,
                std::string* pError) {
  if (key == "backend") {
    if (strcasecmp(value.c_str(), kDeviceBackendName) == 0) {
      settings.backend = Backend::kDevice;
    } else if (strcasecmp(value.c_str(), "file") == 0) {
      settings.backend = Backend::kFile;
    } else {
      *pError = "unknown backend \"" + Printable(value) + "\" (" + kDeviceBackendName + " or file)";
      return false;
    }
  } else if (key == "option") {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 3) {
      *pError = "option \"" + Printable(value) + "\" is not 1, 2 or 3";
      return false;
    }
    settings.nOption = static_cast<int32_t>(n);
  } else if (key == "sink") {
    settings.sink = value;
  } else if (key == "source") {
    settings.source = value;
  } else if (key == "file") {
    // Kept as given. The POSIX file reader puts its folder before a relative path afterwards; a
    // path from a variable or an override gets no such prefix.
    settings.file = value;
  } else if (key == "app") {
    settings.app = value;
  } else if (key == "echo_cancel") {
    if (strcasecmp(value.c_str(), "on") == 0) {
      settings.bEchoCancel = true;
    } else if (strcasecmp(value.c_str(), "off") == 0) {
      settings.bEchoCancel = false;
    } else {
      *pError = "echo_cancel \"" + Printable(value) + "\" is not on or off";
      return false;
    }
  } else if (key == "drift_correction") {
    if (strcasecmp(value.c_str(), "on") == 0) {
      settings.bDriftCorrection = true;
    } else if (strcasecmp(value.c_str(), "off") == 0) {
      settings.bDriftCorrection = false;
    } else {
      *pError = "drift_correction \"" + value + "\" is not on or off";
      return false;
    }
  } else if (key == "pace") {
    // The last condition relies on its order: strtod sets end before end[0] is read, and end[1] is
    // read only after an x. "20x" gives 20.0; "20" and "0.5x" are refused.
    char* end = nullptr;
    double factor = 0;
    if (strcasecmp(value.c_str(), "realtime") == 0) {
      settings.fPace = 1.0;
    } else if (strcasecmp(value.c_str(), "fast") == 0) {
      settings.fPace = 0.0;
    } else if (!value.empty() && (factor = std::strtod(value.c_str(), &end)) >= 1.0 &&
               factor <= 1000.0 && (end[0] == 'x' || end[0] == 'X') && end[1] == '\0') {
      settings.fPace = factor;
    } else {
      *pError =
          "unknown pace \"" + Printable(value) + "\" (realtime, fast, or a speed such as 20x)";
      return false;
    }
  } else if (key == "timeout") {
    if (!ReadSeconds(value, kMinTimeout, kMaxTimeout, &settings.fTimeout)) {
      *pError = "timeout \"" + Printable(value) + "\" is not a number of seconds from 0.1 to 3600";
      return false;
    }
  } else if (key == "reconnect") {
    if (!ReadSeconds(value, 0.0, 86400.0, &settings.fReconnect)) {
      *pError = "reconnect \"" + Printable(value) + "\" is not a number of seconds from 0 to 86400";
      return false;
    }
  } else if (key == "loopback") {
    if (strcasecmp(value.c_str(), "yes") == 0) {
      settings.bLoopback = true;
    } else if (strcasecmp(value.c_str(), "no") == 0) {
      settings.bLoopback = false;
    } else {
      *pError = "loopback \"" + Printable(value) + "\" is not yes or no";
      return false;
    }
  } else {
    *pError = "unknown key \"" + Printable(key) + "\"";
    // SetOverride tells this case by the words "unknown key" at the start of the text, so the two
    // change together.
    return false;
  }
  return true;
}

// Stops at the first refused variable and leaves the earlier ones applied, so settings is of no
// use to the caller after false.
bool ApplyEnvironment(Settings& settings, EnvLookup env) {
  for (const Key& key : kKeys) {
    const std::optional<std::string> value = env(key.szVariable);
    // A variable that is set but empty still counts: it clears sink, but is refused for option.
    if (!value) continue;
    std::string error;
    if (!ApplyValue(settings, key.szName, *value, &error)) {
      Report("%s: %s", key.szVariable, error.c_str());
      return false;
    }
  }
  ApplyOverrides(settings);
  return CheckSettings(settings);
}

// Rules that join several values are not checked here: echo_cancel = on is accepted beside option
// 1 and refused later by CheckSettings.
bool SetOverride(const std::string& key, const std::optional<std::string>& value,
                 std::string* pError) {
  // The value is checked on a copy of the defaults, as a line of the file would be.
  Settings check;
  // Removing "option" tries an empty value, which is refused, yet the removal goes on. *pError
  // then holds text although the result is true.
  if (!ApplyValue(check, key, value.value_or(std::string()), pError)) {
    // A key that is known may be removed whatever its value would have to be.
    if (value || pError->rfind("unknown key", 0) == 0) return false;
  }
  const std::lock_guard<std::mutex> lock(g_overrideMutex);
  std::erase_if(g_overrides, [&](const auto& entry) { return entry.first == key; });
  if (value) g_overrides.emplace_back(key, *value);
  return true;
}

void ApplyOverrides(Settings& settings) {
  const std::lock_guard<std::mutex> lock(g_overrideMutex);
  // Each key has a field of its own, so the order of the entries does not change the result.
  for (const auto& [key, value] : g_overrides) {
    std::string error;
    ApplyValue(settings, key, value, &error);  // checked when it was set
  }
}

bool CheckSettings(const Settings& settings) {
  // The echo canceller needs the system sound as its reference beside the microphone.
  if (settings.bEchoCancel && settings.backend == Backend::kDevice && settings.nOption != 3) {
    Report(
        "echo_cancel = on needs option 3 (system sound and microphone), not "
        "option %d",
        settings.nOption);
    return false;
  }
  return InputIsReadable(settings);
}

std::optional<Settings> SettingsFromEnvironment(EnvLookup env) {
  Settings settings;
  if (!ApplyEnvironment(settings, env)) return std::nullopt;
  return settings;
}

bool IsUrl(const std::string& input) {
  const size_t nScheme = input.find("://");
  if (nScheme == std::string::npos || nScheme == 0) return false;
  for (size_t i = 0; i < nScheme; ++i) {
    const char c = input[i];
    const bool bLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!bLetter && (i == 0 || ((c < '0' || c > '9') && c != '+' && c != '-' && c != '.'))) {
      return false;
    }
  }
  return true;
}

std::string WideToUtf8(const wchar_t* szWide) {
  std::string out;
  for (const wchar_t* p = szWide; *p != L'\0'; ++p) {
    auto code = static_cast<uint32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      // A UTF-16 surrogate pair.
      if (code >= 0xD800 && code < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Reading p[1] stays in bounds,
        // as the terminator at least follows.
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
        ++p;
      }
    }
    // Half a pair on its own has no UTF-8 form, so U+FFFD stands in and the output stays valid.
    if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) code = 0xFFFD;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // 0x20AC becomes E2 82 AC: the top four bits, then six, then six.
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace pelmora
