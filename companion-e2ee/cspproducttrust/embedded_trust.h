#ifndef COMPANION_E2EE_CSPPRODUCTTRUST_EMBEDDED_TRUST_H_
#define COMPANION_E2EE_CSPPRODUCTTRUST_EMBEDDED_TRUST_H_

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"

namespace cspproducttrust {

inline const base::Error& ErrEmbeddedTrustUnavailable =
    base::Sentinel("embedded product trust unavailable");
inline const base::Error& ErrEmbeddedTrustValue =
    base::Sentinel("embedded product trust value rejected");
inline const base::Error& ErrEmbeddedBuildIdentity =
    base::Sentinel("embedded product build identity rejected");
inline const base::Error& ErrEmbeddedTrust = base::Sentinel("embedded product trust rejected");

// Strict unpadded base64url of 1 to `max_size` bytes; the text is bounded before anything is
// decoded. The result wipes itself, and nothing decoded survives a failure.
base::Result<base::SecureBytes> decode(std::string_view text, size_t max_size);

// Turns the four trust texts fixed into a build when it is linked (the profile, the build
// identifier, the channel and the role) into the build's verified profile. The profile must name
// exactly this role, channel and build.
base::Result<cspconnectioninfo::VerifiedArtifactProfile> VerifyEmbedded(
    std::string_view profile_text, std::string_view build_id_text, std::string_view channel,
    std::string_view role);

}  // namespace cspproducttrust

#endif  // COMPANION_E2EE_CSPPRODUCTTRUST_EMBEDDED_TRUST_H_
