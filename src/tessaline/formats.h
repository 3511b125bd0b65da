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
bool ContainerHolds(const ContainerEntry& container, const CodecEntry& codec);

}  // namespace tessaline

#endif
