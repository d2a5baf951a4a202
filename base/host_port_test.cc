/*
 * Runs tables of addresses through both splitters and checks that joined addresses split back.
 * Refusals in the SplitHostPort table are compared by their whole message, so a change of wording
 * or in the order of its checks shows up here. The second table holds forms the text splitter must
 * treat differently, such as an empty port or a bare IPv6 host.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostPortTest, SplitsAndRefuses) {
  struct Case {
    std::string_view address;
    std::optional<uint16_t> default_port;
    // One column serves both outcomes, and the sign of port below decides how it is read.
    std::string host;  // or the refusal's text
    int port;          // -1: refused
  };
  // Pairs of rows mark the limits: "host" with default 80 passes while "host:" with the same
  // default fails, and the twenty-digit port must be refused, not wrapped into range. The row with
  // a NUL gives its lengths, 8 and 46, because a plain literal would be cut at the NUL and test
  // "host" instead.
  const Case cases[] = {
      {"relay.example:4001", {}, "relay.example", 4001},
      {"127.0.0.1:0", {}, "127.0.0.1", 0},
      {"[::1]:65535", {}, "::1", 65535},
      {"[fe80::1%eth0]:80", {}, "fe80::1%eth0", 80},
      {"::1:8080", {}, "::1", 8080},
      {":443", {}, "", 443},
      {"[]:443", {}, "", 443},
      {"host:00080", {}, "host", 80},
      {"host", 80, "host", 80},
      {"[::1]", 80, "::1", 80},
      {"host:8080", 80, "host", 8080},
      {"host", {}, "address host: missing port in address", -1},
      {"[::1]", {}, "address [::1]: missing port in address", -1},
      {"host:", {}, "address host:: port must be 0 to 65535", -1},
      {"host:", 80, "address host:: port must be 0 to 65535", -1},
      {"host:65536", {}, "address host:65536: port must be 0 to 65535", -1},
      {"host:99999999999999999999",
       {},
       "address host:99999999999999999999: port must be 0 to 65535",
       -1},
      {"host:+80", {}, "address host:+80: port must be 0 to 65535", -1},
      {"host:-1", {}, "address host:-1: port must be 0 to 65535", -1},
      {"host:http", {}, "address host:http: port must be 0 to 65535", -1},
      {"[::1:80", {}, "address [::1:80: missing ']' in address", -1},
      {"[::1]80", {}, "address [::1]80: unexpected text after ']' in address", -1},
      {"a]b:80", {}, "address a]b:80: unexpected '[' in address", -1},
      {"[a[b]:80", {}, "address [a[b]:80: unexpected '[' in address", -1},
      {"host: 80", {}, "address host: 80: invalid character in address", -1},
      {std::string_view("host\0:80", 8),
       {},
       std::string("address host\0:80: invalid character in address", 46),
       -1},
  };
  for (const Case& c : cases) {
    // Names the address in any failure below, as the assertions do not print it themselves.
    SCOPED_TRACE(c.address);
    auto split = SplitHostPort(c.address, c.default_port);
    if (c.port < 0) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().Message(), c.host);
    } else {
      // ASSERT, not EXPECT, since the lines after it read the value and a refused address has
      // none.
      ASSERT_TRUE(split) << split.error().Message();
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    }
  }
}

TEST(HostPortTest, JoinedAddressesSplitBack) {
  // "::1" has to gain brackets and lose them again. The empty host becomes ":4001" and must come
  // back empty.
  for (std::string_view host : {"127.0.0.1", "::1", "relay.example", ""}) {
    const std::string joined = JoinHostPort(host, 4001);
    auto split = SplitHostPort(joined);
    ASSERT_TRUE(split) << joined;
    EXPECT_EQ(split->host, host);
    EXPECT_EQ(split->port, 4001);
  }
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
}

TEST(HostPortTest, SplitsTextsWithoutReadingThePort) {
  // "host:" and "host:x" succeed here because the port is not read, and "::1:80" is refused, the
  // reverse of what SplitHostPort does with such texts.
  struct Case {
    std::string_view address;
    const char* host;  // null: refused
    const char* port;
  } cases[] = {
      {"relay.example:4001", "relay.example", "4001"},
      {"[::1]:80", "::1", "80"},
      {"host:", "host", ""},
      {"host:x", "host", "x"},
      {"[::1]", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"host", nullptr, nullptr},
      {"[a]b:80", nullptr, nullptr},
      {"a]:80", nullptr, nullptr},
      {"[[a]:80", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto split = SplitHostPortText(c.address);
    // Presence is compared first, so a null expected host or port is never compared with a string
    // below.
    ASSERT_EQ(split.has_value(), c.host != nullptr) << c.address;
    if (split) {
      EXPECT_EQ(split->first, c.host);
      EXPECT_EQ(split->second, c.port);
    }
  }
  // The largest port and the first one past it, then a sign and the empty text, which must not
  // read as 0.
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_FALSE(ParsePort("65536"));
  EXPECT_FALSE(ParsePort("+80"));
  EXPECT_FALSE(ParsePort(""));
}

}  // namespace
}  // namespace base
