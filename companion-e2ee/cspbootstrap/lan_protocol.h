#ifndef COMPANION_E2EE_CSPBOOTSTRAP_LAN_PROTOCOL_H_
#define COMPANION_E2EE_CSPBOOTSTRAP_LAN_PROTOCOL_H_

// What the link program and a Companion on the local network agree on before either speaks: the
// first byte of a LAN bootstrap connection, the relay address that stands in for a relay in the
// LAN offer binding, and the records of the sealed exchange. Both sides take them from here.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"

namespace cspbootstrap {

// The byte a link program writes first on a LAN bootstrap connection; it is no frame kind.
inline constexpr uint8_t kDirectBootstrapByte = 0xF0;
// Never dialled or resolved: a reserved name and port 1, only ever hashed into the binding.
inline constexpr std::string_view kDirectPlaceholderRelay = "companion-lan.invalid:1";

inline constexpr std::string_view kBootstrapCategory = "bootstrap";
inline constexpr std::string_view kBootstrapRequestID = "bootstrap";
inline constexpr std::string_view kBootstrapRequest = "connection_info";
inline constexpr std::string_view kDirectRequestID = "lan-bootstrap";
inline constexpr std::string_view kDirectRequest = "lan_join";
inline constexpr int64_t kSessionLifetimeMS = 120000;
inline constexpr size_t kMaxDirectReply = 4096;

// The relay bootstrap's reply plaintext.
struct ConnectionInfoReply {
  std::string connection_info;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("connection_info", &ConnectionInfoReply::connection_info),
  };
};

// A Companion's public identity binding as the LAN reply carries it: its own field names, texts
// as strings, the key and fingerprint in padded standard base64.
struct DirectCompanion {
  std::string Domain;
  std::string Realm;
  std::string Kind;
  uint64_t PublicID = 0;
  std::string DisplayName;
  std::string IdentityKey;
  std::string Fingerprint;
  uint64_t Generation = 0;
  uint64_t RegisteredAtMS = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("Domain", &DirectCompanion::Domain),
      jsonrecord::Member("Realm", &DirectCompanion::Realm),
      jsonrecord::Member("Kind", &DirectCompanion::Kind),
      jsonrecord::Member("PublicID", &DirectCompanion::PublicID),
      jsonrecord::Member("DisplayName", &DirectCompanion::DisplayName),
      jsonrecord::Member("IdentityKey", &DirectCompanion::IdentityKey),
      jsonrecord::Member("Fingerprint", &DirectCompanion::Fingerprint),
      jsonrecord::Member("Generation", &DirectCompanion::Generation),
      jsonrecord::Member("RegisteredAtMS", &DirectCompanion::RegisteredAtMS),
  };
};

// The LAN reply plaintext: who the Companion is and what time it says it is.
struct DirectReply {
  DirectCompanion companion;
  int64_t utc_unix_ms = 0;
  int64_t utc_reference_expires_ms = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("companion", &DirectReply::companion),
      jsonrecord::Member("utc_unix_ms", &DirectReply::utc_unix_ms),
      jsonrecord::Member("utc_reference_expires_ms", &DirectReply::utc_reference_expires_ms),
  };
};

}  // namespace cspbootstrap

#endif  // COMPANION_E2EE_CSPBOOTSTRAP_LAN_PROTOCOL_H_
