/*
 * Builds a connected pair of TCP sockets inside one process and wraps one end as the Connection a
 * client reads and writes. The caller of LoopbackTcpPair owns both descriptors. A SocketConnection
 * takes one over and closes it in its destructor.
 */
#include "companion-e2ee/cspapplication/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/io.h"

namespace cspapplication::testing {

bool LoopbackTcpPair(int fds[2]) {
  fds[0] = fds[1] = -1;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0 for bind, so the system picks a free one, and getsockname writes it into
  // address for the connect below.
  bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok) fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connect completes against the listener's backlog, before accept4 runs, so one thread can make
  // both ends.
  ok = ok && fds[0] >= 0 &&
       ::connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ok) fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (listener >= 0) ::close(listener);
  ok = ok && fds[1] >= 0;
  const int one = 1;
  for (int i = 0; ok && i < 2; ++i) {
    ok = ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  }
  if (!ok) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) ::close(fds[i]);
      fds[i] = -1;
    }
  }
  return ok;
}

SocketConnection::~SocketConnection() { ::close(fd_); }

base::IoResult SocketConnection::Read(base::MutableByteSpan out) {
  return base::FdReader(fd_).Read(out);
}

base::IoResult SocketConnection::Write(base::ByteSpan data) {
  // A peer that went away must fail the write, not raise SIGPIPE in the test program.
  const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return {0, base::Error("socket write failed")};
  return {n, std::nullopt};
}

// The descriptor stays open until the destructor, so its number cannot be reused while a read is
// still blocked on it.
void SocketConnection::Close() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace cspapplication::testing
