/*
 * Declares the three records behind a status-2 retry and the functions that check, encode and
 * decode them. A release body does not contain the other two records but names them by SHA-256, so
 * one release fits one exact encoding of a core and one of an observation. The verifier therefore
 * works on bytes: it hashes what it received, decodes it to check the fields, and compares the
 * hashes with those in the release body. The body is itself carried as bytes inside an envelope,
 * next to its signature.
 */
#ifndef COMPANION_E2EE_CSPPOSTJOIN_STATUS2_RECORDS_H_
#define COMPANION_E2EE_CSPPOSTJOIN_STATUS2_RECORDS_H_

// What a status-2 login answer carries besides the retry capability's digest: the reconciliation
// core that names the primary login being answered, the relay's waiting observation of the route
// registration, and the Companion's signed release of the retry route for exactly these two.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace csppostjoin {

inline constexpr std::string_view kStatus2CoreDomain =
    "TW link_login_v1 status-2 reconciliation core v1";
inline constexpr std::string_view kWaitingObservationDomain =
    "TW post-Join Relay endpoint waiting observation v1";
// Also the label mixed into the signed input by the verifier, so changing this string makes
// existing release signatures fail.
inline constexpr std::string_view kReleaseDomain = "TW status-2 Relay retry release v1";

inline constexpr size_t kStatus2CoreBound = 1024;
inline constexpr size_t kWaitingObservationBound = 1024;
inline constexpr size_t kReleaseBodyBound = 2048;
// Leaves room for the largest body and its signature: 2048 + 64 = 2112 bytes, with 960 left for
// the CBOR framing.
inline constexpr size_t kReleaseBound = 3072;
// The longest allowed span from IssuedAtMS to ExpiresAtMS, inclusive: a release issued at t may
// expire at t + 120000 but not at t + 120001. An expiry equal to the issue time is refused as
// well.
inline constexpr uint64_t kMaxReleaseLifetimeMS = 120000;

// The error names the refused record but not the field: a wrong status, version or transcript
// length in a core gives this same text.
inline const base::Error& ErrStatus2Core = base::Sentinel("status-2 reconciliation core rejected");
inline const base::Error& ErrWaitingObservation =
    base::Sentinel("post-Join waiting observation rejected");
inline const base::Error& ErrReleaseBody = base::Sentinel("status-2 route release body rejected");
inline const base::Error& ErrRelease = base::Sentinel("status-2 route release rejected");

struct Status2ReconciliationCore {
  std::string Domain;
  uint64_t Version = 0;
  cspwire::ByteString PrimaryLoginIntentID;
  cspwire::ByteString PrimaryLoginOfferID;
  // A SHA-512 value, so 64 bytes; a 32-byte value is refused.
  cspwire::ByteString PrimaryTranscriptSHA512;
  cspwire::ByteString AgentFinishedSHA256;
  uint64_t Status = 0;

  using T = Status2ReconciliationCore;
  // Ties numbers and names to members for the CBOR codec. A release carries the SHA-256 of the
  // encoded core, so a change here that alters the encoding also alters the digest a release has
  // to name.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "PrimaryLoginIntentID", &T::PrimaryLoginIntentID),
      cspwire::Field(4, "PrimaryLoginOfferID", &T::PrimaryLoginOfferID),
      cspwire::Field(5, "PrimaryTranscriptSHA512", &T::PrimaryTranscriptSHA512),
      cspwire::Field(6, "AgentFinishedSHA256", &T::AgentFinishedSHA256),
      cspwire::Field(7, "Status", &T::Status),
  };
};

