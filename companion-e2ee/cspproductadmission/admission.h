#ifndef COMPANION_E2EE_CSPPRODUCTADMISSION_ADMISSION_H_
#define COMPANION_E2EE_CSPPRODUCTADMISSION_ADMISSION_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspproductadmission/rejection.h"
#include "companion-e2ee/cspproductrelease/verified.h"

namespace cspproductadmission {

// What a product needs to admit a peer product: its own verified release claim and the
// manufacturer's release keys it trusts, in a fixed order. Built directly by its owner and
// read-only from then on, so any number of tasks may use it at once. Every refusal of a peer is an
// error that carries a `Rejection`.
struct Admission {
  cspproductrelease::Verified local;
  std::vector<base::Bytes> keys;

  // Verifies a peer's claim text (unpadded base64url of its envelope) as `expected_product`, and
  // the partner minimums of both claims.
  base::Status VerifyRemote(std::string_view claim_text, std::string_view expected_product) const;
  // The same for the claim's envelope bytes.
  base::Status VerifyRemoteEnvelope(base::ByteSpan envelope,
                                    std::string_view expected_product) const;

  // Verifies a Relay's plain acknowledgement line. Only this product's minimum for the Relay is
  // consulted.
  base::Status VerifyRelayAcknowledgement(base::ByteSpan acknowledgement) const;
  // Verifies a bound acknowledgement: the Relay's claim, and the Registry's signature tying it to
  // the registration with `context_digest`.
  base::Status VerifyBoundRelayAcknowledgement(base::ByteSpan acknowledgement,
                                               std::string_view expected_product,
                                               base::ByteSpan registry_public_key,
                                               base::ByteSpan context_digest) const;

  std::string LocalProduct() const { return local.Product(); }
  // This product's own claim text, as a peer's `VerifyRemote` takes it.
  std::string Envelope() const;
  // The plain acknowledgement line with this product's claim text.
  base::Bytes Acknowledgement() const;

  // The steps the operations above are made of.
  base::Result<cspproductrelease::Verified> verifySignedRemote(
      std::string_view claim_text, std::string_view expected_product) const;
  base::Result<cspproductrelease::Verified> verifyManufacturerEnvelope(
      base::ByteSpan envelope, std::string_view expected_product) const;
  base::Status verifyRelayRemote(std::string_view claim_text) const;
};

}  // namespace cspproductadmission

#endif  // COMPANION_E2EE_CSPPRODUCTADMISSION_ADMISSION_H_
