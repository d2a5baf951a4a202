#ifndef TESTING_COMPANION_LOGIN_COMPANION_CHANNEL_H_
#define TESTING_COMPANION_LOGIN_COMPANION_CHANNEL_H_

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace companionlogin {

inline const base::Error& ErrChannelRejected =
    base::Sentinel("test companion: secure frame rejected");

// The Companion's end of the login's secure channel, written from the frame layout alone: it
// sends with direction 1 and accepts only the agent's direction 0, both sequences counted from
// zero. Any failure ends it.
class CompanionChannel {
 public:
  CompanionChannel(const std::array<uint8_t, 32>& channel_id,
                   const std::array<uint8_t, 64>& transcript_hash, base::ByteSpan send_key,
                   base::ByteSpan receive_key);
  CompanionChannel(const CompanionChannel&) = delete;
  CompanionChannel& operator=(const CompanionChannel&) = delete;

  // The payload of a frame of kind 0x36.
  base::Result<base::Bytes> Seal(base::ByteSpan plaintext);
  base::Result<base::SecureBytes> Open(base::ByteSpan payload);

  uint64_t sent() const { return send_sequence_; }
  uint64_t received() const { return receive_sequence_; }

 private:
  base::Bytes Header(uint8_t direction, uint64_t sequence, size_t ciphertext_size) const;
  base::Bytes AssociatedData(base::ByteSpan header) const;

  std::array<uint8_t, 32> channel_id_;
  std::array<uint8_t, 64> transcript_hash_;
  base::SecretArray<32> send_key_;
  base::SecretArray<32> receive_key_;
  uint64_t send_sequence_ = 0;
  uint64_t receive_sequence_ = 0;
  bool failed_ = false;
};

}  // namespace companionlogin

#endif  // TESTING_COMPANION_LOGIN_COMPANION_CHANNEL_H_
