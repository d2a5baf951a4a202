/*
 * Checks the signed description of a service endpoint, derives its identifier and decides which
 * resolved addresses may be dialled for it. A caller runs validate first, which applies its rules
 * in a fixed order and ends by recomputing the identifier, and then passes resolved addresses to
 * allowsResolvedAddress. Both read the targets through IPPrefix::parsed, but validate refuses the
 * endpoint over one bad prefix while the address check skips it.
 */
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/address_policy.h"
#include "companion-e2ee/cspconnectioninfo/host_rules.h"
#include "companion-e2ee/cspconnectioninfo/record_checks.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspconnectioninfo {

namespace {

bool KnownService(std::string_view service) {
  return service == kServiceRelayFrame || service == kServicePublicIdentity;
}

}  // namespace

base::Result<Prefix> IPPrefix::parsed() const {
  IPAddress address;
  if (Family == kFamilyIPv4) {
    // Bounding PrefixBits here also keeps the later cast from uint64_t to int in range.
    if (NetworkBytes.size() != 4 || PrefixBits > 32) return base::Fail(ErrIPv4Prefix);
    address = IPAddress::FromBytes(NetworkBytes);
  } else if (Family == kFamilyIPv6) {
    if (NetworkBytes.size() != 16 || PrefixBits > 128) return base::Fail(ErrIPv6Prefix);
    address = IPAddress::FromBytes(NetworkBytes);
    if (address.Is4In6()) return base::Fail(ErrMappedIPv6Prefix);
  } else {
    return base::Fail(ErrIPPrefixFamily);
  }
  auto prefix = Prefix::Make(address, static_cast<int>(PrefixBits));
  if (!prefix || prefix->Masked() != address) return base::Fail(ErrNoncanonicalIPPrefix);
  return *prefix;
}

IPPrefix IPPrefixOf(const Prefix& prefix) {
  IPPrefix out;
  out.Family = std::string(prefix.Address().Is4() ? kFamilyIPv4 : kFamilyIPv6);
  out.NetworkBytes = cspwire::ByteString(prefix.Address().Bytes());
  out.PrefixBits = static_cast<uint64_t>(prefix.Bits());
  return out;
}

int comparePrefix(const IPPrefix& x, const IPPrefix& y) {
  if (x.Family != y.Family) return x.Family == kFamilyIPv4 ? -1 : 1;
  size_t n = std::min(x.NetworkBytes.size(), y.NetworkBytes.size());
  // Empty bytes may have no buffer, and memcmp must not be given a null pointer even for length
  // zero.
  int c = n == 0 ? 0 : std::memcmp(x.NetworkBytes.data(), y.NetworkBytes.data(), n);
  // memcmp promises only a sign, while validate compares the result with exactly -1.
  if (c != 0) return c < 0 ? -1 : 1;
  if (x.NetworkBytes.size() != y.NetworkBytes.size()) {
    return x.NetworkBytes.size() < y.NetworkBytes.size() ? -1 : 1;
  }
  if (x.PrefixBits != y.PrefixBits) return x.PrefixBits < y.PrefixBits ? -1 : 1;
  return 0;
}

base::Status FixedServiceEndpoint::validateCarrier() const {
  if (Carrier.empty()) return base::Ok();
  if ((Carrier == kCarrierWSS && Service == kServiceRelayFrame) ||
      (Carrier == kCarrierHTTPS && Service == kServicePublicIdentity)) {
    return base::Ok();
  }
  return base::Fail(ErrFixedServiceCarrier);
}

