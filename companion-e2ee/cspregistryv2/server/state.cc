/*
 * Validates, encodes, decodes, searches and edits the registry state. State::Validate checks the
 * header and list sizes first, then the contents table by table, then the service trust and the
 * public identity size; NewState, EncodeState and DecodeState all go through it before they hand
 * anything back. The lookups are binary searches that use the same ordering the validators demand,
 * so a change to a comparison affects validation, lookup and insertion together. The insert
 * functions keep the order but check neither duplicates nor quotas, which come to light at the
 * next Validate.
 */
#include "companion-e2ee/cspregistryv2/server/state.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/bounded.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using detail::BytesLess;
using detail::kMaxMS;

using cspwire::ByteString;

// The inner reasons that the contents check collapses into ErrStateContents; kept for
// diagnostics in tests.
const base::Error& ErrRealmPolicy = base::Sentinel("Registry v2 realm policy rejected");
const base::Error& ErrBindings = base::Sentinel("Registry v2 bindings rejected");
const base::Error& ErrPerRealmBindings =
    base::Sentinel("Registry v2 per-realm binding quota rejected");
const base::Error& ErrTombstones = base::Sentinel("Registry v2 tombstones rejected");
const base::Error& ErrPerRealmTombstones =
    base::Sentinel("Registry v2 per-realm tombstone quota rejected");
// One realm and public ID pair appears both as a binding and as a tombstone.
const base::Error& ErrTombstoneCollision =
    base::Sentinel("Registry v2 active tombstone collision rejected");
const base::Error& ErrChallengeRecords = base::Sentinel("Registry v2 challenge records rejected");
const base::Error& ErrPerBindingChallenges =
    base::Sentinel("Registry v2 per-binding challenge quota rejected");
const base::Error& ErrAvailableChallenges =
    base::Sentinel("Registry v2 available challenge quota rejected");
const base::Error& ErrIdempotencyRecords =
    base::Sentinel("Registry v2 idempotency records rejected");
const base::Error& ErrIdempotencyEncoding =
    base::Sentinel("Registry v2 idempotency record encoding rejected");
const base::Error& ErrIdempotencyBytes =
    base::Sentinel("Registry v2 idempotency byte quota rejected");
// Too many admissions in the table; ErrRelayAdmissions covers a bad record or a wrong order
// instead.
const base::Error& ErrRelayAdmissionQuota =
    base::Sentinel("Registry v2 Relay admission quota rejected");
const base::Error& ErrRelayAdmissions = base::Sentinel("Registry v2 Relay admissions rejected");


// Zero is rejected along with values above kMaxMS, so a field left at its default fails. Epochs,
// revisions and the generation go through the same test as timestamps.
bool InRange(uint64_t v) { return v >= 1 && v <= kMaxMS; }

// Orders by realm bytes first and by numeric ID only within one realm: ("a", 9) comes before ("b",
// 1). Bindings and tombstones share this order.
int CompareIdentity(std::string_view realm_a, uint32_t id_a, std::string_view realm_b,
                    uint32_t id_b) {
  if (int c = realm_a.compare(realm_b); c != 0) return c < 0 ? -1 : 1;
  if (id_a != id_b) return id_a < id_b ? -1 : 1;
  return 0;
}

// Orders by the text part, then by the byte key. Equality is inferred when neither key is less
// than the other, so BytesLess alone defines the order of the keys.
int CompareKeyed(const std::string& audience_a, base::ByteSpan key_a, const std::string& audience_b,
                 base::ByteSpan key_b) {
  if (int c = audience_a.compare(audience_b); c != 0) return c < 0 ? -1 : 1;
  if (BytesLess(key_a, key_b)) return -1;
  if (BytesLess(key_b, key_a)) return 1;
  return 0;
}

int CompareChallenge(const ChallengeRecord& a, const ChallengeRecord& b) {
  return CompareKeyed(a.Audience, a.Nonce, b.Audience, b.Nonce);
}

int CompareIdempotency(const IdempotencyRecord& a, const IdempotencyRecord& b) {
  return CompareKeyed(a.Audience, a.RequestID, b.Audience, b.RequestID);
}

// The kind takes the place of the audience, so "initial" records sort before "post_join" ones and
// one ticket digest may appear once under each kind.
int CompareAdmission(const RelayAdmissionRecord& a, const RelayAdmissionRecord& b) {
  return CompareKeyed(a.Kind, a.TicketSHA256, b.Kind, b.TicketSHA256);
}

