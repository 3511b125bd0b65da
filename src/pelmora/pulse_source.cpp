// The PulseAudio source: the system sound is the monitor of a sink, the microphone a source.
//
// The capture thread runs libpulse's main loop itself: no thread of libpulse's. It sleeps until
// the next buffer should have come, then dispatches what the server sent in the meantime (each
// chunk into the capture's timeline, timeline.h, a ring per stream allocated once) and watches
// the connection only for what completes the buffer. PulseAudio sends every block its sink
// renders as it comes (every 10 ms): those chunks wait in the socket instead of waking a thread
// each. While the host's callback holds the thread (an encoder draining at a roll-over) the
// server keeps what comes, and the backlog is dispatched at once afterwards. The loop's callbacks
// let us follow the server's and the streams' state, which the simple API hides: default changes,
// devices that go, a server that goes away are handled on the capture thread, between buffers.
// Host threads never touch the loop: begin opens it before the thread starts, end stops the
// thread (waking it through an event of the loop) before the loop is freed.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <climits>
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
  std::string sink;    // the system sound: the sink whose monitor that is
  // No device was named, or the named one went away: the server's default is recorded, and
  // followed when it changes.
  bool bFollowsDefault = false;
  // The named device went away and the default stands in: the named one is recorded again when
  // it comes back.
  bool bStandIn = false;
  pa_stream* pStream = nullptr;
  Feed feed;
  std::unique_ptr<FeedLane> lane;
};

class PulseSource final : public Source, public Pump {
 public:
  PulseSource(const Settings& settings, Deliverer& deliverer)
      : m_settings(settings), m_deliverer(deliverer), m_timeline(deliverer) {}
  ~PulseSource() override;
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  bool Open();
  void Run(Deliverer& deliverer) override;
  void Drain() override;
  void Await(Clock::time_point deadline) override;
  bool Busy(Clock::time_point now) const override { return now < m_watchUntil; }

 private:
  // Runs the loop until pred() holds; false on time-out or a failed context. While opening.
  template <typename Pred>
  bool WaitFor(Pred pred);
  // Waits for the answer of an introspection request; true when the server found what was asked.
  bool AwaitAnswer(pa_operation* pOperation, const struct ServerAnswer& answer);
  bool ServerNames(std::string* pDefaultSink, std::string* pDefaultSource);
  bool SinkMonitor(const std::string& sink, std::string* pMonitor);
  bool SourceExists(const std::string& source);
  // Creates the stream's pa_stream on the current context and connects it to stream.device.
  bool ConnectStream(Stream& stream);
  bool OpenStream(Stream& stream);
  bool OpenApps(const std::string& sink);
  void Subscribe();
  void Lose(const char* szWhy);

  // Devices and servers that come and go, on the loop's thread. A stream that is replaced keeps
  // its feed: the timeline places what the new stream records by its time, and the stretch
  // between is silence.
  void DropStream(Stream& stream);
  // Records the stream from another PulseAudio source (for the system sound, the monitor of
  // sink); says why with a line of the event's kind.
  void Replace(Stream& stream, const std::string& sink, const std::string& source, int32_t nEvent,
               const std::string& line);
  // The same, for the system sound from a sink whose monitor is asked for first.
  void ReplaceBySink(Stream& stream, const std::string& sink, int32_t nEvent,
                     const std::string& line);
  // Asks the server for its defaults and records, for every stream that needs one, what it
  // should: the default it follows, the fallback of a device that went away, and after a
  // reconnection the same devices as before.
  void Reconsider();
  void FollowDefaults(const std::string& defaultSink, const std::string& defaultSource);
  void StreamLost(Stream& stream);
  // A sink or source appeared: a stream whose named device it may be asks whether it is back.
  void AskBack(Stream& stream);
  // Follows the application's streams again after a reconnection: of the named sink, once it
  // is there (its index is the new server's).
  void StartApps();
  // Its answer: records the named device again if it is there and still missed; frees pAsk.
  void ReturnIfBack(struct BackAsk* pAsk);
  void ServerLost(const char* szWhy);
  void ScheduleRetry();
  void Retry();
  // Asks for the defaults again in a while: the server may not have chosen its new one yet.
  void ReconsiderLater();
  void StreamReady(Stream& stream);
  void FinishReconnect();
  // Starts (or restarts) *ppEvent to call pCallback in usDelay.
  void Schedule(pa_time_event** ppEvent, pa_usec_t usDelay, pa_time_event_cb_t pCallback);

