#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_ADDRESS_POLICY_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_ADDRESS_POLICY_H_

#include <span>

#include "companion-e2ee/cspconnectioninfo/ip_address.h"

namespace cspconnectioninfo {

// True for an address that may be reached over the public Internet: not special-purpose IPv4
// space, and for IPv6 only the Regional Internet Registry allocations outside the documentation
// prefix. Everything else (6to4, Teredo, unallocated space, mapped and zoned forms) is refused,
// so a name that resolves there cannot steer a connection into a local network.
bool publicGlobalAddress(const IPAddress& address);

// The prefix tables behind publicGlobalAddress, parsed once and read-only afterwards.
std::span<const Prefix> nonPublicIPv4Prefixes();
std::span<const Prefix> documentationIPv6Prefixes();
std::span<const Prefix> globalUnicastIPv6Allocations();

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_ADDRESS_POLICY_H_
