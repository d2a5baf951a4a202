/*
 * Decides whether an address counts as publicly reachable by looking it up in fixed prefix tables.
 * The two families work in opposite ways: IPv4 is accepted unless a table lists it, IPv6 is
 * refused unless a table lists it. Each table is parsed from text on first use, and later calls
 * return a view of the same vector.
 */
#include "companion-e2ee/cspconnectioninfo/address_policy.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace cspconnectioninfo {

namespace {

std::vector<Prefix> ParseTable(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto prefix = Prefix::Parse(text);
    // The tables are constants of this file; a typo must not silently open the policy.
    if (!prefix) std::abort();
    out.push_back(*prefix);
  }
  return out;
}

// An empty table matches nothing. The scan is linear, which suits tables of a few dozen entries.
bool InAny(std::span<const Prefix> table, const IPAddress& address) {
  return std::any_of(table.begin(), table.end(),
                     [&](const Prefix& p) { return p.Contains(address); });
}

}  // namespace

std::span<const Prefix> nonPublicIPv4Prefixes() {
  static const std::vector<Prefix> table = ParseTable({
      "0.0.0.0/8",
      "10.0.0.0/8",
      "100.64.0.0/10",
      "127.0.0.0/8",
      "169.254.0.0/16",
      "172.16.0.0/12",
      "192.0.0.0/24",
      "192.0.2.0/24",
      "192.88.99.0/24",
      "192.168.0.0/16",
      "198.18.0.0/15",
      "198.51.100.0/24",
      "203.0.113.0/24",
      "224.0.0.0/4",
      "240.0.0.0/4",
  });
  return table;
}

std::span<const Prefix> documentationIPv6Prefixes() {
  static const std::vector<Prefix> table = ParseTable({"2001:db8::/32"});
  return table;
}

std::span<const Prefix> globalUnicastIPv6Allocations() {
  static const std::vector<Prefix> table = ParseTable({
      "2001:200::/23",  "2001:400::/23",  "2001:600::/23",  "2001:800::/22",  "2001:c00::/23",
      "2001:e00::/23",  "2001:1200::/23", "2001:1400::/22", "2001:1800::/23", "2001:1a00::/23",
      "2001:1c00::/22", "2001:2000::/19", "2001:4000::/23", "2001:4200::/23", "2001:4400::/23",
      "2001:4600::/23", "2001:4800::/23", "2001:4a00::/23", "2001:4c00::/23", "2001:5000::/20",
      "2001:8000::/19", "2001:a000::/20", "2001:b000::/20", "2003::/18",      "2400::/12",
      "2410::/12",      "2600::/12",      "2610::/23",      "2620::/23",      "2630::/12",
      "2800::/12",      "2a00::/12",      "2a10::/12",      "2c00::/12",
  });
  return table;
}

bool publicGlobalAddress(const IPAddress& address) {
  if (!address.IsValid() || address.IsUnspecified() || address.IsLoopback() ||
      address.IsLinkLocalUnicast() || address.IsMulticast() || address.IsPrivate() ||
      address.Is4In6()) {
    return false;
  }
  if (address.Is4()) return !InAny(nonPublicIPv4Prefixes(), address);
  // Must come before the allocation lookup: 2001:db8::/32 lies inside the listed 2001:c00::/23,
  // which spans 2001:c00 to 2001:dff, and would be accepted otherwise.
  if (InAny(documentationIPv6Prefixes(), address)) return false;
  return InAny(globalUnicastIPv6Allocations(), address);
}

}  // namespace cspconnectioninfo
