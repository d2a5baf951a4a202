#ifndef COMPANION_E2EE_CSPUPDATEPOLICY_POLICY_H_
#define COMPANION_E2EE_CSPUPDATEPOLICY_POLICY_H_

// The maker's signed update policy: whether a release of a product is current, should be updated
// or should no longer be used. A policy is a JSON envelope around a canonical JSON body and an
// Ed25519 signature of the body made with a manufacturer key; it counts only when exactly one of
// the keys the caller trusts verifies it, and only in the one byte form its encoder writes, so
// that a policy has one text and a stored copy can be compared byte for byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace cspupdatepolicy {

inline const base::Error& ErrEnvelope = base::Sentinel("update policy envelope rejected");
inline const base::Error& ErrEncoding = base::Sentinel("update policy encoding rejected");
inline const base::Error& ErrSignature = base::Sentinel("update policy signature rejected");
inline const base::Error& ErrBody = base::Sentinel("update policy body rejected");
inline const base::Error& ErrManufacturerSignature =
    base::Sentinel("update policy manufacturer signature rejected");

inline constexpr size_t kMaxEnvelopeBytes = 131072;
inline constexpr size_t kMaxBodyBytes = 98304;
inline constexpr size_t kMaxProducts = 16;
inline constexpr size_t kMaxLatestURL = 2048;
inline constexpr std::string_view kEnvelopeFormat = "tarnwick-update-policy-envelope-v1";
inline constexpr std::string_view kBodyFormat = "tarnwick-update-policy-v1";
// What the signature covers: this label, one zero byte, then the canonical body bytes.
inline constexpr std::string_view kSignatureLabel = "Tarnwick update policy v1";

// The products a policy may name, in ascending byte order.
inline constexpr std::string_view kProducts[] = {"tw-companion", "tw-desktop", "tw-link",
                                                 "tw-mobile", "tw-relay"};
bool KnownProduct(std::string_view product);

// "current", "update_available", "discouraged" or "unknown".
inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kUpdateAvailable = "update_available";
inline constexpr std::string_view kDiscouraged = "discouraged";
inline constexpr std::string_view kUnknown = "unknown";
using State = std::string;

struct Product {
  std::string product;
  uint64_t minimum_allowed_release = 0;
  uint64_t recommended_release = 0;
  std::string latest_url;
  bool download_unavailable = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("product", &Product::product),
      jsonrecord::Member("minimum_allowed_release", &Product::minimum_allowed_release),
      jsonrecord::Member("recommended_release", &Product::recommended_release),
      jsonrecord::Member("latest_url", &Product::latest_url),
      jsonrecord::Member("download_unavailable", &Product::download_unavailable,
                         jsonrecord::kOmitEmpty),
  };
};

struct Body {
  std::string format;
  uint64_t revision = 0;
  std::string published_at;
  std::string refresh_after;
  std::vector<Product> products;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("format", &Body::format),
      jsonrecord::Member("revision", &Body::revision),
      jsonrecord::Member("published_at", &Body::published_at),
      jsonrecord::Member("refresh_after", &Body::refresh_after),
      jsonrecord::Member("products", &Body::products, jsonrecord::AtMost{kMaxProducts}),
  };
};

struct Envelope {
  std::string format;
  std::string body;       // unpadded base64url
  std::string signature;  // unpadded base64url

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("format", &Envelope::format),
      jsonrecord::Member("body", &Envelope::body),
      jsonrecord::Member("signature", &Envelope::signature),
  };
};

struct Decision {
  State state = std::string(kUnknown);
  uint64_t current = 0;  // the release number asked about
  uint64_t minimum = 0;
  uint64_t recommended = 0;
  std::string latest_url;
};

// A policy that verified: its body, and exact copies of the envelope and body bytes.
struct Verified {
  Body body;
  base::Bytes envelope;
  base::Bytes canonical_body;

  // What the policy says of `current` of `product`: "unknown" for an unknown product, release 0,
  // a policy without revision or a product it does not list.
  cspupdatepolicy::Decision Decision(std::string_view product, uint64_t current) const;
};

// The envelope verified under one 32-byte public key.
base::Result<Verified> Verify(base::ByteSpan envelope, base::ByteSpan public_key);
// The envelope verified under exactly one of `keys`; none or more than one (the same key listed
// twice, say) gives ErrManufacturerSignature, whatever the single errors were.
base::Result<Verified> VerifyWithKeys(base::ByteSpan envelope,
                                      std::span<const base::Bytes> keys);

}  // namespace cspupdatepolicy

#endif  // COMPANION_E2EE_CSPUPDATEPOLICY_POLICY_H_