  // A request is on its way (a device or the server changed): the loop is watched for a while,
  // so that the answers and the requests that follow take a round trip each, not a buffer each.
  void Watch() { m_watchUntil = Clock::now() + std::chrono::seconds(1); }

  static void OnContextState(pa_context* pContext, void* pUser);
  static void OnStreamState(pa_stream* pStream, void* pUser);
  static void OnRead(pa_stream* pStream, size_t nBytes, void* pUser);
  static void OnSuspended(pa_stream* pStream, void* pUser);
  static void OnEvent(pa_context* pContext, pa_subscription_event_type_t type, uint32_t nIndex,
                      void* pUser);
  static void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser);
  static void OnWakeUp(pa_mainloop_api*, pa_io_event*, int nFd, pa_io_event_flags_t, void*);

  const Settings m_settings;
  Deliverer& m_deliverer;
  Timeline m_timeline;
  pa_mainloop* m_pLoop = nullptr;
  // Notified by the deliverer's signal (pmcEndRecord, a loss): ends a wait in the loop.
  int m_nWakeFd = -1;
  pa_io_event* m_pWakeEvent = nullptr;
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
  bool m_bTimedOut = false;             // while opening
  bool m_bPipeWire = false;             // the server is PipeWire's PulseAudio service
  std::atomic<bool> m_bRunning{false};  // opened: a failure from now on is a loss
  StreamLoss m_loss;
  // The loop's thread: the server went away and is being reconnected to.
  bool m_bReconnecting = false;
  bool m_bReconsidering = false;  // a question for the defaults is on its way
  bool m_bReconsiderAgain = false;
  Clock::time_point m_lostAt;
  std::string m_lostWhy;
  pa_time_event* m_pRetry = nullptr;       // the next attempt to reconnect
  pa_time_event* m_pReconsider = nullptr;  // the next question for the defaults
  Clock::time_point m_watchUntil;
};

PulseSource::~PulseSource() {
  // The capture thread has ended: the loop is this thread's.
  m_deliverer.Wakeup().SetHook(nullptr, nullptr);
  if (m_pLoop != nullptr) {
    pa_mainloop_api* pApi = pa_mainloop_get_api(m_pLoop);
    if (m_pWakeEvent != nullptr) pApi->io_free(m_pWakeEvent);
    if (m_apps) m_apps->Stop();
    for (Stream& stream : m_streams) DropStream(stream);
    for (pa_time_event* pEvent : {m_pRetry, m_pReconsider}) {
      if (pEvent != nullptr) pApi->time_free(pEvent);
    }
    if (m_pContext != nullptr) {
      pa_context_set_state_callback(m_pContext, nullptr, nullptr);
      pa_context_set_subscribe_callback(m_pContext, nullptr, nullptr);
      pa_context_disconnect(m_pContext);
      pa_context_unref(m_pContext);
      m_pContext = nullptr;
    }
    pa_mainloop_free(m_pLoop);
  }
  if (m_nWakeFd >= 0) close(m_nWakeFd);
}

void PulseSource::Lose(const char* szWhy) {
  if (!m_bRunning.load()) return;
  m_loss.Lose(m_deliverer, szWhy);
}

