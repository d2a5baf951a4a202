/*
 * Checks how connection copy texts are decoded and how signed connection bodies are validated.
 * Most tests build a Deployment, change one thing about it, and compare the resulting error text
 * with the one expected for that layer. A copy passes through the text checks, the exact envelope
 * decoder, the envelope's shape, its signature and then the body's structure, so a case aimed at a
 * late layer has to stay valid for the earlier ones. The receipt window is tested on a body
 * directly, without a copy text. The last test reads seed files from the source tree and needs an
 * environment variable to find them.
 */
#include "companion-e2ee/cspconnectioninfo/connection_info.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo {
namespace {

using trust::Deployment;
using trust::MakeDeployment;

// Joins the prefix and the payload as given, with no encoding or checking, so a case can carry a
// malformed payload past the prefix check.
std::string Prefixed(std::string_view payload) {
  return std::string(kCopyTextPrefix) + std::string(payload);
}

// Turns both outcomes into a string. A copy that decodes when it should not then shows up in a
// comparison as "accepted" instead of reading an error that is not there.
std::string DecodeError(std::string_view copy) {
  auto decoded = DecodeCopy(copy);
  return decoded ? std::string("accepted") : decoded.error().Message();
}

// The unmodified deployment must decode, otherwise the rejection tests below would prove nothing.
// Encoding the decoded envelope again must give the original bytes, which shows that decoding
// loses nothing.
TEST(DecodeCopyTest, DeploymentCopyDecodes) {
  Deployment d = MakeDeployment();
  auto decoded = DecodeCopy(d.copy_text);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*cspwire::MarshalExact(decoded->envelope), d.connection_bytes);
  // The two bodies are compared through their exact encodings, so a difference in any encoded
  // field fails the test.
  EXPECT_EQ(*cspwire::MarshalExact(decoded->body), *cspwire::MarshalExact(d.connection));
}

// The text's own layers, checked in order: prefix and length, alphabet, canonical base64url.
TEST(DecodeCopyTest, TextLayers) {
  Deployment d = MakeDeployment();
  // The bare payload without its prefix, so that the cases can damage either part separately.
  std::string payload = d.copy_text.substr(kCopyTextPrefix.size());
  const std::string prefix = "phone-free connection copy prefix rejected";
  const std::string alphabet = "phone-free connection copy alphabet rejected";
  const std::string encoding = "phone-free connection copy encoding rejected";
  // Each case breaks one layer and leaves the earlier ones intact. An empty or overlong payload is
  // reported with the prefix text, even though the prefix itself is right. In "AB" the letters
  // stand for 000000 and 000001: the first eight bits make the byte 0x00 and the remaining four
  // are 0001, not zero. "AAAAA" leaves one character over after a group of four, and its six bits
  // cannot fill a byte.
  struct Case {
    std::string name;
    std::string copy;
    std::string error;
  } cases[] = {
      {"empty", "", prefix},
      {"prefix only", std::string(kCopyTextPrefix), prefix},
      {"other prefix", "TW-LINK-JOIN-2:" + payload, prefix},
      {"lower-case prefix", "tw-link-join-1:" + payload, prefix},
      {"payload too long", Prefixed(std::string(kMaxCopyPayloadSize + 1, 'A')), prefix},
      {"padding", Prefixed(payload + "="), alphabet},
      {"trailing line break", Prefixed(payload + "\n"), alphabet},
      {"embedded space", Prefixed(payload.substr(0, 10) + " " + payload.substr(10)), alphabet},
      {"standard alphabet", Prefixed(payload + "+/"), alphabet},
      {"non-ASCII", Prefixed(payload + "\xC3\xA9"), alphabet},
      // Two characters carry one byte and four unused bits, which must be zero.
      {"unused bits set", Prefixed("AB"), encoding},
      {"dangling character", Prefixed("AAAAA"), encoding},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(c.copy), c.error) << c.name;
  }
  // The longest payload passes the text checks and fails only as CBOR.
  std::string longest = DecodeError(Prefixed(std::string(kMaxCopyPayloadSize, 'A')));
  // A payload made only of 'A' decodes to zero bytes, and a leading 0x00 is the CBOR integer 0,
  // not an envelope. The exact CBOR error text is left open; it only must not be one of the three
  // text errors.
  for (const std::string& text : {prefix, alphabet, encoding}) EXPECT_NE(longest, text);
}

