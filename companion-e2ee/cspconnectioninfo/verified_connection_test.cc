/*
 * Checks how a copy text becomes a VerifiedConnection and how its body is read back, using signed
 * deployments built in memory. The first group covers receipt: the context's starting state, the
 * continuous deadline, and which errors reach the caller unchanged or folded into one text. The
 * second covers reads, which must verify afresh, leave the freshness context untouched and hand
 * out independent bodies. Limits are tested on both sides, one millisecond or one nanosecond
 * apart.
 */
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"

#include <cstdint>
#include <limits>

#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspconnectioninfo/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo {
namespace {

using testing::kMsNs;

using trust::Deployment;
using trust::MakeDeployment;

constexpr int64_t kConnectionK0 = 5'000'000'000;  // an arbitrary continuous reading at receipt

// A deployment whose connection information is issued `issued_after_ms` after the deployment's
// time and lives `lifetime_ms`.
Deployment Issued(uint64_t issued_after_ms, uint64_t lifetime_ms) {
  // The edit shifts the issue time first and then derives the expiry from the shifted value, so
  // the lifetime is counted from the new issue time.
  return MakeDeployment({.edit_connection = [=](Body& b) {
    b.IssuedAtMS += issued_after_ms;
    b.ExpiresAtMS = b.IssuedAtMS + lifetime_ms;
  }});
}

TEST(VerifyCopyAtTest, CreatesTheContext) {
  Deployment d = MakeDeployment();
  auto c = VerifyCopyAt(d.copy_text, d.now_ms, kConnectionK0);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->EnvelopeBytes(), d.connection_bytes);
  ASSERT_NE(c->fresh(), nullptr);
  // At receipt the first and greatest seen values coincide on both clocks, since nothing has
  // advanced the context yet.
  FreshContext::State s = c->fresh()->state();
  EXPECT_EQ(
      base::Bytes(s.connectionInfoID.begin(), s.connectionInfoID.end()),
      base::Bytes(d.connection.ConnectionInfoID.begin(), d.connection.ConnectionInfoID.end()));
  EXPECT_EQ(s.firstReceivedWallMS, d.now_ms);
  EXPECT_EQ(s.greatestSeenWallMS, d.now_ms);
  EXPECT_EQ(s.expiresAtMS, d.connection.ExpiresAtMS);
  EXPECT_EQ(s.firstReceivedContinuous, kConnectionK0);
  EXPECT_EQ(s.greatestSeenContinuous, kConnectionK0);
  EXPECT_EQ(s.effectiveContinuousDeadline, kConnectionK0 + 300000 * kMsNs);
  // Every copy shares the one context; a second receipt makes a new one.
  VerifiedConnection copy = *c;
  EXPECT_EQ(copy.fresh(), c->fresh());
  // Identical arguments still give a different object. Identity of the context, not equality of
  // its contents, ties later checks to one receipt.
  EXPECT_NE(VerifyCopyAt(d.copy_text, d.now_ms, kConnectionK0)->fresh(), c->fresh());
}

// The window is what remains of the lifetime at receipt, never more than five minutes.
TEST(VerifyCopyAtTest, ContinuousDeadline) {
  struct Case {
    std::string name;
    uint64_t issued_after_ms;  // after the deployment's time, which is the default receipt
    uint64_t lifetime_ms;
    uint64_t received_after_ms;
    int64_t window_ms;
  } cases[] = {
      {"issued 100 s ahead, lives 300 s", 100000, 300000, 0, 300000},
      {"received 120 s before expiry", 0, 300000, 180000, 120000},
      {"issued 120 s ahead, lives 0 s", 120000, 0, 0, 120000},
      {"received at expiry", 0, 0, 0, 0},
  };
  // In the first case expiry lies 400 s after receipt, so the 300 s cap decides. In the second,
  // 300 - 180 leaves 120 s. The third has no lifetime at all, yet its expiry is still 120 s away,
  // and that remainder is what counts. The last leaves nothing, so the deadline equals the reading
  // at receipt and the copy is still accepted.
  for (const Case& c : cases) {
    Deployment d = Issued(c.issued_after_ms, c.lifetime_ms);
    auto v = VerifyCopyAt(d.copy_text, d.now_ms + c.received_after_ms, kConnectionK0);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->fresh()->state().effectiveContinuousDeadline, kConnectionK0 + c.window_ms * kMsNs)
        << c.name;
  }
}

