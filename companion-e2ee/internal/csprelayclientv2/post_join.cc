/*
 * Opens the controller's channel in a fixed order: check the ticket against trust, requester,
 * route set and clock, encode the checked values as a prelude, dial, run the possession handshake,
 * then wrap the reader as a stream. The registration material carries the checked values from step
 * to step and is wiped when the attempt callback ends. The Registry client drives that callback
 * with a proof and ticket, and runAttempt supplies the scope around it. Each refusal gives the
 * same error, so a caller can't tell which check failed.
 */
#include "companion-e2ee/internal/csprelayclientv2/post_join.h"

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/cspregistryv2/post_join_registration.h"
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

// How far the ticket's issue time may lie ahead of the local clock, to allow for clocks that
// disagree.
constexpr uint64_t kIssuedAheadMS = 5000;
constexpr std::string_view kPrimary = "primary_login";
constexpr std::string_view kRetry = "status2_normal_retry";

bool SameBytes(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// Zero fills first, so a short input is padded and a long one cut: 20 bytes in leave the last 12
// of `to` zero. No length error is reported.
void Copy32(base::ByteSpan from, std::array<uint8_t, 32>& to) {
  to.fill(0);
  std::copy_n(from.begin(), std::min<size_t>(32, from.size()), to.begin());
}

}  // namespace

// The buffers are wiped before they are emptied, because clear() on a container only drops its
// size and need not erase the bytes.
void postJoinRegistrationMaterial::clear() {
  base::Wipe(proof);
  base::Wipe(ticket);
  proof.clear();
  ticket.clear();
  base::Wipe(route);
  base::Wipe(registryKey);
  base::Wipe(capability);
  base::Wipe(release);
  requesterRole.clear();
  routeRole.clear();
  requester = cspidentity::Binding{};
  endpoint = cspconnectioninfo::FixedServiceEndpoint{};
  expiresAtMS = 0;
}