base::Result<std::array<uint8_t, 32>> EndpointID(const FixedServiceEndpoint& e) {
  bool node = !e.NodeKeySHA256.empty();
  // An empty key means an ordinary endpoint; a key that is present must suit the service, have 32
  // bytes and not be all zero.
  if (node && (e.Service != kServiceRelayFrame || e.NodeKeySHA256.size() != 32 ||
               AllZero(e.NodeKeySHA256))) {
    return base::Fail(ErrSecurityNodeEndpointKey);
  }
  TW_RETURN_IF_ERROR(e.validateCarrier());
  base::Bytes items;
  cspwire::BufferSink sink{items};
  cspwire::Encoder<cspwire::BufferSink> encoder(sink);
  // The item count is written before the items, so it must match the conditional writes below: 6
  // for a plain endpoint, 7 with a node key, 8 with a carrier, 9 with both.
  encoder.Head(cspwire::Major::kArray, 6 + (node ? 1 : 0) + (e.Carrier.empty() ? 0 : 2));
  encoder.Text(e.Service);
  encoder.Text(e.HostKind);
  encoder.Text(e.Host);
  encoder.Head(cspwire::Major::kUnsigned, e.Port);
  encoder.Text(e.NetworkPolicy);
  cspwire::Codec<cspwire::List<IPPrefix>>::Encode(encoder, e.AllowedTargets);
  if (node) encoder.Bytes(e.NodeKeySHA256);
  if (!e.Carrier.empty()) {
    encoder.Text(kCarrierItem);
    encoder.Text(e.Carrier);
  }
  if (encoder.failed()) return base::Fail(cspwire::ErrCborEncode);
  // The separate label keeps node identifiers apart from ordinary ones.
  return primitives::Sha256(cspwire::LabeledInput(
      node ? kSecurityNodeEndpointIDLabel : kFixedServiceEndpointIDLabel, items));
}

base::Status FixedServiceEndpoint::validate(std::string_view channel,
                                            std::string_view expected_service) const {
  // KnownService is needed beside the comparison, since a caller could expect a name that is
  // neither of the two services.
  if (Domain != kFixedServiceEndpointDomain || Service != expected_service ||
      !KnownService(Service) || EndpointID.size() != 32 || Port < 1 || Port > 65535 ||
      (NetworkPolicy != kPolicyPublicGlobal && NetworkPolicy != kPolicyTestLoopback) ||
      AllowedTargets.size() < 1 || AllowedTargets.size() > kMaxAllowedTargets) {
    return base::Fail(ErrFixedServiceEndpoint);
  }
  // Any channel other than exactly "test" counts as non-test, including an unknown one such as
  // "staging".
  if (NetworkPolicy == kPolicyTestLoopback && channel != kChannelTest) {
    return base::Fail(ErrTestEndpointInNonTestArtifact);
  }
  if (HostKind == kHostKindDNS) {
    if (!validDNSALabel(Host)) return base::Fail(ErrEndpointDNSHost);
  } else if (HostKind == kHostKindIPLiteral) {
    if (!validIPLiteral(Host)) return base::Fail(ErrEndpointIPLiteral);
    // Parse can be dereferenced because validIPLiteral has just accepted the same text.
    if (NetworkPolicy == kPolicyPublicGlobal && !publicGlobalAddress(*IPAddress::Parse(Host))) {
      return base::Fail(ErrNonPublicEndpointIPLiteral);
    }
  } else {
    return base::Fail(ErrEndpointHostKind);
  }
  for (size_t i = 0; i < AllowedTargets.size(); ++i) {
    // Requiring -1 makes the list strictly ascending, so a duplicate (0) fails like a wrong order
    // (1). Parsing comes first, so comparePrefix sees known families only.
    if (!AllowedTargets[i].parsed() ||
        (i > 0 && comparePrefix(AllowedTargets[i - 1], AllowedTargets[i]) != -1)) {
      return base::Fail(ErrEndpointTargetPrefixes);
    }
  }
  // Qualified because the member EndpointID hides the function of that name.
  auto computed = cspconnectioninfo::EndpointID(*this);
  if (!computed || !base::ConstantTimeEqual(*computed, EndpointID)) {
    return base::Fail(ErrEndpointID);
  }
  return base::Ok();
}

bool FixedServiceEndpoint::allowsResolvedAddress(const IPAddress& address) const {
  if (!address.IsValid() || address.Is4In6() || address.HasZone() || address.IsUnspecified() ||
      address.IsMulticast()) {
    return false;
  }
  if (NetworkPolicy == kPolicyPublicGlobal) {
    if (!publicGlobalAddress(address)) return false;
  } else if (NetworkPolicy == kPolicyTestLoopback) {
    if (!address.IsLoopback()) return false;
  } else {
    return false;
  }
  for (const IPPrefix& target : AllowedTargets) {
    auto prefix = target.parsed();
    // Policy and target must both agree; with no usable target nothing is allowed.
    if (prefix && prefix->Contains(address)) return true;
  }
  return false;
}

}  // namespace cspconnectioninfo
