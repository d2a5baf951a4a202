/*
 * Decodes each seed from FixedContext() and runs its message's checks, with the route set judged
 * as post-join.
 */
#include "companion-e2ee/cspenroll/fuzz_inputs.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_upload.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspenroll::fuzzing {
namespace {

// The fuzzer starts from these; each must pass every check, so that mutations explore the
// paths behind them.
TEST(EnrollFuzzSeedsTest, EverySeedPassesItsChecks) {
  const Context& c = FixedContext();
  EnrollmentConsent consent;
  // Decoding is asserted, not just expected: after a failure the checks below would run on a
  // message that was never properly filled.
  ASSERT_TRUE(cspwire::UnmarshalExact(c.seeds[kConsent], consent));
  EXPECT_TRUE(consent.Validate(c.binding));
  EXPECT_TRUE(consent.ValidateRouteSetProfile(true));
  RegistrationRequest request;
  ASSERT_TRUE(cspwire::UnmarshalExact(c.seeds[kRequest], request));
  // Compared with the context's own consent, not the copy decoded above, so one bad seed does not
  // disturb the checks of the next.
  EXPECT_TRUE(request.Validate(c.consent));
  RegistrationResponse response;
  ASSERT_TRUE(cspwire::UnmarshalExact(c.seeds[kResponse], response));
  EXPECT_TRUE(response.Validate(c.request));
  EXPECT_TRUE(response.ValidateRouteSetProfile(c.consent, true));
  OpaqueBindingRecord record;
  ASSERT_TRUE(cspwire::UnmarshalExact(c.seeds[kBindingRecord], record));
  EXPECT_TRUE(record.Validate(c.consent));
  RegistrationUpload upload;
  ASSERT_TRUE(cspwire::UnmarshalExact(c.seeds[kUpload], upload));
  auto from_upload = upload.Validate(c.consent, c.request, c.response);
  ASSERT_TRUE(from_upload.has_value()) << from_upload.error().Message();
  // Covers the binding record's route set too, as the upload's check calls the record's own.
  EXPECT_TRUE(upload.ValidateRouteSetProfile(c.consent, *from_upload, true));
  auto receipt = VerifyAuthorizedReceipt(c.seeds[kReceipt], c.companion_public_key);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_TRUE(receipt->Body.ValidateRouteSetProfile(c.consent.RouteSetSHA256, true));
}

}  // namespace
}  // namespace cspenroll::fuzzing
