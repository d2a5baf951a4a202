/*
 * Turns a verified capability into the Registry key ID that a ticket may be signed under.
 * Verification seals the capability's authority and digests in a one-use holder; binding empties
 * that holder and checks its contents against the record and the state's trust. The result
 * remembers the state generation, a trust digest and a stored-record digest, which requireCurrent
 * recomputes or compares later. Every digest here is SHA-256 over an exact encoding that starts
 * with a domain string.
 */
#include "companion-e2ee/cspregistryv2/server/post_join_trust.h"

#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/server/post_join_operation.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using detail::Equal32;

// Shared by the verified-record digest and the record identity. Their different Domain strings
// keep the two digests apart even for identical record contents.
struct RecordDigestInput {
  std::string Domain;
  PostJoinCapabilityRecord Record;

  using T = RecordDigestInput;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Record", &T::Record),
  };
};

struct TrustDigestInput {
  std::string Domain;
  RelayTrustState RelayTrust;
  cspwire::List<cspwire::ByteString> RegistryEndpointIDs;
  cspwire::List<cspwire::ByteString> RelayEndpointIDs;
  // Stays empty when no security node is bound, and kOmitEmpty then leaves it out of the encoding.
  cspwire::ByteString SecurityNodeID;

  using T = TrustDigestInput;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "RelayTrust", &T::RelayTrust),
      cspwire::Field(3, "RegistryEndpointIDs", &T::RegistryEndpointIDs),
      cspwire::Field(4, "RelayEndpointIDs", &T::RelayEndpointIDs),
      cspwire::Field(5, "SecurityNodeID", &T::SecurityNodeID, cspwire::kOmitEmpty),
  };
};

// An encoding failure is returned as an error rather than a digest, so callers must check before
// they compare.
template <typename T>
base::Result<PostJoinDigest> DigestOf(const T& input) {
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(input));
  PostJoinDigest digest = primitives::Sha256(encoded);
  // The encoding holds a full copy of the input, so it is cleared once hashed.
  base::Wipe(encoded);
  return digest;
}

// Byte strings zero their storage when they let it go.
void WipeAuthority(csppostjoin::ArtifactServiceAuthority& a) { a = {}; }

}  // namespace

verifiedPostJoinCapabilityAuthority::~verifiedPostJoinCapabilityAuthority() {
  std::lock_guard lock(mu_);
  WipeLocked();
}

// The caller must hold mu_. The sealed_ and consumed_ flags are left alone, so a consumed holder
// keeps refusing after its contents are gone.
void verifiedPostJoinCapabilityAuthority::WipeLocked() {
  WipeAuthority(held_.authority);
  base::Wipe(held_.capabilitySHA256);
  base::Wipe(held_.companionSHA256);
  base::Wipe(held_.recordSHA256);
}

base::Result<std::unique_ptr<verifiedPostJoinCapabilityAuthority>>
verifyPostJoinCapabilityAuthority(const csppostjoin::RegistryVerifiedCapability& capability,
                                  const PostJoinDigest& companion_sha256) {
  auto projection = capability.Projection();
  // An all-zero digest counts as unset. The same test is repeated when the holder is consumed.
  if (!projection || base::AllZero(projection->Digest) || base::AllZero(companion_sha256)) {
    return base::Fail(ErrVerifiedPostJoinAuthority);
  }
  // Builds the record this capability would produce, but keeps only its digest. Binding compares
  // that digest with the one of the record it is given.
  auto record = newPostJoinCapabilityRecord(*projection);
  if (!record) return base::Fail(ErrVerifiedPostJoinRecordProjection);
  auto record_sha256 = postJoinVerifiedRecordDigest(*record);
  if (!record_sha256) return base::Fail(ErrVerifiedPostJoinRecordProjection);
  auto holder = std::make_unique<verifiedPostJoinCapabilityAuthority>();
  std::lock_guard lock(holder->mu_);
  // Moved out only after the record above has been built, since that step reads the same
  // projection.
  holder->held_.authority = std::move(projection->Authority);
  holder->held_.capabilitySHA256 = projection->Digest;
  holder->held_.companionSHA256 = companion_sha256;
  holder->held_.recordSHA256 = *record_sha256;
  holder->sealed_ = true;
  return holder;
}

