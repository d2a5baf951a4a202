#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECTED_SESSION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECTED_SESSION_H_

// The application route that a login leaves, adopted and checked, and the connected session that
// a product session holds: the connected outcome of an attempt creates it, and its Close ends the
// attempt, so the attempt's finish and the session's close are one piece of code with two entries.
//
// Adoption starts a Link application client with its bulk side on the login's secure channel,
// asks the Companion for its discovery document over it and accepts the route only when the
// document is a valid discovery document for the endpoint and session that the Companion
// committed to in the login (its adoption target). A failed adoption leaves nothing running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/jsonrecord/record.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspbulk/controller.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "streaming-worker/continuous/clock.h"

namespace csplinkruntime {

struct productHandoverMonitor;

inline const base::Error& ErrApplicationChannel =
    base::Sentinel("portable Link Application channel rejected");
inline const base::Error& ErrBulkRoot = base::Sentinel("portable Link bulk root unavailable");
inline const base::Error& ErrBulkStoreRequired = base::Sentinel("bulk receive store required");
inline const base::Error& ErrDiscoveryIdentifier =
    base::Sentinel("portable Link Discovery request identifier unavailable");
inline const base::Error& ErrDiscoveryIdentifierRejected =
    base::Sentinel("portable Link Discovery request identifier rejected");
inline const base::Error& ErrDiscoveryVerifier = base::Sentinel("Discovery verifier unavailable");
inline const base::Error& ErrAuthenticatedDiscovery =
    base::Sentinel("portable Link authenticated Discovery rejected");
inline const base::Error& ErrDiscoveryProjection =
    base::Sentinel("portable Link Discovery projection rejected");
inline const base::Error& ErrDiscoveryExpiry =
    base::Sentinel("portable Link Discovery expiry rejected");
inline const base::Error& ErrDiscoverySession =
    base::Sentinel("portable Link Discovery session rejected");
inline const base::Error& ErrConnectedSession =
    base::Sentinel("portable Link connected session unavailable");

// The bounds of one adopted route's bulk receive store.
inline constexpr uint64_t kAdoptedBulkMaximum = uint64_t{1} << 40;
inline constexpr size_t kAdoptedBulkActive = 8;
// The longest discovery exchange, and what a time-out outside 1 ns to 300 s becomes.
inline constexpr std::chrono::seconds kAdoptionTimeoutCap{300};

// What adoption keeps of a discovery document, read leniently.
struct productDiscoveryProjection {
  struct endpointPart {
    std::string type;
    std::string id;
    static constexpr jsonrecord::Members kMembers{
        jsonrecord::Member("type", &endpointPart::type),
        jsonrecord::Member("id", &endpointPart::id),
    };
  };
  struct sessionPart {
    std::string id;
    std::string expires_at;
    uint64_t grant_version = 0;
    static constexpr jsonrecord::Members kMembers{
        jsonrecord::Member("id", &sessionPart::id),
        jsonrecord::Member("expires_at", &sessionPart::expires_at),
        jsonrecord::Member("grant_version", &sessionPart::grant_version),
    };
  };
  endpointPart endpoint;
  sessionPart session;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("endpoint", &productDiscoveryProjection::endpoint),
      jsonrecord::Member("session", &productDiscoveryProjection::session),
  };
};

base::Result<productDiscoveryProjection> decodeProductDiscovery(base::ByteSpan payload);

// The payload passes the agent API contract for "discovery", names `role` ("companion" or
// "hybrid") as its endpoint type, the target's endpoint ID and grant version, a readable expiry
// and the session "link-" + base64url of the target's supervisor channel ID.
base::Status verifyProductDiscovery(base::ByteSpan payload, std::string_view role,
                                    const csppostjoin::ApplicationAdoptionTarget& target);

using productDiscoveryVerifier = std::function<base::Status(base::ByteSpan payload)>;

// What one adoption needs beside the channel.
struct productAdoption {
  // The system's secure source when null.
  base::RandomSource* random = nullptr;
  // Bounds the discovery exchange; outside 1 ns to 300 s it is 300 s.
  std::chrono::nanoseconds timeout{0};
  // The package's run directory: the bulk directory is made below it.
  std::string runDirectory;
  // Measures the time-out.
  continuous::Clock* clock = nullptr;
};

struct adoptedApplication {
  productApplication client;
  productBulk bulk;
  productDiscoveryProjection projection;
};

base::Result<adoptedApplication> adoptProductApplicationWithVerifier(
    const base::Context& ctx, std::unique_ptr<cspapplication::Connection> connection,
    std::unique_ptr<csplogin::SecureChannel> secure, const productDiscoveryVerifier& verifier,
    const productAdoption& options);
base::Result<adoptedApplication> adoptProductApplication(
    const base::Context& ctx, std::unique_ptr<cspapplication::Connection> connection,
    std::unique_ptr<csplogin::SecureChannel> secure, std::string role,
    const csppostjoin::ApplicationAdoptionTarget& target, const productAdoption& options);

// The connected product route set that a product session holds.
struct productConnectedSession {
  productConnectedSession() = default;
  productConnectedSession(const productConnectedSession&) = delete;
  productConnectedSession& operator=(const productConnectedSession&) = delete;
  // The clients go before their bulk controllers, whose receivers their read loops may still use.
  ~productConnectedSession();

  // Runs once; every call returns the first call's result. Closes the bulk sides, fails the
  // clients with "Link application client closed locally" and ends the attempt.
  base::Status Close();

  std::once_flag once;
  productAttempt active;
  std::function<void()> closeDirect;
  productApplication application;
  productBulk applicationBulk;
  productApplication direct;
  productBulk directBulk;
  csppostjoin::ApplicationAdoptionTarget directTarget;
  // The handover monitor of `direct`; the product session clears it when it promotes `direct`.
  std::shared_ptr<productHandoverMonitor> handover;
  productDiscoveryProjection directInfo;
  std::string sessionID;
  std::string endpoint;
  std::string expiresAt;
  std::optional<base::Error> err;
};

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_CONNECTED_SESSION_H_
