/*
 * Checks how IPAddress and Prefix read, print and classify addresses. A hand-written table fixes
 * exact spellings and refusals, while a randomized test builds addresses from raw bytes, prints
 * them with String and sends the text through the system's inet_pton and inet_ntop and back into
 * Parse. FollowsRfc5952 judges the printed text without calling the code under test. The class and
 * prefix tests sit on the edges of ranges, where one wrong mask bit changes the answer.
 */
#include "companion-e2ee/cspconnectioninfo/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "gtest/gtest.h"

namespace cspconnectioninfo {
namespace {

struct TextCase {
  const char* input;
  const char* canonical;  // null: the parse must fail
};

TEST(IPAddressTest, ParsesAndPrintsCanonicalText) {
  const TextCase cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      // Two runs of equal length: the first is compressed.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      // The longer run wins even when it comes second.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      // A single zero group is never compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8::", "2001:db8::"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:192.0.2.1", "1:2:3:4:5:6:c000:201"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4/8", nullptr},
      {"1.2.3.4:80", nullptr},
      {"", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {":1::", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {"::1%", nullptr},
      {"[::1]", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
  };
  for (const TextCase& c : cases) {
    auto parsed = IPAddress::Parse(c.input);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.input;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->String(), c.canonical) << c.input;
  }
}

// No group with a leading zero or upper-case digit, and "::" standing for two or more groups.
bool FollowsRfc5952(const std::string& text) {
  size_t groups = 0;
  size_t start = 0;
  // The bound includes text.size(): in "2001:db8::" the last colon moves start to the end, where
  // find gives npos and substr an empty group, and the break ends the loop.
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    std::string group = text.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!group.empty()) {
      ++groups;
      if (group.size() > 1 && group[0] == '0') return false;
      for (char c : group) {
        if (c >= 'A' && c <= 'F') return false;
      }
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  bool compressed = text.find("::") != std::string::npos;
  // Eight groups less at least two leave at most six: "2001:db8::1" counts three and passes,
  // "1:2:3:4:5:6:7::" counts seven and fails.
  return compressed ? groups <= 6 : groups == 8;
}

// glibc's parser and printer are independent of ours: every text we print must name the same
// bytes there, and our parser must read its output back to the same address.
TEST(IPAddressTest, CanonicalTextAgreesWithTheSystemParser) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> bytes{};
    for (int g = 0; g < 8; ++g) {
      // Mostly zero groups, so that runs of every length and position occur.
      uint16_t group = (rng() % 3 == 0) ? static_cast<uint16_t>(rng()) : 0;
      // Keeping four bits turns 0x1234 into 4, which exercises groups whose leading zeros must be
      // dropped.
      if (rng() % 4 == 0) group &= 0x000F;
      bytes[2 * g] = static_cast<uint8_t>(group >> 8);
      bytes[2 * g + 1] = static_cast<uint8_t>(group);
    }
    IPAddress address = IPAddress::V6(bytes);
    std::string text = address.String();
    in6_addr system{};
    // Going on after a refused text would compare the zeroed bytes of system, so this check ends
    // the test.
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &system), 1) << text;
    EXPECT_EQ(std::memcmp(system.s6_addr, bytes.data(), 16), 0) << text;
    char printed[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &system, printed, sizeof(printed)), nullptr);
    auto reparsed = IPAddress::Parse(printed);
    ASSERT_TRUE(reparsed.has_value()) << printed;
    EXPECT_EQ(*reparsed, address) << printed;
    EXPECT_TRUE(FollowsRfc5952(text)) << text;
    // glibc agrees except for the deprecated IPv4-compatible form (::a.b.c.d), which it writes
    // with a dotted quad and RFC 5952 does not.
    bool compatible =
        std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; }) &&
        (bytes[12] != 0 || bytes[13] != 0);
    // Equality with glibc also settles which zero run is compressed, something FollowsRfc5952 does
    // not check. With bytes 12 and 13 zero, as in ::1, the two texts are still compared.
    if (!compatible) {
      EXPECT_EQ(text, printed);
    }
  }
}

TEST(IPAddressTest, Classes) {
  auto a = [](const char* text) { return *IPAddress::Parse(text); };
  EXPECT_TRUE(a("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(a("::").IsUnspecified());
  EXPECT_TRUE(a("127.255.0.1").IsLoopback());
  EXPECT_TRUE(a("::1").IsLoopback());
  EXPECT_FALSE(a("::ffff:127.0.0.1").IsLoopback());
  EXPECT_TRUE(a("::ffff:127.0.0.1").Is4In6());
  EXPECT_TRUE(a("239.1.1.1").IsMulticast());
  EXPECT_TRUE(a("ff02::1").IsMulticast());
  EXPECT_TRUE(a("169.254.3.4").IsLinkLocalUnicast());
  // Link-local is fe80::/10: the first ten bits stay the same from fe80 to febf, and fec0 is the
  // first value past them.
  EXPECT_TRUE(a("febf::1").IsLinkLocalUnicast());
  EXPECT_FALSE(a("fec0::1").IsLinkLocalUnicast());
  EXPECT_TRUE(a("172.31.0.1").IsPrivate());
  EXPECT_FALSE(a("172.32.0.1").IsPrivate());
  EXPECT_TRUE(a("fd00::1").IsPrivate());
  EXPECT_FALSE(IPAddress().IsValid());
  EXPECT_EQ(IPAddress().String(), "invalid IP");
}

TEST(PrefixTest, ParseMaskAndContain) {
  auto p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Masked().String(), "10.0.0.0");
  EXPECT_TRUE(p->Contains(*IPAddress::Parse("10.255.0.1")));
  EXPECT_FALSE(p->Contains(*IPAddress::Parse("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*IPAddress::Parse("::ffff:10.0.0.1")));

  // The 23 bits cover the first group and seven bits of the second. Under the mask fe00, 03ff
  // gives 0200 and matches, while 0400 stays 0400 and does not.
  auto v6 = Prefix::Parse("2001:200::/23");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->Contains(*IPAddress::Parse("2001:3ff:ffff::1")));
  EXPECT_FALSE(v6->Contains(*IPAddress::Parse("2001:400::1")));
  EXPECT_FALSE(v6->Contains(*IPAddress::Parse("2001:200::1%eth0")));
  EXPECT_EQ(v6->String(), "2001:200::/23");

  // With zero bits there is nothing to compare, so family and zone alone decide.
  auto all = Prefix::Parse("0.0.0.0/0");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->Contains(*IPAddress::Parse("203.0.113.9")));

  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0", "10.0.0.0/",
                          "fe80::%eth0/64", "10.0.0.0/-1"}) {
    EXPECT_FALSE(Prefix::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace cspconnectioninfo
