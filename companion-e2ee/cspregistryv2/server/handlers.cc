// The identity and rendezvous operations on the whole state. A handler answers with a result
// ("ok"), with none ("unavailable", and every change made so far, such as a consumed challenge,
// is still written), or with an error (nothing is answered or written).

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/join_lookup_decision.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/operations/registry_signing.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::DecodeExact;
using detail::kMaxMS;
using detail::StoredEqual;

// Register and lookup challenges live five minutes, all other actions thirty seconds;
// ChallengeLifetime picks between the two.
constexpr uint64_t kLongChallengeMS = 300000;
constexpr uint64_t kShortChallengeMS = 30000;
constexpr uint64_t kRelayTicketLifetimeMS = 30000;
// Bounds the span between a proof's own issue and expiry times. A span of exactly 300000 ms is
// still accepted.
constexpr uint64_t kMaxRendezvousProofLifetimeMS = 300000;

using Answer = Engine::Answer;

Answer Unavailable() { return Answer{}; }

// An encoding failure becomes an error rather than "unavailable", so in that case the challenge
// consumed by the same request is not written either.
base::Result<Answer> Ok(base::Result<base::Bytes> encoded) {
  if (!encoded) return base::Fail(encoded.error());
  return Answer{true, std::move(*encoded)};
}

uint64_t ChallengeLifetime(std::string_view action) {
  return action == kActionRegister || action == kActionLookup ? kLongChallengeMS
                                                              : kShortChallengeMS;
}

// Returns how many available challenges the asking identity holds and adds all available ones to
// *available_total, which the caller must set to zero first. Only the stored state counts: an
// expired record still marked available takes up room. The action is not compared, so one
// identity's challenges for different actions share a single limit.
size_t AvailableFor(const State& state, const ChallengeRequest& request,
                    std::string_view audience, size_t* available_total) {
  size_t same = 0;
  for (const ChallengeRecord& record : state.Challenges) {
    if (record.State != kChallengeAvailable) continue;
    ++*available_total;
    if (record.Audience == audience && record.Realm == request.Realm &&
        record.PublicID == request.PublicID) {
      ++same;
    }
  }
  return same;
}

}  // namespace

// Looks up and consumes the record of the presented challenge, whatever follows; true when it
// was available, unexpired and issued for exactly this challenge.
bool consumePresentedChallenge(State& state, std::string_view audience, uint64_t now,
                               const IdentityChallenge& presented) {
  // The search uses only audience and nonce; the other fields are compared after the record is
  // marked. A nonce that is not found changes nothing.
  std::optional<size_t> position = findChallenge(state, audience, presented.Nonce);
  if (!position) return false;
  ChallengeRecord& record = state.Challenges[*position];
  // Must be read before the next line overwrites it, because record refers into the state.
  const bool was_available = record.State == kChallengeAvailable;
  record.State = std::string(kChallengeConsumed);
  // The expiry millisecond itself still counts: with ExpiresAtMS 5000, a request at 5000 passes
  // and one at 5001 fails. A mismatch in any field returns false, but the record stays consumed,
  // so a second try with corrected fields fails too.
  return was_available && record.ExpiresAtMS >= now && record.Audience == presented.Audience &&
         record.Realm == presented.Realm && record.Action == presented.Action &&
         record.PublicID == presented.PublicID && record.ExpiresAtMS == presented.ExpiresAtMS &&
         record.Nonce.size() == presented.Nonce.size() &&
         base::ConstantTimeEqual(record.Nonce, presented.Nonce);
}

base::Result<Answer> Engine::applyChallenge(State& state, uint64_t now,
                                            const ServiceRequest& request) {
  // Answers with a fresh challenge and stores its record. The requester does not have to be
  // registered, which is what lets a new identity obtain the challenge for its first commit.
  auto asked = DecodeExact<ChallengeRequest>(request.Payload);
  if (!asked || !asked->Validate() || !realmAccepted(state, asked->Realm.text())) {
    return Unavailable();
  }
  size_t available = 0;
  const size_t same = AvailableFor(state, *asked, request.Audience, &available);
  // Three separate limits: available challenges overall, available ones for this identity, and
  // stored records of any state. The last one bounds the size of the state even when most records
  // are already consumed.
  if (available >= kMaxAvailableChallenges || same >= kMaxAvailablePerIdentity ||
      state.Challenges.size() >= kMaxStateChallenges) {
    return Unavailable();
  }
  TW_ASSIGN_OR_RETURN(auto nonce, randomNonZero32(ErrChallengeEntropy));
  const uint64_t lifetime = ChallengeLifetime(asked->Action);
  // Keeps the expiry plus kRetireAfterMS within kMaxMS. The constants are subtracted from the
  // maximum, rather than added to now, so a very large now cannot wrap around and pass.
  if (now > kMaxMS - lifetime - kRetireAfterMS) return base::Fail(ErrChallengeTime);

  IdentityChallenge challenge;
  challenge.Domain = std::string(kIdentityChallengeDomain);
  challenge.Audience = request.Audience;
  challenge.Realm = asked->Realm;
  challenge.Action = asked->Action;
  challenge.PublicID = asked->PublicID;
  challenge.Nonce = cspwire::ByteString(nonce);
  challenge.ExpiresAtMS = now + lifetime;
  if (!challenge.ValidateAtIssue(now)) return base::Fail(ErrEngineChallenge);
  auto [record, status] = NewChallengeRecord(challenge);
  TW_RETURN_IF_ERROR(status);
  // The record and the answer come from the same challenge value. consumePresentedChallenge later
  // compares them field by field, so a field changed in only one of them would make the challenge
  // unusable.
  insertChallenge(state, record);
  return Ok(cspwire::MarshalExact(challenge));
}

