#include "app_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pelmora.h"
#include "report.h"

namespace pelmora {
namespace {

// The followed application's streams recorded now (pmcGetAppStreamCount); -1 while no capture
// follows one. One capture runs at a time.
std::atomic<int32_t> g_nAppStreams{-1};

}  // namespace

AppStreams::AppStreams(std::string app, uint32_t nSinkIndex, const pa_sample_spec& sampleSpec,
                       Timeline& timeline)
    : Lane(PMC_SOURCE_SYSTEM_SOUND),
      m_app(std::move(app)),
      m_nSinkIndex(nSinkIndex),
      m_spec(sampleSpec),
      m_nFrames(timeline.Delivery().Frames()),
      m_timeline(timeline),
      m_scratch(m_nFrames * 2),
      m_sum(m_nFrames * 2) {
  for (Slot& slot : m_slots) {
    slot.pOwner = this;
    slot.feed.Allocate(timeline, timeline.RingFrames());
  }
}

AppStreams::~AppStreams() {
  g_nAppStreams.store(-1, std::memory_order_release);
}

void AppStreams::Publish() const {
  int32_t nActive = 0;
  for (const Slot& slot : m_slots)
    nActive += slot.nState.load(std::memory_order_acquire) == kActive;
  g_nAppStreams.store(nActive, std::memory_order_release);
}

bool AppStreams::Start(pa_context* pContext) {
  // The owner subscribed to the sink inputs before, so that no stream that starts in between is
  // missed; one seen twice is attached once.
  m_pContext = pContext;
  Publish();
  pa_operation* pList = pa_context_get_sink_input_info_list(pContext, &OnInput, this);
  if (pList == nullptr) return false;
  pa_operation_unref(pList);
  return true;
}

void AppStreams::Stop() {
  if (m_pContext == nullptr) return;
  for (Slot& slot : m_slots) {
    if (slot.pStream != nullptr) Release(slot);
  }
  m_pContext = nullptr;
  g_nAppStreams.store(-1, std::memory_order_release);
}

bool AppStreams::Matches(const pa_sink_input_info& info) const {
  if (m_nSinkIndex != PA_INVALID_INDEX && info.sink != m_nSinkIndex) return false;
  for (const char* szKey : {PA_PROP_APPLICATION_NAME, PA_PROP_APPLICATION_PROCESS_BINARY}) {
    const char* szValue = pa_proplist_gets(info.proplist, szKey);
    if (szValue != nullptr && m_app == szValue) return true;
  }
  return false;
}

void AppStreams::OnEvent(pa_subscription_event_type_t type, uint32_t nIndex) {
  AppStreams* self = this;
  if (m_pContext == nullptr) return;
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  const auto event = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (event == PA_SUBSCRIPTION_EVENT_REMOVE) {
    // The server ends a monitor stream whose input goes away; PipeWire may be slower to say
    // so than the event.
    for (Slot& slot : self->m_slots) {
      if (slot.pStream != nullptr && slot.nInput == nIndex) self->Release(slot);
    }
    return;
  }
  // A new input, or one whose name or sink changed (a stream that moves is let go by the
  // server and attached again here).
  pa_operation* pOperation = pa_context_get_sink_input_info(m_pContext, nIndex, &OnInput, self);
  if (pOperation != nullptr) pa_operation_unref(pOperation);
}

void AppStreams::OnInput(pa_context*, const pa_sink_input_info* pInfo, int nEol, void* pUser) {
  if (nEol != 0 || pInfo == nullptr) return;
  static_cast<AppStreams*>(pUser)->Consider(*pInfo);
}

void AppStreams::Consider(const pa_sink_input_info& info) {
  if (m_pContext == nullptr || !Matches(info)) return;
  Slot* pFree = nullptr;
  for (Slot& slot : m_slots) {
    const int nState = slot.nState.load(std::memory_order_acquire);
    if ((nState == kAttaching || nState == kActive) && slot.nInput == info.index) return;
    if (nState == kFree && pFree == nullptr) pFree = &slot;
  }
  if (pFree == nullptr) {
    if (!m_bFullTold) {
      Report(
          "more than %zu streams of \"%s\" play at once; the others are left "
          "out",
          kSlots, m_app.c_str());
      m_bFullTold = true;
    }
    return;
  }
  pFree->nInput = info.index;
  // The capture thread leaves a slot alone until it is active: its feed begins where the mix is.
  pFree->feed.Restart(m_nTaken.load(std::memory_order_acquire));
  pFree->nState.store(kAttaching, std::memory_order_release);
  // The monitor of the input's sink carries it; the sink's name is asked for first.
  pa_operation* pOperation =
      pa_context_get_sink_info_by_index(m_pContext, info.sink, &OnSink, pFree);
  if (pOperation == nullptr) {
    pFree->nState.store(kFree, std::memory_order_release);
    return;
  }
  pa_operation_unref(pOperation);
}

void AppStreams::OnSink(pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
  auto& slot = *static_cast<Slot*>(pUser);
  if (slot.nState.load(std::memory_order_acquire) != kAttaching || slot.pStream != nullptr) return;
  if (pInfo != nullptr && pInfo->monitor_source_name != nullptr) {
    slot.pOwner->Attach(slot, pInfo->monitor_source_name);
  } else if (nEol != 0) {
    slot.nState.store(kFree, std::memory_order_release);  // the sink went away meanwhile
  }
}

void AppStreams::Attach(Slot& slot, const char* szMonitor) {
  if (m_pContext == nullptr) return;
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  char name[96];
  std::snprintf(name, sizeof(name), "Pelmora system sound of %s", m_app.c_str());
  slot.pStream = pa_stream_new(m_pContext, name, &m_spec, &map);
  if (slot.pStream == nullptr) {
    slot.nState.store(kFree, std::memory_order_release);
    return;
  }
  pa_stream_set_state_callback(slot.pStream, &OnStreamState, &slot);
  pa_stream_set_read_callback(slot.pStream, &OnRead, &slot);
  pa_stream_set_monitor_stream(slot.pStream, slot.nInput);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof(attr));
  attr.fragsize = static_cast<uint32_t>(m_nFrames * 2 * sizeof(int16_t));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(slot.pStream, szMonitor, &attr, flags) < 0) Release(slot);
}

