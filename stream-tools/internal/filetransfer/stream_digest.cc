#include "stream-tools/internal/filetransfer/stream_digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace filetransfer {
namespace {

// A digest that cannot start cannot be replaced by a wrong one; it only fails on exhausted
// memory, where nothing else would go on either.
void Require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

StreamDigest::StreamDigest() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Require(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

StreamDigest::~StreamDigest() { EVP_MD_CTX_free(ctx_); }

void StreamDigest::Update(base::ByteSpan data) {
  if (!data.empty()) Require(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

std::array<uint8_t, 32> StreamDigest::Final() {
  std::array<uint8_t, 32> out{};
  unsigned int size = 0;
  Require(EVP_DigestFinal_ex(ctx_, out.data(), &size));
  Require(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  return out;
}

}  // namespace filetransfer
