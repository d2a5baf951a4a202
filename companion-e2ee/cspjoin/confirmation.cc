#include "companion-e2ee/cspjoin/confirmation.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspjoin {

namespace {

bool IsRole(Role role) { return role == Role::kAgent || role == Role::kCompanion; }

std::string_view BindKind(Role role) {
  return role == Role::kAgent ? kAgentBindKind : kCompanionBindKind;
}

base::SecureBytes PopInput(Role role, base::ByteSpan transcript_hash) {
  return cspwire::LabeledInput({kPopLabel, role == Role::kAgent ? kRoleController : kRoleTarget},
                               transcript_hash);
}

bool HasJoinHeader(uint64_t version, const std::string& profile, const std::string& suite) {
  return version == 1 && profile == kProfile && suite == kSuite;
}

}  // namespace

base::Result<base::Bytes> EncodeBind(Role role, base::ByteSpan transcript_hash,
                                     base::ByteSpan private_key) {
  if (transcript_hash.size() != 32 || private_key.size() != primitives::kEd25519SecretKeySize) {
    return base::Fail(ErrPopInputs);
  }
  if (!IsRole(role)) return base::Fail(ErrPopRole);
  TW_ASSIGN_OR_RETURN(auto signature,
                      primitives::Ed25519Sign(private_key, PopInput(role, transcript_hash)));
  BindMessage message{1,
                      std::string(kProfile),
                      std::string(kSuite),
                      std::string(BindKind(role)),
                      cspwire::ByteString(transcript_hash),
                      cspwire::ByteString(signature)};
  return cspwire::MarshalExact(message);
}

base::Status DecodeBind(Role role, base::ByteSpan message_bytes, base::ByteSpan transcript_hash,
                        base::ByteSpan public_key) {
  if (transcript_hash.size() != 32 || public_key.size() != primitives::kEd25519PublicKeySize) {
    return base::Fail(ErrPopInputs);
  }
  BindMessage message;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(message_bytes, message));
  if (!IsRole(role) || !HasJoinHeader(message.Version, message.Profile, message.Suite) ||
      message.Kind != BindKind(role) || message.TranscriptHash.size() != 32 ||
      message.Signature.size() != primitives::kEd25519SignatureSize ||
      !base::ConstantTimeEqual(message.TranscriptHash, transcript_hash)) {
    return base::Fail(ErrBindRejected);
  }
  if (!primitives::Ed25519Verify(public_key, PopInput(role, transcript_hash), message.Signature)) {
    return base::Fail(ErrPopSignature);
  }
  return base::Ok();
}

namespace internal {

base::Result<base::SecretArray<32>> confirmationMAC(base::ByteSpan key, std::string_view label,
                                                    base::ByteSpan transcript_hash,
                                                    std::initializer_list<base::ByteSpan> parts) {
  if (key.size() != 32 || transcript_hash.size() != 32) {
    return base::Fail(ErrConfirmationInputs);
  }
  primitives::Sha256Hasher hasher;
  for (base::ByteSpan part : parts) hasher.Update(part);
  base::SecureBytes payload(transcript_hash.begin(), transcript_hash.end());
  base::Append(payload, hasher.Final());
  return primitives::HmacSha256(key, cspwire::LabeledInput(label, payload));
}

base::Result<base::Bytes> encodeConfirmation(std::string_view kind, base::ByteSpan transcript_hash,
                                             base::ByteSpan mac) {
  if (transcript_hash.size() != 32 || mac.size() != 32) {
    return base::Fail(ErrConfirmationMessage);
  }
  ConfirmationMessage message{1,
                              std::string(kProfile),
                              std::string(kSuite),
                              std::string(kind),
                              cspwire::ByteString(transcript_hash),
                              cspwire::ByteString(mac)};
  return cspwire::MarshalExact(message);
}

base::Status verifyConfirmation(std::string_view kind, base::ByteSpan message_bytes,
                                base::ByteSpan transcript_hash, base::ByteSpan expected_mac) {
  ConfirmationMessage message;
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(message_bytes, message));
  // Both comparisons always run, so the time taken does not say which one failed.
  const bool hash_equal = base::ConstantTimeEqual(message.TranscriptHash, transcript_hash);
  const bool mac_equal = base::ConstantTimeEqual(message.MAC, expected_mac);
  if (!HasJoinHeader(message.Version, message.Profile, message.Suite) || message.Kind != kind ||
      message.TranscriptHash.size() != 32 || transcript_hash.size() != 32 || !hash_equal ||
      message.MAC.size() != 32 || expected_mac.size() != 32 || !mac_equal) {
    return base::Fail(ErrConfirmationRejected);
  }
  return base::Ok();
}

}  // namespace internal

base::Result<base::Bytes> EncodeAgentFinished(base::ByteSpan agent_confirmation_key,
                                              base::ByteSpan transcript_hash,
                                              base::ByteSpan agent_bind,
                                              base::ByteSpan companion_bind) {
  TW_ASSIGN_OR_RETURN(auto mac,
                      internal::confirmationMAC(agent_confirmation_key, kAgentFinishedLabel,
                                                transcript_hash, {agent_bind, companion_bind}));
  return internal::encodeConfirmation(kAgentFinishedKind, transcript_hash, mac);
}

base::Status VerifyCompanionReady(base::ByteSpan companion_confirmation_key, base::ByteSpan message,
                                  base::ByteSpan transcript_hash, base::ByteSpan agent_bind,
                                  base::ByteSpan companion_bind, base::ByteSpan agent_finished) {
  TW_ASSIGN_OR_RETURN(auto mac, internal::confirmationMAC(
                                    companion_confirmation_key, kCompanionReadyLabel,
                                    transcript_hash, {agent_bind, companion_bind, agent_finished}));
  return internal::verifyConfirmation(kCompanionReadyKind, message, transcript_hash, mac);
}

base::Result<base::Bytes> EncodeAgentReadyAck(base::ByteSpan agent_confirmation_key,
                                              base::ByteSpan transcript_hash,
                                              base::ByteSpan agent_bind,
                                              base::ByteSpan companion_bind,
                                              base::ByteSpan agent_finished,
                                              base::ByteSpan companion_ready) {
  TW_ASSIGN_OR_RETURN(auto mac, internal::confirmationMAC(
                                    agent_confirmation_key, kAgentReadyAckLabel, transcript_hash,
                                    {agent_bind, companion_bind, agent_finished, companion_ready}));
  return internal::encodeConfirmation(kAgentReadyAckKind, transcript_hash, mac);
}

}  // namespace cspjoin
