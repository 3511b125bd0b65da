// The WASAPI source: the microphone from a capture endpoint, the system sound by loopback of a
// render endpoint (or, with loopback = no, from a capture endpoint such as a stereo mix). Shared
// mode, event-driven, converted by the audio engine to the capture format.
//
// One pump thread owns every COM object: it opens the endpoints, answers whether that worked,
// then waits on the streams' events and feeds each packet into the capture's timeline
// (timeline.h) by its device position and the time it was captured. The capture thread takes its
// buffers from the timeline, so the host's callback may block without the audio engine's buffers
// running over, and a loopback that sends no packets while nothing plays becomes silence.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: these need its types.
#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "capture.h"
#include "echo_canceller.h"
#include "report.h"
#include "timeline.h"
#include "wasapi_endpoint.h"

namespace pelmora {
namespace {

constexpr REFERENCE_TIME kEngineBuffer = 2'000'000;  // 200 ms, in units of 100 ns
// How often a named endpoint that the default stands in for is looked for, besides when the
// system says that an endpoint came: Wine never says so, and an endpoint invalidated by a change
// of its format stays active, so nothing is said of it either.
constexpr std::chrono::seconds kNamedLookEvery{1};

// One opened stream of an endpoint.
struct EndpointStream {
  std::string name;  // the endpoint recorded from, for the lines on standard error
  IMMDevice* pDevice = nullptr;
  IAudioClient* pClient = nullptr;
  IAudioCaptureClient* pCapture = nullptr;
  HANDLE hEvent = nullptr;
};

struct Endpoint {
  const char* szRole = "";  // "system sound" or "microphone", for the lines on standard error
  Feed feed;
  std::unique_ptr<FeedLane> lane;
  uint64_t nNextPosition = 0;  // the device position the next packet should have
  bool bPositioned = false;    // a packet came since the stream started
  // No endpoint was named, or the named one went away: the default is recorded, and followed
  // when it changes.
  bool bFollowsDefault = false;
  // The named endpoint went away and the default stands in: it is looked for, and returned to
  // when it is back.
  bool bReplaced = false;
  Clock::time_point lookAt;  // the next look for it
  bool bLost = false;        // closed after a failure; reopened when it can be
  Clock::time_point lostAt;
  Clock::time_point retryAt;  // the next attempt to reopen it
  std::string lostWhy;
  std::string wanted;  // the name or id asked for; empty: the default endpoint
  EDataFlow flow = eCapture;
  bool bLoopback = false;
  EndpointStream stream;
};

// Told by the system, on a thread of its own, that a default endpoint changed or that an
// endpoint came (plugged in, enabled); wakes the pump.
class EndpointWatch final : public IMMNotificationClient {
 public:
  HANDLE hChange = nullptr;
  std::atomic<bool> bChanged[2] = {};  // by flow: render, capture
  std::atomic<bool> bArrived{false};

  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }  // a member of the source
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppObject) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMNotificationClient)) {
      *ppObject = this;
      return S_OK;
    }
    *ppObject = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (role == eConsole && (flow == eRender || flow == eCapture)) {
      bChanged[flow == eRender ? 0 : 1].store(true);
      SetEvent(hChange);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD nState) override {
    if (nState == DEVICE_STATE_ACTIVE) Arrived();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override {
    Arrived();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  void Arrived() {
    bArrived.store(true);
    SetEvent(hChange);
  }
};

class WasapiSource final : public Source {
 public:
  WasapiSource(const Settings& settings, Deliverer& deliverer)
      : m_settings(settings), m_deliverer(deliverer), m_timeline(deliverer) {}
  ~WasapiSource() override;
  WasapiSource(const WasapiSource&) = delete;
  WasapiSource& operator=(const WasapiSource&) = delete;

  bool Open();
  void Run(Deliverer&) override { m_timeline.Run(m_loss); }

 private:
  void Pump(std::promise<bool>& opened);
  bool OpenEndpoints();
  // Opens into `stream` the endpoint's device: the default when bDefault, else the named one.
  // bQuiet: no line when there is none (an attempt to reopen).
  bool FindDevice(const Endpoint& endpoint, bool bDefault, EndpointStream& stream, bool bQuiet);
  bool StartStream(const Endpoint& endpoint, EndpointStream& stream, bool bQuiet);
  bool OpenStream(Endpoint& endpoint, bool bQuiet) {
    return FindDevice(endpoint, endpoint.bFollowsDefault, endpoint.stream, bQuiet) &&
           StartStream(endpoint, endpoint.stream, bQuiet);
  }
  // Feeds every packet that waits into the timeline; the failure when the endpoint failed.
  HRESULT Drain(Endpoint& endpoint);
  void CloseStream(EndpointStream& stream);
  void CloseEndpoint(Endpoint& endpoint) { CloseStream(endpoint.stream); }
  void CloseEndpoints();

  // Endpoints that come and go. A closed endpoint keeps its feed: the timeline places what the
  // reopened one records by its time, and the stretch between is silence.
  void EndpointLost(Endpoint& endpoint, HRESULT hr);
  void Reopen(Endpoint& endpoint);
  void FollowDefault(Endpoint& endpoint);
  void ReturnToNamed(Endpoint& endpoint);
  int SourceOf(const Endpoint& endpoint) const {
    return &endpoint == &m_endpoints[0] ? PMC_SOURCE_SYSTEM_SOUND : PMC_SOURCE_MICROPHONE;
  }

  const Settings m_settings;
  Deliverer& m_deliverer;
  Timeline m_timeline;
  std::array<Endpoint, 2> m_endpoints;  // system sound, microphone
  std::array<Endpoint*, 2> m_active{};  // in channel order
  size_t m_nActive = 0;
  StreamLoss m_loss;
  // With echo_cancel = on, the microphone's echo of the system sound is removed in the timeline.
  std::unique_ptr<EchoCanceller> m_echo;
  HANDLE m_hStop = nullptr;
  std::thread m_pump;
  // The pump's.
  IMMDeviceEnumerator* m_pEnumerator = nullptr;
  EndpointWatch m_watch;
  bool m_bReconnecting = false;  // an endpoint failed other than by going away
};

WasapiSource::~WasapiSource() {
  if (m_hStop != nullptr) SetEvent(m_hStop);
  if (m_pump.joinable()) m_pump.join();
  for (HANDLE hEvent : {m_hStop, m_watch.hChange}) {
    if (hEvent != nullptr) CloseHandle(hEvent);
  }
}

bool WasapiSource::Open() {
  // No counterpart here yet; recording the whole sink instead would record something else than
  // was asked for.
  if (!m_settings.app.empty()) {
    Report("app = %s: the sound of one application is not available with WASAPI",
           m_settings.app.c_str());
    return false;
  }
  Endpoint& system = m_endpoints[0];
  system.szRole = "system sound";
  system.wanted = m_settings.sink;
  system.bLoopback = m_settings.bLoopback;
  system.flow = m_settings.bLoopback ? eRender : eCapture;
  system.bFollowsDefault = system.wanted.empty();
  Endpoint& microphone = m_endpoints[1];
  microphone.szRole = "microphone";
  microphone.wanted = m_settings.source;
  microphone.flow = eCapture;
  microphone.bFollowsDefault = microphone.wanted.empty();
  if (m_settings.nOption == 1 || m_settings.nOption == 3) m_active[m_nActive++] = &system;
  if (m_settings.nOption == 2 || m_settings.nOption == 3) m_active[m_nActive++] = &microphone;
  Lane* lanes[2] = {};
  for (size_t i = 0; i < m_nActive; ++i) {
    Endpoint& endpoint = *m_active[i];
    endpoint.feed.Allocate(m_timeline, m_timeline.RingFrames());
    endpoint.lane = std::make_unique<FeedLane>(
        &endpoint == &m_endpoints[0] ? PMC_SOURCE_SYSTEM_SOUND : PMC_SOURCE_MICROPHONE,
        endpoint.feed);
    lanes[i] = endpoint.lane.get();
  }
  m_timeline.SetLanes(lanes[0], lanes[1], m_settings.bDriftCorrection);
  if (m_settings.bEchoCancel && m_nActive == 2) {
    m_echo = EchoCanceller::Create(m_deliverer.SampleRate(), m_deliverer.Frames());
    if (!m_echo) return false;
    m_timeline.SetProcessor(
        [](void* pContext, int16_t* pFar, int16_t* pNear, size_t nFrames) {
          static_cast<EchoCanceller*>(pContext)->Process(pFar, pNear, nFrames);
        },
        m_echo.get());
  }

  m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_watch.hChange = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_hStop == nullptr || m_watch.hChange == nullptr) {
    Report("cannot create an event (error %lu)", GetLastError());
    return false;
  }
  std::promise<bool> opened;
  std::future<bool> bOpened = opened.get_future();
  m_pump = std::thread([this, &opened] { Pump(opened); });
  return bOpened.get();
}

