/*
 * Puts one in-memory Ed25519 key behind the callables through which a RegistrySigningAuthority
 * signs, checks that its custody is alive and closes it. The mode, the alive flag and the counters
 * are atomic, so a test can change or read them while another thread signs.
 */
#include "testing/registry/test_key_custody.h"

#include <cstdlib>

namespace registry {

TestKeyCustody::TestKeyCustody(uint8_t seed_byte)
    : key_(*primitives::Ed25519KeyPairFromSeed(base::Bytes(32, seed_byte))) {}

base::Result<base::Bytes> TestKeyCustody::Sign(base::ByteSpan label, base::ByteSpan message) {
  // Counted before the mode is checked, so failed attempts count too.
  ++sign_calls_;
  if (mode_ == Mode::kFail) return base::Fail(ErrCustodyFailed);
  // The signature covers label and message joined without a separator.
  base::SecureBytes input(label.begin(), label.end());
  base::Append(input, message);
  TW_ASSIGN_OR_RETURN(auto signature, primitives::Ed25519Sign(key_.secret_key, input));
  base::Bytes out = base::ToBytes(signature);
  // Leaves 63 of the 64 bytes.
  if (mode_ == Mode::kShortSignature) out.pop_back();
  return out;
}

cspregistrytrust::KeyCustody TestKeyCustody::Callables() {
  return cspregistrytrust::KeyCustody{
      [this](base::ByteSpan label, base::ByteSpan message) { return Sign(label, message); },
      [this] { return alive_.load(); },
      [this] { ++close_calls_; },
  };
}

std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> TestKeyCustody::NewAuthority(
    const std::string& audience, continuous::WallTime not_before, continuous::WallTime not_after) {
  auto authority = cspregistrytrust::RegistrySigningAuthority::New(
      audience, key_.public_key, not_before, not_after, Callables());
  if (!authority) std::abort();  // a test that asks for an impossible authority is wrong
  return *authority;
}

}  // namespace registry
