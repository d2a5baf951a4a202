// Feeds arbitrary bytes to what the Registry reads from outside: requests with their payload
// rules and ownership proofs, rendezvous proofs, route publications and lookups, the records that
// name a security relay, post-join requester proofs and the durable records it keeps. The first
// byte picks the decoder. Nothing may crash, leak or read out of bounds.
//
// The seeds in corpus/ are written and kept valid by OperationPayloadTest.FuzzSeedsStayValid.

#include <cstdint>
#include <cstdlib>

#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/operations/payload_rules.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/post_join_requester.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

namespace v2 = cspregistryv2;

// The audience of the seeds.
constexpr std::string_view kAudience = "registry.test.tarnwick";

template <typename Record>
void DecodeAndValidate(base::ByteSpan input) {
  Record record;
  if (cspwire::UnmarshalExact(input, record)) (void)record.Validate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto request = v2::ParseRequest(input);
      if (request) {
        (void)v2::ValidateOperationPayload(*request);
        (void)request->challengeOwner();
        (void)v2::decodeTargetRouteLookup(*request);
      }
      break;
    }
    case 1: {
      auto proof = v2::VerifyRendezvousProof(input, kAudience);
      if (proof) {
        v2::RelayRegistrationTicketBody ticket;
        ticket.RegistrationProofHash = base::Bytes(32, 1);
        (void)v2::ticketMatchesProof(input, ticket, proof->Body);
      }
      break;
    }
    case 2:
      (void)v2::decodeTargetRoutePublication(input, kAudience);
      break;
    case 3:
      DecodeAndValidate<v2::TargetRoute>(input);
      DecodeAndValidate<v2::RelayRecommendation>(input);
      DecodeAndValidate<v2::SecurityNodeTrustRequest>(input);
      DecodeAndValidate<v2::TargetRouteLookup>(input);
      DecodeAndValidate<v2::ChallengeRecord>(input);
      break;
    case 4: {
      v2::IdempotencyRecord record;
      if (cspwire::UnmarshalExact(input, record)) (void)record.validateStructure();
      break;
    }
    case 5: {
      (void)v2::verifyPostJoinRequesterSignature(input, kAudience);
      v2::SignedClaim claim;
      if (cspwire::UnmarshalExact(input, claim)) (void)v2::VerifyClaim(kAudience, claim);
      v2::SignedLookup lookup;
      if (cspwire::UnmarshalExact(input, lookup)) (void)v2::VerifyLookup(kAudience, lookup);
      break;
    }
  }
  return 0;
}