bool WasapiSource::FindDevice(const Endpoint& endpoint, bool bDefault, EndpointStream& stream,
                              bool bQuiet) {
  IMMDeviceEnumerator* pEnumerator = m_pEnumerator;
  const char* szKind = endpoint.flow == eRender ? "render" : "capture";
  stream.name.clear();
  if (bDefault) {
    const HRESULT hr =
        pEnumerator->GetDefaultAudioEndpoint(endpoint.flow, eConsole, &stream.pDevice);
    if (FAILED(hr)) {
      if (!bQuiet) {
        Report("there is no default %s endpoint for the %s (0x%08lx)", szKind, endpoint.szRole,
               static_cast<unsigned long>(hr));
      }
      return false;
    }
  }
  IMMDeviceCollection* pCollection = nullptr;
  if (FAILED(pEnumerator->EnumAudioEndpoints(endpoint.flow, DEVICE_STATE_ACTIVE, &pCollection))) {
    if (!bQuiet) Report("cannot list the %s endpoints", szKind);
    return false;
  }
  UINT nCount = 0;
  pCollection->GetCount(&nCount);
  for (UINT i = 0; i < nCount; ++i) {
    IMMDevice* pDevice = nullptr;
    if (FAILED(pCollection->Item(i, &pDevice))) continue;
    const std::string id = EndpointId(pDevice);
    const std::string name = EndpointText(pDevice, kFriendlyName);
    if (bDefault) {
      if (EndpointId(stream.pDevice) == id) stream.name = name;
      Release(pDevice);
    } else if (endpoint.wanted == name || endpoint.wanted == id) {
      stream.pDevice = pDevice;
      stream.name = name;
      break;
    } else {
      Release(pDevice);
    }
  }
  Release(pCollection);
  if (stream.pDevice == nullptr) {
    if (!bQuiet) {
      Report("no active %s endpoint named \"%s\" (%s)", szKind, endpoint.wanted.c_str(),
             endpoint.szRole);
    }
    return false;
  }
  if (stream.name.empty()) stream.name = bDefault ? "default" : endpoint.wanted;
  return true;
}