void PulseSource::OnContextState(pa_context* pContext, void* pUser) {
  auto* self = static_cast<PulseSource*>(pUser);
  // While opening, the opener waits for each answer itself.
  if (self->m_bRunning) self->Watch();
  const pa_context_state_t state = pa_context_get_state(pContext);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    char line[200];
    std::snprintf(line, sizeof(line), "the PulseAudio server went away (%s)",
                  pa_strerror(pa_context_errno(pContext)));
    self->ServerLost(line);
  } else if (state == PA_CONTEXT_READY && self->m_bReconnecting) {
    self->Subscribe();
    if (self->m_apps) self->StartApps();
    self->Reconsider();
    self->FinishReconnect();  // with no device stream to wait for
  }
}

void PulseSource::OnStreamState(pa_stream* pStream, void* pUser) {
  auto* stream = static_cast<Stream*>(pUser);
  PulseSource* self = stream->pOwner;
  if (self->m_bRunning) self->Watch();
  const pa_stream_state_t state = pa_stream_get_state(pStream);
  if (state == PA_STREAM_READY) {
    self->StreamReady(*stream);
  } else if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->m_bRunning &&
             pa_context_get_state(self->m_pContext) == PA_CONTEXT_READY) {
    // The server is there and the stream's device is not (a server that goes away is the
    // context's).
    self->StreamLost(*stream);
  }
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
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && self->m_apps) {
    self->Watch();
    self->m_apps->OnEvent(type, nIndex);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && self->m_bRunning) {
    // The defaults may have changed.
    self->Reconsider();
  } else if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
             (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW &&
             self->m_bRunning && !self->m_bReconnecting) {
    if (self->m_apps && !self->m_apps->Started() && facility == PA_SUBSCRIPTION_EVENT_SINK) {
      self->StartApps();
    }
    for (size_t i = 0; i < self->m_nActive; ++i) {
      Stream& stream = *self->m_active[i];
      // A sink comes with its monitor: the system sound waits for the sink.
      const bool bSystem = stream.role == kSystemSound;
      if (stream.bStandIn && bSystem == (facility == PA_SUBSCRIPTION_EVENT_SINK)) {
        self->AskBack(stream);
      }
    }
  }
}

void PulseSource::Subscribe() {
  pa_context_set_subscribe_callback(m_pContext, &OnEvent, this);
  auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER);
  if (m_apps) mask = static_cast<pa_subscription_mask_t>(mask | PA_SUBSCRIPTION_MASK_SINK_INPUT);
  // Named devices, to return to one that went away when it comes back.
  if (!m_settings.sink.empty()) {
    mask = static_cast<pa_subscription_mask_t>(mask | PA_SUBSCRIPTION_MASK_SINK);
  }
  if (!m_settings.source.empty()) {
    mask = static_cast<pa_subscription_mask_t>(mask | PA_SUBSCRIPTION_MASK_SOURCE);
  }
  if (pa_operation* pSubscribe = pa_context_subscribe(m_pContext, mask, nullptr, nullptr)) {
    pa_operation_unref(pSubscribe);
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
  static_cast<PulseSource*>(pUser)->m_bTimedOut = true;
}

void PulseSource::OnWakeUp(pa_mainloop_api*, pa_io_event*, int nFd, pa_io_event_flags_t, void*) {
  uint64_t nCount = 0;
  if (read(nFd, &nCount, sizeof(nCount)) < 0) return;  // taken by an earlier wake-up
}

void PulseSource::Drain() {
  while (pa_mainloop_iterate(m_pLoop, 0, nullptr) > 0) {
  }
}

void PulseSource::Await(Clock::time_point deadline) {
  const auto wait = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  const int nTimeoutUs = wait <= 0 ? 0 : wait >= INT_MAX ? INT_MAX : static_cast<int>(wait);
  if (pa_mainloop_prepare(m_pLoop, nTimeoutUs) < 0 || pa_mainloop_poll(m_pLoop) < 0) return;
  pa_mainloop_dispatch(m_pLoop);
}

template <typename Pred>
bool PulseSource::WaitFor(Pred pred) {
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
    if (pa_mainloop_iterate(m_pLoop, 1, nullptr) < 0) break;
  }
  if (pTimer != nullptr) pa_mainloop_get_api(m_pLoop)->time_free(pTimer);
  return bDone;
}