// Runs the real encoder into a sink that only counts, so the size matches the encoding without a
// buffer being built. An encoder failure gives nullopt, which must not be taken for size zero.
template <typename Encodable>
std::optional<size_t> EncodedSize(const Encodable& value) {
  cspwire::CountSink counter;
  cspwire::Encoder<cspwire::CountSink> encoder(counter);
  cspwire::Codec<Encodable>::Encode(encoder, value);
  if (encoder.failed()) return std::nullopt;
  return counter.size;
}

bool Exactly32(const ByteString& b) { return b.size() == 32; }

base::Status ValidateRealms(const State& s) {
  for (size_t i = 0; i < s.AcceptRealms.size(); ++i) {
    if (!IsRealm(s.AcceptRealms[i])) return base::Fail(ErrRealmPolicy);
    // Strict order rejects duplicates as well as disorder, and realmAccepted needs it for its
    // binary search.
    if (i > 0 && !(s.AcceptRealms[i - 1] < s.AcceptRealms[i])) return base::Fail(ErrRealmPolicy);
  }
  return base::Ok();
}

// Requires each binding to be valid and the list to rise strictly by realm and ID. Since equal
// neighbours fail, a pair can be bound only once, and findBinding can rely on the order.
base::Status ValidateBindings(const State& s) {
  std::unordered_map<std::string, size_t> per_realm;
  for (size_t i = 0; i < s.Bindings.size(); ++i) {
    const cspidentity::Binding& b = s.Bindings[i];
    if (!b.Validate()) return base::Fail(ErrBindings);
    if (i > 0) {
      const cspidentity::Binding& p = s.Bindings[i - 1];
      if (CompareIdentity(p.Realm.text(), p.PublicID.value(), b.Realm.text(),
                          b.PublicID.value()) >= 0) {
        return base::Fail(ErrBindings);
      }
    }
    if (++per_realm[b.Realm.text()] > kMaxStateBindings) return base::Fail(ErrPerRealmBindings);
  }
  return base::Ok();
}

// Must run after ValidateBindings, because the collision test below searches the bindings by
// binary search and would miss entries in an unsorted list.
base::Status ValidateTombstones(const State& s) {
  std::unordered_map<std::string, size_t> per_realm;
  for (size_t i = 0; i < s.Tombstones.size(); ++i) {
    const cspidentity::PersistedTombstone& t = s.Tombstones[i];
    if (!t.Realm.Validate() || !t.PublicID.Validate() || !Exactly32(t.PreviousFingerprint) ||
        !InRange(t.BlockedUntilMS)) {
      return base::Fail(ErrTombstones);
    }
    if (i > 0) {
      const cspidentity::PersistedTombstone& p = s.Tombstones[i - 1];
      if (CompareIdentity(p.Realm.text(), p.PublicID.value(), t.Realm.text(),
                          t.PublicID.value()) >= 0) {
        return base::Fail(ErrTombstones);
      }
    }
    if (++per_realm[t.Realm.text()] > kMaxStateTombstones) {
      return base::Fail(ErrPerRealmTombstones);
    }
    // An identity is either bound or tombstoned. The tombstone's BlockedUntilMS plays no part
    // here, so even one whose time has passed conflicts with a binding.
    if (findBinding(s, t.Realm.text(), t.PublicID.value())) {
      return base::Fail(ErrTombstoneCollision);
    }
  }
  return base::Ok();
}

// Checks every challenge for validity and order, but applies the two availability quotas only to
// those still in the available state. The others count only towards the table size tested in
// State::Validate.
base::Status ValidateChallenges(const State& s) {
  std::unordered_map<std::string, size_t> per_identity;
  size_t available = 0;
  for (size_t i = 0; i < s.Challenges.size(); ++i) {
    const ChallengeRecord& c = s.Challenges[i];
    if (!c.Validate()) return base::Fail(ErrChallengeRecords);
    if (i > 0 && CompareChallenge(s.Challenges[i - 1], c) >= 0) {
      return base::Fail(ErrChallengeRecords);
    }
    if (c.State != kChallengeAvailable) continue;
    // The zero bytes mark where one part ends, so audience "ab" with realm "c" and audience "a"
    // with realm "bc" give different keys.
    std::string key = c.Audience;
    key.push_back('\0');
    key += c.Realm.text();
    key.push_back('\0');
    key += c.PublicID.Wire();
    // The count is raised before the test, so eight available challenges for one audience, realm
    // and ID pass and the ninth fails.
    if (++per_identity[key] > kMaxAvailablePerIdentity) {
      return base::Fail(ErrPerBindingChallenges);
    }
    if (++available > kMaxAvailableChallenges) return base::Fail(ErrAvailableChallenges);
  }
  return base::Ok();
}

