// The exported interface: one capture per process, started and ended by the host's threads,
// delivered on a thread of its own.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "capture.h"
#include "outside/pelmora_contract.h"
#include "pelmora.h"
#include "report.h"
#include "settings.h"

namespace pelmora {
namespace {

// The deliverer whose callback runs on this thread, null outside the callback.
thread_local Deliverer* t_pInCallback = nullptr;

std::atomic<int32_t> g_nFinished{0};

struct Capture {
  std::mutex control;                // taken by the control functions, never by the capture thread
  std::optional<Settings> settings;  // of the last successful pmcInitSetting
  std::atomic<int32_t> nOption{0};   // 0 until settings were read
  std::atomic<int32_t> nLive{-1};    // of the settings read last; -1 until settings were read
  int32_t nSampleRate = 0;           // 0 until pmcSetFormat accepted a format
  std::unique_ptr<Deliverer> deliverer;
  std::unique_ptr<Source> source;
  std::thread thread;

  // Ends deliveries, waits for the capture thread and releases the source. Called with
  // `control` held, never on the capture thread.
  void EndLocked() {
    if (deliverer) deliverer->RequestStop();
    if (thread.joinable()) thread.join();
    if (deliverer) TheStatus().SetState(PMC_CAPTURE_ENDED);
    source.reset();
    deliverer.reset();
  }

  ~Capture() {
    // At unload: the capture thread may still run when the host never ended it.
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    EndLocked();
  }
};

Capture& TheCapture() {
  static Capture capture;
  return capture;
}

// The control functions wait for the capture thread: on it they would wait for themselves.
bool RefusedInsideCallback(const char* szFunction) {
  if (t_pInCallback == nullptr) return false;
  Report("%s refused inside the capture callback", szFunction);
  return true;
}

}  // namespace

void StatusBoard::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = PelmoraStatus{};
  for (int i = 0; i < 2; ++i) {
    m_nSilenceMs[i].store(0, std::memory_order_relaxed);
    m_nLostMs[i].store(0, std::memory_order_relaxed);
  }
}

void StatusBoard::SetState(int32_t nState) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status.nState = nState;
}

void StatusBoard::SetDevice(int nSource, const char* szDevice) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* szTo = nSource == PMC_SOURCE_SYSTEM_SOUND ? m_status.szSystemSound : m_status.szMicrophone;
  std::snprintf(szTo, sizeof(m_status.szSystemSound), "%s", szDevice);
}

void StatusBoard::Event(int32_t nKind, const char* szText) {
  // Counted before it is said: whoever reads the line finds its event in the status.
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_status.nEvents;
    m_status.nLastEvent = nKind;
    std::snprintf(m_status.szLastEvent, sizeof(m_status.szLastEvent), "%s", szText);
  }
  Report("%s", szText);
}

void StatusBoard::Count(int nSource, uint64_t nSilence, uint64_t nLost, int32_t nRate) {
  const auto nRateU = static_cast<uint64_t>(nRate);
  m_nSilenceMs[nSource].store(static_cast<int64_t>(nSilence * 1000 / nRateU),
                              std::memory_order_relaxed);
  m_nLostMs[nSource].store(static_cast<int64_t>(nLost * 1000 / nRateU), std::memory_order_relaxed);
}

void StatusBoard::Read(PelmoraStatus* pStatus) {
  std::lock_guard<std::mutex> lock(m_mutex);
  *pStatus = m_status;
  for (int i = 0; i < 2; ++i) {
    pStatus->nSilenceMs[i] = m_nSilenceMs[i].load(std::memory_order_relaxed);
    pStatus->nLostMs[i] = m_nLostMs[i].load(std::memory_order_relaxed);
  }
}

StatusBoard& TheStatus() {
  static StatusBoard board;
  return board;
}

bool Deliverer::Deliver() {
  if (StopRequested()) return false;
  t_pInCallback = this;
  m_pCallback(nullptr, nullptr, nullptr, m_buffer.data(),
              static_cast<uint32_t>(m_buffer.size() * sizeof(int16_t)), m_pContext);
  t_pInCallback = nullptr;
  return !StopRequested();
}

void Deliverer::MarkFinished() {
  g_nFinished.store(1, std::memory_order_release);
}

}  // namespace pelmora

using pelmora::TheCapture;

