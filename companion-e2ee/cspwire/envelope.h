#ifndef COMPANION_E2EE_CSPWIRE_ENVELOPE_H_
#define COMPANION_E2EE_CSPWIRE_ENVELOPE_H_

#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspwire {

// A signed record: the exact encoding of the signed body and an Ed25519 signature over the
// message's label, a zero byte and that body.
struct Envelope {
  ByteString Body;
  ByteString Signature;

  static constexpr Fields kFields{
      Field(1, "Body", &Envelope::Body),
      Field(2, "Signature", &Envelope::Signature),
  };
};

// Signs `body` (already exact CBOR) under `label` with a 32-byte seed or 64-byte secret key.
base::Result<Envelope> SignEnvelope(std::string_view label, base::ByteSpan body,
                                    base::ByteSpan signer_key);

// Verifies the signature over the body bytes exactly as they stand in the envelope.
bool VerifyEnvelope(const Envelope& envelope, std::string_view label,
                    base::ByteSpan signer_public_key);

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_ENVELOPE_H_
