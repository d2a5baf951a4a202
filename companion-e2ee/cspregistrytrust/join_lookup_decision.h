#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_LOOKUP_DECISION_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_LOOKUP_DECISION_H_

// The Registry's side of a join binding lookup: it checks the request, lets its own state decide
// whether both bindings are current, and signs the answer either way.

#include <array>
#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistrytrust {

inline const base::Error& ErrJoinDecisionUnavailable =
    base::Sentinel("join binding decision unavailable");
inline const base::Error& ErrJoinBindingUnavailable = base::Sentinel("join binding unavailable");

// True when the Registry's state confirms both bindings.
using JoinLookupDecide =
    std::function<bool(std::string_view purpose, const cspidentity::Binding& requester,
                       const cspidentity::Binding& subject)>;

// Answers a lookup request with a signed response; a negative decision is signed too (Status 0).
// A null authority fails.
base::Result<base::Bytes> SignJoinBindingLookupDecisionWithAuthority(
    base::ByteSpan request, const RegistrySigningAuthority* authority, continuous::WallTime now,
    const JoinLookupDecide& decide);

// Signs a lookup answer's body (the label is the signer's to add).
using JoinLookupSigner = std::function<base::Result<base::Bytes>(base::ByteSpan body)>;

// Builds, signs and encodes the answer to a checked request.
base::Result<base::Bytes> marshalJoinLookupResponse(bool decision, continuous::WallTime now,
                                                    const JoinLookupSigner& sign,
                                                    const AuthorityMetadata& metadata,
                                                    const JoinBindingLookupRequest& request,
                                                    const std::array<uint8_t, 32>& request_digest);

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_LOOKUP_DECISION_H_
