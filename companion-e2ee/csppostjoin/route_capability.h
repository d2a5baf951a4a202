#ifndef COMPANION_E2EE_CSPPOSTJOIN_ROUTE_CAPABILITY_H_
#define COMPANION_E2EE_CSPPOSTJOIN_ROUTE_CAPABILITY_H_

// The Companion-signed relay route capabilities after a Join and the RouteSet that carries the
// two of them, and the checks that turn received bytes into verified values: signature, canonical
// form, the rules that tie the two capabilities together, the binding to the parent connection
// information and the agreement with the context records. This system only verifies them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/declaration_list.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace csppostjoin {

inline constexpr std::string_view kCapabilityDomain = "TW post-Join Relay route capability v1";
inline constexpr std::string_view kRouteSetDomain = "TW post-Join Relay route set v1";
inline constexpr std::string_view kRolePrimary = "primary_login";
inline constexpr std::string_view kRoleRetry = "status2_normal_retry";

inline constexpr size_t kCapabilityBodyBound = 4096;
inline constexpr size_t kCapabilityBound = 4352;
inline constexpr size_t kRouteSetBound = 9216;
inline constexpr uint64_t kMaxCapabilityLifetimeMS = 120000;

inline const base::Error& ErrCapabilityBody = base::Sentinel("post-Join capability body rejected");
inline const base::Error& ErrCapability = base::Sentinel("post-Join capability rejected");
inline const base::Error& ErrCapabilityKey = base::Sentinel("post-Join capability key rejected");
inline const base::Error& ErrCapabilitySignature =
    base::Sentinel("post-Join capability signature rejected");
inline const base::Error& ErrCapabilityUnavailable =
    base::Sentinel("post-Join capability unavailable");
inline const base::Error& ErrRouteSet = base::Sentinel("post-Join route set rejected");
inline const base::Error& ErrRouteSetKey = base::Sentinel("post-Join route-set key rejected");
inline const base::Error& ErrRouteSetSigner = base::Sentinel("post-Join route-set signer rejected");
inline const base::Error& ErrRouteSetTuple = base::Sentinel("post-Join route-set tuple rejected");
inline const base::Error& ErrParentRouteContext =
    base::Sentinel("post-Join parent route context rejected");
inline const base::Error& ErrParentBinding =
    base::Sentinel("post-Join route set parent binding rejected");
inline const base::Error& ErrCapabilityContexts =
    base::Sentinel("post-Join capability contexts rejected");

// "primary_login" or "status2_normal_retry", exactly.
bool ValidRouteRole(std::string_view role);