bool WasapiSource::StartStream(const Endpoint& endpoint, EndpointStream& stream, bool bQuiet) {
  HRESULT hr = stream.pDevice->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                        reinterpret_cast<void**>(&stream.pClient));
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = kChannels;
  format.nSamplesPerSec = static_cast<DWORD>(m_deliverer.SampleRate());
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<WORD>(kChannels * sizeof(int16_t));
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  // The engine converts the endpoint's mix format into ours.
  DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  if (endpoint.bLoopback) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
  const char* szStep = "activate";
  if (SUCCEEDED(hr)) {
    szStep = "initialise";
    hr = stream.pClient->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kEngineBuffer, 0, &format,
                                    nullptr);
  }
  if (SUCCEEDED(hr)) {
    szStep = "set the event of";
    stream.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = stream.hEvent != nullptr ? stream.pClient->SetEventHandle(stream.hEvent) : E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    szStep = "capture from";
    hr = stream.pClient->GetService(__uuidof(IAudioCaptureClient),
                                    reinterpret_cast<void**>(&stream.pCapture));
  }
  if (SUCCEEDED(hr)) {
    szStep = "start";
    hr = stream.pClient->Start();
  }
  if (FAILED(hr)) {
    if (!bQuiet) {
      Report("cannot %s the %s stream of \"%s\"%s (0x%08lx)%s", szStep, endpoint.szRole,
             stream.name.c_str(), endpoint.bLoopback ? " by loopback" : "",
             static_cast<unsigned long>(hr),
             endpoint.bLoopback ? ": loopback failed; loopback = no records a capture "
                                  "endpoint (such as a stereo mix) named by sink instead"
                                : "");
    }
    return false;
  }
  return true;
}

bool WasapiSource::OpenEndpoints() {
  for (size_t i = 0; i < m_nActive; ++i) {
    if (!OpenStream(*m_active[i], false)) return false;
  }
  return true;
}