// Checks everything the ticket claims against a source held locally, and copies the ticket's
// fields into the material only at the end. Until then the material holds just the proof and
// ticket copies.
base::Result<postJoinRegistrationMaterial> authorizePostJoinMaterial(
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2,
    const cspconnectioninfo::VerifiedTrust& trust, base::ByteSpan proof, base::ByteSpan ticket,
    const cspregistryv2::PostJoinRelayTicketBody& body, const cspidentity::Binding& requester,
    continuous::WallTime now) {
  postJoinRegistrationMaterial m;
  m.proof.assign(proof.begin(), proof.end());
  m.ticket.assign(ticket.begin(), ticket.end());
  // Every refusal below goes through this, so the proof and ticket copies made above are wiped
  // before returning.
  auto fail = [&m]() {
    m.clear();
    return base::Fail(ErrChannelUnavailable);
  };

  // The relay and Registry endpoints the connection information names.
  cspconnectioninfo::FixedServiceEndpoint endpoint = trust.RelayEndpoint();
  // The ID is computed afresh from the endpoint, then both the endpoint's own ID and the ticket's
  // must equal it. Comparing those two with each other alone would not tie either to the
  // endpoint's contents.
  base::Result<std::array<uint8_t, 32>> endpoint_id = cspconnectioninfo::EndpointID(endpoint);
  if (!endpoint_id || endpoint.Service != cspconnectioninfo::kServiceRelayFrame ||
      !Equal32(endpoint.EndpointID, *endpoint_id) || !Equal32(body.RelayEndpointID, *endpoint_id)) {
    return fail();
  }
  if (!SameBytes(body.RegistryEndpointID, trust.RegistryEndpoint().EndpointID)) return fail();
  base::Result<std::array<uint8_t, 32>> registry_key = preferredRegistryKey(trust.RegistryBundle());
  if (!registry_key) return fail();

  // The requester, as the ticket names it.
  base::Result<base::Bytes> requester_bytes = cspwire::MarshalExact(requester);
  if (!requester_bytes) return fail();
  const std::array<uint8_t, 32> requester_digest = primitives::Sha256(*requester_bytes);
  base::Wipe(*requester_bytes);
  const std::string product = trust.ProductRole();
  std::string expected_role;
  // Any other product takes the endpoint branch for now; the product check further down then
  // refuses all but tw-companion there. The role is derived from the product, so the ticket's own
  // RequesterRole is only ever compared with it, never believed.
  if (product == "tw-link" || product == "tw-mobile") {
    expected_role = "controller";
    if (requester.Kind != "agent" || !Equal32(body.AgentBindingSHA256, requester_digest)) {
      return fail();
    }
  } else {
    expected_role = "endpoint";
    if (requester.Kind != "companion" || !requester.Equal(trust.Companion()) ||
        !Equal32(body.CompanionBindingSHA256, requester_digest)) {
      return fail();
    }
  }

  // The ticket body itself.
  if (!body.Validate()) return fail();
  if (product != "tw-companion" && product != "tw-link" && product != "tw-mobile") return fail();
  if (body.Audience != trust.RegistryBundle().Audience || body.RequesterRole != expected_role ||
      (body.RouteRole != kPrimary && body.RouteRole != kRetry)) {
    return fail();
  }

  // The route it is for, against the verified route set.
  base::Status bound = base::Fail(ErrChannelUnavailable);
  if (body.RouteRole == kPrimary && status2 == nullptr) {
    bound = routes.ValidatePrimaryRelayTicketBinding(body.RouteAuthorityID, body.RouteHandle,
                                                     body.CapabilitySHA256, body.AgentBindingSHA256,
                                                     body.CompanionBindingSHA256, body.Generation);
  } else if (body.RouteRole == kRetry && body.RequesterRole == "endpoint" && status2 == nullptr) {
    const std::array<uint8_t, 32> none{};
    bound = routes.ValidateRetryRelayTicketBinding(
        body.RouteAuthorityID, body.RouteHandle, body.CapabilitySHA256, body.AgentBindingSHA256,
        body.CompanionBindingSHA256, body.RetryReleaseSHA256, body.Generation, none);
  } else if (body.RouteRole == kRetry && body.RequesterRole == "controller" && status2 != nullptr) {
    bound = status2->ValidateRetryControllerRelayTicketBinding(
        routes, body.RouteAuthorityID, body.RouteHandle, body.CapabilitySHA256,
        body.AgentBindingSHA256, body.CompanionBindingSHA256, body.RetryReleaseSHA256,
        body.Generation);
  }
  if (!bound) return fail();

  // The artifact and service authority the route set was issued under.
  base::Result<csppostjoin::ArtifactServiceAuthority> authority =
      csppostjoin::DecodeArtifactServiceAuthority(routes.ArtifactAuthorityBytes());
  if (!authority) return fail();
  // Each field must match the authority decoded from the route set, so a ticket issued under
  // another artifact, service manifest or Registry bundle revision can't be used with these
  // routes.
  if (body.ArtifactRootEpoch != authority->ArtifactRootEpoch ||
      !SameBytes(body.ArtifactRootKeyID, authority->ArtifactRootKeyID) ||
      !SameBytes(body.ArtifactUpdateSHA256, authority->ArtifactUpdateSHA256) ||
      !SameBytes(body.ArtifactBuildID, authority->ArtifactBuildID) ||
      body.ArtifactChannel != authority->ArtifactChannel ||
      body.ServiceManifestRevision != authority->ServiceManifestRevision ||
      !SameBytes(body.ServiceManifestSHA256, authority->ServiceManifestSHA256) ||
      body.RegistryBundleRevision != authority->RegistryBundleRevision ||
      !SameBytes(body.RegistryBundleSHA256, authority->RegistryBundleSHA256) ||
      !SameBytes(body.RegistryKeyID, authority->PreferredRegistryKeyID)) {
    return fail();
  }

  if (proof.empty() || proof.size() > cspregistryv2::kMaxPostJoinProofSize || ticket.empty() ||
      ticket.size() > cspregistryv2::kMaxPostJoinTicketSize) {
    return fail();
  }
  // A time that can't be used becomes 0 and is refused. With now at 1000000, an expiry of 1000000
  // still passes and 999999 fails; an issue time of 1005000 passes and 1005001 fails.
  const uint64_t now_ms = continuous::UsableUnixMS(now).value_or(0);
  if (now_ms == 0 || now_ms > body.ExpiresAtMS || body.IssuedAtMS > now_ms + kIssuedAheadMS) {
    return fail();
  }

  m.requesterRole = body.RequesterRole;
  m.routeRole = body.RouteRole;
  Copy32(body.RouteHandle, m.route);
  m.registryKey = *registry_key;
  Copy32(body.CapabilitySHA256, m.capability);
  Copy32(body.RetryReleaseSHA256, m.release);
  m.requester = requester;
  m.endpoint = std::move(endpoint);
  m.expiresAtMS = body.ExpiresAtMS;
  return m;
}

