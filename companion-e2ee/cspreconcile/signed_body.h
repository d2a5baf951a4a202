#ifndef COMPANION_E2EE_CSPRECONCILE_SIGNED_BODY_H_
#define COMPANION_E2EE_CSPRECONCILE_SIGNED_BODY_H_

// The one signing path of the reconciliation messages. Unlike every other signed record of the
// protocol, the request, the candidate evidence and the response are signed over their body bytes
// alone, with no label in front: each body names its own Domain and Kind. Kept apart from the
// labelled envelope on purpose, so that neither path can be used for the other's messages.

#include <cstddef>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspreconcile {

// {1: Body, the exact body encoding; 2: Signature, 64 bytes}.
struct SignedBody {
  cspwire::ByteString Body;
  cspwire::ByteString Signature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Body", &SignedBody::Body),
      cspwire::Field(2, "Signature", &SignedBody::Signature),
  };
};

// The exact signed encoding of `body` under a 64-byte secret key, at most `bound` bytes; an
// oversized encoding is zeroed before `refusal` is returned.
base::Result<base::Bytes> signBody(base::ByteSpan body, base::ByteSpan secret_key, size_t bound,
                                   const base::Error& refusal);

// The signed message of 1 to `bound` bytes, decoded exactly, whose 64-byte signature verifies
// over the body bytes alone under the 32-byte `public_key`.
base::Result<SignedBody> openSignedBody(base::ByteSpan signed_bytes, base::ByteSpan public_key,
                                        size_t bound, const base::Error& refusal);

}  // namespace cspreconcile

#endif  // COMPANION_E2EE_CSPRECONCILE_SIGNED_BODY_H_
