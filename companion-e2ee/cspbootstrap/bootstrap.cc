/*
 * Fetches the signed copy text of a Companion through a relay, given a relay address, a computer
 * ID and a password. Fetch and FetchPublic share one path: check the configuration, dial the
 * relay, run exchange on the connection and close it. Relay mode dials the route derived from the
 * password, while public mode searches by locator under fresh random routes. Inside exchange the
 * order is fixed: the offer and its checks, the handshake, one sealed request, one sealed reply,
 * then the checks of the copy text.
 */
#include "companion-e2ee/cspbootstrap/bootstrap.h"

#include <utility>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspbootstrap/exchange.h"
#include "companion-e2ee/cspbootstrap/lan_protocol.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/e2ee/binding.h"
#include "companion-e2ee/e2ee/bootstrap_route.h"
#include "streaming-worker/continuous/async_sleep.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspbootstrap {
namespace {

constexpr std::string_view kRoleController = "controller";
constexpr std::string_view kPublicLocatorLabel = "TW public Companion bootstrap locator v1";
constexpr std::chrono::seconds kRequestDeadline{10};

// Judges the caller's own product, not the peer's: an admission for "tw-companion", for example,
// cannot fetch.
bool ControllerProduct(const cspproductadmission::Admission& admission) {
  const std::string product = admission.LocalProduct();
  return product == "tw-link" || product == "tw-mobile";
}

// Hands out shared ownership because the dial and resolve functions take the clock as a
// shared_ptr.
std::shared_ptr<continuous::Clock> ContinuousOf(const ClientConfig& config) {
  return config.Handshake.Clocks.continuous ? config.Handshake.Clocks.continuous
                                            : continuous::SystemClock();
}

continuous::WallClock& WallOf(const ClientConfig& config) {
  return config.Handshake.Clocks.wall ? *config.Handshake.Clocks.wall
                                      : continuous::SystemWallClock();
}

// Everything after the relay connection is open; the caller closes it.
Task<base::Result<std::string>> exchange(const base::Context& parent, framedrelay::Connection& conn,
                                         bool public_mode, std::string_view computer_id,
                                         std::string_view route_handle,
                                         const ClientConfig& config) {
  // The 35 seconds start here, after the dial, so the public search with its own 3 second budget
  // does not use them up.
  auto [ctx, cancel] = continuous::WithTimeout(*ContinuousOf(config), parent, kExchangeBound);
  // Held as a local so that the tie between the context and the socket lasts for the whole
  // exchange.
  base::Subscription close_on_end = cspcarrier::CloseWhenDone(ctx, conn.socket());
  e2ee::Offer offer{};
  if (auto read = co_await conn.Read(ctx, framedrelay::kKindOffer, &offer); !read) {
    co_return base::Fail(base::Wrap(kOfferUnavailable, read.error()));
  }
  auto locator = e2ee::PublicLocator(config.RelayAddress, e2ee::kEndpointCompanion, computer_id);
  if (!locator) co_return base::Fail(locator.error());
  auto realm_digest = e2ee::RelayRealmDigest(config.RelayAddress);
  if (!realm_digest) co_return base::Fail(realm_digest.error());
  // Filled with the locator and the realm digest alone; the route binding is compared separately
  // below because its rule depends on the mode.
  e2ee::OfferBinding expected{.Locator = *locator, .RelayRealmDigest = *realm_digest};
  // In public mode route_handle is empty, since dialPublic draws the route and does not return it.
  // There is nothing to compare with, so only the form is checked: 64 hex digits, which decode to
  // 32 bytes. Relay mode knows the route and demands the exact binding.
  if (public_mode) {
    auto decoded = base::HexDecode(offer.RouteBinding);
    if (!decoded || decoded->size() != 32) co_return base::Fail(ErrRouteBinding);
  } else {
    auto binding = e2ee::RouteBinding(route_handle);
    if (!binding || offer.RouteBinding != *binding) co_return base::Fail(ErrRouteBinding);
  }
  if (!offerFieldsMatch(offer, computer_id, expected, false)) co_return base::Fail(ErrOffer);
  // Runs before runHandshake, so the handshake does not start with a peer whose release is refused
  // as "tw-companion".
  if (auto admitted = config.Admission.VerifyRemote(offer.ProductRelease, "tw-companion");
      !admitted) {
    co_return base::Fail(admitted.error());
  }
  auto channel =
      co_await runHandshake(ctx, conn, offer, computer_id, config.Password, config.Admission,
                            config.Handshake, config.Random, kAuthenticationReplyUnavailable);
  if (!channel) co_return base::Fail(channel.error());
  // Closes the channel on each return below, failures included. It is declared after channel and
  // therefore destroyed first, while the channel still exists.
  struct Closer {
    e2ee::Channel& channel;
    ~Closer() { channel.Close(); }
  } closer{**channel};

  // Wall clock time in milliseconds, ten seconds ahead. The value is kept because the reply has to
  // carry the same number.
  const int64_t deadline = continuous::UnixMS(WallOf(config).Now() + kRequestDeadline);
  auto request = (*channel)->Seal(kBootstrapRequestID, kBootstrapCategory, deadline,
                                  base::AsBytes(kBootstrapRequest));
  if (!request) co_return base::Fail(request.error());
  if (auto written = co_await conn.WriteSecureFrame(ctx, *request); !written) {
    co_return base::Fail(written.error());
  }
  auto reply = co_await conn.ReadSecureFrame<e2ee::Frame>(ctx);
  if (!reply) co_return base::Fail(base::Wrap(kReplyUnavailable, reply.error()));
  auto plaintext = (*channel)->Open(*reply);
  // The reply must open and repeat the request's ID, category and deadline exactly. A deadline
  // that is off by one millisecond is refused, and all these cases give the same ErrResponse.
  if (!plaintext || reply->RequestID != kBootstrapRequestID ||
      reply->Category != kBootstrapCategory || reply->DeadlineUnixMS != deadline) {
    co_return base::Fail(ErrResponse);
  }
  auto copy = decodeConnectionInfoReply(base::AsText(*plaintext));
  if (!copy) co_return base::Fail(copy.error());
  // The reason is dropped here: a wrong ID, a failed receipt check and a wall clock at or before
  // the epoch all become ErrConnectionInfoIdentity.
  if (!verifyCopyForID(*copy, computer_id, WallOf(config).Now())) {
    co_return base::Fail(ErrConnectionInfoIdentity);
  }
  co_return std::move(*copy);
}

Task<base::Result<std::string>> fetch(const base::Context& ctx, bool public_mode,
                                      const ClientConfig& config) {
  // Both refusals happen before any traffic. Public mode reports ErrPublicConfiguration for a
  // wrong product as well as for a password of the wrong form; the password of relay mode is
  // judged later, in validate.
  if (!ControllerProduct(config.Admission) ||
      (public_mode && !cspwormhole::IsMobileStylePassword(config.Password))) {
    co_return base::Fail(public_mode ? ErrPublicConfiguration : ErrControllerProduct);
  }
  std::string computer_id;
  std::string route_handle;
  // The initial error is a placeholder that both branches below replace.
  base::Result<framedrelay::ConnectionPtr> conn = base::Fail(ErrPublicRoute);
  if (public_mode) {
    auto normalized = e2ee::NormalizeComputerID(config.ComputerID);
    if (!normalized) co_return base::Fail(normalized.error());
    computer_id = *normalized;
    auto locator = publicLocator(config.RelayAddress, computer_id);
    if (!locator) co_return base::Fail(locator.error());
    conn = co_await dialPublic(ctx, *locator, config);
  } else {
    auto valid = validate(config.RelayAddress, config.ComputerID, config.Password);
    if (!valid) co_return base::Fail(valid.error());
    computer_id = valid->ComputerID;
    route_handle = valid->RouteHandle;
    conn = co_await dialRelayWithProductAdmission(ctx, config.RelayAddress, kRoleController,
                                                  route_handle, "", 0, config.RelayCarriers,
                                                  config.Admission, ContinuousOf(config));
  }
  if (!conn) co_return base::Fail(conn.error());
  // The result is kept rather than returned at once, so that the connection is closed after a
  // failed exchange too.
  auto copy = co_await exchange(ctx, **conn, public_mode, computer_id, route_handle, config);
  (*conn)->Close();
  co_return copy;
}

}  // namespace

