/*
 * Builds both join transcripts as an exactly encoded list of byte strings; the bytes JoinT0
 * returns become the first item of JoinTranscript once the handshake has finished.
 */
#include "companion-e2ee/cspjoin/transcript.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspjoin {

namespace {

// Item order is part of the encoding, so swapping two arguments at a call yields different bytes
// and a different hash.
base::Result<base::Bytes> EncodeByteStrings(std::initializer_list<base::ByteSpan> items) {
  cspwire::List<cspwire::ByteString> list = cspwire::List<cspwire::ByteString>::Empty();
  for (base::ByteSpan item : items) list.push_back(cspwire::ByteString(item));
  return cspwire::MarshalExact(list);
}

}  // namespace

base::Result<base::Bytes> JoinT0(base::ByteSpan intent_body, base::ByteSpan intent_signature,
                                 base::ByteSpan offer_body, base::ByteSpan offer_signature) {
  if (intent_signature.size() != primitives::kEd25519SignatureSize ||
      offer_signature.size() != primitives::kEd25519SignatureSize) {
    return base::Fail(ErrSignedEnvelopesRequired);
  }
  return EncodeByteStrings({intent_body, intent_signature, offer_body, offer_signature});
}

base::Result<JoinTranscriptResult> JoinTranscript(base::ByteSpan t0, base::ByteSpan message1,
                                                  base::ByteSpan message2,
                                                  base::ByteSpan channel_binding) {
  // T0 only has to be non-empty, but a message 1 of 31 bytes is refused before anything is encoded
  // or hashed.
  if (t0.empty() || message1.size() != 32 || message2.size() != 48 ||
      channel_binding.size() != 32) {
    return base::Fail(ErrTranscriptInputs);
  }
  JoinTranscriptResult out;
  TW_ASSIGN_OR_RETURN(out.Composite, EncodeByteStrings({t0, message1, message2, channel_binding}));
  // The label enters the hash input together with the composite, so changing either one changes T.
  out.T = primitives::Sha256(cspwire::LabeledInput(kTranscriptLabel, out.Composite));
  return out;
}

}  // namespace cspjoin
