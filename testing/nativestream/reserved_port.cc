/*
 * Binds a loopback socket to a port the kernel picks and holds it until Release or destruction.
 */
#include "testing/nativestream/reserved_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nativestream {

ReservedPort::ReservedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // The zeroed sin_port asks for a free port; getsockname then reads back which one was given.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    Release();
    return;
  }
  port_ = ntohs(address.sin_port);
}

void ReservedPort::Release() {
  if (fd_ >= 0) close(fd_);
  // Resetting fd_ makes a second Release harmless.
  fd_ = -1;
}

}  // namespace nativestream
