/*
 * Tests ValidateOperationPayload with accepted and refused payloads, with requests that fail
 * before any payload rule is reached, and with encodings that are almost exact, then checks the
 * fuzz seeds. The fixture supplies valid requests and WithPayload swaps in another payload, so a
 * refusal there comes from the payload rule. Seeds tags each input with a decoder number, and
 * SeedAccepted picks the decoder by that number. The last test needs TW_SOURCE_DIR and runs both
 * the seeds built in memory and the corpus files through SeedAccepted.
 */
#include "companion-e2ee/cspregistryv2/operations/payload_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspregistryv2/operations/payload_fixture.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/post_join_requester.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::kAudience;

// Takes the value out without testing the result, so a record passed here must be one that
// encodes. A test of an encoding failure has to call MarshalExact itself.
template <typename T>
base::Bytes Encode(const T& record) {
  return *cspwire::MarshalExact(record);
}

class OperationPayloadTest : public ::testing::Test {
 protected:
  testing::PayloadFixture f_;
};

TEST_F(OperationPayloadTest, EachOperationHasItsRuleAndSentence) {
  const std::string other = "registry.other";
  struct Row {
    std::string_view operation;
    base::Bytes refused;  // a payload that comes close
    const base::Error& want;
  };
  // The commit, lookup, join lookup and both rendezvous rows differ from a good payload in the
  // audience they name. The publication row puts revision 2 over 0 and so skips 1, while 1 over 0
  // and 5 over 4 are accepted elsewhere in these tests.
  const Row rows[] = {
      {kOpChallenge, f_.ChallengePayload(99999999), ErrChallengePayload},
      {kOpCommit, f_.ClaimPayload(other), ErrCommitPayload},
      {kOpLookup, f_.LookupPayload(other), ErrLookupPayload},
      {kOpJoinLookup, f_.JoinLookupPayload(other), ErrJoinLookupPayload},
      {kOpRendezvousTicket, f_.RendezvousPayload(other), ErrRendezvousPayload},
      {kOpPostJoinRendezvousTicket, testing::SamplePostJoinPayload(f_.agent(), f_.agent(), other),
       ErrPostJoinRendezvousPayload},
      {kOpRelayRecommendation,
       Encode(RelayRecommendationRequest{std::string(kRelayRecommendationRequestDomain),
                                         "Production"}),
       ErrRelayRecommendationPayload},
      {kOpSecurityNodeTrust,
       Encode(SecurityNodeTrustRequest{std::string(kSecurityNodeTrustRequestDomain), "test",
                                       Filled(32, 0), "", 0}),
       ErrSecurityNodeTrustRequest},
      {kOpTargetRouteLookup,
       [&] {
         // An owner proof of the lookup's target under another Registry.
         TargetRouteLookup lookup;
         // An ASSERT would not compile here, because it returns void and this lambda returns
         // bytes.
         EXPECT_TRUE(cspwire::UnmarshalExact(f_.RouteLookupPayload(true), lookup));
         lookup.Owner->Challenge.Audience = other;
         // Signed anew over the changed challenge, so that the payload is not refused merely
         // because an old signature no longer matches.
         lookup.Owner = *SignLookup(lookup.Owner->Challenge, lookup.Owner->Requester,
                                    lookup.Owner->Target, f_.companion().key.secret_key);
         return Encode(lookup);
       }(),
       ErrTargetRouteLookupPayload},
      {kOpTargetRoutePublish, f_.RoutePublication(0, 2), ErrTargetRoutePublicationPayload},
      {kOpMediaTransport, Encode(mediaTransportRequest{"TW Registry Media transport request v2"}),
       ErrMediaTransportRequest},
  };
  std::set<std::string_view> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    covered.insert(row.operation);
    // The unchanged request must pass first. Otherwise the refusals below could come from a broken
    // fixture and not from the payload swapped in.
    ServiceRequest valid = f_.Request(row.operation);
    auto accepted = ValidateOperationPayload(valid);
    // The streamed part is evaluated only when the check fails, so error() is not called on an
    // accepted result.
    EXPECT_TRUE(accepted.has_value()) << accepted.error().Message();
    // In CBOR 0xA0 is a whole empty map, so forty of them are one item with 39 bytes left over.
    // This covers bytes that do not decode, which must give the same error of the operation as the
    // near miss does.
    for (const base::Bytes& payload : {row.refused, Filled(40, 0xA0)}) {
      auto st = ValidateOperationPayload(f_.WithPayload(row.operation, payload));
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), row.want)) << st.error().Message();
    }
  }
  // The twelfth: a valid time query has no payload rule that accepts it.
  ServiceRequest time = f_.Request(kOpTimeReference);
  // Shows that the request itself is valid, so the refusal below comes from the choice of payload
  // rule and not from request validation.
  ASSERT_TRUE(time.Validate());
  auto st = ValidateOperationPayload(time);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Registry operation rejected");
  covered.insert(kOpTimeReference);
  // Eleven rows and the time query make twelve. A repeated row does not count twice in a set, so
  // an operation added to kOperations without a row here fails this check.
  EXPECT_EQ(covered.size(), kOperations.size());
}

