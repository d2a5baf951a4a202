/*
 * Guards post-join relay authorizations, each of which can be spent on one relay attempt. Copies
 * of an authorization share one locked state, so wiping through one copy clears them all. An
 * attempt is checked in full against the current trust key, checked again more cheaply inside the
 * relay runner, then claimed before the caller's function sees the proof and ticket. For an
 * endpoint requester, success also yields a waiting authority, which permits one later transition
 * under its own lock and claim. The checks answer with one coarse error per operation, so a caller
 * cannot tell which of them failed.
 */
#include "companion-e2ee/cspregistryv2/client/post_join_relay_authorization.h"

#include <boost/asio/this_coro.hpp>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/client/client_authority.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::ConnectionPtr;
using cspcarrier::Task;

namespace {

using detail::Equal32;

// Timeout of the context under which the runner carries out a waiting transition.
constexpr std::chrono::seconds kTransitionBound{1};

// Contents are compared in constant time; a difference in length returns early.
bool SameField(const cspwire::ByteString& a, const cspwire::ByteString& b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// Takes the first 32 bytes and ignores the rest, so a 40-byte field passes on its first 32. A
// shorter or all-zero field gives false, and in the all-zero case the target has already been
// written.
bool First32(const cspwire::ByteString& from, std::array<uint8_t, 32>& to) {
  if (from.size() < 32) return false;
  std::copy_n(from.begin(), 32, to.begin());
  return !base::AllZero(to);
}

}  // namespace

PostJoinRelayAuthorization::PostJoinRelayAuthorization(postJoinAuthorizationMaterial material)
    : state_(std::make_shared<shared>()) {
  state_->m = std::move(material);
}

// Gives a snapshot taken under the lock, so one caller's checks all see the same material even if
// another thread clears the state meanwhile. An authorization without state gives default
// material.
postJoinAuthorizationMaterial PostJoinRelayAuthorization::material() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  postJoinAuthorizationMaterial copy = state_->m;
  copy.body = clonePostJoinRelayTicketBody(state_->m.body);
  return copy;
}

void clearPostJoinRelayAuthorizationMaterial(PostJoinRelayAuthorization* authorization) {
  // Null and stateless authorizations are accepted, and clearing twice does no harm.
  if (authorization == nullptr || !authorization->state_) return;
  std::lock_guard lock(authorization->state_->mu);
  postJoinAuthorizationMaterial& m = authorization->state_->m;
  // Overwritten where they lie, so every copy of the authorization reads zeros.
  base::Wipe(m.proof);
  base::Wipe(m.ticket);
  clearPostJoinRelayTicketBody(&m.body);
  // A null client is enough for validateFreshPostJoinAuthorization to refuse whatever is left.
  m.client = nullptr;
  // Drops only this state's reference. A running attempt keeps its own, so the mutex it holds
  // survives the wipe.
  m.use.reset();
  m.prepared.reset();
  m.requestSHA256.fill(0);
  m.proofSHA256.fill(0);
  m.requestID.fill(0);
  m.requestExpiresAtMS = 0;
  m.continuousDeadline = 0;
  m.receiptWallHighWater = WallTime();
  m.receiptContinuousHighWater = 0;
  m.routeExpiresAtMS = 0;
}

