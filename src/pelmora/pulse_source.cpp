// The PulseAudio source: the system sound is the monitor of a sink, the microphone a source.
//
// libpulse's threaded main loop runs the streams. Its thread only copies what arrives into a
// ring per stream, allocated once; the capture thread takes one buffer from each ring and calls
// the host. The server hands data over in fragments of one buffer, and the loop's thread wakes
// the capture thread only once every stream holds what the next buffer needs: each thread wakes
// about once per buffer. The host's callback may block (an encoder draining at a roll-over) without
// holding up the server connection, and the loop's callbacks let us follow the server's and the
// streams' state, which the simple API hides.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_streams.h"
#include "capture.h"
#include "echo_canceller.h"
#include "frame_ring.h"
#include "report.h"

namespace pelmora {
namespace {

constexpr pa_usec_t kAnswerTimeoutUs = 5'000'000;  // for the server to answer a request
constexpr int kRingSeconds = 2;                    // how long the host may hold the capture thread

enum StreamRole { kSystemSound = 0, kMicrophone = 1 };
constexpr const char* kRoleNames[] = {"system sound", "microphone"};

class PulseSource;

struct Stream {
  PulseSource* pOwner = nullptr;
  StreamRole role = kSystemSound;
  std::string device;  // the PulseAudio source recorded from
  pa_stream* pStream = nullptr;
  std::unique_ptr<FrameRing> ring;
  std::atomic<bool> bFlowing{false};  // the first data arrived
  std::atomic<bool> bEnded{false};    // the server ended the stream
  BufferTaker taker{0};
  std::vector<int16_t> scratch;  // one buffer, for folding
};

class PulseSource final : public Source {
 public:
  PulseSource(const Settings& settings, Deliverer& deliverer)
      : m_settings(settings), m_deliverer(deliverer) {}
  ~PulseSource() override;
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  bool Open();
  void Run(Deliverer& deliverer) override;

 private:
  // Waits, with the loop locked, until pred() holds; false on time-out or a failed context.
  template <typename Pred>
  bool WaitLocked(Pred pred);
  // Waits for the answer of an introspection request; true when the server found what was asked.
  bool AwaitAnswer(pa_operation* pOperation, const struct ServerAnswer& answer);
  bool ServerNames(std::string* pDefaultSink, std::string* pDefaultSource);
  bool SinkMonitor(const std::string& sink, std::string* pMonitor);
  bool SourceExists(const std::string& source);
  bool OpenStream(Stream& stream);
  bool OpenApps(const std::string& sink);
  // Fills pTo with the next nFrames frames of the stream, silence where it has none.
  void Take(Stream& stream, int16_t* pTo, size_t nFrames);
  // Every stream holds the next buffer.
  bool Ready() const;
  static void WakeIfReady(void* pUser);
  void Lose(const char* szWhy);

  static void OnContextState(pa_context* pContext, void* pUser);
  static void OnStreamState(pa_stream* pStream, void* pUser);
  static void OnRead(pa_stream* pStream, size_t nBytes, void* pUser);
  static void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser);

