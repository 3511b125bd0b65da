#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace corvexa_rec {
namespace {

// The number at the start of text and the unit after it.
bool SplitNumber(const std::string& text, double* pValue, std::string* pUnit) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno != 0 || !std::isfinite(value) || value < 0) return false;
  *pValue = value;
  *pUnit = end;
  return true;
}

}  // namespace

std::optional<int64_t> ParseDurationMs(const std::string& text) {
  double value = 0;
  std::string unit;
  if (!SplitNumber(text, &value, &unit)) return std::nullopt;
  double factor = 0;
  if (unit == "ms") {
    factor = 1;
  } else if (unit.empty() || unit == "s") {
    factor = 1000;
  } else if (unit == "m" || unit == "min") {
    factor = 60'000;
  } else if (unit == "h") {
    factor = 3'600'000;
  } else {
    return std::nullopt;
  }
  const double ms = value * factor;
  if (ms > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(std::llround(ms));
}

std::optional<int64_t> ParseBytes(const std::string& text) {
  double value = 0;
  std::string unit;
  if (!SplitNumber(text, &value, &unit)) return std::nullopt;
  double factor = 0;
  if (unit.empty()) {
    factor = 1;
  } else if (unit == "k" || unit == "K") {
    factor = 1024;
  } else if (unit == "M") {
    factor = 1024.0 * 1024;
  } else if (unit == "G") {
    factor = 1024.0 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  const double bytes = value * factor;
  if (bytes > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(std::llround(bytes));
}

std::optional<int32_t> ParseBitrate(const std::string& text) {
  double value = 0;
  std::string unit;
  if (!SplitNumber(text, &value, &unit)) return std::nullopt;
  if (unit == "k") {
    value *= 1000;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  if (value > 2.0e9) return std::nullopt;
  return static_cast<int32_t>(std::llround(value));
}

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
  const auto time = static_cast<std::time_t>(tNow);
  std::tm local{};
  localtime_r(&time, &local);
  char formatted[260];
  const size_t nLength = std::strftime(formatted, sizeof(formatted), withNumber.c_str(), &local);
  if (nLength == 0) return {};
  std::string path(formatted, nLength);
  if (path.find('/') == std::string::npos) {
    const size_t slash = current.rfind('/');
    if (slash != std::string::npos) path = current.substr(0, slash + 1) + path;
  }
  if (path.size() >= 260) return {};
  return path;
}

}  // namespace corvexa_rec