bool samePostJoinRelayTicketBody(const PostJoinRelayTicketBody& a,
                                 const PostJoinRelayTicketBody& b) {
  // The &= form compares every field even after a mismatch. A field added to the ticket body must
  // be added here too, or a retained body that differs from the signed one in that field would be
  // accepted.
  bool same = a.Domain == b.Domain;
  same &= a.Version == b.Version;
  same &= a.Audience == b.Audience;
  same &= SameField(a.RegistryKeyID, b.RegistryKeyID);
  same &= SameField(a.ProofSHA256, b.ProofSHA256);
  same &= SameField(a.CapabilitySHA256, b.CapabilitySHA256);
  same &= a.RequesterRole == b.RequesterRole;
  same &= a.RouteRole == b.RouteRole;
  same &= SameField(a.RouteAuthorityID, b.RouteAuthorityID);
  same &= SameField(a.RouteHandle, b.RouteHandle);
  same &= SameField(a.AgentBindingSHA256, b.AgentBindingSHA256);
  same &= SameField(a.CompanionBindingSHA256, b.CompanionBindingSHA256);
  same &= SameField(a.RetryReleaseSHA256, b.RetryReleaseSHA256);
  same &= a.ArtifactRootEpoch == b.ArtifactRootEpoch;
  same &= SameField(a.ArtifactRootKeyID, b.ArtifactRootKeyID);
  same &= SameField(a.ArtifactUpdateSHA256, b.ArtifactUpdateSHA256);
  same &= SameField(a.ArtifactBuildID, b.ArtifactBuildID);
  same &= a.ArtifactChannel == b.ArtifactChannel;
  same &= a.ServiceManifestRevision == b.ServiceManifestRevision;
  same &= SameField(a.ServiceManifestSHA256, b.ServiceManifestSHA256);
  same &= a.RegistryBundleRevision == b.RegistryBundleRevision;
  same &= SameField(a.RegistryBundleSHA256, b.RegistryBundleSHA256);
  same &= SameField(a.RelayEndpointID, b.RelayEndpointID);
  same &= SameField(a.RegistryEndpointID, b.RegistryEndpointID);
  same &= SameField(a.PreparedBindingContextSHA256, b.PreparedBindingContextSHA256);
  same &= SameField(a.TicketID, b.TicketID);
  same &= a.Generation == b.Generation;
  same &= a.IssuedAtMS == b.IssuedAtMS;
  same &= a.ExpiresAtMS == b.ExpiresAtMS;
  return same;
}

// Checks the material against the clocks and the prepared request only. It loads no trust bundle
// and verifies no signature, which lets the attempt repeat it as its freshness callback.
base::Status validateFreshPostJoinAuthorization(const Client& client,
                                                const PostJoinRelayAuthorization& authorization) {
  const auto unavailable = [] { return base::Fail(ErrPostJoinRelayAuthorizationUnavailable); };
  if (!client.continuousClock()) return unavailable();
  const postJoinAuthorizationMaterial a = authorization.material();
  const WallTime wall = client.wallNow();
  base::Result<int64_t> c = client.continuousClock()->Now();
  if (!c || a.client != &client || !a.prepared) return unavailable();
  // Zeros here mean material that was cleared or not filled in.
  if (base::AllZero(a.requestSHA256) || base::AllZero(a.proofSHA256) ||
      base::AllZero(a.requestID) || a.requestExpiresAtMS == 0 || a.routeExpiresAtMS == 0) {
    return unavailable();
  }
  // Both ends are inclusive: with a high water of 100 and a deadline of 500, readings of 100 and
  // 500 pass while 99 and 501 fail.
  if (a.continuousDeadline < 0 || a.receiptContinuousHighWater < 0 ||
      *c < a.receiptContinuousHighWater || *c > a.continuousDeadline) {
    return unavailable();
  }
  // The wall clock may lie behind the time of receipt by up to kWallStepBackLimit. A larger step
  // back is refused, since it could make an expired ticket look current.
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(wall);
  if (!now_ms || a.receiptWallHighWater == WallTime() ||
      a.receiptWallHighWater - wall > kWallStepBackLimit) {
    return unavailable();
  }
  // The earlier expiry governs, and its own millisecond still counts as valid: with limits of 1000
  // and 900, 900 passes and 901 fails.
  if (*now_ms > a.requestExpiresAtMS || *now_ms > a.body.ExpiresAtMS) return unavailable();
  if (!Equal32(primitives::Sha256(a.proof), a.proofSHA256)) return unavailable();
  // Starts false, so the check fails if readState does not run the callback.
  bool ok = false;
  const PreparedRequest* prepared = a.prepared.get();
  prepared->readState([&](const ServiceRequest& request, base::ByteSpan encoded, int64_t deadline,
                          int64_t continuous_high_water, WallTime wall_high_water) {
    bool same = prepared->owner() == &client;
    same &= Equal32(primitives::Sha256(encoded), a.requestSHA256);
    same &= Equal32(request.RequestID, a.requestID);
    same &= request.ExpiresAtMS == a.requestExpiresAtMS;
    same &= deadline == a.continuousDeadline;
    // The prepared request's marks may have moved on since the receipt, but must not lie before
    // it.
    same &= continuous_high_water >= a.receiptContinuousHighWater;
    same &= wall_high_water >= a.receiptWallHighWater;
    ok = same;
  });
  if (!ok) return unavailable();
  return base::Ok();
}