  const Settings m_settings;
  Deliverer& m_deliverer;
  pa_threaded_mainloop* m_pLoop = nullptr;
  pa_context* m_pContext = nullptr;
  pa_sample_spec m_spec{};
  std::array<Stream, 2> m_streams;
  std::array<Stream*, 2> m_active{};  // the streams of the option, in channel order
  size_t m_nActive = 0;
  // With an application named, the system sound is the mix of its streams instead of a
  // sink's monitor.
  std::unique_ptr<AppStreams> m_apps;
  // With echo cancellation, the microphone's echo of the system sound is removed after each
  // is folded to mono; the two mono buffers are the capture thread's.
  std::unique_ptr<EchoCanceller> m_echo;
  std::vector<int16_t> m_farMono, m_nearMono;
  bool m_bTimedOut = false;             // loop thread and opener, under the loop's lock
  bool m_bPipeWire = false;             // the server is PipeWire's PulseAudio service
  std::atomic<bool> m_bRunning{false};  // opened: a failure from now on is a loss
  std::atomic<bool> m_bLost{false};
  char m_szLost[256] = {};  // why, written before m_bLost is set
};

PulseSource::~PulseSource() {
  if (m_pLoop == nullptr) return;
  pa_threaded_mainloop_lock(m_pLoop);
  if (m_apps) m_apps->Stop();
  for (Stream& stream : m_streams) {
    if (stream.pStream == nullptr) continue;
    pa_stream_set_read_callback(stream.pStream, nullptr, nullptr);
    pa_stream_set_state_callback(stream.pStream, nullptr, nullptr);
    pa_stream_disconnect(stream.pStream);
    pa_stream_unref(stream.pStream);
    stream.pStream = nullptr;
  }
  if (m_pContext != nullptr) {
    pa_context_set_state_callback(m_pContext, nullptr, nullptr);
    pa_context_disconnect(m_pContext);
    pa_context_unref(m_pContext);
    m_pContext = nullptr;
  }
  pa_threaded_mainloop_unlock(m_pLoop);
  pa_threaded_mainloop_stop(m_pLoop);
  pa_threaded_mainloop_free(m_pLoop);
}

void PulseSource::Lose(const char* szWhy) {
  if (!m_bRunning.load() || m_bLost.load()) return;
  std::snprintf(m_szLost, sizeof(m_szLost), "%s", szWhy);
  m_bLost.store(true, std::memory_order_release);
  m_deliverer.Wakeup().Notify();
}

void PulseSource::OnContextState(pa_context* pContext, void* pUser) {
  auto* self = static_cast<PulseSource*>(pUser);
  const pa_context_state_t state = pa_context_get_state(pContext);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    char line[200];
    std::snprintf(line, sizeof(line), "the PulseAudio server went away (%s)",
                  pa_strerror(pa_context_errno(pContext)));
    self->Lose(line);
  }
  pa_threaded_mainloop_signal(self->m_pLoop, 0);
}

void PulseSource::OnStreamState(pa_stream* pStream, void* pUser) {
  auto* stream = static_cast<Stream*>(pUser);
  const pa_stream_state_t state = pa_stream_get_state(pStream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    stream->bEnded.store(true);
    char line[400];
    std::snprintf(line, sizeof(line), "the %s stream from \"%s\" ended (%s)",
                  kRoleNames[stream->role], stream->device.c_str(),
                  pa_strerror(pa_context_errno(pa_stream_get_context(pStream))));
    stream->pOwner->Lose(line);
  }
  pa_threaded_mainloop_signal(stream->pOwner->m_pLoop, 0);
}

void PulseSource::OnRead(pa_stream* pStream, size_t, void* pUser) {
  auto* stream = static_cast<Stream*>(pUser);
  const void* pData = nullptr;
  size_t nBytes = 0;
  while (pa_stream_peek(pStream, &pData, &nBytes) == 0 && nBytes > 0) {
    // A hole (null data) is time the server had nothing for: it becomes silence.
    stream->ring->Write(static_cast<const int16_t*>(pData), nBytes / (kChannels * sizeof(int16_t)));
    pa_stream_drop(pStream);
  }
  // The first data wakes the capture thread, which waits for every stream to start; from then
  // on only a complete buffer does.
  const bool bFirst = !stream->bFlowing.exchange(true, std::memory_order_acq_rel);
  if (bFirst) {
    stream->pOwner->m_deliverer.Wakeup().Notify();
  } else {
    WakeIfReady(stream->pOwner);
  }
}

void PulseSource::WakeIfReady(void* pUser) {
  auto* self = static_cast<PulseSource*>(pUser);
  if (self->Ready()) self->m_deliverer.Wakeup().Notify();
}

void PulseSource::OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser) {
  auto* self = static_cast<PulseSource*>(pUser);
  self->m_bTimedOut = true;
  pa_threaded_mainloop_signal(self->m_pLoop, 0);
}