// What one capability grants: a relay route for one role, the Join and enrolment it belongs to,
// the digests of two context records and the fields of the artifact authority, for at most 120 s.
struct RouteCapabilityBody {
  std::string Domain;
  uint64_t Version = 0;
  cspidentity::Realm Audience;
  cspwire::ByteString RouteAuthorityID;
  cspwire::ByteString RouteHandle;
  std::string Role;
  uint64_t Generation = 0;
  cspwire::ByteString ParentConnectionInfoID;
  cspwire::ByteString ParentEnvelopeSHA256;
  cspwire::ByteString JoinTranscriptSHA256;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString EnrollmentContextSHA256;
  cspwire::ByteString EffectiveGrantSHA256;
  uint64_t RegistryBundleRevision = 0;
  cspwire::ByteString RegistryBundleSHA256;
  uint64_t ServiceManifestRevision = 0;
  cspwire::ByteString ServiceManifestSHA256;
  cspwire::ByteString RelayEndpointID;
  cspwire::ByteString RegistryEndpointID;
  uint64_t ArtifactRootEpoch = 0;
  cspwire::ByteString ArtifactRootKeyID;
  cspwire::ByteString ArtifactUpdateSHA256;
  cspwire::ByteString PreferredRegistryKeyID;
  cspwire::ByteString ArtifactBuildID;
  std::string ArtifactChannel;
  cspwire::ByteString PreparedBindingContextSHA256;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = RouteCapabilityBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Audience", &T::Audience),
      cspwire::Field(4, "RouteAuthorityID", &T::RouteAuthorityID),
      cspwire::Field(5, "RouteHandle", &T::RouteHandle),
      cspwire::Field(6, "Role", &T::Role),
      cspwire::Field(7, "Generation", &T::Generation),
      cspwire::Field(8, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      cspwire::Field(9, "ParentEnvelopeSHA256", &T::ParentEnvelopeSHA256),
      cspwire::Field(10, "JoinTranscriptSHA256", &T::JoinTranscriptSHA256),
      cspwire::Field(11, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(12, "AttachmentID", &T::AttachmentID),
      cspwire::Field(13, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(14, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(15, "EnrollmentContextSHA256", &T::EnrollmentContextSHA256),
      cspwire::Field(16, "EffectiveGrantSHA256", &T::EffectiveGrantSHA256),
      cspwire::Field(17, "RegistryBundleRevision", &T::RegistryBundleRevision),
      cspwire::Field(18, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      cspwire::Field(19, "ServiceManifestRevision", &T::ServiceManifestRevision),
      cspwire::Field(20, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(21, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(22, "RegistryEndpointID", &T::RegistryEndpointID),
      cspwire::Field(23, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      cspwire::Field(24, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      cspwire::Field(25, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256),
      cspwire::Field(26, "PreferredRegistryKeyID", &T::PreferredRegistryKeyID),
      cspwire::Field(27, "ArtifactBuildID", &T::ArtifactBuildID),
      cspwire::Field(28, "ArtifactChannel", &T::ArtifactChannel),
      cspwire::Field(29, "PreparedBindingContextSHA256", &T::PreparedBindingContextSHA256),
      cspwire::Field(30, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(31, "ExpiresAtMS", &T::ExpiresAtMS),
  };

  base::Status Validate() const;
};

// The signed capability: the body's exact bytes and the Companion's signature over them.
using routeCapabilityEnvelope = cspwire::Envelope;

// The RouteSet as it travels inside the enrolment consent.
struct routeSetWire {
  std::string Domain;
  uint64_t Version = 0;
  routeCapabilityEnvelope Primary;
  routeCapabilityEnvelope Retry;

  using T = routeSetWire;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Primary", &T::Primary),
      cspwire::Field(4, "Retry", &T::Retry),
  };
};

// The fields outside `capabilityTuple`. Every other body field is in the tuple, in the body's
// order and numbered from 1: the 23 fields that both capabilities of one RouteSet carry with equal
// values. The tuple is a CBOR map used only for comparison and never sent.
inline constexpr std::array<std::string_view, 8> kOutsideCapabilityTuple = {
    "Domain", "Version",    "RouteAuthorityID", "RouteHandle",
    "Role",   "Generation", "IssuedAtMS",       "ExpiresAtMS"};

constexpr bool InCapabilityTuple(std::string_view name) {
  for (std::string_view outside : kOutsideCapabilityTuple) {
    if (name == outside) return false;
  }
  return true;
}

// The tuple of one body, as the exact encoder writes it.
struct capabilityTuple {
  const RouteCapabilityBody& body;
};

// What a RouteSet is bound to: the connection information under which the Join ran.
struct parentRouteContext {
  base::Bytes ConnectionInfoID;
  base::Bytes RouteHandle;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
};

// A capability whose signature verified. Immutable; shared by reference.
class verifiedCapability {
 public:
  const base::Bytes& bodyBytes() const { return body_bytes_; }
  const base::Bytes& encoded() const { return encoded_; }
  const base::Bytes& signer() const { return signer_; }
  const Digest& digest() const { return digest_; }

 private:
  friend base::Result<std::shared_ptr<const verifiedCapability>> verifyCapability(base::ByteSpan,
                                                                                  base::ByteSpan);

  base::Bytes body_bytes_;
  base::Bytes encoded_;
  base::Bytes signer_;
  Digest digest_{};
};
using VerifiedCapabilityRef = std::shared_ptr<const verifiedCapability>;

// The capability's `body` operation: decoded and validated afresh from its bytes on every call; an
// absent capability gives "post-Join capability unavailable".
base::Result<RouteCapabilityBody> capabilityBody(const VerifiedCapabilityRef& capability);

// A RouteSet whose capabilities verified under one key and that is its own canonical encoding.
struct verifiedRouteSetState {
  base::Bytes encoded;
  Digest digest{};
  VerifiedCapabilityRef primary;
  VerifiedCapabilityRef retry;
};
using VerifiedRouteSetRef = std::shared_ptr<const verifiedRouteSetState>;

// A verified RouteSet that is also bound to its parent route context.
class parentBoundRouteSet {
 public:
  parentBoundRouteSet() = default;

  // A copy of the RouteSet bytes; empty when absent.
  base::Bytes Bytes() const;
  // The RouteSet digest and the capability digests; zeros where a member is absent.
  csppostjoin::Digest Digest() const;
  csppostjoin::Digest PrimaryDigest() const;
  csppostjoin::Digest RetryDigest() const;
  const VerifiedCapabilityRef& primary() const;
  const VerifiedCapabilityRef& retry() const;
  bool present() const { return state_ != nullptr; }

 private:
  friend base::Result<parentBoundRouteSet> validateRouteSetAgainstParent(const VerifiedRouteSetRef&,
                                                                         const parentRouteContext&);

  std::shared_ptr<const verifiedRouteSetState> state_;
};

base::Result<VerifiedCapabilityRef> verifyCapability(base::ByteSpan envelope_bytes,
                                                     base::ByteSpan signer_key);
base::Result<RouteCapabilityBody> decodeCapabilityBody(base::ByteSpan body_bytes);
// The body bytes and the signature of an envelope.
base::Result<routeCapabilityEnvelope> decodeCapabilityEnvelope(base::ByteSpan envelope_bytes);
base::Result<VerifiedRouteSetRef> verifyRouteSet(base::ByteSpan route_set,
                                                 base::ByteSpan companion_key);
base::Result<VerifiedRouteSetRef> encodeRouteSet(const VerifiedCapabilityRef& primary,
                                                 const VerifiedCapabilityRef& retry);
base::Status validateRouteSetBodies(const RouteCapabilityBody& primary,
                                    const RouteCapabilityBody& retry);
bool allRouteIdentifiersDistinct(const RouteCapabilityBody& primary,
                                 const RouteCapabilityBody& retry);
bool sameCapabilityTuple(const RouteCapabilityBody& primary, const RouteCapabilityBody& retry);
base::Result<parentBoundRouteSet> validateRouteSetAgainstParent(const VerifiedRouteSetRef& set,
                                                                const parentRouteContext& parent);
bool capabilityMatchesParent(const RouteCapabilityBody& body, const parentRouteContext& parent);
base::Status validateCapabilityContexts(const RouteCapabilityBody& body,
                                        const EnrollmentContext& enrollment,
                                        const PreparedBindingContext& binding,
                                        const ArtifactServiceAuthority& authority);

}  // namespace csppostjoin

template <>
struct cspwire::Codec<csppostjoin::capabilityTuple> {
  template <typename S>
  static void Encode(Encoder<S>& e, const csppostjoin::capabilityTuple& tuple) {
    using Body = csppostjoin::RouteCapabilityBody;
    constexpr uint64_t kOutside = csppostjoin::kOutsideCapabilityTuple.size();
    e.Head(Major::kMap, Body::kFields.kCount - kOutside);
    uint64_t key = 0;
    base::ApplyDeclarations(
        [&](const auto&... spec) {
          (
              [&] {
                if (csppostjoin::InCapabilityTuple(spec.name)) {
                  e.Head(Major::kUnsigned, ++key);
                  Codec<typename std::decay_t<decltype(spec)>::MemberType>::Encode(
                      e, tuple.body.*(spec.member));
                }
              }(),
              ...);
        },
        Body::kFields.specs);
  }
};

#endif  // COMPANION_E2EE_CSPPOSTJOIN_ROUTE_CAPABILITY_H_
