// Feeds arbitrary bytes to the decoders of signed trust material that arrives from outside: the
// artifact profile, the carried manifest and bundle update with a node statement, fixed service
// endpoints, and host and address texts. The first byte picks the decoder. Nothing may crash or
// read out of bounds, and every accepted value must hold the invariants checked below.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspconnectioninfo/address_policy.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/host_rules.h"
#include "companion-e2ee/cspconnectioninfo/ip_address.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/trust_fuzz_input.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspconnectioninfo {
namespace {

// Calls abort directly, so a broken invariant stops the run even in a build with NDEBUG, where
// assert would vanish.
void Require(bool condition) {
  if (!condition) std::abort();
}

// The fuzzer picks any 64-bit number, and some have no wall time. Those fall back to the default
// WallTime, so the callers never dereference an empty optional.
continuous::WallTime AtMS(uint64_t ms) {
  auto t = continuous::WallTimeOfMS(ms);
  return t ? *t : continuous::WallTime();
}

void Profile(base::ByteSpan data) {
  auto verified = ParseArtifactTrustProfile(data);
  if (!verified) return;
  auto profile = verified->decode();
  Require(profile.has_value() && verified->ProductRole() == profile->ProductRole);
  // Queries each root at the two edges of its own window, its first and its last millisecond. The
  // results are dropped because either answer is acceptable here; only the calls themselves are
  // exercised.
  for (const ArtifactRootEntry& root : profile->Roots) {
    (void)profile->rootForRegistryDiscovery(root.Audience, root.NotBeforeMS, profile->ProductRole);
    (void)verified->ReleasePublicKeysAt(root.NotAfterMS);
  }
}

void Material(base::ByteSpan data) {
  TrustFuzzInput in;
  if (!cspwire::UnmarshalExact(data, in)) return;
  // The same material is tried in both discovery modes, so one input reaches both ways of
  // selecting a root.
  for (bool discovery : {true, false}) {
    auto trust = verifyRegistryBootstrapArtifactsAt(in.Profile, in.Manifest, in.Update,
                                                    in.EndpointID, in.AtMS, discovery);
    if (trust) {
      // A trust accepted at in.AtMS must also count as current at that same moment. The node
      // statement is independent input, so its refusal is no failure.
      Require(trust->sealed() && trust->RequireCurrentAt(AtMS(in.AtMS)).has_value());
      (void)VerifySecurityNodeForBootstrapAt(in.NodeStatement, *trust, AtMS(in.AtMS));
      (void)trust->TimeQueryBootstrapAt(AtMS(in.AtMS));
    }
    // Stands outside the branch above, so the time-only path also runs on material that the full
    // verification refused.
    auto time = verifyRegistryTimeBootstrapArtifactsAt(in.Profile, in.Manifest, in.Update,
                                                       in.EndpointID, AtMS(in.AtMS), discovery);
    if (time) Require(time->TimeQueryAuthority().has_value());
  }
}

void Endpoint(base::ByteSpan data) {
  FixedServiceEndpoint endpoint;
  if (!cspwire::UnmarshalExact(data, endpoint)) return;
  for (std::string_view channel : {kChannelProduction, kChannelTest}) {
    for (std::string_view service : {kServicePublicIdentity, kServiceRelayFrame}) {
      if (endpoint.validate(channel, service)) Require(EndpointID(endpoint).has_value());
    }
  }
  // Runs whether or not a validate call succeeded, so address matching also sees endpoints that
  // were decoded but refused.
  for (const IPPrefix& target : endpoint.AllowedTargets) {
    auto prefix = target.parsed();
    if (!prefix) continue;
    Require(prefix->Masked() == prefix->Address());
    (void)endpoint.allowsResolvedAddress(prefix->Address());
  }
}

void Text(std::string_view text) {
  if (auto address = IPAddress::Parse(text)) {
    // Printing and parsing again must give the same address, though the input may be spelled
    // differently from the printed form.
    auto again = IPAddress::Parse(address->String());
    Require(again.has_value() && *again == *address);
    // validIPLiteral is stricter than Parse: what it accepts must already be the printed spelling,
    // character for character.
    if (validIPLiteral(text)) Require(address->String() == text);
    (void)publicGlobalAddress(*address);
  }
  if (auto prefix = Prefix::Parse(text)) {
    auto again = Prefix::Parse(prefix->String());
    Require(again.has_value() && again->Address() == prefix->Address() &&
            again->Bits() == prefix->Bits());
  }
  (void)validDNSALabel(text);
  (void)ValidateFixedServiceAddress(text, 443);
}

}  // namespace
}  // namespace cspconnectioninfo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte; without this return, data[0] would be read out of bounds
  // and size - 1 would wrap.
  if (size == 0) return 0;
  base::ByteSpan rest(data + 1, size - 1);
  // The remainder gives each byte value a decoder: 5 leads to Material, and 3 or 7 to Text through
  // the default branch.
  switch (data[0] % 4) {
    case 0:
      cspconnectioninfo::Profile(rest);
      break;
    case 1:
      cspconnectioninfo::Material(rest);
      break;
    case 2:
      cspconnectioninfo::Endpoint(rest);
      break;
    default:
      cspconnectioninfo::Text(base::AsText(rest));
      break;
  }
  return 0;
}
