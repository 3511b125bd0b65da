// The settings file on POSIX, read with inih: every line is checked, and a fault names its line.
#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "settings.h"

namespace pelmora {
namespace {

struct ParseState {
  Settings settings;
  std::string folder;  // of the settings file, with a trailing slash, or empty
  std::string error;   // the first fault of a value
  int nErrorLine = 0;  // and its line
  int nLine = 0;       // lines read so far: the line of the value being handled
  FILE* pFile = nullptr;
};

// Reads a line for the parser, counting lines so that a fault of a value knows its line.
char* ReadLine(char* szLine, int nSize, void* pUser) {
  auto& state = *static_cast<ParseState*>(pUser);
  char* szRead = std::fgets(szLine, nSize, state.pFile);
  if (szRead != nullptr) ++state.nLine;
  return szRead;
}

int OnValue(void* pUser, const char* szSection, const char* szName, const char* szValue) {
  auto& state = *static_cast<ParseState*>(pUser);
  if (!state.error.empty()) return 1;
  std::string error;
  if (std::strcmp(szSection, "capture") != 0) {
    error = std::string("key \"") + szName + "\" outside the section [capture]";
  } else if (ApplyValue(state.settings, szName, szValue ? szValue : "", &error)) {
    if (std::strcmp(szName, "file") == 0 && !state.settings.file.empty() &&
        state.settings.file[0] != '/') {
      state.settings.file = state.folder + state.settings.file;
    }
    return 1;
  }
  state.error = error;
  state.nErrorLine = state.nLine;
  return 0;
}

}  // namespace

std::optional<Settings> ReadSettings(const std::string& path, EnvLookup env) {
  ParseState state;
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
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) state.folder = path.substr(0, slash + 1);
    state.pFile = file;
    const int result = ini_parse_stream(&ReadLine, &state, &OnValue, &state);
    std::fclose(file);
    // The parser answers the line of the first fault, of a value or of the syntax.
    if (!state.error.empty() && (result == state.nErrorLine || result <= 0)) {
      std::fprintf(stderr, "pelmora: %s line %d: %s\n", path.c_str(), state.nErrorLine,
                   state.error.c_str());
      return std::nullopt;
    }
    if (result != 0) {
      if (result > 0) {
        std::fprintf(stderr, "pelmora: %s line %d: not a key = value line or a [section]\n",
                     path.c_str(), result);
      } else {
        std::fprintf(stderr, "pelmora: cannot parse the settings file %s\n", path.c_str());
      }
      return std::nullopt;
    }
  }
  if (!ApplyEnvironment(state.settings, env)) return std::nullopt;
  return state.settings;
}

}  // namespace pelmora
