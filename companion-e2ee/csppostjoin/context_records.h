/*
 * Defines four records with their field tables, size limits and errors, and the functions that
 * encode, decode and digest them. A record is plain data that a caller fills; Encode and Digest
 * run its Validate first, and Decode returns it only after Validate has accepted it. Each record
 * names its kind in Domain, and the same text labels its digest, which keeps one kind from passing
 * for another. Since both sides rebuild the records, they must agree on the texts, field numbers
 * and limits given here.
 */
#ifndef COMPANION_E2EE_CSPPOSTJOIN_CONTEXT_RECORDS_H_
#define COMPANION_E2EE_CSPPOSTJOIN_CONTEXT_RECORDS_H_

// The records that a post-Join route capability commits to and that both sides rebuild on their
// own: which Join and enrolment the routes belong to, the OPAQUE credential the enrolment
// prepared, and the artifact and Registry trust under which the routes were issued; and the
// adoption target that a login channel checks. Pure values and functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csppostjoin {

// Like the other three record domains below, this is both the required value of the record's
// Domain field and the label of its digest. Changing one character makes existing records fail
// Validate and gives every digest of that kind another value.
inline constexpr std::string_view kEnrollmentContextDomain = "TW post-Join enrollment context v1";
inline constexpr std::string_view kPreparedBindingContextDomain =
    "TW post-Join prepared binding context v1";
inline constexpr std::string_view kArtifactServiceAuthorityDomain =
    "TW post-Join artifact service authority v1";
inline constexpr std::string_view kAdoptionTargetDomain = "TW Link Application adoption target v1";
// The required value of BindingDomain inside PreparedBindingContext; it labels no digest here.
inline constexpr std::string_view kOpaqueBindingDomain = "TW Link OPAQUE binding v1";
// Used as a hash label in DeriveSupervisorChannelID; no record carries it.
inline constexpr std::string_view kSupervisorChannelLabel = "TW supervisor login channel id v1";

inline constexpr std::string_view kChannelProduction = "production";
inline constexpr std::string_view kChannelTest = "test";

// The bounds are in bytes and hold for encoding and decoding alike. The nine 32-byte fields of the
// enrolment context come to 288 bytes, well within 2048.
inline constexpr size_t kEnrollmentContextBound = 2048;
// The largest bound, as ClientIdentity, ServerIdentity and OpaqueContext alone may take 512 + 512
// + 2048 = 3072 bytes.
inline constexpr size_t kPreparedBindingContextBound = 6144;
inline constexpr size_t kArtifactServiceAuthorityBound = 2048;
// The byte strings of the target take 32 + 32 + 16 + 32 + 16 = 128 bytes; the rest is for its
// texts, counts and encoding overhead.
inline constexpr size_t kAdoptionTargetBound = 512;

// Each record has one error for a failed check, encoding or decoding, so a caller can tell which
// kind of record was refused but not which rule it broke.
inline const base::Error& ErrEnrollmentContext =
    base::Sentinel("post-Join enrollment context rejected");
inline const base::Error& ErrPreparedBindingContext =
    base::Sentinel("post-Join prepared binding context rejected");
inline const base::Error& ErrArtifactAuthority =
    base::Sentinel("post-Join artifact authority rejected");
inline const base::Error& ErrAdoptionTarget =
    base::Sentinel("Application adoption target rejected");
// Comes from a direct call of DeriveSupervisorChannelID; within the adoption target's Validate the
// same failure becomes ErrAdoptionTarget.
inline const base::Error& ErrLoginChannelID = base::Sentinel("Login channel ID rejected");
// Means that the consent or the bindings were refused before a record was built. A record that was
// built but breaks its own rules gives ErrPreparedBindingContext.
inline const base::Error& ErrPreparedBinding =
    base::Sentinel("post-Join prepared binding rejected");

// Which Join, enrolment and bindings the post-Join routes belong to.
struct EnrollmentContext {
  // Empty in a default-built record, which therefore fails Validate until it is filled.
  std::string Domain;
  // From here to the end of the record, each field must be exactly 32 bytes long, identifiers and
  // digests alike.
  cspwire::ByteString ParentConnectionInfoID;
  cspwire::ByteString ParentEnvelopeSHA256;
  cspwire::ByteString JoinTranscriptSHA256;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString ConsentRecordSHA256;
  cspwire::ByteString EffectiveGrantSHA256;

