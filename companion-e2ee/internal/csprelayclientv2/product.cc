/*
 * Turns one Registry relay authorization into an open stream through the relay. openProduct
 * supplies system networking through openOnSystemNetwork, and openWithProductAdmission runs the
 * attempt inside runAttempt, where the Registry client calls back a dial function with a proof and
 * a ticket. That function checks the ticket against the trust, encodes the prelude, dials, runs
 * the possession handshake and hands the handshake's reader to the new stream. The order matters:
 * the ticket is checked before a socket is opened, and the prelude's transcript feeds both the
 * signature and the acknowledgement check. Failures collapse into ErrChannelUnavailable, so
 * callers can't tell which step refused.
 */
#include "companion-e2ee/internal/csprelayclientv2/product.h"

#include <exception>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/csprelayclientv2/internal_checks.h"
#include "companion-e2ee/internal/csprelayclientv2/stream.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csprelayclientv2 {

using cspcarrier::ConnectionPtr;
using cspcarrier::Task;

namespace {

using detail::Equal32;

// Two minutes, the furthest a ticket's issue time may lie ahead of the attempt's start, which
// leaves room for clocks that disagree.
constexpr uint64_t kTicketAheadMS = 120000;
constexpr std::string_view kRelayProduct = "tw-relay";

// SHA-256 of a record's deterministic encoding, the encoding wiped after hashing.
template <typename T>
base::Result<std::array<uint8_t, 32>> DigestOf(const T& record) {
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(record);
  if (!encoded) return base::Fail(ErrChannelUnavailable);
  std::array<uint8_t, 32> digest = primitives::Sha256(*encoded);
  base::Wipe(*encoded);
  return digest;
}

}  // namespace

// Wiping comes before clear() because clear() sets the size to zero, and a later wipe would cover
// no bytes. The emptied role also makes encodePrelude refuse material that has been cleared.
void registrationMaterial::clear() {
  base::Wipe(proof);
  base::Wipe(ticket);
  proof.clear();
  ticket.clear();
  base::Wipe(route);
  base::Wipe(registryKey);
  role.clear();
  requester = cspidentity::Binding{};
  endpoint = cspconnectioninfo::FixedServiceEndpoint{};
  expiresAtMS = 0;
}

// Gathers the derived values first, then tests them, and fills role, route, key, endpoint and
// expiry only once the last check has passed. Both sides of each digest comparison must come from
// the same deterministic encoding, so a change to how a record is marshalled makes valid tickets
// fail here.
base::Result<registrationMaterial> authorizeMaterial(
    base::ByteSpan proof, base::ByteSpan ticket,
    const cspregistryv2::RelayRegistrationTicketBody& body, continuous::WallTime now,
    const cspconnectioninfo::VerifiedTrust& trust, const cspidentity::Binding& requester) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  registrationMaterial m;
  m.proof.assign(proof.begin(), proof.end());
  m.ticket.assign(ticket.begin(), ticket.end());
  // The proof and ticket are already copied into m, so each refusal from here on goes through this
  // lambda, which wipes them before returning.
  auto fail = [&m, &unavailable]() {
    m.clear();
    return unavailable();
  };

  base::Result<std::array<uint8_t, 32>> registry_key = preferredRegistryKey(trust.RegistryBundle());
  base::Result<std::array<uint8_t, 32>> manifest_digest = DigestOf(trust.Manifest());
  base::Result<std::array<uint8_t, 32>> companion_digest = DigestOf(trust.Companion());
  base::Result<base::Bytes> requester_bytes = cspwire::MarshalExact(requester);
  std::optional<std::array<uint8_t, 32>> requester_digest;
  // The requester is decoded back from its own encoding, so the binding kept in m and the digest
  // compared with the ticket come from the same bytes. If encoding or decoding fails, the digest
  // stays empty and the check below refuses.
  if (requester_bytes) {
    if (cspwire::UnmarshalExact(*requester_bytes, m.requester)) {
      requester_digest = primitives::Sha256(*requester_bytes);
    }
    base::Wipe(*requester_bytes);
  }
  cspconnectioninfo::FixedServiceEndpoint endpoint = trust.RelayEndpoint();
  // The ID is computed afresh from the endpoint's contents. It must match both the ID the endpoint
  // carries and the one in the ticket, so a ticket issued for another relay is refused.
  base::Result<std::array<uint8_t, 32>> endpoint_id = cspconnectioninfo::EndpointID(endpoint);
  const std::string product = trust.ProductRole();
  // Any product other than tw-companion gets "controller" here, unknown ones included; the product
  // check below is what limits that role to tw-link and tw-mobile.
  const std::string role = product == "tw-companion" ? "endpoint" : "controller";
  // An unusable time becomes 0, and a ticket issued later than 120000 ms after the epoch is then
  // refused as too far ahead.
  const uint64_t now_ms = continuous::UsableUnixMS(now).value_or(0);

  // These results are dereferenced in the comparisons below, so this test has to come first.
  if (!registry_key || !manifest_digest || !companion_digest || !requester_digest || !endpoint_id) {
    return fail();
  }
  if (product != "tw-companion" && product != "tw-link" && product != "tw-mobile") return fail();
  if (!m.requester.Validate()) return fail();
  if (endpoint.Service != cspconnectioninfo::kServiceRelayFrame ||
      !Equal32(endpoint.EndpointID, *endpoint_id)) {
    return fail();
  }
  // encodePrelude repeats these size limits, so a change to one place needs the same change in the
  // other.
  if (proof.empty() || proof.size() > cspregistryv2::kMaxRendezvousProofSize || ticket.empty() ||
      ticket.size() > cspregistryv2::kMaxRelayTicketSize) {
    return fail();
  }
  if (body.Role != role) return fail();
  // Ties the ticket to this connection, route, manifest, relay, Companion and requester. One
  // mismatch is enough to refuse it, even when the other five fields agree.
  if (!Equal32(body.ConnectionInfoID, trust.ConnectionInfoID()) ||
      !Equal32(body.RouteHandle, trust.RouteHandle()) ||
      !Equal32(body.ServiceManifestSHA256, *manifest_digest) ||
      !Equal32(body.RelayEndpointID, *endpoint_id) ||
      !Equal32(body.CompanionBindingSHA256, *companion_digest) ||
      !Equal32(body.RequesterBindingSHA256, *requester_digest)) {
    return fail();
  }
  // Bounds are inclusive. With now_ms at 1000000, an issue time of 1120000 passes and 1120001
  // fails, while an expiry of 1000000 passes and 999999 fails. The ticket may also not outlive the
  // connection information it was issued for.
  if (body.IssuedAtMS > now_ms + kTicketAheadMS || body.ExpiresAtMS < now_ms ||
      trust.ConnectionExpiresAtMS() < body.ExpiresAtMS) {
    return fail();
  }
  // Only the Companion itself may register as the endpoint side, so the requester must equal the
  // trust's Companion binding. A controller has no such test, because its identity is already tied
  // to the ticket by the requester digest.
  if (role == "endpoint" && !m.requester.Equal(trust.Companion())) return fail();

  m.role = role;
  std::copy(body.RouteHandle.begin(), body.RouteHandle.end(), m.route.begin());
  m.registryKey = *registry_key;
  m.endpoint = std::move(endpoint);
  m.expiresAtMS = body.ExpiresAtMS;
  return m;
}