// The time of a packet's QPC position on the capture's clock.
Clock::time_point CapturedAt(UINT64 nQpcPosition) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  const auto nNow100ns = static_cast<int64_t>(
      static_cast<uint64_t>(now.QuadPart) / static_cast<uint64_t>(frequency.QuadPart) * 10'000'000 +
      static_cast<uint64_t>(now.QuadPart) % static_cast<uint64_t>(frequency.QuadPart) * 10'000'000 /
          static_cast<uint64_t>(frequency.QuadPart));
  const int64_t nAge100ns = std::max<int64_t>(0, nNow100ns - static_cast<int64_t>(nQpcPosition));
  return Clock::now() -
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nAge100ns * 100));
}

HRESULT WasapiSource::Drain(Endpoint& endpoint) {
  IAudioCaptureClient* pCapture = endpoint.stream.pCapture;
  for (bool bFirst = true;; bFirst = false) {
    UINT32 nPacket = 0;
    HRESULT hr = pCapture->GetNextPacketSize(&nPacket);
    if (SUCCEEDED(hr) && nPacket == 0) {
      // A turn that finds no packet asks the stream's padding too: Wine's audio driver reports a
      // stream that its sound server dropped there, and in none of the capture calls.
      UINT32 nPadding = 0;
      hr = bFirst ? endpoint.stream.pClient->GetCurrentPadding(&nPadding) : S_OK;
      return FAILED(hr) ? hr : S_OK;
    }
    BYTE* pData = nullptr;
    UINT32 nFrames = 0;
    DWORD flags = 0;
    UINT64 nDevicePosition = 0, nQpcPosition = 0;
    if (SUCCEEDED(hr)) {
      hr = pCapture->GetBuffer(&pData, &nFrames, &flags, &nDevicePosition, &nQpcPosition);
    }
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
    if (FAILED(hr)) return hr;
    // Frames the device did not produce (a glitch it flagged as a discontinuity) are where its
    // position jumps.
    if (endpoint.bPositioned && nDevicePosition > endpoint.nNextPosition) {
      endpoint.feed.Skip(static_cast<size_t>(nDevicePosition - endpoint.nNextPosition));
    }
    endpoint.nNextPosition = nDevicePosition + nFrames;
    endpoint.bPositioned = true;
    const bool bSilent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    endpoint.feed.Write(bSilent ? nullptr : reinterpret_cast<const int16_t*>(pData), nFrames,
                        (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0
                            ? Clock::now() - m_deliverer.Period() * nFrames / m_deliverer.Frames()
                            : CapturedAt(nQpcPosition));
    pCapture->ReleaseBuffer(nFrames);
  }
}

void WasapiSource::CloseStream(EndpointStream& stream) {
  if (stream.pClient != nullptr) stream.pClient->Stop();
  Release(stream.pCapture);
  Release(stream.pClient);
  Release(stream.pDevice);
  if (stream.hEvent != nullptr) CloseHandle(stream.hEvent);
  stream.hEvent = nullptr;
}

void WasapiSource::CloseEndpoints() {
  for (Endpoint& endpoint : m_endpoints) CloseEndpoint(endpoint);
}

void WasapiSource::EndpointLost(Endpoint& endpoint, HRESULT hr) {
  CloseEndpoint(endpoint);
  endpoint.feed.SetIdle(true);
  endpoint.bLost = true;
  endpoint.lostAt = Clock::now();
  endpoint.retryAt = endpoint.lostAt;
  char line[512];
  std::snprintf(line, sizeof(line), "the %s endpoint \"%s\" went away (0x%08lx)", endpoint.szRole,
                endpoint.stream.name.c_str(), static_cast<unsigned long>(hr));
  endpoint.lostWhy = line;
  if (m_settings.fReconnect <= 0) {
    m_loss.Lose(m_deliverer, line);
    return;
  }
  TheStatus().SetDevice(SourceOf(endpoint), "");
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    // The endpoint is gone (unplugged, disabled): the default stands in, and a named one is
    // looked for.
    if (!endpoint.wanted.empty() && !endpoint.bReplaced) {
      endpoint.bReplaced = true;
      endpoint.lookAt = endpoint.lostAt + kNamedLookEvery;
    }
    endpoint.bFollowsDefault = true;
    std::snprintf(line, sizeof(line),
                  "the %s endpoint \"%s\" of the %s went away; recording the default %s endpoint",
                  endpoint.flow == eRender ? "render" : "capture", endpoint.stream.name.c_str(),
                  endpoint.szRole, endpoint.flow == eRender ? "render" : "capture");
    TheStatus().Event(PMC_EVENT_DEVICE_REPLACED, line);
  } else {
    // The audio service itself failed (it restarts): the same endpoint is reopened.
    m_bReconnecting = true;
    TheStatus().SetState(PMC_CAPTURE_RECONNECTING);
    std::snprintf(line, sizeof(line),
                  "%s; silence is recorded while it is reopened, for up to %g s",
                  endpoint.lostWhy.c_str(), m_settings.fReconnect);
    TheStatus().Event(PMC_EVENT_SERVER_LOST, line);
  }
}