base::Status validateCurrentPostJoinAuthorization(const Client& client,
                                                  const PostJoinRelayAuthorization& authorization) {
  const auto unavailable = [] { return base::Fail(ErrPostJoinRelayAuthorizationUnavailable); };
  if (!validateFreshPostJoinAuthorization(client, authorization)) return unavailable();
  // The ticket must verify under the key preferred now, so one signed by a key that has since been
  // replaced is refused even before it expires.
  base::Result<RegistryTrustBundle> bundle = client.loadCurrentBundle(client.wallNow());
  if (!bundle) return unavailable();
  std::optional<RegistryTrustKey> key = preferredTrustKey(*bundle);
  if (!key) return unavailable();
  const postJoinAuthorizationMaterial a = authorization.material();
  PostJoinRelayTicket ticket;
  PostJoinRelayTicketBody body;
  // The signature is verified before the bytes are decoded. The decoded body must then equal the
  // retained one, which ties the body handed to the attempt to what the Registry signed.
  if (!verifyPostJoinTicketSignature(a.ticket, key->KeyID, key->PublicKey) ||
      !cspwire::UnmarshalExact(a.ticket, ticket) || !cspwire::UnmarshalExact(ticket.Body, body) ||
      !samePostJoinRelayTicketBody(body, a.body)) {
    return unavailable();
  }
  return base::Ok();
}

// Copies out what the waiting phase needs, since the material is wiped when the attempt ends. Null
// means a required value was absent, short or zero; for an endpoint that makes the whole attempt
// fail.
std::shared_ptr<postJoinWaitingState> newPostJoinWaitingAuthority(
    const postJoinAuthorizationMaterial& a) {
  if (a.client == nullptr || a.body.Generation == 0 || a.routeExpiresAtMS == 0) return nullptr;
  auto state = std::make_shared<postJoinWaitingState>();
  state->client = a.client;
  state->generation = a.body.Generation;
  state->routeExpiresAtMS = a.routeExpiresAtMS;
  if (!First32(a.body.RouteAuthorityID, state->routeAuthorityID) ||
      !First32(a.body.RouteHandle, state->routeHandle) ||
      !First32(a.body.CapabilitySHA256, state->capabilitySHA256) ||
      !First32(a.body.CompanionBindingSHA256, state->companionBindingSHA256) ||
      !First32(a.body.TicketID, state->ticketID)) {
    return nullptr;
  }
  return state;
}

