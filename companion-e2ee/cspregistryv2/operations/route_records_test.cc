// The records that name a security relay: target routes with their publication and lookup, relay
// recommendations and node trust requests.

#include <gtest/gtest.h>

#include <functional>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/test_expect.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2 {
namespace {

using cspconnectioninfo::FixedServiceEndpoint;
using testing::ExpectError;
using testing::Filled;
using testing::kAudience;
using testing::kNowMS;
using testing::SampleIdentity;
using testing::TestIdentity;

// Fixture with a relay that has a node key digest, the same relay without one, and two identities
// of different kinds. The helpers build records that the table cases then alter, so a rejection
// can be traced to the named change.
class RouteRecordsTest : public ::testing::Test {
 protected:
  RouteRecordsTest() : deployment_(trust::MakeDeployment()) {
    plain_relay_ = deployment_.relay_endpoint;
    // The digest is cleared before sealing, because the copied endpoint was made with the digest
    // in place.
    plain_relay_.NodeKeySHA256 = cspwire::ByteString::Null();
    trust::SealEndpoint(plain_relay_);
  }

  // Gives a route that passes Validate() with either relay. Its statement is left empty, as a
  // publication requires, and revision 5 is the successor of the expected revision 4 used in the
  // publication test.
  TargetRoute Route(const FixedServiceEndpoint& relay) const {
    TargetRoute r;
    r.Domain = std::string(kTargetRouteDomain);
    r.Target = companion_.binding;
    r.Channel = "test";
    r.SecurityRelay = relay;
    r.MediaRelay.Status = std::string(kMediaRelayUnavailable);
    r.Revision = 5;
    r.PreparedAtMS = kNowMS;
    return r;
  }

  // Signs whatever it is given, without validating it, so that tests can produce a well-formed
  // envelope around a wrong revision, audience or signer. The signature is made under the same
  // domain label that decodeTargetRoutePublication verifies.
  base::Bytes Publication(const TargetRoute& route, uint64_t expected_revision,
                          const TestIdentity& signer, std::string_view audience = kAudience) {
    targetRoutePublicationBody body{std::string(kTargetRoutePublicationDomain),
                                    std::string(audience), route, expected_revision};
    auto envelope = cspwire::SignEnvelope(kTargetRoutePublicationDomain,
                                          *cspwire::MarshalExact(body), signer.key.secret_key);
    return *cspwire::MarshalExact(*envelope);
  }

