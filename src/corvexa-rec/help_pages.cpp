/*
 * Turns the options of a CLI11 parser into three strings that the caller gets back: a roff manual
 * page, a bash script and a zsh function. All three builders walk the same filtered option list
 * and spell the names the same way, so an option added to the parser appears in each of them. The
 * two completion builders also sort each option by the kind of value it takes and pick the shell
 * code for that kind. Inserted text goes through the escaping of its target language, roff or
 * shell, while the fixed fragments are already written in it. State is limited to constant tables.
 */
#include "help_pages.h"

#include <cctype>
#include <map>
#include <utility>
#include <vector>

namespace corvexa_rec {
namespace {

// The options shown by --help, in its order: hidden ones (an empty group) and the positional
// output are left out, the latter is named in the synopsis.
std::vector<const CLI::Option*> VisibleOptions(const CLI::App& app) {
  // The pointers belong to app, so the list is of use only while app lives.
  return app.get_options([](const CLI::Option* pOption) {
    return !pOption->get_group().empty() && !pOption->get_positional();
  });
}

// CLI11 keeps names without their dashes, so they are put back here, the short names ahead of the
// long ones.
std::vector<std::string> Names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// A minimum of zero expected values means the value may be left out; such an option counts as
// taking none, like a plain flag.
bool TakesValue(const CLI::Option& option) {
  return option.get_type_size_max() > 0 && option.get_expected_min() > 0;
}

// What a value may be: files, the sound server's sinks or sources, or a fixed set of words.
enum class ValueKind { kNone, kFile, kSink, kSource, kApp, kWords };

// The words are filled for kWords alone. kNone covers both an option without a value and one whose
// value is free text, so callers ask TakesValue to tell them apart.
struct ValueHint {
  ValueKind kind = ValueKind::kNone;
  std::vector<std::string> words;
};

// The words of an option with a fixed set of values: a list a|b|c or a range 0-9 in the
// option's value text, or, where the value text is a placeholder, the values the option knows.
ValueHint HintOf(const CLI::Option& option) {
  // Keyed by long name without dashes. This table is not read from the parser: a codec, pace or
  // format added there has to be added here too.
  static const std::map<std::string, std::vector<std::string>> kKnownWords = {
      {"codec", {"mp3", "aac", "opus", "vorbis", "flac", "pcm_s16le"}},
      {"pace", {"realtime", "fast"}},
      {"format", {"mp3", "m4a", "aac", "ogg", "opus", "flac", "wav"}},
  };
  ValueHint hint;
  if (!TakesValue(option)) return hint;
  const std::string& text = option.get_option_text();
  // An option with short names only gets an empty name and can then be matched by its value text
  // alone.
  const std::string name = option.get_lnames().empty() ? "" : option.get_lnames().front();
  // The first match decides: a value text of FILE outranks the name, and a name listed above
  // outranks the shape of the value text.
  if (text == "FILE") {
    hint.kind = ValueKind::kFile;
  } else if (name == "sink") {
    hint.kind = ValueKind::kSink;
  } else if (name == "mic") {
    hint.kind = ValueKind::kSource;
  } else if (name == "app") {
    hint.kind = ValueKind::kApp;
  } else if (const auto known = kKnownWords.find(name); known != kKnownWords.end()) {
    hint.kind = ValueKind::kWords;
    hint.words = known->second;
  } else if (text.find('|') != std::string::npos) {
    hint.kind = ValueKind::kWords;
    // For a|b|c the loop takes a (0 to 1) and b (2 to 3); no bar follows position 4, so the last
    // word, c, is added after the loop.
    size_t begin = 0;
    for (size_t bar; (bar = text.find('|', begin)) != std::string::npos; begin = bar + 1)
      hint.words.push_back(text.substr(begin, bar - begin));
    hint.words.push_back(text.substr(begin));
  } else if (text.size() == 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
             text[1] == '-' && std::isdigit(static_cast<unsigned char>(text[2]))) {
    // Only single digits fit the three characters: 0-9 gives the ten words 0 to 9, while 10-20
    // stays kNone. The casts above are there because isdigit is undefined for negative char
    // values.
    hint.kind = ValueKind::kWords;
    for (char c = text[0]; c <= text[2]; ++c) hint.words.emplace_back(1, c);
  }
  return hint;
}

// Text for roff: backslashes and hyphens escaped, no line taken for a request.
std::string Roff(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  // A line that starts with a dot or an apostrophe would be read as a request.
  std::string safe;
  // A second pass, since the backslash of the guard put in here would itself be escaped by the
  // first. The guard \& prints nothing: .ini becomes \&.ini. The start of the text counts as the
  // start of a line.
  bool bLineStart = true;
  for (const char c : escaped) {
    if (bLineStart && (c == '.' || c == '\'')) safe += "\\&";
    safe += c;
    bLineStart = c == '\n';
  }
  return safe;
}

// The exit status table of --help as a roff list: "  0  text" lines, continued by deeper ones.
std::string RoffExitCodes(const std::string& table) {
  std::string page;
  // Without a newline, find gives npos and adding 1 wraps to 0, so the table is read from its
  // start.
  size_t begin = table.find('\n') + 1;  // after the heading
  while (begin < table.size()) {
    size_t end = table.find('\n', begin);
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(begin, end - begin);
    begin = end + 1;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    // Indentation tells a new code from a continuation that happens to begin with a digit. The
    // line "  0  text" has first = 2 and yields the tag 0 and the body "text"; anything indented
    // by more than two spaces is joined to the entry before it.
    if (first <= 2 && std::isdigit(static_cast<unsigned char>(line[0]))) {
      const size_t space = line.find(' ');
      page += ".TP\n.B " + line.substr(0, space) + "\n";
      line = line.substr(line.find_first_not_of(' ', space));
    }
    page += Roff(line) + "\n";
  }
  return page;
}

// Single-quoted for the shell.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// An option's description for zsh: the first sentence, with the characters that _arguments
// reads in a description escaped.
std::string ZshDescription(const std::string& description) {
  // Whichever of " (" and "; " comes first ends the text; with neither, npos as the length keeps
  // it whole.
  std::string shortened = description.substr(0, description.find(" ("));
  shortened = shortened.substr(0, shortened.find("; "));
  std::string escaped;
  for (const char c : shortened) {
    // In an _arguments spec the brackets enclose the description and colons separate the fields
    // after it. Quotes are left to ShellQuoted, which the caller applies to the whole spec.
    if (c == '[' || c == ']' || c == ':' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string Joined(const std::vector<std::string>& words, const char* szBetween) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : szBetween) + word;
  return joined;
}

// Meant as the body of a shell function: the first $1 is that function's argument, --sink or
// --mic, and the $1 and $2 in single quotes are awk's columns. It relies on --list-devices
// printing the option in the first column and the name in the second.
const char* const kDeviceLister =
    "corvexa-rec --list-devices 2>/dev/null | awk -v kind=\"$1\" '$1 == kind {print $2}'";
// What plays now, by the names --app takes: the application's name and its binary.
const char* const kAppLister =
    "corvexa-rec --list-apps 2>/dev/null | sed -n 's/^  --app \\(.*\\)  binary \\(.*\\)  into "
    ".*/\\1\\n\\2/p' | grep -v '^(no name)$\\|^(none)$'";

// The recipes of the manual page: what to type, and what it does.
const std::pair<const char*, const char*> kExamples[] = {
    {"corvexa-rec --list-devices", "The sinks and sources, by the names --sink and --mic take."},
    {"corvexa-rec -d 1:30 -o talk.mp3",
     "The system sound (left) and the microphone (right) for 90 seconds of audio."},
    {"corvexa-rec --capture 2 -c opus -o notes.ogg", "The microphone only, until Ctrl-C."},
    {"corvexa-rec --limit-time 30m --roll-over -o meeting.mp3",
     "A new file every 30 minutes: meeting.mp3, meeting-2.mp3, ..."},
    {"corvexa-rec --app firefox -o browser.mp3",
     "Only what that application plays, as --list-apps names it."},
    {"corvexa-rec --file talk.wav --pace fast -o talk.flac",
     "An audio file, encoded as fast as the codec goes."},
    {"corvexa-rec --file talk.wav -f ogg -o - | ...", "A file, encoded to standard output."},
    {"corvexa-rec --status json -o talk.mp3 2>status.jsonl",
     "One JSON object a line on standard error, for scripts."},
};

// The variables the program and its libraries read.
const std::pair<const char*, const char*> kEnvironment[] = {
    {"PELMORA_BACKEND, PELMORA_OPTION, PELMORA_SINK, PELMORA_SOURCE, PELMORA_FILE, PELMORA_PACE, "
     "PELMORA_APP, PELMORA_ECHO_CANCEL, PELMORA_LOOPBACK, PELMORA_TIMEOUT",
     "The capture library's settings, over its Pelmora.ini; the options set the ones they name."},
    {"TESSALINE_TRACE",
     "Set, the encoder library writes a line for each failure to standard error; verbose adds "
     "FFmpeg's own reports."},
    {"TESSALINE_OUTPUT_TIMEOUT",
     "Seconds (0.1 to 3600, default 10) a reader of -o - may take nothing before the recording "
     "fails."},
    {"CORVEXA_TRACE", "stderr, syslog or both: where the engine's trace lines go."},
    {"XDG_CONFIG_HOME", "Where the settings file is looked for (corvexa/corvexa-rec.ini)."},
};

}  // namespace

std::string ManPage(const CLI::App& app, const PageText& text) {
  std::string page;
  // The literals here are roff already, with their hyphens escaped by hand; only inserted text
  // passes through Roff, and passing the literals too would print their markup.
  page +=
      ".TH CORVEXA\\-REC 1 \"\" \"corvexa\\-rec " + Roff(text.version) + "\" \"User Commands\"\n";
  page += ".SH NAME\ncorvexa\\-rec \\- record the system sound, the microphone or an audio file\n";
  page += ".SH SYNOPSIS\n.B corvexa\\-rec\n[\\fIOPTIONS\\fR] [\\fB\\-o\\fR] \\fIFILE\\fR\n.br\n";
  page += ".B corvexa\\-rec\n\\fB\\-\\-detect\\fR [\\fIOPTIONS\\fR]\n.br\n";
  page += ".B corvexa\\-rec\n\\fB\\-\\-list\\-devices\\fR\n.br\n";
  page += ".B corvexa\\-rec\n\\fB\\-\\-list\\-apps\\fR\n";
  page += ".SH DESCRIPTION\n" + Roff(app.get_description()) + "\n";
  page += ".SH OPTIONS\n";
  for (const CLI::Option* pOption : VisibleOptions(app)) {
    // The names and the value stay on one line because .TP takes just the next line as its tag.
    // For -x and --yes with the value FILE it reads \fB\-x\fR, \fB\-\-yes\fR \fIFILE\fR.
    std::string head;
    for (const std::string& name : Names(*pOption))
      head += (head.empty() ? "" : ", ") + std::string("\\fB") + Roff(name) + "\\fR";
    if (TakesValue(*pOption) && !pOption->get_option_text().empty())
      head += " \\fI" + Roff(pOption->get_option_text()) + "\\fR";
    page += ".TP\n" + head + "\n" + Roff(pOption->get_description()) + "\n";
  }
  page += ".SH EXIT STATUS\n" + RoffExitCodes(text.exitCodes);
  page += ".SH ENVIRONMENT\n";
  for (const auto& [szNames, szWhat] : kEnvironment)
    page += ".TP\n.B " + Roff(szNames) + "\n" + Roff(szWhat) + "\n";
  page += ".SH FILES\n" + Roff(text.files) + "\n";
  page += ".SH EXAMPLES\n";
  for (const auto& [szCommand, szWhat] : kExamples)
    page += ".TP\n.B " + Roff(szCommand) + "\n" + Roff(szWhat) + "\n";
  page += ".SH SEE ALSO\n.BR pactl (1),\n.BR ffmpeg (1)\n";
  return page;
}

// Options whose values come from files, devices or applications are gathered by kind and share one
// case arm each; those with fixed words or free text get an arm of their own, collected in words
// and added after the shared ones.
std::string BashCompletion(const CLI::App& app) {
  std::vector<std::string> all, files, sinks, sources, apps;
  std::string words;
  for (const CLI::Option* pOption : VisibleOptions(app)) {
    const std::vector<std::string> names = Names(*pOption);
    all.insert(all.end(), names.begin(), names.end());
    const ValueHint hint = HintOf(*pOption);
    const std::string pattern = Joined(names, "|");
    switch (hint.kind) {
      case ValueKind::kFile:
        files.push_back(pattern);
        break;
      case ValueKind::kSink:
        sinks.push_back(pattern);
        break;
      case ValueKind::kSource:
        sources.push_back(pattern);
        break;
      case ValueKind::kApp:
        apps.push_back(pattern);
        break;
      case ValueKind::kWords:
        // An option named only --pace gives the arm --pace) with compgen -W 'realtime fast'.
        words += "    " + pattern + ") COMPREPLY=($(compgen -W " +
                 ShellQuoted(Joined(hint.words, " ")) + " -- \"$cur\")); return ;;\n";
        break;
      case ValueKind::kNone:
        // The bare return leaves COMPREPLY empty, so a free value such as a number is not
        // completed with file names. A flag gets no arm, and the word after it is completed as
        // usual.
        if (TakesValue(*pOption)) words += "    " + pattern + ") return ;;\n";
        break;
    }
  }
  std::string script = "# bash completion for corvexa-rec\n";
  script += std::string("_corvexa_rec_devices() {\n  ") + kDeviceLister + "\n}\n";
  script += std::string("_corvexa_rec_apps() {\n  ") + kAppLister + "\n}\n";
  script += "_corvexa_rec() {\n";
  script += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  script += "  COMPREPLY=()\n  case \"$prev\" in\n";
  script += "    " + Joined(files, "|") + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  script += "    " + Joined(sinks, "|") +
            ") COMPREPLY=($(compgen -W \"$(_corvexa_rec_devices --sink)\" -- \"$cur\")); "
            "return ;;\n";
  script += "    " + Joined(sources, "|") +
            ") COMPREPLY=($(compgen -W \"$(_corvexa_rec_devices --mic)\" -- \"$cur\")); "
            "return ;;\n";
  // The lister prints the application's name and its binary on separate lines. Splitting on
  // newlines alone keeps a name with spaces in one piece, and local keeps the changed IFS inside
  // the function.
  script += "    " + Joined(apps, "|") +
            ") local IFS=$'\\n'; COMPREPLY=($(compgen -W \"$(_corvexa_rec_apps)\" -- \"$cur\")); "
            "return ;;\n";
  script += words + "  esac\n";
  // Reached when the previous word takes no value: a word that starts with a dash is completed as
  // an option, anything else as the output file.
  script += "  if [[ \"$cur\" == -* ]]; then\n";
  script += "    COMPREPLY=($(compgen -W " + ShellQuoted(Joined(all, " ")) + " -- \"$cur\"))\n";
  script += "  else\n    COMPREPLY=($(compgen -f -- \"$cur\"))\n  fi\n}\n";
  // With -o filenames readline treats the results as file names, adding a slash to folders and
  // quoting special characters.
  script += "complete -o filenames -F _corvexa_rec corvexa-rec\n";
  return script;
}

std::string ZshCompletion(const CLI::App& app) {
  std::string script = "#compdef corvexa-rec\n# zsh completion for corvexa-rec\n";
  // The (f) flag splits the output at newlines, so a name with spaces stays one array element for
  // compadd.
  script += std::string("_corvexa_rec_devices() {\n  local -a names\n  names=(${(f)\"$(") +
            kDeviceLister + ")\"})\n  compadd -a names\n}\n";
  script += std::string("_corvexa_rec_apps() {\n  local -a names\n  names=(${(f)\"$(") +
            kAppLister + ")\"})\n  compadd -a names\n}\n";
  // One long command: each spec below ends in a backslash that carries it on to the next line. The
  // -s lets single-letter options be combined in one word.
  script += "_arguments -s \\\n";
  for (const CLI::Option* pOption : VisibleOptions(app)) {
    const std::vector<std::string> names = Names(*pOption);
    std::string argument;
    const std::string description = ZshDescription(pOption->get_description());
    std::string action;
    if (TakesValue(*pOption)) {
      const ValueHint hint = HintOf(*pOption);
      const std::string text = pOption->get_option_text();
      switch (hint.kind) {
        case ValueKind::kFile:
          action = ":" + text + ":_files";
          break;
        case ValueKind::kSink:
          // Braces make _arguments run the text inside as a command, here with --sink as the
          // lister's $1.
          action = ":" + text + ":{_corvexa_rec_devices --sink}";
          break;
        case ValueKind::kSource:
          action = ":" + text + ":{_corvexa_rec_devices --mic}";
          break;
        case ValueKind::kApp:
          action = ":" + text + ":{_corvexa_rec_apps}";
          break;
        case ValueKind::kWords:
          action = ":" + text + ":(" + Joined(hint.words, " ") + ")";
          break;
        case ValueKind::kNone:
          // A single space as the action tells zsh that a value is required but that there are no
          // matches to offer.
          action = ":" + text + ": ";
          break;
      }
    }
    // Several names exclude each other and share one description: '(-o --output)'{-o,--output}.
    if (names.size() == 1) {
      argument = ShellQuoted(names.front() + "[" + description + "]" + action);
    } else {
      // The braces must stay outside the quotes: zsh expands them into one spec per name, each
      // with the same exclusion list and description.
      argument = ShellQuoted("(" + Joined(names, " ") + ")") + "{" + Joined(names, ",") + "}" +
                 ShellQuoted("[" + description + "]" + action);
    }
    script += "  " + argument + " \\\n";
  }
  // This spec completes the positional output, which VisibleOptions leaves out. It has to come
  // last, as it has no trailing backslash and so ends the command.
  script += "  '*:output file:_files'\n";
  return script;
}

}  // namespace corvexa_rec
