#ifndef COMPANION_E2EE_CSPIDENTITY_BINDING_H_
#define COMPANION_E2EE_CSPIDENTITY_BINDING_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::string_view kBindingDomain = "TW public identity binding v1";
inline constexpr std::string_view kKindCompanion = "companion";
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindMobile = "mobile";
inline constexpr std::string_view kLocatorLabel = "TW public identity Relay locator v1";

inline const base::Error& ErrBindingRejected = base::Sentinel("public identity binding rejected");
inline const base::Error& ErrFingerprintRejected =
    base::Sentinel("public identity fingerprint rejected");
inline const base::Error& ErrLocatorBindingRejected =
    base::Sentinel("public identity locator binding rejected");

// The public identity binding: a realm, a public ID and an Ed25519 identity key tied together
// with a kind, a display name, the key's fingerprint, a generation and the registration time.
// The Registry publishes it; Companions and agents compare it; many signed records embed it.
struct Binding {
  std::string Domain;
  cspidentity::Realm Realm;
  std::string Kind;
  cspidentity::PublicID PublicID;
  std::string DisplayName;
  cspwire::ByteString IdentityKey;
  cspwire::ByteString Fingerprint;
  uint64_t Generation = 0;
  uint64_t RegisteredAtMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &Binding::Domain),
      cspwire::Field(2, "Realm", &Binding::Realm),
      cspwire::Field(3, "Kind", &Binding::Kind),
      cspwire::Field(4, "PublicID", &Binding::PublicID),
      cspwire::Field(5, "DisplayName", &Binding::DisplayName),
      cspwire::Field(6, "IdentityKey", &Binding::IdentityKey),
      cspwire::Field(7, "Fingerprint", &Binding::Fingerprint),
      cspwire::Field(8, "Generation", &Binding::Generation),
      cspwire::Field(9, "RegisteredAtMS", &Binding::RegisteredAtMS),
  };

  // One error for every form rule; the fingerprint has its own.
  base::Status Validate() const;
  // All nine fields equal; the key and fingerprint compared in constant time.
  bool Equal(const Binding& other) const;
  // The fingerprint in unpadded base32 (52 characters), as people compare it.
  std::string FingerprintText() const;
};

// Builds and validates a binding; the fingerprint is computed from the key and the registration
// time kept in whole milliseconds.
base::Result<Binding> NewBinding(const Realm& realm, std::string_view kind, PublicID public_id,
                                 std::string_view display_name, base::ByteSpan identity_key,
                                 uint64_t generation,
                                 std::chrono::system_clock::time_point registered_at);

// The Relay locator of a valid binding: 64 lowercase hexadecimal characters.
base::Result<std::string> BindingLocator(const Binding& binding);

}  // namespace cspidentity

#endif  // COMPANION_E2EE_CSPIDENTITY_BINDING_H_