  trust::Deployment deployment_;
  FixedServiceEndpoint plain_relay_;
  // The kinds differ on purpose of the checks: a Companion may be a route target and an Agent may
  // not, so agent_ serves both as a refused target and as a wrong signer.
  TestIdentity companion_ = SampleIdentity(cspidentity::kKindCompanion, 482913705, 0x02);
  TestIdentity agent_ = SampleIdentity(cspidentity::kKindAgent, 731004256, 0x01);
};

// A node relay without a statement is valid in a route, unlike in a relay recommendation, because
// a publication has to leave the statement out. The 4096-byte filler passes since Validate() looks
// at the statement's length and not at its content.
TEST_F(RouteRecordsTest, TargetRouteRules) {
  const base::Bytes& statement = deployment_.node_statement_bytes;
  struct {
    const char* name;
    bool node_relay;
    std::function<void(TargetRoute&)> change;
    bool valid;
  } cases[] = {
      {"plain relay", false, nullptr, true},
      {"node relay with its statement", true,
       [&](TargetRoute& r) { r.SecurityNodeStatement = statement; }, true},
      {"node relay without a statement", true, nullptr, true},
      {"statement of 4096 bytes", true,
       [](TargetRoute& r) { r.SecurityNodeStatement = Filled(4096, 1); }, true},
      {"statement of 4097 bytes", true,
       [](TargetRoute& r) { r.SecurityNodeStatement = Filled(4097, 1); }, false},
      {"statement without a node key digest", false,
       [&](TargetRoute& r) { r.SecurityNodeStatement = statement; }, false},
      {"media relay with an address", false,
       [](TargetRoute& r) { r.MediaRelay.Address = "turn.example:3478"; }, false},
      {"media relay available", false, [](TargetRoute& r) { r.MediaRelay.Status = "available"; },
       false},
      {"agent target", false, [&](TargetRoute& r) { r.Target = agent_.binding; }, false},
      {"relay of the production channel", false, [](TargetRoute& r) { r.Channel = "production"; },
       false},
      {"revision 0", false, [](TargetRoute& r) { r.Revision = 0; }, false},
      {"prepared beyond 2^63-1", false,
       [](TargetRoute& r) { r.PreparedAtMS = continuous::kMaxUnixMS + 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetRoute route = Route(c.node_relay ? deployment_.relay_endpoint : plain_relay_);
    // A row with nullptr holds an empty std::function, which tests false; calling it would throw,
    // so the base route is used unchanged.
    if (c.change) c.change(route);
    ExpectError(route.Validate(), c.valid ? nullptr : &ErrTargetRoute);
  }
}

// A revision must be exactly one above the expected revision. Faults in the content give
// ErrTargetRoutePublication; the signature error appears once the content has been accepted.
TEST_F(RouteRecordsTest, PublicationRevisionsAudienceAndSigner) {
  TargetRoute route = Route(deployment_.relay_endpoint);
  auto body = decodeTargetRoutePublication(Publication(route, 4, companion_), kAudience);
  // An ASSERT, not an EXPECT, because the next line reads the body and must not run without one.
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(body->Route.Revision, 5u);

  TargetRoute sixth = route;
  sixth.Revision = 6;
  // The highest revision is still valid in a route, so this row is rejected for its expected
  // revision, which may be at most 2^63-2 to leave room for a successor.
  TargetRoute last = route;
  last.Revision = continuous::kMaxUnixMS;
  // Valid as a route, because the relay has a node key digest, but refused inside a publication.
  TargetRoute with_statement = route;
  with_statement.SecurityNodeStatement = deployment_.node_statement_bytes;
  struct {
    const char* name;
    base::Bytes publication;
    const base::Error* want;
  } cases[] = {
      {"revision 4 to 6", Publication(sixth, 4, companion_), &ErrTargetRoutePublication},
      {"expected revision 2^63-1", Publication(last, continuous::kMaxUnixMS, companion_),
       &ErrTargetRoutePublication},
      {"with a node statement", Publication(with_statement, 4, companion_),
       &ErrTargetRoutePublication},
      {"for another audience", Publication(route, 4, companion_, "registry.other"),
       &ErrTargetRoutePublication},
      {"signed by another key", Publication(route, 4, agent_), &ErrTargetRouteSignature},
      {"over 4096 bytes", Filled(4097, 0xA2), &ErrTargetRoutePublication},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(decodeTargetRoutePublication(c.publication, kAudience), c.want);
  }
}

// Takes one lookup through three stages: no owner, owner proofs that hold or fail for different
// reasons, and finally a decoded request, where the audience matters too.
TEST_F(RouteRecordsTest, LookupWithAndWithoutOwner) {
  const cspidentity::Binding& owner = companion_.binding;
  TargetRouteLookup lookup{std::string(kTargetRouteLookupDomain), owner.Realm, owner.PublicID,
                           "production", std::nullopt};
  ExpectError(lookup.Validate(), nullptr);
  // One value has eight digits and the other ten; the IDs accepted in these tests have nine.
  for (uint32_t id : {99999999u, 1000000000u}) {
    TargetRouteLookup bad = lookup;
    bad.PublicID = cspidentity::PublicID(id);
    ExpectError(bad.Validate(), &ErrTargetRouteLookup);
  }

  // Requester and target are the same binding and its own key signs, which is what an owner proof
  // needs. The lookup keeps this valid proof for the request checks at the end.
  auto own = SignLookup(testing::SampleChallenge(kActionLookup, owner), owner, owner,
                        companion_.key.secret_key);
  ASSERT_TRUE(own.has_value());
  lookup.Owner = *own;
  ExpectError(lookup.Validate(), nullptr);

  // The two bindings differ in PublicID, 482913705 against 482913706, so the proof fails the test
  // that requester and target are equal. It goes into a copy to leave the valid lookup intact.
  auto of_other = SignLookup(testing::SampleChallenge(kActionLookup, owner), owner,
                             SampleIdentity(cspidentity::kKindCompanion, 482913706, 0x04).binding,
                             companion_.key.secret_key);
  TargetRouteLookup other_target = lookup;
  other_target.Owner = *of_other;
  ExpectError(other_target.Validate(), &ErrTargetRouteOwnerLookup);
  // The Agent signs for itself and the lookup repeats its realm and ID, so the kind of the target
  // is the rule left to reject it.
  auto by_agent = SignLookup(testing::SampleChallenge(kActionLookup, agent_.binding),
                             agent_.binding, agent_.binding, agent_.key.secret_key);
  TargetRouteLookup agent_owner{std::string(kTargetRouteLookupDomain), agent_.binding.Realm,
                                agent_.binding.PublicID, "test", *by_agent};
  ExpectError(agent_owner.Validate(), &ErrTargetRouteOwnerLookup);

  // In a request, the owner proof must also be for the request's own audience.
  ServiceRequest request = testing::SampleRequest(kOpTargetRouteLookup);
  request.Payload = *cspwire::MarshalExact(lookup);
  ExpectError(decodeTargetRouteLookup(request), nullptr);
  // The payload is unchanged and still passes Validate(), which uses the audience in the
  // challenge. The second check, against the request's audience, is what fails, and it reports the
  // general lookup error instead of the owner error.
  request.Audience = "registry.other";
  ExpectError(decodeTargetRouteLookup(request), &ErrTargetRouteLookup);
}

// Covers both directions of the pairing between digest and statement. The 4097-byte row expects
// the "missing" error because one size check handles absent and oversized statements alike.
TEST_F(RouteRecordsTest, RelayRecommendationPairing) {
  const base::Bytes& statement = deployment_.node_statement_bytes;
  struct {
    const char* name;
    bool node_relay;
    std::function<void(RelayRecommendation&)> change;
    const base::Error* want;
  } cases[] = {
      {"plain endpoint alone", false, nullptr, nullptr},
      {"node endpoint with its statement", true,
       [&](RelayRecommendation& r) { r.SecurityNodeStatement = statement; }, nullptr},
      {"statement of 4096 bytes", true,
       [](RelayRecommendation& r) { r.SecurityNodeStatement = Filled(4096, 1); }, nullptr},
      {"statement of 4097 bytes", true,
       [](RelayRecommendation& r) { r.SecurityNodeStatement = Filled(4097, 1); },
       &ErrRelayNodeProofMissing},
      {"node endpoint without statement", true, nullptr, &ErrRelayNodeProofMissing},
      {"plain endpoint with a statement", false,
       [&](RelayRecommendation& r) { r.SecurityNodeStatement = statement; },
       &ErrRelayNodeProofMismatch},
      {"media relay with an address", false,
       [](RelayRecommendation& r) { r.MediaRelay.Address = "turn.example:3478"; },
       &ErrRelayRecommendation},
      {"channel Production", false, [](RelayRecommendation& r) { r.Channel = "Production"; },
       &ErrRelayRecommendation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Positional initialization follows the member order of the struct, so inserting a member
    // there shifts these values. The two verified members at the end keep their defaults, and
    // Validate() does not read them.
    RelayRecommendation r{std::string(kRelayRecommendationDomain),
                          "test",
                          c.node_relay ? deployment_.relay_endpoint : plain_relay_,
                          {std::string(kMediaRelayUnavailable), ""},
                          {}};
    if (c.change) c.change(r);
    ExpectError(r.Validate(), c.want);
  }

  RelayRecommendationRequest request{std::string(kRelayRecommendationRequestDomain), "test"};
  ExpectError(request.Validate(), nullptr);
  // Channel names are case-sensitive, and an empty name is no default for any channel.
  for (std::string_view channel : {"Production", ""}) {
    request.Channel = std::string(channel);
    ExpectError(request.Validate(), &ErrRelayRecommendationRequest);
  }
}

// The error tells which stage refused the request: first domain and channel, then the ID with its
// exclusivity rule, then the address.
TEST_F(RouteRecordsTest, SecurityNodeTrustSelectors) {
  struct {
    const char* name;
    std::function<void(SecurityNodeTrustRequest&)> set;
    const base::Error* want;
  } cases[] = {
      {"endpoint ID", [](auto& r) { r.EndpointID = Filled(32, 7); }, nullptr},
      {"host and port",
       [](auto& r) {
         r.Host = "relay.example.net";
         r.Port = 443;
       },
       nullptr},
      {"IP literal and port",
       [](auto& r) {
         r.Host = "192.0.2.7";
         // The largest port that fits in 16 bits is accepted.
         r.Port = 65535;
       },
       nullptr},
      {"zero endpoint ID", [](auto& r) { r.EndpointID = Filled(32, 0); },
       &ErrSecurityNodeTrustSelector},
      {"31-byte endpoint ID", [](auto& r) { r.EndpointID = Filled(31, 7); },
       &ErrSecurityNodeTrustSelector},
      {"endpoint ID and port",
       [](auto& r) {
         // Each value would be acceptable in a request of its own kind; it is the combination that
         // is refused.
         r.EndpointID = Filled(32, 7);
         r.Port = 443;
       },
       &ErrSecurityNodeTrustSelector},
      {"host without port", [](auto& r) { r.Host = "relay.example.net"; },
       &ErrSecurityNodeTrustAddress},
      {"host in upper case",
       [](auto& r) {
         // An upper-case host is rejected, not converted to lower case.
         r.Host = "Relay.example.net";
         r.Port = 443;
       },
       &ErrSecurityNodeTrustAddress},
      {"no selector", [](auto&) {}, &ErrSecurityNodeTrustAddress},
      {"channel staging",
       [](auto& r) {
         r.Channel = "staging";
         // A valid ID leaves the channel as the one reason for rejection.
         r.EndpointID = Filled(32, 7);
       },
       &ErrSecurityNodeTrustRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This base has no selector and is not valid by itself, so each row has to supply what it
    // needs. The setter is called without a null test, unlike in the tables above, which is why
    // the "no selector" row passes an empty lambda.
    SecurityNodeTrustRequest r{
        std::string(kSecurityNodeTrustRequestDomain), "production", {}, "", 0};
    c.set(r);
    ExpectError(r.Validate(), c.want);
  }
}

}  // namespace
}  // namespace cspregistryv2
