#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_PRODUCT_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_PRODUCT_H_

// The authenticated relay v2 channel from the link program to a Companion product: the relay
// that the Companion's verified connection information names, admission by one single-use
// Registry relay authorization, and proof on the relay that the link program holds the private
// key of its identity binding. Every failure is "authenticated Relay v2 channel unavailable".

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/verified_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/internal/csprelayclientv2/possession.h"
#include "companion-e2ee/internal/csprelayclientv2/reader.h"
#include "companion-e2ee/internal/csprelayclientv2/registration.h"

namespace csprelayclientv2 {

// What the product connection flows hand one attempt. No admission (a release without a
// product) means the relay's acknowledgement must be the plain "OK".
struct ProductChannel {
  cspconnectioninfo::VerifiedTrust trust;
  cspregistryv2::RelayAuthorization authorization;
  cspproductadmission::Admission admission;
};

// One registration, built from the Registry's ticket; wiped when the attempt ends.
struct registrationMaterial {
  std::string role;
  std::array<uint8_t, 32> route{};
  std::array<uint8_t, 32> registryKey{};
  base::SecureBytes proof;
  base::SecureBytes ticket;
  cspidentity::Binding requester;
  cspconnectioninfo::FixedServiceEndpoint endpoint;
  uint64_t expiresAtMS = 0;

  void clear();
};

struct encodedPrelude {
  base::SecureBytes bytes;
  std::array<uint8_t, 32> transcript{};
};

// Opens the channel with the system's resolver, dialer and continuous clock and the Registry
// client's time. `possession` is closed on every way out.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> openProduct(
    const base::Context& ctx, const cspregistryv2::Client& client, PossessionCapability& possession,
    const ProductChannel& channel);

// Runs `open` on the system's resolver, dialer and continuous clock and the Registry client's
// time, as both public entries do: an exception is the channel unavailable, and `possession` is
// closed on every way out.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> openOnSystemNetwork(
    const cspregistryv2::Client& client, PossessionCapability& possession,
    std::function<cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>(const clientConfig&)>
        open);

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> openWithProductAdmission(
    const base::Context& ctx, const cspregistryv2::Client& client, PossessionCapability& possession,
    const clientConfig& config, const ProductChannel& channel);

// The checks of the Registry's ticket against the trust and the requester, at the attempt's
// start `now`.
base::Result<registrationMaterial> authorizeMaterial(
    base::ByteSpan proof, base::ByteSpan ticket,
    const cspregistryv2::RelayRegistrationTicketBody& body, continuous::WallTime now,
    const cspconnectioninfo::VerifiedTrust& trust, const cspidentity::Binding& requester);

// "TW-RELAY/2 frame ROLE ROUTE", LF, the proof and the ticket objects; the transcript is their
// SHA-256.
base::Result<encodedPrelude> encodePrelude(const registrationMaterial& material);

// The wire exchange after the dial that both entries share: prelude, challenge, possession
// signature under `possession_label`, acknowledgement bound under `completion_label`. Returns the
// reader that the stream takes over.
cspcarrier::Task<base::Result<std::unique_ptr<BufferedReader>>> possessionHandshake(
    const base::Context& ctx, continuous::Clock& clock,
    std::shared_ptr<cspcarrier::Connection> socket, PossessionCapability& possession,
    base::ByteSpan prelude, const AttemptCheck& check, std::string_view possession_label,
    std::string_view completion_label, base::ByteSpan ticket, const cspidentity::Binding& requester,
    const std::array<uint8_t, 32>& registry_key, const std::array<uint8_t, 32>& transcript,
    const cspproductadmission::Admission& admission);

// The frame registration's exchange.
cspcarrier::Task<base::Result<std::unique_ptr<BufferedReader>>>
performRegistrationHandshakeWithProductAdmission(const base::Context& ctx, continuous::Clock& clock,
                                                 std::shared_ptr<cspcarrier::Connection> socket,
                                                 PossessionCapability& possession,
                                                 base::ByteSpan prelude, const AttemptCheck& check,
                                                 const registrationMaterial& material,
                                                 const std::array<uint8_t, 32>& transcript,
                                                 const cspproductadmission::Admission& admission);

// The acknowledgement check both entries share: the bound form verified under the Registry key
// against `completion` when `admission` names a product, else exactly "OK\n".
cspcarrier::Task<base::Status> readAcknowledgement(BufferedReader& reader,
                                                   const AttemptCheck& check,
                                                   const cspproductadmission::Admission& admission,
                                                   const std::array<uint8_t, 32>& registry_key,
                                                   const std::array<uint8_t, 32>& completion);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_PRODUCT_H_
