/*
 * Gives the codec a plain struct and a field table for each record that the signer encodes, hashes
 * or signs. The records form a chain: the enrollment context and prepared binding enter a
 * capability as digests, a signed capability enters the RouteSet whole, and the release holds
 * digests of the retry envelope, the core and the waiting observation. Changing a field low in the
 * chain therefore changes what is signed above it. Defaults are zero or empty, and the code that
 * builds a record fills in its label and version.
 */
#ifndef TESTING_COMPANION_POSTJOIN_RECORDS_H_
#define TESTING_COMPANION_POSTJOIN_RECORDS_H_

// The Companion's and the relay's own declarations of the post-Join records: route capabilities
// and the RouteSet, the context records they commit to, the status-2 core and retry release, and
// the relay's waiting observation. Written out again on purpose from the protocol's tables, so
// that a test of the agent's checks against these records does not compare the agent's code with
// itself.

#include <cstdint>
#include <string>

#include "companion-e2ee/cspwire/cbor.h"

namespace companionpostjoin {

using cspwire::ByteString;
using cspwire::Field;

namespace labels {
// Used twice: as the body's Domain and as the label under which the signer signs it. The two have
// to stay equal to what the verifying side expects, byte for byte.
inline constexpr char kCapability[] = "TW post-Join Relay route capability v1";
inline constexpr char kRouteSet[] = "TW post-Join Relay route set v1";
// Serves both as the record's Domain and as the label of its digest, so the text enters the hash
// input twice.
inline constexpr char kEnrollmentContext[] = "TW post-Join enrollment context v1";
inline constexpr char kPreparedBinding[] = "TW post-Join prepared binding context v1";
inline constexpr char kArtifactAuthority[] = "TW post-Join artifact service authority v1";
// Goes into the prepared binding's BindingDomain, next to that record's own label in Domain.
inline constexpr char kOpaqueBinding[] = "TW Link OPAQUE binding v1";
// Stands in the core's Domain only; the release refers to the core by a plain SHA-256 of its
// encoding, which holds this text.
inline constexpr char kStatus2Core[] = "TW link_login_v1 status-2 reconciliation core v1";
inline constexpr char kRelease[] = "TW status-2 Relay retry release v1";
// As with the core, this label reaches the release through a plain digest of the encoded
// observation.
inline constexpr char kWaitingObservation[] = "TW post-Join Relay endpoint waiting observation v1";
}  // namespace labels

// The role is part of the signed body, so a capability signed for one route cannot be presented as
// the other without breaking its signature.
inline constexpr char kPrimaryRole[] = "primary_login";
inline constexpr char kRetryRole[] = "status2_normal_retry";

// What the Companion signs for one relay route. Plan builds the primary and the retry body from
// one set of shared values.
struct CapabilityBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Audience;
  // The pair that names the route. The lab derives both from the enrolment ID with a separate
  // label for each, so a new enrolment gets new routes.
  ByteString RouteAuthorityID, RouteHandle;
  std::string Role;
  uint64_t Generation = 0;
  // Ties the route to one Join and one enrolment. The parent fields name the connection
  // information that the agent fetched, not a copy issued later, or the agent's comparison would
  // see another envelope.
  ByteString ParentConnectionInfoID, ParentEnvelopeSHA256, JoinTranscriptSHA256, EnrollmentID,
      AttachmentID, AgentBindingSHA256, CompanionBindingSHA256, EnrollmentContextSHA256,
      EffectiveGrantSHA256;
  // From here to ArtifactChannel the values repeat the artifact authority record, copied field by
  // field rather than as a digest.
  uint64_t RegistryBundleRevision = 0;
  ByteString RegistryBundleSHA256;
  uint64_t ServiceManifestRevision = 0;
  ByteString ServiceManifestSHA256, RelayEndpointID, RegistryEndpointID;
  uint64_t ArtifactRootEpoch = 0;
  ByteString ArtifactRootKeyID, ArtifactUpdateSHA256, PreferredRegistryKeyID, ArtifactBuildID;
  std::string ArtifactChannel;
  // Digest of the whole prepared binding, so names, fingerprints and login identifiers are
  // committed to without appearing in the capability.
  ByteString PreparedBindingContextSHA256;
  // Unix milliseconds. The lab waits on the primary route for the difference of the two, and for
  // zero when the expiry is not later than the issue.
  uint64_t IssuedAtMS = 0, ExpiresAtMS = 0;

