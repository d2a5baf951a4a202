/*
 * Turns four post-Join records into bounded bytes and labelled digests, and bytes back into
 * records. The public Encode, Decode and Digest functions of the records are thin calls into three
 * shared helpers, which run Validate before encoding and after decoding, so a record that breaks
 * its rules is neither encoded nor handed out. DeriveSupervisorChannelID supplies the value that
 * the adoption target's Validate compares with. preparedBindingFromConsent fills a record from a
 * consent and two bindings and sends it down the digest path before returning it. Nothing is kept
 * between calls.
 */
#include "companion-e2ee/csppostjoin/context_records.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace csppostjoin {

namespace {

bool ValidDisplayText(std::string_view text) { return validText(text, 1, 128); }
// Both ends are included: for 1 to 512, the sizes 1 and 512 pass while 0 and 513 do not.
bool Bounded(base::ByteSpan bytes, size_t min, size_t max) {
  return bytes.size() >= min && bytes.size() <= max;
}

// Validate, encode within the bound; every failure is the record's one sentence.
template <typename T, typename... Args>
base::Result<base::Bytes> EncodeChecked(const T& record, size_t bound, const base::Error& refusal,
                                        const Args&... args) {
  // `args` is whatever this record's Validate needs: the login channel for the adoption target,
  // nothing for the other three.
  if (!record.Validate(args...)) return base::Fail(refusal);
  return marshalBounded(record, bound, refusal);
}

// Decodes into a fresh record and runs Validate only if that succeeded. The caller gets a fully
// checked record or the refusal, never a half-filled one.
template <typename T, typename... Args>
base::Result<T> DecodeChecked(base::ByteSpan bytes, size_t bound, const base::Error& refusal,
                              const Args&... args) {
  T record;
  if (!unmarshalBounded(bytes, bound, record, refusal) || !record.Validate(args...)) {
    return base::Fail(refusal);
  }
  return record;
}

// Takes the encoder's Result as it is, so a refused record keeps its error and is never hashed.
// The callers pass the record's Domain constant as the label, so the same text both separates the
// hash and stands inside the hashed bytes.
base::Result<Digest> DigestOf(std::string_view label, base::Result<base::Bytes> encoded) {
  if (!encoded) return base::Fail(encoded.error());
  return domainDigest(label, *encoded);
}

}  // namespace

bool ValidArtifactChannel(std::string_view channel) {
  return channel == kChannelProduction || channel == kChannelTest;
}

// The tests feed one flag, here and in the other records, so the caller learns that the record was
// refused but not which field caused it.
base::Status EnrollmentContext::Validate() const {
  const bool ok = Domain == kEnrollmentContextDomain && HasSize(ParentConnectionInfoID, 32) &&
                  HasSize(ParentEnvelopeSHA256, 32) && HasSize(JoinTranscriptSHA256, 32) &&
                  HasSize(EnrollmentID, 32) && HasSize(AttachmentID, 32) &&
                  HasSize(AgentBindingSHA256, 32) && HasSize(CompanionBindingSHA256, 32) &&
                  HasSize(ConsentRecordSHA256, 32) && HasSize(EffectiveGrantSHA256, 32);
  if (!ok) return base::Fail(ErrEnrollmentContext);
  return base::Ok();
}

// Each party's values are judged alone. Agreement between the parties, such as equal realms, is
// settled in preparedBindingFromConsent, so a decoded record carries no proof of it.
base::Status PreparedBindingContext::Validate() const {
  const bool ok = Domain == kPreparedBindingContextDomain &&
                  BindingDomain == kOpaqueBindingDomain && OpaqueProfile == cspopaque::kProfile &&
                  OpaqueSuite == cspopaque::kSuite && HasSize(EnrollmentID, 32) &&
                  HasSize(OfferID, 32) && Realm.Validate() && AgentPublicID.Validate() &&
                  CompanionPublicID.Validate() && ValidDisplayText(AgentDisplayName) &&
                  ValidDisplayText(CompanionDisplayName) && HasSize(AgentFingerprint, 32) &&
                  HasSize(CompanionFingerprint, 32) && ValidCount(CredentialGeneration) &&
                  HasSize(CredentialIdentifier, 32) && Bounded(ClientIdentity, 1, 512) &&
                  Bounded(ServerIdentity, 1, 512) && Bounded(OpaqueContext, 1, 2048) &&
                  HasSize(EnrollmentTranscript, 32) && HasSize(EnrollmentBootGeneration, 16) &&
                  HasSize(ConsentRecordSHA256, 32) && HasSize(EffectiveGrantSHA256, 32) &&
                  HasSize(LoginHandle, 32) && ValidCount(ServerSetupGeneration) &&
                  HasSize(ServerSetupID, 32);
  if (!ok) return base::Fail(ErrPreparedBindingContext);
  return base::Ok();
}

