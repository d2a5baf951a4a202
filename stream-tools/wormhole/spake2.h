#ifndef STREAM_TOOLS_WORMHOLE_SPAKE2_H_
#define STREAM_TOOLS_WORMHOLE_SPAKE2_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "stream-tools/wormhole/keys.h"

namespace wormhole {

inline const base::Error& ErrSpakeMessage = base::Sentinel("spake2: malformed peer message");
inline const base::Error& ErrSpakeSide = base::Sentinel("spake2: peer is not a symmetric side");
inline const base::Error& ErrSpakeFinished = base::Sentinel("spake2: exchange already finished");

using Element = std::array<uint8_t, 32>;
using Scalar = base::SecretArray<32>;

// The group element that a seed names, found the way the standard peers find M, N and S: HKDF of
// the seed to 48 bytes, read big-endian modulo the field prime as y, the first y from there on
// that decodes to a point with even x, times the cofactor 8.
Element Spake2ArbitraryElement(std::string_view seed);
// HKDF of the password to 48 bytes ("SPAKE2 pw"), read big-endian modulo the group order;
// little-endian out.
Scalar Spake2PasswordToScalar(base::ByteSpan password);

// SPAKE2 in its symmetric mode over the Ed25519 group, byte for byte as the standard Magic
// Wormhole clients run it: message = "S" + (x·B + pw·S), key = SHA-256 over the password's and
// the identity's SHA-256, both elements in sorted order and the shared element.
class Spake2Symmetric {
 public:
  static Spake2Symmetric Start(base::ByteSpan password, base::ByteSpan identity,
                               base::RandomSource& random = base::SystemRandom());
  // For comparison with a peer whose random scalar is known (little-endian, below the order).
  static Spake2Symmetric StartWithScalar(base::ByteSpan password, base::ByteSpan identity,
                                         const Scalar& x);

  const std::array<uint8_t, 33>& Outbound() const { return outbound_; }
  base::Result<Key> Finish(base::ByteSpan inbound);

 private:
  Spake2Symmetric() = default;
  base::SecureBytes password_;
  base::Bytes identity_;
  Scalar x_;
  Scalar pw_;
  std::array<uint8_t, 33> outbound_{};
  bool finished_ = false;
};

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_SPAKE2_H_
