#ifndef COMPANION_E2EE_INTERNAL_NOISE_HANDSHAKE_STATE_H_
#define COMPANION_E2EE_INTERNAL_NOISE_HANDSHAKE_STATE_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/noise/cipher_state.h"
#include "companion-e2ee/internal/noise/symmetric_state.h"

namespace noise {

inline constexpr std::string_view kProtocolName = "Noise_NN_25519_ChaChaPoly_SHA256";
inline constexpr size_t kDhSize = 32;
// Every Noise message, handshake or transport, fits in 65535 bytes.
inline constexpr size_t kMaxMessageSize = 65535;

inline const base::Error& ErrOutOfTurn = base::Sentinel("noise handshake message out of turn");
inline const base::Error& ErrMessageRejected = base::Sentinel("noise handshake message rejected");
inline const base::Error& ErrMessageTooLong = base::Sentinel("noise message too long");
inline const base::Error& ErrHandshakeFailed = base::Sentinel("noise handshake failed");
inline const base::Error& ErrNotFinished = base::Sentinel("noise handshake not finished");
inline const base::Error& ErrSplitTaken = base::Sentinel("noise split already taken");

// A Noise HandshakeState for Noise_NN_25519_ChaChaPoly_SHA256: message 1 (initiator) is "e",
// message 2 (responder) is "e, ee". The join run of the link program drives the initiator side;
// the responder side exists so that both roles can be proven against each other and against the
// published vectors.
//
// Ephemeral private keys are 32 bytes drawn from the random source given to the factory (which
// must outlive the state), so a test source can fix them. Not synchronised: the join handshake
// object that owns it holds the lock. Move-only; keys are wiped on destruction, and every
// failure of a handshake message moves it to a failed state that wipes them at once.
class HandshakeState {
 public:
  static HandshakeState CreateInitiator(base::ByteSpan prologue, base::RandomSource& random);
  static HandshakeState CreateResponder(base::ByteSpan prologue, base::RandomSource& random);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState() = default;

  // Writes the next message with `payload`. Out of turn the state is left as it was; any other
  // failure fails the handshake.
  base::Result<base::Bytes> WriteMessage(base::ByteSpan payload);
  // Reads the next message and returns its payload, with the same failure rules.
  base::Result<base::SecureBytes> ReadMessage(base::ByteSpan message);

  bool IsInitiator() const { return initiator_; }
  // True once the last message was written or read.
  bool IsFinished() const { return state_ == State::kFinished; }
  bool HasFailed() const { return state_ == State::kFailed; }
  // Messages processed so far.
  size_t MessageCount() const { return next_message_; }

  // The final handshake hash h, the channel binding; only after the handshake finished.
  base::Result<HandshakeHash> GetHandshakeHash() const;
  // The transport cipher states; handed out once, after the handshake finished.
  base::Result<CipherPair> Split();

 private:
  enum class State { kActive, kFinished, kFailed };

  HandshakeState(bool initiator, base::ByteSpan prologue, base::RandomSource& random);

  // Whether it is this side's turn to write the next message.
  bool WritesNext() const;
  base::Status CheckTurn(bool writing) const;
  // Wipes every key and makes the state refuse all further use.
  base::Error Abort(const base::Error& error);
  // "ee": mixes DH(e, re) into the chaining key.
  base::Status MixEphemeralDh();
  // Moves to the finished state after the last message: split, then wipe the handshake keys.
  base::Status Finish();

  bool initiator_;
  base::RandomSource* random_;
  State state_ = State::kActive;
  size_t next_message_ = 0;
  SymmetricState symmetric_;
  base::SecretArray<kDhSize> e_private_;
  base::SecretArray<kDhSize> re_;
  std::optional<CipherPair> split_;
};

}  // namespace noise

#endif  // COMPANION_E2EE_INTERNAL_NOISE_HANDSHAKE_STATE_H_
