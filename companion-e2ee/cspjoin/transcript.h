#ifndef COMPANION_E2EE_CSPJOIN_TRANSCRIPT_H_
#define COMPANION_E2EE_CSPJOIN_TRANSCRIPT_H_

// The two transcripts of a join: T0 over the signed intent and offer, which the Noise prologue
// binds, and T over T0 and the finished handshake, which the confirmations bind.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace cspjoin {

inline constexpr std::string_view kTranscriptLabel = "TW link_join_v1 composite transcript";

inline const base::Error& ErrSignedEnvelopesRequired =
    base::Sentinel("signed join envelopes required");
inline const base::Error& ErrTranscriptInputs =
    base::Sentinel("complete link_join_v1 transcript inputs required");

using TranscriptHash = std::array<uint8_t, 32>;

// T0: the exact encoding of the four byte strings intent body, intent signature, offer body and
// offer signature, each exactly as it stood in its envelope.
base::Result<base::Bytes> JoinT0(base::ByteSpan intent_body, base::ByteSpan intent_signature,
                                 base::ByteSpan offer_body, base::ByteSpan offer_signature);

struct JoinTranscriptResult {
  base::Bytes Composite;
  TranscriptHash T{};
};

// The composite transcript (T0, message 1, message 2, channel binding) and its hash T.
base::Result<JoinTranscriptResult> JoinTranscript(base::ByteSpan t0, base::ByteSpan message1,
                                                  base::ByteSpan message2,
                                                  base::ByteSpan channel_binding);

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_TRANSCRIPT_H_