base::Result<encodedPrelude> encodePostJoinPrelude(const postJoinRegistrationMaterial& material) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  // Of the four role and route pairs, only the retry controller carries a release digest.
  const bool retry_controller =
      material.routeRole == kRetry && material.requesterRole == "controller";
  // The `==` refuses both wrong cases of the release digest. For a retry controller the right side
  // is true, so an all-zero digest fails; for the other pairs it is false, so a digest that is not
  // all zero fails.
  if ((material.requesterRole != "endpoint" && material.requesterRole != "controller") ||
      (material.routeRole != kPrimary && material.routeRole != kRetry) ||
      base::AllZero(material.release) == retry_controller || base::AllZero(material.route) ||
      base::AllZero(material.capability) || material.proof.empty() ||
      material.proof.size() > cspregistryv2::kMaxPostJoinProofSize || material.ticket.empty() ||
      material.ticket.size() > cspregistryv2::kMaxPostJoinTicketSize) {
    return unavailable();
  }
  cspregistryv2::PostJoinRelayRegistration registration;
  registration.Domain = std::string(cspregistryv2::kPostJoinRegistrationDomain);
  registration.Version = 1;
  registration.RequesterRole = material.requesterRole;
  registration.RouteRole = material.routeRole;
  registration.Proof = cspwire::ByteString(material.proof);
  registration.Ticket = cspwire::ByteString(material.ticket);
  registration.CapabilitySHA256 = cspwire::ByteString(material.capability);
  registration.RetryReleaseSHA256 = cspwire::ByteString(material.release);
  base::Result<base::Bytes> encoded = cspregistryv2::EncodePostJoinRelayRegistration(registration);
  if (!encoded) return unavailable();
  encodedPrelude p;
  const std::string line =
      relaywire::relayV2Line(relaywire::kKindPostJoin, material.requesterRole, material.route) +
      "\n";
  p.bytes.assign(line.begin(), line.end());
  relaywire::appendFramedObject(p.bytes, *encoded);
  // The encoding holds the proof and ticket. The framed copy in p.bytes is still needed, and
  // wiping that one is the caller's task.
  base::Wipe(*encoded);
  // Hashed only after the line, its LF and the framed object are in place. The handshake takes
  // bytes and transcript as separate arguments, so both must come from the same prelude.
  p.transcript = primitives::Sha256(p.bytes);
  return p;
}

Task<base::Result<std::unique_ptr<BufferedReader>>>
performPostJoinControllerHandshakeWithProductAdmission(
    const base::Context& ctx, continuous::Clock& clock,
    std::shared_ptr<cspcarrier::Connection> socket, PossessionCapability& possession,
    base::ByteSpan prelude, const AttemptCheck& check, const postJoinRegistrationMaterial& material,
    const std::array<uint8_t, 32>& transcript, const cspproductadmission::Admission& admission) {
  // Repeats the release rule for controllers: all zero on the primary route, not all zero on the
  // retry route. Any other route role makes this false.
  const bool release_ok = (material.routeRole == kPrimary && base::AllZero(material.release)) ||
                          (material.routeRole == kRetry && !base::AllZero(material.release));
  // The socket, prelude, transcript and check are the shared handshake's to refuse.
  if (material.requesterRole != "controller" || !release_ok) {
    co_return base::Fail(ErrChannelUnavailable);
  }
  // The post-join labels, with the ticket, requester and Registry key from the checked material,
  // are what make the shared handshake a post-join one.
  co_return co_await possessionHandshake(
      ctx, clock, std::move(socket), possession, prelude, check,
      relaywire::kPostJoinPossessionLabel, relaywire::kPostJoinCompletionLabel, material.ticket,
      material.requester, material.registryKey, transcript, admission);
}

