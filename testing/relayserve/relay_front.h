#ifndef TESTING_RELAYSERVE_RELAY_FRONT_H_
#define TESTING_RELAYSERVE_RELAY_FRONT_H_

// A product relay's address in front of tw-relay-serve, for the lab and the tests. The relay server
// carries its product acknowledgement only on relay v2 registrations, while the bootstrap of a
// Companion by its temporary password registers both sides over relay v1, where each side admits
// the relay by the release its "OK" line carries. The front adds that release to the relay v1
// answers and passes every other byte through unchanged, both ways.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/tcp_server.h"

namespace relayserve {

class RelayFront {
 public:
  // Listens on `listen` (host:port) and forwards each connection to `relay` (host:port).
  // `accepted`, when set, is told of each connection as it is accepted, before it is forwarded.
  static base::Result<std::unique_ptr<RelayFront>> Start(const std::string& listen,
                                                         const std::string& relay,
                                                         std::string acknowledged_release,
                                                         std::function<void()> accepted = {});
  // Closes the listener and waits for every forwarded connection to end.
  ~RelayFront();
  const std::string& address() const { return server_->address(); }

 private:
  RelayFront() = default;
  std::unique_ptr<base::TcpServer> server_;
};

// The relay's first answer line to a client whose first line was `request`, with the release
// added where the line is a relay v1 answer "OK" or "OK <handle>"; any other line unchanged.
std::string WithAcknowledgedRelease(const std::string& request, const std::string& answer,
                                    const std::string& release);

}  // namespace relayserve

#endif  // TESTING_RELAYSERVE_RELAY_FRONT_H_