template <typename Pred>
bool PulseSource::WaitLocked(Pred pred) {
  m_bTimedOut = false;
  pa_time_event* pTimer =
      pa_context_rttime_new(m_pContext, pa_rtclock_now() + kAnswerTimeoutUs, &OnTimeout, this);
  bool bDone = false;
  for (;;) {
    if (pred()) {
      bDone = true;
      break;
    }
    if (m_bTimedOut || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_pContext))) break;
    pa_threaded_mainloop_wait(m_pLoop);
  }
  if (pTimer != nullptr) pa_threaded_mainloop_get_api(m_pLoop)->time_free(pTimer);
  return bDone;
}

struct ServerAnswer {
  explicit ServerAnswer(pa_threaded_mainloop* pLoopIn) : pLoop(pLoopIn) {}
  pa_threaded_mainloop* pLoop;
  bool bDone = false;
  bool bFound = false;
  bool bFlag = false;
  std::string first, second;
};

bool PulseSource::AwaitAnswer(pa_operation* pOperation, const ServerAnswer& answer) {
  if (pOperation == nullptr) return false;
  const bool bAnswered = WaitLocked([&] { return answer.bDone; });
  pa_operation_unref(pOperation);
  return bAnswered && answer.bFound;
}

bool PulseSource::ServerNames(std::string* pDefaultSink, std::string* pDefaultSource) {
  ServerAnswer answer(m_pLoop);
  pa_operation* pOperation = pa_context_get_server_info(
      m_pContext,
      [](pa_context*, const pa_server_info* pInfo, void* pUser) {
        auto* a = static_cast<ServerAnswer*>(pUser);
        if (pInfo != nullptr) {
          a->bFound = true;
          if (pInfo->default_sink_name != nullptr) a->first = pInfo->default_sink_name;
          if (pInfo->default_source_name != nullptr) a->second = pInfo->default_source_name;
          a->bFlag = pInfo->server_name != nullptr &&
                     std::strstr(pInfo->server_name, "PipeWire") != nullptr;
        }
        a->bDone = true;
        pa_threaded_mainloop_signal(a->pLoop, 0);
      },
      &answer);
  if (!AwaitAnswer(pOperation, answer)) return false;
  *pDefaultSink = answer.first;
  *pDefaultSource = answer.second;
  m_bPipeWire = answer.bFlag;
  return true;
}

bool PulseSource::SinkMonitor(const std::string& sink, std::string* pMonitor) {
  ServerAnswer answer(m_pLoop);
  answer.second = sink;
  pa_operation* pOperation = pa_context_get_sink_info_by_name(
      m_pContext, sink.c_str(),
      [](pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
        auto* a = static_cast<ServerAnswer*>(pUser);
        // PipeWire answers the name of a sink's monitor with the sink itself: only a sink of
        // that very name counts, so that a source is never taken for the system sound.
        if (pInfo != nullptr && pInfo->monitor_source_name != nullptr && pInfo->name != nullptr &&
            a->second == pInfo->name) {
          a->bFound = true;
          a->first = pInfo->monitor_source_name;
        }
        if (nEol != 0) {
          a->bDone = true;
          pa_threaded_mainloop_signal(a->pLoop, 0);
        }
      },
      &answer);
  if (!AwaitAnswer(pOperation, answer)) return false;
  *pMonitor = answer.first;
  return true;
}

bool PulseSource::SourceExists(const std::string& source) {
  ServerAnswer answer(m_pLoop);
  pa_operation* pOperation = pa_context_get_source_info_by_name(
      m_pContext, source.c_str(),
      [](pa_context*, const pa_source_info* pInfo, int nEol, void* pUser) {
        auto* a = static_cast<ServerAnswer*>(pUser);
        if (pInfo != nullptr) a->bFound = true;
        if (nEol != 0) {
          a->bDone = true;
          pa_threaded_mainloop_signal(a->pLoop, 0);
        }
      },
      &answer);
  return AwaitAnswer(pOperation, answer);
}

