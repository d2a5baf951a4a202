/*
 * Runs the two-message NN handshake by walking a token table. WriteMessage and ReadMessage take
 * the same steps in the same order, so both sides arrive at the same hash and keys. CheckTurn
 * guards each call, later failures go through Abort, and the second message leads to Finish, which
 * stores the transport ciphers for a single Split.
 */
#include "companion-e2ee/internal/noise/handshake_state.h"

#include <algorithm>
#include <array>

#include "base/primitives/x25519.h"

namespace noise {
namespace {

enum class Token { kE, kEE };

// The NN pattern: message 1 from the initiator, message 2 from the responder.
constexpr std::array<std::array<Token, 2>, 2> kPattern = {{{Token::kE}, {Token::kE, Token::kEE}}};
// Token counts per message. The shorter row for message 1 is filled up with a zero Token, which
// equals kE, so a loop over the full row would run "e" twice.
constexpr std::array<size_t, 2> kPatternLength = {1, 2};

}  // namespace

HandshakeState HandshakeState::CreateInitiator(base::ByteSpan prologue,
                                               base::RandomSource& random) {
  return HandshakeState(true, prologue, random);
}

HandshakeState HandshakeState::CreateResponder(base::ByteSpan prologue,
                                               base::RandomSource& random) {
  return HandshakeState(false, prologue, random);
}

HandshakeState::HandshakeState(bool initiator, base::ByteSpan prologue, base::RandomSource& random)
    : initiator_(initiator), random_(&random), symmetric_(kProtocolName) {
  // The prologue is not sent. If the two sides hold different ones, their hashes differ and
  // message 2 fails to authenticate.
  symmetric_.MixHash(prologue);
}

// Even indexes belong to the initiator. At index 1 the left side is false, which matches
// initiator_ only on the responder.
bool HandshakeState::WritesNext() const { return (next_message_ % 2 == 0) == initiator_; }

base::Status HandshakeState::CheckTurn(bool writing) const {
  if (state_ == State::kFailed) return base::Fail(ErrHandshakeFailed);
  if (state_ == State::kFinished || WritesNext() != writing) return base::Fail(ErrOutOfTurn);
  return base::Ok();
}

base::Error HandshakeState::Abort(const base::Error& error) {
  state_ = State::kFailed;
  // Drops the chaining key and hash built so far. next_message_ keeps its value, since kFailed
  // alone blocks further use.
  symmetric_ = SymmetricState(kProtocolName);
  base::Wipe(e_private_.span());
  base::Wipe(re_.span());
  split_.reset();
  return error;
}

base::Status HandshakeState::Finish() {
  TW_ASSIGN_OR_RETURN(CipherPair pair, symmetric_.Split());
  split_ = std::move(pair);
  base::Wipe(e_private_.span());
  state_ = State::kFinished;
  return base::Ok();
}

base::Status HandshakeState::MixEphemeralDh() {
  // Both keys are set by the time message 2 needs them: each side has drawn its own ephemeral and
  // read the peer's.
  TW_ASSIGN_OR_RETURN(auto shared, primitives::X25519(e_private_, re_));
  return symmetric_.MixKey(shared);
}

base::Result<base::Bytes> HandshakeState::WriteMessage(base::ByteSpan payload) {
  TW_RETURN_IF_ERROR(CheckTurn(true));
  const size_t index = next_message_;
  base::Bytes message;
  for (size_t t = 0; t < kPatternLength[index]; ++t) {
    switch (kPattern[index][t]) {
      case Token::kE: {
        if (auto filled = random_->Fill(e_private_.span()); !filled) {
          return base::Fail(Abort(filled.error()));
        }
        auto e_public = primitives::X25519Base(e_private_);
        if (!e_public) return base::Fail(Abort(e_public.error()));
        base::Append(message, *e_public);
        symmetric_.MixHash(*e_public);
        break;
      }
      case Token::kEE:
        if (auto mixed = MixEphemeralDh(); !mixed) return base::Fail(Abort(mixed.error()));
        break;
    }
  }
  // Message 1 has no key yet, so its payload goes out in the clear; in message 2 "ee" has set one
  // and a 16-byte tag is added.
  auto encrypted = symmetric_.EncryptAndHash(payload);
  if (!encrypted) return base::Fail(Abort(encrypted.error()));
  base::Append(message, *encrypted);
  // Checked after encryption because the tag counts too. The hash has already taken in this
  // message, so the handshake cannot go back and is aborted.
  if (message.size() > kMaxMessageSize) return base::Fail(Abort(ErrMessageTooLong));
  ++next_message_;
  if (next_message_ == kPattern.size()) {
    if (auto finished = Finish(); !finished) return base::Fail(Abort(finished.error()));
  }
  return message;
}

base::Result<base::SecureBytes> HandshakeState::ReadMessage(base::ByteSpan message) {
  TW_RETURN_IF_ERROR(CheckTurn(false));
  if (message.size() > kMaxMessageSize) return base::Fail(Abort(ErrMessageTooLong));
  const size_t index = next_message_;
  base::ByteSpan rest = message;
  for (size_t t = 0; t < kPatternLength[index]; ++t) {
    switch (kPattern[index][t]) {
      case Token::kE:
        if (rest.size() < kDhSize) return base::Fail(Abort(ErrMessageRejected));
        std::copy(rest.begin(), rest.begin() + kDhSize, re_.data());
        symmetric_.MixHash(rest.first(kDhSize));
        rest = rest.subspan(kDhSize);
        break;
      case Token::kEE:
        // A low-order ephemeral gives an all-zero DH result, which X25519 refuses.
        if (!MixEphemeralDh()) return base::Fail(Abort(ErrMessageRejected));
        break;
    }
  }
  // What follows the ephemeral key: for message 2 with an empty payload, 48 - 32 = 16 bytes, just
  // the tag.
  auto payload = symmetric_.DecryptAndHash(rest);
  if (!payload) return base::Fail(Abort(ErrMessageRejected));
  ++next_message_;
  if (next_message_ == kPattern.size()) {
    if (auto finished = Finish(); !finished) return base::Fail(Abort(finished.error()));
  }
  return std::move(*payload);
}

base::Result<HandshakeHash> HandshakeState::GetHandshakeHash() const {
  if (state_ != State::kFinished) return base::Fail(ErrNotFinished);
  return symmetric_.Hash();
}

base::Result<CipherPair> HandshakeState::Split() {
  if (state_ != State::kFinished) return base::Fail(ErrNotFinished);
  if (!split_) return base::Fail(ErrSplitTaken);
  CipherPair pair = std::move(*split_);
  // Moving the pair out leaves the optional engaged, so it must be reset for the next call to
  // report ErrSplitTaken.
  split_.reset();
  return pair;
}

}  // namespace noise