base::Result<verifiedPostJoinCapabilityAuthority::Taken> consumeVerifiedPostJoinCapabilityAuthority(
    verifiedPostJoinCapabilityAuthority* holder) {
  if (holder == nullptr) return base::Fail(ErrVerifiedPostJoinAuthorityUnavailable);
  verifiedPostJoinCapabilityAuthority::Taken taken;
  {
    std::lock_guard lock(holder->mu_);
    if (!holder->sealed_ || holder->consumed_) {
      return base::Fail(ErrVerifiedPostJoinAuthorityUnavailable);
    }
    // Checked and set under one lock, so when two threads race for the holder, one gets the
    // contents and the other gets the unavailable error.
    holder->consumed_ = true;
    taken = holder->held_;
    holder->WipeLocked();
  }
  // The authority digest is computed here only to see whether it can be; its value is dropped. A
  // failure at this point leaves the holder consumed, so a retry needs a new verification.
  if (!csppostjoin::ArtifactServiceAuthorityDigest(taken.authority) ||
      base::AllZero(taken.capabilitySHA256) || base::AllZero(taken.companionSHA256) ||
      base::AllZero(taken.recordSHA256)) {
    WipeAuthority(taken.authority);
    return base::Fail(ErrVerifiedPostJoinAuthority);
  }
  return taken;
}

base::Result<postJoinCurrentAuthority> bindPostJoinCurrentAuthority(
    const PostJoinCapabilityRecord& record, verifiedPostJoinCapabilityAuthority* holder,
    const State& state) {
  // Consumes the holder before any other check, so every failure below also uses up the
  // verification.
  TW_ASSIGN_OR_RETURN(verifiedPostJoinCapabilityAuthority::Taken taken,
                      consumeVerifiedPostJoinCapabilityAuthority(holder));
  postJoinCurrentAuthority current;
  auto fail = [&](const base::Error& error) -> base::Result<postJoinCurrentAuthority> {
    WipeAuthority(taken.authority);
    WipeAuthority(current.authority);
    return base::Fail(error);
  };
  if (!state.Validate() || !currentPostJoinTrustComplete(state) || !record.Validate()) {
    return fail(ErrPostJoinCurrentAuthority);
  }
  // The identity covers the stored record with its attempts, while the verified digest leaves
  // attempts and retention out. An attempt moving from available to issued therefore changes the
  // first and not the second.
  const std::optional<PostJoinDigest> identity = postJoinRecordIdentity(state, record);
  auto record_sha256 = postJoinVerifiedRecordDigest(record);
  if (!identity || !record_sha256 || !Equal32(*record_sha256, taken.recordSHA256) ||
      !Equal32(record.CapabilitySHA256, taken.capabilitySHA256) ||
      !Equal32(record.CompanionBindingSHA256, taken.companionSHA256)) {
    return fail(ErrPostJoinCurrentRecord);
  }
  // The authority has to match twice: its digest against the record, and its contents against the
  // trust the state holds now.
  auto authority_sha256 = csppostjoin::ArtifactServiceAuthorityDigest(taken.authority);
  if (!authority_sha256 || !Equal32(*authority_sha256, record.ArtifactAuthoritySHA256) ||
      !artifactAuthorityMatchesCurrentTrust(taken.authority, state)) {
    return fail(ErrPostJoinCurrentServiceAuthority);
  }
  auto trust_sha256 = postJoinCurrentTrustDigest(state);
  const RelayTrustState& trust = state.RelayTrust;
  // The sizes are checked before the copies below, which write into 32-byte arrays and would run
  // past the end with a longer key.
  if (!trust_sha256 || trust.PreferredRegistryKeyID.size() != 32 ||
      trust.PreferredRegistryPublicKey.size() != 32) {
    return fail(ErrPostJoinCurrentTrustProjection);
  }
  current.stateGeneration = state.Generation;
  current.trustSHA256 = *trust_sha256;
  current.recordIdentity = *identity;
  // Comes after the last failure exit and the last read of `taken.authority`, which is moved from
  // here.
  current.authority = std::move(taken.authority);
  std::copy(trust.PreferredRegistryKeyID.begin(), trust.PreferredRegistryKeyID.end(),
            current.registryKeyID.begin());
  std::copy(trust.PreferredRegistryPublicKey.begin(), trust.PreferredRegistryPublicKey.end(),
            current.registryPublic.begin());
  // Set last. A default-constructed value stays unsealed, and requireCurrent refuses it.
  current.sealed = true;
  return current;
}

