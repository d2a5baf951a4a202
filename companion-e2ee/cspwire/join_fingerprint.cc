/*
 * Hashes the fingerprint label, a zero byte and the key with SHA-256, after refusing keys that are
 * not 32 bytes.
 */
#include "companion-e2ee/cspwire/join_fingerprint.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspwire {

base::Result<Fingerprint> JoinFingerprint(base::ByteSpan public_key) {
  if (public_key.size() != 32) return base::Fail(ErrFingerprintKeySize);
  return primitives::Sha256(LabeledInput(kFingerprintLabel, public_key));
}

}  // namespace cspwire
