#ifndef COMPANION_E2EE_CSPOPAQUE_BINDING_H_
#define COMPANION_E2EE_CSPOPAQUE_BINDING_H_

// What ties every OPAQUE run to one agent, one Companion, one realm and one credential
// generation: the exact CBOR of the two identities and of the context, which enter every OPAQUE
// transcript as they stand, and the credential identifier derived from all three.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspopaque {

inline constexpr std::string_view kClientIdentityDomain = "TW Link OPAQUE client v1";
inline constexpr std::string_view kServerIdentityDomain = "TW Link OPAQUE server v1";
inline constexpr std::string_view kContextDomain = "TW Link OPAQUE context v1";
inline constexpr std::string_view kProfile = "link_opaque_pop_v1";
inline constexpr std::string_view kSuite =
    "TW-LINK-OPAQUE-POP-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/SHA512/"
    "KSF-IDENTITY";
inline constexpr std::string_view kClientRole = "controller";
inline constexpr std::string_view kServerRole = "target";
inline constexpr std::string_view kCredentialIdLabel = "TW Link OPAQUE credential id v1";

inline constexpr size_t kMaxIdentitySize = 512;
inline constexpr size_t kMaxContextSize = 2048;
inline constexpr uint64_t kMaxGeneration = std::numeric_limits<int64_t>::max();

inline const base::Error& ErrBindingEncoding = base::Sentinel("OPAQUE binding encoding rejected");
inline const base::Error& ErrBindingSemantics = base::Sentinel("OPAQUE binding semantics rejected");
inline const base::Error& ErrCredentialIdentifierMismatch =
    base::Sentinel("OPAQUE credential identifier mismatch");

// The OPAQUE client identity (the agent) or server identity (the Companion).
struct PartyIdentity {
  std::string Domain;
  std::string Realm;
  cspwire::ByteString Fingerprint;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &PartyIdentity::Domain),
      cspwire::Field(2, "Realm", &PartyIdentity::Realm),
      cspwire::Field(3, "Fingerprint", &PartyIdentity::Fingerprint),
  };
};
using ClientIdentity = PartyIdentity;
using ServerIdentity = PartyIdentity;

// The OPAQUE context: the enrolment and the server setup this credential belongs to.
struct Context {
  std::string Domain;
  std::string Profile;
  std::string Suite;
  std::string ClientRole;
  std::string ServerRole;
  std::string Realm;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString EnrollmentTranscript;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Context::Domain),
      cspwire::Field(2, "Profile", &Context::Profile),
      cspwire::Field(3, "Suite", &Context::Suite),
      cspwire::Field(4, "ClientRole", &Context::ClientRole),
      cspwire::Field(5, "ServerRole", &Context::ServerRole),
      cspwire::Field(6, "Realm", &Context::Realm),
      cspwire::Field(7, "CredentialGeneration", &Context::CredentialGeneration),
      cspwire::Field(8, "EnrollmentTranscript", &Context::EnrollmentTranscript),
      cspwire::Field(9, "ServerSetupGeneration", &Context::ServerSetupGeneration),
      cspwire::Field(10, "ServerSetupID", &Context::ServerSetupID),
  };
};

using CredentialIdentifierBytes = std::array<uint8_t, 32>;

// The three encoded parts exactly as they were received or stored, and the identifier that the
// Companion files the credential under. Not encoded as a whole.
struct Binding {
  base::Bytes ClientIdentity;
  base::Bytes ServerIdentity;
  base::Bytes Context;
  base::Bytes CredentialIdentifier;

  base::Status Validate() const;
};

// UTF-8 in NFC, 1 to 128 bytes, no control characters.
bool validRealm(std::string_view realm);

// The first 32 bytes of SHA-512 over the label, 0x00 and the three parts in order.
CredentialIdentifierBytes CredentialIdentifierFor(base::ByteSpan client_identity,
                                                  base::ByteSpan server_identity,
                                                  base::ByteSpan context);

}  // namespace cspopaque

#endif  // COMPANION_E2EE_CSPOPAQUE_BINDING_H_