base::Result<encodedPrelude> encodePrelude(const registrationMaterial& material) {
  // Rechecks the material instead of relying on authorizeMaterial, since a default or cleared
  // registrationMaterial has an empty role and a zero route and must not reach the wire.
  if ((material.role != "endpoint" && material.role != "controller") ||
      base::AllZero(material.route) || material.proof.empty() ||
      material.proof.size() > cspregistryv2::kMaxRendezvousProofSize || material.ticket.empty() ||
      material.ticket.size() > cspregistryv2::kMaxRelayTicketSize) {
    return base::Fail(ErrChannelUnavailable);
  }
  encodedPrelude p;
  const std::string line =
      relaywire::relayV2Line(relaywire::kKindFrame, material.role, material.route) + "\n";
  p.bytes.assign(line.begin(), line.end());
  relaywire::appendFramedObject(p.bytes, material.proof);
  relaywire::appendFramedObject(p.bytes, material.ticket);
  // The hash is taken after both objects are appended, so it covers the role, route, proof and
  // ticket exactly as sent. Appending anything later would leave the transcript different from the
  // bytes the relay receives.
  p.transcript = primitives::Sha256(p.bytes);
  return p;
}

Task<base::Status> readAcknowledgement(BufferedReader& reader, const AttemptCheck& check,
                                       const cspproductadmission::Admission& admission,
                                       const std::array<uint8_t, 32>& registry_key,
                                       const std::array<uint8_t, 32>& completion) {
  // The admission alone picks the form. A product that expects the bound form fails on a plain
  // "OK", so the relay can't choose the weaker answer.
  const bool admitted = !admission.LocalProduct().empty();
  // Three bytes is the length of "OK\n", the only plain answer accepted, line feed included.
  base::Result<base::SecureBytes> line = co_await readBoundedLine(
      reader, admitted ? cspproductadmission::kMaxBoundAcknowledgement : 3, check);
  if (!line) co_return base::Fail(ErrChannelUnavailable);
  bool ok;
  if (admitted) {
    ok = static_cast<bool>(
        admission.VerifyBoundRelayAcknowledgement(*line, kRelayProduct, registry_key, completion));
  } else {
    ok = base::AsText(*line) == "OK\n";
  }
  base::Wipe(*line);
  if (!ok) co_return base::Fail(ErrChannelUnavailable);
  co_return base::Ok();
}

