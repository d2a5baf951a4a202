/*
 * Rebuilds the route set from the consent bytes and speaks the endpoint's side of the relay's
 * post-Join exchange over loopback TCP. The ticket comes first, by way of RegistryChallenge; then
 * the registration is written, the relay's challenge is signed, and the WAITING line, the
 * observation and the OK line are read in that order. One buffered reader does all the reading on
 * the socket and is handed over to the returned stream at the end. A failure at any step returns
 * an error instead of a stream.
 */
#include "testing/companion/relay/post_join_endpoint.h"

#include <array>
#include <string>
#include <utility>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspregistryv2/client/post_join_ticket_client.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/post_join_registration.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/csprelayclientv2/stream.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "testing/companion/relay/companion_relay.h"

namespace companionrelay {
namespace {

// Counts the newline too: a line whose newline is byte 16384 is still accepted, while 16384 bytes
// without one are an error.
constexpr size_t kMaxLine = 16384;
constexpr uint32_t kMaxObservation = 4096;

// The returned line keeps its newline. Taking single bytes from the buffered reader leaves what
// follows the line in place for the next read.
cspcarrier::Task<base::Result<std::string>> ReadLine(csprelayclientv2::BufferedReader& reader) {
  std::string line;
  while (line.size() < kMaxLine) {
    auto byte = co_await reader.ReadByte();
    if (!byte) co_return base::Fail(byte.error());
    line.push_back(static_cast<char>(*byte));
    if (*byte == '\n') co_return line;
  }
  co_return base::Fail("relay line too long");
}

}  // namespace

base::Result<csppostjoin::PreparedRouteSet> PrepareIssuedRouteSet(
    base::ByteSpan consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion, const cspconnectioninfo::IssuanceSnapshot& snapshot,
    continuous::WallTime t) {
  cspenroll::EnrollmentConsent sent;
  // Bytes that do not decode as a consent end here, before the route set is looked at.
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(consent, sent));
  return csppostjoin::prepareReceivedRouteSet(sent, agent, companion, snapshot, t);
}

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> OpenPostJoinEndpoint(
    base::Context ctx, const cspregistryv2::Client& registry, PostJoinEndpoint e,
    std::function<bool(base::ByteSpan observation)> on_waiting) {
  // Both functions take the same arguments, so the choice of route is made once and the rest of
  // the exchange is shared.
  auto prepare = e.retry ? &cspregistryv2::PreparePostJoinRetryEndpointTicket
                         : &cspregistryv2::PreparePostJoinEndpointTicket;
  auto asked = co_await RegistryChallenge(ctx, registry, e.companion,
                                          cspregistryv2::kActionPostJoinEndpoint);
  if (!asked) co_return base::Fail(asked.error());
  auto prepared = prepare(registry, e.routes, e.secret_key, e.companion, e.agent, *asked);
  if (!prepared) co_return base::Fail(prepared.error());
  auto authorization = co_await cspregistryv2::ExecutePostJoinTicket(registry, ctx, *prepared);
  if (!authorization && !ctx.Done()) {
    authorization = co_await cspregistryv2::ExecutePostJoinTicket(registry, ctx, *prepared);
  }
  if (!authorization) co_return base::Fail(authorization.error());
  const cspregistryv2::postJoinAuthorizationMaterial m = authorization->material();

  cspregistryv2::PostJoinRelayRegistration r;
  r.Domain = std::string(cspregistryv2::kPostJoinRegistrationDomain);
  r.Version = 1;
  r.RequesterRole = "endpoint";
  r.RouteRole = m.body.RouteRole;
  r.Proof = cspwire::ByteString(m.proof);
  r.Ticket = cspwire::ByteString(m.ticket);
  r.CapabilitySHA256 = m.body.CapabilitySHA256;
  r.RetryReleaseSHA256 = cspwire::ByteString(base::Bytes(32, 0));
  auto registration = cspregistryv2::EncodePostJoinRelayRegistration(r);
  if (!registration) co_return base::Fail(registration.error());

  std::array<uint8_t, 32> route{};
  // The copy below takes exactly 32 bytes, so a handle of another length must be turned away
  // first.
  if (m.body.RouteHandle.size() != route.size()) co_return base::Fail("post-Join route rejected");
  std::copy_n(m.body.RouteHandle.begin(), route.size(), route.begin());
  // The line is kept without its newline: the newline goes into the bytes sent, but the transcript
  // signed later takes the line as it stands here.
  const std::string line = relaywire::relayV2Line(relaywire::kKindPostJoin, "endpoint", route);
  const base::Bytes framed = relaywire::framedObject(*registration);
  base::Bytes prelude(line.begin(), line.end());
  prelude.push_back('\n');
  prelude.insert(prelude.end(), framed.begin(), framed.end());

  auto socket = co_await cspcarrier::DialTcp(
      ctx, cspcarrier::Address(boost::asio::ip::make_address_v4("127.0.0.1"), e.relay_port));
  if (!socket) co_return base::Fail(socket.error());
  // Shared, because the context callback and the reader hold the connection as well as this
  // coroutine.
  std::shared_ptr<cspcarrier::Connection> relay = std::move(*socket);
  // A Companion that gives up waiting ends its registration, as it would on shutting down.
  const base::Subscription leave = ctx.OnDone([relay] { (void)relay->Close(); });
  auto wrote = co_await csprelayclientv2::writeStreamFull(*relay, prelude);
  if (wrote.err) co_return base::Fail(*wrote.err);

  auto reader = std::make_unique<csprelayclientv2::BufferedReader>(relay);
  auto challenge_line = co_await ReadLine(*reader);
  if (!challenge_line) co_return base::Fail(challenge_line.error());
  const auto challenge = relaywire::parseChallengeLine(base::AsBytes(*challenge_line));
  if (!challenge) co_return base::Fail("relay challenge rejected");
  // Built from the same line and framed object that were sent, which ties the signature to this
  // registration as well as to the relay's challenge.
  const auto transcript = relaywire::relayV2Transcript(line, {framed});
  const base::SecureBytes message =
      relaywire::possessionMessage(relaywire::kPostJoinPossessionLabel, transcript, *challenge);
  // The first 32 bytes of the secret key are the seed, which is what the signer takes; the public
  // half is left out.
  auto signature = primitives::Ed25519Sign(base::ByteSpan(e.secret_key).first(32), message);
  if (!signature) co_return base::Fail(signature.error());
  wrote = co_await csprelayclientv2::writeStreamFull(*relay, *signature);
  if (wrote.err) co_return base::Fail(*wrote.err);

  auto waiting = co_await ReadLine(*reader);
  if (!waiting) co_return base::Fail(waiting.error());
  // Compared by prefix because the line still ends in its newline and may carry more text. Any
  // other line is passed on as the relay's reason.
  if (!waiting->starts_with("WAITING")) co_return base::Fail("relay refused: " + *waiting);
  std::array<uint8_t, 4> size{};
  if (auto s = co_await reader->ReadFull(size); !s) co_return base::Fail(s.error());
  // The length is big-endian: the bytes 00 00 01 02 give 258.
  const uint32_t n = (uint32_t{size[0]} << 24) | (uint32_t{size[1]} << 16) |
                     (uint32_t{size[2]} << 8) | uint32_t{size[3]};
  // Checked before the buffer is allocated, so the relay's number can ask for 4096 bytes at most.
  // Zero is refused as well.
  if (n == 0 || n > kMaxObservation) co_return base::Fail("relay observation rejected");
  base::Bytes observation(n);
  if (auto s = co_await reader->ReadFull(observation); !s) co_return base::Fail(s.error());
  // An empty callback counts as consent to go on waiting.
  if (on_waiting && !on_waiting(observation)) {
    (void)relay->Close();
    co_return base::Fail("the Companion stopped waiting");
  }
  // This read can last until a controller is paired. If the context ends meanwhile, the callback
  // above closes the connection under it.
  auto paired = co_await ReadLine(*reader);
  if (!paired) co_return base::Fail(paired.error());
  if (!paired->starts_with("OK")) co_return base::Fail("relay refused: " + *paired);
  // The reader itself moves into the stream, since it may already have buffered stream bytes that
  // came right behind the OK line; a new reader would lose them.
  co_return cspcarrier::ConnectionPtr(csprelayclientv2::newStream(std::move(reader)));
}

}  // namespace companionrelay
