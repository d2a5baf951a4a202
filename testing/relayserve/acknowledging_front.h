#ifndef TESTING_RELAYSERVE_ACKNOWLEDGING_FRONT_H_
#define TESTING_RELAYSERVE_ACKNOWLEDGING_FRONT_H_

// The test relay as a product relay answers its bootstrap registrations: a loopback front before
// tw-relay-serve that turns the relay's plain acknowledgement line into one that carries the
// relay's signed release, and forwards everything else as it is.

#include <cstdint>
#include <memory>
#include <string>

namespace base {
class TcpServer;
}

namespace relayserve {

class AcknowledgingFront {
 public:
  // `claim` is the relay's release claim text as the acknowledgement line carries it.
  AcknowledgingFront(std::string host, uint16_t port, std::string claim);
  ~AcknowledgingFront();
  AcknowledgingFront(const AcknowledgingFront&) = delete;
  AcknowledgingFront& operator=(const AcknowledgingFront&) = delete;

  // host:port of the front; empty when it could not listen.
  std::string Address() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<base::TcpServer> server_;
};

}  // namespace relayserve

#endif  // TESTING_RELAYSERVE_ACKNOWLEDGING_FRONT_H_
