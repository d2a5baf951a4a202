#ifndef COMPANION_E2EE_CSPJOIN_CONFIRMATION_H_
#define COMPANION_E2EE_CSPJOIN_CONFIRMATION_H_

// The five messages that end a join over the transport: each side's proof of possession of its
// identity key over T (the bind messages), then three key confirmations, each a MAC over T and
// over every message exchanged before it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/role.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspjoin {

inline constexpr std::string_view kPopLabel = "TW link_join_v1 PoP";
inline constexpr std::string_view kAgentBindKind = "agent_bind";
inline constexpr std::string_view kCompanionBindKind = "companion_bind";
inline constexpr std::string_view kAgentFinishedKind = "agent_finished";
inline constexpr std::string_view kCompanionReadyKind = "companion_ready";
inline constexpr std::string_view kAgentReadyAckKind = "agent_ready_ack";
inline constexpr std::string_view kAgentFinishedLabel = "TW link_join_v1 agent finished";
inline constexpr std::string_view kCompanionReadyLabel = "TW link_join_v1 companion ready";
inline constexpr std::string_view kAgentReadyAckLabel = "TW link_join_v1 agent ready ack";

inline const base::Error& ErrPopInputs = base::Sentinel("bounded PoP inputs required");
inline const base::Error& ErrPopRole = base::Sentinel("invalid PoP role");
inline const base::Error& ErrBindRejected = base::Sentinel("PoP bind message rejected");
inline const base::Error& ErrPopSignature = base::Sentinel("PoP signature rejected");
inline const base::Error& ErrConfirmationInputs =
    base::Sentinel("bounded confirmation inputs required");
inline const base::Error& ErrConfirmationMessage =
    base::Sentinel("bounded confirmation message required");
inline const base::Error& ErrConfirmationRejected =
    base::Sentinel("join key confirmation rejected");

struct BindMessage {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString Signature;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &BindMessage::Version),
      cspwire::Field(2, "Profile", &BindMessage::Profile),
      cspwire::Field(3, "Suite", &BindMessage::Suite),
      cspwire::Field(4, "Kind", &BindMessage::Kind),
      cspwire::Field(5, "TranscriptHash", &BindMessage::TranscriptHash),
      cspwire::Field(6, "Signature", &BindMessage::Signature),
  };
};

struct ConfirmationMessage {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString MAC;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &ConfirmationMessage::Version),
      cspwire::Field(2, "Profile", &ConfirmationMessage::Profile),
      cspwire::Field(3, "Suite", &ConfirmationMessage::Suite),
      cspwire::Field(4, "Kind", &ConfirmationMessage::Kind),
      cspwire::Field(5, "TranscriptHash", &ConfirmationMessage::TranscriptHash),
      cspwire::Field(6, "MAC", &ConfirmationMessage::MAC),
  };
};

// The bind message of `role`, signed with that side's 64-byte Ed25519 private key over the PoP
// label, its role name and T.
base::Result<base::Bytes> EncodeBind(Role role, base::ByteSpan transcript_hash,
                                     base::ByteSpan private_key);
// Checks a bind message of the signer's `role` against T and the signer's 32-byte key.
base::Status DecodeBind(Role role, base::ByteSpan message, base::ByteSpan transcript_hash,
                        base::ByteSpan public_key);

// In the functions below the messages are the exact plaintexts that crossed the transport.
base::Result<base::Bytes> EncodeAgentFinished(base::ByteSpan agent_confirmation_key,
                                              base::ByteSpan transcript_hash,
                                              base::ByteSpan agent_bind,
                                              base::ByteSpan companion_bind);
base::Status VerifyCompanionReady(base::ByteSpan companion_confirmation_key, base::ByteSpan message,
                                  base::ByteSpan transcript_hash, base::ByteSpan agent_bind,
                                  base::ByteSpan companion_bind, base::ByteSpan agent_finished);
base::Result<base::Bytes> EncodeAgentReadyAck(base::ByteSpan agent_confirmation_key,
                                              base::ByteSpan transcript_hash,
                                              base::ByteSpan agent_bind,
                                              base::ByteSpan companion_bind,
                                              base::ByteSpan agent_finished,
                                              base::ByteSpan companion_ready);

namespace internal {

// HMAC-SHA256 under `key` over the label, 0x00, T and SHA-256 of the parts run together.
base::Result<base::SecretArray<32>> confirmationMAC(base::ByteSpan key, std::string_view label,
                                                    base::ByteSpan transcript_hash,
                                                    std::initializer_list<base::ByteSpan> parts);
base::Result<base::Bytes> encodeConfirmation(std::string_view kind, base::ByteSpan transcript_hash,
                                             base::ByteSpan mac);
base::Status verifyConfirmation(std::string_view kind, base::ByteSpan message,
                                base::ByteSpan transcript_hash, base::ByteSpan expected_mac);

}  // namespace internal

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_CONFIRMATION_H_
