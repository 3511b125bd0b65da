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

struct Endpoint {
  const char* szRole = "";  // "system sound" or "microphone", for the lines on standard error
  Feed feed;
  std::unique_ptr<FeedLane> lane;
  uint64_t nNextPosition = 0;  // the device position the next packet should have
  bool bPositioned = false;    // a packet came since the stream started
  std::string wanted;          // the name or id asked for; empty: the default endpoint
  EDataFlow flow = eCapture;
  bool bLoopback = false;
  std::string name;  // the endpoint recorded from, for the lines on standard error
  IMMDevice* pDevice = nullptr;
  IAudioClient* pClient = nullptr;
  IAudioCaptureClient* pCapture = nullptr;
  HANDLE hEvent = nullptr;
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
  bool OpenEndpoints(IMMDeviceEnumerator* pEnumerator);
  bool FindDevice(IMMDeviceEnumerator* pEnumerator, Endpoint& endpoint);
  bool StartStream(Endpoint& endpoint);
  // Moves every packet that waits into the ring; false when the endpoint went away.
  bool Drain(Endpoint& endpoint);
  void CloseEndpoints();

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
};

WasapiSource::~WasapiSource() {
  if (m_hStop != nullptr) SetEvent(m_hStop);
  if (m_pump.joinable()) m_pump.join();
  if (m_hStop != nullptr) CloseHandle(m_hStop);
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
  Endpoint& microphone = m_endpoints[1];
  microphone.szRole = "microphone";
  microphone.wanted = m_settings.source;
  microphone.flow = eCapture;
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
  m_timeline.SetLanes(lanes[0], lanes[1]);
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
  if (m_hStop == nullptr) {
    Report("cannot create an event (error %lu)", GetLastError());
    return false;
  }
  std::promise<bool> opened;
  std::future<bool> bOpened = opened.get_future();
  m_pump = std::thread([this, &opened] { Pump(opened); });
  return bOpened.get();
}

bool WasapiSource::FindDevice(IMMDeviceEnumerator* pEnumerator, Endpoint& endpoint) {
  const char* szKind = endpoint.flow == eRender ? "render" : "capture";
  if (endpoint.wanted.empty()) {
    const HRESULT hr =
        pEnumerator->GetDefaultAudioEndpoint(endpoint.flow, eConsole, &endpoint.pDevice);
    if (FAILED(hr)) {
      Report("there is no default %s endpoint for the %s (0x%08lx)", szKind, endpoint.szRole,
             static_cast<unsigned long>(hr));
      return false;
    }
  }
  IMMDeviceCollection* pCollection = nullptr;
  if (FAILED(pEnumerator->EnumAudioEndpoints(endpoint.flow, DEVICE_STATE_ACTIVE, &pCollection))) {
    Report("cannot list the %s endpoints", szKind);
    return false;
  }
  UINT nCount = 0;
  pCollection->GetCount(&nCount);
  for (UINT i = 0; i < nCount; ++i) {
    IMMDevice* pDevice = nullptr;
    if (FAILED(pCollection->Item(i, &pDevice))) continue;
    const std::string id = EndpointId(pDevice);
    const std::string name = EndpointText(pDevice, kFriendlyName);
    const bool bDefault = endpoint.pDevice != nullptr;
    if (bDefault) {
      if (EndpointId(endpoint.pDevice) == id) endpoint.name = name;
      Release(pDevice);
    } else if (endpoint.wanted == name || endpoint.wanted == id) {
      endpoint.pDevice = pDevice;
      endpoint.name = name;
      break;
    } else {
      Release(pDevice);
    }
  }
  Release(pCollection);
  if (endpoint.pDevice == nullptr) {
    Report("no active %s endpoint named \"%s\" (%s)", szKind, endpoint.wanted.c_str(),
           endpoint.szRole);
    return false;
  }
  if (endpoint.name.empty()) endpoint.name = endpoint.wanted.empty() ? "default" : endpoint.wanted;
  return true;
}

bool WasapiSource::StartStream(Endpoint& endpoint) {
  HRESULT hr = endpoint.pDevice->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(&endpoint.pClient));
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
    hr = endpoint.pClient->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kEngineBuffer, 0, &format,
                                      nullptr);
  }
  if (SUCCEEDED(hr)) {
    szStep = "set the event of";
    endpoint.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = endpoint.hEvent != nullptr ? endpoint.pClient->SetEventHandle(endpoint.hEvent) : E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    szStep = "capture from";
    hr = endpoint.pClient->GetService(__uuidof(IAudioCaptureClient),
                                      reinterpret_cast<void**>(&endpoint.pCapture));
  }
  if (SUCCEEDED(hr)) {
    szStep = "start";
    hr = endpoint.pClient->Start();
  }
  if (FAILED(hr)) {
    Report("cannot %s the %s stream of \"%s\"%s (0x%08lx)%s", szStep, endpoint.szRole,
           endpoint.name.c_str(), endpoint.bLoopback ? " by loopback" : "",
           static_cast<unsigned long>(hr),
           endpoint.bLoopback ? ": loopback failed; loopback = no records a capture "
                                "endpoint (such as a stereo mix) named by sink instead"
                              : "");
    return false;
  }
  return true;
}

