/*
 * Runs one bounded relay attempt and supplies the pieces its body uses. startAttempt validates the
 * config and takes the starting times, runAttempt sets up the timeout, watch and aborter around
 * the body, and the body dials through dialBound, which registers the socket with the aborter.
 * Time passes at every suspension, so the checks from ticketCheck and attemptScope::fresh are
 * repeated between steps instead of being made once.
 */
#include "companion-e2ee/internal/csprelayclientv2/registration.h"

#include <boost/asio/this_coro.hpp>

#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspcarrier/endpoint_dial.h"
#include "companion-e2ee/cspcarrier/tls.h"
#include "companion-e2ee/cspcarrier/websocket.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csprelayclientv2 {

using cspcarrier::ConnectionPtr;
using cspcarrier::Task;
using cspconnectioninfo::IPAddress;

// Uses two clocks: the continuous one limits the attempt's age from its start reading, and the
// wall clock must be usable and satisfy the trust. Either failing, or the context ending, makes
// the attempt stale.
base::Status attemptScope::fresh() const {
  base::Result<int64_t> reading = config.continuous->Now();
  if (!withinAttempt(reading, start.reading) || ctx.Done())
    return base::Fail(ErrChannelUnavailable);
  const continuous::WallTime now = config.wall->Now();
  if (!continuous::UsableUnixMS(now)) return base::Fail(ErrChannelUnavailable);
  if (!trust.RequireFreshContext(now, *reading)) return base::Fail(ErrChannelUnavailable);
  return base::Ok();
}

base::Result<attemptStart> startAttempt(const clientConfig& config,
                                        const cspconnectioninfo::VerifiedTrust& trust) {
  // The pointers are dereferenced without further tests in dialBound and fresh, so an attempt must
  // start here.
  if (!config.resolver || !config.dialer || !config.continuous || !config.wall) {
    return base::Fail(ErrChannelUnavailable);
  }
  base::Result<int64_t> reading = config.continuous->Now();
  if (!reading || *reading < 0) return base::Fail(ErrChannelUnavailable);
  const continuous::WallTime wall = config.wall->Now();
  if (!continuous::UsableUnixMS(wall)) return base::Fail(ErrChannelUnavailable);
  if (!trust.RequireFreshContext(wall, *reading)) return base::Fail(ErrChannelUnavailable);
  return attemptStart{*reading, wall};
}

// The body's result counts only if the attempt is still valid when it finishes; otherwise the
// stream is closed and everything is aborted. An exception from the body is treated as a plain
// failure.
Task<base::Result<ConnectionPtr>> runAttempt(
    const base::Context& ctx, const clientConfig& config,
    const cspconnectioninfo::VerifiedTrust& trust, attemptStart start,
    const std::function<Task<base::Result<ConnectionPtr>>(attemptScope&)>& body) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  if (ctx.Done()) co_return unavailable();
  auto [attempt, cancel] = continuous::WithTimeout(
      config.continuous ? *config.continuous : *continuous::SystemClock(), ctx, kAttemptLimit);
  auto aborter = std::make_shared<attemptAborter>(cancel);
  // The timeout, the caller's cancellation and the continuous watch lead to the same abort, and
  // the shared pointer keeps the aborter alive for whichever callback runs.
  base::Subscription on_end = attempt.OnDone([aborter] { aborter->abort(); });
  const cspcarrier::Executor executor = co_await boost::asio::this_coro::executor;
  base::Result<ContinuousWatch> watch = watchContinuousDeadline(
      executor, attempt, config.continuous, start.reading, [aborter] { aborter->abort(); },
      config.watch);
  // The subscription is dropped before cancel(), so ending the context here doesn't call the
  // aborter.
  if (!watch) {
    on_end.Reset();
    cancel();
    co_return unavailable();
  }

  attemptScope scope{config, trust, start, attempt, aborter, nullptr};
  base::Result<ConnectionPtr> result = unavailable();
  bool succeeded = false;
  try {
    result = co_await body(scope);
    // The order is deliberate: a body that returned a stream without going through dialBound has
    // no bound socket and is refused, the aborter must give the socket up, and freshness is tested
    // last, so an attempt that went stale during the body still fails.
    succeeded = result && *result && scope.bound != nullptr && aborter->detach(scope.bound) &&
                scope.fresh();
  } catch (...) {
    succeeded = false;
  }
  if (!succeeded) {
    if (result && *result) (void)(*result)->Close();
    aborter->abort();
  }
  // The callback is removed and the watch stopped before cancel(). Otherwise ending the attempt's
  // own context would trigger an abort while a good stream is being returned.
  on_end.Reset();
  co_await watch->Stop();
  cancel();
  if (!succeeded) co_return unavailable();
  co_return result;
}

