/*
 * Builds the agent's encoded acknowledgement of a receipt: the lengths are checked, a MAC is
 * computed over both hashes, and the message is filled in and encoded.
 */
#include "companion-e2ee/cspenroll/authorized_ack.h"

#include "base/primitives/hmac.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspenroll {

base::SecretArray<32> authorizedAckMAC(base::ByteSpan mac_key, base::ByteSpan transcript_hash,
                                       base::ByteSpan receipt_hash) {
  // The hashes are joined without a separator, which is unambiguous only because both are 32
  // bytes. This function does not check that; EncodeAuthorizedAck does before calling it.
  base::SecureBytes payload(transcript_hash.begin(), transcript_hash.end());
  base::Append(payload, receipt_hash);
  return primitives::HmacSha256(mac_key, cspwire::LabeledInput(kAckLabel, payload));
}

base::Result<base::Bytes> EncodeAuthorizedAck(base::ByteSpan transcript_hash,
                                              base::ByteSpan receipt_hash, base::ByteSpan mac_key) {
  if (transcript_hash.size() != 32 || receipt_hash.size() != 32 || mac_key.size() != 32) {
    return base::Fail(ErrAckInputs);
  }
  const base::SecretArray<32> mac = authorizedAckMAC(mac_key, transcript_hash, receipt_hash);
  AgentAuthorizedAck ack;
  internal::SetHeader(ack, kAckKind, transcript_hash);
  ack.ReceiptHash = receipt_hash;
  ack.MAC = base::ByteSpan(mac);
  return cspwire::MarshalExact(ack);
}

}  // namespace cspenroll
