#ifndef COMPANION_E2EE_INTERNETRELAY_RELAY_V2_AUTHORITY_H_
#define COMPANION_E2EE_INTERNETRELAY_RELAY_V2_AUTHORITY_H_

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"

namespace internetrelay {

struct AdmittedRelayRegistration {
  cspregistryv2::RelayRegistrationTicketBody body;
  uint64_t expiresAtMS = 0;  // Unix ms
};

struct AdmittedPostJoinRegistration {
  cspregistryv2::PostJoinRelayTicketBody body;
  uint64_t routeExpiresAtMS = 0;  // Unix ms
};

// Who admits relay v2 registrations: the relay reads the registration, the challenge it issued
// and the possession signature and hands them here; it judges none of them itself. An error
// refuses the registration (a cspregistryv2 node authority failure names its stage). Calls may
// block; the relay makes at most 16 at once, on threads of their own.
class RelayV2Authority {
 public:
  virtual ~RelayV2Authority() = default;
  virtual base::Result<AdmittedPostJoinRegistration> AdmitPostJoinRelayRegistration(
      base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& transcript,
      const std::array<uint8_t, 32>& challenge, base::ByteSpan signature,
      uint64_t server_time_ms) = 0;
  virtual base::Result<AdmittedRelayRegistration> AdmitRelayRegistration(
      base::ByteSpan proof, base::ByteSpan ticket, const std::array<uint8_t, 32>& transcript,
      const std::array<uint8_t, 32>& challenge, base::ByteSpan signature,
      uint64_t server_time_ms) = 0;
  // The signature over a 32-byte product binding digest that a bound acknowledgement carries.
  virtual base::Result<base::Bytes> SignRelayProductAcknowledgement(
      base::ByteSpan binding_digest) = 0;
};

// A second face an authority may offer: it binds the relay's product acknowledgement to a
// completion identity itself.
class BoundRelayV2Authority {
 public:
  virtual ~BoundRelayV2Authority() = default;
  virtual base::Result<base::Bytes> BoundRelayProductAcknowledgement(
      base::ByteSpan completion_identity, base::ByteSpan product_acknowledgement) = 0;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_RELAY_V2_AUTHORITY_H_
