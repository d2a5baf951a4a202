/*
 * Decides which bulk messages are well formed and turns them to and from one exact CBOR encoding.
 * Encoding runs Validate, lays the message out as a wireMessage that borrows its digest and data,
 * and marshals that. Decoding goes the other way and runs the same Validate last, so both
 * directions hold to one set of rules. The borrowed spans are good only while the message or the
 * input bytes they point into stay alive and unchanged.
 */
#include "companion-e2ee/cspbulk/message.h"

#include <array>
#include <utility>

#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspbulk {
namespace {

constexpr uint64_t kVersion = 1;
constexpr std::string_view kProfile = "link_bulk_v1";

// A closed list: a cancel with a code not listed here is refused when encoding as well as when
// decoding.
constexpr std::array<std::string_view, 6> kCancelCodes{"io_failed",        "session_closed",
                                                       "source_changed",   "caller_cancelled",
                                                       "integrity_failed", "deadline_exceeded"};

bool IdentifierByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

}  // namespace

bool validCancelCode(std::string_view code) {
  for (std::string_view known : kCancelCodes) {
    if (known == code) return true;
  }
  return false;
}

bool validTransferID(std::string_view id) {
  // Counted in bytes, both ends included: 16 and 128 pass, 15 and 129 do not.
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id) {
    if (!IdentifierByte(c)) return false;
  }
  return true;
}

base::Status Validate(const Message& m) {
  // These bounds hold for each kind. Offset is left to the cases below, which want zero everywhere
  // but in a chunk.
  if (!validTransferID(m.TransferID) || (m.Direction != kUpload && m.Direction != kDownload) ||
      m.TotalSize > kMaxSize) {
    return base::Fail("bulk transfer identity or bounds rejected");
  }
  const bool bare = m.Data.empty() && m.CancelCode.empty();
  switch (m.Kind) {
    case kOpen:
      // TotalSize may be zero here, so an empty file can be announced; the digest is required even
      // then.
      if (m.Offset == 0 && m.SHA256.size() == 32 && bare) return base::Ok();
      return base::Fail("bulk open message rejected");
    case kChunk:
      // The order matters: Data.size() is known to be at most kMaxChunk before it is subtracted,
      // so the subtraction cannot wrap, whereas Offset plus size could for a huge Offset. A full
      // chunk of 49152 bytes may start at 1099511578624 at the latest, and then ends exactly at
      // kMaxSize, 2^40.
      if (m.TotalSize == 0 && m.SHA256.empty() && !m.Data.empty() && m.Data.size() <= kMaxChunk &&
          m.CancelCode.empty() && m.Offset <= kMaxSize - m.Data.size()) {
        return base::Ok();
      }
      return base::Fail("bulk chunk message rejected");
    case kFinish:
    case kAck:
    case kReady:
      if (m.Offset == 0 && m.SHA256.size() == 32 && bare) return base::Ok();
      return base::Fail("bulk terminal message rejected");
    case kCancel:
      if (m.Offset == 0 && m.TotalSize == 0 && m.SHA256.empty() && m.Data.empty() &&
          validCancelCode(m.CancelCode)) {
        return base::Ok();
      }
      return base::Fail("bulk cancel message rejected");
    default:
      return base::Fail("bulk message kind rejected");
  }
}

namespace {

// A byte string where its bytes already are: a chunk goes into the frame's plaintext, and out of
// the received plaintext into the message, with no copy of its own on the way.
struct borrowedBytes {
  base::ByteSpan bytes;
};

}  // namespace
}  // namespace cspbulk

template <>
struct cspwire::Codec<cspbulk::borrowedBytes> {
  template <typename S>
  static void Encode(Encoder<S>& e, const cspbulk::borrowedBytes& v) {
    e.Bytes(v.bytes);
  }
  // Points into the decoder's input, which outlives the decoded record.
  static base::Status Decode(Decoder& d, cspbulk::borrowedBytes& v, const char* field) {
    Decoder::Head h = d.ReadHead();
    if (h.major != Major::kBytes) {
      return base::Fail(internal::TypeError(h.major, field, "byte string"));
    }
    // Takes a view of the input and copies nothing; DecodeTo makes the copy.
    v.bytes = d.Take(static_cast<size_t>(h.arg));
    return base::Ok();
  }
  static bool IsEmpty(const cspbulk::borrowedBytes& v) { return v.bytes.empty(); }
};

namespace cspbulk {
namespace {

// The wire form of a message, its byte strings borrowed from the message sent or the bytes
// received. Both are left out when empty; an empty or null one on the wire is not the exact
// encoding of anything and is refused.
struct wireMessage {
  uint64_t Version = 0;
  std::string Profile;
  uint64_t Kind = 0;
  std::string TransferID;
  uint64_t Direction = 0;
  uint64_t Offset = 0;
  uint64_t TotalSize = 0;
  borrowedBytes SHA256;
  borrowedBytes Data;
  std::string CancelCode;

