#include "companion-e2ee/cspapplication/test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/io.h"

namespace cspapplication::testing {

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

void SocketConnection::Close() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace cspapplication::testing