Task<base::Result<std::vector<IPAddress>>> resolveOnce(
    const base::Context& ctx, cspcarrier::Resolver& resolver,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  if (endpoint.Port < 1 || endpoint.Port > 65535) co_return unavailable();
  const auto allows = [&endpoint](const IPAddress& ip) {
    return endpoint.allowsResolvedAddress(ip);
  };
  // A literal address needs no lookup but must still pass the endpoint's address rule. Zoned and
  // IPv4-in-IPv6 forms are refused.
  if (endpoint.HostKind == cspconnectioninfo::kHostKindIPLiteral) {
    std::optional<IPAddress> literal = IPAddress::Parse(endpoint.Host);
    if (!literal || literal->HasZone() || literal->Is4In6() || !allows(*literal)) {
      co_return unavailable();
    }
    co_return std::vector<IPAddress>{*literal};
  }
  if (endpoint.HostKind != cspconnectioninfo::kHostKindDNS) co_return unavailable();
  base::Result<std::vector<IPAddress>> found = co_await resolver.LookupIP(ctx, endpoint.Host);
  if (!found) co_return unavailable();
  // Addresses the endpoint doesn't allow are filtered out here, so a resolver's answer alone can't
  // choose where the dial goes.
  std::optional<std::vector<IPAddress>> sorted = cspcarrier::SortedAllowedAddresses(*found, allows);
  if (!sorted) co_return unavailable();
  co_return std::move(*sorted);
}

base::Result<std::pair<IPAddress, uint16_t>> remoteIP(
    const std::optional<cspcarrier::Address>& address) {
  if (!address || address->port() == 0) return base::Fail(ErrChannelUnavailable);
  const boost::asio::ip::address& ip = address->address();
  // Tested on the raw address before conversion, so a mapped IPv4 peer is refused instead of being
  // compared in another form.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return base::Fail(ErrChannelUnavailable);
  IPAddress parsed = cspcarrier::IPOf(*address);
  if (!parsed.IsValid() || parsed.HasZone()) return base::Fail(ErrChannelUnavailable);
  return std::pair{parsed, address->port()};
}

