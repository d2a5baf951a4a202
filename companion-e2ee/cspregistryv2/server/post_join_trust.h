#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TRUST_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TRUST_H_

// The digests that tie one post-Join ticket issue to the trust and the capability record it was
// authorised under, so that a change to either between authorisation and signing is noticed.

#include <array>
#include <optional>

#include "base/result.h"
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"
#include "companion-e2ee/cspregistryv2/server/state.h"

namespace cspregistryv2 {

inline constexpr std::string_view kPostJoinRecordIdentityDomain =
    "TW post-Join Registry record identity v1";
inline constexpr std::string_view kPostJoinVerifiedRecordDomain =
    "TW post-Join Registry verified record projection v1";
inline constexpr std::string_view kPostJoinCurrentTrustDomain =
    "TW post-Join Registry current trust projection v1";

using PostJoinDigest = std::array<uint8_t, 32>;

// Over the Relay trust, both endpoint sets and the bound security node, when one is bound.
base::Result<PostJoinDigest> postJoinCurrentTrustDigest(const State& state);
// Over the record without its attempts and retention: what a verified capability determines.
base::Result<PostJoinDigest> postJoinVerifiedRecordDigest(const PostJoinCapabilityRecord& record);
// Over the record as `state` stores it for the record's key; none when it stores none.
std::optional<PostJoinDigest> postJoinRecordIdentity(const State& state,
                                                     const PostJoinCapabilityRecord& record);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_TRUST_H_
