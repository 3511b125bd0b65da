#include "formats.h"

#include <cstring>
#include <string_view>

namespace tessaline {
namespace {

constexpr CodecEntry kCodecs[] = {
    {"mp3", "libmp3lame"},   {"aac", "aac"},   {"opus", "libopus"},
    {"vorbis", "libvorbis"}, {"flac", "flac"}, {"pcm_s16le", "pcm_s16le"},
};

constexpr ContainerEntry kContainers[] = {
    {"mp3", "mp3", "mp3", "mp3"},
    // MP4 audio: the edit list carries the encoder delay and the padding.
    {"m4a", "ipod", "aac", "aac"},
    // ADTS has no place for delay or padding: decoders get the priming samples too.
    {"aac", "adts", "aac", "aac"},
    {"ogg", "ogg", "vorbis", "vorbis opus flac"},
    {"opus", "opus", "opus", "opus"},
    {"flac", "flac", "flac", "flac"},
    {"wav", "wav", "pcm_s16le", "pcm_s16le"},
};

// ASCII only: names and extensions are plain ASCII, and the locale must not change the answer.
bool EqualNoCase(const char* a, const char* b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

const CodecEntry* FindCodec(const char* szName) {
  for (const CodecEntry& codec : kCodecs) {
    if (EqualNoCase(codec.szName, szName) || EqualNoCase(codec.szEncoder, szName)) return &codec;
  }
  return nullptr;
}

const ContainerEntry* FindContainer(const char* szPath) {
  const char* szSlash = std::strrchr(szPath, '/');
#if defined(_WIN32)
  const char* szBackslash = std::strrchr(szPath, '\\');
  if (szBackslash != nullptr && (szSlash == nullptr || szBackslash > szSlash)) {
    szSlash = szBackslash;
  }
#endif
  const char* szName = szSlash != nullptr ? szSlash + 1 : szPath;
  const char* szDot = std::strrchr(szName, '.');
  if (szDot == nullptr || szDot == szName) return nullptr;
  for (const ContainerEntry& container : kContainers) {
    if (EqualNoCase(container.szExtension, szDot + 1)) return &container;
  }
  return nullptr;
}

const ContainerEntry* FindContainerByName(const char* szName) {
  for (const ContainerEntry& container : kContainers) {
    if (EqualNoCase(container.szExtension, szName)) return &container;
  }
  return nullptr;
}

bool ContainerStreams(const ContainerEntry& container) {
  // An MP4 ends with an index that points back into the file, or begins with one written once
  // everything is known.
  return std::strcmp(container.szMuxer, "ipod") != 0;
}

const char* const kTagKeys[kTagCount] = {"title", "artist", "album", "comment", "date"};

int FindTagKey(const char* szKey) {
  for (int nIndex = 0; nIndex < kTagCount; ++nIndex) {
    if (EqualNoCase(kTagKeys[nIndex], szKey)) return nIndex;
  }
  return -1;
}

bool ContainerHolds(const ContainerEntry& container, const CodecEntry& codec) {
  std::string_view codecs = container.szCodecs;
  while (!codecs.empty()) {
    const size_t nEnd = codecs.find(' ');
    if (codecs.substr(0, nEnd) == codec.szName) return true;
    if (nEnd == std::string_view::npos) break;
    codecs.remove_prefix(nEnd + 1);
  }
  return false;
}

}  // namespace tessaline
