#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_PREPARATION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_PREPARATION_H_

// Turns a Companion's copied connection information into a product connection attempt before
// any relay is opened: accepted only when it verifies at authenticated Registry time against this
// program's embedded trust and role, when the Companion's release and this program's accept each
// other, when the Registry confirms both identities, and when the package's attempt store takes
// it as a new active attempt. Nothing is written to the package before the intake begins, and a
// failure after it records the intake as failed.

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/cspproductrelease/verified.h"

namespace csplinkruntime {

inline const base::Error& ErrProductRuntime =
    base::Sentinel("portable Link product runtime unavailable");
inline const base::Error& ErrCopiedConnection =
    base::Sentinel("portable Link copied connection rejected");
inline const base::Error& ErrCopiedConnectionClock =
    base::Sentinel("portable Link copied connection clock unavailable");
inline const base::Error& ErrCopiedAuthority =
    base::Sentinel("portable Link copied authority rejected");
inline const base::Error& ErrPartnerRelease =
    base::Sentinel("portable Link product partner release rejected");
inline const base::Error& ErrPartnerReleaseClock =
    base::Sentinel("partner release clock unavailable");
inline const base::Error& ErrPartnerReleaseRejected = base::Sentinel("partner release rejected");
inline const base::Error& ErrIntakeCleanup = base::Sentinel("portable Link intake cleanup failed");
inline const base::Error& ErrRegistryAuthorityInstall =
    base::Sentinel("portable Link Registry authority unavailable");
inline const base::Error& ErrRegistryClient =
    base::Sentinel("portable Link Registry client unavailable");
inline const base::Error& ErrAgentIdentity =
    base::Sentinel("portable Link Agent identity unavailable");
inline const base::Error& ErrProductConnectionClosed =
    base::Sentinel("portable Link product connection closed");

// The Companion's signed release carried in the connection information, verified under the
// artifact root and required to be a "tw-companion" release.
base::Result<cspproductrelease::Verified> releaseFromConnection(
    const cspconnectioninfo::VerifiedConnection& connection, continuous::WallTime at,
    const cspconnectioninfo::ArtifactRootEntry& root);

cspcarrier::Task<base::Result<productAttempt>> prepareCopiedProductConnection(
    const productLinkRuntime& runtime, const base::Context& ctx, std::string_view text,
    std::string_view display_name);

// The package's half: everything that writes to the package or asks the Registry, under the
// package operation that prepareCopiedProductConnection began.
cspcarrier::Task<base::Result<productAttempt>> prepareVerifiedProductConnection(
    LocalPackage& package, const base::Context& operation, std::function<void()> release,
    const cspconnectioninfo::VerifiedConnection& connection, std::string_view display_name,
    continuous::WallTime now, int64_t continuous_now, const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductrelease::Verified& own);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_PREPARATION_H_