// Follows the layers behind the text: exact decoding first, then the envelope's shape, then its
// signature.
TEST(DecodeCopyTest, EnvelopeLayers) {
  Deployment d = MakeDeployment();
  // Trailing data after the envelope: the exact decoder's own error comes through unchanged.
  base::Bytes trailing = d.connection_bytes;
  trailing.push_back(0x00);
  // Decoding into a scratch envelope yields the expected error straight from the decoder, so the
  // test does not repeat the decoder's wording.
  Envelope scratch;
  EXPECT_EQ(DecodeError(trust::CopyText(trailing)),
            cspwire::UnmarshalExact(trailing, scratch).error().Message());

  // Decodes the good envelope, applies the edit and encodes it again without signing. Any change
  // to the body therefore leaves a signature that no longer matches.
  auto envelope_copy = [&](std::function<void(Envelope&)> edit) {
    Envelope e;
    EXPECT_TRUE(cspwire::UnmarshalExact(d.connection_bytes, e));
    edit(e);
    return trust::CopyText(*cspwire::MarshalExact(e));
  };
  // A signature of 63 bytes is refused for its shape, before verification, hence the envelope text
  // and not the signature text.
  EXPECT_EQ(DecodeError(envelope_copy([](Envelope& e) {
              e.Signature = cspwire::ByteString(e.Signature.span().first(63));
            })),
            "phone-free connection envelope rejected");
  EXPECT_EQ(DecodeError(envelope_copy([](Envelope& e) { e.Body = cspwire::ByteString::Empty(); })),
            "phone-free connection envelope rejected");
  // Flipping one bit keeps the length, so the envelope passes the shape check and fails only at
  // verification.
  EXPECT_EQ(DecodeError(envelope_copy([](Envelope& e) { e.Signature.Mutable()[5] ^= 0x01; })),
            "phone-free connection signature rejected");
  // One byte of the display name changed after signing: still a valid body, not the signed one.
  EXPECT_EQ(DecodeError(envelope_copy([](Envelope& e) {
              // Finds the name inside the encoded body and overwrites its first letter. The
              // replacement has the same length, so the CBOR length prefixes stay correct and the
              // body still decodes.
              base::SecureBytes& body = e.Body.Mutable();
              std::string_view name = "Test Companion";
              auto at = std::search(body.begin(), body.end(), name.begin(), name.end());
              ASSERT_NE(at, body.end());
              *at = 'U';
            })),
            "phone-free connection signature rejected");
}

