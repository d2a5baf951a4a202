#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_WIRE_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_WIRE_H_

// How the relay v2 clients read and write the relay wire (internal/relaywire/relay_v2.h) before
// the data phase: bounded reply lines, the challenge, whole writes, each step asked of the
// attempt's check first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/internal/csprelayclientv2/reader.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"

namespace csprelayclientv2 {

// Asked before every step of an attempt that touches the relay; an error ends the attempt.
using AttemptCheck = std::function<base::Status()>;

// One line of at most `maximum` bytes with its LF, read a byte at a time through `reader` (so
// nothing behind it is consumed), the check asked before each byte. A line of exactly `maximum`
// bytes is accepted.
cspcarrier::Task<base::Result<base::SecureBytes>> readBoundedLine(BufferedReader& reader,
                                                                  size_t maximum,
                                                                  const AttemptCheck& check);

// The 32 bytes of a challenge line (relaywire::parseChallengeLine).
base::Result<std::array<uint8_t, 32>> parseChallengeLine(base::ByteSpan line);
cspcarrier::Task<base::Result<std::array<uint8_t, 32>>> readChallenge(BufferedReader& reader,
                                                                      const AttemptCheck& check);

// Writes all of `data`, the check asked before each write.
cspcarrier::Task<base::Status> writeFull(cspcarrier::Connection& writer, base::ByteSpan data,
                                         const AttemptCheck& check);

// The first key of the bundle whose ID is the preferred one and whose public key is 32 bytes.
base::Result<std::array<uint8_t, 32>> preferredRegistryKey(
    const cspregistrytrust::RegistryTrustBundle& bundle);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_WIRE_H_
