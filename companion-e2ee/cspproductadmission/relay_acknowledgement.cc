/*
 * Checks, binds and parses the Relay's acknowledgement lines. Binding takes the claim text out of
 * a plain line, hashes the decoded claim together with the context digest, has the caller's signer
 * sign that hash, and writes claim and signature into a new line. Parsing undoes just the framing:
 * it decodes the signature but neither decodes the claim nor verifies anything. Buffers holding
 * decoded or signed bytes are wiped on the failure paths too.
 */
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"

#include <optional>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspproductadmission {
namespace {

constexpr std::string_view kPrefix = "OK ";
// 64 signature bytes are 512 bits; at 6 bits a character that takes 86 characters without padding.
constexpr size_t kSignatureTextLength = 86;

bool HasLineBreakOrTab(std::string_view text) {
  return text.find_first_of("\r\n\t") != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && text.find(' ') == std::string_view::npos && !HasLineBreakOrTab(text);
}

// The text between "OK " and the final line feed, when the line has that frame and fits.
std::optional<std::string_view> LineContent(base::ByteSpan line, size_t min, size_t max) {
  // The prefix ends in a space and the line in a line feed, so a match has at least 4 bytes and
  // the subtraction below cannot wrap. "OK x\n" gives 5 - 3 - 1 = 1 byte of content.
  std::string_view text = base::AsText(line);
  if (text.size() < min || text.size() > max || !text.starts_with(kPrefix) ||
      !text.ends_with('\n')) {
    return std::nullopt;
  }
  return text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
}

// A digest of zeros alone is refused just like one of the wrong length.
bool ValidContextDigest(base::ByteSpan digest) {
  return digest.size() == primitives::kSha256Size && !base::AllZero(digest);
}

}  // namespace

base::Result<std::string> AcknowledgementEnvelope(base::ByteSpan acknowledgement) {
  auto content = LineContent(acknowledgement, kMinPlainAcknowledgement, kMaxPlainAcknowledgement);
  if (!content || !IsToken(*content)) return base::Fail(ErrAcknowledgementRejected);
  return std::string(*content);
}

base::Result<std::array<uint8_t, 32>> relayAcknowledgementBinding(std::string_view envelope_text,
                                                                  base::ByteSpan context_digest) {
  std::optional<base::Bytes> envelope = base::Base64UrlDecode(envelope_text);
  if (!envelope || envelope->empty() || envelope->size() > kMaxRemoteEnvelope ||
      !ValidContextDigest(context_digest)) {
    // A failed decode leaves nothing to wipe; a bad size or context leaves decoded bytes that must
    // go.
    if (envelope) base::Wipe(*envelope);
    return base::Fail(ErrRelayBindingRejected);
  }
  // Hashing the claim first gives it a fixed size, so the payload is 32 + 32 bytes with the
  // context in front. Swapping the halves would change the binding and break signatures made over
  // it.
  base::SecretArray<32> envelope_digest(primitives::Sha256(*envelope));
  base::Wipe(*envelope);
  base::SecureBytes payload(context_digest.begin(), context_digest.end());
  base::Append(payload, envelope_digest);
  // The labelled input wipes itself when it goes.
  return primitives::Sha256(cspwire::LabeledInput(kRegistrationBindingLabel, payload));
}

base::Result<base::Bytes> BindRelayAcknowledgement(base::ByteSpan acknowledgement,
                                                   const AcknowledgementSigner& sign,
                                                   base::ByteSpan context_digest) {
  auto envelope_text = AcknowledgementEnvelope(acknowledgement);
  // An empty `std::function` would throw when called, so a missing signer is refused here.
  if (!envelope_text || !ValidContextDigest(context_digest) || !sign) {
    return base::Fail(ErrBoundAcknowledgementRejected);
  }
  // This error passes through unchanged, so a claim that is not base64url yields the binding error
  // and not the bound-line one.
  TW_ASSIGN_OR_RETURN(auto binding, relayAcknowledgementBinding(*envelope_text, context_digest));
  auto signed_binding = sign(binding);
  // A signer's own error is not passed on; failure and a wrong length look the same to the caller.
  if (!signed_binding || signed_binding->size() != primitives::kEd25519SignatureSize) {
    if (signed_binding) base::Wipe(*signed_binding);
    return base::Fail(ErrBoundAcknowledgementUnavailable);
  }
  base::SecretArray<64> signature(*signed_binding);
  base::Wipe(*signed_binding);
  std::string signature_text = base::Base64UrlEncode(signature);
  base::Bytes line;
  // The exact final size, so the appends do not reallocate: the claim "YWJj" needs 3 + 4 + 1 + 86
  // + 1 = 95 bytes.
  line.reserve(kPrefix.size() + envelope_text->size() + 1 + signature_text.size() + 1);
  base::Append(line, base::AsBytes(kPrefix));
  base::Append(line, base::AsBytes(*envelope_text));
  line.push_back(' ');
  base::Append(line, base::AsBytes(signature_text));
  line.push_back('\n');
  base::Wipe(signature_text);
  if (line.size() > kMaxBoundAcknowledgement) {
    base::Wipe(line);
    return base::Fail(ErrBoundAcknowledgementRejected);
  }
  return line;
}

base::Result<BoundAcknowledgement> parseBoundRelayAcknowledgement(base::ByteSpan acknowledgement) {
  auto content = LineContent(acknowledgement, kMinBoundAcknowledgement, kMaxBoundAcknowledgement);
  if (!content) return base::Fail(ErrBoundAcknowledgementRejected);
  // Splitting at the first space keeps spaces out of the claim; a further one lands in the
  // signature text, where `IsToken` refuses it.
  const size_t space = content->find(' ');
  if (space == std::string_view::npos) return base::Fail(ErrBoundAcknowledgementRejected);
  std::string_view envelope_text = content->substr(0, space);
  std::string_view signature_text = content->substr(space + 1);
  if (envelope_text.empty() || HasLineBreakOrTab(envelope_text) || !IsToken(signature_text) ||
      signature_text.size() != kSignatureTextLength) {
    return base::Fail(ErrBoundAcknowledgementRejected);
  }
  // 86 characters carry 516 bits for 512 of data, so the right text length alone does not prove a
  // valid signature encoding.
  std::optional<base::Bytes> signature = base::Base64UrlDecode(signature_text);
  if (!signature || signature->size() != primitives::kEd25519SignatureSize) {
    if (signature) base::Wipe(*signature);
    return base::Fail(ErrBoundAcknowledgementRejected);
  }
  BoundAcknowledgement parsed{std::string(envelope_text), base::SecretArray<64>(*signature)};
  base::Wipe(*signature);
  return parsed;
}

}  // namespace cspproductadmission
