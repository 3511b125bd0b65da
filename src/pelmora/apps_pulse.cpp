// What plays now on the sound server, under the names that the app setting matches.
//
// Like the device list: a main loop of its own on the caller's thread, which never touches a
// capture that runs, and the host's callback called only after the connection is closed.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pelmora.h"

namespace {

constexpr pa_usec_t kListTimeoutUs = 5'000'000;  // for the server to connect and answer

struct App {
  uint32_t nIndex = PA_INVALID_INDEX;
  std::string name, binary;
  uint32_t nSink = PA_INVALID_INDEX;
};

struct Listing {
  pa_context* pContext = nullptr;
  bool bTimedOut = false;
  int nPending = 0;  // requests not yet answered in full
  bool bFailed = false;
  std::vector<App> apps;
  std::map<uint32_t, std::string> sinkNames;  // by the sink's index
};

// The property, or empty when the stream does not carry it.
std::string Property(const pa_proplist* pProperties, const char* szKey) {
  const char* szValue = pa_proplist_gets(pProperties, szKey);
  return szValue != nullptr ? szValue : "";
}

void OnInput(pa_context*, const pa_sink_input_info* pInfo, int nEol, void* pUser) {
  auto* pListing = static_cast<Listing*>(pUser);
  if (nEol < 0) pListing->bFailed = true;
  if (nEol != 0) {
    --pListing->nPending;
    return;
  }
  // The two properties that the capture of one application compares with its name.
  pListing->apps.push_back({pInfo->index, Property(pInfo->proplist, PA_PROP_APPLICATION_NAME),
                            Property(pInfo->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                            pInfo->sink});
}

void OnSink(pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
  auto* pListing = static_cast<Listing*>(pUser);
  if (nEol < 0) pListing->bFailed = true;
  if (nEol != 0) {
    --pListing->nPending;
    return;
  }
  if (pInfo->name != nullptr) pListing->sinkNames[pInfo->index] = pInfo->name;
}

void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser) {
  static_cast<Listing*>(pUser)->bTimedOut = true;
}

// Runs the loop until done() holds; false on time-out or a failed connection.
template <typename Done>
bool Run(pa_mainloop* pLoop, const Listing& listing, Done done) {
  while (!done()) {
    if (listing.bTimedOut || !PA_CONTEXT_IS_GOOD(pa_context_get_state(listing.pContext)))
      return false;
    if (pa_mainloop_iterate(pLoop, 1, nullptr) < 0) return false;
  }
  return true;
}

// Asks the server; false with a line on standard error when it cannot be reached or answers not.
bool Ask(Listing* pListing) {
  pa_mainloop* pLoop = pa_mainloop_new();
  if (pLoop == nullptr) {
    std::fprintf(stderr, "pelmora: cannot create the PulseAudio main loop\n");
    return false;
  }
  pa_mainloop_api* pApi = pa_mainloop_get_api(pLoop);
  pListing->pContext = pa_context_new(pApi, "Pelmora application list");
  bool bAnswered = false;
  if (pListing->pContext == nullptr) {
    std::fprintf(stderr, "pelmora: cannot create a PulseAudio context\n");
  } else {
    pa_time_event* pTimer = pa_context_rttime_new(
        pListing->pContext, pa_rtclock_now() + kListTimeoutUs, &OnTimeout, pListing);
    // The server named by PULSE_SERVER or the client configuration; never a spawned one.
    const bool bReady =
        pa_context_connect(pListing->pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        Run(pLoop, *pListing,
            [&] { return pa_context_get_state(pListing->pContext) == PA_CONTEXT_READY; });
    if (!bReady) {
      std::fprintf(
          stderr, "pelmora: cannot reach the PulseAudio server: %s\n",
          pListing->bTimedOut ? "no answer" : pa_strerror(pa_context_errno(pListing->pContext)));
    } else {
      pa_operation* pOperations[] = {
          pa_context_get_sink_input_info_list(pListing->pContext, &OnInput, pListing),
          pa_context_get_sink_info_list(pListing->pContext, &OnSink, pListing)};
      bool bSent = true;
      for (pa_operation* pOperation : pOperations) {
        if (pOperation == nullptr) {
          bSent = false;
        } else {
          ++pListing->nPending;
        }
      }
      bAnswered = bSent && Run(pLoop, *pListing, [&] { return pListing->nPending == 0; }) &&
                  !pListing->bFailed;
      for (pa_operation* pOperation : pOperations) {
        if (pOperation == nullptr) continue;
        pa_operation_cancel(pOperation);
        pa_operation_unref(pOperation);
      }
      if (!bAnswered) {
        std::fprintf(
            stderr, "pelmora: the PulseAudio server did not list what plays: %s\n",
            pListing->bTimedOut ? "no answer" : pa_strerror(pa_context_errno(pListing->pContext)));
      }
    }
    if (pTimer != nullptr) pApi->time_free(pTimer);
    pa_context_disconnect(pListing->pContext);
    pa_context_unref(pListing->pContext);
    pListing->pContext = nullptr;
  }
  pa_mainloop_free(pLoop);
  return bAnswered;
}

}  // namespace

extern "C" PELMORA_API int32_t pmcListApps(PelmoraAppCallback pCallback, void* pContext) {
  if (pCallback == nullptr) {
    std::fprintf(stderr, "pelmora: pmcListApps needs a callback\n");
    return 0;
  }
  Listing listing;
  if (!Ask(&listing)) return 0;
  for (const App& app : listing.apps) {
    // A sink that went away between the two answers leaves the name empty.
    const auto sink = listing.sinkNames.find(app.nSink);
    PelmoraApp described{};
    described.nIndex = app.nIndex;
    described.szName = app.name.c_str();
    described.szBinary = app.binary.c_str();
    described.szSink = sink != listing.sinkNames.end() ? sink->second.c_str() : "";
    pCallback(&described, pContext);
  }
  return 1;
}
