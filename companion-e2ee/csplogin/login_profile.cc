/*
 * Opens a login message's signed envelope and checks only its shape, a non-empty body within the
 * size bound and a signature of full length; the signature itself is not verified here.
 */
#include "companion-e2ee/csplogin/login_profile.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csplogin::internal {

base::Result<cspwire::Envelope> OpenLoginEnvelope(base::ByteSpan bytes,
                                                  const base::Error& rejected) {
  cspwire::Envelope envelope;
  if (!cspwire::UnmarshalExact(bytes, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > kMaxEnvelopeBodySize ||
      envelope.Signature.size() != primitives::kEd25519SignatureSize) {
    return base::Fail(rejected);
  }
  return envelope;
}

}  // namespace csplogin::internal
