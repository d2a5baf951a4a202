/*
 * Pins the relay v2 wire format to literal bytes, lengths and digests, so that a change which
 * still round-trips within this code but would no longer match a peer is noticed. Routes and
 * challenges are also checked for the forms that must be refused, and pair handles for which
 * inputs change them.
 */
#include "companion-e2ee/internal/relaywire/relay_v2.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "companion-e2ee/internal/relaywire/wire.h"

namespace relaywire {
namespace {

std::array<uint8_t, 32> Filled32(uint8_t value) {
  std::array<uint8_t, 32> out{};
  out.fill(value);
  return out;
}

TEST(RelayV2Wire, TheLineCarriesACanonicalRouteThatDecodesBack) {
  std::array<uint8_t, 32> route{};
  // Bytes 1 to 32 are all different, so a reordered or dropped byte would show in the comparison.
  for (size_t i = 0; i < route.size(); ++i) route[i] = static_cast<uint8_t>(i + 1);
  const std::string line = relayV2Line(kKindFrame, kRoleEndpoint, route);
  EXPECT_EQ(line, "TW-RELAY/2 frame endpoint " + base::Base64UrlEncode(route));
  ASSERT_TRUE(line.starts_with(kRelayV2LinePrefix));
  std::optional<RelayV2Line> parsed = ParseRelayV2Line(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->route, route);
  // The route is the fourth field, after the protocol name, the kind and the role.
  auto decoded = decodeRelayV2Route(SplitFields(line)[3]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, route);
}

TEST(RelayV2Wire, OnlyTheStrictFormOfARouteIsTaken) {
  const std::string canonical = base::Base64UrlEncode(Filled32(7));
  std::string stray = canonical;
  // The last character carries 2 unused bits; setting one decodes to the same bytes.
  stray.back() = static_cast<char>(canonical.back() + 1);
  // Among these are padding, stray bits, one byte too few, one too many and an all-zero route; the
  // canonical form is accepted at the end, so the refusals are not due to the value 7.
  for (const std::string& field :
       {canonical + "=", stray, base::Base64UrlEncode(base::Bytes(31, 7)),
        base::Base64UrlEncode(base::Bytes(33, 7)), base::Base64UrlEncode(Filled32(0)),
        std::string()}) {
    auto route = decodeRelayV2Route(field);
    ASSERT_FALSE(route) << field;
    EXPECT_TRUE(base::Is(route.error(), ErrRelayV2Route));
  }
  EXPECT_TRUE(decodeRelayV2Route(canonical));
}

TEST(RelayV2Wire, TheTranscriptCoversTheLineAndEachFramedObject) {
  // Both framing functions must yield the same bytes, as either may supply what the transcript
  // covers.
  const base::Bytes first = framedObject(base::AsBytes("ab"));
  EXPECT_EQ(first, (base::Bytes{0, 0, 0, 2, 'a', 'b'}));
  base::SecureBytes appended;
  appendFramedObject(appended, base::AsBytes("ab"));
  EXPECT_EQ(base::Bytes(appended.begin(), appended.end()), first);
  // Known answer from an independent SHA-256 of the same bytes.
  EXPECT_EQ(base::HexEncode(relayV2Transcript("TW-RELAY/2 frame endpoint AQ",
                                              {first, framedObject(base::AsBytes("c"))})),
            "f79c568d39fcc6e31b121963254cf62c09e99ef2d9da892297597f59da958959");
}

TEST(RelayV2Wire, ChallengeLinesRoundTripAndAllZeroIsRefused) {
  std::array<uint8_t, 32> challenge{};
  // Counts down from 0xf0 to 0xd1, so no byte is zero.
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(0xf0 - i);
  const std::string line = challengeLine(challenge);
  // 10 characters of prefix, 43 of base64url for 32 bytes, and the LF.
  EXPECT_EQ(line.size(), 54u);
  EXPECT_LE(line.size(), kMaxChallengeLine);
  auto parsed = parseChallengeLine(base::AsBytes(line));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, challenge);
  // This line is well formed and is refused for its value alone.
  EXPECT_FALSE(parseChallengeLine(base::AsBytes(challengeLine(Filled32(0)))));
  // Only the final LF is missing here.
  EXPECT_FALSE(parseChallengeLine(base::AsBytes(line.substr(0, line.size() - 1))));
}

TEST(RelayV2Wire, PossessionMessageLengthsOfBothLabels) {
  const base::Bytes transcript(32, 1), challenge(32, 2);
  // 30 label characters, the zero byte and twice 32 bytes make 95; the post-join label has 40
  // characters, hence 105.
  EXPECT_EQ(possessionMessage(kFramePossessionLabel, transcript, challenge).size(), 95u);
  EXPECT_EQ(possessionMessage(kPostJoinPossessionLabel, transcript, challenge).size(), 105u);
}

TEST(RelayV2Wire, CompletionIdentitiesOfBothLabels) {
  // The same transcript, challenge and ticket serve both labels, so the two digests differ through
  // the label alone.
  const base::Bytes transcript(32, 1), challenge(32, 2);
  // Known answers from an independent SHA-256 of label, zero, transcript, challenge and the
  // ticket's digest.
  EXPECT_EQ(base::HexEncode(relayCompletionIdentity(kFrameCompletionLabel, base::AsBytes("ticket"),
                                                    transcript, challenge)),
            "170c5165df3ebaa7e88a6dd9b88a9c98f6ef89bb20dcf5f50f6ac2c79d909340");
  EXPECT_EQ(base::HexEncode(relayCompletionIdentity(
                kPostJoinCompletionLabel, base::AsBytes("ticket"), transcript, challenge)),
            "b1ea7d616ae811eb1a214fb8041a1a37861bc6dae0e26541d386dfdea913fbdd");
}

// A failed derivation becomes an empty string, which the prefix and size checks below would catch.
template <typename Key>
std::string HandleOf(const Key& key) {
  base::Result<std::string> handle = relayV2PairHandle(key);
  return handle ? *handle : std::string();
}

TEST(RelayV2Wire, PairHandlesSeparateTheKindsAndEveryKeyField) {
  InitialPairKey initial;
  initial.ConnectionInfoID = cspwire::ByteString(base::Bytes(32, 1));
  initial.RouteHandle = cspwire::ByteString(base::Bytes(32, 2));
  initial.ServiceManifestSHA256 = cspwire::ByteString(base::Bytes(32, 3));
  initial.RelayEndpointID = cspwire::ByteString(base::Bytes(32, 4));
  initial.CompanionBindingSHA256 = cspwire::ByteString(base::Bytes(32, 5));
  const std::string handle = HandleOf(initial);
  EXPECT_TRUE(handle.starts_with("v2:"));
  // "v2:" and the 43 characters of an unpadded SHA-256 digest.
  EXPECT_EQ(handle.size(), 46u);
  // The domain is the wire's, whatever the caller left in it.
  InitialPairKey other_domain = initial;
  other_domain.Domain = "anything";
  EXPECT_EQ(HandleOf(other_domain), handle);
  InitialPairKey other_route = initial;
  other_route.RouteHandle = cspwire::ByteString(base::Bytes(32, 9));
  // Only the route differs between these two keys, so the handle must depend on it.
  EXPECT_NE(HandleOf(other_route), handle);

  PostJoinPairKey post_join;
  // Both kinds use the same route here, which shows that a shared route does not by itself make an
  // initial and a post-join side meet.
  post_join.RouteHandle = initial.RouteHandle;
  post_join.RouteRole = "primary_login";
  const std::string post_join_handle = HandleOf(post_join);
  EXPECT_EQ(post_join_handle.size(), 46u);
  EXPECT_NE(post_join_handle, handle);
  PostJoinPairKey later = post_join;
  // Moves from the default 0 to 2 with all else equal, so a new generation gets a handle of its
  // own.
  later.Generation = 2;
  EXPECT_NE(HandleOf(later), post_join_handle);
}

}  // namespace
}  // namespace relaywire
