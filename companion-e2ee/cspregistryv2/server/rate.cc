/*
 * Decides whether a request may proceed, by keeping the times of admitted events per SHA-256 key
 * and refusing once a 60 s window is full. `requestRateProof` turns a request into a digest and an
 * expiry, which fit the arguments of `admitBindingProofClock`; that method admits a new proof,
 * refuses it, or tells the caller to charge the replay window through `admitAddressClock`. The
 * three maps share one mutex, and the clock is read while it is held. Windows are edited as copies
 * and stored on admission, so a refusal adds no event.
 */
#include "companion-e2ee/cspregistryv2/server/rate.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using continuous::WallTime;
constexpr auto kWindow = std::chrono::seconds(60);

// The exact encoding of {1: realm, 2: public ID}, the identity a binding window is kept for.
struct IdentityKey {
  cspidentity::Realm Realm;
  cspidentity::PublicID PublicID;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Realm", &IdentityKey::Realm),
      cspwire::Field(2, "PublicID", &IdentityKey::PublicID),
  };
};

// Relies on `events` being in ascending order, which holds because a window refuses a time before
// its `last`. An event exactly 60 s old is dropped: at 60.000 s the cut is 0, so an event at 0
// goes and one at 0.001 s stays.
void RetainEvents(std::vector<WallTime>& events, WallTime now) {
  const WallTime cut = now - kWindow;
  auto first_kept = std::find_if(events.begin(), events.end(), [&](WallTime t) { return t > cut; });
  events.erase(events.begin(), first_kept);
}

// The value of an entry is the time its memory ends, not the expiry of the proof; an entry ending
// exactly now is dropped.
template <typename Map>
void ForgetProofs(Map& proofs, WallTime now) {
  std::erase_if(proofs, [&](const auto& entry) { return !(entry.second > now); });
}

template <typename R>
std::optional<R> Decode(base::ByteSpan bytes) {
  R record;
  if (!cspwire::UnmarshalExact(bytes, record)) return std::nullopt;
  return record;
}

// Decodes twice: the envelope first, then the bytes it carries as `Body`. A failure at either step
// gives nullopt.
template <typename Body>
std::optional<Body> EnvelopeBody(base::ByteSpan bytes) {
  auto envelope = Decode<cspwire::Envelope>(bytes);
  if (!envelope) return std::nullopt;
  return Decode<Body>(envelope->Body);
}

// Finds the expiry inside the payload, at a place that depends on the operation. An unknown
// operation or a payload that does not decode gives 0, which `admitBindingProofClock` treats as
// long expired, so such a request is charged to the replay window and not to the identity.
uint64_t PayloadExpiry(const ServiceRequest& request) {
  const std::string& op = request.Operation;
  const base::ByteSpan payload = request.Payload;
  if (op == kOpCommit) {
    if (auto claim = Decode<SignedClaim>(payload)) return claim->Challenge.ExpiresAtMS;
  } else if (op == kOpLookup) {
    if (auto lookup = Decode<SignedLookup>(payload)) return lookup->Challenge.ExpiresAtMS;
  } else if (op == kOpJoinLookup) {
    if (auto body = EnvelopeBody<cspregistrytrust::JoinBindingLookupRequest>(payload)) {
      return body->ExpiresAtMS;
    }
  } else if (op == kOpRendezvousTicket) {
    if (auto body = EnvelopeBody<RendezvousRegistrationBody>(payload)) {
      // The earlier limit wins: a body expiring at 5000 with a challenge expiring at 4000 gives
      // 4000.
      return std::min(body->ExpiresAtMS, body->Challenge.ExpiresAtMS);
    }
  } else if (op == kOpTargetRouteLookup) {
    if (auto lookup = Decode<TargetRouteLookup>(payload); lookup && lookup->Owner) {
      return lookup->Owner->Challenge.ExpiresAtMS;
    }
  } else if (op == kOpTargetRoutePublish) {
    // Here the expiry comes from the request itself, so the payload is not decoded.
    return request.ExpiresAtMS;
  } else if (op == kOpPostJoinRendezvousTicket) {
    auto post_join = Decode<PostJoinRendezvousRequest>(payload);
    if (!post_join) return 0;
    auto body = EnvelopeBody<PostJoinRendezvousProofBody>(post_join->Proof);
    if (!body) return 0;
    auto challenge = Decode<IdentityChallenge>(body->Challenge);
    if (!challenge) return 0;
    return std::min(body->ExpiresAtMS, challenge->ExpiresAtMS);
  }
  return 0;
}

}  // namespace

SourceAddress SourceAddress::FromIP(base::ByteSpan ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  SourceAddress address;
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
    address.ip_ = base::ToBytes(ip.subspan(12));
  } else {
    address.ip_ = base::ToBytes(ip);
  }
  return address;
}

// The caller must hold `mu_`. Works on a copy of the window and writes it back at the end, so a
// refused request is not recorded and cannot prolong its own refusal.
bool RegistryRateLimiter::admitRegistryWindow(Windows& map, WallTime now, size_t limit,
                                              size_t key_limit, const Key32& key) {
  auto it = map.find(key);
  Window window;
  if (it != map.end()) {
    // A clock that stepped back is refused, which keeps `events` sorted for `RetainEvents`.
    if (it->second.last != WallTime() && now < it->second.last) return false;
    window = it->second;
  }
  RetainEvents(window.events, now);
  // Only a new key needs room. Pruning walks the whole map, so it waits until the map is full;
  // `it` is `end()` here, so no erase can invalidate it.
  if (it == map.end() && map.size() >= key_limit) {
    pruneRegistryWindows(map, now);
    if (map.size() >= key_limit) return false;
  }
  if (window.events.size() >= limit) return false;
  window.events.push_back(now);
  window.last = now;
  map[key] = std::move(window);
  return true;
}

