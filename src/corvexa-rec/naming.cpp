/*
 * Builds the names of recorded files and decides whether an output, a roll-over pattern or a codec
 * can be used. RollOverPath is the core: NextFreeRollOverName calls it with rising numbers until a
 * name is free, and RefuseRollOverPattern calls it for file 2 to test a pattern beforehand. The
 * table kContainers answers the questions about extensions and codecs. The Refuse functions return
 * a message for the user, and an empty string means accepted.
 */
#include "naming.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "console.h"

namespace corvexa_rec {
namespace {

// What each container the encoder library writes is called by, and the codecs it holds, its
// default first.
struct Container {
  // Lower case and without the dot, the form Extension returns.
  const char* szExtension;
  // Must not be empty: DefaultCodec takes the first entry unchecked.
  std::vector<const char*> codecs;
};
const Container kContainers[] = {
    {"mp3", {"mp3"}},       {"m4a", {"aac"}},
    {"aac", {"aac"}},       {"ogg", {"vorbis", "opus", "flac"}},
    {"opus", {"opus"}},     {"flac", {"flac"}},
    {"wav", {"pcm_s16le"}},
};

// The comparison is exact, so upper case does not match. The pointer leads into the constant table
// and stays valid for the whole run.
const Container* FindContainer(const std::string& extension) {
  for (const Container& container : kContainers) {
    if (extension == container.szExtension) return &container;
  }
  return nullptr;
}

bool KnownExtension(const std::string& extension) {
  return FindContainer(extension) != nullptr;
}

// The escaped form of text for strftime.
std::string EscapePercent(const std::string& text) {
  // strftime prints %% as one percent sign, so a name such as 50% survives the formatting as it
  // was.
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

}  // namespace

// The number goes in before the time fields are expanded. With "talk-{n}.mp3", the current file
// /rec/talk.mp3 and number 2 the result is /rec/talk-2.mp3.
std::string RollOverPath(const std::string& pattern, const std::string& current, int nFile,
                         long long tNow) {
  std::string withNumber;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 3, "{n}") == 0) {
      withNumber += std::to_string(nFile);
      // Together with the loop's own step this passes the three characters of {n}.
      i += 2;
    } else {
      withNumber += pattern[i];
    }
  }
  std::string path = LocalTimeText(withNumber, tNow);
  if (path.empty()) return {};
  // Tested after the expansion, so a slash that a time field produces, as %D does, counts as a
  // folder too.
  if (path.find('/') == std::string::npos) {
    const size_t slash = current.rfind('/');
    if (slash != std::string::npos) path = current.substr(0, slash + 1) + path;
  }
  // Checked again because the folder put in front may push a name that fitted past the limit.
  if (path.size() >= 260) return {};
  return path;
}

std::string LocalTimeText(const std::string& format, long long tNow) {
  const auto time = static_cast<std::time_t>(tNow);
  const std::tm local = LocalTime(time);
  char formatted[260];
  const size_t nLength = std::strftime(formatted, sizeof(formatted), format.c_str(), &local);
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the length
  // decides what is copied, not a terminator.
  return std::string(formatted, nLength);
}

// The folder is dropped here; RollOverPath puts it back from the current file. /rec/50%.mp3 gives
// 50%%-{n}.mp3.
std::string DefaultRollOverPattern(const std::string& output) {
  const size_t slash = output.rfind('/');
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A dot in first place belongs to the stem: .talk becomes .talk-{n}.
  const bool bExtension = dot != std::string::npos && dot > 0;
  const std::string stem = bExtension ? name.substr(0, dot) : name;
  const std::string extension = bExtension ? name.substr(dot) : std::string();
  return EscapePercent(stem) + "-{n}" + EscapePercent(extension);
}

std::optional<RollOverName> NextFreeRollOverName(const std::string& pattern,
                                                 const std::string& current, int nFile,
                                                 long long tNow) {
  // The last name found taken. The time is fixed during the search, so the same name twice means
  // that the pattern has no number and further tries are pointless.
  std::string previous;
  // At most 9999 numbers are tried, which bounds the search in a folder full of earlier
  // recordings.
  for (int nNext = nFile + 1; nNext < nFile + 10000; ++nNext) {
    std::string path = RollOverPath(pattern, current, nNext, tNow);
    // A name without the number is the same for every number: the recorder names the file.
    if (path.empty() || path == previous) return std::nullopt;
    if (!NameTaken(path)) return RollOverName{std::move(path), nNext};
    previous = std::move(path);
  }
  return std::nullopt;
}

const std::vector<std::string>& Containers() {
  // Built once, at the first call, so the returned reference stays valid afterwards.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> extensions;
    for (const Container& container : kContainers) extensions.emplace_back(container.szExtension);
    return extensions;
  }();
  return names;
}

std::string DefaultCodec(const std::string& extension) {
  const Container* pContainer = FindContainer(extension);
  return pContainer != nullptr ? pContainer->codecs.front() : extension;
}

