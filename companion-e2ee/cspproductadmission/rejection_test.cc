/*
 * Checks the text of a rejection for each code, and that the detail survives being wrapped in
 * another error. The second test runs the opposite direction, from a partner check's error to a
 * rejection.
 */
#include "companion-e2ee/cspproductadmission/rejection.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspproductrelease/partner_error.h"

namespace cspproductadmission {
namespace {

TEST(RejectionTest, TextsByCode) {
  // Both releases are set for every code, which shows that just the too-old sentence prints them.
  auto with_releases = [](std::string_view code) {
    Rejection r = Rejection::Of(code, "tw-link", "tw-companion");
    r.MinimumRelease = 7;
    r.ActualRelease = 6;
    return r;
  };
  struct Case {
    Rejection rejection;
    const char* want;
  } cases[] = {
      {with_releases("PARTNER_RELEASE_TOO_OLD"),
       "tw-link requires tw-companion release 7 or newer; received 6"},
      {with_releases("PARTNER_PRODUCT_NOT_SUPPORTED"),
       "tw-link does not support partner tw-companion"},
      {with_releases("RELAY_ADMISSION_PROOF_INVALID"), "Relay product admission proof rejected"},
      {with_releases("REMOTE_PRODUCT_RELEASE_INVALID"),
       "tw-companion product release could not be authenticated"},
      {with_releases("SOMETHING_ELSE"), "tw-companion product release could not be authenticated"},
  };
  // The unknown code "SOMETHING_ELSE" falls through to the authentication sentence, as the
  // invalid-release code does.
  for (const Case& c : cases) {
    EXPECT_EQ(c.rejection.Error(), c.want) << c.rejection.Code;
    base::Error err = c.rejection.ToError();
    EXPECT_EQ(err.Message(), c.want);
    // The added "dial: " changes the outer message, yet the lookup must still reach the detail
    // underneath, with its own text unchanged.
    const Rejection* carried = base::As<Rejection>(base::Wrap("dial: %w", err));
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->Code, c.rejection.Code);
    EXPECT_EQ(RejectionText(carried), c.want);
  }
  EXPECT_EQ(RejectionText(nullptr), "product admission rejected");
}

TEST(RejectionTest, FromPartnerError) {
  cspproductrelease::PartnerError old;
  old.LocalProduct = "tw-companion";
  old.RemoteProduct = "tw-link";
  old.Minimum = 4;
  old.Actual = 2;
  // Wrapped first, so the conversion has to look through the outer error to find the partner
  // detail.
  Rejection r = rejectionFromPartner(base::Wrap("check: %w", old.ToError()));
  EXPECT_EQ(r.Code, "PARTNER_RELEASE_TOO_OLD");
  EXPECT_EQ(r.RejectingProduct, "tw-companion");
  EXPECT_EQ(r.RejectedProduct, "tw-link");
  EXPECT_EQ(r.MinimumRelease, 4u);
  EXPECT_EQ(r.ActualRelease, 2u);

  // Same products and releases as before: the flag alone switches the code.
  cspproductrelease::PartnerError missing = old;
  missing.Missing = true;
  EXPECT_EQ(rejectionFromPartner(missing.ToError()).Code, "PARTNER_PRODUCT_NOT_SUPPORTED");

  // A plain error carries no partner detail, so it ends as an invalid release with empty products
  // and releases of 0.
  Rejection plain = rejectionFromPartner(base::Error("product partner release unavailable"));
  EXPECT_EQ(plain.Code, "REMOTE_PRODUCT_RELEASE_INVALID");
  EXPECT_EQ(plain.RejectingProduct, "");
  EXPECT_EQ(plain.RejectedProduct, "");
  EXPECT_EQ(plain.MinimumRelease, 0u);
}

}  // namespace
}  // namespace cspproductadmission