// The coroutine holds ctx and config by reference across its suspensions, so both must outlive the
// returned task. The same goes for FetchPublic.
Task<base::Result<std::string>> Fetch(const base::Context& ctx, const ClientConfig& config) {
  co_return co_await fetch(ctx, false, config);
}

Task<base::Result<std::string>> FetchPublic(const base::Context& ctx, const ClientConfig& config) {
  co_return co_await fetch(ctx, true, config);
}

// The route is computed from the normalized realm and ID, not from the text as given. The ID is
// returned in that normalized form too, because exchange compares it with the offer and the copy
// text.
base::Result<Validated> validate(std::string_view relay_address, std::string_view computer_id,
                                 base::ByteSpan password) {
  TW_ASSIGN_OR_RETURN(std::string realm, e2ee::NormalizeRelayRealm(relay_address));
  TW_ASSIGN_OR_RETURN(std::string normalized, e2ee::NormalizeComputerID(computer_id));
  TW_ASSIGN_OR_RETURN(std::string route,
                      e2ee::TemporaryBootstrapRoute(realm, normalized, base::AsText(password)));
  return Validated{.ComputerID = std::move(normalized), .RouteHandle = std::move(route)};
}

base::Result<std::string> publicLocator(std::string_view relay_address,
                                        std::string_view computer_id) {
  TW_ASSIGN_OR_RETURN(std::string realm, e2ee::NormalizeRelayRealm(relay_address));
  TW_ASSIGN_OR_RETURN(std::string normalized, e2ee::NormalizeComputerID(computer_id));
  // Hashes the label, a zero byte, the realm, a zero byte and the ID. The separators keep the
  // fields apart: without them realm "ab" with ID "c" would hash the same bytes as realm "a" with
  // ID "bc". The result is "public:" and 64 hex digits, 71 characters in all.
  base::Bytes input = base::ToBytes(base::AsBytes(kPublicLocatorLabel));
  input.push_back(0);
  base::Append(input, base::AsBytes(realm));
  input.push_back(0);
  base::Append(input, base::AsBytes(normalized));
  return "public:" + base::HexEncode(primitives::Sha256(input));
}