// A window goes only when it has neither events nor remembered proofs. An identity can therefore
// hold its place well after its last event has left the 60 s window.
void RegistryRateLimiter::pruneRegistryWindows(Windows& map, WallTime now) {
  for (auto it = map.begin(); it != map.end();) {
    RetainEvents(it->second.events, now);
    ForgetProofs(it->second.proofs, now);
    if (it->second.events.empty() && it->second.proofs.empty()) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

bool RegistryRateLimiter::admitAddressClock(AddressWindow which, const SourceAddress& address,
                                            continuous::WallClock& clock) {
  if (!address.valid()) return false;
  const Key32 key = primitives::Sha256(address.bytes());
  std::lock_guard lock(mu_);
  // Read under the lock, so times enter a window in the order they were taken. Read before it, a
  // thread that waited could bring an older time and be refused.
  const WallTime now = clock.Now();
  if (now == WallTime()) return false;
  Windows& map = which == AddressWindow::kSource ? sources_ : replays_;
  return admitRegistryWindow(map, now, kAddressWindowLimit, kAddressKeyLimit, key);
}

// The order of the checks matters: malformed input is refused first, an expired proof goes to the
// replay window before any lookup, and only then are lifetime, repeats and limits judged.
RegistryRateLimiter::BindingAdmission RegistryRateLimiter::admitBindingProofClock(
    uint64_t proof_expiry_ms, continuous::WallClock& clock, const cspidentity::Binding& identity,
    base::ByteSpan proof_digest) {
  std::lock_guard lock(mu_);
  const WallTime now = clock.Now();
  if (!identity.Validate() || proof_digest.size() != 32 || base::AllZero(proof_digest) ||
      now.time_since_epoch().count() <= 0) {
    return {};
  }
  std::optional<WallTime> expiry = continuous::WallTimeOfMS(proof_expiry_ms);
  if (expiry && !(*expiry > now)) return {.admitted = true, .charge_replay = true};
  // With a limit of 420000 ms, a proof expiring exactly that far ahead passes and one a
  // millisecond later is refused, as is an expiry with no wall time. This bounds how long a proof
  // must be remembered.
  if (!expiry || *expiry - now > std::chrono::milliseconds(kMaxProofLifetimeMS)) return {};

  // Keyed by realm and public ID alone, so bindings that differ elsewhere share one window.
  auto encoded = cspwire::MarshalExact(IdentityKey{identity.Realm, identity.PublicID});
  if (!encoded) return {};
  const Key32 key = primitives::Sha256(*encoded);
  base::Wipe(*encoded);

  auto it = bindings_.find(key);
  Window window;
  if (it != bindings_.end()) {
    if (now < it->second.last) return {};
    window = it->second;
  }
  RetainEvents(window.events, now);
  ForgetProofs(window.proofs, now);
  Key32 digest{};
  std::copy(proof_digest.begin(), proof_digest.end(), digest.begin());
  // A repeat adds no event, but `last` still moves forward, so a later step back of the clock is
  // noticed.
  if (window.proofs.contains(digest)) {
    window.last = now;
    bindings_[key] = std::move(window);
    return {.admitted = true, .charge_replay = true};
  }
  if (it == bindings_.end() && bindings_.size() >= kBindingKeyLimit) {
    pruneRegistryWindows(bindings_, now);
    if (bindings_.size() >= kBindingKeyLimit) return {};
  }
  // Checked after the repeat test, so an identity with a full window can still repeat a remembered
  // proof.
  if (window.events.size() >= kBindingWindowLimit || window.proofs.size() >= kBindingProofLimit) {
    return {};
  }
  // The expiry is below the 2^63 ms cap here, so the sum still has a wall time.
  window.proofs[digest] = *expiry + std::chrono::milliseconds(kProofMemoryMS);
  window.events.push_back(now);
  window.last = now;
  bindings_[key] = std::move(window);
  return {.admitted = true, .charge_replay = false};
}

size_t RegistryRateLimiter::windows(AddressWindow which) const {
  std::lock_guard lock(mu_);
  return (which == AddressWindow::kSource ? sources_ : replays_).size();
}

RateProof requestRateProof(base::ByteSpan raw, const ServiceRequest& request) {
  RateProof proof;
  if (request.Operation == kOpChallenge) {
    // The whole encoded request is hashed, so a challenge with a new request ID is a new proof.
    proof.digest = primitives::Sha256(raw);
    proof.expiry_ms = request.ExpiresAtMS;
    return proof;
  }
  primitives::Sha256Hasher hasher;
  hasher.Update(base::AsBytes(request.Operation));
  // The zero byte marks where the operation ends; without it "ab" + "c" and "a" + "bc" would hash
  // alike. The request ID is left out, so resending the same payload under another ID remains the
  // same proof.
  const uint8_t zero = 0;
  hasher.Update(base::ByteSpan(&zero, 1));
  hasher.Update(request.Payload);
  proof.digest = hasher.Final();
  proof.expiry_ms = PayloadExpiry(request);
  return proof;
}

}  // namespace cspregistryv2