// Besides validity and order, limits the summed encoded size of the records, since the record
// count alone says little about how large the stored signed responses are.
base::Status ValidateIdempotency(const State& s) {
  size_t total = 0;
  for (size_t i = 0; i < s.Idempotency.size(); ++i) {
    const IdempotencyRecord& r = s.Idempotency[i];
    if (!r.validateStructure()) return base::Fail(ErrIdempotencyRecords);
    if (i > 0 && CompareIdempotency(s.Idempotency[i - 1], r) >= 0) {
      return base::Fail(ErrIdempotencyRecords);
    }
    std::optional<size_t> size = EncodedSize(r);
    if (!size) return base::Fail(ErrIdempotencyEncoding);
    total += *size;
    // Tested after each addition, so the loop stops at the first record that crosses the limit. A
    // sum of exactly 8388608 bytes still passes.
    if (total > kMaxIdempotencyBytes) return base::Fail(ErrIdempotencyBytes);
  }
  return base::Ok();
}

// Gives the post-join check the same signature as its neighbours, so that State::Validate can call
// it from one list.
base::Status ValidatePostJoin(const State& s) { return validatePostJoinState(s); }

base::Status ValidateAdmissions(const State& s) {
  // The size limit sits here and not with the other list limits in State::Validate, so exceeding
  // it is reported as a contents error and not as a header error.
  if (s.RelayAdmissions.size() > kMaxRelayAdmissions) return base::Fail(ErrRelayAdmissionQuota);
  for (size_t i = 0; i < s.RelayAdmissions.size(); ++i) {
    if (!s.RelayAdmissions[i].Validate()) return base::Fail(ErrRelayAdmissions);
    if (i > 0 && CompareAdmission(s.RelayAdmissions[i - 1], s.RelayAdmissions[i]) >= 0) {
      return base::Fail(ErrRelayAdmissions);
    }
  }
  return base::Ok();
}

// Looks at every field, so leftovers such as a revision or a digest without a Domain count as
// partial trust in ValidateTrust.
bool TrustEmpty(const RelayTrustState& t) {
  return t.Domain.empty() && t.Audience.empty() && t.ArtifactRootEpoch == 0 &&
         t.ArtifactRootKeyID.empty() && t.ServiceManifestRevision == 0 &&
         t.ServiceManifestSHA256.empty() && t.RegistryBundleRevision == 0 &&
         t.RegistryBundleSHA256.empty() && t.PreferredRegistryKeyID.empty() &&
         t.PreferredRegistryPublicKey.empty() && t.ArtifactUpdateSHA256.empty();
}

// Ties the Registry endpoints to the artifact update digest: with a digest there must be a valid,
// non-empty set, and without one the list must be empty.
base::Status validateRegistryEndpointState(const cspwire::List<ByteString>& ids,
                                           const RelayTrustState& trust) {
  if (!trust.ArtifactUpdateSHA256.empty()) {
    return validateServiceEndpointIDs(ids, ErrRegistryEndpointSet);
  }
  if (!ids.empty()) return base::Fail(ErrPartialPostJoinTrust);
  return base::Ok();
}

