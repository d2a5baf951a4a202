/*
 * Probes the manifest rules at their exact limits, together with the signature check and the
 * independence of a clone. Manifest() and Endpoint() build records that pass on the production
 * channel; a test then spoils one property and checks the refusal, often by its error. Signatures
 * are made from a fixed seed, so no outside key material is needed.
 */
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"

#include <string>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspconnectioninfo/test_support.h"
#include "companion-e2ee/cspwire/label.h"
#include "gtest/gtest.h"

namespace cspconnectioninfo {
namespace {

using testing::kNow;

// The policy decides host and target together: a loopback literal with a loopback range, or a DNS
// name with a public range.
FixedServiceEndpoint Endpoint(uint64_t port, std::string_view policy = kPolicyPublicGlobal) {
  FixedServiceEndpoint e;
  e.Domain = std::string(kFixedServiceEndpointDomain);
  e.Service = std::string(kServicePublicIdentity);
  e.NetworkPolicy = std::string(policy);
  if (policy == kPolicyTestLoopback) {
    e.HostKind = std::string(kHostKindIPLiteral);
    e.Host = "127.0.0.1";
    e.AllowedTargets = {IPPrefixOf(*Prefix::Parse("127.0.0.0/8"))};
  } else {
    e.HostKind = std::string(kHostKindDNS);
    e.Host = "registry.example.net";
    e.AllowedTargets = {IPPrefixOf(*Prefix::Parse("2a00:1450::/32"))};
  }
  e.Port = port;
  // Computed from the record, so it comes after the other fields are set. A test that changes a
  // field and still wants a matching ID has to compute it again.
  e.EndpointID = cspwire::ByteString(*EndpointID(e));
  return e;
}

// Valid at kNow on either channel, with one second left on each side and a lifetime of 2000 ms,
// far below both limits.
ServiceRoutingManifestBody Manifest() {
  ServiceRoutingManifestBody m;
  m.Domain = std::string(kServiceRoutingManifestDomain);
  m.Version = 1;
  m.Audience = "tw-registry-test";
  m.Realm = cspidentity::Realm("tw-test");
  m.RootEpoch = 1;
  m.RootKeyID = cspwire::ByteString(base::Bytes(32, 0x42));
  m.ManifestRevision = 7;
  m.IssuedAtMS = kNow - 1000;
  m.NotBeforeMS = kNow - 1000;
  m.ExpiresAtMS = kNow + 1000;
  m.RegistryEndpoints = {Endpoint(443)};
  return m;
}

base::Status Validate(const ServiceRoutingManifestBody& m, std::string_view channel,
                      uint64_t t = kNow) {
  return m.validate(channel, t);
}

TEST(SignedUpdateWindowTest, LifetimeByChannel) {
  ServiceRoutingManifestBody m = Manifest();
  // Exactly the longest production lifetime passes. One more millisecond fails there but is still
  // fine on the test channel, which has its own larger limit.
  m.ExpiresAtMS = m.IssuedAtMS + kMaxSignedUpdateLifetimeMS;
  EXPECT_TRUE(Validate(m, "production"));
  m.ExpiresAtMS += 1;
  EXPECT_TRUE(base::Is(Validate(m, "production").error(), ErrServiceRoutingManifest));
  EXPECT_TRUE(Validate(m, "test"));
  m.ExpiresAtMS = m.IssuedAtMS + kMaxTestSignedUpdateLifetimeMS + 1;
  EXPECT_FALSE(Validate(m, "test"));
  // The bound runs from issue, not from the start of validity.
  m = Manifest();
  m.IssuedAtMS = kNow - 2000;
  m.NotBeforeMS = kNow - 1000;
  // Measured from NotBeforeMS this span is 999 ms under the limit and would pass; measured from
  // issue it is 1 ms over.
  m.ExpiresAtMS = m.IssuedAtMS + kMaxSignedUpdateLifetimeMS + 1;
  EXPECT_FALSE(Validate(m, "production"));
}

TEST(SignedUpdateWindowTest, ClockSkewAtBothEnds) {
  ServiceRoutingManifestBody m = Manifest();
  // The 120000 ms of skew is inclusive at both ends, and one millisecond beyond it is refused.
  EXPECT_TRUE(Validate(m, "production", m.NotBeforeMS - 120000));
  EXPECT_FALSE(Validate(m, "production", m.NotBeforeMS - 120001));
  EXPECT_TRUE(Validate(m, "production", m.ExpiresAtMS + 120000));
  EXPECT_FALSE(Validate(m, "production", m.ExpiresAtMS + 120001));
  EXPECT_FALSE(Validate(m, "production", uint64_t{1} << 63));

  // Issue falls one millisecond after the start of validity. The time is still kNow, inside the
  // window, so the order alone is at fault.
  m.IssuedAtMS = m.NotBeforeMS + 1;
  EXPECT_FALSE(Validate(m, "production"));
  m = Manifest();
  // The start lies one millisecond after the end. The time used is within the skew of both, so
  // only the order check can refuse it.
  m.NotBeforeMS = m.ExpiresAtMS + 1;
  EXPECT_FALSE(Validate(m, "production", m.ExpiresAtMS));
}

TEST(ServiceRoutingManifestTest, Endpoints) {
  ServiceRoutingManifestBody m = Manifest();
  m.RegistryEndpoints = cspwire::List<FixedServiceEndpoint>::Empty();
  EXPECT_TRUE(base::Is(Validate(m, "production").error(), ErrServiceRoutingManifest));
  // Different ports give different endpoint IDs, so four entries reach the maximum without being
  // taken for duplicates. A fifth breaks the count, which is reported as a manifest error and not
  // an endpoint error.
  for (uint64_t port = 1; port <= 4; ++port) m.RegistryEndpoints.push_back(Endpoint(port));
  EXPECT_TRUE(Validate(m, "production"));
  m.RegistryEndpoints.push_back(Endpoint(5));
  EXPECT_TRUE(base::Is(Validate(m, "production").error(), ErrServiceRoutingManifest));

  m = Manifest();
  // The same inputs give the same ID, which makes this entry a duplicate.
  m.RegistryEndpoints.push_back(Endpoint(443));
  auto st = Validate(m, "production");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "duplicate service endpoint id");
  // The second entry is judged on its own before it is compared.
  m.RegistryEndpoints[1].Host = "Registry.example.net";
  st = Validate(m, "production");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service routing endpoint rejected");