bool PulseSource::OpenStream(Stream& stream) {
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  char name[64];
  std::snprintf(name, sizeof(name), "Pelmora %s", kRoleNames[stream.role]);
  stream.pStream = pa_stream_new(m_pContext, name, &m_spec, &map);
  if (stream.pStream == nullptr) return false;
  pa_stream_set_state_callback(stream.pStream, &OnStreamState, &stream);
  pa_stream_set_read_callback(stream.pStream, &OnRead, &stream);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof(attr));  // the server's choice for all but the fragment
  attr.fragsize = static_cast<uint32_t>(m_deliverer.Frames() * kChannels * sizeof(int16_t));
  // A stream that may not move ends when its device goes away, rather than recording another.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream.pStream, stream.device.c_str(), &attr, flags) < 0) {
    return false;
  }
  return WaitLocked([&] {
           const pa_stream_state_t state = pa_stream_get_state(stream.pStream);
           return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
         }) &&
         pa_stream_get_state(stream.pStream) == PA_STREAM_READY;
}

bool PulseSource::Open() {
  m_spec.format = PA_SAMPLE_S16LE;
  m_spec.channels = kChannels;
  m_spec.rate = static_cast<uint32_t>(m_deliverer.SampleRate());
  m_pLoop = pa_threaded_mainloop_new();
  if (m_pLoop == nullptr) {
    Report("cannot create the PulseAudio main loop");
    return false;
  }
  m_pContext = pa_context_new(pa_threaded_mainloop_get_api(m_pLoop), "Pelmora");
  if (m_pContext == nullptr) {
    Report("cannot create a PulseAudio context");
    return false;
  }
  pa_context_set_state_callback(m_pContext, &OnContextState, this);
  if (pa_threaded_mainloop_start(m_pLoop) < 0) {
    Report("cannot start the PulseAudio main loop");
    return false;
  }
  pa_threaded_mainloop_lock(m_pLoop);
  struct Unlock {
    pa_threaded_mainloop* pLoop;
    ~Unlock() { pa_threaded_mainloop_unlock(pLoop); }
  } unlock{m_pLoop};

  // The server named by PULSE_SERVER or the client configuration; never a spawned one.
  if (pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      !WaitLocked([&] { return pa_context_get_state(m_pContext) == PA_CONTEXT_READY; })) {
    Report("cannot reach the PulseAudio server: %s",
           m_bTimedOut ? "no answer" : pa_strerror(pa_context_errno(m_pContext)));
    return false;
  }
  std::string defaultSink, defaultSource;
  if (!ServerNames(&defaultSink, &defaultSource)) {
    Report("the PulseAudio server did not describe itself");
    return false;
  }

  const int32_t nOption = m_settings.nOption;
  const size_t nRingFrames = static_cast<size_t>(m_spec.rate) * kRingSeconds + m_deliverer.Frames();
  if (nOption == 1 || nOption == 3) {
    const std::string sink = m_settings.sink.empty() ? defaultSink : m_settings.sink;
    Stream& stream = m_streams[kSystemSound];
    if (sink.empty()) {
      Report("the PulseAudio server has no default sink to record");
      return false;
    }
    if (!SinkMonitor(sink, &stream.device)) {
      Report("no PulseAudio sink named \"%s\" (system sound)", sink.c_str());
      return false;
    }
    m_active[m_nActive++] = &stream;
    if (!m_settings.app.empty() && !OpenApps(m_settings.sink.empty() ? "" : sink)) return false;
  }
  if (nOption == 2 || nOption == 3) {
    const std::string source = m_settings.source.empty() ? defaultSource : m_settings.source;
    Stream& stream = m_streams[kMicrophone];
    if (source.empty()) {
      Report("the PulseAudio server has no default source to record");
      return false;
    }
    if (!SourceExists(source)) {
      Report("no PulseAudio source named \"%s\" (microphone)", source.c_str());
      return false;
    }
    stream.device = source;
    m_active[m_nActive++] = &stream;
  }
  for (size_t i = 0; i < m_nActive; ++i) {
    Stream& stream = *m_active[i];
    stream.pOwner = this;
    stream.role = &stream == &m_streams[kSystemSound] ? kSystemSound : kMicrophone;
    stream.scratch.assign(static_cast<size_t>(m_deliverer.Frames()) * kChannels, 0);
    if (stream.role == kSystemSound && m_apps) {
      stream.bFlowing.store(true);  // the applications' streams start when they play
      continue;
    }
    stream.ring = std::make_unique<FrameRing>(nRingFrames);
    stream.taker.Reset(m_deliverer.Frames());
    if (!OpenStream(stream)) {
      // PipeWire accepts a stream at once but starts it only once its session manager has
      // linked it to the device.
      const char* szHint = m_bTimedOut && m_bPipeWire
                               ? " (the PipeWire server links no streams: is its session manager,"
                                 " such as WirePlumber, running?)"
                               : "";
      Report("cannot record the %s from \"%s\": %s%s", kRoleNames[stream.role],
             stream.device.c_str(),
             m_bTimedOut ? "no answer" : pa_strerror(pa_context_errno(m_pContext)), szHint);
      return false;
    }
  }
  if (m_settings.bEchoCancel && m_nActive == 2) {
    m_echo = EchoCanceller::Create(m_deliverer.SampleRate(), m_deliverer.Frames());
    if (!m_echo) return false;
    m_farMono.assign(m_deliverer.Frames(), 0);
    m_nearMono.assign(m_deliverer.Frames(), 0);
  }
  m_bRunning.store(true);
  return true;
}

