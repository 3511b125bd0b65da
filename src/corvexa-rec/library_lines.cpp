#include "library_lines.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
// A line of this program's own that marks a place in the diverted stream: once the diversion
// has come to it, every line written before it has been handed over.
constexpr char kMark[] =
    "\x1f"
    "corvexa-rec: handed over"
    "\x1f";
std::condition_variable g_marked;
unsigned g_nMarksSent = 0;  // under g_mutex
unsigned g_nMarksSeen = 0;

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
      if (pBytes[i] == '\n' && g_partLine == kMark) {
        g_partLine.clear();
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_nMarksSeen;
        g_marked.notify_all();
      } else if (pBytes[i] == '\n') {
        HandOver(g_partLine);
        g_partLine.clear();
      } else if (pBytes[i] != '\r') {
        g_partLine += pBytes[i];
      }
    }
  });
}

// Every line written so far has been handed over when it returns, and the libraries' lines go on
// through the diversion without a moment on standard error itself. False when the diversion did
// not come to the mark in time.
bool HandOverSoFar() {
  std::fflush(stderr);
  unsigned nMark = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    nMark = ++g_nMarksSent;
  }
  // Written unlocked: the diversion takes the lock for each line it hands over.
  const std::string mark = std::string(kMark) + "\n";
  if (!WriteDescriptor(2, mark.data(), mark.size())) return false;
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_marked.wait_for(lock, std::chrono::seconds(5),
                           [nMark] { return g_nMarksSeen >= nMark; });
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
  bool bDiverted = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    bDiverted = static_cast<bool>(g_onLine);
  }
  // Lines that still come go on where they go now: a diversion that goes on is not ended (the
  // lines of another thread meanwhile would reach standard error as they are).
  if (!bDiverted || !HandOverSoFar()) Finish();
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bHolding = false;
    held.swap(g_held);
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
