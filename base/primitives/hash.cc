#include "base/primitives/hash.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

#include "base/primitives/sodium_support.h"

namespace primitives {
namespace {

// A digest that cannot be computed cannot be replaced by a wrong one; OpenSSL fails here only on
// exhausted memory, where nothing else would go on either.
void Require(int ok) {
  if (ok != 1) std::abort();
}

// Fetched once: an implicit fetch at every start of a digest costs more than a short input.
const EVP_MD* Sha256Method() {
  static const EVP_MD* method = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return method;
}

}  // namespace

std::array<uint8_t, kSha256Size> Sha256(base::ByteSpan data) {
  std::array<uint8_t, kSha256Size> out;
  Require(EVP_Digest(DataOrEmpty(data), data.size(), out.data(), nullptr, Sha256Method(), nullptr));
  return out;
}

std::array<uint8_t, kSha512Size> Sha512(base::ByteSpan data) {
  EnsureSodium();
  std::array<uint8_t, kSha512Size> out;
  crypto_hash_sha512(out.data(), DataOrEmpty(data), data.size());
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Require(EVP_DigestInit_ex(ctx_, Sha256Method(), nullptr));
}

Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Require(EVP_MD_CTX_copy_ex(ctx_, other.ctx_));
}

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  if (this != &other) Require(EVP_MD_CTX_copy_ex(ctx_, other.ctx_));
  return *this;
}

// Freeing the context clears its state first.
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

void Sha256Hasher::Update(base::ByteSpan data) {
  if (!data.empty()) Require(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

std::array<uint8_t, kSha256Size> Sha256Hasher::Final() {
  std::array<uint8_t, kSha256Size> out;
  Require(EVP_DigestFinal_ex(ctx_, out.data(), nullptr));
  Require(EVP_DigestInit_ex(ctx_, Sha256Method(), nullptr));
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
