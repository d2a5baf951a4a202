#ifndef COMPANION_E2EE_CSPWIRE_EXACT_H_
#define COMPANION_E2EE_CSPWIRE_EXACT_H_

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspwire {

inline const base::Error& ErrCborEncode = base::Sentinel("cbor: text string is not valid UTF-8");

// Appends the one valid byte form of `value` to `out` (a Bytes or SecureBytes), sized once.
template <Encodable T, typename Buffer>
base::Status MarshalExactTo(const T& value, Buffer& out) {
  CountSink counter;
  Encoder<CountSink> count(counter);
  Codec<T>::Encode(count, value);
  if (count.failed()) return base::Fail(ErrCborEncode);
  out.reserve(out.size() + counter.size);
  AnyBufferSink<Buffer> sink{out};
  Encoder<AnyBufferSink<Buffer>> encoder(sink);
  Codec<T>::Encode(encoder, value);
  return base::Ok();
}

// The exact encoding of a record (or of any field value).
template <Encodable T>
base::Result<base::Bytes> MarshalExact(const T& value) {
  base::Bytes out;
  TW_RETURN_IF_ERROR(MarshalExactTo(value, out));
  return out;
}

namespace internal {
base::Error EmptyInputError();
base::Error RejectedError(const base::Error& cause);
base::Error NonCanonicalError();
}  // namespace internal

// Decodes `data` into `target` and accepts it only when it is the exact encoding of the result.
// On failure the target holds no meaningful value.
template <Encodable T>
base::Status UnmarshalExact(base::ByteSpan data, T& target) {
  if (data.empty()) return base::Fail(internal::EmptyInputError());
  if (auto st = Validate(data); !st) return base::Fail(internal::RejectedError(st.error()));
  target = T{};
  Decoder decoder(data);
  if (auto st = Codec<T>::Decode(decoder, target, ""); !st) {
    return base::Fail(internal::RejectedError(st.error()));
  }
  // Comparing while re-encoding spares the copy of the re-encoded bytes.
  CompareSink compare{data};
  Encoder<CompareSink> encoder(compare);
  Codec<T>::Encode(encoder, target);
  if (encoder.failed()) {
    return base::Fail(base::Wrap("deterministic CBOR re-encode failed: %w", ErrCborEncode));
  }
  if (!compare.equal || compare.pos != data.size())
    return base::Fail(internal::NonCanonicalError());
  return base::Ok();
}

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_EXACT_H_
