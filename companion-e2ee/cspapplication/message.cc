/*
 * Turns a Message into its CBOR envelope and back. Encode runs validateMessage, fills a
 * wireMessage and marshals it; Decode bounds the bytes, unmarshals them, compares version and
 * profile and then runs the same validateMessage. A rule changed there therefore changes both what
 * can be sent and what is accepted. Encode passes on the specific error, while Decode reports each
 * refusal as ErrEnvelopeRejected.
 */
#include "companion-e2ee/cspapplication/message.h"

#include <array>
#include <utility>

#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspapplication {
namespace {

constexpr uint64_t kVersion = 1;
constexpr std::string_view kProfile = "link_application_v1";

// The envelope as it travels: a Message plus the version and profile, which Encode fills in and
// Decode checks and drops.
struct wireMessage {
  uint64_t Version = 0;
  std::string Profile;
  uint64_t Kind = 0;
  std::string RequestID;
  uint64_t Method = 0;
  cspwire::ByteString Payload;
  std::string ErrorCode;
  std::string ErrorMessage;

  // The numbers are the map keys on the wire, so changing one breaks the format. Payload is
  // written even when empty, the error members only when set: a request has six entries, an error
  // response eight.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &wireMessage::Version),
      cspwire::Field(2, "Profile", &wireMessage::Profile),
      cspwire::Field(3, "Kind", &wireMessage::Kind),
      cspwire::Field(4, "RequestID", &wireMessage::RequestID),
      cspwire::Field(5, "Method", &wireMessage::Method),
      cspwire::Field(6, "Payload", &wireMessage::Payload),
      cspwire::Field(7, "ErrorCode", &wireMessage::ErrorCode, cspwire::kOmitEmpty),
      cspwire::Field(8, "ErrorMessage", &wireMessage::ErrorMessage, cspwire::kOmitEmpty),
  };
};

struct ErrorEntry {
  std::string_view code;
  std::string_view text;
};

// Both sides compare these texts byte for byte, so changing one makes a peer with the old text
// refuse the response.
constexpr std::array<ErrorEntry, 6> kErrorTable{{
    {"INVALID_REQUEST", "Request was rejected."},
    {"METHOD_UNAVAILABLE", "Method is unavailable."},
    {"REQUEST_ID_REUSED", "Request identifier was already used."},
    {"BACKPRESSURE", "Channel is busy; retry later."},
    {"RESPONSE_TOO_LARGE", "Response exceeds the inline limit."},
    {"SERVICE_UNAVAILABLE", "Service is temporarily unavailable."},
}};

bool IdentifierByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

bool validApplicationError(std::string_view code, std::string_view message) {
  const std::string_view text = ApplicationErrorText(code);
  // The emptiness test matters for an unknown code: its text is empty and would otherwise equal an
  // empty message.
  return !text.empty() && text == message;
}

}  // namespace

std::string_view ApplicationErrorText(std::string_view code) {
  for (const ErrorEntry& entry : kErrorTable) {
    if (entry.code == code) return entry.text;
  }
  return {};
}

bool validIdentifierText(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!IdentifierByte(c)) return false;
  }
  return true;
}

bool validRequestID(std::string_view id) { return validIdentifierText(id, 1, kMaxRequestID); }

// The rules common to both kinds come first, so a request with a bad identifier and no payload
// gives ErrMessageRejected, not ErrRequestRejected. The methods are tested as one range, 1 to 5; a
// new one beyond kMediaSignal needs the upper bound moved.
base::Status validateMessage(const Message& message) {
  if ((message.Kind != kRequest && message.Kind != kResponse) || message.Method < kDiscovery ||
      message.Method > kMediaSignal || !validRequestID(message.RequestID) ||
      message.Payload.size() > kMaxPayload) {
    return base::Fail(ErrMessageRejected);
  }
  // Either member alone marks an error, so a response with a message but no code goes to the table
  // check and fails there.
  const bool has_error = !message.ErrorCode.empty() || !message.ErrorMessage.empty();
  if (message.Kind == kRequest) {
    if (message.Payload.empty() || has_error) return base::Fail(ErrRequestRejected);
    return base::Ok();
  }
  if (has_error) {
    if (!message.Payload.empty() ||
        !validApplicationError(message.ErrorCode, message.ErrorMessage)) {
      return base::Fail(ErrErrorResponseRejected);
    }
    return base::Ok();
  }
  if (message.Payload.empty()) return base::Fail(ErrResponseRejected);
  return base::Ok();
}

base::Result<base::Bytes> Encode(const Message& message) {
  TW_RETURN_IF_ERROR(validateMessage(message));
  wireMessage wire{.Version = kVersion,
                   .Profile = std::string(kProfile),
                   .Kind = message.Kind,
                   .RequestID = message.RequestID,
                   .Method = message.Method,
                   .ErrorCode = message.ErrorCode,
                   .ErrorMessage = message.ErrorMessage};
  // An error response has no payload, and the shared encoder writes that as null.
  if (!message.Payload.empty()) wire.Payload = cspwire::ByteString(message.Payload);
  return cspwire::MarshalExact(wire);
}

base::Result<Message> Decode(base::ByteSpan bytes) {
  // Size is tested before any parsing. The limit is what the largest request takes: 60000 bytes of
  // payload and 163 around it, namely 131 for the key and 128-byte identifier, 21 for the profile,
  // 4 for the payload's key and head, and 7 for the map head and the three small numbers with
  // their keys.
  if (bytes.empty() || bytes.size() > kMaxEncodedMessage) return base::Fail(ErrEnvelopeRejected);
  wireMessage wire;
  if (!cspwire::UnmarshalExact(bytes, wire) || wire.Version != kVersion ||
      wire.Profile != kProfile) {
    return base::Fail(ErrEnvelopeRejected);
  }
  Message message{.Kind = wire.Kind,
                  .RequestID = std::move(wire.RequestID),
                  .Method = wire.Method,
                  .Payload = base::Bytes(wire.Payload.begin(), wire.Payload.end()),
                  .ErrorCode = std::move(wire.ErrorCode),
                  .ErrorMessage = std::move(wire.ErrorMessage)};
  if (!validateMessage(message)) {
    // The payload was copied out of the wire record above, so this copy is cleared on its own
    // before the refusal.
    base::Wipe(message.Payload);
    return base::Fail(ErrEnvelopeRejected);
  }
  return message;
}

}  // namespace cspapplication
