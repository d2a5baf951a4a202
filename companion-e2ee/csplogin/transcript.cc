/*
 * Checks the ten login inputs, encodes them as one array and hashes it under a label, giving the
 * value to which the keys, binds and confirmations of a login are tied. An input of the wrong
 * length ends the call before anything is encoded.
 */
#include "companion-e2ee/csplogin/transcript.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace csplogin {

base::Result<LoginTranscriptResult> LoginTranscript(const TranscriptInputs& in) {
  struct Element {
    base::ByteSpan bytes;
    size_t size;  // 0: any non-empty length
  };
  const Element elements[] = {
      {in.intent_body, 0},
      {in.intent_signature, 64},
      {in.offer_body, 0},
      {in.offer_signature, 64},
      {in.ke1, 96},
      {in.ke2, 320},
      {in.ke3, 64},
      {in.client_identity, 0},
      {in.server_identity, 0},
      {in.context, 0},
  };
  cspwire::List<cspwire::ByteString> composite = cspwire::List<cspwire::ByteString>::Empty();
  for (const Element& e : elements) {
    // A ke2 of 319 bytes fails against 320, while a context of any length above zero passes.
    if (e.bytes.empty() || (e.size != 0 && e.bytes.size() != e.size)) {
      return base::Fail(ErrTranscriptInputs);
    }
    composite.push_back(cspwire::ByteString(e.bytes));
  }
  LoginTranscriptResult out;
  TW_ASSIGN_OR_RETURN(out.Composite, cspwire::MarshalExact(composite));
  out.T = primitives::Sha512(cspwire::LabeledInput(kTranscriptLabel, out.Composite));
  return out;
}

}  // namespace csplogin
