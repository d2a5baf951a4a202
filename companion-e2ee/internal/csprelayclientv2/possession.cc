/*
 * Lends a 64-byte private key and its binding to one holder, with mu_ guarding the key, the
 * binding and the closed flag together. The factory makes sure the key and binding belong
 * together, the accessors refuse once closed, and Close erases both, so signing never runs on a
 * half-wiped key.
 */
#include "companion-e2ee/internal/csprelayclientv2/possession.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/internal/csprelayclientv2/attempt.h"

namespace csprelayclientv2 {

base::Result<std::unique_ptr<PossessionCapability>> NewPossessionCapability(
    base::ByteSpan private_key, const cspidentity::Binding& binding) {
  // The size checks come before the comparison, since subspan(32) needs the full key; bytes 32 to
  // 63 are its public half.
  if (!binding.Validate() || private_key.size() != 64 || binding.IdentityKey.size() != 32 ||
      !base::ConstantTimeEqual(private_key.subspan(32), binding.IdentityKey.span())) {
    return base::Fail(ErrChannelUnavailable);
  }
  return std::unique_ptr<PossessionCapability>(new PossessionCapability(private_key, binding));
}

base::Result<cspidentity::Binding> PossessionCapability::requesterBinding(
    const base::Context& ctx) const {
  std::lock_guard lock(mu_);
  if (ctx.Done() || closed_) return base::Fail(ErrChannelUnavailable);
  return binding_;
}

base::Result<std::array<uint8_t, 64>> PossessionCapability::sign(const base::Context& ctx,
                                                                 base::ByteSpan message) const {
  std::lock_guard lock(mu_);
  if (message.empty() || ctx.Done() || closed_) return base::Fail(ErrChannelUnavailable);
  base::Result<primitives::Ed25519Signature> signature =
      primitives::Ed25519Sign(private_, message);
  if (!signature) return base::Fail(ErrChannelUnavailable);
  // The context may end during signing, so a finished signature is then wiped, not handed out.
  if (ctx.Done()) {
    base::Wipe(*signature);
    return base::Fail(ErrChannelUnavailable);
  }
  return *signature;
}

void PossessionCapability::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  base::Wipe(private_.span());
  binding_ = cspidentity::Binding{};
}

bool PossessionCapability::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace csprelayclientv2
