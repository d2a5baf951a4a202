#ifndef COMPANION_E2EE_CSPPRODUCTRELEASE_VERIFIED_H_
#define COMPANION_E2EE_CSPPRODUCTRELEASE_VERIFIED_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspproductrelease/body.h"

namespace cspproductrelease {

class Verified;
base::Result<Verified> Verify(base::ByteSpan envelope, base::ByteSpan public_key);

// A release claim that verified under a manufacturer key. Only `Verify` makes a non-empty one; it
// owns private copies of the body and of the envelope bytes, and every accessor hands out a copy.
// The default value is the empty claim, which fails every partner check.
class Verified {
 public:
  Verified() = default;

  std::string Product() const { return body_.Product; }
  uint64_t Release() const { return body_.Release; }
  std::string ManagedBy() const { return body_.ManagedBy; }
  base::Bytes EnvelopeBytes() const { return encoded_; }
  std::array<uint8_t, kDigestSize> ArtifactManifestSHA256() const;

  // The minimum release this claim requires of `product`, when it names one.
  std::optional<uint64_t> MinimumFor(std::string_view product) const;

  // Whether `partner` meets this claim's minimum for its product. One-sided: callers that need
  // both products to accept each other run it both ways. A failure that the two products' claims
  // decide carries a `PartnerError`.
  base::Status RequirePartner(const Verified& partner) const;

 private:
  friend base::Result<Verified> Verify(base::ByteSpan envelope, base::ByteSpan public_key);
  Verified(Body body, base::ByteSpan encoded)
      : body_(std::move(body)), encoded_(encoded.begin(), encoded.end()) {}

  Body body_;
  base::Bytes encoded_;
};

}  // namespace cspproductrelease

#endif  // COMPANION_E2EE_CSPPRODUCTRELEASE_VERIFIED_H_