  using T = CapabilityBody;
  // Each entry ties a field number and a name to a member. The numbers belong to the protocol:
  // renumbering changes the encoding, and with it the digests and signatures made over it. A new
  // member needs its own entry here.
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "Audience", &T::Audience),
      Field(4, "RouteAuthorityID", &T::RouteAuthorityID),
      Field(5, "RouteHandle", &T::RouteHandle),
      Field(6, "Role", &T::Role),
      Field(7, "Generation", &T::Generation),
      Field(8, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      Field(9, "ParentEnvelopeSHA256", &T::ParentEnvelopeSHA256),
      Field(10, "JoinTranscriptSHA256", &T::JoinTranscriptSHA256),
      Field(11, "EnrollmentID", &T::EnrollmentID),
      Field(12, "AttachmentID", &T::AttachmentID),
      Field(13, "AgentBindingSHA256", &T::AgentBindingSHA256),
      Field(14, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      Field(15, "EnrollmentContextSHA256", &T::EnrollmentContextSHA256),
      Field(16, "EffectiveGrantSHA256", &T::EffectiveGrantSHA256),
      Field(17, "RegistryBundleRevision", &T::RegistryBundleRevision),
      Field(18, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      Field(19, "ServiceManifestRevision", &T::ServiceManifestRevision),
      Field(20, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      Field(21, "RelayEndpointID", &T::RelayEndpointID),
      Field(22, "RegistryEndpointID", &T::RegistryEndpointID),
      Field(23, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      Field(24, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      Field(25, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256),
      Field(26, "PreferredRegistryKeyID", &T::PreferredRegistryKeyID),
      Field(27, "ArtifactBuildID", &T::ArtifactBuildID),
      Field(28, "ArtifactChannel", &T::ArtifactChannel),
      Field(29, "PreparedBindingContextSHA256", &T::PreparedBindingContextSHA256),
      Field(30, "IssuedAtMS", &T::IssuedAtMS),
      Field(31, "ExpiresAtMS", &T::ExpiresAtMS),
  };
};

// A signed record: body bytes and an Ed25519 signature.
struct Signed {
  // Body holds the encoded record as bytes instead of a nested record, so a verifier checks the
  // signature over what was signed and need not encode it again.
  ByteString Body, Signature;
  static constexpr cspwire::Fields kFields{
      Field(1, "Body", &Signed::Body),
      Field(2, "Signature", &Signed::Signature),
  };
};

// Carries both routes to the agent in one piece. The set has no signature of its own; the two
// envelopes inside bring theirs, and the lab puts the set's SHA-256 into the consent beside it.
struct RouteSetRecord {
  std::string Domain;
  uint64_t Version = 0;
  // Nested as records rather than byte strings, which is why the signer decodes the envelopes
  // first. The signer fills this struct by position, so the primary must stay before the retry.
  Signed Primary, Retry;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &RouteSetRecord::Domain),
      Field(2, "Version", &RouteSetRecord::Version),
      Field(3, "Primary", &RouteSetRecord::Primary),
      Field(4, "Retry", &RouteSetRecord::Retry),
  };
};

// The Join and enrolment facts behind a route set, reduced to one labelled digest in the
// capability's EnrollmentContextSHA256.
struct EnrollmentContextRecord {
  std::string Domain;
  // Eight of these nine values also stand in the capability itself. ConsentRecordSHA256 does not,
  // so a capability commits to it only through this digest and that of the prepared binding.
  ByteString ParentConnectionInfoID, ParentEnvelopeSHA256, JoinTranscriptSHA256, EnrollmentID,
      AttachmentID, AgentBindingSHA256, CompanionBindingSHA256, ConsentRecordSHA256,
      EffectiveGrantSHA256;
  using T = EnrollmentContextRecord;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      Field(3, "ParentEnvelopeSHA256", &T::ParentEnvelopeSHA256),
      Field(4, "JoinTranscriptSHA256", &T::JoinTranscriptSHA256),
      Field(5, "EnrollmentID", &T::EnrollmentID),
      Field(6, "AttachmentID", &T::AttachmentID),
      Field(7, "AgentBindingSHA256", &T::AgentBindingSHA256),
      Field(8, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      Field(9, "ConsentRecordSHA256", &T::ConsentRecordSHA256),
      Field(10, "EffectiveGrantSHA256", &T::EffectiveGrantSHA256),
  };
};

// Collects what a later login depends on, taken from the consent and from the two parties of the
// Join. Both sides must arrive at equal values, since one differing byte changes
// PreparedBindingContextSHA256.
struct PreparedBindingRecord {
  std::string Domain, BindingDomain, OpaqueProfile, OpaqueSuite;
  ByteString EnrollmentID, OfferID;
  std::string Realm;
  // Numeric here, while other records of the Join carry a public ID as text; the caller converts
  // it before filling Party.
  uint32_t AgentPublicID = 0, CompanionPublicID = 0;
  std::string AgentDisplayName, CompanionDisplayName;
  ByteString AgentFingerprint, CompanionFingerprint;
  // The lab counts this per agent: a first enrolment carries 1 and the next successful one 2. A
  // failed enrolment does not advance the count, so its number is offered again.
  uint64_t CredentialGeneration = 0;
  // Opaque bytes copied from the consent without a length check at this level.
  ByteString CredentialIdentifier, ClientIdentity, ServerIdentity, OpaqueContext,
      EnrollmentTranscript, EnrollmentBootGeneration, ConsentRecordSHA256, EffectiveGrantSHA256,
      LoginHandle;
  uint64_t ServerSetupGeneration = 0;
  ByteString ServerSetupID;
  using T = PreparedBindingRecord;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "BindingDomain", &T::BindingDomain),
      Field(3, "OpaqueProfile", &T::OpaqueProfile),
      Field(4, "OpaqueSuite", &T::OpaqueSuite),
      Field(5, "EnrollmentID", &T::EnrollmentID),
      Field(6, "OfferID", &T::OfferID),
      Field(7, "Realm", &T::Realm),
      Field(8, "AgentPublicID", &T::AgentPublicID),
      Field(9, "CompanionPublicID", &T::CompanionPublicID),
      Field(10, "AgentDisplayName", &T::AgentDisplayName),
      Field(11, "CompanionDisplayName", &T::CompanionDisplayName),
      Field(12, "AgentFingerprint", &T::AgentFingerprint),
      Field(13, "CompanionFingerprint", &T::CompanionFingerprint),
      Field(14, "CredentialGeneration", &T::CredentialGeneration),
      Field(15, "CredentialIdentifier", &T::CredentialIdentifier),
      Field(16, "ClientIdentity", &T::ClientIdentity),
      Field(17, "ServerIdentity", &T::ServerIdentity),
      Field(18, "OpaqueContext", &T::OpaqueContext),
      Field(19, "EnrollmentTranscript", &T::EnrollmentTranscript),
      Field(20, "EnrollmentBootGeneration", &T::EnrollmentBootGeneration),
      Field(21, "ConsentRecordSHA256", &T::ConsentRecordSHA256),
      Field(22, "EffectiveGrantSHA256", &T::EffectiveGrantSHA256),
      Field(23, "LoginHandle", &T::LoginHandle),
      Field(24, "ServerSetupGeneration", &T::ServerSetupGeneration),
      Field(25, "ServerSetupID", &T::ServerSetupID),
  };
};

