// One ordered record of what a test's recorder did: its trace lines and its calls into the
// outside libraries, as they happened.
#ifndef CORVEXA_TESTS_DOUBLES_JOURNAL_H
#define CORVEXA_TESTS_DOUBLES_JOURNAL_H

#include <string>
#include <vector>

namespace doubles {

struct JournalEntry {
  bool bCall;        // a call into an outside library; otherwise a trace line
  std::string text;  // the call's name and arguments, or the line
};

// Clears the journal and routes every trace line into it.
void JournalReset();
void JournalCall(std::string text);
std::vector<JournalEntry> Journal();
std::vector<std::string> Traces();
std::vector<std::string> Calls();
// Every entry, calls written as "call: <text>".
std::vector<std::string> Everything();

}  // namespace doubles

#endif