// Written by a relay endpoint for one waiting route registration.
struct WaitingObservation {
  std::string Domain;
  uint64_t Version = 0;
  cspwire::ByteString RouteAuthorityID;
  // Must equal the capability's route handle when a release is verified; an all-zero handle is
  // already refused on decoding.
  cspwire::ByteString RouteHandle;
  std::string Role;
  cspwire::ByteString CapabilitySHA256;
  cspwire::ByteString CompanionBindingSHA256;
  // Zero is refused.
  uint64_t EffectGeneration = 0;
  // Must lie before RouteExpiresAtMS, equality being refused, and is the earliest moment at which
  // a release for this observation may be issued.
  uint64_t WaitingAtMS = 0;
  uint64_t RouteExpiresAtMS = 0;

  using T = WaitingObservation;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "RouteAuthorityID", &T::RouteAuthorityID),
      cspwire::Field(4, "RouteHandle", &T::RouteHandle),
      cspwire::Field(5, "Role", &T::Role),
      cspwire::Field(6, "CapabilitySHA256", &T::CapabilitySHA256),
      cspwire::Field(7, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(8, "EffectGeneration", &T::EffectGeneration),
      cspwire::Field(9, "WaitingAtMS", &T::WaitingAtMS),
      cspwire::Field(10, "RouteExpiresAtMS", &T::RouteExpiresAtMS),
  };
};

// The Companion's permission to use the retry route for one login and one observation.
struct Status2RouteReleaseBody {
  std::string Domain;
  uint64_t Version = 0;
  // Hash of the retry capability's complete signed envelope, not of its body alone.
  cspwire::ByteString RetryCapabilitySHA256;
  cspwire::ByteString RetryRouteAuthorityID;
  cspwire::ByteString ParentConnectionInfoID;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString ReconciliationCoreSHA256;
  cspwire::ByteString WaitingObservationSHA256;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = Status2RouteReleaseBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "RetryCapabilitySHA256", &T::RetryCapabilitySHA256),
      cspwire::Field(4, "RetryRouteAuthorityID", &T::RetryRouteAuthorityID),
      cspwire::Field(5, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      cspwire::Field(6, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(7, "AttachmentID", &T::AttachmentID),
      cspwire::Field(8, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(9, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(10, "ReconciliationCoreSHA256", &T::ReconciliationCoreSHA256),
      cspwire::Field(11, "WaitingObservationSHA256", &T::WaitingObservationSHA256),
      cspwire::Field(12, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(13, "ExpiresAtMS", &T::ExpiresAtMS),
  };
};

// The signed release: its body's exact bytes and the Companion's signature.
using status2ReleaseEnvelope = cspwire::Envelope;

// A forward declaration is enough because the function below takes the capability by reference.
struct RouteCapabilityBody;

// The release names the capability's route authority, parent, enrolment, attachment and bindings.
bool releaseNamesCapability(const Status2RouteReleaseBody& release,
                            const RouteCapabilityBody& capability);

base::Status validateStatus2Core(const Status2ReconciliationCore& core);
base::Status validateWaitingObservation(const WaitingObservation& observation);
base::Status validateStatus2ReleaseBody(const Status2RouteReleaseBody& body);

// A core has a decoder here but no encoder, since the verifier hashes and keeps the received bytes
// and has no need to rebuild them.
base::Result<Status2ReconciliationCore> DecodeStatus2ReconciliationCore(base::ByteSpan bytes);
base::Result<base::Bytes> EncodeWaitingObservation(const WaitingObservation& observation);
base::Result<WaitingObservation> DecodeWaitingObservation(base::ByteSpan bytes);
// Verification encodes a decoded body again and compares the result with the received one, so the
// output must be the same for equal field values.
base::Result<base::Bytes> encodeStatus2RouteReleaseBody(const Status2RouteReleaseBody& body);
base::Result<Status2RouteReleaseBody> decodeStatus2RouteReleaseBody(base::ByteSpan bytes);
// 1 to 3072 exact bytes whose body is 1 to 2048 bytes and whose signature is 64.
base::Result<status2ReleaseEnvelope> decodeStatus2ReleaseEnvelope(base::ByteSpan bytes);

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_STATUS2_RECORDS_H_