// Tries a single address with no fallback to the next one, so a failed dial ends the attempt.
// Until the TLS step takes the socket over, each refusal after the dial has to close it here.
Task<base::Result<ConnectionPtr>> dialOnce(
    const base::Context& ctx, cspcarrier::Resolver& resolver, cspcarrier::NetworkDialer& dialer,
    const AttemptCheck& check, continuous::WallClock* wall,
    std::shared_ptr<continuous::Clock> continuous,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  if (!check || !check()) co_return unavailable();
  // An empty carrier means plain TCP and WSS means TLS plus WebSocket; anything else is refused
  // before a lookup is made.
  const bool wss = endpoint.Carrier == cspconnectioninfo::kCarrierWSS;
  if (!endpoint.Carrier.empty() && !wss) co_return unavailable();
  base::Result<std::vector<IPAddress>> addresses = co_await resolveOnce(ctx, resolver, endpoint);
  if (!addresses || addresses->empty() || !check()) co_return unavailable();
  const IPAddress chosen = addresses->front();
  const auto port = static_cast<uint16_t>(endpoint.Port);
  base::Result<ConnectionPtr> tcp = co_await dialer.Dial(ctx, cspcarrier::ToAddress(chosen, port));
  if (!tcp || !*tcp) {
    if (tcp && *tcp) (void)(*tcp)->Close();
    co_return unavailable();
  }
  ConnectionPtr socket = std::move(*tcp);
  auto reached = remoteIP(socket->RemoteAddress());
  // The connected peer must be exactly the address and port that were chosen, so a dialer that
  // ended up elsewhere is caught before any registration bytes are sent.
  if (!reached || reached->first != chosen || reached->second != port || !check()) {
    (void)socket->Close();
    co_return unavailable();
  }
  if (!wss) co_return socket;
  // TLS needs the attempt's wall clock to judge the certificate, so without one the connection is
  // closed instead of falling back to another time source.
  if (wall == nullptr) {
    (void)socket->Close();
    co_return unavailable();
  }
  // Both close what they were given when they fail, and when `ctx` ends while they run.
  base::Result<ConnectionPtr> tls =
      co_await cspcarrier::Secure(ctx, std::move(socket), endpoint.Host, wall);
  if (!tls) co_return unavailable();
  // The handshake may have outlasted the ticket. Secure succeeded, so the connection is this
  // function's to close again.
  if (!check()) {
    (void)(*tls)->Close();
    co_return unavailable();
  }
  base::Result<ConnectionPtr> stream = co_await cspcarrier::DialWebSocket(
      ctx, std::move(*tls), cspcarrier::JoinHostPort(endpoint.Host, endpoint.Port),
      std::string(cspcarrier::kRelayPath), std::string(cspcarrier::kRelaySubprotocol),
      std::move(continuous));
  if (!stream) co_return unavailable();
  if (!check()) {
    (void)(*stream)->Close();
    co_return unavailable();
  }
  co_return std::move(*stream);
}

// The returned check holds the scope by reference and must not outlive it. Expiry is inclusive:
// with expires_at_ms at 5000, a reading of 5000 passes and 5001 fails.
AttemptCheck ticketCheck(const attemptScope& scope, std::function<base::Status()> valid,
                         uint64_t expires_at_ms) {
  return [&scope, valid = std::move(valid), expires_at_ms]() -> base::Status {
    std::optional<uint64_t> ms = continuous::UsableUnixMS(scope.config.wall->Now());
    if (!ms || !valid() || !scope.fresh() || *ms > expires_at_ms) {
      return base::Fail(ErrChannelUnavailable);
    }
    return base::Ok();
  };
}

Task<base::Result<std::shared_ptr<cspcarrier::Connection>>> dialBound(
    const base::Context& ctx, attemptScope& scope, const AttemptCheck& check,
    const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  base::Result<ConnectionPtr> dialed =
      co_await dialOnce(ctx, *scope.config.resolver, *scope.config.dialer, check,
                        scope.config.wall.get(), scope.config.continuous, endpoint);
  if (!dialed) co_return base::Fail(ErrChannelUnavailable);
  std::shared_ptr<cspcarrier::Connection> socket(std::move(*dialed));
  // Binding lets the aborter reach the socket during the handshake. The pointer stored next is
  // what runAttempt later passes to detach, so it must be set only after bind succeeds.
  if (!scope.aborter->bind(socket)) co_return base::Fail(ErrChannelUnavailable);
  scope.bound = socket.get();
  co_return socket;
}

base::Result<continuous::IoDeadline> boundRegistrationIo(cspcarrier::Connection& socket,
                                                         continuous::Clock& clock,
                                                         const base::Context& ctx) {
  // Limits reads and writes together to ten seconds and passes on the context's own deadline too.
  // possessionHandshake keeps the returned handle until the acknowledgement is accepted.
  return cspcarrier::SetDeadlineAfter(socket, cspcarrier::Deadlines::kBoth, clock,
                                      std::chrono::seconds(10), ctx.Deadline());
}

}  // namespace csprelayclientv2
