#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_STORE_DIAL_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_STORE_DIAL_H_

// The dial functions of a client built over the trust store: its fixed Registry endpoint dialer
// checks TLS certificates at the store's wall time, which is the time every other trust decision
// of such a client is made at.

#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"

namespace cspregistryv2 {

// Sets `parts.dial` to the Registry connection of `dialer` and, when `media`, `parts.mediaDial` to
// its `/media/` tunnel; both share one copy of the dialer and its clock, which they keep alive.
// Their I/O bounds are measured on `continuous`, the client's continuous clock.
void setStoreClockedDial(ClientParts& parts, const cspregistrytrust::Store& store,
                         const FixedRegistryEndpointDialer& dialer,
                         std::shared_ptr<continuous::Clock> continuous, bool media);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_STORE_DIAL_H_
