#ifndef COMPANION_E2EE_CSPREGISTRYV2_TEST_RECORDS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_TEST_RECORDS_H_

// Valid Registry records for tests, built field by field so that a test changes exactly the one
// value it is about. Shared by the tests of the records and of the signing authority.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"

namespace cspregistryv2::testing {

inline constexpr std::string_view kAudience = "registry.test.tarnwick";
inline constexpr uint64_t kNowMS = 1700000000000;
inline constexpr std::string_view kRealm = "tarnwick.test";
// The key ID under which the records' tests sign.
inline const base::Bytes kKeyID(32, 0x77);

// `size` copies of `fill`.
base::Bytes Filled(size_t size, uint8_t fill);

// A valid request for `operation` issued at kNowMS with the full 30 s life; for "time_reference"
// the fixed form of a time query.
ServiceRequest SampleRequest(std::string_view operation);

// An "ok" answer to `request` under `key_id`, issued when the request was.
ServiceResponseBody SampleResponseBody(const ServiceRequest& request, base::ByteSpan key_id);

RelayRegistrationTicketBody SampleRelayTicketBody(base::ByteSpan key_id);

// A ticket body for the pair of roles, with a retry release digest where the pair carries one.
PostJoinRelayTicketBody SamplePostJoinTicketBody(base::ByteSpan key_id,
                                                 std::string_view requester_role,
                                                 std::string_view route_role);

// A proof body for the pair of roles whose capability digest matches.
PostJoinRendezvousProofBody SampleProofBody(std::string_view requester_role,
                                            std::string_view route_role);

// A binding in kRealm with the Ed25519 key whose seed is 32 copies of `seed`.
struct TestIdentity {
  primitives::Ed25519KeyPair key;
  cspidentity::Binding binding;
};
TestIdentity SampleIdentity(std::string_view kind, uint32_t public_id, uint8_t seed,
                            uint64_t generation = 1);

// A challenge from kAudience for `action` in the name of `binding`, expiring five minutes after
// kNowMS.
IdentityChallenge SampleChallenge(std::string_view action, const cspidentity::Binding& binding);

// A body of `role` ("endpoint" or "controller") for `requester` and `companion` whose challenge
// and digests match, valid from kNowMS for one minute.
RendezvousRegistrationBody SampleRendezvousBody(std::string_view role,
                                                const cspidentity::Binding& requester,
                                                const cspidentity::Binding& companion);

// A "post_join_rendezvous_ticket" payload whose proof names `requester` and is signed by `signer`
// for `audience`.
base::Bytes SamplePostJoinPayload(const TestIdentity& requester, const TestIdentity& signer,
                                  std::string_view audience = kAudience);

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_TEST_RECORDS_H_
