/*
 * Tests the statement's rules with one change at a time to a valid sample, and the exact map
 * encoding with short byte strings written by hand. Each statement case also picks the time of the
 * check, so both ends of the validity window are covered.
 */
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/registry/registry_fixtures.h"

namespace cspregistrytrust {
namespace {

// The sample is issued at this time, and the cases give their check times as offsets from it. It
// is still valid exactly 7 days later and refused one millisecond after that.
constexpr uint64_t kIssuedMS = 1700000000000;
const base::Bytes kKeyID(32, 0x77);

TEST(SecurityNodeStatementBody, ValidateAt) {
  struct {
    const char* name;
    std::function<void(SecurityNodeStatementBody&)> change;
    uint64_t at_ms;
    const base::Error* want;
  } cases[] = {
      {"sample at its start", [](auto&) {}, kIssuedMS, nullptr},
      {"sample at its expiry", [](auto&) {}, kIssuedMS + 7 * 86400000ull, nullptr},
      {"after its expiry", [](auto&) {}, kIssuedMS + 7 * 86400000ull + 1,
       &ErrNodeStatementRejected},
      {"before it is valid", [](auto& s) { s.NotBeforeMS = kIssuedMS + 10; }, kIssuedMS + 9,
       &ErrNodeStatementRejected},
      {"node ID of 64 bytes", [](auto& s) { s.NodeID = "a" + std::string(63, '-'); }, kIssuedMS,
       nullptr},
      {"node ID of 65 bytes", [](auto& s) { s.NodeID = std::string(65, 'a'); }, kIssuedMS,
       &ErrNodeStatementRejected},
      {"node ID beginning with _", [](auto& s) { s.NodeID = "_a"; }, kIssuedMS,
       &ErrNodeStatementRejected},
      {"channel Test", [](auto& s) { s.Channel = "Test"; }, kIssuedMS, &ErrNodeStatementRejected},
      {"revision 0", [](auto& s) { s.NodeRevision = 0; }, kIssuedMS, &ErrNodeStatementRejected},
      {"zero node key digest", [](auto& s) { s.NodeKeySHA256 = base::Bytes(32, 0); }, kIssuedMS,
       &ErrNodeStatementRejected},
      {"endpoint that is an array",
       [](auto& s) {
         // Well-formed bytes of an array, so the refusal comes from the outermost item not being a
         // map.
         s.EndpointCBOR = base::Bytes{0x81, 0x01};
       },
       kIssuedMS, &ErrNodeEndpointEncoding},
      {"endpoint with a text key",
       [](auto& s) {
         // The map is in its shortest form and fails only because its key is a text. The same kind
         // of key is accepted in a nested map below.
         s.EndpointCBOR = base::Bytes{0xA1, 0x61, 'k', 0x01};
       },
       kIssuedMS, &ErrNodeEndpointEncoding},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityNodeStatementBody s = registry::NodeStatement("registry.test", kKeyID, kIssuedMS);
    c.change(s);
    auto st = s.ValidateAt(c.at_ms);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().Message();
    }
  }
}

TEST(ExactUnsignedKeyMap, AcceptsOnlyTheExactForm) {
  // The non-minimal cases turn on the minimum for each width: key 1 written as 18 01 is below 24,
  // and value 16 written as 19 00 10 is below 256. In the case with every kind of value the last
  // key is 24, the first integer that needs a second byte, so it sorts after the one-byte keys.
  struct {
    const char* name;
    base::Bytes data;
    bool exact;
  } cases[] = {
      {"empty map", {0xA0}, true},
      {"values of every kind",
       {0xA6, 0x01, 0x63, 'a',  'b', 'c',  0x02, 0x42, 0x00, 0x01, 0x03, 0x82, 0x01,
        0x20, 0x04, 0xA1, 0x61, 'x', 0xF6, 0x05, 0xF9, 0x3C, 0x00, 0x18, 0x18, 0xF5},
       true},
      {"keys out of order", {0xA2, 0x02, 0x00, 0x01, 0x00}, false},
      {"the same key twice", {0xA2, 0x01, 0x00, 0x01, 0x00}, false},
      {"non-minimal key", {0xA1, 0x18, 0x01, 0x00}, false},
      {"non-minimal value", {0xA1, 0x01, 0x19, 0x00, 0x10}, false},
      {"float that fits a half written as a single",
       {0xA1, 0x01, 0xFA, 0x3F, 0x80, 0x00, 0x00},
       false},
      {"nested map keys out of order", {0xA1, 0x01, 0xA2, 0x61, 'b', 0x00, 0x61, 'a', 0x00}, false},
      {"nested map with the shorter key first",
       {0xA1, 0x01, 0xA2, 0x61, 'b', 0x00, 0x62, 'a', 'a', 0x00},
       true},
      {"trailing byte", {0xA0, 0x00}, false},
      {"tagged value", {0xA1, 0x01, 0xC1, 0x00}, false},
      {"negative key", {0xA1, 0x20, 0x00}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows refused by the codec and rows refused by the exact-form walk look alike here, since the
    // function returns only a bool.
    EXPECT_EQ(IsExactUnsignedKeyMap(c.data), c.exact);
  }
}

}  // namespace
}  // namespace cspregistrytrust
