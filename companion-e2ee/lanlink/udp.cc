#include "companion-e2ee/lanlink/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/host_port.h"
#include "base/io.h"

namespace lanlink {

base::Result<sockaddr_in> resolveIPv4(std::string_view address) {
  auto split = base::SplitHostPort(address);
  if (!split) return base::Fail(split.error());
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(split->port);
  if (split->host.empty()) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return out;
  }
  if (inet_pton(AF_INET, split->host.c_str(), &out.sin_addr) == 1) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(split->host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(base::Error("lookup " + split->host + ": " + gai_strerror(rc)));
  }
  out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return out;
}

base::Result<base::UniqueFd> listenUDP(const sockaddr_in& address) {
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return base::Fail(base::Wrap("listen udp: %w", base::ErrnoError(errno)));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::Fail(
        base::Wrap("listen udp " + addressText(address) + ": %w", base::ErrnoError(errno)));
  }
  return fd;
}

std::string hostText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

std::string addressText(const sockaddr_in& address) {
  return base::JoinHostPort(hostText(address), ntohs(address.sin_port));
}

}  // namespace lanlink
