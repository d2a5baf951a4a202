#ifndef COMPANION_E2EE_CSPPRODUCTADMISSION_REJECTION_H_
#define COMPANION_E2EE_CSPPRODUCTADMISSION_REJECTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cspproductadmission {

// A peer's fault: its claim or its admission proof does not hold.
inline constexpr std::string_view kRemoteProductReleaseInvalid = "REMOTE_PRODUCT_RELEASE_INVALID";
inline constexpr std::string_view kRelayAdmissionProofInvalid = "RELAY_ADMISSION_PROOF_INVALID";
// An incompatibility: both claims hold, but one product does not accept the other.
inline constexpr std::string_view kPartnerReleaseTooOld = "PARTNER_RELEASE_TOO_OLD";
inline constexpr std::string_view kPartnerProductNotSupported = "PARTNER_PRODUCT_NOT_SUPPORTED";

// Why a product refused a peer, with a code that stays stable for the peer to act on. Carried as
// the detail of the error that every refusal returns, so callers find it with
// `base::As<Rejection>`.
class Rejection : public base::ErrorDetail {
 public:
  std::string Code;
  std::string RejectingProduct;
  std::string RejectedProduct;
  uint64_t MinimumRelease = 0;
  uint64_t ActualRelease = 0;

  // A refusal of `rejected` by `rejecting` with a code that carries no releases.
  static Rejection Of(std::string_view code, std::string_view rejecting, std::string_view rejected);

  std::string Error() const;
  // An error value with this detail and its text.
  base::Error ToError() const;
};

// The text of a rejection, or of its absence (a null pointer, as `base::As` gives it).
std::string RejectionText(const Rejection* rejection);

// The rejection for a failed partner check: its codes for a `PartnerError`, and
// "REMOTE_PRODUCT_RELEASE_INVALID" without products for any other error.
Rejection rejectionFromPartner(const base::Error& error);

}  // namespace cspproductadmission

#endif  // COMPANION_E2EE_CSPPRODUCTADMISSION_REJECTION_H_
