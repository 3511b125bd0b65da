// The system sound of one application: the playback streams (sink inputs) of the applications
// of a name, each recorded on its own from the monitor of its sink and mixed.
//
// Streams come and go (a player opens one per track): the server's sink-input events are
// followed on the capture thread, whose loop attaches a monitor stream to each matching input as it
// appears and lets it go when it ends. Each attached stream has a slot with a ring allocated at
// the start, so the capture thread mixes without allocating or locking. Each stream is a feed of
// the capture's timeline that begins when it joins; while none plays the mix is silence on time,
// and the whole sink is never recorded instead.
#ifndef PELMORA_APP_STREAMS_H
#define PELMORA_APP_STREAMS_H

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timeline.h"

namespace pelmora {

class AppStreams final : public Lane {
 public:
  // Streams that play at once beyond this many are left out, with a line on standard error.
  static constexpr size_t kSlots = 8;

  // app: the application.name or binary name to follow. nSinkIndex: only inputs of this sink,
  // or PA_INVALID_INDEX for every sink.
  AppStreams(std::string app, uint32_t nSinkIndex, const pa_sample_spec& sampleSpec,
             Timeline& timeline);
  ~AppStreams() override;
  AppStreams(const AppStreams&) = delete;
  AppStreams& operator=(const AppStreams&) = delete;

  // The loop's side, on the thread that runs it. Start follows the server's sink inputs and
  // attaches to those that play already; false when the server refuses. Stop lets every stream go;
  // it comes before the context is disconnected.
  bool Start(pa_context* pContext);
  void Stop();
  bool Started() const { return m_pContext != nullptr; }
  // Only inputs of the sink of this index from the next Start on (a server reconnected to
  // numbers its sinks anew).
  void SetSink(uint32_t nSinkIndex) { m_nSinkIndex = nSinkIndex; }

  // The loop's side: a sink-input event of the context's subscription.
  void OnEvent(pa_subscription_event_type_t type, uint32_t nIndex);

  // The capture thread's side, as a lane: what every playing stream holds, and the next nFrames
  // stereo frames of all of them, summed and kept inside the 16-bit range; silence on time when
  // none plays.
  size_t Held() const override;
  Clock::time_point Expected(size_t nFrames) const override;
  Clock::time_point Due(size_t nFrames) const override;
  void Take(int16_t* pTo, size_t nFrames) override;
  uint64_t Dropped() const override;
  uint64_t Silence() const override;
  uint64_t Late() const override;

 private:
  enum SlotState : int { kFree, kAttaching, kActive, kClosing };
  struct Slot {
    AppStreams* pOwner = nullptr;
    std::atomic<int> nState{kFree};
    uint32_t nInput = PA_INVALID_INDEX;  // the loop's thread only: the sink input followed
    pa_stream* pStream = nullptr;        // the loop's thread only
    Feed feed;
  };

  // Tells pmcGetAppStreamCount how many streams are attached; the loop's thread.
  void Publish() const;
  bool Matches(const pa_sink_input_info& info) const;
  // The latest when(feed) of the playing streams that do not hold nFrames; with none playing,
  // patience after the capture's clock reaches the end of the next nFrames.
  template <typename When>
  Clock::time_point Latest(size_t nFrames, When when, Clock::duration patience) const;
  void Consider(const pa_sink_input_info& info);
  void Attach(Slot& slot, const char* szMonitor);
  void Release(Slot& slot);

  static void OnInput(pa_context* pContext, const pa_sink_input_info* pInfo, int nEol, void* pUser);
  static void OnSink(pa_context* pContext, const pa_sink_info* pInfo, int nEol, void* pUser);
  static void OnStreamState(pa_stream* pStream, void* pUser);
  static void OnRead(pa_stream* pStream, size_t nBytes, void* pUser);

  const std::string m_app;
  uint32_t m_nSinkIndex;  // the loop's thread
  const pa_sample_spec m_spec;
  const size_t m_nFrames;
  Timeline& m_timeline;
  pa_context* m_pContext = nullptr;
  bool m_bFullTold = false;  // the loop's thread: the line about too many streams was written
  std::array<Slot, kSlots> m_slots;
  std::vector<int16_t> m_scratch;     // capture thread: one stream's buffer
  std::vector<int32_t> m_sum;         // capture thread: the mix before it is kept in range
  std::atomic<uint64_t> m_nTaken{0};  // capture thread: timeline frames delivered
  std::atomic<uint64_t> m_nIdle{0};   // capture thread: of them, while none played
};

}  // namespace pelmora

#endif
