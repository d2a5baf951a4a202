#ifndef COMPANION_E2EE_CSPCARRIER_DIALING_H_
#define COMPANION_E2EE_CSPCARRIER_DIALING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/ip_address.h"

namespace cspcarrier {

using cspconnectioninfo::IPAddress;

// Most addresses a name may resolve to before the answer is refused as a whole.
inline constexpr size_t kMaxResolvedAddresses = 16;

// Name resolution, so that tests can answer with addresses of their choice.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 and IPv6 addresses of `host`, in the order the resolver gives them.
  virtual Task<base::Result<std::vector<IPAddress>>> LookupIP(const base::Context& ctx,
                                                              const std::string& host) = 0;
};

// TCP connection set-up, so that tests can see what is dialled and hand back what they like.
class NetworkDialer {
 public:
  virtual ~NetworkDialer() = default;
  virtual Task<base::Result<ConnectionPtr>> Dial(const base::Context& ctx,
                                                 const Address& address) = 0;
};

// Asio's resolver on the caller's executor.
Resolver& SystemResolver();
// DialTcp.
NetworkDialer& SystemDialer();

// The one answer a dialer may use: 1 to 16 addresses, each without zone, not in the IPv4-mapped
// IPv6 form, accepted by `allows` and listed once, sorted IPv4 first and then by address bytes.
// One address that breaks a rule refuses the whole answer (nullopt), so that an answer can never
// steer the dial to an address that was not meant.
std::optional<std::vector<IPAddress>> SortedAllowedAddresses(
    std::span<const IPAddress> addresses, const std::function<bool(const IPAddress&)>& allows);

// `host`:`port`, with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, uint64_t port);

Address ToAddress(const IPAddress& ip, uint16_t port);
// The address's IP, with an IPv4-mapped IPv6 address given as IPv4 and the zone kept.
IPAddress IPOf(const Address& address);

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_DIALING_H_
