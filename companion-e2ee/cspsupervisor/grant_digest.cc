/*
 * Hashes a grant text under its own label, so the digest differs from a plain SHA-256 of the text;
 * empty or oversized text is refused.
 */
#include "companion-e2ee/cspsupervisor/grant_digest.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspsupervisor {

base::Result<std::array<uint8_t, 32>> EffectiveGrantDigest(std::string_view canonical_grant) {
  if (canonical_grant.empty() || canonical_grant.size() > kMaxGrantTextSize) {
    return base::Fail(ErrGrantRejected);
  }
  return primitives::Sha256(
      cspwire::LabeledInput(kEffectiveGrantLabel, base::AsBytes(canonical_grant)));
}

}  // namespace cspsupervisor
