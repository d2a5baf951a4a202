/*
 * Checks the address policy in two steps: first that the prefix tables have the expected size and
 * form, then that publicGlobalAddress gives the right answer at their edges. The addresses mostly
 * sit just inside or just outside a prefix, so a wrong length or a missing entry shows up.
 */
#include "companion-e2ee/cspconnectioninfo/address_policy.h"

#include "gtest/gtest.h"

namespace cspconnectioninfo {
namespace {

TEST(AddressPolicyTest, TablesAreCompleteAndCanonical) {
  // Adding or removing a prefix means changing these counts too.
  EXPECT_EQ(nonPublicIPv4Prefixes().size(), 15u);
  EXPECT_EQ(documentationIPv6Prefixes().size(), 1u);
  EXPECT_EQ(globalUnicastIPv6Allocations().size(), 34u);
  for (auto table :
       {nonPublicIPv4Prefixes(), documentationIPv6Prefixes(), globalUnicastIPv6Allocations()}) {
    for (const Prefix& p : table) EXPECT_EQ(p.Masked(), p.Address()) << p.String();
  }
}

TEST(AddressPolicyTest, PublicGlobalAddress) {
  struct Case {
    const char* address;
    bool public_global;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.20.0.0", true},
      {"192.0.1.255", true},
      {"223.255.255.255", true},
      {"255.255.255.255", false},
      {"2001:1ff:ffff::1", false},  // 2001::/23, just below the first allocation
      {"2001:200::", true},
      {"2001:db7:ffff::1", true},  // 2001:c00::/23
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"2001:5000::1", true},
      {"2001:6000::1", false},  // between 2001:5000::/20 and 2001:8000::/19
      {"2003::1", true},
      {"2003:4000::1", false},  // just past 2003::/18
      {"2610:1ff::1", true},
      {"2610:200::1", false},
      {"2400::1", true},
      {"2a10::1", true},
      {"2a20::1", false},
      {"fe80::1", false},
      {"::1", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each address in the list must be valid text.
    EXPECT_EQ(publicGlobalAddress(*IPAddress::Parse(c.address)), c.public_global) << c.address;
  }
  // A default-constructed address is not valid and must be refused.
  EXPECT_FALSE(publicGlobalAddress(IPAddress()));
}

}  // namespace
}  // namespace cspconnectioninfo