TEST_F(OperationPayloadTest, RequestValidationErrorsPassThrough) {
  ServiceRequest zero_id = f_.Request(kOpLookup);
  zero_id.RequestID = Filled(32, 0);
  ServiceRequest owner_on_commit = f_.Request(kOpCommit);
  // Owner fields belong to a challenge. On a commit they are refused by their own error, before
  // the commit payload is looked at.
  owner_on_commit.OwnerBinding = Filled(100, 1);
  owner_on_commit.OwnerSignature = Filled(64, 2);
  ServiceRequest late_time = f_.Request(kOpTimeReference);
  late_time.IssuedAtMS = 2;
  late_time.ExpiresAtMS = 30002;
  ServiceRequest oversized = f_.Request(kOpChallenge);
  // The expected error is the request's and not ErrChallengePayload, which shows that request
  // validation runs before the challenge rule.
  oversized.Payload = Filled(12289, 1);
  // The rows refer to the requests above without copying them, which works because the table goes
  // out of scope before they do.
  struct {
    const ServiceRequest& request;
    const base::Error& want;
  } cases[] = {{zero_id, ErrServiceRequestRejected},
               {owner_on_commit, ErrChallengeOwnershipShape},
               {late_time, ErrTimeRequestRejected},
               {oversized, ErrServiceRequestRejected}};
  for (const auto& c : cases) {
    auto st = ValidateOperationPayload(c.request);
    ASSERT_FALSE(st.has_value());
    // SameAs and not Is, because the error of request validation has to arrive unchanged.
    EXPECT_TRUE(st.error().SameAs(c.want)) << st.error().Message();
  }
}

TEST_F(OperationPayloadTest, ExactPayloadForms) {
  // The media request says false by leaving key 2 out; a written false is not its exact form.
  base::Bytes with_false = Encode(mediaTransportRequest{std::string(kMediaTransportRequestDomain)});
  // The first byte is the CBOR map head. 0xA2 announces two pairs where there was one, and the
  // appended 0x02 and 0xF4 are key 2 and false, so the result is well-formed CBOR that only the
  // exact form refuses.
  with_false[0] = 0xA2;
  with_false.insert(with_false.end(), {0x02, 0xF4});
  ServiceRequest recommend = f_.WithPayload(
      kOpMediaTransport,
      Encode(mediaTransportRequest{std::string(kMediaTransportRequestDomain), true}));
  // Key 2 written as true is accepted, so the refusal below is about the written false and not
  // about the key.
  EXPECT_TRUE(ValidateOperationPayload(recommend).has_value());
  auto st = ValidateOperationPayload(f_.WithPayload(kOpMediaTransport, with_false));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrMediaTransportRequest));

  // A lookup without owner proof, and a publication of revision 5 over 4.
  EXPECT_TRUE(
      ValidateOperationPayload(f_.WithPayload(kOpTargetRouteLookup, f_.RouteLookupPayload(false))));
  EXPECT_TRUE(
      ValidateOperationPayload(f_.WithPayload(kOpTargetRoutePublish, f_.RoutePublication(4, 5))));
  // Revision 6 over 4 skips 5 and is refused, although 6 is the higher number.
  EXPECT_FALSE(
      ValidateOperationPayload(f_.WithPayload(kOpTargetRoutePublish, f_.RoutePublication(4, 6))));
}

struct Seed {
  // Also the file name of the seed, so it must be unique. Two seeds of one name would overwrite
  // each other and leave fewer files than seeds.
  std::string name;
  uint8_t decoder;  // the fuzz target's first byte
  base::Bytes bytes;
};

