#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>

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
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

namespace {

struct knownKeyID {
  std::string audience;
  std::array<uint8_t, primitives::kEd25519PublicKeySize> key{};
  std::array<uint8_t, 32> id{};
};

// The identifiers of the last few keys. Every check of a bundle derives the identifier of each of
// its keys again, and a process sees the same two or three keys over and over.
class recentKeyIDs {
 public:
  std::optional<std::array<uint8_t, 32>> find(std::string_view audience, base::ByteSpan key) {
    std::lock_guard lock(mu_);
    for (const std::optional<knownKeyID>& e : entries_) {
      if (e && e->audience == audience &&
          std::equal(key.begin(), key.end(), e->key.begin(), e->key.end())) {
        return e->id;
      }
    }
    return std::nullopt;
  }
  void add(std::string_view audience, base::ByteSpan key, const std::array<uint8_t, 32>& id) {
    std::lock_guard lock(mu_);
    knownKeyID& e = entries_[next_].emplace();
    e.audience = std::string(audience);
    std::copy(key.begin(), key.end(), e.key.begin());
    e.id = id;
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  std::mutex mu_;
  std::array<std::optional<knownKeyID>, 8> entries_;
  size_t next_ = 0;
};

recentKeyIDs& keyIDs() {
  static auto* ids = new recentKeyIDs();
  return *ids;
}

}  // namespace

base::Result<std::array<uint8_t, 32>> RegistrySigningKeyID(std::string_view audience,
                                                           base::ByteSpan public_key) {
  if (!validAudience(audience) || public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrSigningKeyRejected);
  }
  // A pure function of its two arguments: a key seen before has the identifier it had.
  if (std::optional<std::array<uint8_t, 32>> known = keyIDs().find(audience, public_key)) {
    return *known;
  }
  base::Bytes encoded;
  cspwire::BufferSink sink{encoded};
  cspwire::Encoder<cspwire::BufferSink> encoder(sink);
  encoder.Head(cspwire::Major::kArray, 2);
  encoder.Text(audience);
  encoder.Bytes(public_key);
  if (encoder.failed()) return base::Fail(cspwire::ErrCborEncode);
  const std::array<uint8_t, 32> id =
      primitives::Sha256(cspwire::LabeledInput(kSigningKeyIDLabel, encoded));
  keyIDs().add(audience, public_key, id);
  return id;
}

bool timeWithin(continuous::WallTime t, uint64_t not_before_ms, uint64_t not_after_ms) {
  if (!IsSet(t) || not_before_ms > continuous::kMaxUnixMS || not_after_ms > continuous::kMaxUnixMS)
    return false;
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
    auto derived = RegistrySigningKeyID(key.Audience, key.PublicKey);
    if (!derived || !base::ConstantTimeEqual(*derived, key.KeyID)) {
      return base::Fail(ErrTrustKeyIDRejected);
    }
    for (size_t j = 0; j < i; ++j) {
      if (base::ConstantTimeEqual(Keys[j].KeyID, key.KeyID)) {
        return base::Fail(ErrDuplicateTrustKey);
      }
    }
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
