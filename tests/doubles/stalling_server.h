// A server on the loopback address that answers as a test scripts it, for inputs read over the
// network: it accepts every connection and then says nothing, or sends an HTTP answer with the
// first bytes of a stream and stalls there. Connections stay open until the server goes.
#ifndef CORVEXA_TESTS_DOUBLES_STALLING_SERVER_H
#define CORVEXA_TESTS_DOUBLES_STALLING_SERVER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace doubles {

// How a server leaves the open of an input without the answer the open waits for.
enum class Unanswered {
  kNeverAnswers,       // accepts and says nothing
  kStallsInTheHeader,  // answers with the first bytes of the file's header, then nothing
};

// Both, named, for a table of cases.
struct UnansweredOpen {
  Unanswered kind;
  const char* szName;
};
inline constexpr UnansweredOpen kUnansweredOpens[] = {
    {Unanswered::kNeverAnswers, "accepts and never answers"},
    {Unanswered::kStallsInTheHeader, "answers, then stalls inside the header"},
};

class StallingServer {
 public:
  // bAnswer false: a server that accepts and never answers. True: each connection gets an HTTP
  // "200 OK" head and then body, and nothing after it.
  explicit StallingServer(bool bAnswer = false, std::string body = {});
  // A server of file (a WAV's bytes) that leaves its open unanswered as kind says; a stall in
  // the header comes within its first 44 bytes.
  StallingServer(Unanswered kind, const std::string& file);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  // False when the socket could not be set up.
  bool Listening() const { return m_nPort != 0; }
  // "http://127.0.0.1:<port>/<name>".
  std::string Url(const std::string& name) const;
  int Accepted() const { return m_nAccepted.load(); }

 private:
  void Serve();

  const bool m_bAnswer;
  const std::string m_body;
  int m_nListen = -1;
  int m_nPort = 0;
  int m_wake[2] = {-1, -1};  // a byte ends Serve
  std::atomic<int> m_nAccepted{0};
  std::vector<int> m_clients;  // Serve's own until it has ended
  std::thread m_thread;
};

}  // namespace doubles

#endif
