// The codecs and containers this library writes, by name and by file extension.
#ifndef TESSALINE_FORMATS_H
#define TESSALINE_FORMATS_H

namespace tessaline {

struct CodecEntry {
  const char* szName;     // as the host names it
  const char* szEncoder;  // FFmpeg's encoder
};

struct ContainerEntry {
  const char* szExtension;     // without the dot, lower case
  const char* szMuxer;         // FFmpeg's muxer
  const char* szDefaultCodec;  // the codec when the host names none
  const char* szCodecs;        // the codecs it holds, separated by spaces
};

// The codec named szName (or its encoder's name), without regard to case; null when unknown.
const CodecEntry* FindCodec(const char* szName);
// The container for the extension of szPath, without regard to case; null when none.
const ContainerEntry* FindContainer(const char* szPath);
// The container named like its extension ("mp3", "m4a", "aac", "ogg", "opus", "flac", "wav"),
// without regard to case; null when none.
const ContainerEntry* FindContainerByName(const char* szName);
// Whether the container can be written to a pipe, front to back without seeking.
bool ContainerStreams(const ContainerEntry& container);
bool ContainerHolds(const ContainerEntry& container, const CodecEntry& codec);

// The metadata tags a host may set, by FFmpeg's generic key; their number and the index of
// szKey (without regard to case), or -1 when it is none of them.
constexpr int kTagCount = 5;
extern const char* const kTagKeys[kTagCount];
int FindTagKey(const char* szKey);

}  // namespace tessaline

#endif