Task<base::Result<PostJoinRelayAttempt>> RunCurrentPostJoinRelayAuthorizationAttempt(
    const Client& client, const base::Context& ctx, PostJoinRelayAttemptFunc attempt,
    const PostJoinRelayAuthorization& authorization) {
  const auto unavailable = [] { return base::Fail(ErrPostJoinRelayAuthorizationUnavailable); };
  const authenticatedClientAuthority* authority = authenticatedAuthorityOf(client);
  const postJoinAuthorizationMaterial start = authorization.material();
  const std::shared_ptr<relayAuthorizationUse> use = start.use;
  if (start.client != &client || !use || !start.prepared || !authority ||
      !authority->hasRelayAttemptRunner() || ctx.Done() || !attempt) {
    co_return unavailable();
  }
  // Held until this coroutine ends, so a concurrent caller waits out the whole attempt and then
  // finds the use claimed.
  co_await use->mu.Lock();
  Unlocker unlock{use->mu};
  if (use->claimed || !validateCurrentPostJoinAuthorization(client, authorization)) {
    co_return unavailable();
  }

  // Taken here because the lambda below runs off this executor and has to send the caller's
  // coroutine back to it.
  const cspcarrier::Executor executor = co_await boost::asio::this_coro::executor;
  const bool endpoint = start.body.RequesterRole == kRoleEndpoint;
  bool started = false;
  ConnectionPtr kept;
  std::shared_ptr<postJoinWaitingState> waiting;
  // Captures this coroutine's locals by reference, so the runner must not call it after the
  // co_await below has completed.
  RelayAttemptFunc inner = [&]() -> base::Status {
    // Time may have passed before the runner got here, so freshness is checked again. Testing the
    // claim again also makes a second call of this lambda fail.
    if (use->claimed || !validateFreshPostJoinAuthorization(client, authorization)) {
      return base::Fail(ErrPostJoinRelayAuthorizationUnavailable);
    }
    // Spent from here on, whatever the relay does.
    use->claimed = true;
    started = true;
    const postJoinAuthorizationMaterial m = authorization.material();
    // Built before the attempt, while the material is still there to copy.
    if (endpoint) waiting = newPostJoinWaitingAuthority(m);
    PostJoinRelayTicketBody body = clonePostJoinRelayTicketBody(m.body);
    base::SecureBytes proof(m.proof.begin(), m.proof.end());
    base::SecureBytes ticket(m.ticket.begin(), m.ticket.end());
    struct Wipe {
      const PostJoinRelayAuthorization& a;
      PostJoinRelayTicketBody& body;
      base::SecureBytes& proof;
      base::SecureBytes& ticket;
      // Runs on each way out of the lambda, dial failures included. The local copy is there
      // because the clearing function needs a non-const pointer; it shares the state, so the
      // caller's authorization is emptied as well.
      ~Wipe() {
        PostJoinRelayAuthorization shared = a;
        clearPostJoinRelayAuthorizationMaterial(&shared);
        clearPostJoinRelayTicketBody(&body);
        base::Wipe(proof);
        base::Wipe(ticket);
      }
    } wipe{authorization, body, proof, ticket};
    // Usable only during the attempt: once the material has been wiped it reports the
    // authorization as unavailable.
    const RelayFreshnessFunc fresh = [&client, &authorization] {
      return validateFreshPostJoinAuthorization(client, authorization);
    };
    // Waiting for the result here keeps the proof, ticket and body alive and unwiped while the
    // attempt uses them.
    base::Result<RelayDialResult> dialed =
        awaitOnExecutor(executor, attempt(ctx, proof, ticket, fresh, body));
    if (!dialed) return base::Fail(ErrPostJoinRelayAttemptFailed);
    // A dial can hand back a connection along with a failed status; that connection is closed, not
    // kept.
    if (!dialed->status || !dialed->connection) {
      closeConnection(dialed->connection);
      return base::Fail(ErrPostJoinRelayAttemptFailed);
    }
    kept = std::move(dialed->connection);
    return base::Ok();
  };
  base::Status ran = co_await runRelayAttemptOffExecutor(*authority, ctx, std::move(inner));
  // Success needs a connection and, for an endpoint only, a waiting state. An endpoint without one
  // has its open connection closed. Errors from the lambda, including a failed dial, reach the
  // caller as unavailable.
  if (!ran || !started || !kept || (waiting != nullptr) != endpoint) {
    closeConnection(kept);
    co_return unavailable();
  }
  PostJoinRelayAttempt result;
  result.connection = std::move(kept);
  result.waiting.state = std::move(waiting);
  co_return result;
}

base::Status requirePostJoinWaitingFresh(const Client& client, const postJoinWaitingState& s,
                                         WallTime wall, int64_t continuous) {
  const auto unavailable = [] { return base::Fail(ErrPostJoinWaitingAuthorityUnavailable); };
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(wall);
  if (s.client != &client || !now_ms || continuous < 0) return unavailable();
  // Here the expiry is exclusive: a route ending at 5000 passes at 4999 and is refused at 5000.
  if (s.generation < 1 || s.generation > kMaxTicketGeneration || s.routeExpiresAtMS == 0 ||
      s.routeExpiresAtMS <= *now_ms) {
    return unavailable();
  }
  if (base::AllZero(s.routeAuthorityID) || base::AllZero(s.routeHandle) ||
      base::AllZero(s.capabilitySHA256) || base::AllZero(s.companionBindingSHA256) ||
      base::AllZero(s.ticketID)) {
    return unavailable();
  }
  const authenticatedClientAuthority* authority = authenticatedAuthorityOf(client);
  // The verified connection must last at least as long as the route: for a route ending at 5000, a
  // connection ending at 5000 passes and one ending at 4999 does not.
  if (!authority || authority->connectionExpiresAtMS() == 0 ||
      authority->connectionExpiresAtMS() < s.routeExpiresAtMS || !authority->hasFreshCheck() ||
      !authority->requireFresh(wall, continuous)) {
    return unavailable();
  }
  return base::Ok();
}

