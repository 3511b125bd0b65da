#include "naming.h"

#include <cctype>
#include <ctime>

#include "console.h"

namespace corvexa_rec {
namespace {

// The escaped form of text for strftime.
std::string EscapePercent(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

}  // namespace

std::string RollOverPath(const std::string& pattern, const std::string& current, int nFile,
                         long long tNow) {
  std::string withNumber;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "{n}") == 0) {
      withNumber += std::to_string(nFile);
      i += 2;
    } else {
      withNumber += pattern[i];
    }
  }
  std::string path = LocalTimeText(withNumber, tNow);
  if (path.empty()) return {};
  if (path.find('/') == std::string::npos) {
    const size_t slash = current.rfind('/');
    if (slash != std::string::npos) path = current.substr(0, slash + 1) + path;
  }
  if (path.size() >= 260) return {};
  return path;
}

std::string LocalTimeText(const std::string& format, long long tNow) {
  const auto time = static_cast<std::time_t>(tNow);
  const std::tm local = LocalTime(time);
  char formatted[260];
  const size_t nLength = std::strftime(formatted, sizeof(formatted), format.c_str(), &local);
  return std::string(formatted, nLength);
}

std::string DefaultRollOverPattern(const std::string& output) {
  const size_t slash = output.rfind('/');
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const bool bExtension = dot != std::string::npos && dot > 0;
  const std::string stem = bExtension ? name.substr(0, dot) : name;
  const std::string extension = bExtension ? name.substr(dot) : std::string();
  return EscapePercent(stem) + "-{n}" + EscapePercent(extension);
}

std::optional<RollOverName> NextFreeRollOverName(const std::string& pattern,
                                                 const std::string& current, int nFile,
                                                 long long tNow) {
  for (int nNext = nFile + 1; nNext < nFile + 10000; ++nNext) {
    std::string path = RollOverPath(pattern, current, nNext, tNow);
    if (path.empty()) return std::nullopt;
    if (!NameTaken(path)) return RollOverName{std::move(path), nNext};
  }
  return std::nullopt;
}

std::string RefuseOutput(const std::string& output, const std::vector<std::string>& inputs,
                         bool bOverwrite) {
  bool bExists = false, bRegular = false;
  if (std::string fault = Probe(output, &bExists, &bRegular); !bExists) return fault;
  for (const std::string& input : inputs) {
    if (!input.empty() && SameFile(input, output)) {
      return output + " is the input " + input + "; recording into it would destroy it";
    }
  }
  if (!bRegular) return output + " exists and is not a regular file";
  if (!bOverwrite) return output + " exists; -y replaces it";
  return {};
}

std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

}  // namespace corvexa_rec