  // The first five fields are written even when zero, the rest only when set. A first chunk, at
  // offset 0, thus carries keys 1 to 5 and 9 alone.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &wireMessage::Version),
      cspwire::Field(2, "Profile", &wireMessage::Profile),
      cspwire::Field(3, "Kind", &wireMessage::Kind),
      cspwire::Field(4, "TransferID", &wireMessage::TransferID),
      cspwire::Field(5, "Direction", &wireMessage::Direction),
      cspwire::Field(6, "Offset", &wireMessage::Offset, cspwire::kOmitEmpty),
      cspwire::Field(7, "TotalSize", &wireMessage::TotalSize, cspwire::kOmitEmpty),
      cspwire::Field(8, "SHA256", &wireMessage::SHA256, cspwire::kOmitEmpty),
      cspwire::Field(9, "Data", &wireMessage::Data, cspwire::kOmitEmpty),
      cspwire::Field(10, "CancelCode", &wireMessage::CancelCode, cspwire::kOmitEmpty),
  };
};

// The wire form of `m` in `wire`, whose texts keep their storage from earlier messages.
void FillWire(const Message& m, wireMessage& wire) {
  wire.Version = kVersion;
  wire.Profile.assign(kProfile);
  wire.Kind = m.Kind;
  wire.TransferID.assign(m.TransferID);
  wire.Direction = m.Direction;
  wire.Offset = m.Offset;
  wire.TotalSize = m.TotalSize;
  wire.CancelCode.assign(m.CancelCode);
  // Only views are stored, so `m` must stay untouched until the marshalling is over.
  wire.SHA256.bytes = m.SHA256;
  wire.Data.bytes = m.Data;
}

}  // namespace

base::Result<base::Bytes> Encode(const Message& m) {
  TW_RETURN_IF_ERROR(Validate(m));
  wireMessage wire;
  FillWire(m, wire);
  return cspwire::MarshalExact(wire);
}

// Defined here so that the header need not know wireMessage; the constructor and destructor are in
// this file because they need the complete type.
struct MessageEncoder::Scratch {
  wireMessage wire;
};

MessageEncoder::MessageEncoder() : scratch_(std::make_unique<Scratch>()) {}

MessageEncoder::~MessageEncoder() = default;

base::Status MessageEncoder::EncodeTo(const Message& m, base::SecureBytes& out) {
  TW_RETURN_IF_ERROR(Validate(m));
  wireMessage& wire = scratch_->wire;
  FillWire(m, wire);
  base::Status encoded = cspwire::MarshalExactTo(wire, out);
  // The scratch outlives the message, so the views are dropped on success and failure alike, or
  // they would dangle until the next call.
  wire.SHA256.bytes = {};
  wire.Data.bytes = {};
  return encoded;
}

base::Status DecodeTo(base::ByteSpan bytes, Message& m) {
  // Wipes before clearing, since clear alone drops the length and leaves the bytes in storage. The
  // other fields are not reset, so after a refusal they hold old or refused values.
  const auto refuse = [&m](const char* why) {
    base::Wipe(m.SHA256);
    base::Wipe(m.Data);
    m.SHA256.clear();
    m.Data.clear();
    return base::Fail(why);
  };
  // Checked before any parsing. The limit leaves 12288 bytes beyond a full chunk for the remaining
  // fields.
  if (bytes.empty() || bytes.size() > kMaxEncodedMessage) {
    return refuse("bounded bulk message required");
  }
  wireMessage wire;
  if (!cspwire::UnmarshalExact(bytes, wire)) return refuse("bulk message encoding rejected");
  m.Kind = wire.Kind;
  m.TransferID = std::move(wire.TransferID);
  m.Direction = wire.Direction;
  m.Offset = wire.Offset;
  m.TotalSize = wire.TotalSize;
  // Copies into storage `m` already has where it is large enough. The input must therefore not lie
  // inside the digest or data of `m`.
  m.SHA256.assign(wire.SHA256.bytes.begin(), wire.SHA256.bytes.end());
  m.Data.assign(wire.Data.bytes.begin(), wire.Data.bytes.end());
  m.CancelCode = std::move(wire.CancelCode);
  // Message has no place for version and profile, so this is the one point where they can be
  // checked.
  if (wire.Version != kVersion || wire.Profile != kProfile || !Validate(m)) {
    return refuse("bulk message contract rejected");
  }
  return base::Ok();
}

base::Result<Message> Decode(base::ByteSpan bytes) {
  Message m;
  TW_RETURN_IF_ERROR(DecodeTo(bytes, m));
  return m;
}

}  // namespace cspbulk
