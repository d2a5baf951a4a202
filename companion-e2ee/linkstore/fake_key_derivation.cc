/*
 * Answers repeated requests from a map and runs the real Argon2id derivation only on a miss.
 */
#include "companion-e2ee/linkstore/fake_key_derivation.h"

namespace linkstore {

base::Result<base::SecureBytes> CachingKeyDerivation::Derive(base::ByteSpan passphrase,
                                                             base::ByteSpan salt) {
  // Held through the derivation, so threads asking for the same pair at once compute it once.
  std::lock_guard lock(mu_);
  auto key = std::make_pair(base::Bytes(passphrase.begin(), passphrase.end()),
                            base::Bytes(salt.begin(), salt.end()));
  if (auto found = keys_.find(key); found != keys_.end()) return found->second;
  auto derived = Argon2idDerivation().Derive(passphrase, salt);
  // A failure is neither stored nor counted.
  if (!derived) return derived;
  ++computed_;
  keys_.emplace(std::move(key), *derived);
  return derived;
}

size_t CachingKeyDerivation::Computed() const {
  std::lock_guard lock(mu_);
  return computed_;
}

}  // namespace linkstore
