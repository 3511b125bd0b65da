// The command line and the settings file: every option, the rules between them, and the help,
// manual page and completions written from the same list.
#ifndef CORVEXA_REC_COMMAND_LINE_H
#define CORVEXA_REC_COMMAND_LINE_H

#include <cstddef>
#include <optional>
#include <string>

#include "options.h"

namespace corvexa_rec {

// Parses the command line over the user's settings file into *pOptions, and checks the options
// against each other and the files they name. An exit code when the program ends here (help,
// version, the pages, or a mistake already reported).
std::optional<int> ParseCommandLine(int argc, char** argv, Options* pOptions);
// Its two halves: the options from the command line and the settings file, checked against
// each other; then the files they name (the inputs decode, the output may be written).
std::optional<int> ParseArguments(int argc, char** argv, Options* pOptions);
std::optional<int> CheckFiles(Options* pOptions);

// Text wrapped at spaces to nWidth columns; a line goes on under the column where its text
// began (after its first gap of two spaces, or its indentation).
std::string WrapText(const std::string& text, size_t nWidth);

}  // namespace corvexa_rec

#endif
