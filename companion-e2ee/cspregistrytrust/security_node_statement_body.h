#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_SECURITY_NODE_STATEMENT_BODY_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_SECURITY_NODE_STATEMENT_BODY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistrytrust {

inline constexpr std::string_view kNodeStatementDomain = "TW Security Relay node trust v1";
inline constexpr std::string_view kNodeStatementSignatureLabel =
    "TW Security Relay node trust signature v1";
inline constexpr size_t kMaxNodeIDSize = 64;
inline constexpr size_t kMaxEndpointCBORSize = 3072;
inline constexpr size_t kMaxNodeStatementBodySize = 3968;
inline constexpr uint64_t kMaxNodeStatementLifetimeMS = 2678400000;  // 31 days

inline const base::Error& ErrNodeStatementRejected =
    base::Sentinel("Security node statement rejected");
inline const base::Error& ErrNodeEndpointEncoding =
    base::Sentinel("Security node endpoint encoding rejected");

// The Registry's statement that one security Relay node, with this key and endpoint, belongs to
// its deployment; valid for at most 31 days.
struct SecurityNodeStatementBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Audience;
  std::string Channel;
  cspidentity::Realm Realm;
  cspwire::ByteString ServiceManifestSHA256;
  cspwire::ByteString RegistryKeyID;
  std::string NodeID;
  cspwire::ByteString NodeKeySHA256;
  uint64_t NodeRevision = 0;
  cspwire::ByteString EndpointCBOR;
  uint64_t IssuedAtMS = 0;
  uint64_t NotBeforeMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = SecurityNodeStatementBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Audience", &T::Audience),
      cspwire::Field(4, "Channel", &T::Channel),
      cspwire::Field(5, "Realm", &T::Realm),
      cspwire::Field(6, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(7, "RegistryKeyID", &T::RegistryKeyID),
      cspwire::Field(8, "NodeID", &T::NodeID),
      cspwire::Field(9, "NodeKeySHA256", &T::NodeKeySHA256),
      cspwire::Field(10, "NodeRevision", &T::NodeRevision),
      cspwire::Field(11, "EndpointCBOR", &T::EndpointCBOR),
      cspwire::Field(12, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(13, "NotBeforeMS", &T::NotBeforeMS),
      cspwire::Field(14, "ExpiresAtMS", &T::ExpiresAtMS),
  };

  // The statement's rules and its validity at `t_ms` (Unix ms), then the endpoint's encoding.
  base::Status ValidateAt(uint64_t t_ms) const;
};

// 1 to 64 bytes of a-z and 0-9, from the second byte on also ".", "_" and "-".
bool validNodeID(std::string_view node_id);

// True when `data` is the exact encoding of a map whose keys are unsigned integers, with values
// of any type in their exact form.
bool IsExactUnsignedKeyMap(base::ByteSpan data);

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_SECURITY_NODE_STATEMENT_BODY_H_
