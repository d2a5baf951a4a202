/*
 * Pins down the text side of the relay wire at its boundaries: lengths one below and one above a
 * limit, characters just outside an alphabet, and lines with a single faulty field. The v1 and
 * server name tests run tables of inputs and print the failing input, since the loop alone would
 * not show which case broke. Shared constants supply a shortest valid handle and a valid locator
 * digest, so that a refusal can be traced to the one part a case changes.
 */
#include "companion-e2ee/internal/relaywire/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace relaywire {
namespace {

// 24 is the shortest length a handle may have, so dropping a single character makes it invalid.
const std::string kHandle24(24, 'a');
const std::string kHex64(64, 'b');

TEST(Wire, HandlesAndLocators) {
  EXPECT_TRUE(validHandle(kHandle24));
  EXPECT_TRUE(validHandle(std::string(128, '-')));
  // Holds every allowed character once, 37 in all, which is well inside the length range.
  EXPECT_TRUE(validHandle("0123456789-abcdefghijklmnopqrstuvwxyz"));
  EXPECT_FALSE(validHandle(std::string(23, 'a')));
  EXPECT_FALSE(validHandle(std::string(129, 'a')));
  // Still 24 characters long, so the capital letter alone causes the refusal; the next case does
  // the same with a dot.
  EXPECT_FALSE(validHandle("A" + std::string(23, 'a')));
  EXPECT_FALSE(validHandle(std::string(23, 'a') + "."));

  EXPECT_TRUE(validLocator("sha256:" + kHex64));
  EXPECT_TRUE(validLocator("public:" + std::string(64, '9')));
  EXPECT_FALSE(validLocator("sha256:" + std::string(63, 'b')));
  // 63 and 65 digits bracket the exact length; the case after this one keeps 64 but ends in a
  // capital, which the locator rule does not fold to lower case.
  EXPECT_FALSE(validLocator("sha256:" + std::string(65, 'b')));
  EXPECT_FALSE(validLocator("sha256:" + std::string(63, 'b') + "B"));
  EXPECT_FALSE(validLocator("sha512:" + kHex64));
}

TEST(Wire, TrimSplitAndReasons) {
  EXPECT_EQ(TrimLine(" \t\r\nTW-RELAY/1 raw\r\n"), "TW-RELAY/1 raw");
  EXPECT_EQ(SplitFields("  a \t b\r\n c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(SplitFields(" \t ").empty());
  EXPECT_EQ(ErrLine("relay draining"), "ERR relay draining\n");
  // One byte over the limit: 97 characters go in, 96 come out, and the LF is still added after the
  // cut.
  EXPECT_EQ(ErrLine(std::string(97, 'x')), "ERR " + std::string(96, 'x') + "\n");
}

TEST(Wire, HandleFromServerName) {
  const std::string suffix(kDefaultSNISuffix);
  // With two trailing dots one is left after the drop, so the suffix no longer matches. The name
  // with "x." in front does match, but what remains contains a dot, and the bare suffix leaves an
  // empty handle.
  struct Case {
    std::string name;
    std::optional<std::string> handle;
  } cases[] = {
      {kHandle24 + ".relay.invalid", kHandle24},
      {"AAAAAAAAAAAAAAAAAAAAAAAA.RELAY.INVALID.", kHandle24},
      {kHandle24 + ".relay.invalid..", std::nullopt},
      {"x." + kHandle24 + ".relay.invalid", std::nullopt},
      {kHandle24 + ".relay.example", std::nullopt},
      {std::string(23, 'a') + ".relay.invalid", std::nullopt},
      {".relay.invalid", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(handleFromSNI(c.name, suffix), c.handle) << c.name;
}

TEST(Wire, RelayV1Lines) {
  const std::string h = kHandle24;
  const std::string loc = "sha256:" + kHex64;
  const std::string proof = "proof:" + base::Base64UrlEncode(base::Bytes(3, 7));
  // Bad lines are built so that one check decides the reply. The extra "x" makes seven fields, one
  // above the maximum, and 2049 proof bytes are one above kMaxProofBytes. "proof:AB" holds 12
  // bits, of which 8 make a byte and the last four are 0001 instead of zero, so the decoder has to
  // be strict about leftover bits. An empty "proof:" is refused too, so that an empty proof in a
  // registration can only mean that none was sent.
  struct Case {
    std::string line;
    std::string_view reply;  // empty: not refused by its form
  } cases[] = {
      {"TW-RELAY/1 frame endpoint " + h, ""},
      {"TW-RELAY/1 raw endpoint " + h, ""},
      {"TW-RELAY/1 frame controller " + h + " " + loc + " " + proof, ""},
      {"TW-RELAY/1 frame endpoint " + std::string(23, 'a'), kReplyInvalidRegistration},
      {"TW-RELAY/1 frame endpoint B" + std::string(23, 'a'), kReplyInvalidRegistration},
      {"TW-RELAY/1 frame endpoint", kReplyInvalidRegistration},
      {"TW-RELAY/2 frame endpoint " + h, kReplyInvalidRegistration},
      {"", kReplyInvalidRegistration},
      {"TW-RELAY/1 frame endpoint " + h + " " + loc + " " + proof + " x",
       kReplyInvalidRegistration},
      {"TW-RELAY/1 frame endpoint " + h + " " + loc + " token:AAAA", kReplyInvalidRegistration},
      {"TW-RELAY/1 frame endpoint " + h + " " + loc + " proof:", kReplyInvalidRegistration},
      {"TW-RELAY/1 frame endpoint " + h + " " + loc + " proof:AB", kReplyInvalidRegistration},
      {"TW-RELAY/1 frame endpoint " + h + " " + loc +
           " proof:" + base::Base64UrlEncode(base::Bytes(2049, 1)),
       kReplyInvalidRegistration},
      {"TW-RELAY/1 raw controller " + h, kReplyInvalidRole},
      {"TW-RELAY/1 raw endpoint " + h + " " + loc, kReplyInvalidRole},
      {"TW-RELAY/1 tunnel endpoint " + h, kReplyInvalidRole},
      {"TW-RELAY/1 frame peer " + h, kReplyInvalidRole},
      {"TW-RELAY/1 frame endpoint " + h + " sha256:" + std::string(63, 'b'), kReplyInvalidRole},
      {"TW-RELAY/1 frame endpoint " + h + " sha256:" + std::string(65, 'b'), kReplyInvalidRole},
      {"TW-RELAY/1 frame endpoint " + h + " sha256:" + std::string(64, 'B'), kReplyInvalidRole},
      {"TW-RELAY/1 identity client " + std::string(23, 'a'), kReplyInvalidRegistration},
  };
  for (const Case& c : cases) {
    RelayV1Line parsed = ParseRelayV1Line(c.line);
    if (c.reply.empty()) {
      // Being merely not refused is not enough: an identity or resolve result would fail here as
      // well.
      EXPECT_TRUE(std::holds_alternative<RegistrationLine>(parsed)) << c.line;
    } else if (auto* refused = std::get_if<RefusedLine>(&parsed)) {
      EXPECT_EQ(refused->reply, c.reply) << c.line;
    } else {
      ADD_FAILURE() << "not refused: " << c.line;
    }
  }

  // The double space and the tab check that fields may be separated by any run of white space.
  // `std::get` throws if the line is classified otherwise, which fails the test.
  auto reg = std::get<RegistrationLine>(
      ParseRelayV1Line("TW-RELAY/1  frame\tcontroller " + h + " " + loc + " " + proof));
  EXPECT_EQ(reg.mode, "frame");
  EXPECT_EQ(reg.role, "controller");
  EXPECT_EQ(reg.handle, h);
  EXPECT_EQ(reg.locator, loc);
  EXPECT_EQ(reg.proof, base::Bytes(3, 7));

  EXPECT_TRUE(std::holds_alternative<IdentityRequestLine>(
      ParseRelayV1Line("TW-RELAY/1 identity client " + h)));
  // A resolve line is served whatever its fourth field; the resolve judges the locator.
  auto resolve = std::get<ResolveLine>(ParseRelayV1Line("TW-RELAY/1 resolve controller x"));
  EXPECT_EQ(resolve.locator, "x");
}

TEST(Wire, RelayV2Lines) {
  base::Bytes route(32, 1);
  const std::string good = base::Base64UrlEncode(route);
  auto line = ParseRelayV2Line("TW-RELAY/2 post-join endpoint " + good);
  // Has to be an ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, "post-join");
  EXPECT_EQ(line->role, "endpoint");
  EXPECT_EQ(base::Bytes(line->route.begin(), line->route.end()), route);

  std::string non_canonical = good;
  // 43 characters carry 258 bits for a route of 256, so the last one has two spare bits. The final
  // byte 0x01 encodes there as 'E' (000100); 'F' (000101) sets a spare bit and leaves the bytes
  // unchanged. Refusing it keeps a route to one spelling.
  non_canonical.back() = 'F';  // same bytes with stray trailing bits
  // Kind and role are valid in this loop, so the route alone causes each refusal: one byte short,
  // one byte long, all zero, or not canonical.
  for (const std::string& bad : {
           base::Base64UrlEncode(base::Bytes(31, 1)),
           base::Base64UrlEncode(base::Bytes(33, 1)),
           base::Base64UrlEncode(base::Bytes(32, 0)),
           non_canonical,
       }) {
    EXPECT_FALSE(ParseRelayV2Line("TW-RELAY/2 frame controller " + bad)) << bad;
  }
  // "raw" is a mode of v1 lines only. These three lines carry a good route, so the fault lies in
  // the kind, the role or the field count.
  EXPECT_FALSE(ParseRelayV2Line("TW-RELAY/2 raw controller " + good));
  EXPECT_FALSE(ParseRelayV2Line("TW-RELAY/2 frame peer " + good));
  EXPECT_FALSE(ParseRelayV2Line("TW-RELAY/2 frame controller " + good + " x"));
}

}  // namespace
}  // namespace relaywire
