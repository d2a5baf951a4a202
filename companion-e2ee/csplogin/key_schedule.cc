/*
 * Turns the session key and transcript hash into the channel id and the four login keys. Derive
 * checks the input sizes, extracts one pseudorandom key, and calls Expand once per output with a
 * different label, which keeps the outputs independent of each other.
 */
#include "companion-e2ee/csplogin/key_schedule.h"

#include <algorithm>

#include "base/primitives/hkdf.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/cspwire/label.h"

namespace csplogin {

namespace {

// The size of out sets how much is derived: 32 bytes for the channel id and direction keys, 64 for
// the confirmation keys.
base::Status Expand(base::ByteSpan prk, std::string_view label, base::ByteSpan transcript_hash,
                    base::MutableByteSpan out) {
  TW_ASSIGN_OR_RETURN(
      base::SecureBytes okm,
      primitives::HkdfSha512Expand(prk, cspwire::LabeledInput(label, transcript_hash), out.size()));
  std::copy(okm.begin(), okm.end(), out.begin());
  return base::Ok();
}

}  // namespace

base::Result<Derived> Derive(base::ByteSpan session_key, base::ByteSpan transcript_hash) {
  if (session_key.size() != 64 || transcript_hash.size() != kTranscriptHashSize) {
    return base::Fail(ErrDeriveInputs);
  }
  const base::SecretArray<64> prk = primitives::HkdfSha512Extract(transcript_hash, session_key);
  Derived d;
  // A failed expansion returns at once, so a caller gets all five outputs or an error, never a
  // partly filled Derived.
  TW_RETURN_IF_ERROR(Expand(prk, kChannelIDLabel, transcript_hash, d.ChannelID));
  TW_RETURN_IF_ERROR(
      Expand(prk, kInitiatorToResponderLabel, transcript_hash, d.InitiatorToResponder.span()));
  TW_RETURN_IF_ERROR(
      Expand(prk, kResponderToInitiatorLabel, transcript_hash, d.ResponderToInitiator.span()));
  TW_RETURN_IF_ERROR(
      Expand(prk, kAgentConfirmationLabel, transcript_hash, d.AgentConfirmation.span()));
  TW_RETURN_IF_ERROR(
      Expand(prk, kCompanionConfirmationLabel, transcript_hash, d.CompanionConfirmation.span()));
  return d;
}

}  // namespace csplogin
