#ifndef COMPANION_E2EE_CSPAPPLICATION_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPAPPLICATION_TEST_SUPPORT_H_

// What the client's tests and benchmarks share: one end of a socket pair as its connection.

#include <memory>
#include <string>

#include "companion-e2ee/cspapplication/client.h"

namespace cspapplication::testing {

// "ok", or the error's message.
inline std::string Text(const base::Status& status) {
  return status ? "ok" : status.error().Message();
}
template <typename T>
std::string Text(const base::Result<T>& result) {
  return result ? "ok" : result.error().Message();
}

// Both ends of one TCP connection on the loopback interface, without Nagle's delay; false when
// the system refuses any step (nothing is left open then).
bool LoopbackTcpPair(int fds[2]);

// One end of a socket pair as the client's connection; Close shuts the socket down both ways, so
// that a blocked read returns, and the descriptor is closed with the object.
class SocketConnection : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override;
  base::IoResult Read(base::MutableByteSpan out) override;
  base::IoResult Write(base::ByteSpan data) override;
  void Close() override;

 private:
  int fd_;
};

}  // namespace cspapplication::testing

#endif  // COMPANION_E2EE_CSPAPPLICATION_TEST_SUPPORT_H_