  using T = EnrollmentContext;
  // The table has to follow the members, since `&T::Name` can name only what is already declared.
  // The numbers run in the order of declaration without gaps. A new field needs a member, an entry
  // here and a rule in Validate; without the rule, its content would go unchecked.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      cspwire::Field(3, "ParentEnvelopeSHA256", &T::ParentEnvelopeSHA256),
      cspwire::Field(4, "JoinTranscriptSHA256", &T::JoinTranscriptSHA256),
      cspwire::Field(5, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(6, "AttachmentID", &T::AttachmentID),
      cspwire::Field(7, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(8, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(9, "ConsentRecordSHA256", &T::ConsentRecordSHA256),
      cspwire::Field(10, "EffectiveGrantSHA256", &T::EffectiveGrantSHA256),
  };

  // Looks at form only. It does not compare the digests with the actual bindings, consent or
  // connection information.
  base::Status Validate() const;
};

// The OPAQUE credential that the enrolment prepared, with both parties as the Join named them.
struct PreparedBindingContext {
  std::string Domain;
  std::string BindingDomain;
  // Must equal the profile that cspopaque names, as OpaqueSuite must equal its suite, so a record
  // for another suite is refused even if its sizes fit.
  std::string OpaqueProfile;
  std::string OpaqueSuite;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString OfferID;
  // One realm serves both parties: preparedBindingFromConsent refuses bindings whose realms differ
  // and then copies the agent's.
  cspidentity::Realm Realm;
  cspidentity::PublicID AgentPublicID;
  cspidentity::PublicID CompanionPublicID;
  std::string AgentDisplayName;
  std::string CompanionDisplayName;
  cspwire::ByteString AgentFingerprint;
  cspwire::ByteString CompanionFingerprint;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  // One of three byte strings of variable length: 1 to 512 bytes for each identity and 1 to 2048
  // for OpaqueContext. An empty one is refused.
  cspwire::ByteString ClientIdentity;
  cspwire::ByteString ServerIdentity;
  cspwire::ByteString OpaqueContext;
  // Called TranscriptHash in the consent. ConsentRecordSHA256 and EffectiveGrantSHA256 below
  // likewise come from ConsentRecordHash and EffectiveGrantDigest.
  cspwire::ByteString EnrollmentTranscript;
  // 16 bytes, unlike the 32 of the digests around it.
  cspwire::ByteString EnrollmentBootGeneration;
  cspwire::ByteString ConsentRecordSHA256;
  cspwire::ByteString EffectiveGrantSHA256;
  cspwire::ByteString LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;

  using T = PreparedBindingContext;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "BindingDomain", &T::BindingDomain),
      cspwire::Field(3, "OpaqueProfile", &T::OpaqueProfile),
      cspwire::Field(4, "OpaqueSuite", &T::OpaqueSuite),
      cspwire::Field(5, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(6, "OfferID", &T::OfferID),
      cspwire::Field(7, "Realm", &T::Realm),
      cspwire::Field(8, "AgentPublicID", &T::AgentPublicID),
      cspwire::Field(9, "CompanionPublicID", &T::CompanionPublicID),
      cspwire::Field(10, "AgentDisplayName", &T::AgentDisplayName),
      cspwire::Field(11, "CompanionDisplayName", &T::CompanionDisplayName),
      cspwire::Field(12, "AgentFingerprint", &T::AgentFingerprint),
      cspwire::Field(13, "CompanionFingerprint", &T::CompanionFingerprint),
      cspwire::Field(14, "CredentialGeneration", &T::CredentialGeneration),
      cspwire::Field(15, "CredentialIdentifier", &T::CredentialIdentifier),
      cspwire::Field(16, "ClientIdentity", &T::ClientIdentity),
      cspwire::Field(17, "ServerIdentity", &T::ServerIdentity),
      cspwire::Field(18, "OpaqueContext", &T::OpaqueContext),
      cspwire::Field(19, "EnrollmentTranscript", &T::EnrollmentTranscript),
      cspwire::Field(20, "EnrollmentBootGeneration", &T::EnrollmentBootGeneration),
      cspwire::Field(21, "ConsentRecordSHA256", &T::ConsentRecordSHA256),
      cspwire::Field(22, "EffectiveGrantSHA256", &T::EffectiveGrantSHA256),
      cspwire::Field(23, "LoginHandle", &T::LoginHandle),
      cspwire::Field(24, "ServerSetupGeneration", &T::ServerSetupGeneration),
      cspwire::Field(25, "ServerSetupID", &T::ServerSetupID),
  };

  base::Status Validate() const;
};

// The artifact trust, service manifest, Registry bundle and fixed endpoints under which the
// routes were issued.
struct ArtifactServiceAuthority {
  std::string Domain;
  // A realm rather than free text, so the realm's own Validate decides whether it is acceptable.
  cspidentity::Realm Audience;
  uint64_t ArtifactRootEpoch = 0;
  cspwire::ByteString ArtifactRootKeyID;
  cspwire::ByteString ArtifactUpdateSHA256;
  cspwire::ByteString ArtifactBuildID;
  std::string ArtifactChannel;
  // The bundle and the manifest are each named by a revision and a digest. Validate checks these
  // one by one and does not test that a digest belongs to its revision.
  uint64_t RegistryBundleRevision = 0;
  cspwire::ByteString RegistryBundleSHA256;
  cspwire::ByteString PreferredRegistryKeyID;
  uint64_t ServiceManifestRevision = 0;
  cspwire::ByteString ServiceManifestSHA256;
  cspwire::ByteString RegistryEndpointID;
  cspwire::ByteString RelayEndpointID;

