/*
 * Runs the service authority verification against a generated deployment and compares the error
 * text, which tells at which step a call stopped. Cases come in two kinds. Some take the arguments
 * from CallOf and change them after signing, which reaches the shape, signature and argument
 * checks. Others pass edit hooks to MakeDeployment, whose changes are covered by the digest and
 * signatures, so that the rules on signed content are reached. Boundary tests then step one
 * millisecond or one byte across a limit and expect the outcome to change.
 */
#include "companion-e2ee/cspconnectioninfo/producer_authority.h"

#include <functional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo {
namespace {

using cspregistrytrust::RegistryTrustBundle;
using trust::Deployment;
using trust::DeploymentOptions;
using trust::kDayMS;
using trust::MakeDeployment;

// Holds the arguments of one verification apart from the Deployment, so that a case can change one
// of them and leave the deployment as it was signed.
struct Call {
  cspidentity::Realm realm;
  cspwire::Envelope manifest;
  cspwire::Envelope update;
  base::Bytes endpoint_id;
  uint64_t at_ms;
  std::string role;
};

// The initializers are positional and must follow the field order of Call. The endpoint id is
// copied into plain bytes so that cases can shorten it or flip a bit.
Call CallOf(const Deployment& d) {
  return {d.manifest.Realm,
          d.manifest_envelope,
          d.update_envelope,
          base::Bytes(d.registry_endpoint.EndpointID.begin(), d.registry_endpoint.EndpointID.end()),
          d.now_ms,
          d.profile.ProductRole};
}

// Takes the profile from the deployment and the remaining arguments from the call. With
// registry_discovery false the root is chosen by rootForProduct, which is where a changed role is
// refused.
base::Result<producerAuthorityObjects> Verify(const Deployment& d, const Call& c) {
  return verifyRegistryServiceAuthorityObjects(d.profile, c.role, c.at_ms, c.realm, c.manifest,
                                               c.update, c.endpoint_id,
                                               /*registry_discovery=*/false);
}

std::string Outcome(const Deployment& d, const Call& c) {
  auto r = Verify(d, c);
  return r ? "verified" : r.error().Message();
}

// Builds a deployment for this one call, so the edits of one case do not reach the next.
std::string Outcome(const DeploymentOptions& options, uint64_t at_offset_ms = 0) {
  Deployment d = MakeDeployment(options);
  Call c = CallOf(d);
  c.at_ms += at_offset_ms;
  return Outcome(d, c);
}

// Signs a body again with the deployment's root key under a label of the caller's choice. With the
// right label, a wrong body gets past the signature check and fails at decoding; with the wrong
// label, a right body fails at the signature. EXPECT_TRUE is used because the ASSERT macros need a
// function returning void.
cspwire::Envelope Resigned(base::ByteSpan body, std::string_view label) {
  cspwire::Envelope e;
  auto key = trust::KeyFor(1, trust::kRootKey);
  EXPECT_TRUE(cspwire::UnmarshalExact(trust::SignedEnvelope(label, body, key), e));
  return e;
}

TEST(ServiceAuthorityTest, VerifiesTheDeployment) {
  Deployment d = MakeDeployment();
  auto objects = Verify(d, CallOf(d));
  ASSERT_TRUE(objects) << objects.error().Message();
  EXPECT_EQ(objects->root.PublicKey, d.profile.Roots[0].PublicKey);
  EXPECT_EQ(objects->manifestSHA256, d.manifest_sha256);
  EXPECT_EQ(objects->bundleSHA256, primitives::Sha256(d.update.Bundle));
  // The verifier hashes its own encoding of the envelope, so equality here also shows that
  // encoding again reproduces the bytes of the deployment's update.
  EXPECT_EQ(objects->artifactUpdateSHA256, primitives::Sha256(d.update_bytes));
  EXPECT_EQ(objects->registryEndpoint.EndpointID, d.registry_endpoint.EndpointID);
  // In the default deployment no other part expires before the update, so the update sets the
  // combined limit.
  EXPECT_EQ(objects->maximumExpiresAtMS, d.update.ExpiresAtMS);
  EXPECT_FALSE(objects->securityNode.sealed());
  EXPECT_TRUE(objects->relayEndpoint.EndpointID.empty());
}

// Each step of the ordered verification fails with its own text.
TEST(ServiceAuthorityTest, EachStepHasItsText) {
  Deployment d = MakeDeployment();
  using Change = std::function<void(Call&)>;
  // The lambdas below capture these copies by reference, so they must live until the loop over the
  // cases has ended.
  base::Bytes manifest_body(d.manifest_envelope.Body.begin(), d.manifest_envelope.Body.end());
  base::Bytes update_body(d.update_envelope.Body.begin(), d.update_envelope.Body.end());
  // The order of the checks decides the text. Signatures of 63 or 65 bytes stop at the shape
  // check, while 64 wrong bytes have the right shape and fail at verification. Likewise an update
  // body of 6145 bytes fails on shape, and one of 6144 passes that check and is refused later, as
  // an update.
  struct Case {
    const char* name;
    Change change;
    const char* want;
  } cases[] = {
      {"time beyond range", [](Call& c) { c.at_ms = uint64_t{1} << 63; },
       "signed artifact authority rejected"},
      {"invalid realm", [](Call& c) { c.realm = cspidentity::Realm(""); },
       "signed artifact authority rejected"},
      {"short endpoint id", [](Call& c) { c.endpoint_id.pop_back(); },
       "signed artifact authority rejected"},
      {"short manifest signature",
       [](Call& c) { c.manifest.Signature = cspwire::ByteString(base::Bytes(63)); },
       "signed artifact authority rejected"},
      {"long update signature",
       [](Call& c) { c.update.Signature = cspwire::ByteString(base::Bytes(65)); },
       "signed artifact authority rejected"},
      {"oversized update body",
       [](Call& c) { c.update.Body = cspwire::ByteString(base::Bytes(6145, 0xA0)); },
       "signed artifact authority rejected"},
      {"update body of the largest size",
       [](Call& c) { c.update.Body = cspwire::ByteString(base::Bytes(6144, 0xA0)); },
       "Registry update rejected"},
      {"role of another build", [](Call& c) { c.role = "tw-mobile"; }, "Registry update rejected"},
      {"update signature",
       [](Call& c) { c.update.Signature = cspwire::ByteString(base::Bytes(64, 1)); },
       "Registry update rejected"},
      {"manifest signature",
       [](Call& c) { c.manifest.Signature = cspwire::ByteString(base::Bytes(64, 1)); },
       "service manifest signature rejected"},
      {"manifest signed without its domain",
       [&](Call& c) { c.manifest = Resigned(manifest_body, kRegistryBundleUpdateDomain); },
       "service manifest signature rejected"},
      {"update signed as a manifest",
       [&](Call& c) { c.update = Resigned(update_body, kServiceRoutingManifestDomain); },
       "Registry update rejected"},
      {"manifest body not a manifest",
       [&](Call& c) { c.manifest = Resigned(update_body, kServiceRoutingManifestDomain); },
       "service manifest encoding rejected"},
      {"other realm", [](Call& c) { c.realm = cspidentity::Realm("tw-elsewhere"); },
       "service manifest realm rejected"},
      {"unknown endpoint", [](Call& c) { c.endpoint_id[0] ^= 1; }, "Registry endpoint rejected"},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps the changes from adding up.
    Call call = CallOf(d);
    c.change(call);
    EXPECT_EQ(Outcome(d, call), c.want) << c.name;
  }
}

TEST(ServiceAuthorityTest, SignedContentRules) {
  using trust::DeploymentOptions;
  const std::string other_audience_root = "tw-other";
  // The edits are made before signing, as the expected texts show: a manifest with a changed
  // audience passes its signature and fails at the audience comparison. Two values sit on a limit.
  // A bundle key whose NotAfterMS equals the current time is already refused, and a manifest that
  // expired 120001 ms ago is one millisecond beyond the tolerated skew.
  struct Case {
    const char* name;
    DeploymentOptions options;
    const char* want;
  } cases[] = {
      {"update domain",
       {.edit_update = [](auto& u) { u.Domain += "x"; }},
       "Registry update rejected"},
      {"update root epoch",
       {.edit_update = [](auto& u) { u.RootEpoch = 2; }},
       "Registry update rejected"},
      {"update root key id",
       {.edit_update = [](auto& u) { u.RootKeyID.Mutable()[0] ^= 1; }},
       "Registry update rejected"},
      {"update audience without a root",
       {.edit_update = [](auto& u) { u.Audience = "tw-nobody"; }},
       "Registry update rejected"},
      {"bundle digest",
       {.edit_update = [](auto& u) { u.BundleSHA256.Mutable()[0] ^= 1; }},
       "Registry update rejected"},
      {"bundle of another audience",
       {.edit_bundle = [](auto& b) { b.Audience = "tw-other"; }},
       "Registry bundle rejected"},
      {"bundle key expired",
       {.edit_bundle = [](auto& b) { b.Keys[0].NotAfterMS = trust::kDefaultNowMS; }},
       "Registry bundle rejected"},
      {"manifest expired",
       {.edit_manifest = [](auto& m) { m.ExpiresAtMS = trust::kDefaultNowMS - 120001; }},
       "service manifest validity rejected"},
      {"manifest of another audience",
       {.edit_manifest = [](auto& m) { m.Audience = "tw-other"; }},
       "service manifest audience rejected"},
      {"manifest root epoch",
       {.edit_manifest = [](auto& m) { m.RootEpoch = 2; }},
       "service manifest root rejected"},
      {"manifest root key id",
       {.edit_manifest = [](auto& m) { m.RootKeyID.Mutable()[31] ^= 1; }},
       "service manifest root rejected"},
      {"duplicate audience in the profile",
       {.edit_profile = [](auto& p) { p.Roots.push_back(p.Roots[0]); }},
       "Registry update rejected"},
      {"expired secondary root",
       {.edit_profile =
            [](auto& p) {
              // The roots already in the profile stay in place, so the added entry, whose window
              // ended one millisecond before the current time, is enough to have the update
              // refused.
              p.Roots.push_back(
                  trust::MakeRoot(trust::KeyFor(1, trust::kSecondaryRootKey), "tw-secondary", 1,
                                  trust::kDefaultNowMS - 2 * kDayMS, trust::kDefaultNowMS - 1));
            }},
       "Registry update rejected"},
      {"test endpoint in a production artifact",
       {.channel = "production",
        .edit_registry_endpoint =
            [](auto& e) {
              e.HostKind = std::string(kHostKindIPLiteral);
              e.Host = "127.0.0.1";
              e.NetworkPolicy = std::string(kPolicyTestLoopback);
              e.AllowedTargets = {IPPrefixOf(*Prefix::Parse("127.0.0.0/8"))};
              // Sealing comes last so that it works on the edited fields. The expected text then
              // places the refusal in the manifest's validate, after signature and decoding have
              // passed.
              trust::SealEndpoint(e);
            }},
       "service manifest validity rejected"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.options), c.want) << c.name;
}

// Clock skew and lifetimes of the bundle update, and the combined expiry.
TEST(ServiceAuthorityTest, UpdateWindowAndCombinedExpiry) {
  const uint64_t now = trust::kDefaultNowMS;
  // Moves both start times together, so the distance to the current time is what decides and not
  // their order. The inner lambda copies not_before because it runs after this call has returned.
  auto starts_at = [&](uint64_t not_before) {
    return DeploymentOptions{.edit_update = [=](auto& u) {
      u.IssuedAtMS = not_before;
      u.NotBeforeMS = not_before;
    }};
  };
  EXPECT_EQ(Outcome(starts_at(now + 120000)), "verified");
  EXPECT_EQ(Outcome(starts_at(now + 120001)), "Registry update rejected");

  auto expired = [&](uint64_t before_now) {
    return DeploymentOptions{.edit_update = [=](auto& u) { u.ExpiresAtMS = now - before_now; }};
  };
  // Inside the skew the window holds, but the update's expiry ends the combined authority.
  EXPECT_EQ(Outcome(expired(120000)), "artifact authority expired");
  // One millisecond further the update's own window fails, so the call stops long before the
  // combined expiry is computed, and the text differs.
  EXPECT_EQ(Outcome(expired(120001)), "Registry update rejected");

  // The lifetime counts from IssuedAtMS, and the channel picks its limit. The value one
  // millisecond above the production limit is refused there but verified on the test channel,
  // whose own limit is higher.
  auto lifetime = [&](std::string channel, uint64_t ms) {
    return DeploymentOptions{.channel = channel,
                             .edit_update = [=](auto& u) { u.ExpiresAtMS = u.IssuedAtMS + ms; }};
  };
  EXPECT_EQ(Outcome(lifetime("production", kMaxSignedUpdateLifetimeMS)), "verified");
  EXPECT_EQ(Outcome(lifetime("production", kMaxSignedUpdateLifetimeMS + 1)),
            "Registry update rejected");
  EXPECT_EQ(Outcome(lifetime("test", kMaxSignedUpdateLifetimeMS + 1)), "verified");
  EXPECT_EQ(Outcome(lifetime("test", kMaxTestSignedUpdateLifetimeMS)), "verified");
  EXPECT_EQ(Outcome(lifetime("test", kMaxTestSignedUpdateLifetimeMS + 1)),
            "Registry update rejected");

  // atMS equal to the least expiry passes, one millisecond later ends the authority, although
  // each object alone would still pass its own window. Here the preferred key expires first.
  Deployment d = MakeDeployment(
      {.edit_bundle = [](auto& b) { b.Keys[0].NotAfterMS = trust::kDefaultNowMS + kDayMS; }});
  Call call = CallOf(d);
  call.at_ms = now + kDayMS - 1;  // a bundle key is usable before its NotAfterMS only
  auto at_expiry = Verify(d, call);
  ASSERT_TRUE(at_expiry);
  EXPECT_EQ(at_expiry->maximumExpiresAtMS, now + kDayMS);
  // A key cannot show the case of equality, because the bundle is refused once the time reaches
  // the key's NotAfterMS. A manifest can, since its window still holds at its expiry and shortly
  // after.
  Deployment m = MakeDeployment({.edit_manifest = [](auto& manifest) {
    manifest.ExpiresAtMS = trust::kDefaultNowMS + kDayMS;
  }});
  call = CallOf(m);
  call.at_ms = now + kDayMS;
  EXPECT_EQ(Outcome(m, call), "verified");
  call.at_ms += 1;
  EXPECT_EQ(Outcome(m, call), "artifact authority expired");
}

TEST(ServiceAuthorityTest, BundleSizeBound) {
  // A bundle is judged by size before it is decoded.
  auto with_bundle = [](size_t size) {
    // The digest is computed again after the bundle is replaced. With the old digest both sizes
    // would be refused as updates, and the size limit would go untested.
    return DeploymentOptions{.edit_update = [=](auto& u) {
      u.Bundle = cspwire::ByteString(base::Bytes(size, 0xF6));
      u.BundleSHA256 = cspwire::ByteString(primitives::Sha256(u.Bundle));
    }};
  };
  // A bundle of exactly the limit passes the update checks and fails when it is decoded; one byte
  // more is refused while the update is still being checked. The two texts tell these steps apart.
  EXPECT_EQ(Outcome(with_bundle(kMaxUpdateBundleSize)), "Registry bundle rejected");
  EXPECT_EQ(Outcome(with_bundle(kMaxUpdateBundleSize + 1)), "Registry update rejected");
}

TEST(ServiceAuthorityTest, PreferredKeyNotAfter) {
  Deployment d = MakeDeployment();
  auto [not_after, found] = preferredRegistryKeyNotAfter(d.bundle);
  EXPECT_TRUE(found);
  EXPECT_EQ(not_after, d.bundle.Keys[0].NotAfterMS);
  RegistryTrustBundle other = d.bundle;
  // Flipping one bit keeps the id at 32 bytes, so the result comes from the search through the
  // keys and not from the length check.
  other.PreferredKeyID.Mutable()[0] ^= 1;
  EXPECT_FALSE(preferredRegistryKeyNotAfter(other).second);
}

}  // namespace
}  // namespace cspconnectioninfo
