#include "companion-e2ee/internal/relaycontrol/message.h"

#include <algorithm>

#include "companion-e2ee/cspwire/exact.h"

base::Status cspwire::Codec<relaycontrol::Extensions>::Decode(Decoder& d,
                                                              relaycontrol::Extensions& v,
                                                              const char* field) {
  Decoder::Head h = d.ReadHead();
  if (h.major != Major::kMap) return std::unexpected(internal::TypeError(h.major, field, "map"));
  v.clear();
  for (uint64_t i = 0; i < h.arg; ++i) {
    std::string key;
    TW_RETURN_IF_ERROR(Codec<std::string>::Decode(d, key, field));
    ByteString value;
    TW_RETURN_IF_ERROR(Codec<ByteString>::Decode(d, value, field));
    // A repeated key would re-encode shorter than the input; refused here already.
    if (!v.emplace(std::move(key), std::move(value)).second) {
      return base::Fail(base::Error("duplicate extension key"));
    }
  }
  return base::Ok();
}

namespace relaycontrol {

namespace {

bool MethodByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool ValidCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"busy",     "denied",      "expired",
                                                "invalid",  "conflict",    "unavailable",
                                                "unsupported"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

}  // namespace

bool ValidMethod(std::string_view method) {
  return !method.empty() && method.size() <= kMaxMethod &&
         std::all_of(method.begin(), method.end(), MethodByte);
}

base::Status Message::validate() const {
  if (Version != kVersion || !ValidMethod(Method) || Body.size() > kMaxBody ||
      Extensions.size() > kMaxExtensions) {
    return base::Fail(ErrMessageRejected);
  }
  if (Kind == kKindEvent) {
    if (!ID.empty()) return base::Fail(ErrMessageRejected);
  } else if (Kind == kKindRequest || Kind == kKindResponse) {
    if (ID.size() != kIDSize) return base::Fail(ErrMessageRejected);
  } else {
    return base::Fail(ErrMessageRejected);
  }
  if (!Code.empty() && (Kind != kKindResponse || !ValidCode(Code))) {
    return base::Fail(ErrMessageRejected);
  }
  if (!Code.empty() && !Body.empty()) return base::Fail(ErrMessageRejected);
  for (const auto& [key, value] : Extensions) {
    if (!ValidMethod(key) || value.size() > kMaxExtensionValue) {
      return base::Fail(ErrMessageRejected);
    }
  }
  return base::Ok();
}

base::Result<base::Bytes> Encode(const Message& message) {
  if (!message.validate()) return base::Fail(ErrMessageRejected);
  auto encoded = cspwire::MarshalExact(message);
  if (!encoded || encoded->empty() || encoded->size() > kMaxEncoded) {
    return base::Fail(ErrMessageRejected);
  }
  return encoded;
}

base::Result<Message> Decode(base::ByteSpan encoded) {
  Message message;
  if (encoded.empty() || encoded.size() > kMaxEncoded ||
      !cspwire::UnmarshalExact(encoded, message) || !message.validate()) {
    return base::Fail(ErrMessageRejected);
  }
  return message;
}

base::Result<std::array<uint8_t, kIDSize>> NewRequestID(base::RandomSource& random) {
  std::array<uint8_t, kIDSize> id;
  if (!random.Fill(id)) return base::Fail(ErrMessageRejected);
  return id;
}

}  // namespace relaycontrol
