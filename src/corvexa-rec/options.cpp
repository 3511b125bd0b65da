/*
 * Reads durations, sizes and bit rates from option text, and converts values between the user's
 * units and the engine's. The parsers share one path: SplitNumber separates number and unit, the
 * unit selects a factor, and the product is checked against a limit before it is rounded to an
 * integer. An empty optional means the text was refused. CodecOf settles which codec a set of
 * options leads to.
 */
#include "options.h"

#include "naming.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvexa_rec {
namespace {

// The number at the start of text and the unit after it.
bool SplitNumber(const std::string& text, double* pValue, std::string* pUnit) {
  // The unit is whatever follows the number, spaces included: "1.5h" gives 1.5 and "h", but "10 s"
  // gives " s", which the callers refuse.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno != 0 || !std::isfinite(value) || value < 0) return false;
  *pValue = value;
  *pUnit = end;
  return true;
}

// A clock time m:ss or h:mm:ss; the fields after the first stay below 60.
std::optional<int64_t> ParseClockMs(const std::string& text) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (size_t colon; (colon = text.find(':', begin)) != std::string::npos; begin = colon + 1) {
    fields.push_back(text.substr(begin, colon - begin));
  }
  fields.push_back(text.substr(begin));
  if (fields.size() > 3) return std::nullopt;
  double ms = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    const bool bLast = i + 1 == fields.size();
    // Keeps out signs, exponents and blanks, which strtod would accept. Only the last field may
    // have a fraction; a second point in it is left over as a unit and refused below.
    if (field.empty() ||
        field.find_first_not_of(bLast ? "0123456789." : "0123456789") != std::string::npos) {
      return std::nullopt;
    }
    double value = 0;
    std::string unit;
    if (!SplitNumber(field, &value, &unit) || !unit.empty()) return std::nullopt;
    // The first field has no such limit, so 90:00 is 90 minutes.
    if (i > 0 && value >= 60) return std::nullopt;
    // Each step moves the earlier fields up by 60: 1:02:03.5 goes 1000, 62000, 3723500 ms.
    ms = ms * 60 + value * 1000;
  }
  // Below 2^53, so the double still holds whole milliseconds exactly and the conversion to int64_t
  // cannot overflow.
  if (ms > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(std::llround(ms));
}

// Full scale in the engine's level measure: 10 log10(32768^2 / 2).
const double kEngineFullScale = 20.0 * std::log10(32768.0) - 10.0 * std::log10(2.0);

}  // namespace

std::optional<int64_t> ParseDurationMs(const std::string& text) {
  // A colon alone selects the clock form, which takes no unit.
  if (text.find(':') != std::string::npos) return ParseClockMs(text);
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
    // Units are powers of 1024: 1.5M is 1572864 bytes. Only k may be in either case.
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
  // A bare number below 1000 is meant in kbit/s, as lame takes it: no codec encodes 128 bit/s.
  if (unit == "k" || (unit.empty() && value < 1000)) {
    // Both 128 and 128k become 128000, while a bare 1000 or more is already in bit/s.
    value *= 1000;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // Just under the largest int32_t, 2147483647, so the cast below cannot overflow.
  if (value > 2.0e9) return std::nullopt;
  return static_cast<int32_t>(std::llround(value));
}

double EngineSilenceLevel(double fDbfs) {
  // Full scale is about 87.3 in the engine's measure, so -60 dBFS becomes about 27.3.
  // SilenceLevelDbfs is the exact reverse and must use the same constant.
  return fDbfs + kEngineFullScale;
}

double SilenceLevelDbfs(double fEngineLevel) {
  return fEngineLevel - kEngineFullScale;
}

std::string ClockText(int64_t nMs) {
  char text[48];
  // Negative times show as zero. 3723500 ms prints 1:02:03.500.
  const long long n = nMs < 0 ? 0 : static_cast<long long>(nMs);
  std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld.%03lld", n / 3'600'000, n / 60'000 % 60,
                n / 1000 % 60, n % 1000);
  return text;
}

std::string CodecOf(const Options& options) {
  // A codec given by the user is returned as typed; otherwise the format, or failing that the
  // output's extension, supplies its default, the same precedence RefuseEncoding uses.
  if (!options.codec.empty()) return options.codec;
  return DefaultCodec(!options.format.empty() ? options.format : Extension(options.output));
}

}  // namespace corvexa_rec
