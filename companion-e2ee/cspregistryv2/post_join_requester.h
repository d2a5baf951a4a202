#ifndef COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_REQUESTER_H_
#define COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_REQUESTER_H_

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"

namespace cspregistryv2 {

inline const base::Error& ErrPostJoinRequesterProof =
    base::Sentinel("post-Join requester proof rejected");
inline const base::Error& ErrPostJoinRequesterBinding =
    base::Sentinel("post-Join requester binding rejected");
inline const base::Error& ErrPostJoinRequesterSignature =
    base::Sentinel("post-Join requester signature rejected");

// The payload rule of "post_join_rendezvous_ticket": the request and its proof for the Registry
// `audience`, and the requester's signature over the proof body. Returns the requester's
// binding. The Registry runs it on arrival and the client on its own prepared request.
base::Result<cspidentity::Binding> verifyPostJoinRequesterSignature(base::ByteSpan payload,
                                                                    std::string_view audience);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_REQUESTER_H_
