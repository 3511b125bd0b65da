#include "library_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "console.h"
#include "diversion.h"

namespace corvexa_rec {
namespace {

std::mutex g_mutex;  // one line at a time; guards what the handlers share
std::function<void(const std::string&)> g_onLine;
bool g_bHolding = false;
std::vector<std::string> g_held;
std::string g_partLine;  // not ended yet; on the diversion's thread
Diversion g_diversion;

void HandOver(const std::string& line) {
  if (line.empty()) return;
  std::function<void(const std::string&)> onLine;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_bHolding) {
      g_held.push_back(line);
      return;
    }
    onLine = g_onLine;
  }
  if (onLine) {
    onLine(line);
  } else {
    WriteErrorLine(line);
  }
}

void Divert() {
  if (g_diversion.Original() >= 0) return;
  std::fflush(stderr);
  g_diversion.Start(2, [](const char* pBytes, size_t nSize) {
    for (size_t i = 0; i < nSize; ++i) {
      if (pBytes[i] == '\n') {
        HandOver(g_partLine);
        g_partLine.clear();
      } else if (pBytes[i] != '\r') {
        g_partLine += pBytes[i];
      }
    }
  });
}

// Every line written so far has been handed over when it returns.
void Finish() {
  std::fflush(stderr);
  g_diversion.Finish();
  HandOver(g_partLine);
  g_partLine.clear();
}

}  // namespace

void DivertLibraryLines(std::function<void(const std::string& line)> onLine) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_onLine = std::move(onLine);
  }
  Divert();
}

void EndLibraryLines() {
  Finish();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_onLine = nullptr;
}

void HoldLibraryLines() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bHolding = true;
  }
  Divert();
}

std::vector<std::string> ReleaseLibraryLines() {
  Finish();
  std::vector<std::string> held;
  bool bDiverted = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bHolding = false;
    held.swap(g_held);
    bDiverted = static_cast<bool>(g_onLine);
  }
  if (bDiverted) Divert();
  return held;
}

void PassOnLibraryLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) HandOver(line);
}

std::string ReasonOf(const std::vector<std::string>& lines) {
  std::vector<std::string> causes;
  for (std::string line : lines) {
    for (const char* szLibrary : {"pelmora: ", "tessaline: ", "corvexa: "}) {
      if (line.rfind(szLibrary, 0) == 0) line.erase(0, std::strlen(szLibrary));
    }
    if (std::find(causes.begin(), causes.end(), line) == causes.end()) causes.push_back(line);
  }
  std::string reason;
  for (const std::string& cause : causes) reason += (reason.empty() ? "" : "; ") + cause;
  return reason;
}

void WriteErrorLine(const std::string& line) {
  static std::mutex writeMutex;
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(writeMutex);
  const int nFd = g_diversion.Original();
  if (nFd >= 0) {
    WriteDescriptor(nFd, text.data(), text.size());
  } else {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace corvexa_rec