// Draws 32 bytes and returns them as 64 hex digits; a null source means the system's. A failed
// draw is returned as an error, never as a partly filled route.
base::Result<std::string> randomRoute(base::RandomSource* random) {
  base::SecretArray<32> raw;
  TW_RETURN_IF_ERROR((random ? *random : base::SystemRandom()).Fill(raw.span()));
  return base::HexEncode(raw);
}

Task<base::Result<framedrelay::ConnectionPtr>> dialPublic(const base::Context& ctx,
                                                          std::string_view locator,
                                                          const ClientConfig& config) {
  // Refused before any traffic, rather than searched for until the budget ends.
  if (config.RelayCarriers.size() > 1) co_return base::Fail(ErrCarrier);
  const std::shared_ptr<continuous::Clock> clock = ContinuousOf(config);
  auto [budget, cancel] = continuous::WithTimeout(*clock, ctx, kPublicBudget);
  std::optional<base::Error> last;
  // Resolves and dials until a connection opens or the budget ends. A failed resolve is retried
  // whatever its error, but a failed dial only when the relay answers kCodeUnavailable; other dial
  // errors end the search. With 3 seconds, waits of 100 ms and attempts that take no time,
  // attempts start at 0, 100, up to 2900 ms, which makes 30.
  while (!budget.Done()) {
    auto resolved = co_await resolveRelayWithProductAdmission(
        budget, config.RelayAddress, locator, config.RelayCarriers, config.Admission, clock);
    if (!resolved) {
      last = resolved.error();
    } else {
      // Drawn anew for each attempt, so no route handle is carried over from a failed
      // registration.
      auto route = randomRoute(config.Random);
      if (!route) co_return base::Fail(route.error());
      auto conn = co_await dialRelayWithProductAdmission(
          budget, config.RelayAddress, kRoleController, *route, locator, 0, config.RelayCarriers,
          config.Admission, clock);
      if (conn) co_return conn;
      if (framedrelay::RegistrationCode(conn.error()) != framedrelay::kCodeUnavailable) {
        co_return base::Fail(conn.error());
      }
      last = conn.error();
    }
    // Skips a pointless wait. The result of the sleep is ignored because the loop condition looks
    // at the budget again.
    if (budget.Done()) break;
    (void)co_await continuous::AsyncSleepFor(*clock, budget, kPublicWait);
  }
  // Reports the latest failure, which says more than the general error; ErrPublicRoute remains for
  // a context that was done before the first attempt.
  co_return base::Fail(last.value_or(ErrPublicRoute));
}