base::Result<Answer> Engine::applyCommit(State& state, uint64_t now,
                                         const ServiceRequest& request) {
  // Registers a new identity. A claim that cannot be decoded, or whose nonce is not 32 bytes, is
  // refused before any challenge is touched; from the next step on, every refusal has used up the
  // challenge.
  auto claim = DecodeExact<SignedClaim>(request.Payload);
  if (!claim || claim->Challenge.Nonce.size() != 32) return Unavailable();
  if (!consumePresentedChallenge(state, request.Audience, now, claim->Challenge)) {
    return Unavailable();
  }
  const cspidentity::Binding& binding = claim->Binding;
  // The signature is checked only after the challenge is consumed, so a claim with a bad signature
  // cannot be retried on the same challenge.
  if (!VerifyClaim(request.Audience, *claim) || !realmAccepted(state, binding.Realm.text())) {
    return Unavailable();
  }
  const std::string& realm = binding.Realm.text();
  // An identity is registered once. A second commit is refused even when its binding is identical
  // to the stored one, and a tombstone blocks the identity in the same way.
  if (findBinding(state, realm, binding.PublicID.value()) ||
      tombstoneExists(state, realm, binding.PublicID.value())) {
    return Unavailable();
  }
  const size_t in_realm = static_cast<size_t>(
      std::count_if(state.Bindings.begin(), state.Bindings.end(),
                    [&](const cspidentity::Binding& b) { return b.Realm.text() == realm; }));
  if (state.Bindings.size() >= kMaxStateBindings || in_realm >= kMaxStateBindings) {
    return Unavailable();
  }
  insertBinding(state, binding);
  return Ok(cspwire::MarshalExact(binding));
}

base::Result<Answer> Engine::applyLookup(State& state, uint64_t now,
                                         const ServiceRequest& request) {
  auto lookup = DecodeExact<SignedLookup>(request.Payload);
  if (!lookup || lookup->Challenge.Nonce.size() != 32) return Unavailable();
  // The order of the three tests matters: consumption comes first, so it happens even if the
  // signature or the requester is then refused. The requester must match its stored binding in
  // full, not just by realm and public ID.
  if (!consumePresentedChallenge(state, request.Audience, now, lookup->Challenge) ||
      !VerifyLookup(request.Audience, *lookup) || !StoredEqual(state, lookup->Requester)) {
    return Unavailable();
  }
  auto target =
      findBinding(state, lookup->Target.Realm.text(), lookup->Target.PublicID.value());
  // The caller must already name the exact stored binding. An outdated or altered target gets the
  // same "unavailable" as an unknown one, and the stored binding is not revealed.
  if (!target || !target->Equal(lookup->Target)) return Unavailable();
  return Ok(cspwire::MarshalExact(*target));
}

// Uses no challenge and leaves the state unchanged. The signing helper builds the decision and
// calls back into resolve for the identities; its bytes are returned as they are, without passing
// through Ok.
base::Result<Answer> Engine::applyJoinLookup(State& state, uint64_t now,
                                             const ServiceRequest& request) {
  auto when = continuous::WallTimeOfMS(now);
  if (!when) return Unavailable();
  // Both sides must be stored exactly as presented. The lambda holds the state by reference, so it
  // must not outlive this call.
  const cspregistrytrust::JoinLookupDecide resolve =
      [&](std::string_view, const cspidentity::Binding& requester,
          const cspidentity::Binding& subject) {
        return StoredEqual(state, requester) && StoredEqual(state, subject);
      };
  auto decision = cspregistrytrust::SignJoinBindingLookupDecisionWithAuthority(
      request.Payload, settings_.authority.get(), *when, resolve);
  if (!decision) return Unavailable();
  return Answer{true, std::move(*decision)};
}