void WasapiSource::Reopen(Endpoint& endpoint) {
  if (OpenStream(endpoint, true)) {
    endpoint.bLost = false;
    endpoint.bPositioned = false;
    endpoint.feed.BeginRun();
    TheStatus().SetDevice(SourceOf(endpoint), endpoint.stream.name.c_str());
    if (m_bReconnecting && std::none_of(m_active.begin(), m_active.begin() + m_nActive,
                                        [](const Endpoint* pOther) { return pOther->bLost; })) {
      m_bReconnecting = false;
      TheStatus().SetState(PMC_CAPTURE_RUNNING);
      char line[200];
      std::snprintf(line, sizeof(line),
                    "the audio endpoints are back after %.1f s; the outage is silence in the "
                    "recording",
                    std::chrono::duration<double>(Clock::now() - endpoint.lostAt).count());
      TheStatus().Event(PMC_EVENT_RECONNECTED, line);
    }
    return;
  }
  CloseEndpoint(endpoint);
  endpoint.retryAt = Clock::now() + std::chrono::milliseconds(300);
  if (Clock::now() - endpoint.lostAt >= std::chrono::duration<double>(m_settings.fReconnect)) {
    m_loss.Lose(m_deliverer, endpoint.lostWhy.c_str());
  }
}

void WasapiSource::FollowDefault(Endpoint& endpoint) {
  IMMDevice* pDefault = nullptr;
  if (FAILED(m_pEnumerator->GetDefaultAudioEndpoint(endpoint.flow, eConsole, &pDefault))) return;
  const std::string id = EndpointId(pDefault);
  Release(pDefault);
  if (endpoint.stream.pDevice != nullptr && EndpointId(endpoint.stream.pDevice) == id) return;
  CloseEndpoint(endpoint);
  endpoint.feed.SetIdle(true);
  endpoint.lostAt = Clock::now();
  endpoint.bLost = true;
  endpoint.lostWhy = "the default endpoint of the " + std::string(endpoint.szRole) + " went away";
  Reopen(endpoint);
  if (endpoint.bLost) return;  // tried again with the pump's next turn
  char line[512];
  std::snprintf(line, sizeof(line),
                "the default %s endpoint is now \"%s\"; recording the %s from it",
                endpoint.flow == eRender ? "render" : "capture", endpoint.stream.name.c_str(),
                endpoint.szRole);
  TheStatus().Event(PMC_EVENT_DEFAULT_FOLLOWED, line);
}

void WasapiSource::ReturnToNamed(Endpoint& endpoint) {
  endpoint.lookAt = Clock::now() + kNamedLookEvery;
  // The named endpoint opens beside the default's stream, which goes on until it does.
  EndpointStream named;
  if (!FindDevice(endpoint, false, named, true)) return;
  const bool bSame = endpoint.stream.pDevice != nullptr &&
                     EndpointId(endpoint.stream.pDevice) == EndpointId(named.pDevice);
  if (bSame) {
    // The default is the named endpoint now: its stream goes on.
    named.name.swap(endpoint.stream.name);
  } else if (StartStream(endpoint, named, true)) {
    // What the default's stream holds still is the recording's up to the switch.
    Drain(endpoint);
    std::swap(named, endpoint.stream);
    endpoint.feed.SetIdle(true);
    endpoint.bPositioned = false;
    endpoint.feed.BeginRun();
  } else {
    CloseStream(named);
    return;
  }
  CloseStream(named);
  endpoint.bReplaced = false;
  endpoint.bFollowsDefault = false;
  TheStatus().SetDevice(SourceOf(endpoint), endpoint.stream.name.c_str());
  char line[512];
  std::snprintf(line, sizeof(line),
                "the %s endpoint \"%s\" of the %s is back; recording the %s from it again",
                endpoint.flow == eRender ? "render" : "capture", endpoint.stream.name.c_str(),
                endpoint.szRole, endpoint.szRole);
  TheStatus().Event(PMC_EVENT_DEVICE_REPLACED, line);
}

