#ifndef COMPANION_E2EE_LINKSTORE_FAKE_KEY_DERIVATION_H_
#define COMPANION_E2EE_LINKSTORE_FAKE_KEY_DERIVATION_H_

#include <map>
#include <mutex>
#include <utility>

#include "companion-e2ee/linkstore/key_derivation.h"

namespace linkstore {

// The real derivation, remembered per passphrase and salt: tests that load one file many ways
// pay for its 64 MiB derivation once, while every file still names and is checked with the real
// parameters. Counts the derivations it did not remember.
class CachingKeyDerivation final : public KeyDerivation {
 public:
  base::Result<base::SecureBytes> Derive(base::ByteSpan passphrase, base::ByteSpan salt) override;
  size_t Computed() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<base::Bytes, base::Bytes>, base::SecureBytes> keys_;
  size_t computed_ = 0;
};

}  // namespace linkstore

#endif  // COMPANION_E2EE_LINKSTORE_FAKE_KEY_DERIVATION_H_
