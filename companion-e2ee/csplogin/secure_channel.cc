/*
 * Seals outgoing messages and opens incoming ones for one end of a login connection, under a
 * separate key and counter for each direction. NewSecureChannel checks the role and hash, then the
 * constructor picks the keys so that the two ends mirror each other. Seal and Open are thin
 * wrappers; SealAppend and OpenTo take the lock, check the state, build or check the header, run
 * the AEAD and only then advance their counter. A refusal in either direction goes through
 * closeLocked, which ends both.
 */
#include "companion-e2ee/csplogin/secure_channel.h"

#include <algorithm>

#include "base/primitives/aead.h"
#include "companion-e2ee/csplogin/secure_header.h"

namespace csplogin {

namespace {

// The role's numeric value goes on the wire, so it has to stay 0 or 1 for the header check to
// accept it.
uint8_t Direction(Role role) { return static_cast<uint8_t>(role); }

}  // namespace

base::Result<std::unique_ptr<SecureChannel>> NewSecureChannel(Role role,
                                                              base::ByteSpan transcript_hash,
                                                              const Derived& derived) {
  if ((role != Role::kAgent && role != Role::kCompanion) ||
      transcript_hash.size() != kTranscriptHashSize) {
    return base::Fail(ErrChannelInputs);
  }
  // The constructor is private and reachable through friendship, which std::make_unique would not
  // have.
  return std::unique_ptr<SecureChannel>(new SecureChannel(role, transcript_hash, derived));
}

SecureChannel::SecureChannel(Role role, base::ByteSpan transcript_hash, const Derived& derived)
    : role_(role), channel_id_(derived.ChannelID) {
  std::copy(transcript_hash.begin(), transcript_hash.end(), transcript_hash_.begin());
  const bool agent = role == Role::kAgent;
  send_.emplace(agent ? derived.InitiatorToResponder : derived.ResponderToInitiator);
  receive_.emplace(agent ? derived.ResponderToInitiator : derived.InitiatorToResponder);
}

base::Result<base::Bytes> SecureChannel::Seal(base::ByteSpan plaintext) {
  base::Bytes payload;
  TW_RETURN_IF_ERROR(SealAppend(plaintext, payload));
  return payload;
}

base::Status SecureChannel::SealAppend(base::ByteSpan plaintext, base::Bytes& out) {
  std::lock_guard lock(mu_);
  // The size bound here is looser than the header's: 65471 bytes pass, but with the 16-byte tag
  // make 65487, which MarshalBinary refuses.
  if (closed_ || send_sequence_ > kMaxSequence || plaintext.empty() || plaintext.size() > 65536) {
    closeLocked();
    return base::Fail(ErrSendRejected);
  }
  LoginSecureHeader header{
      1, channel_id_,    Direction(role_),
      0, send_sequence_, static_cast<uint32_t>(plaintext.size() + primitives::kAeadTagSize)};
  // All three are computed before `out` grows, so a refused header leaves the caller's buffer
  // untouched.
  auto nonce = header.Nonce();
  auto ad = LoginSecureAD(transcript_hash_, header);
  auto wire = header.MarshalBinary();
  if (!nonce || !ad || !wire) {
    closeLocked();
    return base::Fail(ErrSecureHeader);
  }
  // Growing `out` can move its storage, so `plaintext` must not be a view into it.
  const size_t start = out.size();
  out.resize(start + kSecureHeaderSize + header.CiphertextLength);
  std::copy(wire->begin(), wire->end(), out.begin() + start);
  auto sealed = primitives::ChaCha20Poly1305SealTo(
      *send_, *nonce, *ad, plaintext,
      base::MutableByteSpan(out).subspan(start + kSecureHeaderSize));
  if (!sealed) {
    out.resize(start);
    closeLocked();
    return base::Fail(sealed.error());
  }
  // Sequence kMaxSequence is still used; the next call is refused, so no nonce repeats under this
  // key.
  ++send_sequence_;
  return base::Ok();
}

base::Result<base::SecureBytes> SecureChannel::Open(base::ByteSpan payload) {
  base::SecureBytes plaintext;
  TW_RETURN_IF_ERROR(OpenTo(payload, plaintext));
  return plaintext;
}

base::Status SecureChannel::OpenTo(base::ByteSpan payload, base::SecureBytes& out) {
  std::lock_guard lock(mu_);
  // The opening wipes `out` and keeps its storage; a refusal before it leaves `out` empty.
  struct Refused {
    base::SecureBytes& out;
    bool opening = false;
    ~Refused() {
      if (!opening) {
        base::Wipe(out);
        out.clear();
      }
    }
  } refused{out};
  if (closed_ || recv_sequence_ > kMaxSequence) {
    closeLocked();
    return base::Fail(ErrReceiveRejected);
  }
  const uint8_t peer = Direction(role_ == Role::kAgent ? Role::kCompanion : Role::kAgent);
  auto header = internal::ParseLoginSecurePayload(payload);
  // The sequence must match exactly, so a replay and a gap are both refused, before any
  // decryption.
  if (!header || header->Direction != peer || header->Sequence != recv_sequence_ ||
      !base::ConstantTimeEqual(header->ChannelID, channel_id_)) {
    closeLocked();
    return base::Fail(ErrHeaderDirectionSequence);
  }
  auto nonce = header->Nonce();
  auto ad = LoginSecureAD(transcript_hash_, *header);
  if (!nonce || !ad) {
    closeLocked();
    return base::Fail(ErrHeaderDirectionSequence);
  }
  refused.opening = true;
  if (!primitives::ChaCha20Poly1305OpenTo(*receive_, *nonce, *ad,
                                          payload.subspan(kSecureHeaderSize), out)) {
    closeLocked();
    return base::Fail(ErrAuthentication);
  }
  ++recv_sequence_;
  return base::Ok();
}

void SecureChannel::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// The caller holds mu_. Repeating the call is harmless, and since closed_ is tested first, the
// emptied keys are not dereferenced afterwards.
void SecureChannel::closeLocked() {
  closed_ = true;
  send_.reset();
  receive_.reset();
  base::Wipe(channel_id_);
  base::Wipe(transcript_hash_);
}

}  // namespace csplogin