// Neither reads nor sets the claim, so success says the authority is current, not that its
// transition is still unspent.
base::Status RequireCurrentPostJoinWaitingAuthority(const Client& client,
                                                    const PostJoinWaitingAuthority& waiting) {
  const auto unavailable = [] { return base::Fail(ErrPostJoinWaitingAuthorityUnavailable); };
  const authenticatedClientAuthority* authority = authenticatedAuthorityOf(client);
  if (waiting.empty() || waiting.state->client != &client || !client.continuousClock() ||
      !authority || !authority->hasVerifiedConnection()) {
    return unavailable();
  }
  // Each clock is read once, so the freshness check and the bundle load judge the same wall time.
  const WallTime wall = client.wallNow();
  base::Result<int64_t> c = client.continuousClock()->Now();
  if (!c || !requirePostJoinWaitingFresh(client, *waiting.state, wall, *c) ||
      !client.loadCurrentBundle(wall)) {
    return unavailable();
  }
  return base::Ok();
}

Task<base::Status> RunCurrentPostJoinWaitingTransition(const Client& client,
                                                       const base::Context& ctx,
                                                       const PostJoinWaitingAuthority& waiting,
                                                       std::function<base::Status()> transition) {
  const auto unavailable = [] { return base::Fail(ErrPostJoinWaitingTransitionUnavailable); };
  const authenticatedClientAuthority* authority = authenticatedAuthorityOf(client);
  // An own reference, because the coroutine suspends and the state holds the mutex locked below.
  const std::shared_ptr<postJoinWaitingState> state = waiting.state;
  if (!state || !transition || state->client != &client || ctx.Done() || !authority ||
      !authority->hasRelayAttemptRunner() || !client.continuousClock()) {
    co_return unavailable();
  }
  // Reads both clocks anew on each call: before the lock, just before the claim and after the
  // transition.
  const auto fresh_now = [&]() -> base::Status {
    const WallTime wall = client.wallNow();
    base::Result<int64_t> c = client.continuousClock()->Now();
    if (!c) return unavailable();
    return requirePostJoinWaitingFresh(client, *state, wall, *c);
  };
  if (!fresh_now() || !client.loadCurrentBundle(client.wallNow())) co_return unavailable();

  co_await state->mu.Lock();
  Unlocker unlock{state->mu};
  if (state->claimed) co_return unavailable();
  // The timeout starts once the lock is held, so waiting behind another caller does not use it up.
  auto [bounded, cancel] =
      continuous::WithTimeout(*client.continuousClock(), ctx, kTransitionBound);
  bool started = false;
  RelayAttemptFunc inner = [&]() -> base::Status {
    if (!fresh_now()) return unavailable();
    // Claimed before the transition runs, so a failed transition cannot be tried again. A
    // freshness failure above leaves the claim unspent.
    state->claimed = true;
    started = true;
    if (!transition()) return base::Fail(ErrPostJoinWaitingTransitionFailed);
    // If the authority lapses during the transition, the result is a failure although the
    // transition has run and the claim is spent.
    if (!fresh_now()) return unavailable();
    return base::Ok();
  };
  base::Status ran = co_await runRelayAttemptOffExecutor(*authority, bounded, std::move(inner));
  cancel();
  // Testing started as well catches a runner that reports success without calling the lambda.
  if (!ran || !started) co_return unavailable();
  co_return base::Ok();
}

}  // namespace cspregistryv2
