/*
 * Builds and checks the message by which a Login party proves that it holds its Ed25519 key, by
 * signing the transcript hash under a label for its role. Both directions derive the signed input
 * through the same helper, so signer and verifier must agree on role and transcript.
 */
#include "companion-e2ee/csplogin/bind_message.h"

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace csplogin {

namespace {

// Needed because the helpers below treat whatever is not kAgent as the Companion; an out-of-range
// enum value would otherwise pass as that role.
bool IsRole(Role role) { return role == Role::kAgent || role == Role::kCompanion; }

std::string_view BindKind(Role role) {
  return role == Role::kAgent ? kAgentBindKind : kCompanionBindKind;
}

// The role is part of the label, so a signature made for one role does not verify for the other
// over the same transcript.
base::SecureBytes PopInput(Role role, base::ByteSpan transcript_hash) {
  return cspwire::LabeledInput(
      {kPopLabel, role == Role::kAgent ? cspjoin::kRoleController : cspjoin::kRoleTarget},
      transcript_hash);
}

}  // namespace

base::Result<base::Bytes> EncodeBind(Role role, base::ByteSpan transcript_hash,
                                     base::ByteSpan private_key) {
  if (!IsRole(role) || transcript_hash.size() != kTranscriptHashSize ||
      private_key.size() != primitives::kEd25519SecretKeySize) {
    return base::Fail(ErrPopInputs);
  }
  TW_ASSIGN_OR_RETURN(auto signature,
                      primitives::Ed25519Sign(private_key, PopInput(role, transcript_hash)));
  BindMessage message;
  internal::SetLoginHeader(message, BindKind(role), transcript_hash);
  message.Signature = signature;
  return cspwire::MarshalExact(message);
}

base::Status VerifyBind(Role role, base::ByteSpan message_bytes, base::ByteSpan transcript_hash,
                        base::ByteSpan public_key) {
  if (!IsRole(role) || transcript_hash.size() != kTranscriptHashSize ||
      public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrPopInputs);
  }
  BindMessage message;
  // The checks run left to right: fields are read only after decoding succeeded, and lengths are
  // settled before the hashes are compared.
  if (!cspwire::UnmarshalExact(message_bytes, message) || !internal::HasLoginHeader(message) ||
      message.Kind != BindKind(role) || message.TranscriptHash.size() != kTranscriptHashSize ||
      message.Signature.size() != primitives::kEd25519SignatureSize ||
      !base::ConstantTimeEqual(message.TranscriptHash, transcript_hash)) {
    return base::Fail(ErrBindRejected);
  }
  // The input is rebuilt from the caller's role and transcript hash, not from the message's
  // fields.
  if (!primitives::Ed25519Verify(public_key, PopInput(role, transcript_hash), message.Signature)) {
    return base::Fail(ErrPopSignature);
  }
  return base::Ok();
}

}  // namespace csplogin