// Every step must succeed in turn: send the prelude, read the challenge, sign, send the signature,
// check the acknowledgement. The labels are the caller's, which keeps signatures made for one kind
// of registration from serving another.
Task<base::Result<std::unique_ptr<BufferedReader>>> possessionHandshake(
    const base::Context& ctx, continuous::Clock& clock,
    std::shared_ptr<cspcarrier::Connection> socket, PossessionCapability& possession,
    base::ByteSpan prelude, const AttemptCheck& check, std::string_view possession_label,
    std::string_view completion_label, base::ByteSpan ticket, const cspidentity::Binding& requester,
    const std::array<uint8_t, 32>& registry_key, const std::array<uint8_t, 32>& transcript,
    const cspproductadmission::Admission& admission) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  // A transcript still at its zero default is refused here, because the signature would then be
  // tied to no particular prelude.
  if (!socket || prelude.empty() || base::AllZero(transcript) || !check) co_return unavailable();
  if (!check()) co_return unavailable();
  // Set before the first write, so the whole exchange shares one time limit and a silent relay
  // can't hold the attempt open.
  base::Result<continuous::IoDeadline> bound = boundRegistrationIo(*socket, clock, ctx);
  if (!bound) co_return unavailable();
  if (!co_await writeFull(*socket, prelude, check)) co_return unavailable();
  // One reader serves the challenge, the acknowledgement and later the stream. A second reader on
  // the same socket would miss bytes that this one had already buffered.
  auto reader = std::make_unique<BufferedReader>(socket);
  base::Result<std::array<uint8_t, 32>> challenge = co_await readChallenge(*reader, check);
  if (!challenge) co_return unavailable();
  // Both values depend on the challenge, so they are computed before it is wiped. The fresh
  // challenge makes the signature and the expected acknowledgement specific to this exchange.
  base::SecureBytes message =
      relaywire::possessionMessage(possession_label, transcript, *challenge);
  const std::array<uint8_t, 32> completion =
      relaywire::relayCompletionIdentity(completion_label, ticket, transcript, *challenge);
  base::Wipe(*challenge);
  // The signature is verified locally under the requester's identity key before it is sent. A
  // possession capability that holds a different key therefore fails here, and its signature never
  // reaches the relay.
  base::Result<std::array<uint8_t, 64>> signature = possession.sign(ctx, message);
  const bool verified =
      signature && primitives::Ed25519Verify(requester.IdentityKey, message, *signature);
  base::Wipe(message);
  if (!verified) co_return unavailable();
  // GCC 12 cannot compile a co_await inside a short-circuit expression.
  bool written = static_cast<bool>(check());
  // Signing may take time, so the check runs again before the signature goes out, and the write is
  // skipped when it fails.
  if (written) written = static_cast<bool>(co_await writeFull(*socket, *signature, check));
  base::Wipe(*signature);
  if (!written) co_return unavailable();
  if (!co_await readAcknowledgement(*reader, check, admission, registry_key, completion)) {
    co_return unavailable();
  }
  *bound = continuous::IoDeadline();
  // The registration limit has to be lifted before the socket is handed on, or the long-lived
  // stream would inherit it and be cut off. The deadline handle is released first, then the
  // socket's own deadline is cleared.
  if (!check() || !socket->SetDeadline(std::nullopt)) co_return unavailable();
  co_return std::move(reader);
}

Task<base::Result<std::unique_ptr<BufferedReader>>>
performRegistrationHandshakeWithProductAdmission(const base::Context& ctx, continuous::Clock& clock,
                                                 std::shared_ptr<cspcarrier::Connection> socket,
                                                 PossessionCapability& possession,
                                                 base::ByteSpan prelude, const AttemptCheck& check,
                                                 const registrationMaterial& material,
                                                 const std::array<uint8_t, 32>& transcript,
                                                 const cspproductadmission::Admission& admission) {
  co_return co_await possessionHandshake(
      ctx, clock, std::move(socket), possession, prelude, check, relaywire::kFramePossessionLabel,
      relaywire::kFrameCompletionLabel, material.ticket, material.requester, material.registryKey,
      transcript, admission);
}