struct ServerAnswer {
  bool bDone = false;
  bool bFound = false;
  bool bFlag = false;
  std::string first, second;
};

bool PulseSource::AwaitAnswer(pa_operation* pOperation, const ServerAnswer& answer) {
  if (pOperation == nullptr) return false;
  const bool bAnswered = WaitFor([&] { return answer.bDone; });
  pa_operation_unref(pOperation);
  return bAnswered && answer.bFound;
}

bool PulseSource::ServerNames(std::string* pDefaultSink, std::string* pDefaultSource) {
  ServerAnswer answer;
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
      },
      &answer);
  if (!AwaitAnswer(pOperation, answer)) return false;
  *pDefaultSink = answer.first;
  *pDefaultSource = answer.second;
  m_bPipeWire = answer.bFlag;
  return true;
}

bool PulseSource::SinkMonitor(const std::string& sink, std::string* pMonitor) {
  ServerAnswer answer;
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
        if (nEol != 0) a->bDone = true;
      },
      &answer);
  if (!AwaitAnswer(pOperation, answer)) return false;
  *pMonitor = answer.first;
  return true;
}

bool PulseSource::SourceExists(const std::string& source) {
  ServerAnswer answer;
  pa_operation* pOperation = pa_context_get_source_info_by_name(
      m_pContext, source.c_str(),
      [](pa_context*, const pa_source_info* pInfo, int nEol, void* pUser) {
        auto* a = static_cast<ServerAnswer*>(pUser);
        if (pInfo != nullptr) a->bFound = true;
        if (nEol != 0) a->bDone = true;
      },
      &answer);
  return AwaitAnswer(pOperation, answer);
}

bool PulseSource::ConnectStream(Stream& stream) {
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
  // The server does not move the stream on its own: when its device goes away, Pelmora chooses
  // what comes instead, and says so.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  return pa_stream_connect_record(stream.pStream, stream.device.c_str(), &attr, flags) == 0;
}

bool PulseSource::OpenStream(Stream& stream) {
  return ConnectStream(stream) && WaitFor([&] {
           const pa_stream_state_t state = pa_stream_get_state(stream.pStream);
           return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
         }) &&
         pa_stream_get_state(stream.pStream) == PA_STREAM_READY;
}

void PulseSource::DropStream(Stream& stream) {
  if (stream.pStream == nullptr) return;
  pa_stream_set_read_callback(stream.pStream, nullptr, nullptr);
  pa_stream_set_state_callback(stream.pStream, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream.pStream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream.pStream))) pa_stream_disconnect(stream.pStream);
  pa_stream_unref(stream.pStream);
  stream.pStream = nullptr;
}

void PulseSource::Replace(Stream& stream, const std::string& sink, const std::string& source,
                          int32_t nEvent, const std::string& line) {
  Watch();
  DropStream(stream);
  stream.feed.SetIdle(true);
  stream.sink = sink;
  stream.device = source;
  const std::string& named = stream.role == kSystemSound ? m_settings.sink : m_settings.source;
  if (!named.empty() && named == (stream.role == kSystemSound ? sink : source)) {
    stream.bStandIn = false;
    stream.bFollowsDefault = false;
  }
  stream.feed.BeginRun();
  if (!line.empty()) TheStatus().Event(nEvent, line.c_str());
  if (!ConnectStream(stream)) {
    DropStream(stream);
    char why[400];
    std::snprintf(why, sizeof(why), "cannot record the %s from \"%s\": %s", kRoleNames[stream.role],
                  source.c_str(), pa_strerror(pa_context_errno(m_pContext)));
    Lose(why);
  }
}

struct SinkAsk {
  PulseSource* pOwner;
  Stream* pStream;
  std::string sink;
  int32_t nEvent;
  std::string line;
  std::string monitor;
};

