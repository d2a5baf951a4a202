#ifndef COMPANION_E2EE_CSPBOOTSTRAP_BOOTSTRAP_H_
#define COMPANION_E2EE_CSPBOOTSTRAP_BOOTSTRAP_H_

// A Companion's connection information fetched before anything about it is stored: the Companion
// waits at a relay (under the route of its temporary password, or registered under its public
// locator), proves that it knows the access code through the OPAQUE handshake and hands over its
// signed copy text. The copy text is the only result; the product connection verifies it again.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/e2ee/opaque.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspbootstrap {

using cspcarrier::Task;

inline const base::Error& ErrPublicConfiguration =
    base::Sentinel("public Companion bootstrap configuration rejected");
inline const base::Error& ErrControllerProduct =
    base::Sentinel("Companion bootstrap controller product rejected");
inline const base::Error& ErrCarrier =
    base::Sentinel("temporary Companion bootstrap carrier rejected");
inline const base::Error& ErrPublicRoute = base::Sentinel("public Companion route unavailable");
inline const base::Error& ErrRouteBinding =
    base::Sentinel("temporary Companion route binding rejected");
inline const base::Error& ErrOffer = base::Sentinel("temporary Companion bootstrap offer rejected");
inline const base::Error& ErrResponse =
    base::Sentinel("temporary Companion bootstrap response rejected");
inline const base::Error& ErrConnectionInfo =
    base::Sentinel("temporary Companion ConnectionInfo rejected");
inline const base::Error& ErrConnectionInfoIdentity =
    base::Sentinel("temporary Companion ConnectionInfo identity rejected");
inline constexpr std::string_view kOfferUnavailable = "temporary Companion offer unavailable: %w";
inline constexpr std::string_view kAuthenticationReplyUnavailable =
    "temporary Companion authentication reply unavailable: %w";
inline constexpr std::string_view kReplyUnavailable =
    "temporary Companion signed connection reply unavailable: %w";

inline constexpr std::chrono::seconds kPublicBudget{3};
inline constexpr std::chrono::milliseconds kPublicWait{100};
inline constexpr std::chrono::seconds kExchangeBound{35};
inline constexpr size_t kMinCopy = 16;
inline constexpr size_t kMaxCopy = 393216;

// The request of Fetch and FetchPublic; nothing in it is changed.
struct ClientConfig {
  std::string RelayAddress;
  std::vector<framedrelay::Carrier> RelayCarriers;
  std::string ComputerID;
  base::Bytes Password;
  cspproductadmission::Admission Admission;
  // What the exchange measures and draws: the system's own unless a test steps the clocks, makes
  // the key stretching cheap or fixes the random source. The continuous clock bounds the public
  // route search and its waits; the wall clock dates the request and judges the copy text.
  e2ee::HandshakeOptions Handshake;
  base::RandomSource* Random = nullptr;
};

// Relay mode: the Companion waits under the route of its generated temporary password.
Task<base::Result<std::string>> Fetch(const base::Context& ctx, const ClientConfig& config);
// Public mode: the Companion is registered under its public locator; the code has the Mobile form.
Task<base::Result<std::string>> FetchPublic(const base::Context& ctx, const ClientConfig& config);

struct Validated {
  std::string ComputerID;
  std::string RouteHandle;
};
base::Result<Validated> validate(std::string_view relay_address, std::string_view computer_id,
                                 base::ByteSpan password);
base::Result<std::string> publicLocator(std::string_view relay_address,
                                        std::string_view computer_id);
base::Result<std::string> randomRoute(base::RandomSource* random = nullptr);

Task<base::Result<framedrelay::ConnectionPtr>> dialPublic(const base::Context& ctx,
                                                          std::string_view locator,
                                                          const ClientConfig& config);
Task<base::Result<framedrelay::ConnectionPtr>> dialRelayWithProductAdmission(
    const base::Context& ctx, std::string_view relay_address, std::string_view role,
    std::string_view route_handle, std::string_view locator, int64_t maximum,
    std::span<const framedrelay::Carrier> carriers, const cspproductadmission::Admission& admission,
    std::shared_ptr<continuous::Clock> clock = nullptr);
Task<base::Result<std::string>> resolveRelayWithProductAdmission(
    const base::Context& ctx, std::string_view relay_address, std::string_view locator,
    std::span<const framedrelay::Carrier> carriers, const cspproductadmission::Admission& admission,
    std::shared_ptr<continuous::Clock> clock = nullptr);

// 16 to 393216 bytes, the copy prefix, no carriage return and no line feed.
bool validCopy(std::string_view copy_text);
// The copy is signed, names `computer_id` as its nine-digit public ID and is valid at `now`.
base::Status verifyCopyForID(std::string_view copy_text, std::string_view computer_id,
                             continuous::WallTime now);

// The reply plaintext's copy text: exactly one object with only "connection_info".
base::Result<std::string> decodeConnectionInfoReply(std::string_view plaintext);

}  // namespace cspbootstrap

#endif  // COMPANION_E2EE_CSPBOOTSTRAP_BOOTSTRAP_H_
