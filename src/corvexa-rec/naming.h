// The names of the files a recording writes: the roll-over names and the rules that keep an
// existing file from being replaced.
#ifndef CORVEXA_REC_NAMING_H
#define CORVEXA_REC_NAMING_H

#include <optional>
#include <string>
#include <vector>

namespace corvexa_rec {

// The path of roll-over file number nFile (2 for the first roll-over) at the local time
// tNow: the pattern's {n} becomes the number and its strftime fields the time. A pattern
// without a folder goes into szCurrent's folder. Empty when the result is 260 bytes or more.
std::string RollOverPath(const std::string& pattern, const std::string& current, int nFile,
                         long long tNow);
// The roll-over pattern that follows the first output's name: talk.mp3 gives talk-{n}.mp3
// (its own % signs kept as they are).
std::string DefaultRollOverPattern(const std::string& output);
// The local time tNow formatted by strftime; empty when it does not fit in 259 bytes.
std::string LocalTimeText(const std::string& format, long long tNow);

struct RollOverName {
  std::string path;
  int nFile = 0;  // the number it took
};
// The first roll-over name after file number nFile whose name is free: a roll-over never
// replaces a file. None when the names grow too long (the recorder then names the file).
std::optional<RollOverName> NextFreeRollOverName(const std::string& pattern,
                                                 const std::string& current, int nFile,
                                                 long long tNow);

// The containers the encoder library writes, each by its extension (and the name -f takes).
const std::vector<std::string>& Containers();

// Why the roll-over pattern cannot name the files, or empty when it can: its first name (file
// 2 at the local time tNow) needs an extension that names a container, unless format names
// one, and a folder where files can be made.
std::string RefuseRollOverPattern(const std::string& pattern, const std::string& output,
                                  const std::string& format, long long tNow);

// Why the output may not be written, or empty when it may: an existing entry is replaced only
// with bOverwrite and only when it is a regular file, and never when it is one of the inputs
// (the same file by device and inode, whatever the path says).
std::string RefuseOutput(const std::string& output, const std::vector<std::string>& inputs,
                         bool bOverwrite);

// What killed recordings into the output left beside it: its temporary names ("talk.mp3.part",
// "talk.mp3.1.part", ...) that exist, in the output's folder as the output names it.
std::vector<std::string> LeftoverParts(const std::string& output);

// The codec the encoder library chooses for a container's extension (the extension itself when
// it names none).
std::string DefaultCodec(const std::string& extension);
// Why the output cannot be written with this container (--format, else the output's extension)
// and codec (-c; empty: the container's own), or empty when it can.
std::string RefuseEncoding(const std::string& output, const std::string& format,
                           const std::string& codec);

// The folder a path names its file in: "." for a bare name, else up to its last slash.
std::string FolderOf(const std::string& path);

// The lower-case extension of a path's last name; empty when it has none.
std::string Extension(const std::string& path);

}  // namespace corvexa_rec

#endif