extern "C" {

PELMORA_API int32_t pmcInitSetting(const wchar_t* szPath) {
  pelmora::ClearLastError();
  if (pelmora::RefusedInsideCallback("pmcInitSetting")) return 0;
  if (szPath == nullptr) {
    pelmora::Report("pmcInitSetting was given no path");
    return 0;
  }
  std::optional<pelmora::Settings> settings = pelmora::ReadSettings(pelmora::WideToUtf8(szPath));
  if (!settings) return 0;
  auto& capture = TheCapture();
  std::lock_guard<std::mutex> lock(capture.control);
  capture.nOption.store(settings->nOption);
  capture.nLive.store(settings->backend == pelmora::Backend::kFile ? 0 : 1);
  capture.settings = std::move(settings);
  return 1;
}

PELMORA_API int32_t pmcSetSetting(const char* szKey, const char* szValue) {
  pelmora::ClearLastError();
  if (pelmora::RefusedInsideCallback("pmcSetSetting")) return 0;
  if (szKey == nullptr) {
    pelmora::Report("pmcSetSetting was given no key");
    return 0;
  }
  const std::string key = pelmora::InterfaceTextToUtf8(szKey);
  std::optional<std::string> value;
  if (szValue != nullptr) value = pelmora::InterfaceTextToUtf8(szValue);
  std::string error;
  if (!pelmora::SetOverride(key, value, &error)) {
    pelmora::Report("pmcSetSetting: %s", error.c_str());
    return 0;
  }
  // pmcGetOption and pmcIsLive answer for the settings as they now stand.
  auto& capture = TheCapture();
  std::lock_guard<std::mutex> lock(capture.control);
  if (capture.settings) {
    pelmora::Settings settings = *capture.settings;
    pelmora::ApplyOverrides(settings);
    capture.nOption.store(settings.nOption);
    capture.nLive.store(settings.backend == pelmora::Backend::kFile ? 0 : 1);
  }
  return 1;
}

PELMORA_API int32_t pmcSetFormat(uint16_t nChannels, int32_t nSampleRate, int32_t nBitsPerSample) {
  pelmora::ClearLastError();
  if (pelmora::RefusedInsideCallback("pmcSetFormat")) return 0;
  if (nChannels != pelmora::kChannels || (nSampleRate != 44100 && nSampleRate != 48000) ||
      nBitsPerSample != 16) {
    pelmora::Report(
        "format of %u channels, %d Hz, %d bits refused (2 channels, 44100 or "
        "48000 Hz, 16 bits)",
        static_cast<unsigned>(nChannels), nSampleRate, nBitsPerSample);
    return 0;
  }
  auto& capture = TheCapture();
  std::lock_guard<std::mutex> lock(capture.control);
  capture.nSampleRate = nSampleRate;
  return 1;
}

PELMORA_API int32_t pmcGetOption(void) {
  if (const int32_t nOption = TheCapture().nOption.load(); nOption != 0) return nOption;
  const std::optional<pelmora::Settings> settings = pelmora::SettingsFromEnvironment();
  return settings ? settings->nOption : pelmora::Settings{}.nOption;
}

PELMORA_API int32_t pmcBeginRecord(int32_t nBufferMs, PelmoraCallback pCallback, void* pContext) {
  pelmora::ClearLastError();
  if (pelmora::RefusedInsideCallback("pmcBeginRecord")) return 0;
  auto& capture = TheCapture();
  std::lock_guard<std::mutex> lock(capture.control);
  capture.EndLocked();
  pelmora::g_nFinished.store(0);
  if (pCallback == nullptr) {
    pelmora::Report("pmcBeginRecord was given no callback");
    return 0;
  }
  if (capture.nSampleRate == 0) {
    pelmora::Report("pmcBeginRecord before pmcSetFormat accepted a format");
    return 0;
  }
  const int64_t nFrames = static_cast<int64_t>(capture.nSampleRate) * nBufferMs / 1000;
  if (nBufferMs < 1 || nBufferMs > 1000 || nFrames < 1) {
    pelmora::Report("buffer duration of %d ms refused (1 to 1000)", nBufferMs);
    return 0;
  }
  std::optional<pelmora::Settings> settings = capture.settings;
  if (settings) {
    // The values set since the file was read win over it.
    pelmora::ApplyOverrides(*settings);
    if (!pelmora::CheckSettings(*settings)) return 0;
  } else {
    settings = pelmora::SettingsFromEnvironment();
    if (!settings) return 0;
  }
  capture.nOption.store(settings->nOption);
  capture.nLive.store(settings->backend == pelmora::Backend::kFile ? 0 : 1);

  auto deliverer = std::make_unique<pelmora::Deliverer>(pCallback, pContext, capture.nSampleRate,
                                                        static_cast<uint32_t>(nFrames));
  pelmora::TheStatus().Reset();
  pelmora::TheStatus().SetState(PMC_CAPTURE_RUNNING);
  std::unique_ptr<pelmora::Source> source = settings->backend == pelmora::Backend::kFile
                                                ? pelmora::OpenFileSource(*settings, *deliverer)
                                                : pelmora::OpenDeviceSource(*settings, *deliverer);
  if (!source) {
    pelmora::TheStatus().SetState(PMC_CAPTURE_ENDED);
    return 0;
  }
  capture.deliverer = std::move(deliverer);
  capture.source = std::move(source);
  capture.thread =
      std::thread([source = capture.source.get(), deliverer = capture.deliverer.get()] {
        source->Run(*deliverer);
        pelmora::TheStatus().SetState(PMC_CAPTURE_ENDED);
      });
  return 1;
}

PELMORA_API int32_t pmcEndRecord(void) {
  if (pelmora::Deliverer* deliverer = pelmora::t_pInCallback) {
    // The capture thread cannot wait for itself: it only stops further deliveries. The control
    // lock is not taken, since a host thread holding it may be waiting for this callback. The
    // capture is released by the next pmcEndRecord or pmcBeginRecord from outside.
    deliverer->RequestStop();
    return 1;
  }
  pelmora::NoteEndRequest();
  auto& capture = TheCapture();
  std::lock_guard<std::mutex> lock(capture.control);
  capture.EndLocked();
  return 1;
}

PELMORA_API int32_t pmcIsFinished(void) {
  return pelmora::g_nFinished.load(std::memory_order_acquire);
}

PELMORA_API int32_t pmcGetStatus(PelmoraStatus* pStatus) {
  if (pStatus == nullptr) {
    pelmora::Report("pmcGetStatus was given no status to fill");
    return 0;
  }
  pelmora::TheStatus().Read(pStatus);
  return 1;
}

PELMORA_API int32_t pmcIsLive(void) {
  if (const int32_t nLive = TheCapture().nLive.load(); nLive >= 0) return nLive;
  const std::optional<pelmora::Settings> settings = pelmora::SettingsFromEnvironment();
  return settings && settings->backend == pelmora::Backend::kFile ? 0 : 1;
}

}  // extern "C"
