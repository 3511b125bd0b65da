// What the libraries write to standard error, taken through a pipe while the program needs it
// otherwise: as JSON objects (--status json), or held back during the start so that a failure
// is told once, in the program's words.
#ifndef CORVEXA_REC_LIBRARY_LINES_H
#define CORVEXA_REC_LIBRARY_LINES_H

#include <functional>
#include <string>
#include <vector>

namespace corvexa_rec {

// From here on each line the libraries write goes to onLine (on a thread of its own) instead of
// standard error, until EndLibraryLines.
void DivertLibraryLines(std::function<void(const std::string& line)> onLine);
// Gives standard error back once every line written before has been handed over.
void EndLibraryLines();

// Keeps the libraries' lines from here on, until ReleaseLibraryLines returns them (every line
// written before it) and lets them go where they went before.
void HoldLibraryLines();
std::vector<std::string> ReleaseLibraryLines();
// Lets lines go where the libraries' lines go now.
void PassOnLibraryLines(const std::vector<std::string>& lines);
// The libraries' reasons as one text for the user: without the libraries' names in front,
// each cause once, in order, joined by "; ".
std::string ReasonOf(const std::vector<std::string>& lines);

// A line of the program's own on standard error, beside the libraries' diverted ones.
void WriteErrorLine(const std::string& line);

}  // namespace corvexa_rec

#endif
