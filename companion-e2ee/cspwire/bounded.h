#ifndef COMPANION_E2EE_CSPWIRE_BOUNDED_H_
#define COMPANION_E2EE_CSPWIRE_BOUNDED_H_

// Exact decoding under bounds of the caller's choosing, for the few documents that are larger
// than any message (a whole-state record with thousands of entries per list).

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspwire {

struct Limits {
  int nesting = kMaxNesting;
  uint64_t array_elements = kMaxArrayElements;
  uint64_t map_pairs = kMaxMapPairs;
};

// Validate with these bounds in place of the codec's own.
base::Status Validate(base::ByteSpan data, const Limits& limits);

// UnmarshalExact with these bounds.
template <Encodable T>
base::Status UnmarshalExactWithin(base::ByteSpan data, T& target, const Limits& limits) {
  if (data.empty()) return base::Fail(internal::EmptyInputError());
  if (auto st = Validate(data, limits); !st) {
    return base::Fail(internal::RejectedError(st.error()));
  }
  target = T{};
  Decoder decoder(data);
  if (auto st = Codec<T>::Decode(decoder, target, ""); !st) {
    return base::Fail(internal::RejectedError(st.error()));
  }
  CompareSink compare{data};
  Encoder<CompareSink> encoder(compare);
  Codec<T>::Encode(encoder, target);
  if (encoder.failed()) {
    return base::Fail(base::Wrap("deterministic CBOR re-encode failed: %w", ErrCborEncode));
  }
  if (!compare.equal || compare.pos != data.size()) {
    return base::Fail(internal::NonCanonicalError());
  }
  return base::Ok();
}

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_BOUNDED_H_
