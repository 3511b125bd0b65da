#include "settings.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pelmora {
namespace {

struct Key {
  const char* szName;      // in the settings file
  const char* szVariable;  // in the environment
};
constexpr Key kKeys[] = {
    {"backend", "PELMORA_BACKEND"}, {"option", "PELMORA_OPTION"},
    {"sink", "PELMORA_SINK"},       {"source", "PELMORA_SOURCE"},
    {"file", "PELMORA_FILE"},       {"pace", "PELMORA_PACE"},
    {"app", "PELMORA_APP"},         {"echo_cancel", "PELMORA_ECHO_CANCEL"},
};

// Stores one value; on a value that is not allowed, writes why into *pError.
bool ApplyValue(Settings& settings, const std::string& key, const std::string& value,
                std::string* pError) {
  if (key == "backend") {
    if (strcasecmp(value.c_str(), "pulse") == 0) {
      settings.backend = Backend::kPulse;
    } else if (strcasecmp(value.c_str(), "file") == 0) {
      settings.backend = Backend::kFile;
    } else {
      *pError = "unknown backend \"" + value + "\" (pulse or file)";
      return false;
    }
  } else if (key == "option") {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 3) {
      *pError = "option \"" + value + "\" is not 1, 2 or 3";
      return false;
    }
    settings.nOption = static_cast<int32_t>(n);
  } else if (key == "sink") {
    settings.sink = value;
  } else if (key == "source") {
    settings.source = value;
  } else if (key == "file") {
    settings.file = value;
  } else if (key == "app") {
    settings.app = value;
  } else if (key == "echo_cancel") {
    if (strcasecmp(value.c_str(), "on") == 0) {
      settings.bEchoCancel = true;
    } else if (strcasecmp(value.c_str(), "off") == 0) {
      settings.bEchoCancel = false;
    } else {
      *pError = "echo_cancel \"" + value + "\" is not on or off";
      return false;
    }
  } else if (key == "pace") {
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
      *pError = "unknown pace \"" + value + "\" (realtime, fast, or a speed such as 20x)";
      return false;
    }
  } else {
    *pError = "unknown key \"" + key + "\"";
    return false;
  }
  return true;
}

// The file backend opens its input when the capture begins: a FIFO would hold that start until a
// writer came, and a device or a folder is no recording, so only a regular file passes here. A
// name that is no path on this system is left to FFmpeg, which reads some such names itself and
// says why when it cannot.
bool InputIsReadable(const Settings& settings) {
  struct stat info {};
  if (settings.backend != Backend::kFile || settings.file.empty() ||
      ::stat(settings.file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
    return true;
  }
  const char* szKind = "not a regular file";
  if (S_ISFIFO(info.st_mode)) {
    szKind = "a FIFO";
  } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    szKind = "a device";
  } else if (S_ISDIR(info.st_mode)) {
    szKind = "a folder";
  }
  std::fprintf(stderr, "pelmora: file %s is %s: the file backend reads a regular file\n",
               settings.file.c_str(), szKind);
  return false;
}

bool ApplyEnvironment(Settings& settings, EnvLookup env) {
  for (const Key& key : kKeys) {
    const std::optional<std::string> value = env(key.szVariable);
    if (!value) continue;
    std::string error;
    if (!ApplyValue(settings, key.szName, *value, &error)) {
      std::fprintf(stderr, "pelmora: %s: %s\n", key.szVariable, error.c_str());
      return false;
    }
  }
  // The echo canceller needs the system sound as its reference beside the microphone.
  if (settings.bEchoCancel && settings.backend == Backend::kPulse && settings.nOption != 3) {
    std::fprintf(stderr,
                 "pelmora: echo_cancel = on needs option 3 (system sound and microphone), not "
                 "option %d\n",
                 settings.nOption);
    return false;
  }
  return InputIsReadable(settings);
}

// A line may hold any path a system takes (4095 bytes on Linux) after its key; a longer one is
// no setting, and reading stops there rather than holding whatever the file is.
constexpr size_t kMaxLine = 8192;

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Where a key ends (at '=' or ':') or a comment begins (';' after a blank), or npos.
size_t FindSeparatorOrComment(std::string_view text, bool bSeparator) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (bSeparator && (text[i] == '=' || text[i] == ':')) return i;
    if (text[i] == ';' && i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) return i;
  }
  return std::string_view::npos;
}