// Sizes, counts and the channel name are checked here; whether the digests and key IDs match the
// trust in force now is not asked.
base::Status ArtifactServiceAuthority::Validate() const {
  const bool ok = Domain == kArtifactServiceAuthorityDomain && Audience.Validate() &&
                  ValidCount(ArtifactRootEpoch) && HasSize(ArtifactRootKeyID, 32) &&
                  HasSize(ArtifactUpdateSHA256, 32) && HasSize(ArtifactBuildID, 32) &&
                  ValidArtifactChannel(ArtifactChannel) && ValidCount(RegistryBundleRevision) &&
                  HasSize(RegistryBundleSHA256, 32) && HasSize(PreferredRegistryKeyID, 32) &&
                  ValidCount(ServiceManifestRevision) && HasSize(ServiceManifestSHA256, 32) &&
                  HasSize(RegistryEndpointID, 32) && HasSize(RelayEndpointID, 32);
  if (!ok) return base::Fail(ErrArtifactAuthority);
  return base::Ok();
}

base::Status ApplicationAdoptionTarget::Validate(base::ByteSpan login_channel_id) const {
  // `supervisor` must come first in the chain below, as it guards the later `*supervisor`. A login
  // channel ID of the wrong length therefore shows up as ErrAdoptionTarget, not as
  // ErrLoginChannelID.
  auto supervisor = DeriveSupervisorChannelID(login_channel_id);
  const bool ok = supervisor && Domain == kAdoptionTargetDomain && Version == 1 &&
                  HasSize(CompanionBindingSHA256, 32) && HasSize(AttachmentID, 32) &&
                  Same(SupervisorChannelID, *supervisor) && HasSize(ChannelSlotID, 32) &&
                  ValidCount(ChannelGeneration) && HasSize(BootGeneration, 16) &&
                  ValidDisplayText(ApplicationEndpointID) && ValidCount(GrantVersion);
  if (!ok) return base::Fail(ErrAdoptionTarget);
  return base::Ok();
}

base::Result<base::Bytes> EncodeEnrollmentContext(const EnrollmentContext& record) {
  return EncodeChecked(record, kEnrollmentContextBound, ErrEnrollmentContext);
}
base::Result<EnrollmentContext> DecodeEnrollmentContext(base::ByteSpan bytes) {
  return DecodeChecked<EnrollmentContext>(bytes, kEnrollmentContextBound, ErrEnrollmentContext);
}
base::Result<Digest> EnrollmentContextDigest(const EnrollmentContext& record) {
  return DigestOf(kEnrollmentContextDomain, EncodeEnrollmentContext(record));
}

base::Result<base::Bytes> EncodePreparedBindingContext(const PreparedBindingContext& record) {
  return EncodeChecked(record, kPreparedBindingContextBound, ErrPreparedBindingContext);
}
base::Result<PreparedBindingContext> DecodePreparedBindingContext(base::ByteSpan bytes) {
  return DecodeChecked<PreparedBindingContext>(bytes, kPreparedBindingContextBound,
                                               ErrPreparedBindingContext);
}
base::Result<Digest> PreparedBindingContextDigest(const PreparedBindingContext& record) {
  return DigestOf(kPreparedBindingContextDomain, EncodePreparedBindingContext(record));
}

base::Result<base::Bytes> EncodeArtifactServiceAuthority(const ArtifactServiceAuthority& record) {
  return EncodeChecked(record, kArtifactServiceAuthorityBound, ErrArtifactAuthority);
}
base::Result<ArtifactServiceAuthority> DecodeArtifactServiceAuthority(base::ByteSpan bytes) {
  return DecodeChecked<ArtifactServiceAuthority>(bytes, kArtifactServiceAuthorityBound,
                                                 ErrArtifactAuthority);
}
base::Result<Digest> ArtifactServiceAuthorityDigest(const ArtifactServiceAuthority& record) {
  return DigestOf(kArtifactServiceAuthorityDomain, EncodeArtifactServiceAuthority(record));
}