// The user is shown why an invitation is refused at the verified time, so those errors are not
// folded into the intake text.
TEST(VerifyCopyAtTest, ReceiptTimeErrorsComeThroughUnchanged) {
  Deployment d = MakeDeployment();
  const Body& b = d.connection;
  // One millisecond before the 120 s allowance for early receipt, one millisecond after expiry,
  // and a value one above the largest int64_t.
  for (uint64_t receipt : {b.IssuedAtMS - 120001, b.ExpiresAtMS + 1, uint64_t{1} << 63}) {
    auto v = VerifyCopyAt(d.copy_text, receipt, kConnectionK0);
    ASSERT_FALSE(v) << receipt;
    base::Status direct = b.ValidateReceipt(receipt);
    ASSERT_FALSE(direct) << receipt;
    EXPECT_EQ(v.error().Message(), direct.error().Message()) << receipt;
    // Compares whether both errors are of the clock type, without demanding it for each receipt
    // time, as a refusal may be of another kind.
    EXPECT_EQ(base::As<ClockValidityError>(v.error()) != nullptr,
              base::As<ClockValidityError>(direct.error()) != nullptr)
        << receipt;
  }
  // The comparison above would also hold if neither error were a ClockValidityError, so the
  // expired case is pinned to that type here.
  EXPECT_NE(base::As<ClockValidityError>(
                VerifyCopyAt(d.copy_text, b.ExpiresAtMS + 1, kConnectionK0).error()),
            nullptr);
}

// The receipt time is valid in all of these cases, so the refusal comes from the text or from the
// continuous reading. The last case is one nanosecond too high: adding the 300000 ms window would
// land on max + 1.
TEST(VerifyCopyAtTest, IntakeFailuresShareOneText) {
  Deployment d = MakeDeployment();
  const std::string intake = "phone-free connection intake rejected";
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::string copy;
    int64_t continuous;
  } cases[] = {
      {"prefix", "TW-LINK-JOIN-1:", 0},
      {"alphabet", d.copy_text + "=", 0},
      {"signature", d.copy_text.substr(0, d.copy_text.size() - 2) + "AA", 0},
      {"negative reading", d.copy_text, -1},
      {"deadline past the clock's range", d.copy_text, max - 300000 * kMsNs + 1},
  };
  for (const Case& c : cases) {
    auto v = VerifyCopyAt(c.copy, d.now_ms, c.continuous);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message(), intake) << c.name;
    EXPECT_EQ(base::As<ClockValidityError>(v.error()), nullptr) << c.name;
  }
  // One nanosecond lower, the deadline is exactly the largest int64_t, which is still accepted.
  EXPECT_TRUE(VerifyCopyAt(d.copy_text, d.now_ms, max - 300000 * kMsNs));
}

TEST(VerifiedConnectionTest, BodyIsReadAfreshAtTheCallersTime) {
  Deployment d = MakeDeployment();
  auto c = VerifyCopyAt(d.copy_text, d.now_ms, kConnectionK0);
  ASSERT_TRUE(c);
  // The expiry millisecond itself still belongs to the window; the loop below starts one later.
  auto body = c->bodyAt(d.connection.ExpiresAtMS);
  ASSERT_TRUE(body) << body.error().Message();
  // Comparing exact encodings covers the encoded fields without listing them.
  EXPECT_EQ(*cspwire::MarshalExact(*body), *cspwire::MarshalExact(d.connection));

  // Outside the receipt window the clock error is not passed on.
  for (uint64_t at : {d.connection.ExpiresAtMS + 1, d.connection.IssuedAtMS - 120001}) {
    auto late = c->bodyAt(at);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "verified connection token rejected");
    EXPECT_EQ(base::As<ClockValidityError>(late.error()), nullptr);
    EXPECT_EQ(c->Body(at).error().Message(), "verified connection token rejected");
  }
  // The empty value fails with the same text as an expired one, so a caller can't tell the two
  // apart by message.
  EXPECT_EQ(VerifiedConnection().bodyAt(d.now_ms).error().Message(),
            "verified connection token rejected");
  // Reading the body consults no freshness: the context is left as it was.
  EXPECT_EQ(c->fresh()->state().greatestSeenWallMS, d.now_ms);
}

TEST(VerifiedConnectionTest, BodyIsTheCallersToChange) {
  Deployment d = MakeDeployment();
  auto c = VerifyCopyAt(d.copy_text, d.now_ms, kConnectionK0);
  ASSERT_TRUE(c);
  auto body = c->Body(d.now_ms);
  ASSERT_TRUE(body);
  // Flips one bit in a top-level field, a nested record, the manifest envelope and the node
  // statement. If any of these buffers were shared with the connection, the next read or the
  // stored envelope would differ.
  body->ConnectionInfoID.Mutable()[0] ^= 1;
  body->Companion.IdentityKey.Mutable()[0] ^= 1;
  body->ManifestEnvelope.Body.Mutable()[0] ^= 1;
  body->SecurityNodeStatement.Mutable()[0] ^= 1;
  EXPECT_EQ(*cspwire::MarshalExact(*c->Body(d.now_ms)), *cspwire::MarshalExact(d.connection));
  EXPECT_EQ(c->EnvelopeBytes(), d.connection_bytes);
}

}  // namespace
}  // namespace cspconnectioninfo
