#ifndef COMPANION_E2EE_CSPLOGIN_SECURE_CHANNEL_H_
#define COMPANION_E2EE_CSPLOGIN_SECURE_CHANNEL_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/login_profile.h"

namespace csplogin {

// The largest plaintext whose sealed payload still fits a frame of kind 0x36.
inline constexpr size_t kMaxSealablePlaintext = 65470;

inline const base::Error& ErrChannelInputs =
    base::Sentinel("valid role and login transcript required");
inline const base::Error& ErrSendRejected = base::Sentinel("login secure channel send rejected");
inline const base::Error& ErrReceiveRejected =
    base::Sentinel("login secure channel receive rejected");
inline const base::Error& ErrHeaderDirectionSequence =
    base::Sentinel("login secure header, direction or sequence rejected");
inline const base::Error& ErrAuthentication = base::Sentinel("login secure authentication failed");

// The channel that protects every message after a login: the login confirmations, then every
// Link application frame for as long as the connection lives. Messages must arrive in order,
// from the peer's direction, on this channel's identifier; any failure closes the channel for
// good and wipes its keys. One lock serialises Seal, Open and Close, so a reading and a writing
// task may share it; the caller writes sealed payloads in the order Seal returned them.
class SecureChannel {
 public:
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel() { Close(); }

  // The payload of the next secure frame.
  base::Result<base::Bytes> Seal(base::ByteSpan plaintext);
  // The same payload appended to `out`, for a writer that keeps one buffer for its frames; `out`
  // is as it was on a failure.
  base::Status SealAppend(base::ByteSpan plaintext, base::Bytes& out);
  base::Result<base::SecureBytes> Open(base::ByteSpan payload);
  // The same plaintext into `out`, which keeps its storage; wiped and empty on a failure.
  base::Status OpenTo(base::ByteSpan payload, base::SecureBytes& out);
  void Close();

 private:
  friend base::Result<std::unique_ptr<SecureChannel>> NewSecureChannel(Role, base::ByteSpan,
                                                                       const Derived&);
  SecureChannel(Role role, base::ByteSpan transcript_hash, const Derived& derived);
  void closeLocked();

  std::mutex mu_;
  const Role role_;
  std::array<uint8_t, 32> channel_id_{};
  std::array<uint8_t, kTranscriptHashSize> transcript_hash_{};
  std::optional<base::SecretArray<32>> send_;
  std::optional<base::SecretArray<32>> receive_;
  uint64_t send_sequence_ = 0;
  uint64_t recv_sequence_ = 0;
  bool closed_ = false;
};

// The agent (kAgent) sends under InitiatorToResponder and receives under ResponderToInitiator;
// the Companion the other way round.
base::Result<std::unique_ptr<SecureChannel>> NewSecureChannel(Role role,
                                                              base::ByteSpan transcript_hash,
                                                              const Derived& derived);

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_SECURE_CHANNEL_H_
