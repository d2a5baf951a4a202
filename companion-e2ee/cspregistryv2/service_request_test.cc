/*
 * Pins the request rules at their edges: validation, the receipt window, exact parsing and the
 * digest. The tests start from a sample request that is valid for its operation and then alter as
 * little as possible, so that the rule under test is the one that decides. Where the stage of a
 * refusal matters, it is matched by error identity and not by message text.
 */
#include "companion-e2ee/cspregistryv2/service_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::kNowMS;
using testing::SampleRequest;

// One change to a fresh sample request, and the error it must lead to.
struct RequestCase {
  const char* name;
  std::string_view operation;
  std::function<void(ServiceRequest&)> change;
  const base::Error* want;  // null: valid
};

// Limits appear as pairs, one value on the bound and one just past it: a lifetime of 30000 ms
// passes and 30001 fails, a payload of 12288 bytes passes and 12289 fails.
TEST(ServiceRequest, ValidationRules) {
  const RequestCase cases[] = {
      {"lifetime 30000 ms", kOpLookup, [](ServiceRequest& r) { r.ExpiresAtMS = kNowMS + 30000; },
       nullptr},
      {"lifetime 30001 ms", kOpLookup, [](ServiceRequest& r) { r.ExpiresAtMS = kNowMS + 30001; },
       &ErrServiceRequestRejected},
      {"lifetime 0", kOpLookup, [](ServiceRequest& r) { r.ExpiresAtMS = r.IssuedAtMS; },
       &ErrServiceRequestRejected},
      {"payload 12288 bytes", kOpLookup, [](ServiceRequest& r) { r.Payload = Filled(12288, 1); },
       nullptr},
      {"payload 12289 bytes", kOpLookup, [](ServiceRequest& r) { r.Payload = Filled(12289, 1); },
       &ErrServiceRequestRejected},
      {"empty payload", kOpLookup,
       [](ServiceRequest& r) { r.Payload = cspwire::ByteString::Empty(); },
       &ErrServiceRequestRejected},
      {"zero request ID", kOpLookup, [](ServiceRequest& r) { r.RequestID = Filled(32, 0); },
       &ErrServiceRequestRejected},
      {"31-byte request ID", kOpLookup, [](ServiceRequest& r) { r.RequestID = Filled(31, 7); },
       &ErrServiceRequestRejected},
      {"operation in another case", kOpLookup, [](ServiceRequest& r) { r.Operation = "Lookup"; },
       &ErrServiceRequestRejected},
      {"audience with a leading blank", kOpLookup, [](ServiceRequest& r) { r.Audience = " x"; },
       &ErrServiceRequestRejected},
      {"issued beyond 2^63-1", kOpLookup,
       [](ServiceRequest& r) {
         // The lifetime is 1 ms, so its length cannot be the reason for refusal. The expiry is
         // 2^63, which still fits in 64 unsigned bits and does not wrap to a small number.
         r.IssuedAtMS = continuous::kMaxUnixMS;
         r.ExpiresAtMS = continuous::kMaxUnixMS + 1;
       },
       &ErrServiceRequestRejected},
      {"owner fields on commit", kOpCommit,
       [](ServiceRequest& r) {
         r.OwnerBinding = Filled(100, 1);
         r.OwnerSignature = Filled(64, 2);
       },
       &ErrChallengeOwnershipShape},
      {"owner binding of 1025 bytes", kOpChallenge,
       [](ServiceRequest& r) {
         r.OwnerBinding = Filled(1025, 1);
         r.OwnerSignature = Filled(64, 2);
       },
       &ErrChallengeOwnershipShape},
      {"owner signature of 63 bytes", kOpChallenge,
       [](ServiceRequest& r) {
         r.OwnerBinding = Filled(100, 1);
         r.OwnerSignature = Filled(63, 2);
       },
       &ErrChallengeOwnershipShape},
      {"owner signature alone", kOpChallenge,
       [](ServiceRequest& r) { r.OwnerSignature = Filled(64, 2); }, &ErrChallengeOwnershipShape},
      {"challenge with full owner fields", kOpChallenge,
       [](ServiceRequest& r) {
         // The largest binding passes although its bytes are filler: Validate checks its size, and
         // decoding it is left to challengeOwner.
         r.OwnerBinding = Filled(1024, 1);
         r.OwnerSignature = Filled(64, 2);
       },
       nullptr},
      {"challenge without owner fields", kOpChallenge, [](ServiceRequest&) {}, nullptr},
      {"time query", kOpTimeReference, [](ServiceRequest&) {}, nullptr},
      {"time query with other times", kOpTimeReference,
       [](ServiceRequest& r) {
         // The window from 2 to 30002 is still 30000 ms long, so the general window rule lets it
         // through and the time query rule has to refuse it.
         r.IssuedAtMS = 2;
         r.ExpiresAtMS = 30002;
       },
       &ErrTimeRequestRejected},
      {"time query whose nonce is not the request ID", kOpTimeReference,
       [](ServiceRequest& r) { r.RequestID = Filled(32, 0x12); }, &ErrTimeRequestRejected},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRequest r = SampleRequest(c.operation);
    c.change(r);
    auto st = r.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().Message();
    }
  }
}

