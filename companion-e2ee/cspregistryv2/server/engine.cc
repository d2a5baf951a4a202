/*
 * Turns raw request bytes into signed answers. A request enters through executeSourceAdmittedMode,
 * which settles what can be decided without state and passes the rest to the storage, and the
 * storage can call back into validateEngineState, apply and response. Time queries enter through
 * executeTimeReference and go straight to response. Both entries hold lifecycle_ shared until they
 * return, while Close takes it exclusively, so the storage cannot vanish under a running request.
 * The Store defaults below bridge decoded State and the encoded bytes a store keeps.
 */
#include "companion-e2ee/cspregistryv2/server/engine.h"

#include <cstdio>
#include <limits>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/operations/registry_signing.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/post_join_requester.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::DecodeExact;
using detail::kMaxMS;

// A time answer expires this long after its issue, whatever expiry the request carries: issued at
// 1000, it ends at 31000. The range checks subtract it from kMaxMS before anything is added, so
// the sum cannot pass the limit.
constexpr uint64_t kTimeReferenceLifetimeMS = 30000;

// The request as the Registry stores it: its raw bytes, which parse exactly.
base::Result<ServiceRequest> ParseRaw(base::ByteSpan raw) { return ParseRequest(raw); }

}  // namespace

// The constructor is private, so an engine made here has a key_id_ derived from its own audience
// and public key. Storage and authority are not checked at this point; each execution checks what
// it needs.
base::Result<std::unique_ptr<Engine>> Engine::New(EngineSettings settings) {
  TW_ASSIGN_OR_RETURN(auto key_id,
                      cspregistrytrust::RegistrySigningKeyID(settings.audience, settings.public_key));
  return std::unique_ptr<Engine>(new Engine(std::move(settings), key_id));
}

