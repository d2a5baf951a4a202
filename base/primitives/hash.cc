#include "base/primitives/hash.h"

#include <sodium.h>

#include "base/primitives/sodium_support.h"

namespace primitives {

std::array<uint8_t, kSha256Size> Sha256(base::ByteSpan data) {
  EnsureSodium();
  std::array<uint8_t, kSha256Size> out;
  crypto_hash_sha256(out.data(), DataOrEmpty(data), data.size());
  return out;
}

std::array<uint8_t, kSha512Size> Sha512(base::ByteSpan data) {
  EnsureSodium();
  std::array<uint8_t, kSha512Size> out;
  crypto_hash_sha512(out.data(), DataOrEmpty(data), data.size());
  return out;
}

Sha256Hasher::Sha256Hasher() {
  EnsureSodium();
  crypto_hash_sha256_init(&state_);
}

Sha256Hasher::~Sha256Hasher() { base::Wipe(&state_, sizeof(state_)); }

void Sha256Hasher::Update(base::ByteSpan data) {
  crypto_hash_sha256_update(&state_, DataOrEmpty(data), data.size());
}

std::array<uint8_t, kSha256Size> Sha256Hasher::Final() {
  std::array<uint8_t, kSha256Size> out;
  crypto_hash_sha256_final(&state_, out.data());
  crypto_hash_sha256_init(&state_);
  return out;
}

Sha512Hasher::Sha512Hasher() {
  EnsureSodium();
  crypto_hash_sha512_init(&state_);
}

Sha512Hasher::~Sha512Hasher() { base::Wipe(&state_, sizeof(state_)); }

void Sha512Hasher::Update(base::ByteSpan data) {
  crypto_hash_sha512_update(&state_, DataOrEmpty(data), data.size());
}

std::array<uint8_t, kSha512Size> Sha512Hasher::Final() {
  std::array<uint8_t, kSha512Size> out;
  crypto_hash_sha512_final(&state_, out.data());
  crypto_hash_sha512_init(&state_);
  return out;
}

}  // namespace primitives