std::vector<Seed> Seeds(const testing::PayloadFixture& f) {
  std::vector<Seed> seeds;
  for (std::string_view op : kOperations) {
    // Decoder 0 runs ValidateOperationPayload, which refuses every time query, so such a request
    // could not be an accepted seed.
    if (op == kOpTimeReference) continue;
    seeds.push_back({"request-" + std::string(op), 0, *EncodeRequest(f.Request(op))});
  }
  seeds.push_back({"request-owned-challenge", 0, *EncodeRequest(f.OwnedChallenge())});
  seeds.push_back({"proof", 1, f.RendezvousPayload(kAudience)});
  seeds.push_back({"publication", 2, f.RoutePublication(0, 1)});
  TargetRoute route = f.Route();
  route.SecurityNodeStatement = f.deployment().node_statement_bytes;
  seeds.push_back({"route", 3, Encode(route)});
  ServiceRequest answered = f.Request(kOpLookup);
  ServiceResponseBody body = testing::SampleResponseBody(answered, Filled(32, 0x77));
  // Audience, request ID, digest and operation all come from the one answered request, so the
  // parts of the record agree with each other. The last field is that request's expiry plus
  // kRetireAfterMS.
  IdempotencyRecord record{std::string(kIdempotencyRecordDomain),
                           answered.Audience,
                           answered.RequestID,
                           *RequestDigest(answered),
                           answered.Operation,
                           Encode(ServiceResponse{Encode(body), Filled(64, 0x5E)}),
                           answered.ExpiresAtMS + kRetireAfterMS};
  seeds.push_back({"idempotency", 4, Encode(record)});
  seeds.push_back({"post-join", 5, testing::SamplePostJoinPayload(f.agent(), f.agent())});
  return seeds;
}

// What each decoder of the fuzz target must accept of a seed.
base::Status SeedAccepted(uint8_t decoder, base::ByteSpan bytes) {
  // These numbers are stored as the first byte of the corpus files. Renumbering a case would send
  // existing files to another decoder, so a new decoder should take the next free number.
  switch (decoder) {
    case 0: {
      TW_ASSIGN_OR_RETURN(ServiceRequest request, ParseRequest(bytes));
      TW_RETURN_IF_ERROR(ValidateOperationPayload(request));
      // The owner is decoded only when the request carries a binding, so requests without one are
      // not held to the owner rules.
      if (!request.OwnerBinding.empty()) TW_RETURN_IF_ERROR(request.challengeOwner());
      return base::Ok();
    }
    case 1:
      TW_RETURN_IF_ERROR(VerifyRendezvousProof(bytes, kAudience));
      return base::Ok();
    case 2:
      TW_RETURN_IF_ERROR(decodeTargetRoutePublication(bytes, kAudience));
      return base::Ok();
    case 3: {
      TargetRoute route;
      TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(bytes, route));
      return route.Validate();
    }
    case 4: {
      IdempotencyRecord record;
      TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(bytes, record));
      return record.validateStructure();
    }
    case 5:
      TW_RETURN_IF_ERROR(verifyPostJoinRequesterSignature(bytes, kAudience));
      return base::Ok();
  }
  // Reached by any number above 5, so a corpus file with a stray first byte fails the test and is
  // not passed over.
  return base::Fail(base::Error("no such decoder"));
}

// The fuzz target starts from its seeds, so each must stay an input its decoder accepts. With
// TW_REGISTRY_PAYLOAD_SEEDS set to a directory this writes them there afresh.
TEST_F(OperationPayloadTest, FuzzSeedsStayValid) {
  std::vector<Seed> seeds = Seeds(f_);
  if (const char* out = std::getenv("TW_REGISTRY_PAYLOAD_SEEDS")) {
    for (const Seed& seed : seeds) {
      std::ofstream file(std::filesystem::path(out) / seed.name, std::ios::binary);
      // The layout is one decoder byte and then the input. The corpus loop below takes it apart
      // the same way, with seed[0] and subspan(1).
      file.put(static_cast<char>(seed.decoder));
      file.write(reinterpret_cast<const char*>(seed.bytes.data()),
                 static_cast<std::streamsize>(seed.bytes.size()));
    }
  }
  for (const Seed& seed : seeds) {
    EXPECT_TRUE(SeedAccepted(seed.decoder, seed.bytes)) << seed.name;
  }
  const char* root = std::getenv("TW_SOURCE_DIR");
  // Must stop the test here, since a path cannot be built from a null pointer.
  ASSERT_NE(root, nullptr) << "TW_SOURCE_DIR is not set";
  std::filesystem::path dir =
      std::filesystem::path(root) / "companion-e2ee/cspregistryv2/operations/corpus";
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator are needed. Without them the line would
    // declare a function named seed.
    base::Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Must stop before seed[0] is read. A file of one byte passes this check and hands its decoder
    // an empty input.
    ASSERT_FALSE(seed.empty()) << entry.path();
    auto st = SeedAccepted(seed[0], base::ByteSpan(seed).subspan(1));
    EXPECT_TRUE(st.has_value()) << entry.path() << ": " << st.error().Message();
    found.insert(entry.path().filename().string());
  }
  // Eleven request seeds and six others make 17, so the directory must hold 17 files. A seed added
  // above without its corpus file fails here.
  EXPECT_EQ(found.size(), seeds.size());
}

}  // namespace
}  // namespace cspregistryv2
