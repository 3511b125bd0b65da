/*
 * Puts a batch of requests to the PulseAudio server and blocks until the answers are in, by
 * turning a private main loop on the calling thread. Ask builds the loop and context, connects,
 * sends the requests and tears all of it down again. Answer callbacks run inside Run and report
 * through ListEnded or Answered, which lower the pending count that Ask waits on.
 */
#include "pulse_query.h"

#include <pulse/rtclock.h>

#include <cstdio>
#include <vector>

#include "report.h"

namespace pelmora {
namespace {
constexpr pa_usec_t kAnswerTimeoutUs = 5'000'000;  // for the server to connect and answer
}  // namespace

bool PulseQuery::ListEnded(int nEol) {
  if (nEol == 0) return false;
  // A refused list also counts as answered, so the wait ends at once instead of lasting until the
  // time-out.
  Answered(nEol < 0);
  return true;
}

void PulseQuery::Answered(bool bFailed) {
  if (bFailed) m_bFailed = true;
  --m_nPending;
}

void PulseQuery::OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser) {
  static_cast<PulseQuery*>(pUser)->m_bTimedOut = true;
}

template <typename Done>
bool PulseQuery::Run(pa_mainloop* pLoop, Done done) {
  // done() is tested first: an answer dispatched in the same pass as the time-out still counts.
  while (!done()) {
    if (m_bTimedOut || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_pContext))) return false;
    if (pa_mainloop_iterate(pLoop, 1, nullptr) < 0) return false;
  }
  return true;
}

bool PulseQuery::Ask(const char* szClientName, const char* szWhat,
                     std::initializer_list<Request> requests) {
  pa_mainloop* pLoop = pa_mainloop_new();
  if (pLoop == nullptr) {
    Report("cannot create the PulseAudio main loop");
    return false;
  }
  pa_mainloop_api* pApi = pa_mainloop_get_api(pLoop);
  m_pContext = pa_context_new(pApi, szClientName);
  bool bAnswered = false;
  if (m_pContext == nullptr) {
    Report("cannot create a PulseAudio context");
  } else {
    // One timer spans both waits: if connecting takes 2 s, the answers have 3 s left.
    pa_time_event* pTimer =
        pa_context_rttime_new(m_pContext, pa_rtclock_now() + kAnswerTimeoutUs, &OnTimeout, this);
    const bool bReady =
        pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        Run(pLoop, [&] { return pa_context_get_state(m_pContext) == PA_CONTEXT_READY; });
    if (!bReady) {
      Report("cannot reach the PulseAudio server: %s",
             m_bTimedOut ? "no answer" : pa_strerror(pa_context_errno(m_pContext)));
    } else {
      std::vector<pa_operation*> operations;
      bool bSent = true;
      for (const Request request : requests) {
        pa_operation* pOperation = request(m_pContext, this);
        if (pOperation == nullptr) {
          bSent = false;
          continue;
        }
        operations.push_back(pOperation);
        // Counting after sending is early enough, since callbacks run only when the loop is
        // iterated.
        ++m_nPending;
      }
      bAnswered = bSent && Run(pLoop, [&] { return m_nPending == 0; }) && !m_bFailed;
      for (pa_operation* pOperation : operations) {
        // An operation still open after a failure must not call back into this query later.
        pa_operation_cancel(pOperation);
        pa_operation_unref(pOperation);
      }
      if (!bAnswered) {
        Report("the PulseAudio server did not list %s: %s", szWhat,
               m_bTimedOut ? "no answer" : pa_strerror(pa_context_errno(m_pContext)));
      }
    }
    // The timer and context belong to the loop, so they go before it.
    if (pTimer != nullptr) pApi->time_free(pTimer);
    pa_context_disconnect(m_pContext);
    pa_context_unref(m_pContext);
    m_pContext = nullptr;
  }
  pa_mainloop_free(pLoop);
  return bAnswered;
}

}  // namespace pelmora
