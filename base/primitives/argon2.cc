/*
 * Wraps a single libargon2 call: lengths are checked, the inputs are lent to the library through a
 * context, and its many status codes are folded into three errors. The tag is written straight
 * into the buffer that is returned on success.
 */
#include "base/primitives/argon2.h"

#include <argon2.h>

#include <cstdint>
#include <limits>

namespace primitives {
namespace {

// The context holds 32-bit lengths. Without this check a 64-bit size of 4294967296 would be cast
// to 0 and the input silently ignored.
bool FitsU32(size_t size) { return size <= std::numeric_limits<uint32_t>::max(); }

// libargon2 takes mutable pointers but only writes through them when asked to clear inputs,
// which is never requested here.
uint8_t* Mutable(base::ByteSpan data) {
  // The library accepts a null pointer only together with length 0, which is what an empty span
  // yields.
  return data.empty() ? nullptr : const_cast<uint8_t*>(data.data());
}

}  // namespace

base::Result<base::SecureBytes> Argon2id(base::ByteSpan password, base::ByteSpan salt,
                                         base::ByteSpan secret, base::ByteSpan associated_data,
                                         const Argon2idParams& params) {
  // Has to come before the allocation below, which is sized by the caller's output_length.
  if (!FitsU32(password.size()) || !FitsU32(salt.size()) || !FitsU32(secret.size()) ||
      !FitsU32(associated_data.size()) || !FitsU32(params.output_length)) {
    return base::Fail(ErrArgon2Parameters);
  }
  base::SecureBytes out(params.output_length);
  // Zeroing leaves the allocation callbacks null, so the library uses its own allocator.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = Mutable(password);
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = Mutable(salt);
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = Mutable(secret);
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = Mutable(associated_data);
  ctx.adlen = static_cast<uint32_t>(associated_data.size());
  ctx.t_cost = params.time_cost;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  switch (argon2_ctx(&ctx, Argon2_id)) {
    case ARGON2_OK:
      return out;
    case ARGON2_MEMORY_ALLOCATION_ERROR:
      return base::Fail(ErrArgon2Memory);
    case ARGON2_OUTPUT_TOO_SHORT:
    case ARGON2_OUTPUT_TOO_LONG:
    case ARGON2_PWD_TOO_LONG:
    case ARGON2_SALT_TOO_SHORT:
    case ARGON2_SALT_TOO_LONG:
    case ARGON2_AD_TOO_LONG:
    case ARGON2_SECRET_TOO_LONG:
    case ARGON2_TIME_TOO_SMALL:
    case ARGON2_TIME_TOO_LARGE:
    case ARGON2_MEMORY_TOO_LITTLE:
    case ARGON2_MEMORY_TOO_MUCH:
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_FEW:
    case ARGON2_THREADS_TOO_MANY:
      return base::Fail(ErrArgon2Parameters);
    // Takes what is neither a range error nor a lack of memory, such as a thread that could not be
    // started.
    default:
      return base::Fail(ErrArgon2Failed);
  }
}

}  // namespace primitives