base::Status postJoinCurrentAuthority::requireCurrent(
    const State& state, const PostJoinCapabilityRecord* record) const {
  // The generation is compared as well as the digests: an authority bound at generation 7 is
  // refused at 8, even if trust and record are byte for byte the same.
  if (!sealed || record == nullptr || state.Generation != stateGeneration || !state.Validate() ||
      !currentPostJoinTrustComplete(state)) {
    return base::Fail(ErrPostJoinAuthorityNotCurrent);
  }
  auto trust_sha256 = postJoinCurrentTrustDigest(state);
  if (!trust_sha256 || !Equal32(*trust_sha256, trustSHA256)) {
    return base::Fail(ErrPostJoinCurrentTrustChanged);
  }
  // Looks the record up again in `state`, so a removed record fails just as a changed one does.
  const std::optional<PostJoinDigest> identity = postJoinRecordIdentity(state, *record);
  if (!identity || !Equal32(*identity, recordIdentity)) {
    return base::Fail(ErrPostJoinRecordChanged);
  }
  return base::Ok();
}

// Runs verification, binding and the currency check in one call against the same state.
// Verification errors reach the caller unchanged, whereas failures of the two later steps are all
// reported as ErrPostJoinIssueAuthority. Only the key ID leaves; the bound authority ends with the
// call.
base::Result<PostJoinDigest> authorizePostJoinCapabilityForIssue(
    const PostJoinCapabilityRecord& record,
    const csppostjoin::RegistryVerifiedCapability& capability, const State& state,
    const PostJoinDigest& companion_sha256) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<verifiedPostJoinCapabilityAuthority> holder,
                      verifyPostJoinCapabilityAuthority(capability, companion_sha256));
  auto current = bindPostJoinCurrentAuthority(record, holder.get(), state);
  if (!current || !current->requireCurrent(state, &record)) {
    return base::Fail(ErrPostJoinIssueAuthority);
  }
  return current->registryKeyID;
}

base::Result<PostJoinDigest> postJoinCurrentTrustDigest(const State& state) {
  TrustDigestInput input{std::string(kPostJoinCurrentTrustDomain), state.RelayTrust,
                         state.RegistryEndpointIDs, state.RelayEndpointIDs, {}};
  // An all-zero node ID means none is bound. Binding a node later adds the field and so changes
  // the digest, which makes requireCurrent report changed trust.
  if (!base::AllZero(state.currentSecurityNodeID)) {
    input.SecurityNodeID = cspwire::ByteString(state.currentSecurityNodeID);
  }
  return DigestOf(input);
}

base::Result<PostJoinDigest> postJoinVerifiedRecordDigest(const PostJoinCapabilityRecord& record) {
  RecordDigestInput input{std::string(kPostJoinVerifiedRecordDomain), record};
  // Cleared on the copy inside `input`, so the caller's record is untouched. These fields can
  // change during a record's life without altering what the capability determined.
  input.Record.EndpointAttempts = {};
  input.Record.ControllerAttempts = {};
  input.Record.RetainUntilMS = 0;
  return DigestOf(input);
}

// Audience, enrollment and role of `record` serve only as the lookup key; the hash is taken over
// the stored entry, attempts and retention included. An encoding failure also gives nullopt, so
// callers cannot tell it from a missing record.
std::optional<PostJoinDigest> postJoinRecordIdentity(const State& state,
                                                     const PostJoinCapabilityRecord& record) {
  auto found = findPostJoinCapability(state.PostJoinCapabilities, record.Audience,
                                      record.EnrollmentID, record.Role);
  if (!found) return std::nullopt;
  auto digest = DigestOf(RecordDigestInput{std::string(kPostJoinRecordIdentityDomain),
                                           std::move(found->record)});
  if (!digest) return std::nullopt;
  return *digest;
}

}  // namespace cspregistryv2