void WasapiSource::Pump(std::promise<bool>& opened) {
  const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool bOpen = SUCCEEDED(hrCom);
  if (!bOpen) {
    Report("COM does not start (0x%08lx)", static_cast<unsigned long>(hrCom));
  } else if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                     __uuidof(IMMDeviceEnumerator),
                                     reinterpret_cast<void**>(&m_pEnumerator)))) {
    Report("the Windows audio endpoints cannot be listed");
    bOpen = false;
  } else {
    bOpen = OpenEndpoints();
  }
  // A default that changes is followed; a system that cannot tell is recorded as it was.
  const bool bWatching =
      bOpen && SUCCEEDED(m_pEnumerator->RegisterEndpointNotificationCallback(&m_watch));
  if (bOpen) {
    for (size_t i = 0; i < m_nActive; ++i) {
      TheStatus().SetDevice(SourceOf(*m_active[i]), m_active[i]->stream.name.c_str());
    }
    m_timeline.Begin();
  }
  // From here on `opened` may be gone.
  opened.set_value(bOpen);
  if (bOpen) {
    DWORD nTask = 0;
    HANDLE hTask = AvSetMmThreadCharacteristicsW(L"Pro Audio", &nTask);
    while (!m_loss.Lost()) {
      HANDLE events[4] = {m_hStop, m_watch.hChange};
      DWORD nEvents = 2;
      bool bAnyLost = false;
      for (size_t i = 0; i < m_nActive; ++i) {
        if (m_active[i]->stream.hEvent != nullptr) events[nEvents++] = m_active[i]->stream.hEvent;
        bAnyLost = bAnyLost || m_active[i]->bLost;
      }
      // The time-out is a safety net: a driver that misses an event still gets drained. An
      // endpoint that failed is tried again every few hundred milliseconds.
      const DWORD nWoken = WaitForMultipleObjects(nEvents, events, FALSE, bAnyLost ? 300 : 100);
      if (nWoken == WAIT_OBJECT_0) break;
      const bool bChanged[2] = {m_watch.bChanged[0].exchange(false),
                                m_watch.bChanged[1].exchange(false)};
      const bool bArrived = m_watch.bArrived.exchange(false);
      for (size_t i = 0; i < m_nActive && !m_loss.Lost(); ++i) {
        Endpoint& endpoint = *m_active[i];
        if (bChanged[endpoint.flow == eRender ? 0 : 1] && endpoint.bFollowsDefault) {
          FollowDefault(endpoint);
        }
        if (endpoint.bReplaced && !endpoint.bLost &&
            (bArrived || Clock::now() >= endpoint.lookAt)) {
          ReturnToNamed(endpoint);
        }
        if (endpoint.bLost) {
          if (Clock::now() >= endpoint.retryAt) Reopen(endpoint);
        } else if (const HRESULT hr = Drain(endpoint); FAILED(hr)) {
          EndpointLost(endpoint, hr);
          // The default, or the same endpoint, is tried at once; then every few hundred ms.
          if (!m_loss.Lost()) Reopen(endpoint);
        }
      }
      m_timeline.WakeIfReady();
    }
    if (hTask != nullptr) AvRevertMmThreadCharacteristics(hTask);
  }
  if (bWatching) m_pEnumerator->UnregisterEndpointNotificationCallback(&m_watch);
  CloseEndpoints();
  Release(m_pEnumerator);
  if (SUCCEEDED(hrCom)) CoUninitialize();
}

}  // namespace

std::unique_ptr<Source> OpenDeviceSource(const Settings& settings, Deliverer& deliverer) {
  auto source = std::make_unique<WasapiSource>(settings, deliverer);
  if (!source->Open()) return nullptr;
  return source;
}

}  // namespace pelmora
