// A call that may block forever, run so that a fault fails the test instead of hanging the suite.
#ifndef CORVEXA_TESTS_SPINE_BOUNDED_CALL_H
#define CORVEXA_TESTS_SPINE_BOUNDED_CALL_H

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace spine {

// Runs fnCall on a thread of its own and waits at most `limit` for it to return. A call still
// blocked then is released with fnRelease, which must make it return, so the thread can be
// joined; the result tells whether the call returned by itself in time.
inline bool ReturnsWithin(std::chrono::seconds limit, const std::function<void()>& fnCall,
                          const std::function<void()>& fnRelease) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread caller([&] {
    fnCall();
    done.set_value();
  });
  const bool bInTime = returned.wait_for(limit) == std::future_status::ready;
  if (!bInTime) fnRelease();
  caller.join();
  return bInTime;
}

}  // namespace spine

#endif