// Accepts either no trust at all or a complete one. Without a Domain, the trust fields and both
// endpoint lists must be empty; with one, at least one of the two endpoint lists has to be filled.
base::Status ValidateTrust(const State& s) {
  if (!s.RelayTrust.Configured()) {
    if (!TrustEmpty(s.RelayTrust) || !s.RelayEndpointIDs.empty() ||
        !s.RegistryEndpointIDs.empty()) {
      return base::Fail(ErrPartialRelayTrust);
    }
    return base::Ok();
  }
  // The specific reasons from these calls are dropped, and the caller sees only
  // ErrRelayTrustState.
  if (!s.RelayTrust.Validate() ||
      (!s.RelayEndpointIDs.empty() &&
       !validateServiceEndpointIDs(s.RelayEndpointIDs, ErrRelayEndpointSet)) ||
      !validateRegistryEndpointState(s.RegistryEndpointIDs, s.RelayTrust)) {
    return base::Fail(ErrRelayTrustState);
  }
  // An empty Relay list is acceptable only with post-join trust. For example, valid trust with no
  // update digest and both lists empty passes the test above but fails here, because nothing names
  // an endpoint.
  if (s.RelayEndpointIDs.empty() &&
      (!IsNonZero32(s.RelayTrust.ArtifactUpdateSHA256) ||
       !validateServiceEndpointIDs(s.RegistryEndpointIDs, ErrRegistryEndpointSet))) {
    return base::Fail(ErrIncompleteServiceAuthority);
  }
  return base::Ok();
}

// Measures the bindings, tombstones and realms as if they were a separate three-entry map with
// keys 1 to 3. Nothing is stored in this form; it only gives the public part a byte limit of its
// own. An encoder failure is reported as the same quota error.
base::Status ValidatePublicIdentitySize(const State& s) {
  cspwire::CountSink counter;
  cspwire::Encoder<cspwire::CountSink> e(counter);
  e.Head(cspwire::Major::kMap, 3);
  e.Head(cspwire::Major::kUnsigned, 1);
  cspwire::Codec<decltype(s.Bindings)>::Encode(e, s.Bindings);
  e.Head(cspwire::Major::kUnsigned, 2);
  cspwire::Codec<decltype(s.Tombstones)>::Encode(e, s.Tombstones);
  e.Head(cspwire::Major::kUnsigned, 3);
  cspwire::Codec<decltype(s.AcceptRealms)>::Encode(e, s.AcceptRealms);
  if (e.failed() || counter.size > kMaxPublicIdentityBytes) {
    return base::Fail(ErrPublicIdentityQuota);
  }
  return base::Ok();
}

// Removes the entries that `keep` turns down and leaves the rest in their relative order, so a
// sorted table stays sorted and needs no new sort.
template <typename R, typename Keep>
void KeepIf(cspwire::List<R>& list, Keep keep) {
  // A null list returns before Mutable() is called and so stays as it was.
  if (list.IsNull()) return;
  std::vector<R>& items = list.Mutable();
  items.erase(std::remove_if(items.begin(), items.end(), [&](const R& r) { return !keep(r); }),
              items.end());
}

}  // namespace

// Checks the form of each field first, then that the key ID really belongs to the key. The update
// digest may be absent, but if present it must be a non-zero 32-byte value.
base::Status RelayTrustState::Validate() const {
  if (Domain != kRelayTrustDomain || !IsRealm(Audience) || !InRange(ArtifactRootEpoch) ||
      !Exactly32(ArtifactRootKeyID) || !InRange(ServiceManifestRevision) ||
      !Exactly32(ServiceManifestSHA256) || !InRange(RegistryBundleRevision) ||
      !Exactly32(RegistryBundleSHA256) || !Exactly32(PreferredRegistryKeyID) ||
      !Exactly32(PreferredRegistryPublicKey) ||
      (!ArtifactUpdateSHA256.empty() && !IsNonZero32(ArtifactUpdateSHA256))) {
    return base::Fail(ErrRelayTrustState);
  }
  // The key ID is recomputed from the audience and the public key, so changing any one of the
  // three without the others makes the trust invalid. A failed computation is rejected in the same
  // way.
  auto key_id = cspregistrytrust::RegistrySigningKeyID(Audience, PreferredRegistryPublicKey);
  if (!key_id || !base::ConstantTimeEqual(*key_id, PreferredRegistryKeyID)) {
    return base::Fail(ErrPreferredRegistryKey);
  }
  return base::Ok();
}

// Consumption must be non-zero and no later than the expiry; the two may be equal. The retirement
// time is not free but must equal the expiry plus kRetireAfterMS, and the expiry's upper limit is
// tested before that sum is formed.
base::Status RelayAdmissionRecord::Validate() const {
  if (Domain != kRelayAdmissionDomain || (Kind != "initial" && Kind != "post_join") ||
      !IsNonZero32(TicketSHA256) || ConsumedAtMS == 0 || ExpiresAtMS < ConsumedAtMS ||
      ExpiresAtMS > kMaxRetiringExpiryMS || RetireAfterMS != ExpiresAtMS + kRetireAfterMS) {
    return base::Fail(ErrRelayAdmission);
  }
  return base::Ok();
}