void Engine::log(const std::string& line) const {
  if (settings_.log) {
    settings_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void Engine::Close() {
  // Executions read settings_.storage under the shared lock, so the reset must happen under the
  // exclusive one.
  std::unique_lock lock(lifecycle_);
  closed_ = true;
  // Gives up only the engine's reference; a storage that has another owner lives on.
  settings_.storage.reset();
}

// Fails without calling the guard or the plain swap, so a store that overrides only CompareAndSwap
// cannot commit a guarded request as if it had no guard.
base::Result<bool> Store::CompareAndSwapGuarded(uint64_t, base::ByteSpan, const RunGuard&) {
  return base::Fail(ErrCommitGateUnavailable);
}

// The version is returned with the state because the later swap must name it to notice another
// writer.
base::Result<std::pair<uint64_t, State>> Store::LoadState() {
  auto stored = Load();
  if (!stored) return base::Fail(ErrDurableStateUnavailable);
  auto decoded = DecodeState(stored->encoded);
  if (!decoded) return base::Fail(ErrDurableStateRejected);
  return std::make_pair(stored->version, std::move(*decoded));
}

// A false result means the version was stale, which is not an error: the caller may load again and
// retry. An empty guard selects the plain swap.
base::Result<bool> Store::CompareAndSwapState(uint64_t version, const State& state,
                                              const RunGuard& guard) {
  auto encoded = EncodeState(state);
  if (!encoded) return base::Fail(ErrTransactionQuota);
  auto swapped =
      guard ? CompareAndSwapGuarded(version, *encoded, guard) : CompareAndSwap(version, *encoded);
  // The outcome is held in `swapped` first, so the encoded state is wiped whether the swap won,
  // lost or failed.
  base::Wipe(*encoded);
  return swapped;
}

// The window is half open: not_before itself is active, not_after itself is not. A time that
// cannot be converted counts as inactive.
bool Engine::signingActiveAt(uint64_t ms) const {
  auto t = continuous::WallTimeOfMS(ms);
  return t && settings_.not_before <= *t && *t < settings_.not_after;
}

// The lock serializes draws from the one shared source. `failed` lets each caller report its own
// error.
base::Result<std::array<uint8_t, 32>> Engine::randomNonZero32(const base::Error& failed) {
  std::array<uint8_t, 32> bytes{};
  std::lock_guard lock(random_mu_);
  // An all-zero draw is treated as a failed source and is not retried.
  if (settings_.random == nullptr || !settings_.random->Fill(bytes) || base::AllZero(bytes)) {
    return base::Fail(failed);
  }
  return bytes;
}

// Names the identity a request is made in, and only after that operation's own decoding or
// verification succeeded. An empty result is not a refusal: the request still goes to the storage,
// just without an identity. Operations with no branch here, such as the relay recommendation, also
// give none.
std::optional<cspidentity::Binding> Engine::requestBinding(const ServiceRequest& request) const {
  const std::string& op = request.Operation;
  if (op == kOpCommit) {
    auto claim = DecodeExact<SignedClaim>(request.Payload);
    if (claim && VerifyClaim(request.Audience, *claim)) return claim->Binding;
  } else if (op == kOpLookup) {
    auto lookup = DecodeExact<SignedLookup>(request.Payload);
    if (lookup && VerifyLookup(request.Audience, *lookup)) return lookup->Requester;
  } else if (op == kOpChallenge) {
    if (!request.OwnerBinding.empty()) {
      if (auto owner = request.challengeOwner()) return *owner;
    }
  } else if (op == kOpJoinLookup) {
    auto decoded = cspregistrytrust::DecodeJoinBindingLookupRequest(request.Payload);
    // The lookup must name this Registry's audience and key. The size is tested first so that the
    // comparison is between two 32-byte values.
    if (decoded && decoded->Request.RegistryAudience == settings_.audience &&
        decoded->Request.RegistryKeyID.size() == 32 &&
        base::ConstantTimeEqual(decoded->Request.RegistryKeyID, key_id_)) {
      return decoded->Requester;
    }
  } else if (op == kOpRendezvousTicket) {
    if (auto proof = VerifyRendezvousProof(request.Payload, request.Audience)) {
      return proof->Requester;
    }
  } else if (op == kOpTargetRouteLookup) {
    auto lookup = decodeTargetRouteLookup(request);
    // A route lookup may come without an owner, and then it counts as made in no name.
    if (lookup && lookup->Owner) return lookup->Owner->Requester;
  } else if (op == kOpTargetRoutePublish) {
    if (auto body = decodeTargetRoutePublication(request.Payload, request.Audience)) {
      return body->Route.Target;
    }
  } else if (op == kOpPostJoinRendezvousTicket) {
    if (auto requester = verifyPostJoinRequesterSignature(request.Payload, request.Audience)) {
      return *requester;
    }
  }
  return std::nullopt;
}

// The handler may change `state` in memory; keeping that change is left to the storage. An Answer
// with ok false still leads to a signed response, whereas an error yields none.
base::Result<Engine::Answer> Engine::apply(State& state, uint64_t now_ms,
                                           const ServiceRequest& request) {
  const std::string& op = request.Operation;
  if (op == kOpChallenge) return applyChallenge(state, now_ms, request);
  if (op == kOpCommit) return applyCommit(state, now_ms, request);
  if (op == kOpLookup) return applyLookup(state, now_ms, request);
  if (op == kOpJoinLookup) return applyJoinLookup(state, now_ms, request);
  if (op == kOpRendezvousTicket) return applyRendezvousTicket(state, now_ms, request);
  if (op == kOpRelayRecommendation) return applyRelayRecommendation(state, request);
  if (op == kOpPostJoinRendezvousTicket) {
    return applyPostJoinRendezvousTicket(state, now_ms, request);
  }
  // This Registry keeps no media nodes or target routes: signed "unavailable" answers.
  if (op == kOpMediaTransport || op == kOpTargetRouteLookup || op == kOpTargetRoutePublish) {
    return Answer{};
  }
  return base::Fail(ErrEngineOperation);
}

// Ties the answer to its request through the digest and the echoed operation and audience. Except
// for time queries, the answer expires when the request does.
base::Result<base::Bytes> Engine::response(uint64_t now_ms, base::ByteSpan result, bool ok,
                                           const ServiceRequest& request,
                                           const std::array<uint8_t, 32>& request_digest) const {
  uint64_t expires = request.ExpiresAtMS;
  if (request.Operation == kOpTimeReference) {
    if (now_ms > kMaxMS - kTimeReferenceLifetimeMS) return base::Fail(ErrTimeRange);
    expires = now_ms + kTimeReferenceLifetimeMS;
  }
  ServiceResponseBody body;
  body.Domain = std::string(kServiceResponseDomain);
  body.Version = kServiceVersion;
  body.Operation = request.Operation;
  body.Status = std::string(ok ? kStatusOK : kStatusUnavailable);
  body.Audience = request.Audience;
  body.RegistryKeyID = cspwire::ByteString(key_id_);
  body.RequestSHA256 = cspwire::ByteString(request_digest);
  body.IssuedAtMS = now_ms;
  body.ExpiresAtMS = expires;
  // An "unavailable" answer carries an empty result, whatever the caller passed in.
  body.Result = ok ? cspwire::ByteString(result) : cspwire::ByteString::Empty();
  auto signed_response = signResponseWithRegistryAuthority(
      settings_.public_key, EncodeRequest, settings_.authority.get(), body, request);
  if (!signed_response) return base::Fail(ErrEngineResponseSigning);
  ServiceResponse envelope{cspwire::ByteString(signed_response->Body),
                           cspwire::ByteString(signed_response->Signature)};
  base::Wipe(signed_response->Body);
  auto encoded = cspwire::MarshalExact(envelope);
  // An envelope above the size limit is wiped and refused here, before it can be stored or sent.
  if (!encoded || encoded->empty() || encoded->size() > kMaxResponseEnvelopeSize) {
    if (encoded) base::Wipe(*encoded);
    return base::Fail(ErrEngineResponseEncoding);
  }
  return encoded;
}

// Checks that a state belongs to this engine: its signer, its audience and its stored signatures.
// A relay trust that is not configured is accepted as it is.
base::Status Engine::validateEngineState(const State& state) {
  const RelayTrustState& trust = state.RelayTrust;
  if (trust.Configured() &&
      (trust.Audience != settings_.audience || trust.PreferredRegistryKeyID.size() != 32 ||
       !base::ConstantTimeEqual(trust.PreferredRegistryKeyID, key_id_) ||
       trust.PreferredRegistryPublicKey.size() != settings_.public_key.size() ||
       !base::ConstantTimeEqual(trust.PreferredRegistryPublicKey, settings_.public_key))) {
    return base::Fail(ErrRelayTrustSigner);
  }
  for (const ChallengeRecord& record : state.Challenges) {
    if (record.Audience != settings_.audience) return base::Fail(ErrChallengeAudience);
  }
  for (const IdempotencyRecord& record : state.Idempotency) {
    if (record.Audience != settings_.audience) return base::Fail(ErrIdempotencyAudience);
  }
  // verified_ is shared by all requests and updated during the check, so the lock covers the whole
  // call.
  std::lock_guard lock(verified_mu_);
  if (!validateIdempotencyTrust(state.Idempotency, key_id_, settings_.public_key, &verified_)) {
    return base::Fail(ErrDurableSignature);
  }
  return base::Ok();
}

base::Result<base::Bytes> Engine::executeSourceAdmittedMode(base::ByteSpan raw,
                                                            const RequestControls& controls) {
  if (controls.receipt_ms == 0) return base::Fail(ErrExecutionRejected);
  // The verdict is ignored because the request is being refused anyway; the call only makes the
  // source pay for it.
  auto charge_source = [&] {
    if (controls.source_admission) (void)controls.source_admission();
  };
  auto request = ParseRaw(raw);
  if (!request || request->Audience != settings_.audience) {
    charge_source();
    return base::Fail(ErrRequestUnavailable);
  }
  if (request->Operation == kOpTimeReference) return base::Fail(ErrTimeRequestDispatch);
  // One owner field is enough to demand a provable owner. A half-filled pair is refused here
  // instead of passing as a plain challenge.
  if (!request->OwnerBinding.IsNull() || !request->OwnerSignature.IsNull()) {
    if (!request->challengeOwner()) {
      charge_source();
      return base::Fail(ErrEngineChallengeOwnership);
    }
  }
  const std::optional<cspidentity::Binding> identity = requestBinding(*request);
  // Taken over the bytes as received, so a repeat must match them exactly.
  const std::array<uint8_t, 32> digest = primitives::Sha256(raw);

  // Taken only after parsing and signature checks, which need no storage, and then held through
  // the whole execution.
  std::shared_lock lock(lifecycle_);
  if (closed_ || !settings_.storage || !settings_.authority || settings_.public_key.size() != 32) {
    return base::Fail(ErrEngineClosed);
  }
  // StorageRequest refers to locals of this call, so a storage must not keep it after execute
  // returns.
  return settings_.storage->execute(*this,
                                    StorageRequest{raw, *request, identity, digest, controls});
}

base::Result<base::Bytes> Engine::executeTimeReference(base::ByteSpan raw, uint64_t time_ms,
                                                       const TimeHealth& time_health,
                                                       const RunGuard& guard) {
  // Both callbacks are required here, unlike those in RequestControls, which may be empty.
  if (!time_health || !guard || time_ms == 0 || time_ms > kMaxMS - kTimeReferenceLifetimeMS) {
    return base::Fail(ErrReliableTime);
  }
  auto request = ParseRaw(raw);
  if (!request || request->Operation != kOpTimeReference ||
      request->Audience != settings_.audience) {
    return base::Fail(ErrTimeRequestRejected);
  }
  std::shared_lock lock(lifecycle_);
  if (closed_ || !settings_.authority || !guard() || !time_health()) {
    return base::Fail(ErrReliableTime);
  }
  if (!signingActiveAt(time_ms)) return base::Fail(ErrTimeSigningInactive);
  TimeReferenceResult result{std::string(kTimeReferenceDomain), request->RequestID, time_ms};
  auto encoded = cspwire::MarshalExact(result);
  if (!encoded) return base::Fail(ErrTimeResult);
  TW_ASSIGN_OR_RETURN(base::Bytes signed_response,
                      response(time_ms, *encoded, true, *request, primitives::Sha256(raw)));
  // Asked again because the guard or the clock's health may have changed while the answer was
  // being signed; the signed answer is then wiped, not returned.
  if (!guard() || !time_health()) {
    base::Wipe(signed_response);
    return base::Fail(ErrReliableTime);
  }
  return signed_response;
}

}  // namespace cspregistryv2
