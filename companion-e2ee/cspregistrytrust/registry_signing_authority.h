#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_SIGNING_AUTHORITY_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_SIGNING_AUTHORITY_H_

#include <array>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistrytrust {

inline constexpr std::string_view kRelayProductAcknowledgementLabel =
    "TW Relay product acknowledgement v1";

inline const base::Error& ErrSigningRequestRejected =
    base::Sentinel("Registry signing request rejected");
inline const base::Error& ErrSigningAuthorityUnavailable =
    base::Sentinel("Registry signing authority unavailable");
inline const base::Error& ErrSigningRequestFailed =
    base::Sentinel("Registry signing request failed");
inline const base::Error& ErrNodeSigningRequestRejected =
    base::Sentinel("Registry node signing request rejected");
inline const base::Error& ErrNodeSigningAuthorityUnavailable =
    base::Sentinel("Registry node signing authority unavailable");
inline const base::Error& ErrNodeSigningRequestFailed =
    base::Sentinel("Registry node signing request failed");
inline const base::Error& ErrRelayProductSignatureRejected =
    base::Sentinel("Registry Relay product signature rejected");
inline const base::Error& ErrSigningAuthorityConfig =
    base::Sentinel("Registry signing authority configuration rejected");

// What the authority reports of itself; the public key is a copy of its own that wipes itself.
struct AuthorityMetadata {
  std::string Audience;
  std::array<uint8_t, 32> KeyID{};
  cspwire::ByteString PublicKey;
  continuous::WallTime NotBefore;
  continuous::WallTime NotAfter;
};

// The key custody that holds the Registry's private key. `sign` is handed the label with its zero
// byte and the message exactly as it will be sent, and must return the 64-byte Ed25519 signature
// over the two joined; `sign` and `alive` must be safe to call from several threads at once.
struct KeyCustody {
  std::function<base::Result<base::Bytes>(base::ByteSpan label, base::ByteSpan message)> sign;
  std::function<bool()> alive;
  std::function<void()> close;
};

// The only path by which the Registry service reaches its signing key. Before it signs a service
// response, a ticket or a node statement it checks that the record is well formed, belongs to its
// audience and key and falls inside the key's validity; it never signs once the custody is no
// longer alive or the authority is closed. Any number of threads may sign at once.
class RegistrySigningAuthority {
 public:
  // The key ID is derived from the audience and the public key.
  static base::Result<std::shared_ptr<RegistrySigningAuthority>> New(
      std::string audience, base::ByteSpan public_key, continuous::WallTime not_before,
      continuous::WallTime not_after, KeyCustody custody);

  RegistrySigningAuthority(const RegistrySigningAuthority&) = delete;
  RegistrySigningAuthority& operator=(const RegistrySigningAuthority&) = delete;

  base::Result<AuthorityMetadata> Metadata() const;

  // `relay_anchor` is set by the Registry protocol for the relay-anchor operations, which are not
  // among the twelve service operations.
  base::Result<base::Bytes> SignRegistryServiceResponse(base::ByteSpan request, base::ByteSpan body,
                                                        bool relay_anchor) const;
  base::Result<base::Bytes> SignRegistryRelayTicket(base::ByteSpan body) const;
  base::Result<base::Bytes> SignRegistryPostJoinTicket(base::ByteSpan body) const;
  base::Result<base::Bytes> SignRegistrySecurityNodeStatement(base::ByteSpan body) const;
  // Signs a join lookup answer built and checked by the lookup decision.
  base::Result<base::Bytes> signJoinLookupResponse(base::ByteSpan body) const;
  // The signature by which the Registry acknowledges a Relay product's 32-byte binding digest.
  base::Result<base::Bytes> SignRelayProductAcknowledgement(base::ByteSpan binding) const;

  // Waits for signings in progress, then refuses every later one and releases the custody once.
  void Close();

 private:
  RegistrySigningAuthority(std::string audience, std::array<uint8_t, 32> key_id,
                           base::ByteSpan public_key, continuous::WallTime not_before,
                           continuous::WallTime not_after, KeyCustody custody);

  // Under the read lock.
  bool Available() const;
  base::Result<base::Bytes> Sign(std::string_view label, base::ByteSpan message,
                                 const base::Error& failed) const;
  using AuthorityCheck = std::function<bool()>;
  base::Result<base::Bytes> SignChecked(std::string_view label, base::ByteSpan record,
                                        const AuthorityCheck& check) const;

  mutable std::shared_mutex mu_;
  const std::string audience_;
  const std::array<uint8_t, 32> key_id_;
  const cspwire::ByteString public_key_;
  const continuous::WallTime not_before_;
  const continuous::WallTime not_after_;
  const KeyCustody custody_;
  bool closed_ = false;
};

// Checks a Registry-signed acknowledgement of a Relay product's binding digest.
base::Status VerifyRelayProductAcknowledgementSignature(base::ByteSpan signature,
                                                        base::ByteSpan public_key,
                                                        base::ByteSpan binding);

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_REGISTRY_SIGNING_AUTHORITY_H_