// The attempt's start time is read once, before any network work, and later checks measure against
// it. The body and dial lambdas capture by reference, which holds because this coroutine stays
// suspended in runAttempt until they have finished.
Task<base::Result<ConnectionPtr>> openWithProductAdmission(const base::Context& ctx,
                                                           const cspregistryv2::Client& client,
                                                           PossessionCapability& possession,
                                                           const clientConfig& config,
                                                           const ProductChannel& channel) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  if (ctx.Done()) co_return unavailable();
  base::Result<attemptStart> start = startAttempt(config, channel.trust);
  if (!start) co_return unavailable();

  auto body = [&](attemptScope& scope) -> Task<base::Result<ConnectionPtr>> {
    base::Result<cspidentity::Binding> requester = possession.requesterBinding(scope.ctx);
    if (!requester) co_return unavailable();
    // The Registry client calls this with the proof, the ticket and a freshness function. The
    // result pairs a stream with a status: a null stream goes with the failure, a real one with
    // Ok.
    cspregistryv2::RelayDialFunc dial =
        [&](const base::Context& attempt_ctx, base::ByteSpan proof, base::ByteSpan ticket,
            cspregistryv2::RelayFreshnessFunc valid,
            const cspregistryv2::RelayRegistrationTicketBody& ticket_body)
        -> Task<cspregistryv2::RelayDialResult> {
      const auto failed = [] {
        return cspregistryv2::RelayDialResult{nullptr, base::Fail(ErrChannelUnavailable)};
      };
      // The ticket is judged at the attempt's start time; its expiry against the current time is
      // left to ticketCheck, which runs again around the network steps.
      base::Result<registrationMaterial> material = authorizeMaterial(
          proof, ticket, ticket_body, scope.start.wall, channel.trust, *requester);
      if (!material) co_return failed();
      // Wipes the material on every way out of the dial function, exceptions included. It is
      // declared after material, so it is destroyed first and its reference is still valid.
      struct Clear {
        registrationMaterial& m;
        ~Clear() { m.clear(); }
      } clear{*material};
      base::Result<encodedPrelude> prelude = encodePrelude(*material);
      if (!prelude) co_return failed();
      const AttemptCheck check = ticketCheck(scope, valid, material->expiresAtMS);
      base::Result<std::shared_ptr<cspcarrier::Connection>> socket =
          co_await dialBound(attempt_ctx, scope, check, material->endpoint);
      // The prelude holds its own copies of the proof and ticket, which Clear doesn't reach, so it
      // is wiped separately here and again after the handshake.
      if (!socket) {
        base::Wipe(prelude->bytes);
        co_return failed();
      }
      auto reader = co_await performRegistrationHandshakeWithProductAdmission(
          attempt_ctx, *scope.config.continuous, *socket, possession, prelude->bytes, check,
          *material, prelude->transcript, channel.admission);
      base::Wipe(prelude->bytes);
      if (!reader) co_return failed();
      // The reader moves into the stream with whatever it has buffered, so frames sent right
      // behind the acknowledgement are kept.
      co_return cspregistryv2::RelayDialResult{
          newStream(std::move(*reader), scope.config.keepalive, scope.config.continuous),
          base::Ok()};
    };
    base::Result<ConnectionPtr> stream =
        co_await cspregistryv2::RunCurrentRelayAuthorizationAttempt(client, scope.ctx, dial,
                                                                    channel.authorization);
    if (!stream) co_return unavailable();
    co_return stream;
  };
  co_return co_await runAttempt(ctx, config, channel.trust, *start, body);
}

Task<base::Result<ConnectionPtr>> openProduct(const base::Context& ctx,
                                              const cspregistryv2::Client& client,
                                              PossessionCapability& possession,
                                              const ProductChannel& channel) {
  // The lambda returns the task without awaiting it. The config reference stays valid because
  // openOnSystemNetwork awaits that task while its config is still in scope.
  co_return co_await openOnSystemNetwork(client, possession, [&](const clientConfig& config) {
    return openWithProductAdmission(ctx, client, possession, config, channel);
  });
}

Task<base::Result<ConnectionPtr>> openOnSystemNetwork(
    const cspregistryv2::Client& client, PossessionCapability& possession,
    std::function<Task<base::Result<ConnectionPtr>>(const clientConfig&)> open) {
  // Starts as a failure, so a missing system clock falls through to the common exit without a
  // branch of its own.
  base::Result<ConnectionPtr> result = base::Fail(ErrChannelUnavailable);
  try {
    base::Result<std::shared_ptr<continuous::Clock>> clock = continuous::NewSystemClock();
    if (clock) {
      clientConfig config;
      config.resolver = &cspcarrier::SystemResolver();
      config.dialer = &cspcarrier::SystemDialer();
      config.continuous = *clock;
      // An attempt dates its checks and the relay's certificate by the Registry client's time.
      config.wall = std::make_shared<cspregistryv2::ClientWallClock>(client);
      result = co_await open(config);
    }
  } catch (...) {
    // A stream already stored in the result is closed before it is replaced, otherwise the socket
    // would be dropped without a Close.
    if (result && *result) (void)(*result)->Close();
    result = base::Fail(ErrChannelUnavailable);
  }
  // Placed after the try block so that success, failure and a caught exception all reach it, and
  // after `open` has finished because the handshake still needs the capability to sign.
  possession.Close();
  co_return result;
}

}  // namespace csprelayclientv2
