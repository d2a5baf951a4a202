/*
 * Derives the identifier of a signing key from its audience and public key, and checks a trust
 * bundle at one instant. ValidateAt tests the bundle's own fields first, then walks the keys in
 * list order, recomputing each identifier with RegistrySigningKeyID and applying timeWithin to the
 * preferred key alone. No state is kept between calls, so the caller supplies both the time and
 * the lowest revision it accepts.
 */
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/unix_time.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistrytrust {

using continuous::kMaxUnixMS;

bool validAudience(std::string_view audience) {
  if (audience.empty() || audience.size() > kMaxAudienceSize) return false;
  // Printable ASCII without the space leaves no white space to trim at either end.
  for (char c : audience) {
    // A byte above 0x7F is refused whether char is signed or not: 0xC3 is either negative, so
    // below 0x21, or 195, so above 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

base::Result<std::array<uint8_t, 32>> RegistrySigningKeyID(std::string_view audience,
                                                           base::ByteSpan public_key) {
  if (!validAudience(audience) || public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrSigningKeyRejected);
  }
  // The audience is hashed with the key, so one key has a different identifier in each audience.
  base::Bytes encoded;
  cspwire::BufferSink sink{encoded};
  cspwire::Encoder<cspwire::BufferSink> encoder(sink);
  encoder.Head(cspwire::Major::kArray, 2);
  encoder.Text(audience);
  encoder.Bytes(public_key);
  if (encoder.failed()) return base::Fail(cspwire::ErrCborEncode);
  return primitives::Sha256(cspwire::LabeledInput(kSigningKeyIDLabel, encoded));
}

bool timeWithin(continuous::WallTime t, uint64_t not_before_ms, uint64_t not_after_ms) {
  if (!IsSet(t) || not_before_ms > continuous::kMaxUnixMS || not_after_ms > continuous::kMaxUnixMS)
    return false;
  // The end is exclusive: with not_after_ms 1000, an instant one nanosecond before 1000 ms passes
  // and 1000 ms itself fails.
  return InstantNS(not_before_ms) <= TimeNS(t) && TimeNS(t) < InstantNS(not_after_ms);
}

base::Status RegistryTrustBundle::ValidateAt(continuous::WallTime now,
                                             uint64_t minimum_revision) const {
  if (!IsSet(now) || Domain != kTrustBundleDomain || !validAudience(Audience) || Revision == 0 ||
      Revision < minimum_revision || PreferredKeyID.size() != 32 || Keys.size() < 1 ||
      Keys.size() > 2) {
    return base::Fail(ErrTrustBundleRejected);
  }
  bool preferred_found = false;
  for (size_t i = 0; i < Keys.size(); ++i) {
    const RegistryTrustKey& key = Keys[i];
    if (key.Domain != kTrustKeyDomain || key.Audience != Audience || key.KeyID.size() != 32 ||
        key.PublicKey.size() != 32 || key.NotBeforeMS >= key.NotAfterMS ||
        key.NotAfterMS > continuous::kMaxUnixMS) {
      return base::Fail(ErrTrustKeyRejected);
    }
    // A listed KeyID counts only if it matches the hash of the entry's own audience and key, so no
    // entry can go by another key's identifier.
    auto derived = RegistrySigningKeyID(key.Audience, key.PublicKey);
    if (!derived || !base::ConstantTimeEqual(*derived, key.KeyID)) {
      return base::Fail(ErrTrustKeyIDRejected);
    }
    for (size_t j = 0; j < i; ++j) {
      if (base::ConstantTimeEqual(Keys[j].KeyID, key.KeyID)) {
        return base::Fail(ErrDuplicateTrustKey);
      }
    }
    // Only the preferred key has to be active now. The other may have ended or not yet begun,
    // which is what lets keys overlap in a rollover.
    if (base::ConstantTimeEqual(key.KeyID, PreferredKeyID)) {
      if (!timeWithin(now, key.NotBeforeMS, key.NotAfterMS)) {
        return base::Fail(ErrPreferredKeyInactive);
      }
      preferred_found = true;
    }
  }
  if (!preferred_found) return base::Fail(ErrPreferredKeyMissing);
  return base::Ok();
}

}  // namespace cspregistrytrust
