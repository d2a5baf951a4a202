#ifndef BASE_PRIMITIVES_HASH_H_
#define BASE_PRIMITIVES_HASH_H_

#include <sodium/crypto_hash_sha512.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

// OpenSSL's digest state (EVP_MD_CTX), declared here so that users need not include OpenSSL.
struct evp_md_ctx_st;

namespace primitives {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;

std::array<uint8_t, kSha256Size> Sha256(base::ByteSpan data);
std::array<uint8_t, kSha512Size> Sha512(base::ByteSpan data);

// Incremental SHA-256 for inputs that arrive in pieces (transcripts, files). Copyable so that a
// transcript can be forked; the state is wiped on destruction because transcripts may hold
// secrets. Final() returns the digest and starts over with an empty input.
//
// SHA-256 is OpenSSL's, unlike the other primitives: it uses the processor's SHA instructions,
// about four times libsodium's rate, and the link program hashes every byte of its package at
// each start and each helper lookup.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  ~Sha256Hasher();

  void Update(base::ByteSpan data);
  std::array<uint8_t, kSha256Size> Final();

 private:
  evp_md_ctx_st* ctx_;
};

// Incremental SHA-512; the same contract as Sha256Hasher.
class Sha512Hasher {
 public:
  Sha512Hasher();
  Sha512Hasher(const Sha512Hasher&) = default;
  Sha512Hasher& operator=(const Sha512Hasher&) = default;
  ~Sha512Hasher();

  void Update(base::ByteSpan data);
  std::array<uint8_t, kSha512Size> Final();

 private:
  crypto_hash_sha512_state state_;
};

}  // namespace primitives

#endif  // BASE_PRIMITIVES_HASH_H_
