#ifndef COMPANION_E2EE_CSPENROLL_AUTHORIZED_ACK_H_
#define COMPANION_E2EE_CSPENROLL_AUTHORIZED_ACK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspenroll {

inline constexpr std::string_view kAckLabel = "TW link_join_v1 authorized ack";

inline const base::Error& ErrAckInputs = base::Sentinel("authorized ack inputs rejected");

// The agent's last enrolment message: it has the receipt, proven with a MAC under a key of the
// join it followed.
struct AgentAuthorizedAck {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString ReceiptHash;
  cspwire::ByteString MAC;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &AgentAuthorizedAck::Version),
      cspwire::Field(2, "Profile", &AgentAuthorizedAck::Profile),
      cspwire::Field(3, "Suite", &AgentAuthorizedAck::Suite),
      cspwire::Field(4, "Kind", &AgentAuthorizedAck::Kind),
      cspwire::Field(5, "TranscriptHash", &AgentAuthorizedAck::TranscriptHash),
      cspwire::Field(6, "ReceiptHash", &AgentAuthorizedAck::ReceiptHash),
      cspwire::Field(7, "MAC", &AgentAuthorizedAck::MAC),
  };
};

// HMAC-SHA-256 under the 32-byte key over the ack label, 0x00, the transcript hash and the
// receipt hash.
base::SecretArray<32> authorizedAckMAC(base::ByteSpan mac_key, base::ByteSpan transcript_hash,
                                       base::ByteSpan receipt_hash);

// The exact encoding of the ack; all three inputs are 32 bytes (the enrolment run passes the
// join's agent confirmation key).
base::Result<base::Bytes> EncodeAuthorizedAck(base::ByteSpan transcript_hash,
                                              base::ByteSpan receipt_hash, base::ByteSpan mac_key);

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_AUTHORIZED_ACK_H_