void AppStreams::Release(Slot& slot) {
  pa_stream_set_read_callback(slot.pStream, nullptr, nullptr);
  pa_stream_set_state_callback(slot.pStream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(slot.pStream))) pa_stream_disconnect(slot.pStream);
  pa_stream_unref(slot.pStream);
  slot.pStream = nullptr;
  // An attached stream's last data is still to be mixed: the capture thread frees the slot
  // once its feed is empty. One that never started is free at once.
  const int nState = slot.nState.load(std::memory_order_acquire);
  slot.nState.store(nState == kActive ? kClosing : kFree, std::memory_order_release);
  Publish();
}

void AppStreams::OnStreamState(pa_stream* pStream, void* pUser) {
  auto& slot = *static_cast<Slot*>(pUser);
  const pa_stream_state_t state = pa_stream_get_state(pStream);
  if (state == PA_STREAM_READY) {
    slot.nState.store(kActive, std::memory_order_release);
    slot.pOwner->Publish();
  } else if (!PA_STREAM_IS_GOOD(state)) {
    // The input ended (or moved): its monitor stream ends with it.
    slot.pOwner->Release(slot);
  }
}

void AppStreams::OnRead(pa_stream* pStream, size_t, void* pUser) {
  auto& slot = *static_cast<Slot*>(pUser);
  const void* pData = nullptr;
  size_t nBytes = 0;
  const Clock::time_point now = Clock::now();
  while (pa_stream_peek(pStream, &pData, &nBytes) == 0 && nBytes > 0) {
    const size_t nFrames = nBytes / (2 * sizeof(int16_t));
    if (pData == nullptr) {
      slot.feed.Skip(nFrames);
    } else {
      // Handed over as the fragment ends: its first frame was captured a fragment ago.
      slot.feed.Write(
          static_cast<const int16_t*>(pData), nFrames,
          now - slot.pOwner->m_timeline.Delivery().Period() * nFrames / slot.pOwner->m_nFrames);
    }
    pa_stream_drop(pStream);
  }
  slot.pOwner->m_timeline.WakeIfReady();
}

