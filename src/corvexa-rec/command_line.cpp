/*
 * Turns the words of the command line and an optional settings file into Options, or into an exit
 * status with which the program ends at once; an empty optional means carry on. ParseArguments()
 * declares the options, lets CLI11 parse the words and then the settings text, converts durations,
 * sizes and the bit rate, and has Conflict() judge the combined result. ParseCommandLine() then
 * runs CheckFiles(), which looks at the files those options name, unless only a listing was asked
 * for. The order matters: the conflict and length checks read values which the settings file, the
 * positional word and the conversions fill in first. The same option list also feeds the help, the
 * man page and the shell completions.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <vector>

#include "console.h"
#include "help_pages.h"
#include "media_probe.h"
#include "naming.h"
#include "report.h"

namespace corvexa_rec {
namespace {

// Options that contradict each other or do nothing; empty when none.
std::string Conflict(const Options& o, const CLI::App& app) {
  // Asks the parser whether an option was set rather than looking at its value: --record and
  // --bitrate have defaults, so their values alone cannot tell a choice from a default. A value
  // from the settings file counts as given too.
  auto given = [&app](const char* szName) { return app.get_option(szName)->count() > 0; };
  const bool bFile = !o.inputFile.empty();
  if (bFile && (o.captureOpt || !o.sink.empty() || !o.microphone.empty()))
    return "--file records a file: --capture, --sink and --mic choose a sound server's sources";
  if (bFile && (!o.app.empty() || o.bEchoCancel))
    return "--file records a file: --app and --echo-cancel work on a sound server's sources";
  // An unset --capture passes, because the choice is then left to the capture library, whose
  // setting the help gives as 3.
  if (o.bEchoCancel && o.captureOpt && *o.captureOpt != 3)
    return "--echo-cancel needs both sources (--capture 3): the system sound is its reference";
  // Comparing an empty optional with a number yields false, so this test and the two below it fire
  // only for an explicit --capture.
  if (!o.app.empty() && o.captureOpt == 2)
    return "--app chooses the system sound, which --capture 2 leaves out";
  if (o.captureOpt == 1 && !o.microphone.empty())
    return "--mic needs the microphone in the capture (--capture 2 or 3)";
  if (o.captureOpt == 2 && !o.sink.empty())
    return "--sink needs the system sound in the capture (--capture 1 or 3)";
  // Both numbers are bit sets, 1 for system sound and 2 for the microphone. --record 3 with
  // --capture 1 leaves 3 & ~1 = 2, a microphone nobody captures, and is refused; --record 1 with
  // --capture 3 leaves 0 and passes, as does --record 0 with any capture.
  if (o.captureOpt && given("--record") && (o.nRecordingOpt & ~*o.captureOpt) != 0) {
    return "--record " + std::to_string(o.nRecordingOpt) + " keeps a source that --capture " +
           std::to_string(*o.captureOpt) + " does not capture";
  }
  if (o.vbrQuality && given("--bitrate"))
    return "--vbr and --bitrate exclude each other: --vbr sets the quality, not a bit rate";
  // Detection encodes nothing, so the codec does not matter there and --vbr is let through.
  if (o.vbrQuality && !o.bDetect && CodecOf(o) != "mp3") return "--vbr applies to mp3 only";
  if (!o.namePattern.empty() && !o.bRollOver) return "--name-pattern needs --roll-over";
  if (o.bRollOver && !o.limitTimeMs && !o.limitBytes)
    return "--roll-over needs --limit-time or --limit-size";
  if (o.bOverwrite && o.bNoOverwrite) return "-y and -n exclude each other";
  if (o.pauseWhenSilentMs && o.newWhenSilentMs)
    return "--pause-when-silent and --new-when-silent exclude each other";
  if (o.bDetect && !o.output.empty()) return "--detect writes no file: leave out the output";
  // The path "-" has no extension to choose a container by, and a stream can neither be rewound
  // nor split, hence the extra demands.
  if (o.output == "-") {
    if (o.format.empty()) return "-o - needs --format: the container of the stream";
    if (o.format == "m4a") return "an m4a cannot be streamed (its index comes at the end)";
    if (o.bRollOver) return "-o - writes one stream: --roll-over needs files";
    if (IsTerminal(stdout)) return "-o - writes audio to standard output, a terminal here";
  }
  // An output without an extension contradicts nothing; --format then simply names its container.
  if (!o.format.empty() && o.output != "-" && !Extension(o.output).empty() &&
      Extension(o.output) != o.format) {
    return "--format " + o.format + " contradicts the output's extension ." + Extension(o.output);
  }
  // A file source can also come from the environment variable PELMORA_FILE, so --pace is accepted
  // without --file when that is set.
  if (!o.pace.empty() && !bFile && std::getenv("PELMORA_FILE") == nullptr)
    return "--pace applies to a file source (--file)";
  return {};
}

// A number from fLow to fHigh, szWhat in the message otherwise. A range check alone lets "nan"
// through, which as a gain records silence and as a level makes every buffer sound.
CLI::Validator NumberFrom(double fLow, double fHigh, const char* szWhat) {
  // CLI11 takes an empty string from a validator as acceptance and any other text as the
  // complaint. The lambda copies the pointer szWhat, not its text, so callers must pass a string
  // that outlives the validator, such as a literal.
  return CLI::Validator(
      [=](std::string& value) -> std::string {
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        // The whole word has to be a number: an empty word leaves end at the start, and "1.5x"
        // leaves it at the "x". The limits are written as conditions to be met because every
        // comparison with a NaN is false, so a NaN is refused.
        if (end != value.c_str() && *end == '\0' && number >= fLow && number <= fHigh) return {};
        char range[64];
        std::snprintf(range, sizeof(range), " from %g to %g", fLow, fHigh);
        return std::string(szWhat).append(range).append(", not \"").append(value).append("\"");
      },
      "");
}

// Settings of every option with a long path fit many times over.
constexpr size_t kMaxSettingsBytes = 64 * 1024;

// One line an entry: --help wraps them to the terminal.
const char* const kExitCodes =
    "Exit status:\n"
    "  0  recorded until the duration, Ctrl-C (or SIGTERM, SIGHUP), a limit or silence rule, or "
    "the end of the input file\n"
    "  2  wrong or conflicting options, or an output that may not be written\n"
    "  3  the recording did not start (device, sound server, output path)\n"
    "  4  the recording failed while running (encoder or disk, roll-over, capture)\n";

// Where the settings file is, in the platform's words, then how it reads.
std::string SettingsHelp() {
  const std::string fallback = SettingsFallbackPlace();
  return std::string("Settings: default options are read from ") + SettingsPlace() +
         (fallback.empty() ? "" : " (" + fallback + ")") +
         ", one long option a line without its dashes, e.g. \"bitrate = 192k\", \"overwrite = "
         "true\" or \"silence-db = -50\"; lines that start with ; or # are comments. The command "
         "line wins over the file; --config names another file.\n";
}

// Used for the man page only, which is generated without looking at the user's surroundings;
// SettingsHelp() gives --help the corresponding text with the place worked out at run time.
const char* const kFilesText =
    "$XDG_CONFIG_HOME/corvexa/corvexa-rec.ini (~/.config/corvexa/corvexa-rec.ini without "
    "XDG_CONFIG_HOME): default options, one long option a line without its dashes, e.g. "
    "\"bitrate = 192k\" or \"overwrite = true\"; lines starting with ; or # are comments. The "
    "command "
    "line wins over the file; --config names another file. The capture library reads its own "
    "Pelmora.ini beside the program (sink, source, backend).";

// Edits (insertions, removals, changes and swaps of neighbours) from one word to the other.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the fewest edits between the first i letters of a and the first j letters of b.
  // Row 0 and column 0 are the distances to an empty word, so the answer stands in the last cell.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours in swapped order cost one edit instead of two changes: "--fiel" is 1 away
      // from "--file". The test on i and j keeps the look two rows and columns back inside the
      // table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The long option nearest to an unknown one, when one is near enough to be meant.
std::string NearestOption(const CLI::App& app, const std::string& unknown) {
  std::string nearest;
  // One more than the largest distance accepted, since the loop asks for strictly less.
  // "--durtion" has 9 characters, dashes included, so max(2, 9 / 3) + 1 = 4 admits up to 3 edits;
  // "--duration" is 1 away. Words of up to 8 characters get 2 edits.
  size_t nBest = std::max<size_t>(2, unknown.size() / 3) + 1;
  for (const CLI::Option* pOption : app.get_options()) {
    for (const std::string& name : pOption->get_lnames()) {
      const size_t nDistance = EditDistance(unknown, "--" + name);
      // With equal distances the option met first stays. When none is near enough the result is
      // empty, and the caller points to --help instead.
      if (nDistance < nBest) {
        nBest = nDistance;
        nearest = "--" + name;
      }
    }
  }
  return nearest;
}

// The parser's complaint as the user reads it: an unknown option is named with the nearest
// one.
std::string ParseMistake(const CLI::App& app, const CLI::ParseError& error) {
  std::string what = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // "The following argument(s) ... expected: --durtion 3"; the words it could not place.
    std::istringstream words(what.substr(what.find(':') + 1));
    // Only the first word that looks like an option is reported; values left over beside it, such
    // as the 3 of "--durtion 3", are skipped. If there is no such word, the parser's own message
    // below is used.
    for (std::string word; words >> word;) {
      if (word.size() < 2 || word[0] != '-') continue;
      // Cuts "--durtion=3" down to "--durtion", so that the value does not add to the edit
      // distance.
      const std::string name = word.substr(0, word.find('='));
      // Short options get no suggestion: with one letter, nearly every other option would be
      // equally near. Reading name[1] is valid even if the cut left a single dash, as a
      // std::string ends in a readable null character.
      const std::string nearest = name[1] == '-' ? NearestOption(app, name) : std::string();
      return "unknown option " + name +
             (nearest.empty() ? std::string(" (--help lists the options)")
                              : " (did you mean " + nearest + "?)");
    }
  }
  // std::tolower() is defined only for unsigned char values and EOF, so a plain char that may be
  // negative has to be cast first.
  if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
  return what + " (--help lists the options)";
}

// Help wrapped to the terminal (80 columns when it is not one): a long line goes on under the
// column where its text began, an option's description under the descriptions.
class WrappingFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* pApp, std::string name,
                        CLI::AppFormatMode mode) const override {
    // The floor of 40 leaves WrapText() at least 20 columns beside its indentation, which it
    // limits to half the width, and keeps a zero or negative width from reaching the cast to
    // size_t.
    const int nWidth = IsTerminal(stdout) ? std::max(TerminalWidth(stdout), 40) : 80;
    return WrapText(CLI::Formatter::make_help(pApp, std::move(name), mode),
                    static_cast<size_t>(nWidth));
  }
};

}  // namespace

// Works line by line and ends each one with a newline, even if the last line of the text had none.
// Lengths are counted in bytes.
std::string WrapText(const std::string& text, size_t nWidth) {
  std::string wrapped;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The text of "  -o,--output FILE     Output file" or "  0  recorded" begins after the first
    // gap of two spaces; a line without one goes on under its own indentation.
    const size_t nIndent = std::min(line.find_first_not_of(' '), line.size());
    // For a blank line nIndent equals the line's length, so no gap is found and the line passes
    // through unchanged.
    const size_t gap = line.find("  ", nIndent);
    size_t nHang = gap == std::string::npos ? nIndent : line.find_first_not_of(' ', gap);
    // Text that begins beyond the middle would leave too narrow a column, so the continuation
    // moves left. For an indentation of 2 and a description at column 34, a width of 80 keeps 34,
    // while a width of 60 (34 > 30) gives min(2 + 4, 60 / 4) = 6.
    if (nHang == std::string::npos || nHang > nWidth / 2) nHang = std::min(nIndent + 4, nWidth / 4);
    while (line.size() > nWidth) {
      // The search includes position nWidth itself: a space there leaves exactly nWidth characters
      // before it.
      size_t cut = line.rfind(' ', nWidth);
      // A space at or before the hanging indent is no place to break: the remainder would be
      // indented again to the same length and the loop would never end. The word is too long in
      // that case, so it stays whole and the break comes at the next space after it.
      if (cut == std::string::npos || cut <= nHang) cut = line.find(' ', nWidth);
      // Without a later space the overlong rest is written as it is; a path or an option name is
      // not split.
      if (cut == std::string::npos) break;
      std::string rest = line.substr(line.find_first_not_of(' ', cut) == std::string::npos
                                         ? line.size()
                                         : line.find_first_not_of(' ', cut));
      line.resize(line.find_last_not_of(' ', cut) + 1);
      wrapped += line + "\n";
      if (rest.empty()) {
        line.clear();
        break;
      }
      // The remainder begins behind the cut, which lies beyond nHang, so the new line is shorter
      // than the old one and the loop comes to an end.
      line = std::string(nHang, ' ') + rest;
    }
    wrapped += line + "\n";
  }
  return wrapped;
}

// Returns an exit status when the program is to end now, whether after an answer such as --help or
// after a mistake, and nothing when *pOptions may be used. The settings fuzzer calls this function
// directly and aborts if accepted options lie outside the ranges it checks, so a new or relaxed
// check here has to keep those promises.
std::optional<int> ParseArguments(int argc, char** argv, Options* pOptions) {
  Options& o = *pOptions;
  CLI::App app{
      "Records the system sound, the microphone or both (PulseAudio), or an audio file, into an "
      "audio file. Stops after --duration of recorded audio, at Ctrl-C, when a silence or limit "
      "rule ends the recording, or when a file source has been read whole."};
  app.formatter(std::make_shared<WrappingFormatter>());
  // WrapText() keeps a hanging indent only up to half the width, so descriptions starting at
  // column 34 stay aligned from 68 columns upward; on a narrower terminal they continue near the
  // left edge.
  app.get_formatter()->column_width(34);
  app.footer(std::string(kExitCodes) + "\n" + SettingsHelp());
  app.set_version_flag("--version", std::string("corvexa-rec ") + CORVEXA_REC_VERSION)
      ->configurable(false);
  // The page and the completions are written by the program itself, from this very list, and
  // without the user's settings: they describe the options, not one user's defaults.
  const std::string mode = argc >= 2 ? argv[1] : "";
  // Recognized only as the first word, and by hand: neither is a declared option, so the parser
  // would reject both as unknown.
  const bool bGenerate = mode == "--print-man" || mode == "--print-completion";
  // The settings file is read here, not by the parser, which would open whatever the name
  // holds and read all of it.
  std::string settingsPath;
  // Not configurable, so one settings file cannot name another. The output and the listing flags
  // are closed to the file in the same way, as they belong to a single run.
  app.add_option("--config", settingsPath,
                 std::string("Settings file of default options (default: ") + SettingsPlace() + ")")
      ->option_text("FILE")
      ->configurable(false);
  app.config_formatter(std::make_shared<CLI::ConfigINI>());
  // Makes a misspelled key in the settings file an error instead of a line that silently does
  // nothing.
  app.allow_config_extras(false);
  bool bListDevices = false;
  app.add_flag("--list-devices", bListDevices,
               "List the sound server's sinks (for --sink) and sources (for --mic), the defaults "
               "marked, and exit")
      ->configurable(false);
  bool bListApps = false;
  app.add_flag("--list-apps", bListApps,
               "List what plays now, under the names --app takes (application name and binary), "
               "and exit")
      ->configurable(false);
  app.add_option("--status", o.status,
                 "What is shown while recording, on standard error: meter (a level meter) or json "
                 "(one JSON object a line: the status each second, events, errors and the outcome; "
                 "default: meter)")
      ->check(CLI::IsMember({"meter", "json"}).description(""))
      ->option_text("meter|json");
  // These stay text until both the command line and the settings file have been read, and are
  // converted once, further down. An empty string stands for an option not given; the bit rate
  // starts with its default and goes through the same conversion as a user's value.
  std::string bitrate = "128k", duration, limitTime, limitSize, silencePause, silenceNew,
              silenceStop, positional;

  auto* output = app.add_option("-o,--output", o.output,
                                "Output file; its extension chooses the format (.mp3 .m4a .aac "
                                ".ogg .opus .flac .wav)")
                     ->option_text("FILE")
                     ->configurable(false);
  // Kept apart from o.output so that an output given both ways can be noticed and refused, rather
  // than one silently replacing the other.
  app.add_option("file", positional, "The output file, as with -o")
      ->option_text("FILE")
      ->configurable(false);
  app.add_flag("-y,--overwrite", o.bOverwrite, "Replace an existing output file");
  app.add_flag("-n,--no-overwrite", o.bNoOverwrite,
               "Never replace a file (the default without -y)");
  app.add_option("-d,--duration", duration,
                 "Stop after this much recorded audio (e.g. 90, 90s, 1500ms, 2m, 1h, 1:30, "
                 "00:00:05; default: no limit)")
      ->option_text("TIME");
  app.add_option("--file", o.inputFile, "Record this audio file instead of a sound server")
      ->check(CLI::ExistingFile.description(""))
      ->option_text("FILE");
  app.add_option("--pace", o.pace,
                 "Pace of a file source: realtime, fast (as fast as the codec encodes; the file is "
                 "recorded whole), or a speed such as 20x (default: realtime)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // The word itself is stored unchanged; this only checks its form. "20x" parses as 20
            // with exactly "x" left over and passes, while "20", "0.5x" and "20xx" are refused.
            if (value == "realtime" || value == "fast") return {};
            char* end = nullptr;
            const double speed = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && speed >= 1.0 && speed <= 1000.0 &&
                std::strcmp(end, "x") == 0) {
              return {};
            }
            return "realtime, fast or a speed from 1x to 1000x";
          },
          ""))
      ->option_text("PACE");
  // Bound to an optional, so that leaving the option out stays distinct from choosing 3;
  // Conflict() depends on the difference.
  app.add_option("--capture", o.captureOpt,
                 "What the capture carries: 1 system sound, 2 microphone, 3 both (system sound "
                 "left, microphone right; default: the capture library's setting, 3)")
      ->check(CLI::Range(1, 3).description(""))
      ->option_text("1|2|3");
  app.add_option("--sink", o.sink,
                 "PulseAudio sink whose monitor is the system sound (default: the server's "
                 "default sink)")
      ->option_text("NAME");
  app.add_option("--mic", o.microphone,
                 "PulseAudio source that is the microphone (default: the server's default "
                 "source)")
      ->option_text("NAME");
  app.add_option("--app", o.app,
                 "Record as system sound only the playback of this application (its name or "
                 "binary name), not the whole sink")
      ->option_text("NAME");
  app.add_flag("--echo-cancel", o.bEchoCancel,
               "Remove from the microphone the echo of the system sound it picks up (needs "
               "--capture 3)");
  app.add_option("--record", o.nRecordingOpt,
                 "Sources kept in the recording: 0 none, 1 system sound, 2 microphone, 3 both "
                 "(default: 3)")
      ->check(CLI::Range(0, 3).description(""))
      ->option_text("0-3");
  app.add_flag("--mix", o.bMix, "Mix system sound and microphone into one signal on both channels");
  const CLI::Validator gainFactor = NumberFrom(0.0, 100.0, "a factor");
  app.add_option("--system-gain", o.fSystemGain,
                 "Gain of the system sound (default: 1.0, unchanged)")
      ->check(gainFactor)
      ->option_text("FACTOR");
  app.add_option("--mic-gain", o.fMicrophoneGain, "Gain of the microphone (default: 1.0)")
      ->check(gainFactor)
      ->option_text("FACTOR");
  app.add_option("--gain", o.fGain, "Overall gain after the source gains (default: 1.0)")
      ->check(gainFactor)
      ->option_text("FACTOR");
  app.add_option("--background", o.background, "Audio file mixed in, repeated while recording")
      ->check(CLI::ExistingFile.description(""))
      ->option_text("FILE");
  app.add_option("-c,--codec", o.codec,
                 "Codec: mp3, aac, opus, vorbis, flac, pcm_s16le (default: from the extension)")
      ->option_text("NAME");
  app.add_option(
         "-b,--bitrate", bitrate,
         "Bit rate in bit/s, or with k; a bare number below 1000 is kbit/s, as lame takes it "
         "(default: 128k; flac and wav ignore it)")
      ->option_text("RATE");
  app.add_option("-r,--rate", o.nSampleRate,
                 "Sample rate of the encoded stream in Hz (default: the capture's)")
      ->check(CLI::Range(8000, 192000).description(""))
      ->option_text("HZ");
  app.add_option("-C,--channels", o.nChannels, "Channels of the encoded stream (default: 2)")
      ->check(CLI::Range(1, 2).description(""))
      ->option_text("1|2");
  app.add_option("--vbr", o.vbrQuality,
                 "mp3 at a variable bit rate of this quality, 0 best to 9 smallest (default: "
                 "constant bit rate)")
      ->check(CLI::Range(0, 9).description(""))
      ->option_text("0-9");
  app.add_option("--ns", o.nsLevel,
                 "Noise suppression at this level: 0 low to 3 very high (default: off)")
      ->check(CLI::Range(0, 3).description(""))
      ->option_text("0-3");
  app.add_option("--agc", o.agcDb,
                 "Gain control toward this many dB below full scale, 1 to 31 (default: off)")
      ->check(CLI::Range(1, 31).description(""))
      ->option_text("DB");
  app.add_flag("--quiet-pause", o.bQuietPause,
               "Leave out quiet stretches (peaks within -30 dBFS) once they last a second");
  app.add_option("--silence-db", o.silenceDbfs,
                 "Level in dBFS below which a buffer counts as silent for the silence rules; the "
                 "level is the RMS of both channels, 0 dBFS for a full-scale square wave "
                 "(default: -47.3)")
      ->check(NumberFrom(-200.0, 0.0, "a level in dBFS"))
      ->option_text("DBFS");
  app.add_option("--pause-when-silent", silencePause, "Leave out silence once it lasts this long")
      ->option_text("TIME");
  app.add_option("--new-when-silent", silenceNew,
                 "Start a new file when sound returns after a silence this long")
      ->option_text("TIME");
  app.add_option("--stop-when-silent", silenceStop, "End the recording after a silence this long")
      ->option_text("TIME");
  app.add_option("--limit-time", limitTime, "Longest recorded time of one file (e.g. 30m)")
      ->option_text("TIME");
  app.add_option("--limit-size", limitSize, "Largest size of one file (e.g. 700k, 50M)")
      ->option_text("SIZE");
  app.add_flag("--roll-over", o.bRollOver, "At a limit go on into a new file instead of ending");
  app.add_option("--name-pattern", o.namePattern,
                 "Name of each roll-over file: strftime fields and {n} for its number, e.g. "
                 "talk-{n}-%H%M%S.mp3 (default: the output's name with -{n}: talk-2.mp3, "
                 "talk-3.mp3, ...; a name that exists is skipped)")
      ->option_text("PATTERN");
  app.add_flag("--detect", o.bDetect, "Only capture and show the level meter; write no file");
  app.add_option("-f,--format", o.format,
                 "Container, over the output's extension: mp3, m4a, aac, ogg, opus, flac, wav; "
                 "needed with -o - (standard output), where m4a cannot be streamed")
      ->check(CLI::IsMember(Containers()).description(""))
      ->option_text("NAME");
  app.add_option("--title", o.title, "Title tag of the files (UTF-8)")->option_text("VALUE");
  app.add_option("--artist", o.artist, "Artist tag of the files")->option_text("VALUE");
  app.add_option("--album", o.album, "Album tag of the files")->option_text("VALUE");
  app.add_option("--comment", o.comment, "Comment tag of the files")->option_text("VALUE");
  // The option is kept at hand because its count, not the text, decides later whether the start
  // time is filled in.
  auto* date = app.add_option("--date", o.date,
                              "Date tag of the files (default: the start time, e.g. "
                              "2026-12-24T09:30:00)")
                   ->option_text("VALUE");

  // This has to come after the last add_option(), or the page and the completions would miss
  // options, and before app.parse(), which does not know these two words.
  if (bGenerate) {
    const std::string shell = argc == 3 ? argv[2] : "";
    if (mode == "--print-man" && argc == 2) {
      std::fputs(ManPage(app, {CORVEXA_REC_VERSION, kExitCodes, kFilesText}).c_str(), stdout);
    } else if (mode == "--print-completion" && shell == "bash") {
      std::fputs(BashCompletion(app).c_str(), stdout);
    } else if (mode == "--print-completion" && shell == "zsh") {
      std::fputs(ZshCompletion(app).c_str(), stdout);
    } else {
      return Usage("--print-man takes nothing, --print-completion takes bash or zsh");
    }
    return kExitDone;
  }
  try {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; that code is what
    // separates them from mistakes in the handler.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version are answered on standard output; a mistake in the program's own words.
    if (error.get_exit_code() == 0) return app.exit(error) == 0 ? kExitDone : kExitUsage;
    return Usage(ParseMistake(app, error));
  }
  // Its values count where the command line left an option out.
  const bool bNamed = app.get_option("--config")->count() > 0;
  // An empty path means there is no settings file to look for, and the command line stands alone.
  const std::string path = bNamed ? settingsPath : SettingsPath();
  if (!path.empty()) {
    std::string text;
    bool bExists = false;
    const std::string fault = ReadRegularFile(path, kMaxSettingsBytes, &text, &bExists);
    // A missing file is a fault only if --config named it; at the default place it just means no
    // settings. A file that exists but cannot be read, or is refused by the reader, is reported in
    // both cases.
    if (!fault.empty() && (bExists || bNamed)) return Usage("settings file " + path + ": " + fault);
    try {
      std::istringstream settings(text);
      // Parsed second on purpose: CLI11 takes a configured value only for an option that has no
      // result yet. The validators declared above apply to the file's values as well.
      if (!text.empty()) app.parse_from_stream(settings);
    } catch (const CLI::ParseError& error) {
      return Usage("settings file " + path + ": " + error.what() +
                   " (each line is \"option = value\" with a long option's name)");
    }
  }
  if (bListDevices || bListApps) {
    // The flag has to be the only word, which also rules out asking for both listings at once. The
    // return below skips the conversions and conflict checks, so options from the settings file
    // cannot block a listing.
    if (argc != 2)
      return Usage(bListDevices ? "--list-devices takes no other options"
                                : "--list-apps takes no other options");
    o.listing = bListDevices ? Listing::kDevices : Listing::kApps;
    return std::nullopt;
  }
  if (!positional.empty()) {
    if (output->count() != 0) return Usage("give the output once: with -o or as the last word");
    o.output = positional;
  }
  // Returns false only for text that does not parse, after printing the message itself, which is
  // why the caller returns the bare exit status. Empty text leaves the target without a value,
  // meaning no such limit or rule.
  auto durationOf = [](const std::string& text, const char* szOption, std::optional<int64_t>* pTo) {
    if (text.empty()) return true;
    *pTo = ParseDurationMs(text);
    if (!*pTo)
      std::fprintf(stderr, "corvexa-rec: %s: \"%s\" is not a duration\n", szOption, text.c_str());
    return pTo->has_value();
  };
  if (!durationOf(duration, "--duration", &o.durationMs) ||
      !durationOf(silencePause, "--pause-when-silent", &o.pauseWhenSilentMs) ||
      !durationOf(silenceNew, "--new-when-silent", &o.newWhenSilentMs) ||
      !durationOf(silenceStop, "--stop-when-silent", &o.stopWhenSilentMs) ||
      !durationOf(limitTime, "--limit-time", &o.limitTimeMs)) {
    return kExitUsage;
  }
  // The assignment inside the condition is intended: it stores the parsed size, and an empty
  // result makes the condition true. Without --limit-size the parser is not called and the limit
  // stays unset.
  if (!limitSize.empty() && !(o.limitBytes = ParseBytes(limitSize))) {
    return Usage("--limit-size: \"" + limitSize + "\" is not a size");
  }
  const std::optional<int32_t> nBitrate = ParseBitrate(bitrate);
  if (!nBitrate) return Usage("--bitrate: \"" + bitrate + "\" is not a bit rate");
  if (*nBitrate < kMinBitrate || *nBitrate > kMaxBitrate)
    return Usage("--bitrate: " + bitrate + " is outside 8k to 1000k");
  o.nBitrate = *nBitrate;
  // Must follow the conversions and the merging of the positional output, since it looks at
  // limitTimeMs, limitBytes, the silence times and o.output.
  if (const std::string conflict = Conflict(o, app); !conflict.empty()) return Usage(conflict);
  if (!o.namePattern.empty()) {
    const std::string refusal = RefuseRollOverPattern(o.namePattern, o.output, o.format,
                                                      static_cast<long long>(time(nullptr)));
    if (!refusal.empty()) return Usage(refusal);
  }
  if (!o.bDetect && o.output.empty()) return Usage("an output file is needed (-o), or --detect");
  // The engine refuses a start path of 260 bytes or more, so the limit is reported here as a usage
  // mistake instead of a failed start.
  if (o.output.size() >= 260) return Usage("the output path is longer than 259 bytes");
  // The start record holds the name in szEncoder, 32 bytes with the terminator.
  if (o.codec.size() >= 32) return Usage("the codec name is longer than 31 bytes");
  for (const std::string* pTag : {&o.title, &o.artist, &o.album, &o.comment, &o.date}) {
    // The same limit as in apiAudioRecorderSetTag(); it counts bytes, so a UTF-8 text with accents
    // reaches it with fewer than 255 letters.
    if (pTag->size() > 255) return Usage("a tag holds at most 255 bytes");
  }
  if (date->count() == 0) {
    o.date = LocalTimeText("%Y-%m-%dT%H:%M:%S", static_cast<long long>(time(nullptr)));
  }
  return std::nullopt;
}

// Separate from ParseArguments() because it opens the input files and looks at the output path.
// The first refusal ends the check, inputs before the output.
std::optional<int> CheckFiles(Options* pOptions) {
  Options& o = *pOptions;
  for (const std::string* pInput : {&o.inputFile, &o.background}) {
    if (pInput->empty()) continue;
    // Opening a FIFO or a device would wait for a writer, or read for ever.
    bool bExists = false, bRegular = false;
    Probe(*pInput, &bExists, &bRegular);
    // A path that does not exist passes this test and is left to the audio probe below to report.
    if (bExists && !bRegular) {
      return Usage(std::string(pInput == &o.inputFile ? "--file " : "--background ") + *pInput +
                   ": not a regular file");
    }
    const MediaProbe probe = ProbeAudioFile(*pInput, InputTimeoutUs(pInput == &o.inputFile));
    // A file that gives no answer is not a wrong option, so it ends with the status for a
    // recording that did not start instead of the usage one.
    if (probe.bNoAnswer) {
      return Fail(kExitNotStarted, "recording did not start: " + *pInput + ": " + probe.error);
    }
    if (!probe.bDecodable) {
      return Usage(std::string(pInput == &o.inputFile ? "--file " : "--background ") + *pInput +
                   ": not an audio file FFmpeg decodes (" + probe.error + ")");
    }
    // Only the recorded file's length is kept; a background is repeated, so its length sets no
    // end.
    if (pInput == &o.inputFile) o.nInputMs = probe.nDurationMs;
  }
  if (!o.bDetect && o.output != "-") {
    // Despite the variable's name, this is the file source that the environment can give in place
    // of --file. It goes into the list of inputs the output is checked against, and an unset
    // variable adds an empty entry.
    const char* szSettingsFile = std::getenv("PELMORA_FILE");
    const std::vector<std::string> inputs = {o.inputFile, o.background,
                                             szSettingsFile != nullptr ? szSettingsFile : ""};
    // Replacing is allowed only with -y and without -n, so a caller that sets both flags past
    // Conflict() gets the cautious answer.
    const std::string refusal = RefuseOutput(o.output, inputs, o.bOverwrite && !o.bNoOverwrite);
    if (!refusal.empty()) return Usage(refusal);
  }
  // What the encoder cannot write is refused with the options, not at the start.
  if (!o.bDetect) {
    // Runs for "-" as well, where o.format names the container, but not for detection, which
    // writes nothing.
    if (std::string refusal = RefuseEncoding(o.output, o.format, o.codec); !refusal.empty())
      return Usage(refusal);
  }
  return std::nullopt;
}

std::optional<int> ParseCommandLine(int argc, char** argv, Options* pOptions) {
  if (const std::optional<int> nExit = ParseArguments(argc, argv, pOptions)) return nExit;
  // A listing records nothing, so files named in the settings, a missing background for example,
  // are not probed for it.
  if (pOptions->listing != Listing::kNone) return std::nullopt;
  return CheckFiles(pOptions);
}

}  // namespace corvexa_rec
