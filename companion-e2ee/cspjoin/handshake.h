#ifndef COMPANION_E2EE_CSPJOIN_HANDSHAKE_H_
#define COMPANION_E2EE_CSPJOIN_HANDSHAKE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/role.h"
#include "companion-e2ee/cspjoin/split_pair.h"
#include "companion-e2ee/internal/noise/handshake_state.h"

namespace cspjoin {

inline constexpr std::string_view kPrologueLabel = "TW link_join_v1 Noise NN";
inline constexpr size_t kMessage1Size = 32;
inline constexpr size_t kMessage2Size = 48;

inline const base::Error& ErrHandshakeInputs =
    base::Sentinel("bounded link_join_v1 handshake inputs required");
inline const base::Error& ErrMessage1NotAllowed =
    base::Sentinel("Noise message 1 is not allowed in this state");
inline const base::Error& ErrMessage1Failed = base::Sentinel("Noise message 1 generation failed");
inline const base::Error& ErrMessage2Rejected = base::Sentinel("Noise message 2 rejected");

// The anonymous Noise NN handshake of one join attempt, its prologue bound to T0. Only the agent
// (initiator) side is driven here: message 1 out, message 2 in, and a split pair of cipher states.
// Any failure discards the Noise state for good. Safe to share between tasks.
class Handshake {
 public:
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Message 1: the agent's 32-byte ephemeral key, for a frame of kind 0x10.
  base::Result<base::Bytes> WriteMessage1();
  // Message 2 (48 bytes, from a frame of kind 0x11) finishes the handshake.
  base::Result<std::unique_ptr<SplitPair>> ReadMessage2(base::ByteSpan message);

 private:
  friend base::Result<std::unique_ptr<Handshake>> NewHandshake(Role, base::ByteSpan,
                                                               base::RandomSource&);
  Handshake(Role role, noise::HandshakeState state);

  std::mutex mu_;
  const Role role_;
  std::optional<noise::HandshakeState> state_;
  bool completed_ = false;
};

// The ephemeral keys come from `random`, which must outlive the handshake.
base::Result<std::unique_ptr<Handshake>> NewHandshake(Role role, base::ByteSpan t0,
                                                      base::RandomSource& random);

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_HANDSHAKE_H_
