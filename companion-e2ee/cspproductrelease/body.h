#ifndef COMPANION_E2EE_CSPPRODUCTRELEASE_BODY_H_
#define COMPANION_E2EE_CSPPRODUCTRELEASE_BODY_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspproductrelease {

inline constexpr std::string_view kClaimDomain = "TW product release claim v1";
inline constexpr uint64_t kClaimVersion = 1;
inline constexpr uint64_t kMaxRelease = std::numeric_limits<int64_t>::max();
inline constexpr size_t kMaxRequirements = 8;
inline constexpr size_t kMaxBodySize = 4096;
inline constexpr size_t kMaxEnvelopeSize = 4224;
inline constexpr size_t kDigestSize = 32;
// The only product that may manage another.
inline constexpr std::string_view kManagedByDesktop = "tw-desktop";

// A claim travels in the same two-field signed envelope as every other signed record.
using Envelope = cspwire::Envelope;

// The lowest release of one partner product that a claim's product works with.
struct Requirement {
  std::string Product;
  uint64_t MinimumRelease = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Product", &Requirement::Product),
      cspwire::Field(2, "MinimumRelease", &Requirement::MinimumRelease),
  };
};

// The signed part of a release claim: which product and release this is, the digest of its
// artifact manifest, and what it needs of its partners.
struct Body {
  std::string Domain;
  uint64_t Version = 0;
  std::string Product;
  uint64_t Release = 0;
  cspwire::ByteString ArtifactManifestSHA256;
  cspwire::List<Requirement> RequiresMinimum;
  cspwire::ByteString SigningKeyID;
  std::string ManagedBy;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Body::Domain),
      cspwire::Field(2, "Version", &Body::Version),
      cspwire::Field(3, "Product", &Body::Product),
      cspwire::Field(4, "Release", &Body::Release),
      cspwire::Field(5, "ArtifactManifestSHA256", &Body::ArtifactManifestSHA256),
      cspwire::Field(6, "RequiresMinimum", &Body::RequiresMinimum),
      cspwire::Field(7, "SigningKeyID", &Body::SigningKeyID),
      cspwire::Field(8, "ManagedBy", &Body::ManagedBy, cspwire::kOmitEmpty),
  };
};

// The form rules of a body, the requirement order and the encoded size.
base::Status validateBody(const Body& body);

}  // namespace cspproductrelease

#endif  // COMPANION_E2EE_CSPPRODUCTRELEASE_BODY_H_
