/*
 * Turns a session secret and a transcript hash into a channel that seals and opens AES-256-GCM
 * frames in both directions. `deriveChannel` makes the keys, one bind call then fixes the session,
 * categories and expiry, and after that `Seal` and `Open` may be used. Each direction counts its
 * own frames, and the count goes into both the nonce and the authenticated metadata. Keys,
 * counters and expiry are shared under `mu_`, and closing is final: it drops the keys and no path
 * reopens the channel.
 */
#include "companion-e2ee/e2ee/protocol.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/primitives/aead.h"
#include "base/primitives/hkdf.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace e2ee {
namespace {

// Both peers must use these labels byte for byte. Distinct labels give each direction and the
// exporter their own material from one secret, so the two sides never encrypt under the same key
// and nonce.
constexpr std::string_view kControllerToTargetLabel = "TW companion e2ee v1 controller to target";
constexpr std::string_view kTargetToControllerLabel = "TW companion e2ee v1 target to controller";
constexpr std::string_view kExporterLabel = "TW companion e2ee v1 exporter";
// The size of a SHA-512 digest.
constexpr size_t kTranscriptHashSize = 64;
constexpr size_t kMinSessionSecret = 32;
// 32 bytes of AES-256 key followed by 4 bytes of nonce prefix.
constexpr size_t kDirectionMaterial = 36;

// The array size must equal the number of names. A larger size would leave empty entries at the
// end, and `ValidCategory` would then accept an empty category.
constexpr std::array<std::string_view, 24> kCategories = {
    "exec",
    "files",
    "system",
    "desktop",
    "session",
    "catalog",
    "context",
    "artifact",
    "transfer",
    "privilege",
    "processes",
    "bootstrap",
    "operation",
    "input.safety",
    "mobile.input",
    "mobile.camera",
    "mobile.dongle",
    "mobile.status",
    "mobile.observe",
    "mobile.preboot",
    "mobile.transfer",
    "mobile.companion",
    "mobile.workspace",
    "mobile.annotation",
};

// Length is counted in bytes and the characters themselves are not examined.
bool ValidIdentifier(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentifier;
}

// The info is the label followed directly by the transcript hash. No separator is needed, since
// the hash has a fixed length.
base::Result<base::SecureBytes> Expand(base::ByteSpan prk, std::string_view label,
                                       base::ByteSpan transcript_hash, size_t length) {
  base::Bytes info(label.begin(), label.end());
  base::Append(info, transcript_hash);
  return primitives::HkdfSha512Expand(prk, info, length);
}

// Puts the 4-byte prefix first and the sequence after it in big-endian order. Sequence 258
// (0x0102) ends in the bytes 1 and 2. A nonce must not repeat under one key, so a sequence number
// may be used for one sealed frame only.
std::array<uint8_t, 12> Nonce(base::ByteSpan prefix, uint64_t sequence) {
  std::array<uint8_t, 12> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  return nonce;
}

}  // namespace

bool ValidCategory(std::string_view category) {
  return std::find(kCategories.begin(), kCategories.end(), category) != kCategories.end();
}

// Copies the whole header but not the ciphertext, which the GCM tag covers by itself. A field
// added to `Frame` must be copied here as well, or it would travel unauthenticated. Sealer and
// opener have to produce identical text.
std::string AssociatedData(const Frame& frame) {
  Frame metadata;
  metadata.Version = frame.Version;
  metadata.Profile = frame.Profile;
  metadata.SessionID = frame.SessionID;
  metadata.RequestID = frame.RequestID;
  metadata.Direction = frame.Direction;
  metadata.Sequence = frame.Sequence;
  metadata.Category = frame.Category;
  metadata.DeadlineUnixMS = frame.DeadlineUnixMS;
  metadata.CiphertextLength = frame.CiphertextLength;
  return jsonrecord::WriteConventional(metadata);
}

// Tests the form of a header only; whether it belongs to this session, direction and sequence is
// for `Open` to decide. The deadline need only be positive and is not compared with a clock.
bool ValidRoutingMetadata(const Frame& frame) {
  return frame.Version == 1 && frame.Profile == kProfile && ValidIdentifier(frame.SessionID) &&
         ValidIdentifier(frame.RequestID) && ValidCategory(frame.Category) &&
         frame.DeadlineUnixMS > 0 &&
         (frame.Direction == kControllerToTarget || frame.Direction == kTargetToController) &&
         frame.CiphertextLength >= kMinCiphertextLength &&
         frame.CiphertextLength <= kMaxCiphertextLength;
}

