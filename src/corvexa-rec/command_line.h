// The command line and the settings file: every option, the rules between them, and the help,
// manual page and completions written from the same list.
#ifndef CORVEXA_REC_COMMAND_LINE_H
#define CORVEXA_REC_COMMAND_LINE_H

#include <optional>

#include "options.h"

namespace corvexa_rec {

// Parses the command line over the user's settings file into *pOptions, and checks the options
// against each other and the files they name. An exit code when the program ends here (help,
// version, the pages, or a mistake already reported).
std::optional<int> ParseCommandLine(int argc, char** argv, Options* pOptions);

}  // namespace corvexa_rec

#endif