bool PulseSource::OpenApps(const std::string& sink) {
  uint32_t nSinkIndex = PA_INVALID_INDEX;
  if (!sink.empty()) {
    ServerAnswer answer(m_pLoop);
    pa_operation* pOperation = pa_context_get_sink_info_by_name(
        m_pContext, sink.c_str(),
        [](pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
          auto* a = static_cast<ServerAnswer*>(pUser);
          if (pInfo != nullptr) {
            a->bFound = true;
            a->first = std::to_string(pInfo->index);
          }
          if (nEol != 0) {
            a->bDone = true;
            pa_threaded_mainloop_signal(a->pLoop, 0);
          }
        },
        &answer);
    if (!AwaitAnswer(pOperation, answer)) {
      Report("no PulseAudio sink named \"%s\" (system sound)", sink.c_str());
      return false;
    }
    nSinkIndex = static_cast<uint32_t>(std::stoul(answer.first));
  }
  const size_t nFrames = m_deliverer.Frames();
  const size_t nRingFrames = static_cast<size_t>(m_spec.rate) * kRingSeconds + nFrames;
  m_apps = std::make_unique<AppStreams>(m_settings.app, nSinkIndex, m_spec, nFrames, nRingFrames,
                                        &WakeIfReady, this);
  if (!m_apps->Start(m_pContext)) {
    Report("the PulseAudio server does not report its playback streams");
    return false;
  }
  return true;
}

bool PulseSource::Ready() const {
  for (size_t i = 0; i < m_nActive; ++i) {
    const Stream& stream = *m_active[i];
    if (stream.role == kSystemSound && m_apps) {
      if (!m_apps->Ready()) return false;
    } else if (stream.ring->Available() < stream.taker.Wanted()) {
      return false;
    }
  }
  return true;
}

void PulseSource::Take(Stream& stream, int16_t* pTo, size_t nFrames) {
  if (stream.role == kSystemSound && m_apps) {
    m_apps->Mix(pTo, nFrames);
  } else {
    stream.taker.Take(*stream.ring, pTo, nFrames);
  }
}

