#ifndef COMPANION_E2EE_CSPPOSTJOIN_STATUS2_RELEASE_H_
#define COMPANION_E2EE_CSPPOSTJOIN_STATUS2_RELEASE_H_

// The agent's verification of a status-2 retry release against its prepared route set, and the
// handle that keeps the verified material for the retry controller's later steps: asking the
// Registry for a retry controller ticket and checking the relay ticket that comes back.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/csppostjoin/status2_records.h"

namespace csppostjoin {

inline const base::Error& ErrStatus2RetryCapabilityUnavailable =
    base::Sentinel("status-2 retry capability unavailable");
inline const base::Error& ErrStatus2RetryCapability =
    base::Sentinel("status-2 retry capability rejected");
inline const base::Error& ErrStatus2ReleaseBinding =
    base::Sentinel("status-2 release binding rejected");
inline const base::Error& ErrStatus2ReleaseSignature =
    base::Sentinel("status-2 release signature rejected");
inline const base::Error& ErrStatus2ReleaseKey = base::Sentinel("status-2 release key rejected");
inline const base::Error& ErrStatus2VerificationUnavailable =
    base::Sentinel("status-2 reconciliation verification unavailable");
inline const base::Error& ErrStatus2ReleaseGraph =
    base::Sentinel("status-2 release graph rejected");
inline const base::Error& ErrStatus2NotSerializable =
    base::Sentinel("status-2 reconciliation authority is not serializable");
inline const base::Error& ErrStatus2NotDeserializable =
    base::Sentinel("status-2 reconciliation authority is not deserializable");
inline const base::Error& ErrStatus2ExtensionUnavailable =
    base::Sentinel("status-2 reconciliation extension unavailable");
inline const base::Error& ErrRetryControllerMaterialUnavailable =
    base::Sentinel("status-2 retry controller material unavailable");
inline const base::Error& ErrRetryControllerMaterial =
    base::Sentinel("status-2 retry controller material rejected");
inline const base::Error& ErrRetryControllerBindingUnavailable =
    base::Sentinel("status-2 retry controller binding unavailable");

// A release whose signature verified under the retry capability's signer. Private copies.
struct verifiedStatus2Release {
  base::Bytes body;
  base::Bytes envelope;
  csppostjoin::Digest digest{};
  base::Bytes signer;
};

// Lent to a callback; every span is a copy overwritten with zeros when the callback returns.
using Status2ExtensionCallback =
    std::function<base::Status(const LentBytes& core, const LentBytes& retry_capability_sha256,
                               const LentBytes& release, const LentBytes& observation)>;
using RetryControllerCallback =
    std::function<base::Status(const LentBytes& retry_capability,
                               const RegistryCapabilityProjection&, const LentBytes& release)>;

// The verified status-2 answer of one login, for the retry over the retry route. A handle over
// immutable shared state; it can be neither serialised nor restored.
class PreparedStatus2Reconciliation {
 public:
  PreparedStatus2Reconciliation() = default;

  // Always refused: the handle is an authority, not a record.
  base::Result<base::Bytes> MarshalCBOR() const;
  // Empties this handle (other copies keep their state) and is always refused.
  base::Status UnmarshalCBOR(base::ByteSpan bytes);

  base::Status WithExtension(const Status2ExtensionCallback& fn) const;
  base::Status WithRetryControllerMaterial(const PreparedRouteSet& route_set,
                                           const RetryControllerCallback& fn) const;
  base::Status ValidateRetryControllerRelayTicketBinding(
      const PreparedRouteSet& route_set, base::ByteSpan route_authority_id,
      base::ByteSpan route_handle, base::ByteSpan capability_sha256,
      base::ByteSpan agent_binding_sha256, base::ByteSpan companion_binding_sha256,
      base::ByteSpan retry_release_sha256, uint64_t generation) const;

 private:
  struct state {
    base::Bytes core;
    base::Bytes retryCapabilitySHA256;
    verifiedStatus2Release release;
    base::Bytes waitingObservation;
  };
  friend base::Result<PreparedStatus2Reconciliation> PrepareVerifiedStatus2Reconciliation(
      const PreparedRouteSet&, base::ByteSpan, base::ByteSpan, base::ByteSpan, base::ByteSpan);

  std::shared_ptr<const state> state_;
};

base::Result<PreparedStatus2Reconciliation> PrepareVerifiedStatus2Reconciliation(
    const PreparedRouteSet& route_set, base::ByteSpan core, base::ByteSpan retry_capability_sha256,
    base::ByteSpan release, base::ByteSpan observation);
base::Status VerifyStatus2Reconciliation(const PreparedRouteSet& route_set, base::ByteSpan core,
                                         base::ByteSpan retry_capability_sha256,
                                         base::ByteSpan release, base::ByteSpan observation);

// The release of `envelope` for the retry capability of `route_set`, the core and the observation,
// signed by `key`.
base::Result<verifiedStatus2Release> verifyStatus2Release(base::ByteSpan envelope,
                                                          const parentBoundRouteSet& route_set,
                                                          base::ByteSpan core,
                                                          base::ByteSpan observation,
                                                          base::ByteSpan key);

}  // namespace csppostjoin

#endif  // COMPANION_E2EE_CSPPOSTJOIN_STATUS2_RELEASE_H_