void PulseSource::ReplaceBySink(Stream& stream, const std::string& sink, int32_t nEvent,
                                const std::string& line) {
  Watch();
  auto* pAsk = new SinkAsk{this, &stream, sink, nEvent, line, {}};
  pa_operation* pOperation = pa_context_get_sink_info_by_name(
      m_pContext, sink.c_str(),
      [](pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
        auto* ask = static_cast<SinkAsk*>(pUser);
        if (pInfo != nullptr && pInfo->monitor_source_name != nullptr && pInfo->name != nullptr &&
            ask->sink == pInfo->name) {
          ask->monitor = pInfo->monitor_source_name;
        }
        if (nEol == 0) return;
        if (!ask->monitor.empty()) {
          ask->pOwner->Replace(*ask->pStream, ask->sink, ask->monitor, ask->nEvent, ask->line);
        } else if (!ask->pStream->bFollowsDefault) {
          // A named sink that is not there (after a reconnection): the default stands in.
          ask->pOwner->StreamLost(*ask->pStream);
        } else {
          // Gone again meanwhile: the defaults are asked for anew.
          ask->pOwner->ReconsiderLater();
        }
        delete ask;
      },
      pAsk);
  if (pOperation == nullptr) {
    delete pAsk;
    return;
  }
  pa_operation_unref(pOperation);
}

void PulseSource::Reconsider() {
  Watch();
  if (m_bReconsidering) {
    m_bReconsiderAgain = true;
    return;
  }
  m_bReconsidering = true;
  pa_operation* pOperation = pa_context_get_server_info(
      m_pContext,
      [](pa_context*, const pa_server_info* pInfo, void* pUser) {
        auto* self = static_cast<PulseSource*>(pUser);
        self->m_bReconsidering = false;
        if (pInfo != nullptr) {
          self->FollowDefaults(
              pInfo->default_sink_name != nullptr ? pInfo->default_sink_name : "",
              pInfo->default_source_name != nullptr ? pInfo->default_source_name : "");
        }
        if (self->m_bReconsiderAgain) {
          self->m_bReconsiderAgain = false;
          self->Reconsider();
        }
      },
      this);
  if (pOperation == nullptr) {
    m_bReconsidering = false;
    return;
  }
  pa_operation_unref(pOperation);
}

void PulseSource::FollowDefaults(const std::string& defaultSink, const std::string& defaultSource) {
  for (size_t i = 0; i < m_nActive; ++i) {
    Stream& stream = *m_active[i];
    if (stream.role == kSystemSound && m_apps) continue;
    const bool bSystem = stream.role == kSystemSound;
    const std::string& named = bSystem ? m_settings.sink : m_settings.source;
    const std::string& fallback = bSystem ? defaultSink : defaultSource;
    const bool bRecording = stream.pStream != nullptr;
    char line[600] = "";
    int32_t nEvent = PMC_EVENT_DEFAULT_FOLLOWED;
    std::string target;
    if (m_bReconnecting && !stream.bFollowsDefault) {
      // The same device as before the server went away.
      target = named;
    } else if (stream.bFollowsDefault) {
      if (bRecording && fallback == (bSystem ? stream.sink : stream.device)) continue;
      if (fallback.empty()) {
        // No default yet: the server may still be choosing one.
        ReconsiderLater();
        continue;
      }
      target = fallback;
      if (bRecording && !m_bReconnecting) {
        std::snprintf(line, sizeof(line), "the default %s is now \"%s\"; recording the %s from it",
                      bSystem ? "sink" : "source", target.c_str(), kRoleNames[stream.role]);
      }
    } else {
      continue;
    }
    if (target.empty()) continue;
    if (bSystem) {
      ReplaceBySink(stream, target, nEvent, line);
    } else {
      Replace(stream, "", target, nEvent, line);
    }
  }
}