size_t AppStreams::Held() const {
  size_t nHeld = SIZE_MAX;
  for (const Slot& slot : m_slots) {
    if (slot.nState.load(std::memory_order_acquire) == kActive) {
      nHeld = std::min(nHeld, slot.feed.Held());
    }
  }
  return nHeld == SIZE_MAX ? 0 : nHeld;
}

template <typename When>
Clock::time_point AppStreams::Latest(size_t nFrames, When when, Clock::duration patience) const {
  Clock::time_point latest = Clock::time_point::min();
  bool bAny = false;
  for (const Slot& slot : m_slots) {
    if (slot.nState.load(std::memory_order_acquire) != kActive) continue;
    bAny = true;
    if (slot.feed.Held() < nFrames) latest = std::max(latest, when(slot.feed));
  }
  if (bAny) return latest;
  // None plays: the silence keeps to the clock of the capture's start.
  const uint64_t nEnd = m_nTaken.load(std::memory_order_relaxed) + nFrames;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
             std::chrono::nanoseconds(m_timeline.StartNs()))) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<int64_t>(
             nEnd * 1'000'000'000 / static_cast<uint64_t>(m_timeline.Rate())))) +
         patience;
}

Clock::time_point AppStreams::Expected(size_t nFrames) const {
  return Latest(
      nFrames, [&](const Feed& feed) { return feed.Expected(nFrames); }, Clock::duration::zero());
}

Clock::time_point AppStreams::Due(size_t nFrames) const {
  return Latest(
      nFrames, [&](const Feed& feed) { return feed.Due(nFrames); }, m_timeline.IdlePatience());
}

void AppStreams::Take(int16_t* pTo, size_t nFrames) {
  const size_t nSamples = nFrames * 2;
  std::fill(m_sum.begin(), m_sum.begin() + static_cast<std::ptrdiff_t>(nSamples), 0);
  size_t nMixed = 0;
  for (Slot& slot : m_slots) {
    const int nState = slot.nState.load(std::memory_order_acquire);
    if (nState != kActive && nState != kClosing) continue;
    slot.feed.Take(m_scratch.data(), nFrames);
    for (size_t i = 0; i < nSamples; ++i) m_sum[i] += m_scratch[i];
    ++nMixed;
    if (nState == kClosing && slot.feed.Held() == 0) {
      slot.nState.store(kFree, std::memory_order_release);
    }
  }
  m_nTaken.fetch_add(nFrames, std::memory_order_release);
  if (nMixed == 0) {
    std::fill(pTo, pTo + nSamples, int16_t{0});
    m_nIdle.fetch_add(nFrames, std::memory_order_relaxed);
  } else if (nMixed == 1) {
    std::copy(m_scratch.begin(), m_scratch.begin() + static_cast<std::ptrdiff_t>(nSamples), pTo);
  } else {
    for (size_t i = 0; i < nSamples; ++i) {
      pTo[i] = static_cast<int16_t>(std::clamp<int32_t>(m_sum[i], INT16_MIN, INT16_MAX));
    }
  }
}

uint64_t AppStreams::Dropped() const {
  uint64_t nDropped = 0;
  for (const Slot& slot : m_slots) nDropped += slot.feed.Dropped();
  return nDropped;
}

uint64_t AppStreams::Silence() const {
  // While none plays, the mix is the application's silence, not the device's.
  return 0;
}

uint64_t AppStreams::Late() const {
  uint64_t nLate = 0;
  for (const Slot& slot : m_slots) nLate += slot.feed.Late();
  return nLate;
}

}  // namespace pelmora

extern "C" PELMORA_API int32_t pmcGetAppStreamCount(void) {
  return pelmora::g_nAppStreams.load(std::memory_order_acquire);
}
