// One round of questions to the sound server, on a main loop of the caller's thread: it never
// touches a capture that runs. The lists of devices and of what plays are built on it.
#ifndef PELMORA_PULSE_QUERY_H
#define PELMORA_PULSE_QUERY_H

#include <pulse/pulseaudio.h>

#include <initializer_list>

namespace pelmora {

class PulseQuery {
 public:
  // Sends a request with the context; the answer's callback gets the query as its user data.
  using Request = pa_operation* (*)(pa_context* pContext, PulseQuery* pQuery);

  // Connects (the server named by PULSE_SERVER or the client configuration; never a spawned
  // one), sends every request and waits until each is answered in full. False, with a line on
  // standard error that names szWhat, when the server cannot be reached, refuses a request or
  // does not answer within 5 seconds.
  bool Ask(const char* szClientName, const char* szWhat, std::initializer_list<Request> requests);

 protected:
  // For a list's callback: true at the list's end (nEol not 0), which completes its request;
  // a negative nEol is a refusal.
  bool ListEnded(int nEol);
  // A one-answer request is complete; bFailed when the server refused it.
  void Answered(bool bFailed);

 private:
  // Runs the loop until done() holds; false on time-out or a failed connection.
  template <typename Done>
  bool Run(pa_mainloop* pLoop, Done done);
  static void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser);

  pa_context* m_pContext = nullptr;
  bool m_bTimedOut = false;
  bool m_bFailed = false;
  int m_nPending = 0;  // requests not yet answered in full
};

}  // namespace pelmora

#endif
