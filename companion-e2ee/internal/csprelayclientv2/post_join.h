#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_POST_JOIN_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_POST_JOIN_H_

// The controller's side of the post-join relay v2 channel over which the first login after a
// join runs: the primary login route, or with a verified status-2 reconciliation the retry
// route. Every failure is "authenticated Relay v2 channel unavailable".

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/csppostjoin/status2_release.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/post_join_relay_authorization.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/internal/csprelayclientv2/possession.h"
#include "companion-e2ee/internal/csprelayclientv2/product.h"
#include "companion-e2ee/internal/csprelayclientv2/registration.h"

namespace csprelayclientv2 {

struct PostJoinChannel {
  cspconnectioninfo::VerifiedTrust trust;
  cspregistryv2::PostJoinRelayAuthorization authorization;
  cspproductadmission::Admission admission;
};

struct postJoinRegistrationMaterial {
  std::string requesterRole;
  std::string routeRole;
  std::array<uint8_t, 32> route{};
  std::array<uint8_t, 32> registryKey{};
  base::SecureBytes proof;
  base::SecureBytes ticket;
  std::array<uint8_t, 32> capability{};
  std::array<uint8_t, 32> release{};
  cspidentity::Binding requester;
  cspconnectioninfo::FixedServiceEndpoint endpoint;
  uint64_t expiresAtMS = 0;

  void clear();
};

// `status2` is null for the primary controller. `possession` is closed on every way out.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> openPostJoinControllerEntry(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2, PossessionCapability& possession,
    const PostJoinChannel& channel);

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>
openPostJoinPrimaryControllerWithProductAdmission(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2, PossessionCapability& possession,
    const clientConfig& config, const PostJoinChannel& channel);

base::Result<postJoinRegistrationMaterial> authorizePostJoinMaterial(
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2,
    const cspconnectioninfo::VerifiedTrust& trust, base::ByteSpan proof, base::ByteSpan ticket,
    const cspregistryv2::PostJoinRelayTicketBody& body, const cspidentity::Binding& requester,
    continuous::WallTime now);

// "TW-RELAY/2 post-join ROLE ROUTE", LF and the one registration object; the transcript is
// their SHA-256.
base::Result<encodedPrelude> encodePostJoinPrelude(const postJoinRegistrationMaterial& material);

cspcarrier::Task<base::Result<std::unique_ptr<BufferedReader>>>
performPostJoinControllerHandshakeWithProductAdmission(
    const base::Context& ctx, continuous::Clock& clock,
    std::shared_ptr<cspcarrier::Connection> socket, PossessionCapability& possession,
    base::ByteSpan prelude, const AttemptCheck& check, const postJoinRegistrationMaterial& material,
    const std::array<uint8_t, 32>& transcript, const cspproductadmission::Admission& admission);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_POST_JOIN_H_