base::Result<base::Bytes> EncodeApplicationAdoptionTarget(const ApplicationAdoptionTarget& record,
                                                          base::ByteSpan login_channel_id) {
  return EncodeChecked(record, kAdoptionTargetBound, ErrAdoptionTarget, login_channel_id);
}
// Needs the ID of the login channel on which the target is presented. A target made for another
// channel may decode well but then fails on SupervisorChannelID.
base::Result<ApplicationAdoptionTarget> DecodeApplicationAdoptionTarget(
    base::ByteSpan bytes, base::ByteSpan login_channel_id) {
  return DecodeChecked<ApplicationAdoptionTarget>(bytes, kAdoptionTargetBound, ErrAdoptionTarget,
                                                  login_channel_id);
}
base::Result<Digest> ApplicationAdoptionTargetDigest(const ApplicationAdoptionTarget& record,
                                                     base::ByteSpan login_channel_id) {
  return DigestOf(kAdoptionTargetDomain, EncodeApplicationAdoptionTarget(record, login_channel_id));
}

base::Result<std::array<uint8_t, 16>> DeriveSupervisorChannelID(base::ByteSpan login_channel_id) {
  // The length must be exact: 31 or 33 bytes are refused before anything is hashed.
  if (login_channel_id.size() != 32) return base::Fail(ErrLoginChannelID);
  // The labelled input wipes itself once hashed.
  const Digest digest = domainDigest(kSupervisorChannelLabel, login_channel_id);
  std::array<uint8_t, 16> id;
  // Keeps the first 16 bytes of the digest and drops the rest. The copy fills the whole array,
  // which has no initial value.
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// Does not call the binding's Validate; callers that need a valid binding must check it
// themselves, as preparedBindingFromConsent does. An encoding error goes to the caller unchanged.
base::Result<Digest> BindingDigest(const cspidentity::Binding& binding) {
  TW_ASSIGN_OR_RETURN(base::Bytes encoded, cspwire::MarshalExact(binding));
  return primitives::Sha256(encoded);
}

base::Result<PreparedBindingContext> preparedBindingFromConsent(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  // The OPAQUE binding that the consent is validated against is built from the consent's own
  // fields, as the caller passes no separate one.
  cspopaque::Binding opaque;
  opaque.ClientIdentity = base::ToBytes(consent.ClientIdentity);
  opaque.ServerIdentity = base::ToBytes(consent.ServerIdentity);
  opaque.Context = base::ToBytes(consent.Context);
  const base::ByteSpan id = consent.CredentialIdentifier.span();
  // `first` must not ask for more than the span holds, hence the cap: a 40-byte identifier gives
  // 32 bytes and a 20-byte one gives all 20. The record's own Validate still demands exactly 32.
  opaque.CredentialIdentifier = base::ToBytes(id.first(std::min<size_t>(id.size(), 32)));
  // The RouteSet profile asked for follows from whether the consent carries a RouteSet, so
  // consents with and without one can pass. The kind checks keep the two bindings from being
  // swapped, and the realms must be equal because the record has room for one.
  if (!consent.Validate(opaque) || !consent.ValidateRouteSetProfile(!consent.RouteSet.empty()) ||
      !agent.Validate() || agent.Kind != cspidentity::kKindAgent || !companion.Validate() ||
      companion.Kind != cspidentity::kKindCompanion ||
      agent.Realm.text() != companion.Realm.text()) {
    return base::Fail(ErrPreparedBinding);
  }
  PreparedBindingContext record;
  record.Domain = kPreparedBindingContextDomain;
  record.BindingDomain = kOpaqueBindingDomain;
  record.OpaqueProfile = cspopaque::kProfile;
  record.OpaqueSuite = cspopaque::kSuite;
  // Brings over the fields that have the same name in both types. OfferID, LoginHandle and
  // ServerSetupID, for instance, are set nowhere else here, so renaming one on one side would
  // leave it empty and make Validate refuse the record.
  CopySameNamedFields(consent, record);
  // This field and the next four have other names in the consent, so the copy by name cannot reach
  // them.
  record.OpaqueContext = consent.Context;
  record.EnrollmentTranscript = consent.TranscriptHash;
  record.EnrollmentBootGeneration = consent.BootGeneration;
  record.ConsentRecordSHA256 = consent.ConsentRecordHash;
  record.EffectiveGrantSHA256 = consent.EffectiveGrantDigest;
  // From here on the values come from the two bindings, whose kinds and contents were checked
  // above.
  record.Realm = agent.Realm;
  record.AgentPublicID = agent.PublicID;
  record.AgentDisplayName = agent.DisplayName;
  record.AgentFingerprint = agent.Fingerprint;
  record.CompanionPublicID = companion.PublicID;
  record.CompanionDisplayName = companion.DisplayName;
  record.CompanionFingerprint = companion.Fingerprint;
  // The digest itself is thrown away; the call is made for its Validate and its size limit. A
  // failure here carries ErrPreparedBindingContext instead of the ErrPreparedBinding used above.
  TW_RETURN_IF_ERROR(PreparedBindingContextDigest(record));
  return record;
}

}  // namespace csppostjoin
