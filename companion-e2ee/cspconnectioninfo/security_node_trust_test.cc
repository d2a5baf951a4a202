/*
 * Checks verification of a Registry-signed node statement, and what the verified value then
 * permits, against a synthetic deployment. MakeDeployment supplies a root, bundle, manifest and
 * statement that fit together; a test either alters one of them through an edit hook or hands the
 * verifier a changed argument. The Verify helpers fill in the arguments that a test leaves alone.
 * Outcome turns a result into text, because the tests tell a general trust failure, a rejected
 * endpoint and a missed time window apart by their messages.
 */
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"

#include <functional>
#include <string>

#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo {
namespace {

using cspregistrytrust::RegistryTrustBundle;
using cspregistrytrust::SecurityNodeStatementBody;
using trust::Deployment;
using trust::kDayMS;
using trust::MakeDeployment;
using trust::WallMS;

// The authority's limit unless a test passes its own. The deployment's statement must not expire
// later than this, or the default Verify would be refused.
constexpr uint64_t kMaxExpiry = trust::kDefaultNowMS + 7 * kDayMS;

// Statement, time and limit are parameters, so a test can vary them while the root, bundle,
// manifest digest, realm and channel stay those of the deployment.
base::Result<VerifiedSecurityNodeTrust> Verify(const Deployment& d, base::ByteSpan statement,
                                               uint64_t now_ms, uint64_t max_expiry = kMaxExpiry) {
  return verifySecurityNodeStatement(statement, d.profile.Roots[0], d.bundle, d.manifest_sha256,
                                     d.manifest.Realm, d.channel, max_expiry, WallMS(now_ms));
}

// The deployment's own statement at its own time: a refusal here comes from an edit made to the
// deployment.
base::Result<VerifiedSecurityNodeTrust> Verify(const Deployment& d) {
  return Verify(d, d.node_statement_bytes, d.now_ms);
}

// Reads the error only when there is one. A statement that wrongly passes shows up as "verified"
// in the failed comparison.
std::string Outcome(const base::Result<VerifiedSecurityNodeTrust>& r) {
  return r ? "verified" : r.error().Message();
}

TEST(SecurityNodeTrustTest, VerifiesAndHandsOutCopies) {
  Deployment d = MakeDeployment();
  auto node = Verify(d);
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_TRUE(node->sealed());
  EXPECT_EQ(node->NodeID(), "relay-1");
  EXPECT_EQ(node->NodeRevision(), 1u);
  EXPECT_EQ(node->StatementBytes(), d.node_statement_bytes);
  // The node keeps the limit that was handed to the verifier.
  EXPECT_EQ(node->authorityExpiresMS(), kMaxExpiry);
  FixedServiceEndpoint endpoint = node->Endpoint();
  EXPECT_EQ(endpoint.EndpointID, d.relay_endpoint.EndpointID);
  // Endpoint() returns by value. One bit is flipped in the copy's target bytes, and the next copy
  // must still match the deployment; shared storage would let the change show through.
  endpoint.AllowedTargets[0].NetworkBytes.Mutable()[0] ^= 1;
  EXPECT_EQ(node->Endpoint().AllowedTargets[0].NetworkBytes,
            d.relay_endpoint.AllowedTargets[0].NetworkBytes);
  EXPECT_TRUE(node->RequireCurrentAt(d.Now()));
}

// The statement's own window has no clock-skew tolerance; outside it the error is the typed
// Relay-proof error with its user text.
TEST(SecurityNodeTrustTest, StatementWindowBoundaries) {
  Deployment d = MakeDeployment();
  const SecurityNodeStatementBody& body = d.node_statement;
  // Both edges belong to the window: one from 1000 to 2000 would hold at 1000 and at 2000, and
  // fail at 999 and 2001.
  EXPECT_TRUE(Verify(d, d.node_statement_bytes, body.NotBeforeMS));
  EXPECT_TRUE(Verify(d, d.node_statement_bytes, body.ExpiresAtMS));

  auto early = Verify(d, d.node_statement_bytes, body.NotBeforeMS - 1);
  ASSERT_FALSE(early);
  // As() gives null for an error of another type, so the pointer is asserted before its flags are
  // read.
  const auto* not_yet = base::As<ClockValidityError>(early.error());
  ASSERT_NE(not_yet, nullptr);
  EXPECT_TRUE(not_yet->NotYetValid);
  EXPECT_FALSE(not_yet->ConnectionInfo);
  EXPECT_EQ(early.error().Message(),
            "Connection blocked: the authenticated Relay proof is not yet active at the verified "
            "connection time. Prepare a fresh connection using Registry time; the device clock "
            "does not need to be synchronized.");

  auto late = Verify(d, d.node_statement_bytes, body.ExpiresAtMS + 1);
  ASSERT_FALSE(late);
  const auto* expired = base::As<ClockValidityError>(late.error());
  ASSERT_NE(expired, nullptr);
  EXPECT_FALSE(expired->NotYetValid);
  EXPECT_FALSE(expired->ConnectionInfo);
  EXPECT_EQ(late.error().Message(),
            "Connection blocked: the signed Relay proof has expired. Prepare a fresh connection.");

  // The authority's latest expiry bounds the statement.
  EXPECT_TRUE(Verify(d, d.node_statement_bytes, d.now_ms, body.ExpiresAtMS));
  // A limit equal to the statement's expiry is enough, while one millisecond less refuses it. This
  // is a trust failure and not a clock error, as the statement is still inside its own window at
  // this time.
  EXPECT_EQ(Outcome(Verify(d, d.node_statement_bytes, d.now_ms, body.ExpiresAtMS - 1)),
            "Security node trust rejected");

  // Once verified, leaving the window is no longer a clock error.
  auto node = Verify(d);
  ASSERT_TRUE(node);
  // The later check treats the expiry millisecond as inclusive too.
  EXPECT_TRUE(node->RequireCurrentAt(WallMS(body.ExpiresAtMS)));
  auto after = node->RequireCurrentAt(WallMS(body.ExpiresAtMS + 1));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "Security node authority unavailable");
  EXPECT_EQ(base::As<ClockValidityError>(after.error()), nullptr);
}