// The list sizes are tested first, so the loops over bindings, tombstones, realms, challenges and
// idempotency records run over a bounded number of entries.
base::Status State::Validate() const {
  if (Domain != kStateDomain || Version != kStateVersion || !InRange(Generation) ||
      !InRange(WrittenAtMS) || Bindings.size() > kMaxStateBindings ||
      Tombstones.size() > kMaxStateTombstones || AcceptRealms.size() > kMaxAcceptRealms ||
      Challenges.size() > kMaxStateChallenges || Idempotency.size() > kMaxStateIdempotency) {
    return base::Fail(ErrStateHeader);
  }
  // The order matters: ValidateTombstones searches the bindings and so needs ValidateBindings to
  // have passed. The first failure ends the run and is wrapped under the ErrStateContents message
  // with the inner error as its cause.
  for (auto check : {ValidateRealms, ValidateBindings, ValidateTombstones, ValidateChallenges,
                     ValidateIdempotency, ValidatePostJoin, ValidateAdmissions}) {
    if (auto st = check(*this); !st) return base::Fail(base::Error(ErrStateContents.Message(),
                                                                   st.error()));
  }
  // Errors from here on are returned as they are, without the ErrStateContents wrapping.
  TW_RETURN_IF_ERROR(ValidateTrust(*this));
  return ValidatePublicIdentitySize(*this);
}

void State::CollectRetired(uint64_t now_ms) {
  // A clock value outside the valid range removes nothing, so a bad reading cannot empty the
  // tables.
  if (now_ms == 0 || now_ms > kMaxMS) return;
  advancePostJoinTime(*this, now_ms);
  collectRetiredPostJoin(*this, now_ms);
  // An entry is still kept in the millisecond of its retirement: with RetireAfterMS 1000 it
  // survives now_ms 1000 and goes at 1001.
  KeepIf(Challenges, [&](const ChallengeRecord& r) { return r.RetireAfterMS >= now_ms; });
  KeepIf(Idempotency, [&](const IdempotencyRecord& r) { return r.RetireAfterMS >= now_ms; });
  KeepIf(RelayAdmissions, [&](const RelayAdmissionRecord& r) { return r.RetireAfterMS >= now_ms; });
}

// The result passes full validation before it is returned, so a zero timestamp or more than 32
// realms fails with ErrStateHeader.
base::Result<State> NewState(std::vector<std::string> accept_realms, uint64_t written_at_ms) {
  State state;
  state.Domain = std::string(kStateDomain);
  state.Version = kStateVersion;
  state.Generation = 1;
  state.WrittenAtMS = written_at_ms;
  // Sorting lets callers pass realms in any order, but it also puts duplicates side by side, where
  // ValidateRealms finds them.
  std::sort(accept_realms.begin(), accept_realms.end());
  state.AcceptRealms = cspwire::List<std::string>(std::move(accept_realms));
  TW_RETURN_IF_ERROR(state.Validate());
  return state;
}

// Copies the state but clears the node ID bound to the current request, so the copy can be passed
// to EncodeState even when the source could not.
State cloneState(const State& state) {
  State copy = state;
  copy.currentSecurityNodeID.fill(0);
  return copy;
}

// Marshals a validated copy. A marshalling failure, an empty result and an oversized result all
// come back as ErrStateSize.
base::Result<base::Bytes> EncodeState(const State& state) {
  // Must come before the clone, which zeroes this field and would hide that a request-bound state
  // was about to be stored.
  if (!base::AllZero(state.currentSecurityNodeID)) return base::Fail(ErrBoundNodeState);
  State copy = cloneState(state);
  TW_RETURN_IF_ERROR(copy.Validate());
  auto bytes = cspwire::MarshalExact(copy);
  if (!bytes || bytes->empty() || bytes->size() > kMaxStateSize) return base::Fail(ErrStateSize);
  return bytes;
}

