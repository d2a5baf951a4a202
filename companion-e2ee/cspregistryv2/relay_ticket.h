#ifndef COMPANION_E2EE_CSPREGISTRYV2_RELAY_TICKET_H_
#define COMPANION_E2EE_CSPREGISTRYV2_RELAY_TICKET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspregistryv2 {

// Also the label of the Registry's signature over a ticket body.
inline constexpr std::string_view kRelayTicketDomain = "TW Relay registration ticket v2";
inline constexpr uint64_t kRelayTicketVersion = 2;
inline constexpr std::string_view kRoleEndpoint = "endpoint";
inline constexpr std::string_view kRoleController = "controller";
inline constexpr size_t kMaxRelayTicketBodySize = 2048;
inline constexpr size_t kMaxRelayTicketSize = 3072;

inline const base::Error& ErrRelayTicketBody =
    base::Sentinel("Relay registration ticket body rejected");
inline const base::Error& ErrRelayTicketSigning =
    base::Sentinel("Relay registration ticket signing rejected");
inline const base::Error& ErrRelayTicket = base::Sentinel("Relay registration ticket rejected");

// The Registry's short-lived permission for one party to register at one relay for one
// connection; everything but the ticket identifier and the times is copied from the proof.
struct RelayRegistrationTicketBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string RegistryAudience;
  cspwire::ByteString RegistryKeyID;
  cspwire::ByteString RegistrationProofHash;
  std::string Role;
  cspwire::ByteString ConnectionInfoID;
  cspwire::ByteString RouteHandle;
  cspwire::ByteString ServiceManifestSHA256;
  cspwire::ByteString RelayEndpointID;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString RequesterBindingSHA256;
  cspwire::ByteString TicketID;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = RelayRegistrationTicketBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "RegistryAudience", &T::RegistryAudience),
      cspwire::Field(4, "RegistryKeyID", &T::RegistryKeyID),
      cspwire::Field(5, "RegistrationProofHash", &T::RegistrationProofHash),
      cspwire::Field(6, "Role", &T::Role),
      cspwire::Field(7, "ConnectionInfoID", &T::ConnectionInfoID),
      cspwire::Field(8, "RouteHandle", &T::RouteHandle),
      cspwire::Field(9, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(10, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(11, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(12, "RequesterBindingSHA256", &T::RequesterBindingSHA256),
      cspwire::Field(13, "TicketID", &T::TicketID),
      cspwire::Field(14, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(15, "ExpiresAtMS", &T::ExpiresAtMS),
  };

  base::Status Validate() const;
  bool operator==(const RelayRegistrationTicketBody&) const = default;
};

// The signed ticket: the body and the Registry's signature.
using RelayRegistrationTicket = cspwire::Envelope;

// A signing function: the label with its zero byte, and the message, in; the signature out.
using TicketSigner =
    std::function<base::Result<base::Bytes>(base::ByteSpan label, base::ByteSpan message)>;

// Validates and encodes the body, has it signed and returns the encoded ticket.
base::Result<base::Bytes> signRelayTicketWithCallback(const TicketSigner& sign,
                                                      const RelayRegistrationTicketBody& body);

// The relay's and the client's check of a ticket under the Registry key they trust.
base::Result<RelayRegistrationTicketBody> VerifyRelayTicket(base::ByteSpan ticket,
                                                            std::string_view audience,
                                                            base::ByteSpan key_id,
                                                            base::ByteSpan public_key);

// True when all fifteen fields are equal.
bool sameRelayTicketBody(const RelayRegistrationTicketBody& a,
                         const RelayRegistrationTicketBody& b);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_RELAY_TICKET_H_
