// The system sound of one application: the playback streams (sink inputs) of the applications
// of a name, each recorded on its own from the monitor of its sink and mixed.
//
// Streams come and go (a player opens one per track): the server's sink-input events are
// followed on libpulse's thread, which attaches a monitor stream to each matching input as it
// appears and lets it go when it ends. Each attached stream has a slot with a ring allocated at
// the start, so the capture thread mixes without allocating or locking. While none plays the
// mix is silence; the whole sink is never recorded instead.
#ifndef PELMORA_APP_STREAMS_H
#define PELMORA_APP_STREAMS_H

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame_ring.h"

namespace pelmora {

class AppStreams {
 public:
  // Streams that play at once beyond this many are left out, with a line on standard error.
  static constexpr size_t kSlots = 8;

  // app: the application.name or binary name to follow. nSinkIndex: only inputs of this sink,
  // or PA_INVALID_INDEX for every sink. pOnData(pUser) runs on libpulse's thread after data came.
  AppStreams(std::string app, uint32_t nSinkIndex, const pa_sample_spec& sampleSpec, size_t nFrames,
             size_t nRingFrames, void (*pOnData)(void*), void* pUser);
  ~AppStreams();
  AppStreams(const AppStreams&) = delete;
  AppStreams& operator=(const AppStreams&) = delete;

  // libpulse's side, with the loop locked. Start follows the server's sink inputs and attaches
  // to those that play already; false when the server refuses. Stop lets every stream go; it
  // comes before the context is disconnected.
  bool Start(pa_context* pContext);
  void Stop();

  // The capture thread's side. Ready: at least one stream is attached and every attached one
  // holds the next buffer. Mix: the next nFrames stereo frames of all of them, summed and kept
  // inside the 16-bit range; silence when none plays.
  bool Ready() const;
  void Mix(int16_t* pTo, size_t nFrames);
  // Frames the rings could not keep while the host held the capture thread.
  uint64_t Dropped() const;

 private:
  enum SlotState : int { kFree, kAttaching, kActive, kClosing };
  struct Slot {
    AppStreams* pOwner = nullptr;
    std::atomic<int> nState{kFree};
    uint32_t nInput = PA_INVALID_INDEX;  // libpulse's thread only: the sink input followed
    pa_stream* pStream = nullptr;        // libpulse's thread only
    std::unique_ptr<FrameRing> ring;
    BufferTaker taker{0};
  };

  // Tells pmcGetAppStreamCount how many streams are attached; libpulse's thread.
  void Publish() const;
  bool Matches(const pa_sink_input_info& info) const;
  void Consider(const pa_sink_input_info& info);
  void Attach(Slot& slot, const char* szMonitor);
  void Release(Slot& slot);

  static void OnEvent(pa_context* pContext, pa_subscription_event_type_t type, uint32_t nIndex,
                      void* pUser);
  static void OnInput(pa_context* pContext, const pa_sink_input_info* pInfo, int nEol, void* pUser);
  static void OnSink(pa_context* pContext, const pa_sink_info* pInfo, int nEol, void* pUser);
  static void OnStreamState(pa_stream* pStream, void* pUser);
  static void OnRead(pa_stream* pStream, size_t nBytes, void* pUser);

  const std::string m_app;
  const uint32_t m_nSinkIndex;
  const pa_sample_spec m_spec;
  const size_t m_nFrames;
  void (*const m_pOnData)(void*);
  void* const m_pUser;
  pa_context* m_pContext = nullptr;
  bool m_bFullTold = false;  // libpulse's thread: the line about too many streams was written
  std::array<Slot, kSlots> m_slots;
  std::vector<int16_t> m_scratch;  // capture thread: one stream's buffer
  std::vector<int32_t> m_sum;      // capture thread: the mix before it is kept in range
};

}  // namespace pelmora

#endif