  using T = ArtifactServiceAuthority;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      cspwire::Field(4, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      cspwire::Field(5, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256),
      cspwire::Field(6, "ArtifactBuildID", &T::ArtifactBuildID),
      cspwire::Field(7, "ArtifactChannel", &T::ArtifactChannel),
      cspwire::Field(8, "RegistryBundleRevision", &T::RegistryBundleRevision),
      cspwire::Field(9, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      cspwire::Field(10, "PreferredRegistryKeyID", &T::PreferredRegistryKeyID),
      cspwire::Field(11, "ServiceManifestRevision", &T::ServiceManifestRevision),
      cspwire::Field(12, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(13, "RegistryEndpointID", &T::RegistryEndpointID),
      cspwire::Field(14, "RelayEndpointID", &T::RelayEndpointID),
  };

  base::Status Validate() const;
};

// Which application endpoint a login channel adopts; valid for one login channel only.
struct ApplicationAdoptionTarget {
  std::string Domain;
  // Must be 1; the default 0 makes a target that was not filled in fail Validate.
  uint64_t Version = 0;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString AttachmentID;
  // Must equal the 16 bytes derived from the login channel ID. This is the field that ties the
  // target to one channel: moved to another, it fails the comparison in Validate.
  cspwire::ByteString SupervisorChannelID;
  cspwire::ByteString ChannelSlotID;
  uint64_t ChannelGeneration = 0;
  cspwire::ByteString BootGeneration;
  // Held to the same text rule as the display names, with a length of 1 to 128.
  std::string ApplicationEndpointID;
  uint64_t GrantVersion = 0;

  using T = ApplicationAdoptionTarget;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(4, "AttachmentID", &T::AttachmentID),
      cspwire::Field(5, "SupervisorChannelID", &T::SupervisorChannelID),
      cspwire::Field(6, "ChannelSlotID", &T::ChannelSlotID),
      cspwire::Field(7, "ChannelGeneration", &T::ChannelGeneration),
      cspwire::Field(8, "BootGeneration", &T::BootGeneration),
      cspwire::Field(9, "ApplicationEndpointID", &T::ApplicationEndpointID),
      cspwire::Field(10, "GrantVersion", &T::GrantVersion),
  };

  // The login channel ID must be the 32-byte identifier of the channel in use. It is an argument
  // because the record holds only the value derived from it, from which it cannot be recovered.
  base::Status Validate(base::ByteSpan login_channel_id) const;
};

// "production" or "test", exactly.
bool ValidArtifactChannel(std::string_view channel);

base::Result<base::Bytes> EncodeEnrollmentContext(const EnrollmentContext& record);
// Size, form and field rules are all checked before a record comes back, so a caller need not run
// Validate again.
base::Result<EnrollmentContext> DecodeEnrollmentContext(base::ByteSpan bytes);
base::Result<Digest> EnrollmentContextDigest(const EnrollmentContext& record);

base::Result<base::Bytes> EncodePreparedBindingContext(const PreparedBindingContext& record);
base::Result<PreparedBindingContext> DecodePreparedBindingContext(base::ByteSpan bytes);
// Fails where encoding fails, with the same error; preparedBindingFromConsent relies on this for
// its last check.
base::Result<Digest> PreparedBindingContextDigest(const PreparedBindingContext& record);

base::Result<base::Bytes> EncodeArtifactServiceAuthority(const ArtifactServiceAuthority& record);
base::Result<ArtifactServiceAuthority> DecodeArtifactServiceAuthority(base::ByteSpan bytes);
base::Result<Digest> ArtifactServiceAuthorityDigest(const ArtifactServiceAuthority& record);

base::Result<base::Bytes> EncodeApplicationAdoptionTarget(const ApplicationAdoptionTarget& record,
                                                          base::ByteSpan login_channel_id);
base::Result<ApplicationAdoptionTarget> DecodeApplicationAdoptionTarget(
    base::ByteSpan bytes, base::ByteSpan login_channel_id);
// The login channel ID is not hashed into this digest as such; it enters through
// SupervisorChannelID, which must match it before anything is digested.
base::Result<Digest> ApplicationAdoptionTargetDigest(const ApplicationAdoptionTarget& record,
                                                     base::ByteSpan login_channel_id);

// The first 16 bytes of the labelled SHA-256 of a 32-byte login channel identifier.
base::Result<std::array<uint8_t, 16>> DeriveSupervisorChannelID(base::ByteSpan login_channel_id);

// The prepared binding context of a consent between the agent and the Companion of `agent` and
// `companion`, validated and ready to digest.
base::Result<PreparedBindingContext> preparedBindingFromConsent(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion);

// SHA-256 over the exact encoding of a binding, without a label.
base::Result<Digest> BindingDigest(const cspidentity::Binding& binding);

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_CONTEXT_RECORDS_H_
