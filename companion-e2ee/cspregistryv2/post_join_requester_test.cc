/*
 * Runs the requester check on one good payload and on one payload for each way it can be refused.
 * The cases follow the order of the checks, from structure and audience through the binding to the
 * signature, so each later case must satisfy the earlier steps to reach its own error.
 */
#include "companion-e2ee/cspregistryv2/post_join_requester.h"

#include <gtest/gtest.h>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using testing::kAudience;
using testing::SampleIdentity;
using testing::SamplePostJoinPayload;
using testing::TestIdentity;

TEST(PostJoinRequester, SignatureByTheRequesterForTheAudience) {
  // Two identities with different numbers and seeds, so that the last case can mix them in one
  // payload and fail at the signature alone.
  TestIdentity agent = SampleIdentity(cspidentity::kKindAgent, 731004256, 0x01);
  TestIdentity other = SampleIdentity(cspidentity::kKindAgent, 731004257, 0x05);
  auto requester = verifyPostJoinRequesterSignature(SamplePostJoinPayload(agent, agent), kAudience);
  ASSERT_TRUE(requester.has_value()) << requester.error().Message();
  EXPECT_TRUE(requester->Equal(agent.binding));

  // The sample proof body carries placeholder bytes where a binding belongs.
  base::Bytes placeholder_binding = SamplePostJoinPayload(agent, agent);
  {
    PostJoinRendezvousRequest request;
    PostJoinRendezvousProof proof;
    PostJoinRendezvousProofBody body;
    ASSERT_TRUE(cspwire::UnmarshalExact(placeholder_binding, request));
    ASSERT_TRUE(cspwire::UnmarshalExact(request.Proof, proof));
    ASSERT_TRUE(cspwire::UnmarshalExact(proof.Body, body));
    // 120 bytes lie within the 1 to 1024 that the proof body allows, so its size rule passes and
    // only the decoding of the binding can fail.
    body.RequesterBinding = testing::Filled(120, 0x52);
    // The changed body is signed again and the digest recomputed. Without the new digest the
    // request would be refused first, with ErrPostJoinRequesterProof.
    proof = *cspwire::SignEnvelope(kPostJoinProofDomain, *cspwire::MarshalExact(body),
                                   agent.key.secret_key);
    request.Proof = *cspwire::MarshalExact(proof);
    request.ProofSHA256 = primitives::Sha256(request.Proof);
    placeholder_binding = *cspwire::MarshalExact(request);
  }
  struct {
    const char* name;
    base::Bytes payload;
    std::string_view audience;
    const base::Error& want;
  } cases[] = {
      {"another audience", SamplePostJoinPayload(agent, agent), "registry.other",
       ErrPostJoinRequesterProof},
      {"audience that is no realm", SamplePostJoinPayload(agent, agent, " x"), " x",
       ErrPostJoinRequesterProof},
      {"not a request", testing::Filled(40, 0xA0), kAudience, ErrPostJoinRequesterProof},
      {"binding that does not decode", placeholder_binding, kAudience, ErrPostJoinRequesterBinding},
      {"signed by another key", SamplePostJoinPayload(agent, other), kAudience,
       ErrPostJoinRequesterSignature},
  };
  // The payload for " x" is built for that same audience, so it is the realm rule that refuses it
  // and not a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifyPostJoinRequesterSignature(c.payload, c.audience);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
  }
}

}  // namespace
}  // namespace cspregistryv2
