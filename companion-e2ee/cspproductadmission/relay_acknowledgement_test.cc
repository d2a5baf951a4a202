/*
 * Tests the plain frame, the binding hash, the building of a bound line and its parsing. A fake
 * signer with fixed bytes stands in for the Registry, so signatures are checked for placement and
 * length, not for validity. Many cases sit right at a size limit, one byte inside or outside it.
 */
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace cspproductadmission {
namespace {

base::Bytes Line(std::string_view text) { return base::ToBytes(base::AsBytes(text)); }

// Folds success into "ok", so one string comparison covers both an unexpected success and a wrong
// error.
std::string ErrorOf(const auto& result) {
  return result ? std::string("ok") : result.error().Message();
}

const base::Bytes kContext(32, 1);
const std::string kSignatureText = base::Base64UrlEncode(base::Bytes(64, 0xab));

TEST(AcknowledgementEnvelopeTest, LineFrame) {
  EXPECT_EQ(*AcknowledgementEnvelope(Line("OK x\n")), "x");
  // 3 + 12284 + 1 = 12288 bytes, the longest plain line; the case with 12285 below is one byte
  // over.
  EXPECT_EQ(*AcknowledgementEnvelope(Line("OK " + std::string(12284, 'A') + "\n")),
            std::string(12284, 'A'));
  // "OK x\n\n" has a valid frame, but its content "x\n" still holds a line break. "OK \n" is 4
  // bytes, one short of the minimum.
  for (std::string line :
       {std::string("OK \n"), std::string("OK x\r\n"), std::string("OK x"), std::string("OK\tx\n"),
        std::string("ok x\n"), std::string("OK x y\n"), std::string("OK x\ty\n"),
        std::string("OK x\n\n"), "OK " + std::string(12285, 'A') + "\n", std::string("")}) {
    EXPECT_EQ(ErrorOf(AcknowledgementEnvelope(Line(line))), "product acknowledgement rejected")
        << line;
  }
}

// "YWJj" is base64url for "abc", so the expected value hashes those three bytes and not the text.
TEST(RelayBindingTest, MatchesAnIndependentComputation) {
  // Python: sha256(label + b"\0" + context + sha256(b"abc")).
  auto binding = relayAcknowledgementBinding("YWJj", kContext);
  ASSERT_TRUE(binding);
  EXPECT_EQ(base::HexEncode(*binding),
            "62beb4870e679373f97909e7bf093beba1e672e23797267ca1a69c10e7980e71");
  // "YWJ" holds 18 bits for 2 bytes; its last character ends in the bits 01, which must be zero.
  // Accepting it would let two texts stand for the same claim.
  for (auto [text, context] : {std::pair{std::string("YWJj"), base::Bytes(32, 0)},
                               std::pair{std::string("YWJj"), base::Bytes(31, 1)},
                               std::pair{std::string("YWJk="), kContext},
                               std::pair{std::string("YWJ"), kContext} /* low bits set */,
                               std::pair{std::string(""), kContext},
                               std::pair{base::Base64UrlEncode(base::Bytes(8193, 1)), kContext}}) {
    EXPECT_EQ(ErrorOf(relayAcknowledgementBinding(text, context)), "Relay product binding rejected")
        << text.substr(0, 8);
  }
  // 8192 decoded bytes are still accepted; the 8193 above are not.
  EXPECT_TRUE(relayAcknowledgementBinding(base::Base64UrlEncode(base::Bytes(8192, 1)), kContext));
}

TEST(BindRelayAcknowledgementTest, BuildsTheBoundLine) {
  base::Bytes seen_binding;
  // Records what it is asked to sign, so the test can compare it with a binding computed
  // separately.
  AcknowledgementSigner sign = [&](base::ByteSpan binding) -> base::Result<base::Bytes> {
    seen_binding = base::ToBytes(binding);
    return base::Bytes(64, 0xab);
  };
  auto bound = BindRelayAcknowledgement(Line("OK YWJj\n"), sign, kContext);
  ASSERT_TRUE(bound) << ErrorOf(bound);
  EXPECT_EQ(base::AsText(*bound), "OK YWJj " + kSignatureText + "\n");
  EXPECT_EQ(seen_binding, base::ToBytes(*relayAcknowledgementBinding("YWJj", kContext)));

  // The built line must parse back into the same claim and signature.
  auto parsed = parseBoundRelayAcknowledgement(*bound);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->envelope_text, "YWJj");
  EXPECT_EQ(base::ToBytes(parsed->signature), base::Bytes(64, 0xab));
}

TEST(BindRelayAcknowledgementTest, Failures) {
  // Makes a signer that returns the given result whatever it is asked to sign.
  auto signing = [](base::Result<base::Bytes> result) -> AcknowledgementSigner {
    return [result](base::ByteSpan) { return result; };
  };
  const AcknowledgementSigner good = signing(base::Bytes(64, 1));
  // The expected texts tell the stages apart: bad input before signing, a claim that does not
  // decode, and a signer without a usable result.
  struct Case {
    const char* name;
    std::string line;
    AcknowledgementSigner sign;
    base::Bytes context;
    const char* want;
  } cases[] = {
      {"not a plain line", "OK YWJj\r\n", good, kContext,
       "bound Relay product acknowledgement rejected"},
      {"zero context", "OK YWJj\n", good, base::Bytes(32, 0),
       "bound Relay product acknowledgement rejected"},
      {"no signer", "OK YWJj\n", nullptr, kContext, "bound Relay product acknowledgement rejected"},
      {"claim text not base64url", "OK YW*j\n", good, kContext, "Relay product binding rejected"},
      {"signer fails", "OK YWJj\n", signing(base::Fail("custody gone")), kContext,
       "bound Relay product acknowledgement unavailable"},
      {"short signature", "OK YWJj\n", signing(base::Bytes(63, 1)), kContext,
       "bound Relay product acknowledgement unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(BindRelayAcknowledgement(Line(c.line), c.sign, c.context)), c.want) << c.name;
  }
}

TEST(ParseBoundRelayAcknowledgementTest, Refusals) {
  // 63 bytes encode to 84 characters and 65 to 87, so both fail the text length check before
  // decoding.
  const std::string sig63 = base::Base64UrlEncode(base::Bytes(63, 1));
  const std::string sig65 = base::Base64UrlEncode(base::Bytes(65, 1));
  // 91 is the rest of the line: 3 for "OK ", 1 for the space, 86 for the signature and 1 for the
  // line feed. The resulting 12325 characters cannot be valid base64url (one is left over after
  // groups of four), yet the line parses, since the claim is not decoded here.
  const std::string longest_claim(12416 - 91, 'A');
  EXPECT_TRUE(
      parseBoundRelayAcknowledgement(Line("OK " + longest_claim + " " + kSignatureText + "\n")));
  // The double space gives an empty claim, and "OK YWJj \n" an empty signature. The last case
  // keeps the length of 86 but ends in padding, so it is the decoder that refuses it.
  for (std::string line : {
           "OK YWJj " + sig63 + "\n",
           "OK YWJj " + sig65 + "\n",
           "OK " + longest_claim + "A " + kSignatureText + "\n",  // 12417 bytes
           "OK  " + kSignatureText + "\n",
           std::string("OK YWJj\n"),
           std::string("OK YWJj \n"),
           "OK YWJj " + kSignatureText + " \n",
           "OK YWJj " + kSignatureText + "\r\n",
           "OK YW\tJj " + kSignatureText + "\n",
           "OK YWJj " + kSignatureText,
           "OK YWJj " + kSignatureText.substr(0, 85) + "=\n",
       }) {
    EXPECT_EQ(ErrorOf(parseBoundRelayAcknowledgement(Line(line))),
              "bound Relay product acknowledgement rejected")
        << line;
  }
}

}  // namespace
}  // namespace cspproductadmission
