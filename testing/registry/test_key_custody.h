#ifndef TESTING_REGISTRY_TEST_KEY_CUSTODY_H_
#define TESTING_REGISTRY_TEST_KEY_CUSTODY_H_

// A key custody for tests of the Registry signing authority and of everything that verifies what
// it signs. It holds a real Ed25519 key and can be made to fail, to die or to return a signature
// one byte short.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "base/result.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "streaming-worker/continuous/clock.h"

namespace registry {

class TestKeyCustody {
 public:
  enum class Mode { kSign, kFail, kShortSignature };

  static inline const base::Error& ErrCustodyFailed = base::Sentinel("test key custody failed");

  // The key whose seed is 32 copies of `seed_byte`.
  explicit TestKeyCustody(uint8_t seed_byte = 0x5A);
  // A given key, such as one of a test deployment.
  explicit TestKeyCustody(primitives::Ed25519KeyPair key) : key_(std::move(key)) {}
  TestKeyCustody(const TestKeyCustody&) = delete;
  TestKeyCustody& operator=(const TestKeyCustody&) = delete;

  const primitives::Ed25519PublicKey& public_key() const { return key_.public_key; }

  void set_mode(Mode mode) { mode_ = mode; }
  void set_alive(bool alive) { alive_ = alive; }
  int sign_calls() const { return sign_calls_; }
  int close_calls() const { return close_calls_; }

  // The custody's callables; the custody must outlive the authority that holds them.
  cspregistrytrust::KeyCustody Callables();

  // An authority over this custody for `audience`, valid in [not_before, not_after).
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> NewAuthority(
      const std::string& audience, continuous::WallTime not_before, continuous::WallTime not_after);

 private:
  base::Result<base::Bytes> Sign(base::ByteSpan label, base::ByteSpan message);

  primitives::Ed25519KeyPair key_;
  std::atomic<Mode> mode_{Mode::kSign};
  std::atomic<bool> alive_{true};
  std::atomic<int> sign_calls_{0};
  std::atomic<int> close_calls_{0};
};

}  // namespace registry

#endif  // TESTING_REGISTRY_TEST_KEY_CUSTODY_H_
