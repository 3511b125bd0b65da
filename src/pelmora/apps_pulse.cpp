// What plays now on the sound server, under the names that the app setting matches.
//
// Like the device list, the host's callback is called only after the connection is closed.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pelmora.h"
#include "pulse_query.h"
#include "report.h"

namespace {

struct App {
  uint32_t nIndex = PA_INVALID_INDEX;
  std::string name, binary;
  uint32_t nSink = PA_INVALID_INDEX;
};

// The property, or empty when the stream does not carry it.
std::string Property(const pa_proplist* pProperties, const char* szKey) {
  const char* szValue = pa_proplist_gets(pProperties, szKey);
  return szValue != nullptr ? szValue : "";
}

struct Listing : pelmora::PulseQuery {
  std::vector<App> apps;
  std::map<uint32_t, std::string> sinkNames;  // by the sink's index

  static void OnInput(pa_context*, const pa_sink_input_info* pInfo, int nEol, void* pUser) {
    auto* pListing = static_cast<Listing*>(static_cast<PulseQuery*>(pUser));
    if (pListing->ListEnded(nEol)) return;
    // The two properties that the capture of one application compares with its name.
    pListing->apps.push_back({pInfo->index, Property(pInfo->proplist, PA_PROP_APPLICATION_NAME),
                              Property(pInfo->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                              pInfo->sink});
  }

  static void OnSink(pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
    auto* pListing = static_cast<Listing*>(static_cast<PulseQuery*>(pUser));
    if (pListing->ListEnded(nEol)) return;
    if (pInfo->name != nullptr) pListing->sinkNames[pInfo->index] = pInfo->name;
  }

  bool Ask() {
    return PulseQuery::Ask("Pelmora application list", "what plays",
                           {[](pa_context* pContext, PulseQuery* pQuery) {
                              return pa_context_get_sink_input_info_list(pContext, &OnInput,
                                                                         pQuery);
                            },
                            [](pa_context* pContext, PulseQuery* pQuery) {
                              return pa_context_get_sink_info_list(pContext, &OnSink, pQuery);
                            }});
  }
};

}  // namespace

extern "C" PELMORA_API int32_t pmcListApps(PelmoraAppCallback pCallback, void* pContext) {
  if (pCallback == nullptr) {
    pelmora::Report("pmcListApps needs a callback");
    return 0;
  }
  Listing listing;
  if (!listing.Ask()) return 0;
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
