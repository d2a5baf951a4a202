#ifndef TESTING_LAB_PLAIN_TUNNEL_H_
#define TESTING_LAB_PLAIN_TUNNEL_H_

// The far end of a Mobile's product tunnel in the lab: what the link program writes into one
// stream it opened through the Mobile goes, both ways, over a plain TCP connection to the
// Companion's login side, until both directions have ended.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace labtest {

// A connected TCP socket to `address`, "127.0.0.1:PORT"; -1 when there is none.
inline int ConnectTcp(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoul(address.substr(colon + 1))));
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1 ||
      ::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (sock >= 0) ::close(sock);
    return -1;
  }
  return sock;
}

// `fd` stays open.
inline void CarryOverTcp(int fd, const std::string& address) {
  const int sock = ConnectTcp(address);
  if (sock < 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // Direction 0 carries the link program's bytes to the Companion, 1 the Companion's back.
  const int from[2] = {fd, sock}, into[2] = {sock, fd};
  bool open[2] = {true, true};
  char buffer[16384];
  while (open[0] || open[1]) {
    pollfd wait[2] = {{from[0], short(open[0] ? POLLIN : 0), 0},
                      {from[1], short(open[1] ? POLLIN : 0), 0}};
    if (::poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int d = 0; d < 2; ++d) {
      if (!open[d] || wait[d].revents == 0) continue;
      ssize_t got = ::read(from[d], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      for (ssize_t sent = 0; got > 0 && sent < got;) {
        const ssize_t n = ::send(into[d], buffer + sent, size_t(got - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) got = -1;
        if (n > 0) sent += n;
      }
      if (got <= 0) {
        open[d] = false;
        ::shutdown(into[d], SHUT_WR);
      }
    }
  }
  ::close(sock);
}

}  // namespace labtest

#endif  // TESTING_LAB_PLAIN_TUNNEL_H_
