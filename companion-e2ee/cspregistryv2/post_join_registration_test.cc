/*
 * Checks the relay registration's encoder and decoder. A sample that should encode is built for a
 * role pair, each case then alters at most one field, and the outcome is compared with the
 * expected one. The second test turns to the decoder: the record it returns must outlive changes
 * to the input buffer, and a long run of filler must be refused.
 */
#include "companion-e2ee/cspregistryv2/post_join_registration.h"

#include <gtest/gtest.h>

#include <functional>

#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/test_records.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;

// Proof and Ticket are repeated filler bytes, not signed records. The valid cases encode with
// them, so acceptance does not depend on what they contain.
PostJoinRelayRegistration Sample(std::string_view requester, std::string_view route) {
  PostJoinRelayRegistration r;
  r.Domain = std::string(kPostJoinRegistrationDomain);
  r.Version = kPostJoinVersion;
  r.RequesterRole = std::string(requester);
  r.RouteRole = std::string(route);
  r.Proof = Filled(500, 0x71);
  r.Ticket = Filled(400, 0x72);
  r.CapabilitySHA256 = Filled(32, 0x73);
  // The controller's retry gets 32 bytes of 0x74, other pairs 32 zero bytes, so an unchanged
  // sample below encodes.
  r.RetryReleaseSHA256 = Filled(32, CarriesRetryRelease(requester, route) ? 0x74 : 0x00);
  return r;
}

TEST(PostJoinRelayRegistration, ReleaseDigestFollowsTheRolePair) {
  struct {
    const char* name;
    std::string_view requester, route;
    std::function<void(PostJoinRelayRegistration&)> change;
    bool valid;
  } cases[] = {
      {"endpoint primary", kRoleEndpoint, kRoutePrimaryLogin, [](auto&) {}, true},
      {"controller retry", kRoleController, kRouteStatus2Retry, [](auto&) {}, true},
      {"controller primary with a release", kRoleController, kRoutePrimaryLogin,
       [](auto& r) { r.RetryReleaseSHA256 = Filled(32, 1); }, false},
      {"controller retry with zeros", kRoleController, kRouteStatus2Retry,
       [](auto& r) { r.RetryReleaseSHA256 = Filled(32, 0); }, false},
      {"31-byte release digest", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& r) { r.RetryReleaseSHA256 = Filled(31, 0); }, false},
      {"31-byte release digest on retry", kRoleController, kRouteStatus2Retry,
       [](auto& r) { r.RetryReleaseSHA256 = Filled(31, 1); }, false},
      {"ticket of 4289 bytes", kRoleEndpoint, kRoutePrimaryLogin,
       [](auto& r) { r.Ticket = Filled(4289, 1); }, false},
  };
  // A 31-byte digest fails with and without a release, so the length rule does not depend on the
  // pair. The ticket case is one byte past kMaxPostJoinTicketSize, 4288.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostJoinRelayRegistration r = Sample(c.requester, c.route);
    c.change(r);
    auto encoded = EncodePostJoinRelayRegistration(r);
    EXPECT_EQ(encoded.has_value(), c.valid);
    if (!encoded) {
      EXPECT_TRUE(base::Is(encoded.error(), ErrPostJoinRegistration));
    }
  }
}

TEST(PostJoinRelayRegistration, DecodedRecordOwnsItsBytes) {
  base::Bytes bytes = *EncodePostJoinRelayRegistration(Sample(kRoleEndpoint, kRoutePrimaryLogin));
  auto decoded = DecodePostJoinRelayRegistration(bytes);
  ASSERT_TRUE(decoded.has_value());
  // Overwriting the source exposes any decoded field that still points into it.
  std::fill(bytes.begin(), bytes.end(), 0);
  EXPECT_EQ(decoded->Proof, cspwire::ByteString(Filled(500, 0x71)));
  EXPECT_EQ(decoded->Ticket, cspwire::ByteString(Filled(400, 0x72)));
  EXPECT_FALSE(DecodePostJoinRelayRegistration(Filled(20481, 0xA0)).has_value());
}

}  // namespace
}  // namespace cspregistryv2
