/*
 * Pins the accepted spellings of DNS names and IP literals with tables of near misses, then checks
 * the combined host and port rule. Most refused entries differ from an accepted one in a single
 * respect, so a failure, which prints the host, points to the rule concerned.
 */
#include "companion-e2ee/cspconnectioninfo/host_rules.h"

#include <string>

#include "gtest/gtest.h"

namespace cspconnectioninfo {
namespace {

TEST(HostRulesTest, DNSALabel) {
  const std::string l63(63, 'a');
  // Three labels of 63 bytes, one of 61 and three dots make 253 bytes. The last label is short, so
  // adding one "d" breaks the limit on the name and not the one on the label.
  const std::string name253 =
      l63 + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"registry.example.net", true},
      {"a", true},
      {"a-b.c0", true},
      {name253, true},
      {name253 + "d", false},  // 254 bytes
      {l63 + ".example", true},
      {l63 + "a.example", false},  // a 64-byte label
      {"Registry.example.net", false},
      {"registry.example.net.", false},
      {"reg_istry.example.net", false},
      {"registry..example.net", false},
      {".example.net", false},
      {"", false},
      {"-registry.example.net", false},
      {"registry-.example.net", false},
      {"ab--cd.example", false},  // hyphens in the third and fourth places
      {"b\xc3\xbc"
       "cher.example",
       false},                           // not ASCII
      {"xn--bcher-kva.example", true},   // the canonical A-label of "bücher"
      {"xn--.example", false},           // empty Punycode
      {"xn--a.example", false},          // decodes to a disallowed code point
      {"xn--bcher-kvA.example", false},  // upper case inside the A-label
      {"xn--abc-.example", false},       // ASCII-only Punycode is not canonical
      {"registry example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validDNSALabel(c.host), c.valid) << c.host;
}

TEST(HostRulesTest, IPLiteral) {
  for (const char* ok : {"8.8.8.8", "0.0.0.0", "2a00:1450::1", "::1", "::", "2001:db8::1:0:0:1"}) {
    EXPECT_TRUE(validIPLiteral(ok)) << ok;
  }
  for (const char* bad : {"08.8.8.8", "2a00:1450::01", "2A00:1450::1", "2001:db8:0:0:1:0:0:1",
                          "2001:db8::0:1", "fe80::1%eth0", "::ffff:8.8.8.8", "::ffff:808:808",
                          "8.8.8.8/32", "8.8.8.8:53", "", " 8.8.8.8"}) {
    EXPECT_FALSE(validIPLiteral(bad)) << bad;
  }
}

TEST(HostRulesTest, FixedServiceAddress) {
  EXPECT_TRUE(ValidateFixedServiceAddress("registry.example.net", 443));
  EXPECT_TRUE(ValidateFixedServiceAddress("127.0.0.1", 1));
  EXPECT_TRUE(ValidateFixedServiceAddress("::1", 65535));
  // The ports are just outside either end of the range, with a good host; the hosts are bad with a
  // good port. The last entry shows that a port inside the host text is not split off.
  for (auto [host, port] : {std::pair<const char*, uint64_t>{"registry.example.net", 0},
                            {"registry.example.net", 65536},
                            {"Registry.example.net", 443},
                            {"127.0.0.1:443", 443}}) {
    auto st = ValidateFixedServiceAddress(host, port);
    ASSERT_FALSE(st) << host;
    EXPECT_EQ(st.error().Message(), "fixed service address rejected");
  }
}

}  // namespace
}  // namespace cspconnectioninfo
