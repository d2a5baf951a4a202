/*
 * Signs release statements for the lab's products and derives from them what a peer checks.
 * LabReleaseEnvelope is the common source: LabAdmission verifies its envelope, and
 * LabRelayAcknowledgement turns the relay's into a text line. Signing and verifying use the one
 * key that RootKey derives from the lab seed, and nothing is kept between calls.
 */
#include "testing/companion/program/lab_release.h"

#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"

namespace labcompanion {
namespace {

namespace claims = cspproductrelease::testing;

// The first 32 bytes of the test key's secret serve as the seed of the release key.
claims::ReleaseKey RootKey() {
  const trust::TestKey root = trust::KeyFor(trust::kLabSeed, trust::kRootKey);
  return claims::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
}

}  // namespace

// The product name alone decides the partners: "tw-mobile" lists tw-link and tw-relay, "tw-link"
// lists tw-companion and tw-relay, and "tw-relay" lists none. An unknown name is not refused; it
// lists tw-relay alone.
base::Bytes LabReleaseEnvelope(std::string_view product) {
  std::vector<cspproductrelease::Requirement> partners;
  if (product == "tw-companion" || product == "tw-mobile") {
    partners.push_back({.Product = "tw-link", .MinimumRelease = 1});
  }
  if (product == "tw-link") partners.push_back({.Product = "tw-companion", .MinimumRelease = 1});
  if (product != "tw-relay") partners.push_back({.Product = "tw-relay", .MinimumRelease = 1});
  const claims::ReleaseKey key = RootKey();
  return claims::SignBody(claims::NewBody(product, 9, base::Bytes(32, 0x31), key, partners), key);
}

base::Result<cspproductadmission::Admission> LabAdmission(std::string_view product) {
  const claims::ReleaseKey key = RootKey();
  TW_ASSIGN_OR_RETURN(cspproductrelease::Verified verified,
                      cspproductrelease::Verify(LabReleaseEnvelope(product), key.public_key));
  return cspproductadmission::Admission{std::move(verified), {key.public_key}};
}

std::string LabRelayAcknowledgement() {
  return "OK " + base::Base64UrlEncode(LabReleaseEnvelope("tw-relay")) + "\n";
}

}  // namespace labcompanion
