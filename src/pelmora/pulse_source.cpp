// The PulseAudio source: the system sound is the monitor of a sink, the microphone a source.
//
// libpulse's threaded main loop runs the streams. Its thread only feeds what arrives into the
// capture's timeline (timeline.h), a ring per stream allocated once; the capture thread takes one
// buffer from it and calls the host. The server hands data over in fragments of one buffer, and
// the loop's thread wakes the capture thread only once every stream holds what the next buffer
// needs: each thread wakes about once per buffer. The host's callback may block (an encoder
// draining at a roll-over) without holding up the server connection, and the loop's callbacks let
// us follow the server's and the streams' state, which the simple API hides.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_streams.h"
#include "capture.h"
#include "echo_canceller.h"
#include "report.h"
#include "timeline.h"

namespace pelmora {
namespace {

constexpr pa_usec_t kAnswerTimeoutUs = 5'000'000;  // for the server to answer a request

enum StreamRole { kSystemSound = 0, kMicrophone = 1 };
constexpr const char* kRoleNames[] = {"system sound", "microphone"};

class PulseSource;

struct Stream {
  PulseSource* pOwner = nullptr;
  StreamRole role = kSystemSound;
  std::string device;  // the PulseAudio source recorded from
  pa_stream* pStream = nullptr;
  Feed feed;
  std::unique_ptr<FeedLane> lane;
};

class PulseSource final : public Source {
 public:
  PulseSource(const Settings& settings, Deliverer& deliverer)
      : m_settings(settings), m_deliverer(deliverer), m_timeline(deliverer) {}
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
  void Lose(const char* szWhy);

  static void OnContextState(pa_context* pContext, void* pUser);
  static void OnStreamState(pa_stream* pStream, void* pUser);
  static void OnRead(pa_stream* pStream, size_t nBytes, void* pUser);
  static void OnSuspended(pa_stream* pStream, void* pUser);
  static void OnEvent(pa_context* pContext, pa_subscription_event_type_t type, uint32_t nIndex,
                      void* pUser);
  static void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser);

  const Settings m_settings;
  Deliverer& m_deliverer;
  Timeline m_timeline;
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
  bool m_bTimedOut = false;             // loop thread and opener, under the loop's lock
  bool m_bPipeWire = false;             // the server is PipeWire's PulseAudio service
  std::atomic<bool> m_bRunning{false};  // opened: a failure from now on is a loss
  StreamLoss m_loss;
};

PulseSource::~PulseSource() {
  if (m_pLoop == nullptr) return;
  pa_threaded_mainloop_lock(m_pLoop);
  if (m_apps) m_apps->Stop();
  for (Stream& stream : m_streams) {
    if (stream.pStream == nullptr) continue;
    pa_stream_set_read_callback(stream.pStream, nullptr, nullptr);
    pa_stream_set_state_callback(stream.pStream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream.pStream, nullptr, nullptr);
    pa_stream_disconnect(stream.pStream);
    pa_stream_unref(stream.pStream);
    stream.pStream = nullptr;
  }
  if (m_pContext != nullptr) {
    pa_context_set_state_callback(m_pContext, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_pContext, nullptr, nullptr);
    pa_context_disconnect(m_pContext);
    pa_context_unref(m_pContext);
    m_pContext = nullptr;
  }
  pa_threaded_mainloop_unlock(m_pLoop);
  pa_threaded_mainloop_stop(m_pLoop);
  pa_threaded_mainloop_free(m_pLoop);
}

void PulseSource::Lose(const char* szWhy) {
  if (!m_bRunning.load()) return;
  m_loss.Lose(m_deliverer, szWhy);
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
  Timeline& timeline = stream->pOwner->m_timeline;
  const void* pData = nullptr;
  size_t nBytes = 0;
  const Clock::time_point now = Clock::now();
  while (pa_stream_peek(pStream, &pData, &nBytes) == 0 && nBytes > 0) {
    const size_t nFrames = nBytes / (kChannels * sizeof(int16_t));
    if (pData == nullptr) {
      // A hole: time the server had nothing for.
      stream->feed.Skip(nFrames);
    } else {
      // Handed over as the fragment ends: its first frame was captured a fragment ago.
      const auto captured = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
          static_cast<int64_t>(nFrames) * 1'000'000'000 / timeline.Rate()));
      stream->feed.Write(static_cast<const int16_t*>(pData), nFrames, now - captured);
    }
    pa_stream_drop(pStream);
  }
  timeline.WakeIfReady();
}

void PulseSource::OnEvent(pa_context*, pa_subscription_event_type_t type, uint32_t nIndex,
                          void* pUser) {
  auto* self = static_cast<PulseSource*>(pUser);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
      self->m_apps) {
    self->m_apps->OnEvent(type, nIndex);
  }
}