  m = Manifest();
  m.RegistryEndpoints[0].Service = std::string(kServiceRelayFrame);
  // The ID is brought into line with the new service, leaving the service itself as the reason for
  // the refusal.
  m.RegistryEndpoints[0].EndpointID = cspwire::ByteString(*EndpointID(m.RegistryEndpoints[0]));
  EXPECT_TRUE(base::Is(Validate(m, "test").error(), ErrServiceRoutingEndpoint));

  m = Manifest();
  // A loopback endpoint is acceptable on the test channel only; the same manifest fails on
  // production.
  m.RegistryEndpoints = {Endpoint(7441, kPolicyTestLoopback)};
  EXPECT_TRUE(Validate(m, "test"));
  st = Validate(m, "production");
  ASSERT_FALSE(st);
  // The endpoint's own text stays inside: the manifest reports its entry.
  EXPECT_EQ(st.error().Message(), "service routing endpoint rejected");
}

TEST(ServiceRoutingManifestTest, Fields) {
  // Each change spoils one field and leaves the window and endpoints valid, so the refusal comes
  // from the field checks. The 33-byte key ID is one byte too long.
  for (auto change : std::initializer_list<void (*)(ServiceRoutingManifestBody&)>{
           [](auto& m) { m.Domain = "TW service routing manifest v2"; },
           [](auto& m) { m.Version = 2; }, [](auto& m) { m.Audience = ""; },
           [](auto& m) { m.Realm = cspidentity::Realm(" tw-test"); },
           [](auto& m) { m.RootEpoch = 0; },
           [](auto& m) { m.RootKeyID = cspwire::ByteString(base::Bytes(33)); },
           [](auto& m) { m.ManifestRevision = 0; },
           [](auto& m) { m.ManifestRevision = uint64_t{1} << 63; }}) {
    ServiceRoutingManifestBody m = Manifest();
    change(m);
    EXPECT_TRUE(base::Is(Validate(m, "production").error(), ErrServiceRoutingManifest));
  }
}

TEST(VerifyUpdateSignatureTest, LabelZeroByteAndSizes) {
  base::Bytes seed(32, 9);
  auto pub = *primitives::Ed25519PublicKeyFromSeed(seed);
  base::Bytes body = {1, 2, 3};
  auto good =
      *primitives::Ed25519Sign(seed, cspwire::LabeledInput(kServiceRoutingManifestDomain, body));
  EXPECT_TRUE(verifyUpdateSignature(kServiceRoutingManifestDomain, body, good, pub));
  // The same signature under the other update's label must fail, so a signed manifest cannot pass
  // as a bundle update.
  EXPECT_FALSE(verifyUpdateSignature(kRegistryBundleUpdateDomain, body, good, pub));

  // Signed without any label.
  auto bare = *primitives::Ed25519Sign(seed, body);
  EXPECT_FALSE(verifyUpdateSignature(kServiceRoutingManifestDomain, body, bare, pub));
  // Label and body joined without the zero byte. The separator fixes where the label ends: without
  // it, "ab" with "c" and "a" with "bc" would be the same message.
  base::Bytes no_zero(kServiceRoutingManifestDomain.begin(), kServiceRoutingManifestDomain.end());
  no_zero.insert(no_zero.end(), body.begin(), body.end());
  auto unterminated = *primitives::Ed25519Sign(seed, no_zero);
  EXPECT_FALSE(verifyUpdateSignature(kServiceRoutingManifestDomain, body, unterminated, pub));

  base::Bytes sig(good.begin(), good.end());
  // One byte short and one byte long of a 64-byte signature.
  for (size_t size : {63, 65}) {
    base::Bytes resized = sig;
    resized.resize(size);
    EXPECT_TRUE(
        base::Is(verifyUpdateSignature(kServiceRoutingManifestDomain, body, resized, pub).error(),
                 ErrSignedTrustUpdateSignature));
  }
  EXPECT_FALSE(verifyUpdateSignature(kServiceRoutingManifestDomain, body, good,
                                     base::ByteSpan(pub).first(31)));
}

TEST(CloneManifestTest, SharesNothing) {
  ServiceRoutingManifestBody m = Manifest();
  ServiceRoutingManifestBody clone = cloneManifest(m);
  // Changes bytes at three depths: in a list entry, in a list nested inside that entry, and in a
  // direct field. The original must still validate afterwards, which it would not with a shared
  // endpoint ID.
  clone.RegistryEndpoints[0].EndpointID.Mutable()[0] ^= 1;
  clone.RegistryEndpoints[0].AllowedTargets[0].NetworkBytes.Mutable()[0] ^= 1;
  clone.RootKeyID.Mutable()[0] ^= 1;
  EXPECT_TRUE(Validate(m, "production"));
  EXPECT_EQ(m.RootKeyID[0], 0x42);
  EXPECT_NE(clone.RegistryEndpoints[0].EndpointID, m.RegistryEndpoints[0].EndpointID);
}

}  // namespace
}  // namespace cspconnectioninfo
