#include "companion-e2ee/cspjoin/join_profile.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspjoin {

base::Result<Fingerprint> JoinFingerprint(base::ByteSpan public_key) {
  if (public_key.size() != 32) return base::Fail(ErrFingerprintKeySize);
  return primitives::Sha256(cspwire::LabeledInput(kFingerprintLabel, public_key));
}

bool IsPublicIDText(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsJoinMode(std::string_view mode) {
  return mode == kModeEnroll || mode == kModeReconcilePrepared;
}

}  // namespace cspjoin