bool WasapiSource::OpenEndpoints(IMMDeviceEnumerator* pEnumerator) {
  for (size_t i = 0; i < m_nActive; ++i) {
    if (!FindDevice(pEnumerator, *m_active[i]) || !StartStream(*m_active[i])) return false;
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

bool WasapiSource::Drain(Endpoint& endpoint) {
  for (;;) {
    UINT32 nPacket = 0;
    HRESULT hr = endpoint.pCapture->GetNextPacketSize(&nPacket);
    if (SUCCEEDED(hr) && nPacket == 0) return true;
    BYTE* pData = nullptr;
    UINT32 nFrames = 0;
    DWORD flags = 0;
    UINT64 nDevicePosition = 0, nQpcPosition = 0;
    if (SUCCEEDED(hr)) {
      hr = endpoint.pCapture->GetBuffer(&pData, &nFrames, &flags, &nDevicePosition, &nQpcPosition);
    }
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return true;
    if (FAILED(hr)) {
      char line[256];
      std::snprintf(line, sizeof(line), "the %s endpoint \"%s\" went away (0x%08lx)",
                    endpoint.szRole, endpoint.name.c_str(), static_cast<unsigned long>(hr));
      m_loss.Lose(m_deliverer, line);
      return false;
    }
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
    endpoint.pCapture->ReleaseBuffer(nFrames);
  }
}

void WasapiSource::CloseEndpoints() {
  for (Endpoint& endpoint : m_endpoints) {
    if (endpoint.pClient != nullptr) endpoint.pClient->Stop();
    Release(endpoint.pCapture);
    Release(endpoint.pClient);
    Release(endpoint.pDevice);
    if (endpoint.hEvent != nullptr) CloseHandle(endpoint.hEvent);
    endpoint.hEvent = nullptr;
  }
}

void WasapiSource::Pump(std::promise<bool>& opened) {
  const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IMMDeviceEnumerator* pEnumerator = nullptr;
  bool bOpen = SUCCEEDED(hrCom);
  if (!bOpen) {
    Report("COM does not start (0x%08lx)", static_cast<unsigned long>(hrCom));
  } else if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                     __uuidof(IMMDeviceEnumerator),
                                     reinterpret_cast<void**>(&pEnumerator)))) {
    Report("the Windows audio endpoints cannot be listed");
    bOpen = false;
  } else {
    bOpen = OpenEndpoints(pEnumerator);
  }
  Release(pEnumerator);
  if (bOpen) {
    for (size_t i = 0; i < m_nActive; ++i) {
      TheStatus().SetDevice(
          m_active[i] == &m_endpoints[0] ? PMC_SOURCE_SYSTEM_SOUND : PMC_SOURCE_MICROPHONE,
          m_active[i]->name.c_str());
    }
    m_timeline.Begin();
  }
  // From here on `opened` may be gone.
  opened.set_value(bOpen);
  if (bOpen) {
    DWORD nTask = 0;
    HANDLE hTask = AvSetMmThreadCharacteristicsW(L"Pro Audio", &nTask);
    HANDLE events[3] = {m_hStop};
    DWORD nEvents = 1;
    for (size_t i = 0; i < m_nActive; ++i) events[nEvents++] = m_active[i]->hEvent;
    bool bRunning = true;
    while (bRunning) {
      // The time-out is a safety net: a driver that misses an event still gets drained.
      const DWORD nWoken = WaitForMultipleObjects(nEvents, events, FALSE, 100);
      if (nWoken == WAIT_OBJECT_0) break;
      for (size_t i = 0; i < m_nActive && bRunning; ++i) bRunning = Drain(*m_active[i]);
      m_timeline.WakeIfReady();
    }
    if (hTask != nullptr) AvRevertMmThreadCharacteristics(hTask);
  }
  CloseEndpoints();
  if (SUCCEEDED(hrCom)) CoUninitialize();
}

}  // namespace

std::unique_ptr<Source> OpenDeviceSource(const Settings& settings, Deliverer& deliverer) {
  auto source = std::make_unique<WasapiSource>(settings, deliverer);
  if (!source->Open()) return nullptr;
  return source;
}

}  // namespace pelmora
