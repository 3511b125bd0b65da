// What the sound server has: its devices and what plays on it, in the form the options take.
#ifndef CORVEXA_REC_LISTS_H
#define CORVEXA_REC_LISTS_H

#include <string>
#include <utility>

namespace corvexa_rec {

// --list-devices and --list-apps on standard output; the exit code.
int ListDevices();
int ListApps();

// The server's default sink and source by name, for the start line; empty when not listed.
std::pair<std::string, std::string> DefaultDevices();

// How many streams of the application --app names play now (its name or binary); -1 when the
// server cannot be asked.
int CountPlaying(const std::string& app);

}  // namespace corvexa_rec

#endif
