// FFmpeg's log lines of this library's own objects (its codec, format, resampler and I/O
// contexts) go to its trace, never straight to the terminal. FFmpeg has one log callback per
// process: lines of every other object, and lines without one, go on to FFmpeg's default
// callback, where they went before.
#ifndef TESSALINE_FFMPEG_LOG_H
#define TESSALINE_FFMPEG_LOG_H

namespace tessaline {

// Sets the library's log callback; once per process, any thread.
void InstallFfmpegLog();

// Marks an FFmpeg object as this library's: its lines, and those of the objects that name it as
// their parent, go to the trace. Adopting null does nothing; any thread. The registry has room
// for a few hundred objects; past that, lines of the surplus go to FFmpeg's default callback.
void AdoptLogContext(const void* pObject);
// Before or after the object is freed: its address may be reused by anyone.
void ReleaseLogContext(const void* pObject);

}  // namespace tessaline

#endif