// The signing key is the bundle's preferred key, and only when its own validity covers the
// statement's whole window.
TEST(SecurityNodeTrustTest, SignerMustBeThePreferredKeyCoveringTheWindow) {
  const Deployment plain = MakeDeployment();
  const uint64_t nb = plain.node_statement.NotBeforeMS;
  const uint64_t exp = plain.node_statement.ExpiresAtMS;
  // Builds a deployment whose first bundle key has the given validity, while the statement's
  // window stays nb to exp.
  auto with_key_window = [&](uint64_t key_nb, uint64_t key_na) {
    return MakeDeployment({.edit_bundle = [=](RegistryTrustBundle& b) {
      b.Keys[0].NotBeforeMS = key_nb;
      b.Keys[0].NotAfterMS = key_na;
    }});
  };
  // Equal windows are enough. Taking one millisecond off either end leaves part of the statement's
  // window uncovered, and that is refused.
  EXPECT_TRUE(Verify(with_key_window(nb, exp)));
  EXPECT_EQ(Outcome(Verify(with_key_window(nb, exp - 1))), "Security node trust rejected");
  EXPECT_EQ(Outcome(Verify(with_key_window(nb + 1, exp))), "Security node trust rejected");

  // Two valid keys; the statement names and is signed by the one that is not preferred.
  auto two_keys = [](RegistryTrustBundle& b) {
    // The second key copies the first one's validity, so its window cannot be what causes the
    // refusal below.
    b.Keys.push_back(trust::MakeBundleKey(trust::KeyFor(1, trust::kNextRegistryKey), b.Audience,
                                          b.Keys[0].NotBeforeMS, b.Keys[0].NotAfterMS));
  };
  // The ID is derived from the audience and the public key of the same key that two_keys adds, so
  // the statement names a key the bundle does hold.
  const std::string next_id = [&] {
    auto id = cspregistrytrust::RegistrySigningKeyID(
        plain.bundle.Audience, trust::KeyFor(1, trust::kNextRegistryKey).public_key);
    return std::string(id->begin(), id->end());
  }();
  Deployment not_preferred = MakeDeployment(
      {.edit_bundle = two_keys, .edit_node_statement = [&](SecurityNodeStatementBody& s) {
         s.RegistryKeyID = cspwire::ByteString(base::AsBytes(next_id));
       }});
  EXPECT_EQ(Outcome(Verify(not_preferred)), "Security node trust rejected");
  // With the same bundle the preferred key's statement verifies.
  EXPECT_TRUE(Verify(MakeDeployment({.edit_bundle = two_keys})));
}