void PulseSource::Run(Deliverer& deliverer) {
  const size_t nFrames = deliverer.Frames();
  const Clock::duration period = deliverer.Period();
  const Clock::duration slack = period / 2;

  // The streams start apart: both begin with what arrives once each has started. One that
  // has not started within a buffer's time begins as silence, so the first buffer is on time.
  deliverer.WaitUntil(Clock::now() + period + slack, [&] {
    if (m_bLost.load(std::memory_order_acquire)) return true;
    for (size_t i = 0; i < m_nActive; ++i) {
      if (!m_active[i]->bFlowing.load(std::memory_order_acquire)) return false;
    }
    return true;
  });
  for (size_t i = 0; i < m_nActive; ++i) {
    if (m_active[i]->ring) m_active[i]->ring->Read(nullptr, m_active[i]->ring->Available());
  }

  Clock::time_point deadline = Clock::now() + period + slack;
  while (!deliverer.StopRequested()) {
    const bool bReady = deliverer.WaitUntil(
        deadline, [&] { return m_bLost.load(std::memory_order_acquire) || Ready(); });
    if (deliverer.StopRequested()) break;
    if (m_bLost.load(std::memory_order_acquire)) {
      Report("%s; capture ended", m_szLost);
      break;
    }
    // On time with data, the next buffer is due a period after this one; without, the
    // silence keeps to the clock.
    deadline = bReady ? Clock::now() + period + slack : deadline + period;

    int16_t* pBuffer = deliverer.Buffer();
    if (m_nActive == 1) {
      Take(*m_active[0], pBuffer, nFrames);
    } else {
      Stream& system = *m_active[0];
      Stream& microphone = *m_active[1];
      Take(system, system.scratch.data(), nFrames);
      Take(microphone, microphone.scratch.data(), nFrames);
      const int16_t* pSystem = system.scratch.data();
      const int16_t* pMicrophone = microphone.scratch.data();
      if (m_echo) {
        for (size_t i = 0; i < nFrames; ++i) {
          m_farMono[i] = static_cast<int16_t>((pSystem[2 * i] + pSystem[2 * i + 1]) / 2);
          m_nearMono[i] = static_cast<int16_t>((pMicrophone[2 * i] + pMicrophone[2 * i + 1]) / 2);
        }
        m_echo->Process(m_farMono.data(), m_nearMono.data(), nFrames);
        for (size_t i = 0; i < nFrames; ++i) {
          pBuffer[2 * i] = m_farMono[i];
          pBuffer[2 * i + 1] = m_nearMono[i];
        }
      } else {
        for (size_t i = 0; i < nFrames * kChannels; i += kChannels) {
          pBuffer[i] = static_cast<int16_t>((pSystem[i] + pSystem[i + 1]) / 2);
          pBuffer[i + 1] = static_cast<int16_t>((pMicrophone[i] + pMicrophone[i + 1]) / 2);
        }
      }
      // Two devices on clocks of their own drift apart; past two buffers the one ahead skips
      // forward to stay beside the other. (The applications' streams keep to the clock.)
      if (system.ring) {
        const size_t nSystem = system.ring->Available();
        const size_t nMicrophone = microphone.ring->Available();
        if (nSystem > nMicrophone + 2 * nFrames) {
          system.ring->Read(nullptr, nSystem - nMicrophone);
        }
        if (nMicrophone > nSystem + 2 * nFrames) {
          microphone.ring->Read(nullptr, nMicrophone - nSystem);
        }
      }
    }
    if (!deliverer.Deliver()) break;
  }
  for (size_t i = 0; i < m_nActive; ++i) {
    const Stream& stream = *m_active[i];
    if (const uint64_t nDropped = stream.ring ? stream.ring->Dropped() : m_apps->Dropped();
        nDropped > 0) {
      Report("%llu ms of %s were lost while the host held the capture",
             static_cast<unsigned long long>(nDropped * 1000 / m_spec.rate),
             kRoleNames[stream.role]);
    }
  }
}

}  // namespace

std::unique_ptr<Source> OpenDeviceSource(const Settings& settings, Deliverer& deliverer) {
  auto source = std::make_unique<PulseSource>(settings, deliverer);
  if (!source->Open()) return nullptr;
  return source;
}

}  // namespace pelmora