void PulseSource::StreamLost(Stream& stream) {
  const bool bSystem = stream.role == kSystemSound;
  if (m_bReconnecting && !stream.bFollowsDefault &&
      Clock::now() - m_lostAt < std::chrono::duration<double>(m_settings.fReconnect)) {
    // A server that has just come back may not have the named device yet: it is waited for as
    // long as the server was.
    DropStream(stream);
    ReconsiderLater();
    return;
  }
  std::string gone = bSystem ? stream.sink : stream.device;
  if (gone.empty()) gone = bSystem ? m_settings.sink : m_settings.source;
  DropStream(stream);
  stream.feed.SetIdle(true);
  TheStatus().SetDevice(bSystem ? PMC_SOURCE_SYSTEM_SOUND : PMC_SOURCE_MICROPHONE, "");
  // The server's default stands in for a device that went away; it is asked for once the
  // server has chosen another.
  char line[600];
  std::snprintf(line, sizeof(line), "the %s \"%s\" of the %s went away; recording the default %s",
                bSystem ? "sink" : "source", gone.c_str(), kRoleNames[stream.role],
                bSystem ? "sink" : "source");
  TheStatus().Event(PMC_EVENT_DEVICE_REPLACED, line);
  stream.bFollowsDefault = true;
  stream.bStandIn = true;
  stream.sink.clear();
  stream.device.clear();
  // The server chooses its new default as the device goes: asked for at once, it may still
  // name the one that went.
  ReconsiderLater();
}

struct BackAsk {
  PulseSource* pOwner;
  Stream* pStream;
  std::string monitor;  // of the named sink, for the system sound
  bool bFound = false;
};

void PulseSource::AskBack(Stream& stream) {
  Watch();
  const bool bSystem = stream.role == kSystemSound;
  const std::string& named = bSystem ? m_settings.sink : m_settings.source;
  auto* pAsk = new BackAsk{this, &stream, {}, false};
  pa_operation* pOperation = nullptr;
  if (bSystem) {
    pOperation = pa_context_get_sink_info_by_name(
        m_pContext, named.c_str(),
        [](pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
          auto* ask = static_cast<BackAsk*>(pUser);
          // As for the sink asked for at the start: only a sink of that very name.
          if (pInfo != nullptr && pInfo->monitor_source_name != nullptr && pInfo->name != nullptr &&
              ask->pOwner->m_settings.sink == pInfo->name) {
            ask->bFound = true;
            ask->monitor = pInfo->monitor_source_name;
          }
          if (nEol != 0) ask->pOwner->ReturnIfBack(ask);
        },
        pAsk);
  } else {
    pOperation = pa_context_get_source_info_by_name(
        m_pContext, named.c_str(),
        [](pa_context*, const pa_source_info* pInfo, int nEol, void* pUser) {
          auto* ask = static_cast<BackAsk*>(pUser);
          if (pInfo != nullptr) ask->bFound = true;
          if (nEol != 0) ask->pOwner->ReturnIfBack(ask);
        },
        pAsk);
  }
  if (pOperation == nullptr) {
    delete pAsk;
    return;
  }
  pa_operation_unref(pOperation);
}

void PulseSource::ReturnIfBack(BackAsk* pAsk) {
  Stream& stream = *pAsk->pStream;
  if (pAsk->bFound && stream.bStandIn && m_bRunning && !m_bReconnecting) {
    const bool bSystem = stream.role == kSystemSound;
    const std::string& named = bSystem ? m_settings.sink : m_settings.source;
    char line[600];
    std::snprintf(line, sizeof(line), "the %s \"%s\" of the %s is back; recording from it again",
                  bSystem ? "sink" : "source", named.c_str(), kRoleNames[stream.role]);
    Replace(stream, bSystem ? named : "", bSystem ? pAsk->monitor : named,
            PMC_EVENT_DEVICE_REPLACED, line);
  }
  delete pAsk;
}

