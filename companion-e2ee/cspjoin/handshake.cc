/*
 * Runs the agent's half of a two-message Noise exchange: NewHandshake ties it to the hash of T0,
 * then WriteMessage1 and ReadMessage2 must follow in that order. Both work under the mutex, and an
 * emptied state_ marks the end, after failure and success alike.
 */
#include "companion-e2ee/cspjoin/handshake.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspjoin {

base::Result<std::unique_ptr<Handshake>> NewHandshake(Role role, base::ByteSpan t0,
                                                      base::RandomSource& random) {
  if ((role != Role::kAgent && role != Role::kCompanion) || t0.empty()) {
    return base::Fail(ErrHandshakeInputs);
  }
  const auto prologue = cspwire::LabeledInput(kPrologueLabel, primitives::Sha256(t0));
  noise::HandshakeState state = role == Role::kAgent
                                    ? noise::HandshakeState::CreateInitiator(prologue, random)
                                    : noise::HandshakeState::CreateResponder(prologue, random);
  return std::unique_ptr<Handshake>(new Handshake(role, std::move(state)));
}

Handshake::Handshake(Role role, noise::HandshakeState state)
    : role_(role), state_(std::move(state)) {}

base::Result<base::Bytes> Handshake::WriteMessage1() {
  std::lock_guard lock(mu_);
  // A refused call leaves the state alone, so a repeated call does not stop ReadMessage2 from
  // finishing.
  if (!state_ || completed_ || role_ != Role::kAgent || state_->MessageCount() != 0) {
    return base::Fail(ErrMessage1NotAllowed);
  }
  auto message = state_->WriteMessage({});
  if (!message || state_->IsFinished() || message->size() != kMessage1Size) {
    state_.reset();
    return base::Fail(ErrMessage1Failed);
  }
  return message;
}

base::Result<std::unique_ptr<SplitPair>> Handshake::ReadMessage2(base::ByteSpan message) {
  std::lock_guard lock(mu_);
  // Stricter than message 1: an early or 47-byte message discards the state, and a correct one
  // arriving later is refused.
  if (!state_ || completed_ || role_ != Role::kAgent || state_->MessageCount() != 1 ||
      message.size() != kMessage2Size) {
    state_.reset();
    return base::Fail(ErrMessage2Rejected);
  }
  auto payload = state_->ReadMessage(message);
  if (!payload || !payload->empty() || !state_->IsFinished()) {
    state_.reset();
    return base::Fail(ErrMessage2Rejected);
  }
  // Hash and cipher states must be taken before the reset destroys their source.
  auto hash = state_->GetHandshakeHash();
  auto pair = state_->Split();
  state_.reset();
  if (!hash || !pair) return base::Fail(ErrMessage2Rejected);
  completed_ = true;
  return std::unique_ptr<SplitPair>(new SplitPair(role_, std::move(*pair), *hash));
}

}  // namespace cspjoin
