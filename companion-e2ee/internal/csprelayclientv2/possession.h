#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_POSSESSION_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_POSSESSION_H_

#include <array>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"

namespace csprelayclientv2 {

// The link program's identity binding and its Ed25519 private key, lent to exactly one relay v2
// attempt, which closes it on every way out: so a capability proves possession on one relay
// channel and no other. Safe to use from any thread.
class PossessionCapability {
 public:
  ~PossessionCapability() { Close(); }
  PossessionCapability(const PossessionCapability&) = delete;
  PossessionCapability& operator=(const PossessionCapability&) = delete;

  // A copy of the binding; refused once `ctx` has ended or the capability is closed.
  base::Result<cspidentity::Binding> requesterBinding(const base::Context& ctx) const;
  // A pure Ed25519 signature over `message` (not empty); refused once `ctx` has ended (also
  // while signing) or the capability is closed.
  base::Result<std::array<uint8_t, 64>> sign(const base::Context& ctx,
                                             base::ByteSpan message) const;
  // Wipes the key and the binding; later calls refuse. Idempotent.
  void Close();
  bool closed() const;

 private:
  friend base::Result<std::unique_ptr<PossessionCapability>> NewPossessionCapability(
      base::ByteSpan, const cspidentity::Binding&);
  PossessionCapability(base::ByteSpan private_key, cspidentity::Binding binding)
      : binding_(std::move(binding)), private_(private_key) {}

  mutable std::mutex mu_;
  cspidentity::Binding binding_;
  base::SecretArray<64> private_;
  bool closed_ = false;
};

// Takes a valid binding and its 64-byte private key (seed, then the public key, which must be
// the binding's identity key); the caller wipes its own copy of the key.
base::Result<std::unique_ptr<PossessionCapability>> NewPossessionCapability(
    base::ByteSpan private_key, const cspidentity::Binding& binding);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_POSSESSION_H_
