// The settings file on POSIX: [sections], "key = value" lines and comments, every line checked,
// and a fault named at its line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "report.h"
#include "settings.h"

namespace pelmora {
namespace {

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
// than kMaxLine is cut there, and *pTooLong says so. A NUL byte is kept, so that the line can be
// refused instead of cut short.
bool ReadLine(FILE* file, std::string& line, bool* pTooLong) {
  line.clear();
  *pTooLong = false;
  int c = 0;
  while ((c = std::getc(file)) != EOF) {
    if (c == '\n') return true;
    line += static_cast<char>(c);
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
    if (line.find('\0') != std::string::npos) {
      *pError = "a NUL byte in the line";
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
      *pError = "key \"" + Printable(key) + "\" outside the section [capture]";
      return false;
    }
    if (!ApplyValue(settings, key, std::string(value), pError)) return false;
    if (key == "file" && !settings.file.empty() && settings.file[0] != '/' &&
        !IsUrl(settings.file)) {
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

std::string InterfaceTextToUtf8(const char* szText) {
  return szText;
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
  Report("file %s is %s: the file backend reads a regular file", settings.file.c_str(), szKind);
  return false;
}

std::optional<Settings> ReadSettings(const std::string& path, EnvLookup env) {
  Settings settings;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      Report("cannot read the settings file %s: %s", path.c_str(), std::strerror(errno));
      return std::nullopt;
    }
  } else {
    if (!S_ISREG(info.st_mode)) {
      Report("the settings file %s is not a regular file", path.c_str());
      return std::nullopt;
    }
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      Report("cannot read the settings file %s: %s", path.c_str(), std::strerror(errno));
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
      Report("%s line %d: %s", path.c_str(), nErrorLine, error.c_str());
      return std::nullopt;
    }
    if (bReadError) {
      Report("cannot read the settings file %s", path.c_str());
      return std::nullopt;
    }
  }
  if (!ApplyEnvironment(settings, env)) return std::nullopt;
  return settings;
}

}  // namespace pelmora