Task<base::Result<framedrelay::ConnectionPtr>> dialRelayWithProductAdmission(
    const base::Context& ctx, std::string_view relay_address, std::string_view role,
    std::string_view route_handle, std::string_view locator, int64_t maximum,
    std::span<const framedrelay::Carrier> carriers, const cspproductadmission::Admission& admission,
    std::shared_ptr<continuous::Clock> clock) {
  // Fetch relies on this check, since relay mode comes here directly. A single carrier is used as
  // given, without the clock; with none, a controller that has a locator takes the located dial
  // and everything else the plain one.
  if (carriers.size() > 1) co_return base::Fail(ErrCarrier);
  if (carriers.size() == 1) {
    co_return co_await framedrelay::DialWithCarrier(ctx, relay_address, role, route_handle, locator,
                                                    maximum, &admission, carriers[0]);
  }
  if (!locator.empty() && role == kRoleController) {
    co_return co_await framedrelay::DialLocatedControllerWithProductAdmission(
        ctx, relay_address, route_handle, locator, maximum, &admission, std::move(clock));
  }
  co_return co_await framedrelay::dial(ctx, relay_address, role, route_handle, locator, maximum, {},
                                       &admission, std::move(clock));
}

Task<base::Result<std::string>> resolveRelayWithProductAdmission(
    const base::Context& ctx, std::string_view relay_address, std::string_view locator,
    std::span<const framedrelay::Carrier> carriers, const cspproductadmission::Admission& admission,
    std::shared_ptr<continuous::Clock> clock) {
  if (carriers.size() > 1) co_return base::Fail(ErrCarrier);
  co_return co_await framedrelay::resolve(ctx, relay_address, locator, carriers, &admission,
                                          std::move(clock));
}

// Both bounds are inclusive, so 16 and 393216 bytes pass while 15 and 393217 do not.
bool validCopy(std::string_view copy_text) {
  return copy_text.size() >= kMinCopy && copy_text.size() <= kMaxCopy &&
         copy_text.starts_with(cspconnectioninfo::kCopyTextPrefix) &&
         copy_text.find_first_of("\r\n") == std::string_view::npos;
}

base::Status verifyCopyForID(std::string_view copy_text, std::string_view computer_id,
                             continuous::WallTime now) {
  // A default time counts as no time at all. Refusing it and anything earlier also keeps negative
  // milliseconds out of the unsigned cast below, where -1 would become 18446744073709551615.
  if (!validCopy(copy_text) || now <= continuous::WallTime()) {
    return base::Fail(ErrConnectionInfo);
  }
  auto decoded = cspconnectioninfo::DecodeCopy(copy_text);
  // An exact text comparison, so the caller has to pass the ID in the same form as Wire() returns.
  if (!decoded || decoded->body.Companion.PublicID.Wire() != computer_id ||
      !decoded->body.ValidateReceipt(uint64_t(continuous::UnixMS(now)))) {
    return base::Fail(ErrConnectionInfoIdentity);
  }
  return base::Ok();
}

// The size and form of the copy text are checked here, before anything tries to decode it. An
// unreadable object and a malformed copy text give the same error.
base::Result<std::string> decodeConnectionInfoReply(std::string_view plaintext) {
  ConnectionInfoReply reply;
  if (!jsonrecord::ReadStrict(plaintext, reply) || !validCopy(reply.connection_info)) {
    return base::Fail(ErrConnectionInfo);
  }
  // The move is written out because a member of a local object is not moved implicitly on return.
  return std::move(reply.connection_info);
}

}  // namespace cspbootstrap