base::Result<Answer> Engine::applyRendezvousTicket(State& state, uint64_t now,
                                                   const ServiceRequest& request) {
  // Without configured Relay trust the request is refused before decoding, so its challenge stays
  // available.
  if (!state.RelayTrust.Configured()) return Unavailable();
  auto envelope = DecodeExact<RendezvousRegistrationProof>(request.Payload);
  if (!envelope) return Unavailable();
  auto body = DecodeExact<RendezvousRegistrationBody>(envelope->Body);
  if (!body || body->Challenge.Nonce.size() != 32) return Unavailable();
  // The body is decoded here first only to reach the challenge. VerifyRendezvousProof then works
  // on the whole payload, and its refusal comes too late to save the challenge.
  const bool challenge_ok =
      consumePresentedChallenge(state, request.Audience, now, body->Challenge);
  auto verified = VerifyRendezvousProof(request.Payload, request.Audience);
  if (!challenge_ok || !verified) return Unavailable();
  if (!StoredEqual(state, verified->Requester) || !StoredEqual(state, verified->Companion)) {
    return Unavailable();
  }
  const RendezvousRegistrationBody& proof = verified->Body;
  // Both ends of the window are inclusive. The first two tests also protect the subtraction: once
  // IssuedAtMS <= now <= ExpiresAtMS holds, the unsigned difference cannot wrap.
  if (proof.IssuedAtMS > now || now > proof.ExpiresAtMS ||
      proof.ExpiresAtMS - proof.IssuedAtMS > kMaxRendezvousProofLifetimeMS) {
    return Unavailable();
  }
  const cspwire::ByteString& manifest = state.RelayTrust.ServiceManifestSHA256;
  // The proof must name the service manifest that the state holds now; a proof made under an
  // earlier manifest is refused even while its times are still good.
  if (proof.ServiceManifestSHA256.size() != manifest.size() ||
      !base::ConstantTimeEqual(proof.ServiceManifestSHA256, manifest) ||
      !currentRelayEndpointTrusted(proof.RelayEndpointID, state)) {
    return Unavailable();
  }
  TW_ASSIGN_OR_RETURN(auto ticket_id, randomNonZero32(ErrTicketEntropy));
  // With now 100000, a proof expiring at 104000 and a challenge at 120000, the bounds are 104000,
  // 130000 and 120000, so the ticket ends at 104000.
  const uint64_t expires =
      std::min({proof.ExpiresAtMS, now + kRelayTicketLifetimeMS, proof.Challenge.ExpiresAtMS});
  // A proof or challenge that expires in this very millisecond passes the inclusive checks above
  // but would give a ticket with no lifetime.
  if (now >= expires) return Unavailable();

  RelayRegistrationTicketBody ticket;
  ticket.Domain = std::string(kRelayTicketDomain);
  ticket.Version = kRelayTicketVersion;
  ticket.RegistryAudience = settings_.audience;
  ticket.RegistryKeyID = cspwire::ByteString(key_id_);
  // Hashes the payload exactly as received, which ties the ticket to this one proof.
  ticket.RegistrationProofHash = cspwire::ByteString(primitives::Sha256(request.Payload));
  ticket.Role = proof.Role;
  ticket.ConnectionInfoID = proof.ConnectionInfoID;
  ticket.RouteHandle = proof.RouteHandle;
  ticket.ServiceManifestSHA256 = proof.ServiceManifestSHA256;
  ticket.RelayEndpointID = proof.RelayEndpointID;
  ticket.CompanionBindingSHA256 = proof.CompanionBindingSHA256;
  ticket.RequesterBindingSHA256 = cspwire::ByteString(primitives::Sha256(proof.RequesterBinding));
  ticket.TicketID = cspwire::ByteString(ticket_id);
  ticket.IssuedAtMS = now;
  ticket.ExpiresAtMS = expires;
  return Ok(signRelayTicketWithAuthority(settings_.authority.get(), ticket));
}

// Takes the state as const: a recommendation consumes nothing and is not signed here.
base::Result<Answer> Engine::applyRelayRecommendation(const State& state,
                                                      const ServiceRequest& request) {
  auto asked = DecodeExact<RelayRecommendationRequest>(request.Payload);
  if (!asked || !asked->Validate()) return Unavailable();
  const std::optional<RelayRecommendation>& recommendation = settings_.relay_recommendation;
  // The configured recommendation is validated again on each request, and its Relay endpoint must
  // be in the state's current list, so a change of trust withdraws it without a change of
  // settings.
  if (!recommendation || !recommendation->Validate() ||
      recommendation->Channel != asked->Channel || !state.RelayTrust.Configured() ||
      !relayEndpointTrusted(state.RelayEndpointIDs, recommendation->SecurityRelay.EndpointID)) {
    return Unavailable();
  }
  return Ok(cspwire::MarshalExact(*recommendation));
}

}  // namespace cspregistryv2