// Requires the header repeated inside the plaintext to agree with the frame around it, so a
// message cannot be carried under another request, category or deadline.
base::Status validateInner(base::ByteSpan plaintext, std::string_view session_id,
                           std::string_view request_id, std::string_view category,
                           int64_t deadline_unix_ms) {
  if (plaintext.empty() || plaintext.size() > kMaxPlaintext) return base::Fail(ErrBoundedJSON);
  NativeInner inner;
  // The outcome is kept in a flag so that the wipe comes before either return: a failed read may
  // already have copied part of the message.
  const bool read = static_cast<bool>(jsonrecord::ReadLenient(base::AsText(plaintext), inner));
  // Only the header is wanted; the message's copy does not outlive the test.
  base::Wipe(inner.CompanionMessage.text);
  if (!read) return base::Fail(ErrEncryptedJSON);
  if (inner.Version != 1 || inner.Profile != kProfile || inner.SessionID != session_id ||
      inner.RequestID != request_id || inner.Category != category ||
      inner.DeadlineUnixMS != deadline_unix_ms) {
    return base::Fail(ErrMetadataMismatch);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Channel>> deriveChannel(base::ByteSpan session_secret,
                                                     base::ByteSpan transcript_hash,
                                                     bool controller_side, ChannelClocks clocks) {
  if (session_secret.size() < kMinSessionSecret || transcript_hash.size() != kTranscriptHashSize) {
    return base::Fail(ErrBoundedSecret);
  }
  // The transcript hash goes into the extraction and into each expansion. Peers that saw different
  // binding documents therefore get unrelated keys, even from the same secret.
  auto prk = primitives::HkdfSha512Extract(transcript_hash, session_secret);
  TW_ASSIGN_OR_RETURN(base::SecureBytes to_target,
                      Expand(prk, kControllerToTargetLabel, transcript_hash, kDirectionMaterial));
  TW_ASSIGN_OR_RETURN(base::SecureBytes to_controller,
                      Expand(prk, kTargetToControllerLabel, transcript_hash, kDirectionMaterial));
  TW_ASSIGN_OR_RETURN(base::SecureBytes exporter, Expand(prk, kExporterLabel, transcript_hash, 32));
  std::unique_ptr<Channel> channel(new Channel(std::move(clocks)));
  auto fill = [](Channel::Direction& direction, const base::SecureBytes& material,
                 std::string_view name) {
    direction.key = base::SecretArray<32>(base::ByteSpan(material).first(32));
    direction.nonce_prefix = base::SecretArray<4>(base::ByteSpan(material).subspan(32, 4));
    direction.name = name;
  };
  // Both sides derive the same two blocks and differ only in which one they send with. The
  // direction name stays with its block, so `Open` can recognize a frame reflected back to its
  // sender.
  fill(controller_side ? channel->send_ : channel->receive_, to_target, kControllerToTarget);
  fill(controller_side ? channel->receive_ : channel->send_, to_controller, kTargetToController);
  channel->exporter_ = base::SecretArray<32>(exporter);
  return channel;
}

// Closing here clears the keys even if the owner never called `Close`.
Channel::~Channel() { Close(); }

base::Status Channel::BindSession(std::string_view session_id,
                                  const std::vector<std::string>& categories,
                                  int64_t expires_at_unix_ms) {
  // The wall clock is used once, to turn the absolute expiry into a remaining time. From then on
  // the continuous clock decides, so later wall clock changes do not lengthen or shorten the
  // session.
  const int64_t now_ms = continuous::UnixMS(clocks_.wall->Now());
  if (now_ms >= expires_at_unix_ms) return base::Fail(ErrBindingRejected);
  auto now = clocks_.continuous->Now();
  if (!now) return base::Fail(ErrBindingRejected);
  const int64_t remaining_ms = expires_at_unix_ms - now_ms;
  // Dividing first keeps the check itself from overflowing. It ensures that the milliseconds times
  // 1000000, added to the current nanoseconds, still fit in 64 bits.
  if (remaining_ms > (INT64_MAX - *now) / 1000000) return base::Fail(ErrBindingRejected);
  return bind(session_id, categories, *now + remaining_ms * 1000000, expires_at_unix_ms);
}

base::Status Channel::BindSessionForDuration(std::string_view session_id,
                                             const std::vector<std::string>& categories,
                                             std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero() || duration > kMaxSessionLifetime) {
    return base::Fail(ErrLifetimeRejected);
  }
  auto now = clocks_.continuous->Now();
  if (!now) return base::Fail(ErrBindingRejected);
  const int64_t now_ms = continuous::UnixMS(clocks_.wall->Now());
  // The displayed expiry loses fractions of a millisecond while the enforced one keeps them: 1500
  // microseconds shows as 1 ms but ends after 1500000 ns.
  return bind(session_id, categories, *now + duration.count(),
              now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

base::Status Channel::bind(std::string_view session_id, const std::vector<std::string>& categories,
                           int64_t expiry, int64_t expiry_unix_ms) {
  std::lock_guard lock(mu_);
  // The clock is read again under the lock, because time may have passed since the caller computed
  // the expiry.
  auto now = clocks_.continuous->Now();
  if (closed_ || bound_ || !ValidIdentifier(session_id) || categories.empty() || !now ||
      expiry <= *now) {
    return base::Fail(ErrBindingRejected);
  }
  // The names are collected in a local set and the members are written after the last check. A
  // refused call thus leaves the channel unbound, and a corrected one can still succeed.
  std::set<std::string, std::less<>> set;
  for (const std::string& category : categories) {
    if (!ValidCategory(category)) return base::Fail(ErrCapabilityRejected);
    if (!set.insert(category).second) return base::Fail(ErrDuplicateCapability);
  }
  session_id_ = session_id;
  categories_ = std::move(set);
  expiry_ = expiry;
  expiry_unix_ms_ = expiry_unix_ms;
  bound_ = true;
  return base::Ok();
}

// Returns true only for the call that closes the channel; afterwards `closed_` answers with false.
// An unbound channel or a clock that gives no time is closed too, so binding must come before
// `Seal`, `Open` or `ComparisonCode`. The expiry instant itself counts as expired.
bool Channel::expireLocked() {
  if (closed_) return false;
  auto now = clocks_.continuous->Now();
  if (bound_ && now && *now < expiry_) return false;
  closeLocked();
  return true;
}

// Reports the stored time without looking at the clock. An unbound or closed channel gives the
// default time.
continuous::WallTime Channel::ExpiresAt() {
  std::lock_guard lock(mu_);
  if (closed_ || !bound_) return {};
  return continuous::WallTime(std::chrono::milliseconds(expiry_unix_ms_));
}

base::Status Channel::CapDeadline(continuous::WallTime at) {
  std::lock_guard lock(mu_);
  const continuous::WallTime wall_now = clocks_.wall->Now();
  auto now = clocks_.continuous->Now();
  if (closed_ || !bound_ || at == continuous::WallTime() || at <= wall_now || !now) {
    return base::Fail(ErrDeadlineCapRejected);
  }
  const int64_t left = (at - wall_now).count();
  // The cap can shorten a session but not extend it. With ten minutes left, a cap one minute away
  // moves the expiry to one minute; a cap an hour away succeeds and changes nothing.
  if (left < expiry_ - *now) {
    expiry_ = *now + left;
    expiry_unix_ms_ = continuous::UnixMS(at);
  }
  return base::Ok();
}

base::Result<std::string> Channel::ComparisonCode() {
  std::lock_guard lock(mu_);
  expireLocked();
  if (closed_ || !bound_) return base::Fail(ErrBoundChannelRequired);
  // Five bytes are 40 bits, which make exactly 8 base32 characters without padding. Both peers
  // hold the same exporter, so their users can compare the codes.
  return base::Base32Encode(base::ByteSpan(exporter_).first(5));
}

base::Result<Frame> Channel::Seal(std::string_view request_id, std::string_view category,
                                  int64_t deadline_unix_ms, base::ByteSpan plaintext) {
  std::lock_guard lock(mu_);
  if (expireLocked()) return base::Fail(ErrSessionExpired);
  // Once the last sequence number is used the channel closes, since going on would risk repeating
  // a nonce.
  if (!closed_ && send_.sequence > kLastSequence) {
    closeLocked();
    return base::Fail(ErrFrameLimit);
  }
  // Unlike expiry or the frame limit, an unacceptable argument leaves the channel open and uses up
  // no sequence number.
  if (closed_ || !bound_ || !ValidIdentifier(request_id) || !categories_.contains(category) ||
      deadline_unix_ms <= 0 || plaintext.size() > kMaxPlaintext) {
    return base::Fail(ErrOutboundRejected);
  }
  Frame frame;
  frame.Version = 1;
  frame.Profile = kProfile;
  frame.SessionID = session_id_;
  frame.RequestID = request_id;
  frame.Direction = send_.name;
  frame.Sequence = send_.sequence;
  frame.Category = category;
  frame.DeadlineUnixMS = deadline_unix_ms;
  // This is the length in bytes before base64. It is known before sealing because GCM adds a fixed
  // amount, and it has to be, as it is part of the authenticated header.
  frame.CiphertextLength = static_cast<int64_t>(plaintext.size()) + kMinCiphertextLength;
  if (!ValidRoutingMetadata(frame)) return base::Fail(ErrOutboundRejected);
  const std::string aad = AssociatedData(frame);
  auto sealed = primitives::Aes256GcmSeal(send_.key, Nonce(send_.nonce_prefix, send_.sequence),
                                          base::AsBytes(aad), plaintext);
  if (!sealed) return base::Fail(ErrOutboundRejected);
  // Advanced only after a successful seal, so a failure leaves no gap that the receiver would
  // refuse.
  ++send_.sequence;
  frame.Ciphertext = base::Base64UrlEncode(*sealed);
  return frame;
}

base::Result<Frame> Channel::SealJSON(std::string_view request_id, std::string_view category,
                                      int64_t deadline_unix_ms, base::ByteSpan plaintext) {
  std::string session_id;
  {
    // Released before `Seal`, which takes the same lock. The copy cannot become outdated, because
    // a channel is bound at most once.
    std::lock_guard lock(mu_);
    session_id = session_id_;
  }
  TW_RETURN_IF_ERROR(validateInner(plaintext, session_id, request_id, category, deadline_unix_ms));
  return Seal(request_id, category, deadline_unix_ms, plaintext);
}

// Accepts frames strictly in order. Any refusal, be it a replay, a gap, a foreign session or a bad
// tag, closes the channel, so one bad frame ends the session.
base::Result<base::SecureBytes> Channel::Open(const Frame& frame) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrChannelClosed);
  auto refuse = [this](const base::Error& err) {
    closeLocked();
    return base::Fail(err);
  };
  if (expireLocked()) return base::Fail(ErrSessionExpired);
  if (receive_.sequence > kLastSequence) return refuse(ErrFrameLimit);
  if (!ValidRoutingMetadata(frame)) return refuse(ErrInvalidMetadata);
  if (frame.SessionID != session_id_ || frame.Direction != receive_.name ||
      !categories_.contains(frame.Category) || frame.Sequence != receive_.sequence) {
    return refuse(ErrEndpointOrSequence);
  }
  // The length is known before anything is decoded.
  const auto length = static_cast<size_t>(frame.CiphertextLength);
  // Computes the unpadded base64 length: 20 bytes are 6 full groups (24 characters) and 2 left
  // over (3 more), 27 in all. Text of any other size is refused without being decoded.
  if (frame.Ciphertext.size() != (length / 3) * 4 + (length % 3 == 0 ? 0 : length % 3 + 1)) {
    return refuse(ErrCiphertextRejected);
  }
  std::optional<base::Bytes> ciphertext = base::Base64UrlDecode(frame.Ciphertext);
  if (!ciphertext) return refuse(ErrCiphertextRejected);
  const std::string aad = AssociatedData(frame);
  auto opened = primitives::Aes256GcmOpen(
      receive_.key, Nonce(receive_.nonce_prefix, frame.Sequence), base::AsBytes(aad), *ciphertext);
  if (!opened) return refuse(ErrFrameAuthentication);
  // Moves on only when the frame has been authenticated, so the expected number always follows the
  // last genuine frame.
  ++receive_.sequence;
  return opened;
}

base::Result<base::SecureBytes> Channel::OpenJSON(const Frame& frame) {
  TW_ASSIGN_OR_RETURN(base::SecureBytes plaintext, Open(frame));
  if (auto inner = validateInner(plaintext, frame.SessionID, frame.RequestID, frame.Category,
                                 frame.DeadlineUnixMS);
      !inner) {
    // The frame was authentic but its content contradicts its header, which ends the session as
    // well. `Open` has released the lock by now, so `Close` can take it.
    Close();
    return base::Fail(inner.error());
  }
  return plaintext;
}

// The number the next incoming frame must carry. Closing does not reset it, so it can still be
// read afterwards.
uint64_t Channel::ExpectedReceiveSequence() {
  std::lock_guard lock(mu_);
  return receive_.sequence;
}

void Channel::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// The caller must hold `mu_`. Repeated calls are harmless. The sequence numbers, session ID and
// `bound_` stay as they were, so methods have to test `closed_` and cannot rely on `bound_` alone.
void Channel::closeLocked() {
  for (Direction* direction : {&send_, &receive_}) {
    direction->key = base::SecretArray<32>();
    direction->nonce_prefix = base::SecretArray<4>();
  }
  exporter_ = base::SecretArray<32>();
  categories_.clear();
  closed_ = true;
  expiry_ = 0;
  expiry_unix_ms_ = 0;
}

}  // namespace e2ee