// One field of the signed body changed (and signed again by the Companion) gives the text of the
// first group of rules it breaks.
TEST(ValidateStructureTest, TamperTable) {
  // The four texts stand in the order in which the groups are checked. A manifest audience of
  // "tw-other" is well formed by itself, so it passes the references group and fails only where
  // the trust roots are compared.
  const std::string body = "phone-free connection body rejected";
  const std::string references = "phone-free connection references rejected";
  const std::string roots = "phone-free connection trust roots disagree";
  const std::string update = "phone-free connection signed update rejected";
  using Edit = std::function<void(Body&)>;
  // Gives a byte string of any length, for the fields whose length is the rule under test.
  auto bytes = [](size_t n) { return cspwire::ByteString(base::Bytes(n, 0x5A)); };
  struct Case {
    std::string name;
    Edit edit;
    std::string error;
  } cases[] = {
      {"domain", [](Body& b) { b.Domain += " "; }, body},
      {"version", [](Body& b) { b.Version = 2; }, body},
      {"profile", [](Body& b) { b.Profile = "link_join_v2"; }, body},
      {"media relay status", [](Body& b) { b.MediaRelay.Status = "available"; }, body},
      {"media relay address", [](Body& b) { b.MediaRelay.Address = "192.0.2.1:3478"; }, body},
      {"connection id length", [&](Body& b) { b.ConnectionInfoID = bytes(31); }, body},
      {"issued beyond int64", [](Body& b) { b.IssuedAtMS = continuous::kMaxUnixMS + 1; }, body},
      {"expires before issue", [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS - 1; }, body},
      {"lifetime 300001 ms",
       [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS + kMaxConnectionLifetimeMS + 1; }, body},
      {"companion kind", [](Body& b) { b.Companion.Kind = "agent"; }, body},
      {"companion fingerprint", [](Body& b) { b.Companion.Fingerprint.Mutable()[0] ^= 1; }, body},
      {"route handle length", [&](Body& b) { b.RouteHandle = bytes(33); }, body},
      {"producer build length", [&](Body& b) { b.ProducerArtifactBuildID = bytes(0); }, body},
      {"producer channel", [](Body& b) { b.ProducerArtifactChannel = "staging"; }, body},
      {"release empty", [&](Body& b) { b.ProducerProductRelease = bytes(0); }, body},
      {"release 4097 bytes", [&](Body& b) { b.ProducerProductRelease = bytes(4097); }, body},
      {"node statement 4097 bytes", [&](Body& b) { b.SecurityNodeStatement = bytes(4097); }, body},
      {"manifest reference domain", [](Body& b) { b.ServiceManifest.Domain = "x"; }, references},
      {"manifest revision 0", [](Body& b) { b.ServiceManifest.ManifestRevision = 0; }, references},
      {"manifest digest length", [&](Body& b) { b.ServiceManifest.ManifestSHA256 = bytes(31); },
       references},
      {"trust audience empty", [](Body& b) { b.RegistryTrust.Audience = ""; }, references},
      {"trust root epoch beyond int64",
       [](Body& b) { b.RegistryTrust.RootEpoch = continuous::kMaxUnixMS + 1; }, references},
      {"preferred key length", [&](Body& b) { b.RegistryTrust.PreferredKeyID = bytes(31); },
       references},
      {"relay endpoint length", [&](Body& b) { b.RelayEndpoint.EndpointID = bytes(31); },
       references},
      {"registry endpoint empty", [&](Body& b) { b.RegistryEndpoint.EndpointID = bytes(0); },
       references},
      {"audiences differ", [](Body& b) { b.ServiceManifest.Audience = "tw-other"; }, roots},
      {"epochs differ", [](Body& b) { b.RegistryTrust.RootEpoch = 2; }, roots},
      {"root key ids differ", [](Body& b) { b.RegistryTrust.RootKeyID.Mutable()[31] ^= 1; }, roots},
      {"manifest signature length",
       [](Body& b) { b.ManifestEnvelope.Signature = cspwire::ByteString(base::Bytes(63)); },
       update},
      {"bundle update body empty",
       [](Body& b) { b.RegistryBundleEnvelope.Body = cspwire::ByteString::Empty(); }, update},
      {"manifest body 6145 bytes",
       [&](Body& b) { b.ManifestEnvelope.Body = bytes(kMaxSignedUpdateBodySize + 1); }, update},
  };
  // Every edit is checked by two routes, through the signed copy text and directly on the body.
  // Both must give the same text, so a body rule cannot be hidden behind an envelope or signature
  // error.
  for (const Case& c : cases) {
    Deployment d = MakeDeployment({.edit_connection = c.edit});
    EXPECT_EQ(DecodeError(d.copy_text), c.error) << c.name;
    EXPECT_EQ(d.connection.ValidateStructure().error().Message(), c.error) << c.name;
  }
}

// The accepted side of the limits in the tamper table: 300000 ms passes where 300001 fails, and
// 4096 bytes pass where 4097 fail. A limit shifted by one in either direction breaks one of the
// two tests.
TEST(ValidateStructureTest, BoundsThatHold) {
  using Edit = std::function<void(Body&)>;
  struct Case {
    std::string name;
    Edit edit;
  } cases[] = {
      {"lifetime 300000 ms",
       [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS + kMaxConnectionLifetimeMS; }},
      {"lifetime 0", [](Body& b) { b.ExpiresAtMS = b.IssuedAtMS; }},
      {"release 4096 bytes",
       [](Body& b) { b.ProducerProductRelease = cspwire::ByteString(base::Bytes(4096, 1)); }},
      {"node statement 4096 bytes",
       [](Body& b) { b.SecurityNodeStatement = cspwire::ByteString(base::Bytes(4096, 1)); }},
      {"manifest body 6144 bytes",
       [](Body& b) {
         // The filler is not an encoded manifest, yet the copy must decode: at this stage the
         // update's body is judged by its size, not by its content.
         b.ManifestEnvelope.Body = cspwire::ByteString(base::Bytes(kMaxSignedUpdateBodySize, 1));
       }},
      {"production channel", [](Body& b) { b.ProducerArtifactChannel = "production"; }},
  };
  for (const Case& c : cases) {
    Deployment d = MakeDeployment({.edit_connection = c.edit});
    auto decoded = DecodeCopy(d.copy_text);
    // The message after the check is evaluated only on failure, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().Message();
  }
}