// Early receipts meet the skew bound and late ones the expiry: 120000 ms before issue passes and
// 120001 fails, while 30000 ms after issue passes and 30001 fails.
TEST(ServiceRequest, ReceiptWindow) {
  ServiceRequest r = SampleRequest(kOpLookup);
  struct {
    int64_t offset_ms;
    bool accepted;
  } cases[] = {{-120000, true}, {120000, false}, {30000, true}, {-120001, false},
               {30001, false},  {0, true},       {-1, true}};
  // A receipt 120 s after issue lies past the expiry of every request (30 s at most), so
  // there the expiry refuses it before the skew bound could.
  for (auto c : cases) {
    SCOPED_TRACE(c.offset_ms);
    auto st = r.ValidateReceipt(kNowMS + c.offset_ms);
    EXPECT_EQ(st.has_value(), c.accepted);
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrServiceRequestReceipt));
    }
  }
  // A time query is dated 1 ms, so the receipt window is what refuses a real clock.
  ServiceRequest time = SampleRequest(kOpTimeReference);
  EXPECT_TRUE(time.ValidateReceipt(30001).has_value());
  EXPECT_FALSE(time.ValidateReceipt(kNowMS).has_value());
}

TEST(ServiceRequest, ParseRoundTripAndFraming) {
  ServiceRequest r = SampleRequest(kOpChallenge);
  r.OwnerBinding = Filled(10, 1);
  r.OwnerSignature = Filled(64, 2);
  auto bytes = EncodeRequest(r);
  ASSERT_TRUE(bytes.has_value());
  auto parsed = ParseRequest(*bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(*cspwire::MarshalExact(*parsed), *bytes);

  for (size_t size : {size_t{0}, size_t{16385}}) {
    auto st = ParseRequest(Filled(size, 0xA0));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrRequestFramingLength));
  }
}

TEST(ServiceRequest, ParseRefusesInexactBytes) {
  base::Bytes exact = *EncodeRequest(SampleRequest(kOpLookup));
  // Version 2 written as a one-byte-argument integer (0x18 0x02) is not its shortest form.
  base::Bytes non_minimal = exact;
  size_t at = 0;
  for (size_t i = 0; i + 1 < non_minimal.size(); ++i) {
    // The match is at the key and the value sits one further on, so a found position is at least 1
    // and 0 can mean that nothing was found.
    if (non_minimal[i] == 0x02 && non_minimal[i + 1] == 0x02) {  // key 2, value 2
      at = i + 1;
      break;
    }
  }
  ASSERT_NE(at, 0u);
  // The value byte becomes the 0x18 prefix and the 2 moves behind it, so 02 02 turns into 02 18
  // 02.
  non_minimal[at] = 0x18;
  non_minimal.insert(non_minimal.begin() + at + 1, 0x02);
  // A key the record does not declare, appended as an eleventh pair.
  base::Bytes unknown = exact;
  unknown[0] = 0xAA;  // a map of 10 pairs instead of 8
  // Keys 11 and 12, each with the value 0, supply the two pairs the new header announces. The map
  // is thus complete, and the undeclared keys are what remains to refuse.
  unknown.insert(unknown.end(), {0x0B, 0x00, 0x0C, 0x00});
  for (const base::Bytes& bad : {non_minimal, unknown}) {
    auto st = ParseRequest(bad);
    ASSERT_FALSE(st.has_value());
    // Neither error may appear, because the decoder has to stop these bytes before field
    // validation runs.
    EXPECT_FALSE(base::Is(st.error(), ErrServiceRequestRejected)) << st.error().Message();
    EXPECT_FALSE(base::Is(st.error(), ErrRequestFramingLength)) << st.error().Message();
  }
}

TEST(ServiceRequest, DigestIsOverTheExactEncoding) {
  ServiceRequest r = SampleRequest(kOpLookup);
  auto digest = RequestDigest(r);
  ASSERT_TRUE(digest.has_value());
  r.RequestID = Filled(32, 0x13);
  EXPECT_NE(*RequestDigest(r), *digest);
  // An all-zero ID fails validation, and the digest is taken from the validated encoding, so there
  // is none.
  r.RequestID = Filled(32, 0);
  EXPECT_FALSE(RequestDigest(r).has_value());
}

}  // namespace
}  // namespace cspregistryv2