// Tests the length before parsing, then parses under explicit limits and validates the result.
// Parse and validation failures both carry the ErrState message with the cause attached, while a
// bad length gives ErrStateFraming.
base::Result<State> DecodeState(base::ByteSpan bytes) {
  if (bytes.empty() || bytes.size() > kMaxStateSize) return base::Fail(ErrStateFraming);
  State state;
  // The array limit has to stay at or above the largest list the validators allow, 8192 entries in
  // the tables bounded here; otherwise a state that EncodeState accepts could not be read back.
  constexpr cspwire::Limits kStateLimits{
      .nesting = 16, .array_elements = 16384, .map_pairs = 64};
  if (auto st = cspwire::UnmarshalExactWithin(bytes, state, kStateLimits); !st) {
    return base::Fail(base::Error(ErrState.Message(), st.error()));
  }
  if (auto st = state.Validate(); !st) {
    return base::Fail(base::Error(ErrState.Message(), st.error()));
  }
  return cloneState(state);
}

// Accepts one to four IDs of exactly 32 bytes in strictly rising order, which also excludes
// duplicates. The caller chooses the error, so Relay and Registry lists can be told apart.
base::Status validateServiceEndpointIDs(const cspwire::List<ByteString>& ids,
                                        const base::Error& rejected) {
  if (ids.empty() || ids.size() > kMaxServiceEndpoints) return base::Fail(rejected);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!Exactly32(ids[i])) return base::Fail(rejected);
    if (i > 0 && !BytesLess(ids[i - 1], ids[i])) return base::Fail(rejected);
  }
  return base::Ok();
}

// Finds the first entry not less than `id` and then confirms that it is equal. The list must be
// sorted, as validateServiceEndpointIDs ensures; an empty list trusts no one.
bool relayEndpointTrusted(const cspwire::List<ByteString>& sorted_ids, base::ByteSpan id) {
  auto it = std::lower_bound(
      sorted_ids.begin(), sorted_ids.end(), id,
      [](const ByteString& entry, base::ByteSpan wanted) { return BytesLess(entry, wanted); });
  return it != sorted_ids.end() && it->size() == id.size() && base::ConstantTimeEqual(*it, id);
}

// An all-zero bound ID means that no node is bound, and the stored Relay list decides. Once a node
// is bound, only that exact ID is accepted and the list is not consulted.
bool currentRelayEndpointTrusted(base::ByteSpan id, const State& state) {
  if (base::AllZero(state.currentSecurityNodeID)) {
    return relayEndpointTrusted(state.RelayEndpointIDs, id);
  }
  return id.size() == 32 && base::ConstantTimeEqual(id, state.currentSecurityNodeID);
}

// For each response not yet known, decodes the envelope and its body, compares the key ID named in
// the body and then verifies the signature. All four steps fail with the same error.
base::Status validateIdempotencyTrust(const cspwire::List<IdempotencyRecord>& records,
                                      base::ByteSpan key_id, base::ByteSpan public_key,
                                      std::set<std::array<uint8_t, 32>>* verified) {
  std::set<std::array<uint8_t, 32>> current;
  for (const IdempotencyRecord& record : records) {
    std::array<uint8_t, 32> digest = primitives::Sha256(record.SignedResponse);
    // A known digest skips the key comparison as well as the signature. The set does not record
    // which key was used, so one set must be kept to one pair of `key_id` and `public_key`.
    if (verified == nullptr || !verified->contains(digest)) {
      cspwire::Envelope envelope;
      ServiceResponseBody body;
      if (!cspwire::UnmarshalExact(record.SignedResponse, envelope) ||
          !cspwire::UnmarshalExact(envelope.Body, body) ||
          !base::ConstantTimeEqual(body.RegistryKeyID, key_id) ||
          !cspwire::VerifyEnvelope(envelope, kServiceResponseDomain, public_key)) {
        return base::Fail(ErrRetainedIdempotencySigner);
      }
    }
    current.insert(digest);
  }
  // Replaced only after every record has passed, so a failure leaves the caller's set untouched.
  // Digests of records that have since been removed drop out here.
  if (verified != nullptr) *verified = std::move(current);
  return base::Ok();
}

std::optional<cspidentity::Binding> findBinding(const State& state, std::string_view realm,
                                                uint32_t public_id) {
  // The 0 is a placeholder that the comparison ignores; the realm and ID come from the capture, so
  // no Binding has to be built for the search.
  auto it = std::lower_bound(state.Bindings.begin(), state.Bindings.end(), 0,
                             [&](const cspidentity::Binding& b, int) {
                               return CompareIdentity(b.Realm.text(), b.PublicID.value(), realm,
                                                      public_id) < 0;
                             });
  // The search gives the place where the pair would belong, which may hold a later entry, so
  // equality has to be confirmed.
  if (it == state.Bindings.end() ||
      CompareIdentity(it->Realm.text(), it->PublicID.value(), realm, public_id) != 0) {
    return std::nullopt;
  }
  return *it;
}

