#include "companion-e2ee/internal/opaque/oprf.h"

#include <algorithm>
#include <string>

#include "base/primitives/hash.h"
#include "base/primitives/ristretto255.h"
#include "companion-e2ee/internal/opaque/errors.h"

namespace opaque {
namespace {

// "OPRFV1-" ‖ mode 0x00 ‖ "-" ‖ suite identifier.
const std::string kContextString = std::string("OPRFV1-") + '\0' + "-ristretto255-SHA512";
const std::string kHashToGroupDst = "HashToGroup-" + kContextString;
const std::string kHashToScalarDst = "HashToScalar-" + kContextString;
const std::string kDeriveKeyPairDst = "DeriveKeyPair" + kContextString;

// Final() of a hasher whose input was secret, without leaving a plain copy behind.
SecretDigest FinalSecret(primitives::Sha512Hasher& hasher) {
  auto digest = hasher.Final();
  SecretDigest secret(digest);
  base::Wipe(digest.data(), digest.size());
  return secret;
}

void AppendLength16(primitives::Sha512Hasher& hasher, size_t length) {
  const uint8_t prefix[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  hasher.Update(prefix);
}

// expand_message_xmd of the hash-to-curve document with SHA-512 (64-byte blocks, 128-byte input
// block), for the one output length this suite needs: 64 bytes, a single block b_1.
SecretDigest ExpandMessageXmd64(base::ByteSpan msg, std::string_view dst) {
  const uint8_t dst_length = static_cast<uint8_t>(dst.size());
  const uint8_t zero_pad[128] = {};
  primitives::Sha512Hasher b0_hasher;
  b0_hasher.Update(zero_pad);
  b0_hasher.Update(msg);
  AppendLength16(b0_hasher, kHashSize);
  b0_hasher.Update(std::array<uint8_t, 1>{0x00});
  b0_hasher.Update(base::AsBytes(dst));
  b0_hasher.Update({&dst_length, 1});
  const SecretDigest b0 = FinalSecret(b0_hasher);

  primitives::Sha512Hasher b1_hasher;
  b1_hasher.Update(b0);
  b1_hasher.Update(std::array<uint8_t, 1>{0x01});
  b1_hasher.Update(base::AsBytes(dst));
  b1_hasher.Update({&dst_length, 1});
  return FinalSecret(b1_hasher);
}

base::Result<Element> HashToGroup(base::ByteSpan input) {
  auto point = primitives::RistrettoFromHash(ExpandMessageXmd64(input, kHashToGroupDst));
  if (!point || !primitives::RistrettoIsValidPoint(*point)) return base::Fail(ErrInvalidInput);
  return *point;
}

}  // namespace

base::Result<Element> DeserializeElement(base::ByteSpan bytes) {
  // libsodium 1.0.18 ignores the top bit when it decodes, so a second encoding of every element
  // would pass; the canonical encoding has that bit clear.
  if (!primitives::RistrettoIsValidPoint(bytes) || (bytes[kElementSize - 1] & 0x80) != 0) {
    return base::Fail(ErrDeserialize);
  }
  Element element;
  std::copy(bytes.begin(), bytes.end(), element.begin());
  return element;
}

base::Result<Scalar> DeserializeScalar(base::ByteSpan bytes) {
  if (bytes.size() != kScalarSize) return base::Fail(ErrDeserialize);
  // A scalar is canonical exactly when reducing it changes nothing.
  base::SecretArray<primitives::kRistrettoWideSize> wide;
  std::copy(bytes.begin(), bytes.end(), wide.data());
  auto reduced = primitives::RistrettoScalarReduce(wide);
  if (!reduced || !base::ConstantTimeEqual(*reduced, bytes)) return base::Fail(ErrDeserialize);
  return Scalar(bytes);
}

bool IsZero(const Scalar& scalar) {
  const Scalar zero;
  return base::ConstantTimeEqual(scalar, zero);
}

base::Result<Scalar> RandomScalar(base::RandomSource& random) {
  return primitives::RistrettoScalarRandom(random);
}

Scalar HashToScalar(base::ByteSpan input, std::string_view dst) {
  // Reducing 64 bytes cannot fail.
  return *primitives::RistrettoScalarReduce(ExpandMessageXmd64(input, dst));
}

base::Result<KeyPair> DeriveKeyPair(base::ByteSpan seed, base::ByteSpan info) {
  if (info.size() > kMaxInputSize) return base::Fail(ErrInput);
  base::SecureBytes derive_input(seed.begin(), seed.end());
  derive_input.push_back(static_cast<uint8_t>(info.size() >> 8));
  derive_input.push_back(static_cast<uint8_t>(info.size()));
  base::Append(derive_input, info);
  derive_input.push_back(0);  // the counter
  for (int counter = 0; counter <= 255; ++counter) {
    derive_input.back() = static_cast<uint8_t>(counter);
    KeyPair pair;
    pair.private_key = HashToScalar(derive_input, kDeriveKeyPairDst);
    if (IsZero(pair.private_key)) continue;
    auto public_key = primitives::RistrettoScalarMultBase(pair.private_key);
    if (!public_key) return base::Fail(ErrDeriveKeyPair);
    pair.public_key = *public_key;
    return pair;
  }
  return base::Fail(ErrDeriveKeyPair);
}

base::Result<Element> Blind(base::ByteSpan input, const Scalar& blind) {
  if (input.size() > kMaxInputSize) return base::Fail(ErrInput);
  if (IsZero(blind)) return base::Fail(ErrBlind);
  // The unblinded input element would let anyone who sees it test password guesses offline.
  TW_ASSIGN_OR_RETURN(Element input_element, HashToGroup(input));
  auto blinded = primitives::RistrettoScalarMult(blind, input_element);
  base::Wipe(input_element.data(), input_element.size());
  if (!blinded) return base::Fail(ErrInvalidInput);
  return *blinded;
}

base::Result<Element> BlindEvaluate(const Scalar& key, const Element& blinded) {
  auto evaluated = primitives::RistrettoScalarMult(key, blinded);
  if (!evaluated) return base::Fail(ErrDeserialize);
  return *evaluated;
}

base::Result<SecretDigest> Finalize(base::ByteSpan input, const Scalar& blind,
                                    const Element& evaluated) {
  if (input.size() > kMaxInputSize) return base::Fail(ErrInput);
  auto inverse = primitives::RistrettoScalarInvert(blind);
  if (!inverse) return base::Fail(ErrBlind);
  auto unblinded = primitives::RistrettoScalarMult(*inverse, evaluated);
  if (!unblinded) return base::Fail(ErrDeserialize);
  // The unblinded element is the PRF value itself, as secret as the output.
  const base::SecretArray<kElementSize> unblinded_secret(*unblinded);
  base::Wipe(unblinded->data(), unblinded->size());
  primitives::Sha512Hasher hasher;
  AppendLength16(hasher, input.size());
  hasher.Update(input);
  AppendLength16(hasher, kElementSize);
  hasher.Update(unblinded_secret);
  hasher.Update(base::AsBytes("Finalize"));
  return FinalSecret(hasher);
}

}  // namespace opaque