void PulseSource::OnSuspended(pa_stream* pStream, void* pUser) {
  // A suspended device produces nothing: silence stands in on time, and what comes after the
  // resume is placed by when it was captured.
  Feed& feed = static_cast<Stream*>(pUser)->feed;
  const bool bSuspended = pa_stream_is_suspended(pStream) == 1;
  feed.SetIdle(bSuspended);
  if (!bSuspended) feed.BeginRun();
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
  pa_stream_set_suspended_callback(stream.pStream, &OnSuspended, &stream);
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
  // The capture begins once its streams are opened: what they captured before is not part of
  // it, so they begin side by side.
  Lane* lanes[2] = {};
  for (size_t i = 0; i < m_nActive; ++i) {
    Stream& stream = *m_active[i];
    stream.pOwner = this;
    stream.role = &stream == &m_streams[kSystemSound] ? kSystemSound : kMicrophone;
    if (stream.role == kSystemSound && m_apps) {
      lanes[i] = m_apps.get();
      continue;
    }
    stream.feed.Allocate(m_timeline, m_timeline.RingFrames());
    stream.lane = std::make_unique<FeedLane>(
        stream.role == kSystemSound ? PMC_SOURCE_SYSTEM_SOUND : PMC_SOURCE_MICROPHONE, stream.feed);
    lanes[i] = stream.lane.get();
  }
  m_timeline.SetLanes(lanes[0], lanes[1]);
  for (size_t i = 0; i < m_nActive; ++i) {
    Stream& stream = *m_active[i];
    if (stream.role == kSystemSound && m_apps) continue;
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
    m_timeline.SetProcessor(
        [](void* pContext, int16_t* pFar, int16_t* pNear, size_t nFrames) {
          static_cast<EchoCanceller*>(pContext)->Process(pFar, pNear, nFrames);
        },
        m_echo.get());
  }
  for (size_t i = 0; i < m_nActive; ++i) {
    const Stream& stream = *m_active[i];
    TheStatus().SetDevice(
        stream.role == kSystemSound ? PMC_SOURCE_SYSTEM_SOUND : PMC_SOURCE_MICROPHONE,
        stream.role == kSystemSound && m_apps ? m_settings.app.c_str() : stream.device.c_str());
  }
  m_timeline.Begin();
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
  m_apps = std::make_unique<AppStreams>(m_settings.app, nSinkIndex, m_spec, m_timeline);
  pa_context_set_subscribe_callback(m_pContext, &OnEvent, this);
  pa_operation* pSubscribe =
      pa_context_subscribe(m_pContext, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
  if (pSubscribe != nullptr) pa_operation_unref(pSubscribe);
  if (pSubscribe == nullptr || !m_apps->Start(m_pContext)) {
    Report("the PulseAudio server does not report its playback streams");
    return false;
  }
  return true;
}

void PulseSource::Run(Deliverer&) {
  m_timeline.Run(m_loss);
}

}  // namespace

std::unique_ptr<Source> OpenDeviceSource(const Settings& settings, Deliverer& deliverer) {
  auto source = std::make_unique<PulseSource>(settings, deliverer);
  if (!source->Open()) return nullptr;
  return source;
}

}  // namespace pelmora