// Inserts at the sorted position. A pair already present would end up next to its twin, and
// ValidateBindings would then reject the whole state.
void insertBinding(State& state, const cspidentity::Binding& binding) {
  std::vector<cspidentity::Binding>& items = state.Bindings.Mutable();
  auto it = std::lower_bound(items.begin(), items.end(), binding,
                             [](const cspidentity::Binding& a, const cspidentity::Binding& b) {
                               return CompareIdentity(a.Realm.text(), a.PublicID.value(),
                                                      b.Realm.text(), b.PublicID.value()) < 0;
                             });
  items.insert(it, binding);
}

// Reports presence only and does not compare BlockedUntilMS with any clock; a caller that cares
// about the time must check it separately.
bool tombstoneExists(const State& state, std::string_view realm, uint32_t public_id) {
  auto it = std::lower_bound(state.Tombstones.begin(), state.Tombstones.end(), 0,
                             [&](const cspidentity::PersistedTombstone& t, int) {
                               return CompareIdentity(t.Realm.text(), t.PublicID.value(), realm,
                                                      public_id) < 0;
                             });
  return it != state.Tombstones.end() &&
         CompareIdentity(it->Realm.text(), it->PublicID.value(), realm, public_id) == 0;
}

// Matches the whole realm exactly, byte for byte, and relies on the sorted order that NewState
// creates and ValidateRealms enforces.
bool realmAccepted(const State& state, std::string_view realm) {
  return std::binary_search(state.AcceptRealms.begin(), state.AcceptRealms.end(),
                            std::string(realm));
}

std::optional<size_t> findChallenge(const State& state, std::string_view audience,
                                    base::ByteSpan nonce) {
  // Only the audience and nonce are filled in, since CompareChallenge reads nothing else. The
  // challenge's state is not looked at, so a match need not be available.
  ChallengeRecord key;
  key.Audience = std::string(audience);
  key.Nonce = ByteString(nonce);
  auto it = std::lower_bound(
      state.Challenges.begin(), state.Challenges.end(), key,
      [](const ChallengeRecord& a, const ChallengeRecord& b) { return CompareChallenge(a, b) < 0; });
  if (it == state.Challenges.end() || CompareChallenge(*it, key) != 0) return std::nullopt;
  return static_cast<size_t>(it - state.Challenges.begin());
}

// Positions obtained earlier from findChallenge shift: inserting at 2 moves the record that was at
// 2 to 3.
void insertChallenge(State& state, const ChallengeRecord& record) {
  std::vector<ChallengeRecord>& items = state.Challenges.Mutable();
  auto it = std::lower_bound(
      items.begin(), items.end(), record,
      [](const ChallengeRecord& a, const ChallengeRecord& b) { return CompareChallenge(a, b) < 0; });
  items.insert(it, record);
}

// Searches with a key record that holds only the audience and request ID. The returned pointer
// refers to the entry inside `state`, not to a copy.
const IdempotencyRecord* findIdempotency(const State& state, std::string_view audience,
                                         base::ByteSpan request_id) {
  IdempotencyRecord key;
  key.Audience = std::string(audience);
  key.RequestID = ByteString(request_id);
  auto it = std::lower_bound(state.Idempotency.begin(), state.Idempotency.end(), key,
                             [](const IdempotencyRecord& a, const IdempotencyRecord& b) {
                               return CompareIdempotency(a, b) < 0;
                             });
  if (it == state.Idempotency.end() || CompareIdempotency(*it, key) != 0) return nullptr;
  return &*it;
}

// Adds the record without measuring it; the byte quota is applied when ValidateIdempotency next
// runs.
void insertIdempotency(State& state, const IdempotencyRecord& record) {
  std::vector<IdempotencyRecord>& items = state.Idempotency.Mutable();
  auto it = std::lower_bound(items.begin(), items.end(), record,
                             [](const IdempotencyRecord& a, const IdempotencyRecord& b) {
                               return CompareIdempotency(a, b) < 0;
                             });
  items.insert(it, record);
}

}  // namespace cspregistryv2
