#include "companion-e2ee/cspcarrier/endpoint_dial.h"

#include <chrono>
#include <string>

#include "companion-e2ee/cspcarrier/tls.h"
#include "companion-e2ee/cspcarrier/websocket.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspcarrier {

namespace {
constexpr std::chrono::seconds kDialBound(10);
}  // namespace

bool ReachedAddress(Connection& connection, const IPAddress& ip, uint16_t port) {
  std::optional<Address> remote = connection.RemoteAddress();
  if (!remote || remote->port() != port) return false;
  IPAddress reached = IPOf(*remote);
  return !reached.HasZone() && reached == ip;
}

Task<base::Result<ConnectionPtr>> DialEndpoint(
    const base::Context& ctx, continuous::WallClock* clock,
    std::shared_ptr<continuous::Clock> continuous,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint, Resolver& resolver,
    NetworkDialer& dialer) {
  auto unavailable = [] { return base::Fail(ErrTransportUnavailable); };
  if (clock == nullptr || continuous == nullptr || clock->Now() == continuous::WallTime() ||
      ctx.Done()) {
    co_return unavailable();
  }
  if (endpoint.Carrier != cspconnectioninfo::kCarrierWSS ||
      !endpoint.validate("test", cspconnectioninfo::kServiceRelayFrame)) {
    co_return unavailable();
  }
  auto [sub, cancel] = continuous::WithTimeout(*continuous, ctx, kDialBound);
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  std::vector<IPAddress> found;
  if (endpoint.HostKind == cspconnectioninfo::kHostKindIPLiteral) {
    std::optional<IPAddress> literal = IPAddress::Parse(endpoint.Host);
    if (!literal) co_return unavailable();
    found.push_back(*literal);
  } else {
    base::Result<std::vector<IPAddress>> resolved = co_await resolver.LookupIP(sub, endpoint.Host);
    if (!resolved) co_return unavailable();
    found = std::move(*resolved);
  }
  std::optional<std::vector<IPAddress>> addresses = SortedAllowedAddresses(
      found, [&](const IPAddress& ip) { return endpoint.allowsResolvedAddress(ip); });
  if (!addresses) co_return unavailable();

  const auto port = static_cast<uint16_t>(endpoint.Port);
  const IPAddress& chosen = addresses->front();
  base::Result<ConnectionPtr> tcp = co_await dialer.Dial(sub, ToAddress(chosen, port));
  if (!tcp || !*tcp) co_return unavailable();
  if (!ReachedAddress(**tcp, chosen, port) || sub.Done()) {
    (void)(*tcp)->Close();
    co_return unavailable();
  }
  // Secure and the handshake close the connection when `sub` ends while they run.
  base::Result<ConnectionPtr> tls = co_await Secure(sub, std::move(*tcp), endpoint.Host, clock);
  if (!tls) co_return tls;
  base::Result<ConnectionPtr> stream =
      co_await DialWebSocket(sub, std::move(*tls), JoinHostPort(endpoint.Host, endpoint.Port),
                             std::string(kRelayPath), std::string(kRelaySubprotocol), continuous);
  if (!stream) co_return stream;
  if (sub.Done() || clock->Now() == continuous::WallTime()) {
    (void)(*stream)->Close();
    co_return unavailable();
  }
  co_return stream;
}

}  // namespace cspcarrier
