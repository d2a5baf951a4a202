/*
 * Builds product refusals and renders them as text or as error values. A failed partner check
 * enters through `rejectionFromPartner`, which copies its products and releases into a
 * `Rejection`. `Error` later goes the other way, filling a `PartnerError` again for the two
 * partner codes so that both types share one wording. `ToError` carries the whole object as the
 * error's detail.
 */
#include "companion-e2ee/cspproductadmission/rejection.h"

#include <memory>

#include "companion-e2ee/cspproductrelease/partner_error.h"

namespace cspproductadmission {

Rejection Rejection::Of(std::string_view code, std::string_view rejecting,
                        std::string_view rejected) {
  Rejection rejection;
  rejection.Code = std::string(code);
  rejection.RejectingProduct = std::string(rejecting);
  rejection.RejectedProduct = std::string(rejected);
  return rejection;
}

std::string Rejection::Error() const {
  // Release numbers reach the text on this path alone; the sentences below ignore them.
  if (Code == kPartnerReleaseTooOld || Code == kPartnerProductNotSupported) {
    // The same sentences as the partner check that gave rise to them.
    cspproductrelease::PartnerError partner;
    partner.LocalProduct = RejectingProduct;
    partner.RemoteProduct = RejectedProduct;
    partner.Minimum = MinimumRelease;
    partner.Actual = ActualRelease;
    partner.Missing = Code == kPartnerProductNotSupported;
    return partner.Error();
  }
  if (Code == kRelayAdmissionProofInvalid) return "Relay product admission proof rejected";
  // Also the fallback for a code that matches none of the above, so an unknown code still gives a
  // usable sentence.
  return RejectedProduct + " product release could not be authenticated";
}

base::Error Rejection::ToError() const {
  // The detail is a copy and the text is rendered now, so changing this object later does not
  // alter the error.
  return base::Error(Error(), std::make_shared<const Rejection>(*this));
}

std::string RejectionText(const Rejection* rejection) {
  if (rejection == nullptr) return "product admission rejected";
  return rejection->Error();
}

Rejection rejectionFromPartner(const base::Error& error) {
  const auto* partner = base::As<cspproductrelease::PartnerError>(error);
  // Without a `PartnerError` there are no product names to copy, so both stay empty and the
  // releases stay 0.
  if (partner == nullptr) return Rejection::Of(kRemoteProductReleaseInvalid, "", "");
  Rejection rejection =
      Rejection::Of(partner->Missing ? kPartnerProductNotSupported : kPartnerReleaseTooOld,
                    partner->LocalProduct, partner->RemoteProduct);
  rejection.MinimumRelease = partner->Minimum;
  rejection.ActualRelease = partner->Actual;
  return rejection;
}

}  // namespace cspproductadmission