// Each case swaps one argument of a verification that otherwise succeeds. The same general text
// must come back for all of them.
TEST(SecurityNodeTrustTest, BindingToTheVerifiedTrust) {
  Deployment d = MakeDeployment();
  auto root = d.profile.Roots[0];
  // The call is deferred so that the cases can sit in one table and a failing one is reported by
  // name.
  struct Case {
    const char* name;
    std::function<base::Result<VerifiedSecurityNodeTrust>()> run;
  };
  auto verify_with = [&](const ArtifactRootEntry& r, const RegistryTrustBundle& b,
                         base::ByteSpan digest, const cspidentity::Realm& realm,
                         std::string_view channel) {
    return verifySecurityNodeStatement(d.node_statement_bytes, r, b, digest, realm, channel,
                                       kMaxExpiry, d.Now());
  };
  // Keeps the real root's validity window, so time cannot explain the refusal.
  ArtifactRootEntry other_root = trust::MakeRoot(trust::KeyFor(1, trust::kRootKey), "tw-other", 1,
                                                 root.NotBeforeMS, root.NotAfterMS);
  ArtifactRootEntry expired_root = root;
  // Ended one millisecond before the verification time, which is already too late: the root's end
  // gets no skew tolerance here.
  expired_root.NotAfterMS = d.now_ms - 1;
  std::array<uint8_t, 32> other_digest = d.manifest_sha256;
  // A single flipped bit is enough to make it the digest of another manifest.
  other_digest[0] ^= 1;
  base::Bytes big(kMaxNodeStatementSize + 1, 0);
  const Case cases[] = {
      {"other root audience",
       [&] {
         return verify_with(other_root, d.bundle, d.manifest_sha256, d.manifest.Realm, "test");
       }},
      {"expired root",
       [&] {
         return verify_with(expired_root, d.bundle, d.manifest_sha256, d.manifest.Realm, "test");
       }},
      {"other manifest",
       [&] { return verify_with(root, d.bundle, other_digest, d.manifest.Realm, "test"); }},
      {"other realm",
       [&] {
         return verify_with(root, d.bundle, d.manifest_sha256, cspidentity::Realm("tw-x"), "test");
       }},
      {"other channel",
       [&] {
         return verify_with(root, d.bundle, d.manifest_sha256, d.manifest.Realm, "production");
       }},
      {"empty statement", [&] { return Verify(d, {}, d.now_ms); }},
      {"oversized statement", [&] { return Verify(d, big, d.now_ms); }},
      {"unusable now",
       [&] {
         // A default WallTime must give the general trust failure, not a clock error with its
         // advice to the user.
         return verifySecurityNodeStatement(d.node_statement_bytes, root, d.bundle,
                                            d.manifest_sha256, d.manifest.Realm, "test", kMaxExpiry,
                                            continuous::WallTime());
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.run()), "Security node trust rejected") << c.name;

  // Flips one bit and keeps the length, so the size limits play no part in the refusal.
  base::Bytes tampered = d.node_statement_bytes;
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_EQ(Outcome(Verify(d, tampered, d.now_ms)), "Security node trust rejected");
}

// The endpoint has to match the node's key digest and offer the relay service. A mismatch has an
// error of its own, distinct from the general trust failure.
TEST(SecurityNodeTrustTest, EndpointMustBeTheNodesRelayEndpoint) {
  Deployment other_key = MakeDeployment({.edit_node_statement = [](SecurityNodeStatementBody& s) {
    // Only the digest in the statement changes; the endpoint stays as built, and the two no longer
    // agree.
    s.NodeKeySHA256.Mutable()[0] ^= 1;
  }});
  EXPECT_EQ(Outcome(Verify(other_key)), "Security node endpoint rejected");
  Deployment registry_service = MakeDeployment({.edit_relay_endpoint = [](FixedServiceEndpoint& e) {
    e.Service = std::string(kServicePublicIdentity);
  }});
  EXPECT_EQ(Outcome(Verify(registry_service)), "Security node endpoint rejected");

  Deployment d = MakeDeployment();
  // The lookup checks the time itself: the same body yields its endpoint now and fails one
  // millisecond after its expiry.
  EXPECT_TRUE(securityNodeEndpointAt(d.now_ms, d.node_statement));
  EXPECT_FALSE(securityNodeEndpointAt(d.node_statement.ExpiresAtMS + 1, d.node_statement));
}

TEST(SecurityNodeTrustTest, SigningBytesAreWhatTheVerifierChecks) {
  Deployment d = MakeDeployment();
  auto signing = SecurityNodeStatementSigningBytes(d.node_statement);
  ASSERT_TRUE(signing);
  // The label and its zero byte take up 42 bytes ahead of the body, so a 100-byte body would give
  // 142 bytes of input.
  EXPECT_EQ(signing->signature_input.size(), 42 + signing->body.size());
  SecurityNodeStatementEnvelope envelope;
  ASSERT_TRUE(cspwire::UnmarshalExact(d.node_statement_bytes, envelope));
  // Encoding the body again must reproduce the bytes that travelled, since the signature covers
  // those exact bytes.
  EXPECT_EQ(signing->body, base::Bytes(envelope.Body.begin(), envelope.Body.end()));

  SecurityNodeStatementBody invalid = d.node_statement;
  // The signing side validates the body as well: an ID with a leading hyphen is stopped before
  // there is anything to sign.
  invalid.NodeID = "-relay";
  auto refused = SecurityNodeStatementSigningBytes(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Security node statement signing rejected");
}

TEST(SecurityNodeTrustTest, EmptyAndSerialisation) {
  VerifiedSecurityNodeTrust empty;
  // The time is a usable one, so the refusal is due to the empty value alone.
  EXPECT_EQ(empty.RequireCurrentAt(WallMS(trust::kDefaultNowMS)).error().Message(),
            "Security node authority unavailable");
  EXPECT_TRUE(empty.StatementBytes().empty());

  Deployment d = MakeDeployment();
  auto node = Verify(d);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->MarshalCBOR().error().Message(),
            "verified Security node trust is not serializable");
  // Starts from a verified copy to show that a failed read also clears what was there. Even
  // genuine statement bytes must not leave it sealed.
  VerifiedSecurityNodeTrust target = *node;
  EXPECT_EQ(target.UnmarshalCBOR(d.node_statement_bytes).error().Message(),
            "verified Security node trust is not deserializable");
  EXPECT_FALSE(target.sealed());
  EXPECT_TRUE(target.StatementBytes().empty());
}

}  // namespace
}  // namespace cspconnectioninfo
