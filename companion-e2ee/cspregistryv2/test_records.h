#ifndef COMPANION_E2EE_CSPREGISTRYV2_TEST_RECORDS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_TEST_RECORDS_H_

// Valid Registry records for tests, built field by field so that a test changes exactly the one
// value it is about. Shared by the tests of the records and of the signing authority.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"

namespace cspregistryv2::testing {

inline constexpr std::string_view kAudience = "registry.test.tarnwick";
inline constexpr uint64_t kNowMS = 1700000000000;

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

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_TEST_RECORDS_H_