// Reads one line, without its line end, into line; false at the end of the file. A line longer
// than kMaxLine is cut there, and *pTooLong says so.
bool ReadLine(FILE* file, std::string& line, bool* pTooLong) {
  line.clear();
  *pTooLong = false;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, file) != nullptr) {
    line += chunk;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      return true;
    }
    if (line.size() > kMaxLine) {
      *pTooLong = true;
      return true;
    }
  }
  return !line.empty();
}

// Reads the settings file: [sections], "key = value" (or "key: value") lines, comment lines that
// start with ';' or '#', and comments after a value that start with a blank and ';'. A line is
// read whole, up to kMaxLine, so a fault is told at its own line. On a fault, *pError and
// *pErrorLine say what and where.
bool ParseFile(FILE* file, const std::string& folder, Settings& settings, std::string* pError,
               int* pErrorLine) {
  std::string line;
  std::string section;
  bool bTooLong = false;
  for (int nLine = 1; ReadLine(file, line, &bTooLong); ++nLine) {
    *pErrorLine = nLine;
    if (bTooLong) {
      *pError = "longer than " + std::to_string(kMaxLine) + " characters";
      return false;
    }
    std::string_view text = line;
    if (nLine == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    text = Trim(text);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text[0] == '[') {
      const size_t close = text.find(']');
      if (close == std::string_view::npos) {
        *pError = "not a key = value line or a [section]";
        return false;
      }
      section = Trim(text.substr(1, close - 1));
      continue;
    }
    const size_t separator = FindSeparatorOrComment(text, true);
    if (separator == std::string_view::npos || text[separator] == ';') {
      *pError = "not a key = value line or a [section]";
      return false;
    }
    const std::string key(Trim(text.substr(0, separator)));
    std::string_view value = text.substr(separator + 1);
    value = Trim(value.substr(0, FindSeparatorOrComment(value, false)));
    if (section != "capture") {
      *pError = "key \"" + key + "\" outside the section [capture]";
      return false;
    }
    if (!ApplyValue(settings, key, std::string(value), pError)) return false;
    if (key == "file" && !settings.file.empty() && settings.file[0] != '/') {
      settings.file = folder + settings.file;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const char* szName) {
  const char* szValue = std::getenv(szName);
  if (szValue == nullptr) return std::nullopt;
  return std::string(szValue);
}

std::optional<Settings> SettingsFromEnvironment(EnvLookup env) {
  Settings settings;
  if (!ApplyEnvironment(settings, env)) return std::nullopt;
  return settings;
}

std::optional<Settings> ReadSettings(const std::string& path, EnvLookup env) {
  Settings settings;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      std::fprintf(stderr, "pelmora: cannot read the settings file %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
  } else {
    if (!S_ISREG(info.st_mode)) {
      std::fprintf(stderr, "pelmora: the settings file %s is not a regular file\n", path.c_str());
      return std::nullopt;
    }
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      std::fprintf(stderr, "pelmora: cannot read the settings file %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return std::nullopt;
    }
    std::string folder;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) folder = path.substr(0, slash + 1);
    std::string error;
    int nErrorLine = 0;
    const bool bParsed = ParseFile(file, folder, settings, &error, &nErrorLine);
    const bool bReadError = std::ferror(file) != 0;
    std::fclose(file);
    if (!bParsed) {
      std::fprintf(stderr, "pelmora: %s line %d: %s\n", path.c_str(), nErrorLine, error.c_str());
      return std::nullopt;
    }
    if (bReadError) {
      std::fprintf(stderr, "pelmora: cannot read the settings file %s\n", path.c_str());
      return std::nullopt;
    }
  }
  if (!ApplyEnvironment(settings, env)) return std::nullopt;
  return settings;
}

std::string WideToUtf8(const wchar_t* szWide) {
  std::string out;
  for (const wchar_t* p = szWide; *p != L'\0'; ++p) {
    auto code = static_cast<uint32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      // A UTF-16 surrogate pair.
      if (code >= 0xD800 && code < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
        ++p;
      }
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) code = 0xFFFD;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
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
