/*
 * Checks a service response at two levels: the body against the request it answers, and the signed
 * bytes that carry it. The body tests take a matching pair from SampleRequest and
 * SampleResponseBody, alter one side and compare the outcome with the expected error. The
 * signature test goes through a fixture that signs a body with a key made from a fixed seed and
 * verifies it against the same stored request.
 */
#include "companion-e2ee/cspregistryv2/service_response.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::kKeyID;
using testing::SampleRequest;
using testing::SampleResponseBody;

// One row of the table: `operation` picks the request to build, and `change` then edits the valid
// answer to it in place, so a row states only how it differs from the sample.
struct BodyCase {
  const char* name;
  std::string_view operation;
  std::function<void(ServiceResponseBody&)> change;
  bool valid;
};

TEST(ServiceResponseBody, ValidationRules) {
  auto set_time = [](ServiceResponseBody& b, uint64_t ms) {
    // Decodes and encodes again rather than building a new result, so the domain and nonce stay
    // right and only the time differs.
    TimeReferenceResult result;
    EXPECT_TRUE(cspwire::UnmarshalExact(b.Result, result));
    result.RegistryTimeMS = ms;
    b.Result = *cspwire::MarshalExact(result);
  };
  const BodyCase cases[] = {
      {"sample", kOpCommit, [](ServiceResponseBody&) {}, true},
      {"ok with an empty result", kOpCommit,
       [](ServiceResponseBody& b) { b.Result = cspwire::ByteString::Empty(); }, false},
      {"unavailable with a result", kOpCommit,
       [](ServiceResponseBody& b) { b.Status = std::string(kStatusUnavailable); }, false},
      {"unavailable without a result", kOpCommit,
       [](ServiceResponseBody& b) {
         b.Status = std::string(kStatusUnavailable);
         b.Result = cspwire::ByteString::Empty();
       },
       true},
      {"result of 6145 bytes", kOpCommit,
       [](ServiceResponseBody& b) { b.Result = Filled(6145, 1); }, false},
      {"expires 1 ms after the request", kOpCommit,
       [](ServiceResponseBody& b) {
         // Both ends move together, so the life stays 30000 ms and only the end, kNowMS + 30001,
         // falls outside the request's window.
         b.IssuedAtMS += 1;
         b.ExpiresAtMS += 1;
       },
       false},
      {"issued 1 ms before the request", kOpCommit,
       [](ServiceResponseBody& b) { b.IssuedAtMS -= 1; }, false},
      {"another request digest", kOpCommit,
       [](ServiceResponseBody& b) { b.RequestSHA256 = Filled(32, 9); }, false},
      {"another audience", kOpCommit, [](ServiceResponseBody& b) { b.Audience = "other"; }, false},
      {"time answer outside the request's fixed window", kOpTimeReference,
       [](ServiceResponseBody&) {}, true},
      {"time answer unavailable", kOpTimeReference,
       [](ServiceResponseBody& b) {
         // Status and result must change together: the rows above show that either one alone is
         // refused.
         b.Status = std::string(kStatusUnavailable);
         b.Result = cspwire::ByteString::Empty();
       },
       true},
      {"time answer 1 ms off its issue time", kOpTimeReference,
       [&](ServiceResponseBody& b) { set_time(b, b.IssuedAtMS + 1); }, false},
      {"time answer of time 0", kOpTimeReference,
       [&](ServiceResponseBody& b) {
         // The result and IssuedAtMS both become 0 and the life stays 30000 ms, so a mismatch
         // between the two times cannot be what refuses this row.
         set_time(b, 0);
         b.IssuedAtMS = 0;
         b.ExpiresAtMS = 30000;
       },
       false},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRequest request = SampleRequest(c.operation);
    // Built anew for each row, so no change leaks into the next one.
    ServiceResponseBody body = SampleResponseBody(request, kKeyID);
    c.change(body);
    auto st = body.Validate(request);
    EXPECT_EQ(st.has_value(), c.valid);
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrServiceResponseBody)) << st.error().Message();
    }
  }
}

TEST(ServiceResponseBody, EncoderIsRequiredAndItsErrorPassesThrough) {
  ServiceRequest request = SampleRequest(kOpLookup);
  ServiceResponseBody body = SampleResponseBody(request, kKeyID);
  auto none = validateWithRequest(body, request, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrResponseRequestEncoder));
  // The body was built before this change and still holds the digest of the old request. The
  // expected error is nevertheless the request's own, not a complaint about the body.
  request.RequestID = Filled(32, 0);
  auto bad = body.Validate(request);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrServiceRequestRejected));
}

// Holds one key pair and one request for both signing and verifying. The key ID is a fixed value
// not derived from the key, so a test can vary the named key and the signing key separately.
class VerifyResponse : public ::testing::Test {
 protected:
  VerifyResponse()
      : key_(*primitives::Ed25519KeyPairFromSeed(Filled(32, 0x42))),
        request_(SampleRequest(kOpLookup)) {}

  base::Bytes SignedBody(const ServiceResponseBody& body, base::Bytes* signature) {
    // The body is encoded once, and those same bytes are signed and returned. Nothing validates it
    // here, so a body that breaks a rule can still carry a good signature.
    base::Bytes bytes = *cspwire::MarshalExact(body);
    auto sig = primitives::Ed25519Sign(key_.secret_key,
                                       cspwire::LabeledInput(kServiceResponseDomain, bytes));
    *signature = base::ToBytes(*sig);
    return bytes;
  }
  base::Result<ServiceResponseBody> Verify(base::ByteSpan body, base::ByteSpan signature) {
    return verifyResponseWithRequest(body, signature, kKeyID, key_.public_key, EncodeRequest,
                                     request_);
  }

  primitives::Ed25519KeyPair key_;
  ServiceRequest request_;
};

TEST_F(VerifyResponse, AcceptsTheRightKeyAndRefusesEachFaultWithItsText) {
  base::Bytes signature;
  base::Bytes body = SignedBody(SampleResponseBody(request_, kKeyID), &signature);
  auto ok = Verify(body, signature);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Result, cspwire::ByteString(Filled(16, 0xB0)));

  // Signed by the right key but naming another key: refused before the signature is looked at.
  base::Bytes other_sig;
  base::Bytes other = SignedBody(SampleResponseBody(request_, Filled(32, 0x78)), &other_sig);
  auto named = Verify(other, other_sig);
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(base::Is(named.error(), ErrResponseBody));

  base::Bytes altered = signature;
  // A single flipped bit in the signature; the body stays the accepted one, so only the signature
  // check can fail.
  altered[10] ^= 1;
  auto forged = Verify(body, altered);
  ASSERT_FALSE(forged.has_value());
  EXPECT_TRUE(base::Is(forged.error(), ErrResponseSignature));

  // The signature belongs to another body, so getting ErrResponseEnvelope instead of
  // ErrResponseSignature shows that the size is judged first.
  auto large = Verify(Filled(6145, 0xA0), signature);
  ASSERT_FALSE(large.has_value());
  EXPECT_TRUE(base::Is(large.error(), ErrResponseEnvelope));
}

}  // namespace
}  // namespace cspregistryv2