void PulseSource::StartApps() {
  Watch();
  if (m_settings.sink.empty()) {
    if (!m_apps->Start(m_pContext)) {
      Lose("the PulseAudio server does not report its playback streams");
    }
    return;
  }
  pa_operation* pOperation = pa_context_get_sink_info_by_name(
      m_pContext, m_settings.sink.c_str(),
      [](pa_context* pContext, const pa_sink_info* pInfo, int, void* pUser) {
        auto* self = static_cast<PulseSource*>(pUser);
        // Not there yet: its sink event starts them.
        if (pInfo == nullptr || pInfo->name == nullptr || self->m_settings.sink != pInfo->name ||
            self->m_apps->Started()) {
          return;
        }
        self->m_apps->SetSink(pInfo->index);
        if (!self->m_apps->Start(pContext)) {
          self->Lose("the PulseAudio server does not report its playback streams");
        }
      },
      this);
  if (pOperation != nullptr) pa_operation_unref(pOperation);
}

void PulseSource::StreamReady(Stream& stream) {
  TheStatus().SetDevice(
      stream.role == kSystemSound ? PMC_SOURCE_SYSTEM_SOUND : PMC_SOURCE_MICROPHONE,
      stream.device.c_str());
  FinishReconnect();
}

void PulseSource::FinishReconnect() {
  if (!m_bReconnecting) return;
  for (size_t i = 0; i < m_nActive; ++i) {
    const Stream& other = *m_active[i];
    if (other.role == kSystemSound && m_apps) continue;
    if (other.pStream == nullptr || pa_stream_get_state(other.pStream) != PA_STREAM_READY) return;
  }
  m_bReconnecting = false;
  TheStatus().SetState(PMC_CAPTURE_RUNNING);
  char line[200];
  std::snprintf(line, sizeof(line),
                "the PulseAudio server is back after %.1f s; the outage is silence in the "
                "recording",
                std::chrono::duration<double>(Clock::now() - m_lostAt).count());
  TheStatus().Event(PMC_EVENT_RECONNECTED, line);
}

void PulseSource::ServerLost(const char* szWhy) {
  if (!m_bRunning) return;
  if (m_bReconnecting) {
    // An attempt that did not reach the server.
    ScheduleRetry();
    return;
  }
  if (m_settings.fReconnect <= 0) {
    Lose(szWhy);
    return;
  }
  m_bReconnecting = true;
  m_lostAt = Clock::now();
  m_lostWhy = szWhy;
  if (m_apps) m_apps->Stop();
  for (size_t i = 0; i < m_nActive; ++i) {
    Stream& stream = *m_active[i];
    if (stream.role == kSystemSound && m_apps) continue;
    DropStream(stream);
    stream.feed.SetIdle(true);
  }
  TheStatus().SetState(PMC_CAPTURE_RECONNECTING);
  TheStatus().SetDevice(PMC_SOURCE_SYSTEM_SOUND, "");
  TheStatus().SetDevice(PMC_SOURCE_MICROPHONE, "");
  char line[300];
  std::snprintf(line, sizeof(line),
                "%s; silence is recorded while it is reconnected to, for up to %g s", szWhy,
                m_settings.fReconnect);
  TheStatus().Event(PMC_EVENT_SERVER_LOST, line);
  ScheduleRetry();
}

void PulseSource::Schedule(pa_time_event** ppEvent, pa_usec_t usDelay,
                           pa_time_event_cb_t pCallback) {
  pa_mainloop_api* pApi = pa_mainloop_get_api(m_pLoop);
  struct timeval when;
  pa_timeval_add(pa_gettimeofday(&when), usDelay);
  if (*ppEvent == nullptr) {
    *ppEvent = pApi->time_new(pApi, &when, pCallback, this);
  } else {
    pApi->time_restart(*ppEvent, &when);
  }
}

void PulseSource::ScheduleRetry() {
  Schedule(&m_pRetry, 300'000,
           [](pa_mainloop_api* pApi, pa_time_event* pEvent, const struct timeval*, void* pUser) {
             pApi->time_restart(pEvent, nullptr);  // once, until scheduled again
             static_cast<PulseSource*>(pUser)->Retry();
           });
}

void PulseSource::ReconsiderLater() {
  Schedule(&m_pReconsider, 200'000,
           [](pa_mainloop_api* pApi, pa_time_event* pEvent, const struct timeval*, void* pUser) {
             pApi->time_restart(pEvent, nullptr);
             auto* self = static_cast<PulseSource*>(pUser);
             if (self->m_pContext != nullptr &&
                 pa_context_get_state(self->m_pContext) == PA_CONTEXT_READY) {
               self->Reconsider();
             }
           });
}

