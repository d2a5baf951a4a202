#ifndef COMPANION_E2EE_CSPJOIN_JOIN_ENVELOPE_H_
#define COMPANION_E2EE_CSPJOIN_JOIN_ENVELOPE_H_

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspjoin::internal {

// The envelope of an intent or an offer, bounded before its body is looked at; any failure is
// `rejected`.
base::Result<cspwire::Envelope> OpenJoinEnvelope(base::ByteSpan bytes, const base::Error& rejected);

}  // namespace cspjoin::internal

#endif  // COMPANION_E2EE_CSPJOIN_JOIN_ENVELOPE_H_
