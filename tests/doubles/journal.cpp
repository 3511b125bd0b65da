/*
 * Collects trace lines and library calls from any thread into one list under one mutex, so their
 * relative order is kept. The readers filter a copy of it.
 */
#include "doubles/journal.h"

#include <mutex>

#include "system/platform.h"

namespace doubles {
namespace {

std::mutex g_mutex;
std::vector<JournalEntry> g_entries;

void OnTraceLine(const char* szLine) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.push_back({false, szLine});
}

}  // namespace

void JournalReset() {
  // Installed before the clearing, so a line traced in between is dropped with the old entries.
  // The lock is taken only afterwards, as the sink itself needs it.
  corvexa::platform::SetDebugOutputSinkForTesting(&OnTraceLine);
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.clear();
}

void JournalCall(std::string text) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.push_back({true, std::move(text)});
}

std::vector<JournalEntry> Journal() {
  // Held just for the copy, so recording can go on while a reader walks its result.
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_entries;
}

std::vector<std::string> Traces() {
  std::vector<std::string> lines;
  for (const JournalEntry& entry : Journal()) {
    if (!entry.bCall) lines.push_back(entry.text);
  }
  return lines;
}

std::vector<std::string> Calls() {
  std::vector<std::string> calls;
  for (const JournalEntry& entry : Journal()) {
    if (entry.bCall) calls.push_back(entry.text);
  }
  return calls;
}

std::vector<std::string> Everything() {
  std::vector<std::string> all;
  for (const JournalEntry& entry : Journal()) {
    all.push_back(entry.bCall ? "call: " + entry.text : entry.text);
  }
  return all;
}

}  // namespace doubles