// An empty node statement is valid and is dropped from the encoded map instead of being written as
// an empty string.
TEST(ValidateStructureTest, EmptyNodeStatementIsLeftOut) {
  Deployment d = MakeDeployment(
      {.edit_connection = [](Body& b) { b.SecurityNodeStatement = cspwire::ByteString(); }});
  auto decoded = DecodeCopy(d.copy_text);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The first byte of a CBOR map of up to 23 entries is 0xA0 plus the count: 18 entries give 0xB2,
  // and 19 would give 0xB3.
  EXPECT_TRUE(decoded->body.SecurityNodeStatement.empty());
  // A map of 18 entries, where the full body has 19.
  EXPECT_EQ(decoded->envelope.Body[0], 0xB2);
}

// The window is lopsided. The clock allowance of 120000 ms applies only before the issue time,
// while expiry is exact: a receipt at the expiry millisecond passes and one millisecond later
// fails.
TEST(ValidateReceiptTest, Window) {
  Deployment d = MakeDeployment();
  const Body& b = d.connection;
  const std::string not_yet =
      "Connection blocked: the signed connection invitation is not yet active at the verified "
      "Registry time. Prepare a fresh connection.";
  const std::string expired =
      "Connection blocked: the signed connection invitation has expired. Prepare a fresh "
      "connection.";
  struct Case {
    std::string name;
    uint64_t receipt_ms;
    std::string error;
  } cases[] = {
      {"issued 120000 ms after receipt", b.IssuedAtMS - kConnectionClockSkewMS, "ok"},
      {"issued 120001 ms after receipt", b.IssuedAtMS - kConnectionClockSkewMS - 1, not_yet},
      {"received at expiry", b.ExpiresAtMS, "ok"},
      {"received 1 ms after expiry", b.ExpiresAtMS + 1, expired},
      {"receipt beyond int64", continuous::kMaxUnixMS + 1,
       "phone-free connection receipt time rejected"},
  };
  for (const Case& c : cases) {
    base::Status s = b.ValidateReceipt(c.receipt_ms);
    EXPECT_EQ(s ? "ok" : s.error().Message(), c.error) << c.name;
    // Looks for the typed clock error behind the message; a success has no error to inspect.
    const ClockValidityError* clock = s ? nullptr : base::As<ClockValidityError>(s.error());
    // Only the two window failures carry the typed error, with NotYetValid telling them apart. A
    // receipt time out of range is a plain rejection, so callers can tell a clock problem from bad
    // input.
    if (c.error == not_yet || c.error == expired) {
      ASSERT_NE(clock, nullptr) << c.name;
      EXPECT_TRUE(clock->ConnectionInfo) << c.name;
      EXPECT_EQ(clock->NotYetValid, c.error == not_yet) << c.name;
    } else {
      EXPECT_EQ(clock, nullptr) << c.name;
    }
  }
  // Structure comes first.
  Body broken = b;
  // The receipt time used here lies inside the window, so the rejection can only come from the
  // structure check.
  broken.Version = 0;
  EXPECT_EQ(broken.ValidateReceipt(b.IssuedAtMS).error().Message(),
            "phone-free connection body rejected");
}

// The fuzz target's seeds must stay copy texts that decode, or the fuzzer starts from nothing.
TEST(DecodeCopyTest, FuzzSeedsDecode) {
  // Without the variable the test fails instead of being skipped.
  const char* root = std::getenv("TW_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TW_SOURCE_DIR is not set";
  std::filesystem::path dir =
      std::filesystem::path(root) / "companion-e2ee/cspconnectioninfo/corpus/copy";
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the file's bytes unchanged. A seed that ends in a line break would be
    // rejected by the alphabet check.
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(DecodeCopy(text)) << entry.path();
    ++seeds;
  }
  // An empty directory would run the loop zero times and pass, so a minimum number of seeds is
  // required.
  EXPECT_GE(seeds, 2u);
}

}  // namespace
}  // namespace cspconnectioninfo
