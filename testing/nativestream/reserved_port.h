#ifndef TESTING_NATIVESTREAM_RESERVED_PORT_H_
#define TESTING_NATIVESTREAM_RESERVED_PORT_H_

#include <cstdint>

namespace nativestream {

// A loopback port held bound, but not listening, until a server started as a program listens on
// it: for deployments that must name a server's port before the server starts, so that no other
// program takes the port in between. port() is 0 when no port could be had.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort() { Release(); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  // Lets the port go, just before the server that is to take it starts.
  void Release();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_RESERVED_PORT_H_
