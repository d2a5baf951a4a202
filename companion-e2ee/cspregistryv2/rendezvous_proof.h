#ifndef COMPANION_E2EE_CSPREGISTRYV2_RENDEZVOUS_PROOF_H_
#define COMPANION_E2EE_CSPREGISTRYV2_RENDEZVOUS_PROOF_H_

// The proof by which a party asks the Registry for a relay registration ticket: who it is (its
// binding, signed with its identity key over a Registry challenge), which connection (the
// Companion's connection information and route handle) and which relay it registers at. It is
// the payload of "rendezvous_ticket"; the ticket that answers it is relay_ticket.h's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspregistryv2 {

// Also the label of the requester's signature over a proof body.
inline constexpr std::string_view kRendezvousProofDomain = "TW Relay registration proof v2";
inline constexpr uint64_t kRendezvousProofVersion = 2;
inline constexpr size_t kMaxRendezvousBodySize = 3072;
inline constexpr size_t kMaxRendezvousProofSize = 4096;

inline const base::Error& ErrRendezvousBody = base::Sentinel("Relay registration body rejected");
inline const base::Error& ErrRendezvousBindings =
    base::Sentinel("Relay registration bindings rejected");
inline const base::Error& ErrRendezvousCompanionDigest =
    base::Sentinel("Relay registration Companion digest rejected");
inline const base::Error& ErrRendezvousEndpoint =
    base::Sentinel("Relay endpoint registration rejected");
inline const base::Error& ErrRendezvousController =
    base::Sentinel("Relay controller registration rejected");
inline const base::Error& ErrRendezvousProofSigning =
    base::Sentinel("Relay registration proof signing rejected");
inline const base::Error& ErrRendezvousProofBody =
    base::Sentinel("Relay registration proof body rejected");
inline const base::Error& ErrRendezvousProof = base::Sentinel("Relay registration proof rejected");

struct RendezvousRegistrationBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Role;
  cspwire::ByteString ConnectionInfoID;
  cspwire::ByteString RouteHandle;
  cspwire::ByteString ServiceManifestSHA256;
  cspwire::ByteString RelayEndpointID;
  // SHA-256 of the exact CompanionBinding bytes, not of a re-encoding of the binding.
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString RequesterBinding;
  cspwire::ByteString CompanionBinding;
  IdentityChallenge Challenge;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = RendezvousRegistrationBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Role", &T::Role),
      cspwire::Field(4, "ConnectionInfoID", &T::ConnectionInfoID),
      cspwire::Field(5, "RouteHandle", &T::RouteHandle),
      cspwire::Field(6, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(7, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(8, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(9, "RequesterBinding", &T::RequesterBinding),
      cspwire::Field(10, "CompanionBinding", &T::CompanionBinding),
      cspwire::Field(11, "Challenge", &T::Challenge),
      cspwire::Field(12, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(13, "ExpiresAtMS", &T::ExpiresAtMS),
  };
};

// The signed proof: the body and the requester's signature.
using RendezvousRegistrationProof = cspwire::Envelope;

struct RendezvousBindings {
  cspidentity::Binding Requester;
  cspidentity::Binding Companion;
};

// The body rules; the first failing group decides the error.
base::Result<RendezvousBindings> validateRendezvousBody(const RendezvousRegistrationBody& body);

// Signs with the requester's 64-byte Ed25519 key and returns the encoded proof.
base::Result<base::Bytes> SignRendezvousProof(base::ByteSpan private_key,
                                              const RendezvousRegistrationBody& body);

struct VerifiedRendezvousProof {
  RendezvousRegistrationBody Body;
  cspidentity::Binding Requester;
  cspidentity::Binding Companion;
};

// The proof bytes for the Registry `audience`, whose challenge it must name. Every failure is
// ErrRendezvousProof: which rule failed does not reach the caller.
base::Result<VerifiedRendezvousProof> VerifyRendezvousProof(base::ByteSpan proof,
                                                            std::string_view audience);

// Whether a verified ticket answers this proof: it hashes these proof bytes, copies the proof's
// fields and lies inside both the proof's and its challenge's validity.
bool ticketMatchesProof(base::ByteSpan proof, const RelayRegistrationTicketBody& ticket,
                        const RendezvousRegistrationBody& body);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_RENDEZVOUS_PROOF_H_