void PulseSource::Retry() {
  // The failed context is let go here, outside its own callback.
  if (m_pContext != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_pContext))) {
    pa_context_set_state_callback(m_pContext, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_pContext, nullptr, nullptr);
    pa_context_unref(m_pContext);
    m_pContext = nullptr;
  }
  if (!m_bReconnecting || m_pContext != nullptr) return;
  if (Clock::now() - m_lostAt >= std::chrono::duration<double>(m_settings.fReconnect)) {
    Lose(m_lostWhy.c_str());
    return;
  }
  m_pContext = pa_context_new(pa_mainloop_get_api(m_pLoop), "Pelmora");
  if (m_pContext == nullptr) {
    ScheduleRetry();
    return;
  }
  pa_context_set_state_callback(m_pContext, &OnContextState, this);
  if (pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ScheduleRetry();
}

bool PulseSource::Open() {
  m_spec.format = PA_SAMPLE_S16LE;
  m_spec.channels = kChannels;
  m_spec.rate = static_cast<uint32_t>(m_deliverer.SampleRate());
  m_pLoop = pa_mainloop_new();
  m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_pLoop == nullptr || m_nWakeFd < 0) {
    Report("cannot create the PulseAudio main loop");
    return false;
  }
  pa_mainloop_api* pApi = pa_mainloop_get_api(m_pLoop);
  m_pWakeEvent = pApi->io_new(pApi, m_nWakeFd, PA_IO_EVENT_INPUT, &OnWakeUp, nullptr);
  m_deliverer.Wakeup().SetHook(
      [](void* pFd) {
        const uint64_t nOne = 1;
        if (write(*static_cast<int*>(pFd), &nOne, sizeof(nOne)) < 0) return;  // one is pending
      },
      &m_nWakeFd);
  m_pContext = pa_context_new(pApi, "Pelmora");
  if (m_pContext == nullptr) {
    Report("cannot create a PulseAudio context");
    return false;
  }
  pa_context_set_state_callback(m_pContext, &OnContextState, this);

  // The server named by PULSE_SERVER or the client configuration; never a spawned one.
  if (pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      !WaitFor([&] { return pa_context_get_state(m_pContext) == PA_CONTEXT_READY; })) {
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
    stream.sink = sink;
    stream.bFollowsDefault = m_settings.sink.empty();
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
    stream.bFollowsDefault = m_settings.source.empty();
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
  m_timeline.SetLanes(lanes[0], lanes[1], m_settings.bDriftCorrection);
  m_timeline.SetPump(this);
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
  // The defaults, to follow them.
  Subscribe();
  m_timeline.Begin();
  m_bRunning.store(true);
  // Answers are on their way: the playback streams of the application to attach.
  if (m_apps) Watch();
  return true;
}

bool PulseSource::OpenApps(const std::string& sink) {
  uint32_t nSinkIndex = PA_INVALID_INDEX;
  if (!sink.empty()) {
    ServerAnswer answer;
    pa_operation* pOperation = pa_context_get_sink_info_by_name(
        m_pContext, sink.c_str(),
        [](pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
          auto* a = static_cast<ServerAnswer*>(pUser);
          if (pInfo != nullptr) {
            a->bFound = true;
            a->first = std::to_string(pInfo->index);
          }
          if (nEol != 0) a->bDone = true;
        },
        &answer);
    if (!AwaitAnswer(pOperation, answer)) {
      Report("no PulseAudio sink named \"%s\" (system sound)", sink.c_str());
      return false;
    }
    nSinkIndex = static_cast<uint32_t>(std::stoul(answer.first));
  }
  m_apps = std::make_unique<AppStreams>(m_settings.app, nSinkIndex, m_spec, m_timeline);
  Subscribe();
  if (!m_apps->Start(m_pContext)) {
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
