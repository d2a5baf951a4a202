/*
 * Turns a shared password into a shared key with one message each way. Start draws a secret scalar
 * and builds the outbound message; Finish takes the peer's message, removes the password's part
 * and hashes the result into the key. Both rest on the same password scalar and the same fixed
 * group element, so the two ends agree only if password and identity agree. An object serves one
 * exchange.
 */
#include "stream-tools/wormhole/spake2.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"

namespace wormhole {
namespace {

constexpr size_t kExpandedSize = 48;  // 32 bytes and 16 more, so the reduction is nearly uniform

base::SecureBytes Expand(base::ByteSpan ikm, std::string_view info) {
  auto out = primitives::HkdfSha256({}, ikm, base::AsBytes(info), kExpandedSize);
  if (!out) std::abort();
  return std::move(*out);
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The neutral element is encoded as y = 1 in little-endian: a first byte of 1, then zeros.
bool IsIdentity(const Element& e) {
  Element identity{};
  identity[0] = 1;
  return e == identity;
}

const Element& SymmetricElement() {
  // The search runs once, at first use; later calls share the result.
  static const Element s = Spake2ArbitraryElement("symmetric");
  return s;
}

}  // namespace

Element Spake2ArbitraryElement(std::string_view seed) {
  base::SecureBytes h = Expand(base::AsBytes(seed), "SPAKE2 arbitrary element");
  Bn y(BN_bin2bn(h.data(), static_cast<int>(h.size()), nullptr));
  Bn p(BN_new());
  Bn one(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!y || !p || !one || !ctx) std::abort();
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  BN_mod(y.get(), y.get(), p.get(), ctx.get());
  for (;;) {
    Element point{};
    // Little-endian y with the sign bit clear: the even x, as the reference element search picks.
    if (BN_bn2lebinpad(y.get(), point.data(), 32) != 32) std::abort();
    Element p2, p4, p8;
    // The additions build 2P, 4P and 8P. The first also serves as the decode test, because
    // libsodium refuses bytes that are no curve point. A P of small order ends at the neutral
    // element and is passed over too.
    if (crypto_core_ed25519_add(p2.data(), point.data(), point.data()) == 0 &&
        crypto_core_ed25519_add(p4.data(), p2.data(), p2.data()) == 0 &&
        crypto_core_ed25519_add(p8.data(), p4.data(), p4.data()) == 0 && !IsIdentity(p8)) {
      return p8;
    }
    BN_mod_add(y.get(), y.get(), one.get(), p.get(), ctx.get());
  }
}

Scalar Spake2PasswordToScalar(base::ByteSpan password) {
  base::SecureBytes h = Expand(password, "SPAKE2 pw");
  uint8_t wide[64] = {};
  // The hash is big-endian and libsodium wants little-endian: h[47] goes to wide[0], h[0] to
  // wide[47], and wide[48] to wide[63] stay zero.
  for (size_t i = 0; i < h.size(); ++i) wide[i] = h[h.size() - 1 - i];
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return out;
}

Spake2Symmetric Spake2Symmetric::Start(base::ByteSpan password, base::ByteSpan identity,
                                       base::RandomSource& random) {
  // A uniform scalar from 64 random bytes reduced by the order; zero is drawn again.
  for (;;) {
    base::SecretArray<64> wide;
    if (!random.Fill(wide.span())) std::abort();
    Scalar x;
    crypto_core_ed25519_scalar_reduce(x.data(), wide.data());
    if (!base::AllZero(x)) return StartWithScalar(password, identity, x);
  }
}

Spake2Symmetric Spake2Symmetric::StartWithScalar(base::ByteSpan password, base::ByteSpan identity,
                                                 const Scalar& x) {
  Spake2Symmetric s;
  // Copied because Finish hashes both again, possibly after the caller's buffers are gone.
  s.password_.assign(password.begin(), password.end());
  s.identity_.assign(identity.begin(), identity.end());
  s.x_ = x;
  s.pw_ = Spake2PasswordToScalar(password);
  Element xb, pws;
  // The noclamp variants use the scalar as it is. Clamping would change its bits, and the result
  // would no longer match the peer's arithmetic.
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), s.x_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(pws.data(), s.pw_.data(), SymmetricElement().data()) != 0) {
    std::abort();  // only a zero scalar fails, with probability 2^-252
  }
  s.outbound_[0] = 'S';
  if (crypto_core_ed25519_add(s.outbound_.data() + 1, xb.data(), pws.data()) != 0) std::abort();
  return s;
}

base::Result<Key> Spake2Symmetric::Finish(base::ByteSpan inbound) {
  if (finished_) return base::Fail(ErrSpakeFinished);
  // Set before the checks, so a refused message uses up the exchange as well.
  finished_ = true;
  if (inbound.size() != 33) return base::Fail(ErrSpakeMessage);
  if (inbound[0] != 'S') return base::Fail(ErrSpakeSide);
  Element y;
  std::copy(inbound.begin() + 1, inbound.end(), y.begin());
  // Beyond decoding, this refuses points of small order and points outside the main subgroup.
  if (crypto_core_ed25519_is_valid_point(y.data()) != 1) return base::Fail(ErrSpakeMessage);
  Element pws, z;
  base::SecretArray<32> k;
  // z = y - pw·S leaves the peer's x·B if the passwords match, and k is then the same at both
  // ends. With different passwords nothing fails here; the keys just differ.
  if (crypto_scalarmult_ed25519_noclamp(pws.data(), pw_.data(), SymmetricElement().data()) != 0 ||
      crypto_core_ed25519_sub(z.data(), y.data(), pws.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), z.data()) != 0) {
    return base::Fail(ErrSpakeMessage);
  }
  base::ByteSpan mine(outbound_.data() + 1, 32);
  base::ByteSpan theirs(y.data(), 32);
  // Neither end has a role, so byte order decides which element is hashed first. If mine starts
  // with 0x20 and theirs with 0x10, they are swapped, and the peer arrives at the same order.
  if (!std::lexicographical_compare(mine.begin(), mine.end(), theirs.begin(), theirs.end())) {
    std::swap(mine, theirs);
  }
  primitives::Sha256Hasher transcript;
  auto pw_hash = primitives::Sha256(password_);
  auto id_hash = primitives::Sha256(identity_);
  transcript.Update(pw_hash);
  transcript.Update(id_hash);
  transcript.Update(mine);
  transcript.Update(theirs);
  transcript.Update(k);
  auto key = transcript.Final();
  Key out(key);
  sodium_memzero(key.data(), key.size());
  return out;
}

}  // namespace wormhole