// The codec's name is judged first, then the container, then whether the two go together. An empty
// codec passes the first and last of these.
std::string RefuseEncoding(const std::string& output, const std::string& format,
                           const std::string& given) {
  // The encoder library takes its encoders' own names too, and any case.
  std::string codec;
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
  for (const char c : given)
    codec += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Encoder names are mapped to codec names because the lists below hold only the latter.
  for (const auto& [szEncoder, szCodec] :
       {std::pair{"libmp3lame", "mp3"}, std::pair{"libopus", "opus"},
        std::pair{"libvorbis", "vorbis"}}) {
    if (codec == szEncoder) codec = szCodec;
  }
  static const char* const kCodecs[] = {"mp3", "aac", "opus", "vorbis", "flac", "pcm_s16le"};
  if (!codec.empty() && std::none_of(std::begin(kCodecs), std::end(kCodecs),
                                     [&](const char* szCodec) { return codec == szCodec; })) {
    // A codec made of digits alone, as in "-c 2", is taken for a channel count, and the message
    // points to -C.
    if (codec.find_first_not_of("0123456789") == std::string::npos)
      return "-c " + given +
             ": -c sets the codec (mp3, aac, opus, vorbis, flac, pcm_s16le); -C "
             "sets the channels";
    return "-c " + given + ": no such codec (mp3, aac, opus, vorbis, flac, pcm_s16le)";
  }
  // A given format outranks the extension and is compared as typed, while Extension lowers the
  // case.
  const std::string extension = format.empty() ? Extension(output) : format;
  const Container* pContainer = FindContainer(extension);
  if (pContainer == nullptr) {
    return output +
           (extension.empty() ? ": no extension to choose the format"
                              : ": ." + extension + " is no audio format") +
           "; name it .mp3, .m4a, .aac, .ogg, .opus, .flac or .wav, or give --format";
  }
  if (codec.empty()) return {};
  std::string holds;
  for (const char* szCodec : pContainer->codecs) {
    if (codec == szCodec) return {};
    // Gathered only for the message: opus into .mp3 ends with "(it holds mp3)".
    holds += (holds.empty() ? "" : ", ") + std::string(szCodec);
  }
  return "a ." + extension + " file cannot hold " + codec + " (it holds " + holds + ")";
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash is kept, so a file in the root gives "/" and not an empty folder.
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string RefuseRollOverPattern(const std::string& pattern, const std::string& output,
                                  const std::string& format, long long tNow) {
  // The output stands in for the current file, so a pattern without a folder is tested in the
  // output's folder, where its files would go.
  const std::string path = RollOverPath(pattern, output, 2, tNow);
  const std::string quoted = "--name-pattern \"" + pattern + "\"";
  if (path.empty()) return quoted + " makes no name of 259 bytes or less";
  const std::string extension = Extension(path);
  // With a format given, the extension need not name a container.
  if (format.empty() && !KnownExtension(extension)) {
    std::string known;
    for (const std::string& container : Containers())
      known += (known.empty() ? "." : " .") + container;
    return quoted + " makes " + path + ", whose extension names no format (" + known + ")";
  }
  if (const std::string fault = FolderFault(FolderOf(path)); !fault.empty())
    return quoted + " makes " + path + ", in a folder where no file can be made: " + fault;
  return {};
}

std::string RefuseOutput(const std::string& output, const std::vector<std::string>& inputs,
                         bool bOverwrite) {
  bool bExists = false, bRegular = false;
  // When nothing exists there, the fault from Probe is the answer, and an empty one means the name
  // may be used.
  if (std::string fault = Probe(output, &bExists, &bRegular); !bExists) {
    // A link to nothing is an entry all the same: the recording would be renamed over it.
    if (fault.empty() && NameTaken(output) && !bOverwrite)
      return output + " exists (a link to nothing); -y replaces it";
    return fault;
  }
  // This comes before the overwrite test so that -y cannot let a recording replace its own input.
  for (const std::string& input : inputs) {
    if (!input.empty() && SameFile(input, output)) {
      return output + " is the input " + input + "; recording into it would destroy it";
    }
  }
  if (!bRegular) return output + " exists and is not a regular file";
  if (!bOverwrite) return output + " exists; -y replaces it";
  return {};
}

std::vector<std::string> LeftoverParts(const std::string& output) {
  const size_t slash = output.find_last_of("/\\");
  // Keeps its slash, so folder plus entry is a full path; for a bare name it is empty and the
  // results carry no "./".
  const std::string folder = slash == std::string::npos ? "" : output.substr(0, slash + 1);
  const std::string name = output.substr(folder.size());
  std::vector<std::string> leftovers;
  std::error_code error;
  // The error code replaces exceptions: a folder that cannot be read ends the loop, and what was
  // found so far is returned.
  for (std::filesystem::directory_iterator entries(folder.empty() ? "." : folder, error), end;
       !error && entries != end; entries.increment(error)) {
    const std::string entry = entries->path().filename().string();
    // name.part, or name.<n>.part when that was taken.
    if (entry.size() < name.size() + 5 || entry.compare(0, name.size(), name) != 0 ||
        entry.compare(entry.size() - 5, 5, ".part") != 0) {
      continue;
    }
    // What stands between the name and .part. For talk.mp3 the entry talk.mp3.12.part leaves
    // ".12", which is accepted; ".old" is not, nor is a lone dot.
    const std::string middle = entry.substr(name.size(), entry.size() - 5 - name.size());
    if (middle.empty() || (middle.size() > 1 && middle[0] == '.' &&
                           middle.find_first_not_of("0123456789", 1) == std::string::npos)) {
      leftovers.push_back(folder + entry);
    }
  }
  // name.part first, then by number.
  std::sort(leftovers.begin(), leftovers.end(), [](const std::string& a, const std::string& b) {
    // Shorter names first puts .2.part before .10.part, which plain text order would reverse.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return leftovers;
}

std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in a.b/talk the file has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

}  // namespace corvexa_rec
