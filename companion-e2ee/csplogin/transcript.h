#ifndef COMPANION_E2EE_CSPLOGIN_TRANSCRIPT_H_
#define COMPANION_E2EE_CSPLOGIN_TRANSCRIPT_H_

#include <array>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csplogin/login_profile.h"

namespace csplogin {

inline constexpr std::string_view kTranscriptLabel = "TW link_login_v1 composite transcript";

inline const base::Error& ErrTranscriptInputs =
    base::Sentinel("complete link_login_v1 transcript inputs required");

// Everything both sides saw of one login, in the order it crossed the wire, followed by the
// OPAQUE identities and context.
struct TranscriptInputs {
  base::ByteSpan intent_body;
  base::ByteSpan intent_signature;
  base::ByteSpan offer_body;
  base::ByteSpan offer_signature;
  base::ByteSpan ke1;
  base::ByteSpan ke2;
  base::ByteSpan ke3;
  base::ByteSpan client_identity;
  base::ByteSpan server_identity;
  base::ByteSpan context;
};

using TranscriptHash = std::array<uint8_t, kTranscriptHashSize>;

struct LoginTranscriptResult {
  // The exact CBOR of the array of the ten inputs.
  base::Bytes Composite;
  // SHA-512 over the transcript label, 0x00 and Composite.
  TranscriptHash T{};
};

base::Result<LoginTranscriptResult> LoginTranscript(const TranscriptInputs& inputs);

// The name under which the login key schedule takes the same transcript.
inline base::Result<LoginTranscriptResult> Transcript(const TranscriptInputs& inputs) {
  return LoginTranscript(inputs);
}

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_TRANSCRIPT_H_
