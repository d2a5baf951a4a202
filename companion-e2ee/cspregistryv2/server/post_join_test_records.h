#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TEST_RECORDS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TEST_RECORDS_H_

// Valid post-Join capability records and states for tests, built field by field so that a test
// changes exactly the value it is about.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"
#include "companion-e2ee/cspregistryv2/server/state.h"

namespace cspregistryv2::testing {

// The capability of the sample records expires two minutes after kNowMS.
inline constexpr uint64_t kSampleCapabilityExpiresMS = 1700000000000 + 120000;

// A fresh state accepting kRealm, written at kNowMS, with complete post-Join trust under the
// Registry public key `registry_public`.
State PostJoinTrustState(base::ByteSpan registry_public);

// PostJoinTrustState under the public key of the Ed25519 seed 32 × 0x11.
State TrustState();

// A record for (kAudience, enrollment 32 × `enrollment`, `route_role`) with route authority
// 32 × `route_authority` and one "available" attempt in each series; its other digests are those
// of the sample post-Join ticket body.
PostJoinCapabilityRecord SamplePostJoinRecord(uint8_t enrollment, uint8_t route_authority,
                                              std::string_view route_role = "primary_login");

// An "issued" attempt for `record` whose stored response carries a ticket expiring at
// `ticket_expires_ms`, answered under the sample Registry key ID 32 × 0x30.
PostJoinTicketAttempt SampleIssuedAttempt(const PostJoinCapabilityRecord& record,
                                          std::string_view requester_role, uint64_t generation,
                                          uint64_t ticket_expires_ms);
// That attempt once it was consumed: "consumed_issued", its stored response emptied, terminal at
// `terminal_ms`.
PostJoinTicketAttempt SampleConsumedIssuedAttempt(const PostJoinCapabilityRecord& record,
                                                  std::string_view requester_role,
                                                  uint64_t generation, uint64_t ticket_expires_ms,
                                                  uint64_t terminal_ms);

// `state` with `record` inserted and its projections rebuilt.
base::Status AddPostJoinRecord(State& state, const PostJoinCapabilityRecord& record);

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TEST_RECORDS_H_
