/*
 * Computes HMAC-SHA-256 and HMAC-SHA-512 with libsodium's init, update and final calls, which take
 * a key of any length. Each call builds its own state, so nothing carries over between messages.
 */
#include "base/primitives/hmac.h"

#include <sodium.h>

#include "base/primitives/sodium_support.h"

namespace primitives {

base::SecretArray<kSha256Size> HmacSha256(base::ByteSpan key, base::ByteSpan message) {
  EnsureSodium();
  crypto_auth_hmacsha256_state state;
  base::SecretArray<kSha256Size> out;
  crypto_auth_hmacsha256_init(&state, DataOrEmpty(key), key.size());
  crypto_auth_hmacsha256_update(&state, DataOrEmpty(message), message.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it is cleared once the tag is in out.
  base::Wipe(&state, sizeof(state));
  return out;
}

base::SecretArray<kSha512Size> HmacSha512(base::ByteSpan key, base::ByteSpan message) {
  EnsureSodium();
  crypto_auth_hmacsha512_state state;
  base::SecretArray<kSha512Size> out;
  crypto_auth_hmacsha512_init(&state, DataOrEmpty(key), key.size());
  crypto_auth_hmacsha512_update(&state, DataOrEmpty(message), message.size());
  crypto_auth_hmacsha512_final(&state, out.data());
  base::Wipe(&state, sizeof(state));
  return out;
}

}  // namespace primitives
