/*
 * Listens on a loopback port and accepts connections on a thread of its own, holding each one open
 * so that a client waits for bytes that do not come. The destructor wakes that thread through a
 * pipe, joins it and only then closes the sockets.
 */
#include "doubles/stalling_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace doubles {

StallingServer::StallingServer(bool bAnswer, std::string body)
    : m_bAnswer(bAnswer), m_body(std::move(body)) {
  m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free one; getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLength = sizeof(address);
  if (m_nListen < 0 || pipe2(m_wake, O_CLOEXEC) != 0 ||
      bind(m_nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(m_nListen, 16) != 0 ||
      getsockname(m_nListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
    // Leaves m_nPort at 0 and starts no thread; the destructor closes whatever was opened.
    return;
  }
  m_nPort = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

StallingServer::StallingServer(Unanswered kind, const std::string& file)
    : StallingServer(kind == Unanswered::kStallsInTheHeader,
                     kind == Unanswered::kStallsInTheHeader ? file.substr(0, 20) : std::string()) {}

StallingServer::~StallingServer() {
  if (m_thread.joinable()) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t nWritten = write(m_wake[1], &byte, 1);
    // Must come before the loop below: Serve may still be adding to m_clients.
    m_thread.join();
  }
  for (const int nClient : m_clients) close(nClient);
  for (const int nFd : {m_nListen, m_wake[0], m_wake[1]}) {
    if (nFd >= 0) close(nFd);
  }
}

std::string StallingServer::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(m_nPort) + "/" + name;
}

void StallingServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{m_nListen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so pending connections cannot delay the end.
    if ((fds[1].revents & POLLIN) != 0) return;
    const int nClient = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nClient < 0) continue;
    m_clients.push_back(nClient);
    m_nAccepted.fetch_add(1);
    if (!m_bAnswer) continue;
    // The request is not looked at: every path gets the same answer.
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: audio/x-wav\r\n\r\n" + m_body;
    for (size_t nSent = 0; nSent < answer.size();) {
      // send may take only part of the answer. MSG_NOSIGNAL keeps a client that hung up from
      // ending the test process with SIGPIPE.
      const ssize_t n = send(nClient, answer.data() + nSent, answer.size() - nSent, MSG_NOSIGNAL);
      if (n <= 0) break;
      nSent += static_cast<size_t>(n);
    }
  }
}

}  // namespace doubles
