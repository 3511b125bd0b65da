// The manual page and the shell completions, written from the parser's own list of options so
// that they say what --help says.
#ifndef CORVEXA_REC_HELP_PAGES_H
#define CORVEXA_REC_HELP_PAGES_H

#include <CLI/CLI.hpp>
#include <string>

namespace corvexa_rec {

struct PageText {
  std::string version;    // e.g. "0.1.0"
  std::string exitCodes;  // the exit status table of --help
  std::string files;      // what the FILES section says
};

// A roff manual page (section 1) of every visible option.
std::string ManPage(const CLI::App& app, const PageText& text);
// A bash completion script: every visible option, files for FILE arguments, the words of an
// option with a fixed set of values, and the device names that --list-devices gives.
std::string BashCompletion(const CLI::App& app);
// A zsh completion function (#compdef) with the same knowledge.
std::string ZshCompletion(const CLI::App& app);

}  // namespace corvexa_rec

#endif
