#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECT_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECT_H_

// The one way the link program connects to a Companion product over the Internet: the caller's
// configuration is checked before anything opens, the package is opened with this program's
// release, the Companion's connection information is taken as copied or fetched by its Computer
// ID, interrupted enrolments are settled first when the person says so (and the connection stops
// there), and otherwise the relay channel, the Join and the Login end in a product session that
// owns the package from then on. Every other way out closes the package.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_bootstrap_route.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/csplinkruntime/product_link_runtime.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "streaming-worker/continuous/clock.h"

namespace csplinkruntime {

inline const base::Error& ErrProductConnectConfiguration =
    base::Sentinel("portable Link product connection configuration rejected");
inline const base::Error& ErrInvitationTime =
    base::Sentinel("authenticated invitation time unavailable");
inline const base::Error& ErrPreparedReconciliationCompleted =
    base::Sentinel("prepared reconciliation completed; fresh ConnectionInfo required");
inline const base::Error& ErrCanonicalAgentRegistry =
    base::Sentinel("portable Link canonical Agent registry unavailable");
inline const base::Error& ErrSessionProjection =
    base::Sentinel("portable Link authenticated session projection unavailable");

// The Companion by its Computer ID, its copy text fetched through its bootstrap route.
struct ProductIDBootstrap {
  uint32_t PublicID = 0;
  productConnectionInfoFetch FetchConnectionInfo;
};

// What the person is shown to compare with the Companion's screen.
struct ProductComparisonPrompt {
  cspidentity::PublicID CompanionPublicID;
  std::string CompanionDisplayName;
  std::array<uint8_t, 32> CompanionFingerprint{};
  std::array<uint8_t, 32> EffectiveGrantDigest{};
  std::string SAS;
  continuous::WallTime ExpiresAt{};
};
// The typed code and the mechanism of the comparison, or why it failed.
using ProductComparison =
    std::function<base::Result<cspjoinruntime::CodeReview>(const ProductComparisonPrompt&)>;

struct ProductConnectConfig {
  LocalPackageConfig Package;
  cspproductrelease::Verified ProductRelease;
  // Only for a "tw-mobile" release: the Mobile controller's artifact trust profile.
  base::Bytes MobileControllerProfile;
  // Exactly one of the copy text and the Computer ID.
  std::string ConnectionInfo;
  std::optional<ProductIDBootstrap> IDBootstrap;
  std::string AgentDisplayName;
  std::array<uint8_t, 32> RequestedGrantDigest{};
  ProductComparison Compare;
  ProductPreparedRecoveryDecision ResolvePreparedRecovery;
  std::chrono::nanoseconds Lifetime{0};
  std::chrono::nanoseconds Timeout{0};
  // The system's secure source when null; must outlive the session.
  base::RandomSource* Random = nullptr;
  std::function<continuous::WallTime()> Now;
  std::function<base::Status(continuous::WallTime)> ValidateInvitation;
  std::shared_ptr<ProductLoginTransport> MobileLoginTransport;
};

// The checks made before anything is opened.
base::Status checkProductConnectConfig(const base::Context& ctx, const ProductConnectConfig& config);

base::Result<std::shared_ptr<ProductSession>> ConnectProduct(const base::Context& ctx,
                                                             ProductConnectConfig config);

// What a test replaces in a connection as the link program: the runtime's embedded texts and
// package seams, and a look at the attempt once it is prepared (its stages, say).
struct productConnectSeams {
  productLinkSeams link;
  std::function<void(const productAttempt&)> prepared;
};
base::Result<std::shared_ptr<ProductSession>> connectProductWith(const base::Context& ctx,
                                                                 ProductConnectConfig config,
                                                                 const productConnectSeams& seams);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECT_H_
