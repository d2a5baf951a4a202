#ifndef COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_REGISTRY_SIGNING_H_
#define COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_REGISTRY_SIGNING_H_

// The Registry service's signing of what it sends: response bodies and relay registration
// tickets, through its signing authority, which checks each record again before its key signs.

#include <functional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"

namespace cspregistryv2 {

inline const base::Error& ErrResponseSigning = base::Sentinel("Registry response signing rejected");
inline const base::Error& ErrResponseSigningKey =
    base::Sentinel("Registry response signing key rejected");
inline const base::Error& ErrResponseBodySize =
    base::Sentinel("Registry response body size rejected");

// Signs the label with its zero byte followed by the message.
using ResponseSigner =
    std::function<base::Result<base::Bytes>(base::ByteSpan label, base::ByteSpan message)>;

// The two fields of a ServiceResponse.
struct SignedResponse {
  base::Bytes Body;
  base::Bytes Signature;
};

// Checks the body against the request and `public_key` (the body must name its key ID), encodes
// it and has `signer` sign it.
base::Result<SignedResponse> signResponseWithAuthority(base::ByteSpan public_key,
                                                       const RequestEncoder& encoder,
                                                       const ResponseSigner& signer,
                                                       const ServiceResponseBody& body,
                                                       const ServiceRequest& request);

// The Registry's signing path: as above, with the authority's own checks and key. Null: no
// authority.
base::Result<SignedResponse> signResponseWithRegistryAuthority(
    base::ByteSpan public_key, const RequestEncoder& encoder,
    const cspregistrytrust::RegistrySigningAuthority* authority, const ServiceResponseBody& body,
    const ServiceRequest& request);

// The encoded ticket, signed by the authority's key. Null: no authority.
base::Result<base::Bytes> signRelayTicketWithAuthority(
    const cspregistrytrust::RegistrySigningAuthority* authority,
    const RelayRegistrationTicketBody& body);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_REGISTRY_SIGNING_H_
