#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_ADMISSION_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_ADMISSION_H_

// The relay channels of a product connection: the rendezvous that carries Join or a prepared
// reconciliation, and after a Join the primary Login channel and, after a status 2, the retry
// channel. They share the relay product admission (this program's own release under the one
// artifact root key) and the possession capability (the agent key lent to exactly one relay open,
// which closes it). Each post-Join channel is opened with a Registry ticket executed at most
// twice while the context lives.

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/csppostjoin/status2_release.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/post_join_relay_authorization.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/internal/csprelayclientv2/possession.h"

namespace csplinkruntime {

inline const base::Error& ErrProductAdmission = base::Sentinel("product admission unavailable");
inline const base::Error& ErrManufacturerRoot = base::Sentinel("manufacturer root rejected");
inline const base::Error& ErrRelayPossession =
    base::Sentinel("portable Link Relay possession unavailable");

// The sentences of one post-Join channel: the attempt's steps and the package's.
struct postJoinChannelTexts {
  const base::Error& unavailable;
  const base::Error& identity;
  const base::Error& challenge;
  const base::Error& ticket;
  const base::Error& authorization;
  const base::Error& admission;
  const base::Error& packageIdentity;
  const base::Error& packagePossession;
};
const postJoinChannelTexts& primaryChannelTexts();
const postJoinChannelTexts& retryChannelTexts();

base::Result<cspproductadmission::Admission> productRelayAdmission(
    const cspproductrelease::Verified& own, const cspconnectioninfo::VerifiedTrust& trust);

base::Result<std::unique_ptr<csprelayclientv2::PossessionCapability>> newRelayPossessionCapability(
    LocalPackage& package);

// The rendezvous channel; the relay client's own errors come back unchanged.
base::Result<productStream> openProductRelayChannel(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client& client,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::RelayAuthorization& authorization,
    const cspproductadmission::Admission& admission);

// The package's post-Join controller channels: the retry one needs the status-2 reconciliation.
base::Result<productStream> openProductPostJoinPrimaryController(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    const cspproductadmission::Admission& admission);
base::Result<productStream> openProductPostJoinRetryController(
    LocalPackage& package, const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    const cspproductadmission::Admission& admission);

// The attempt's post-Join controller channels: challenge, ticket and authorization under the
// current Join authority, then the package's open.
base::Result<productStream> openPostJoinPrimaryController(
    const productAttempt& active, const base::Context& ctx,
    const csppostjoin::PreparedRouteSet& routes);
base::Result<productStream> openPostJoinRetryController(
    const productAttempt& active, const base::Context& ctx,
    const csppostjoin::PreparedRouteSet& routes,
    const csppostjoin::PreparedStatus2Reconciliation* status2);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_ADMISSION_H_
