#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_WIRE_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_WIRE_H_

// What the relay v2 clients send and read on the relay wire before the data phase: the prelude
// line, the challenge line, bounded reply lines, the possession message and the completion
// identity that a bound acknowledgement signs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/internal/csprelayclientv2/reader.h"

namespace csprelayclientv2 {

inline constexpr std::string_view kFramePossessionLabel = "TW Relay channel possession v2";
inline constexpr std::string_view kFrameCompletionLabel = "TW Relay possession completion v2";
inline constexpr std::string_view kPostJoinPossessionLabel =
    "TW post-Join Relay channel possession v1";
inline constexpr std::string_view kPostJoinCompletionLabel =
    "TW post-Join Relay possession completion v1";

inline constexpr size_t kMaxChallengeLine = 128;
inline constexpr size_t kMaxBoundAcknowledgement = 12416;
inline constexpr size_t kMaxFrameProof = 4096;
inline constexpr size_t kMaxFrameTicket = 3072;
inline constexpr size_t kMaxPostJoinProof = 11456;
inline constexpr size_t kMaxPostJoinTicket = 4288;

// Asked before every step of an attempt that touches the relay; an error ends the attempt.
using AttemptCheck = std::function<base::Status()>;

// One line of at most `maximum` bytes with its LF, read a byte at a time through `reader` (so
// nothing behind it is consumed), the check asked before each byte. A line of exactly `maximum`
// bytes is accepted.
cspcarrier::Task<base::Result<base::SecureBytes>> readBoundedLine(BufferedReader& reader,
                                                                  size_t maximum,
                                                                  const AttemptCheck& check);

// The 32 bytes of a challenge line as the relay sends it: "CHALLENGE ", their canonical
// unpadded base64url and LF; not all zero.
base::Result<std::array<uint8_t, 32>> parseChallengeLine(base::ByteSpan line);
cspcarrier::Task<base::Result<std::array<uint8_t, 32>>> readChallenge(BufferedReader& reader,
                                                                      const AttemptCheck& check);

// Writes all of `data`, the check asked before each write.
cspcarrier::Task<base::Status> writeFull(cspcarrier::Connection& writer, base::ByteSpan data,
                                         const AttemptCheck& check);

// The signed message: the label, one zero byte, the transcript and the challenge.
base::SecureBytes possessionMessage(std::string_view label, base::ByteSpan transcript,
                                    base::ByteSpan challenge);
// SHA-256 of the label and its zero byte, the transcript, the challenge and SHA-256 of the
// ticket.
std::array<uint8_t, 32> relayCompletionIdentity(std::string_view label, base::ByteSpan ticket,
                                                base::ByteSpan transcript,
                                                base::ByteSpan challenge);

// The first key of the bundle whose ID is the preferred one and whose public key is 32 bytes.
base::Result<std::array<uint8_t, 32>> preferredRegistryKey(
    const cspregistrytrust::RegistryTrustBundle& bundle);

// The 4-byte big-endian length and the bytes.
void appendObject(base::SecureBytes& out, base::ByteSpan object);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_WIRE_H_