Task<base::Result<ConnectionPtr>> openPostJoinPrimaryControllerWithProductAdmission(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2, PossessionCapability& possession,
    const clientConfig& config, const PostJoinChannel& channel) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  if (ctx.Done() || !routes.present()) co_return unavailable();
  const std::string product = channel.trust.ProductRole();
  if (product != "tw-link" && product != "tw-mobile") co_return unavailable();
  base::Result<attemptStart> start = startAttempt(config, channel.trust);
  if (!start) co_return unavailable();

  // These lambdas are coroutines that capture by reference, and the captures live in the lambda
  // object, not in the coroutine's frame. Both are named locals of a frame that awaits their use,
  // so they outlive the tasks they start; a temporary might not.
  auto body = [&](attemptScope& scope) -> Task<base::Result<ConnectionPtr>> {
    base::Result<cspidentity::Binding> requester = possession.requesterBinding(scope.ctx);
    if (!requester) co_return unavailable();
    cspregistryv2::PostJoinRelayAttemptFunc callback =
        [&](const base::Context& attempt_ctx, base::ByteSpan proof, base::ByteSpan ticket,
            cspregistryv2::RelayFreshnessFunc valid,
            const cspregistryv2::PostJoinRelayTicketBody& ticket_body)
        -> Task<cspregistryv2::RelayDialResult> {
      const auto failed = [] {
        return cspregistryv2::RelayDialResult{nullptr, base::Fail(ErrChannelUnavailable)};
      };
      base::Result<postJoinRegistrationMaterial> material =
          authorizePostJoinMaterial(routes, status2, channel.trust, proof, ticket, ticket_body,
                                    *requester, scope.config.wall->Now());
      if (!material) co_return failed();
      // The destructor wipes the material on every exit from the callback, including when the
      // coroutine is destroyed while suspended. The prelude's guard below does the same for the
      // encoded proof and ticket.
      struct Clear {
        postJoinRegistrationMaterial& m;
        ~Clear() { m.clear(); }
      } clear{*material};
      // The caller's choice decides the route: a null status2 must have led to primary_login, and
      // a reconciliation to status2_normal_retry. Material for any other role or route goes no
      // further.
      const std::string_view wanted = status2 == nullptr ? kPrimary : kRetry;
      if (material->requesterRole != "controller" || material->routeRole != wanted) {
        co_return failed();
      }
      base::Result<encodedPrelude> prelude = encodePostJoinPrelude(*material);
      if (!prelude) co_return failed();
      struct WipePrelude {
        base::SecureBytes& bytes;
        ~WipePrelude() { base::Wipe(bytes); }
      } wipe{prelude->bytes};
      // One check joins the attempt's scope, the Registry's freshness function and the ticket's
      // expiry. Dialling and the handshake both receive it, so the two steps work under the same
      // conditions.
      const AttemptCheck check = ticketCheck(scope, valid, material->expiresAtMS);
      base::Result<std::shared_ptr<cspcarrier::Connection>> socket =
          co_await dialBound(attempt_ctx, scope, check, material->endpoint);
      if (!socket) co_return failed();
      auto reader = co_await performPostJoinControllerHandshakeWithProductAdmission(
          attempt_ctx, *scope.config.continuous, *socket, possession, prelude->bytes, check,
          *material, prelude->transcript, channel.admission);
      if (!reader) co_return failed();
      // The stream takes over the reader, so the connection can outlive this callback while the
      // material and prelude are wiped on return.
      co_return cspregistryv2::RelayDialResult{
          newStream(std::move(*reader), scope.config.keepalive, scope.config.continuous),
          base::Ok()};
    };
    base::Result<cspregistryv2::PostJoinRelayAttempt> attempt =
        co_await cspregistryv2::RunCurrentPostJoinRelayAuthorizationAttempt(
            client, scope.ctx, callback, channel.authorization);
    // An attempt can report success and still hold no connection, so both are tested before the
    // pointer is moved out.
    if (!attempt || !attempt->connection) co_return unavailable();
    co_return std::move(attempt->connection);
  };
  co_return co_await runAttempt(ctx, config, channel.trust, *start, body);
}

Task<base::Result<ConnectionPtr>> openPostJoinControllerEntry(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2, PossessionCapability& possession,
    const PostJoinChannel& channel) {
  // This lambda is no coroutine itself: it only builds the task and returns it. What it captures
  // belongs to this frame, which stays alive until the awaited call ends.
  co_return co_await openOnSystemNetwork(client, possession, [&](const clientConfig& config) {
    return openPostJoinPrimaryControllerWithProductAdmission(ctx, client, routes, status2,
                                                             possession, config, channel);
  });
}

}  // namespace csprelayclientv2