// The artifact and Registry trust the Companion issues its routes under.
struct ArtifactAuthorityRecord {
  // Domain belongs to this record alone; the capability takes over Audience and the fields below
  // but carries its own label.
  std::string Domain, Audience;
  uint64_t ArtifactRootEpoch = 0;
  ByteString ArtifactRootKeyID, ArtifactUpdateSHA256, ArtifactBuildID;
  std::string ArtifactChannel;
  uint64_t RegistryBundleRevision = 0;
  ByteString RegistryBundleSHA256, PreferredRegistryKeyID;
  uint64_t ServiceManifestRevision = 0;
  // The Registry endpoint precedes the relay endpoint here, while the capability lists the relay
  // first. Copy these by name, as Plan does, since swapping them would still compile.
  ByteString ServiceManifestSHA256, RegistryEndpointID, RelayEndpointID;
  using T = ArtifactAuthorityRecord;
  // The numbers are this record's own: ArtifactRootEpoch is 3 here and 23 in the capability, so
  // entries cannot be moved between the tables unchanged.
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Audience", &T::Audience),
      Field(3, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      Field(4, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      Field(5, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256),
      Field(6, "ArtifactBuildID", &T::ArtifactBuildID),
      Field(7, "ArtifactChannel", &T::ArtifactChannel),
      Field(8, "RegistryBundleRevision", &T::RegistryBundleRevision),
      Field(9, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      Field(10, "PreferredRegistryKeyID", &T::PreferredRegistryKeyID),
      Field(11, "ServiceManifestRevision", &T::ServiceManifestRevision),
      Field(12, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      Field(13, "RegistryEndpointID", &T::RegistryEndpointID),
      Field(14, "RelayEndpointID", &T::RelayEndpointID),
  };
};

// States which primary login is answered with status 2. Its encoding is hashed into the release,
// so a release made for one login does not match the core of another.
struct Status2Core {
  std::string Domain;
  uint64_t Version = 0;
  // The transcript hash is 64 bytes long and the other three values are 32 each, as CoreFor takes
  // them.
  ByteString PrimaryLoginIntentID, PrimaryLoginOfferID, PrimaryTranscriptSHA512,
      AgentFinishedSHA256;
  // Stays 0 until set; CoreFor writes 2, so a core built by hand has to do the same.
  uint64_t Status = 0;
  using T = Status2Core;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "PrimaryLoginIntentID", &T::PrimaryLoginIntentID),
      Field(4, "PrimaryLoginOfferID", &T::PrimaryLoginOfferID),
      Field(5, "PrimaryTranscriptSHA512", &T::PrimaryTranscriptSHA512),
      Field(6, "AgentFinishedSHA256", &T::AgentFinishedSHA256),
      Field(7, "Status", &T::Status),
  };
};

// Permits the retry route for one login. It repeats the enrolment's identifiers from the retry
// capability, so they can be compared without opening that capability.
struct ReleaseBody {
  std::string Domain;
  uint64_t Version = 0;
  // The route handle is absent, but RetryCapabilitySHA256 covers it, being taken over the signed
  // envelope. The last two digests require the core and the observation to be final before the
  // release is signed.
  ByteString RetryCapabilitySHA256, RetryRouteAuthorityID, ParentConnectionInfoID, EnrollmentID,
      AttachmentID, AgentBindingSHA256, CompanionBindingSHA256, ReconciliationCoreSHA256,
      WaitingObservationSHA256;
  // The release's own validity in milliseconds, chosen by the caller separately from the retry
  // capability's lifetime.
  uint64_t IssuedAtMS = 0, ExpiresAtMS = 0;
  using T = ReleaseBody;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "RetryCapabilitySHA256", &T::RetryCapabilitySHA256),
      Field(4, "RetryRouteAuthorityID", &T::RetryRouteAuthorityID),
      Field(5, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      Field(6, "EnrollmentID", &T::EnrollmentID),
      Field(7, "AttachmentID", &T::AttachmentID),
      Field(8, "AgentBindingSHA256", &T::AgentBindingSHA256),
      Field(9, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      Field(10, "ReconciliationCoreSHA256", &T::ReconciliationCoreSHA256),
      Field(11, "WaitingObservationSHA256", &T::WaitingObservationSHA256),
      Field(12, "IssuedAtMS", &T::IssuedAtMS),
      Field(13, "ExpiresAtMS", &T::ExpiresAtMS),
  };
};

// Written by the relay endpoint for one waiting route registration.
struct WaitingObservation {
  // Holds the observation's label, which keeps its encoding distinct from that of the other
  // records when it is hashed.
  std::string Domain;
  uint64_t Version = 0;
  ByteString RouteAuthorityID, RouteHandle;
  std::string Role;
  // CapabilitySHA256 covers the envelope with its signature, so the observation points at one
  // signed capability and not just at a route with the same names.
  ByteString CapabilitySHA256, CompanionBindingSHA256;
  // RouteExpiresAtMS copies the capability's expiry, so a reader can tell from this record alone
  // whether the wait began while the route was still valid.
  uint64_t EffectGeneration = 0, WaitingAtMS = 0, RouteExpiresAtMS = 0;
  using T = WaitingObservation;
  // Ten entries for ten members, numbered in the order of declaration; keep the two in step when a
  // field is added.
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "RouteAuthorityID", &T::RouteAuthorityID),
      Field(4, "RouteHandle", &T::RouteHandle),
      Field(5, "Role", &T::Role),
      Field(6, "CapabilitySHA256", &T::CapabilitySHA256),
      Field(7, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      Field(8, "EffectGeneration", &T::EffectGeneration),
      Field(9, "WaitingAtMS", &T::WaitingAtMS),
      Field(10, "RouteExpiresAtMS", &T::RouteExpiresAtMS),
  };
};

}  // namespace companionpostjoin

#endif  // TESTING_COMPANION_POSTJOIN_RECORDS_H_
