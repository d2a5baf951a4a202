#ifndef COMPANION_E2EE_LANLINK_RENDEZVOUS_H_
#define COMPANION_E2EE_LANLINK_RENDEZVOUS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace internetrelay {
class Server;
}

// A LAN rendezvous: a temporary relay on the operator's machine or local network through which
// two endpoints that know a route handle meet without an Internet relay. It is the relay server
// itself with bounded resources, by default on loopback only; it only pairs connections, the
// peers still prove themselves to each other end to end.
namespace lanlink {

inline const base::Error& ErrRendezvousResources =
    base::Sentinel("bounded LAN rendezvous resources required");
inline const base::Error& ErrRendezvousLifetime =
    base::Sentinel("bounded LAN rendezvous lifetime required");
inline const base::Error& ErrRendezvousAddress = base::Sentinel("rendezvous host:port required");
inline const base::Error& ErrRendezvousWildcardBind =
    base::Sentinel("wildcard rendezvous bind requires explicit opt-in");
inline const base::Error& ErrRendezvousNonLoopbackBind =
    base::Sentinel("non-loopback rendezvous bind requires explicit opt-in");

inline constexpr std::string_view kDefaultRendezvousAddress = "127.0.0.1:0";

// The caller's limits; 0 keeps the relay's own default for each.
struct RendezvousLimits {
  int64_t MaxWaitingSessions = 0;    // at most 4096
  int64_t MaxFrameBytes = 0;         // 1024 to 16,777,216
  int64_t MaxConnectionsPerMin = 0;  // at most 10,000
  std::chrono::nanoseconds RegistrationTTL{0};
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds HandshakeTimeout{0};  // the three durations at most an hour
};

class Rendezvous {
 public:
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // "host:port" with the port listened on.
  const std::string& Addr() const { return address_; }
  // Refuses new pairings and waits for the sessions in progress, or until `ctx` ends (its
  // error).
  base::Status Drain(const base::Context& ctx);
  // Stops the relay and its listener and waits until every connection has ended; later calls
  // return the same result.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Rendezvous>> StartRendezvous(std::string_view, bool,
                                                                   const RendezvousLimits&);
  Rendezvous(std::shared_ptr<internetrelay::Server> relay, std::string address);

  std::shared_ptr<internetrelay::Server> relay_;
  std::string address_;
};

// Listens on `bind_address` (empty: 127.0.0.1 with a free port). A wildcard or LAN address
// needs `allow_lan`; loopback is always allowed.
base::Result<std::unique_ptr<Rendezvous>> StartRendezvous(std::string_view bind_address,
                                                          bool allow_lan,
                                                          const RendezvousLimits& limits);

}  // namespace lanlink

#endif  // COMPANION_E2EE_LANLINK_RENDEZVOUS_H_
