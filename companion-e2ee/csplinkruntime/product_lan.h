#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LAN_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LAN_H_

// The link program's connection to a Companion product on the local network, by its address,
// Computer ID and generated temporary password. No Registry, relay or stored connection
// information takes part: the password handshake of the LAN bootstrap is the only proof of the
// Companion, and the Companion's authenticated time the only clock, for the agent identity, the
// Join and the enrolment on the bootstrap's stream, the Login on a second connection to the same
// address, the Discovery check and the session's later calls. The session holds the package and
// its operation and closes itself when the operation's context ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/csplinkruntime/product_link_runtime.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "companion-e2ee/e2ee/opaque.h"
#include "streaming-worker/continuous/clock.h"

namespace csplinkruntime {

inline const base::Error& ErrLanConfiguration =
    base::Sentinel("portable Link LAN connection configuration rejected");
inline const base::Error& ErrLanTimeUnavailable =
    base::Sentinel("direct Companion authenticated time unavailable");
inline const base::Error& ErrDirectStatus2Binding =
    base::Sentinel("direct status-2 route binding rejected");
inline const base::Error& ErrLanJoinAuthority =
    base::Sentinel("direct Companion Join authority expired");
inline const base::Error& ErrLanJoinTime = base::Sentinel("direct Companion Join time unavailable");
inline const base::Error& ErrLanEnrollmentAuthority =
    base::Sentinel("direct Companion enrollment authority expired");
inline const base::Error& ErrLanEnrollmentTime =
    base::Sentinel("direct Companion enrollment time unavailable");
inline const base::Error& ErrLanDiscoveryIdentity =
    base::Sentinel("direct Companion Discovery identity rejected");
inline const base::Error& ErrLanDiscoverySession =
    base::Sentinel("direct Companion Discovery session rejected");
inline const base::Error& ErrLanDiscoveryExpiry =
    base::Sentinel("direct Companion Discovery expiry rejected");

struct ProductLANConnectConfig {
  LocalPackageConfig Package;
  // This program's own release ("tw-link"); the admission must rest on exactly it.
  cspproductrelease::Verified ProductRelease;
  cspproductadmission::Admission Admission;
  // host:port, for both connections.
  std::string Address;
  std::string ComputerID;
  // The Companion's generated temporary bootstrap password.
  base::Bytes TemporaryPassword;
  std::string AgentDisplayName;
  std::array<uint8_t, 32> RequestedGrantDigest{};
  ProductComparison Compare;
  // The Join's lifetime (0 is its default); the bound of each of Join, enrolment, Login and the
  // Discovery (0 or more than 300 s is 300 s).
  std::chrono::nanoseconds Lifetime{0};
  std::chrono::nanoseconds Timeout{0};
  // The system's secure source when null; must outlive the session.
  base::RandomSource* Random = nullptr;
  // Not consulted: the Companion's authenticated time is this connection's clock.
  std::function<continuous::WallTime()> Now;
  // When set, called with the Companion's authenticated time; its error ends the connection.
  std::function<base::Status(continuous::WallTime)> ValidateInvitation;
};

// The session, which ends at the latest when `ctx` does.
base::Result<std::shared_ptr<ProductSession>> ConnectProductLAN(const base::Context& ctx,
                                                                ProductLANConnectConfig config);

// What a test replaces: the runtime's opening (embedded texts, the package's clocks, random source
// and stretch) and the bootstrap handshake's key stretching and continuous clock; and what it is
// told: that the end of the operation's context closed the session.
struct productLANSeams {
  productLinkSeams link;
  e2ee::HandshakeOptions handshake;
  std::function<void(const base::Status& closed)> closedWithContext;
};
base::Result<std::shared_ptr<ProductSession>> connectProductLANWith(const base::Context& ctx,
                                                                    ProductLANConnectConfig config,
                                                                    const productLANSeams& seams);

// A Discovery document of this very Companion, a session of 16 bytes with a grant, and an expiry
// after `now`.
base::Status verifyDirectProductDiscoveryAt(base::ByteSpan document, continuous::WallTime now,
                                            const cspidentity::Binding& companion);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_LAN_H_
