#ifndef COMPANION_E2EE_INTERNAL_RELAYCONTROL_MESSAGE_H_
#define COMPANION_E2EE_INTERNAL_RELAYCONTROL_MESSAGE_H_

// The control message between relay nodes and the Registry: requests, responses and events in one
// record, every key always written.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace relaycontrol {

inline const base::Error& ErrMessageRejected = base::Sentinel("Relay control message rejected");
inline const base::Error& ErrChannelClosed = base::Sentinel("Relay control channel closed");
inline const base::Error& ErrCapacityUnavailable =
    base::Sentinel("Relay control capacity unavailable");
inline const base::Error& ErrRegistryConnectionUnavailable =
    base::Sentinel("Relay control Registry connection unavailable");

inline constexpr uint64_t kVersion = 1;
inline constexpr std::string_view kKindRequest = "request";
inline constexpr std::string_view kKindResponse = "response";
inline constexpr std::string_view kKindEvent = "event";
inline constexpr size_t kIDSize = 16;
inline constexpr size_t kMaxMethod = 64;
inline constexpr size_t kMaxBody = 65536;
inline constexpr size_t kMaxExtensions = 16;
inline constexpr size_t kMaxExtensionValue = 4096;
inline constexpr size_t kMaxEncoded = 65536;

// Extension values by name. Kept in the map's own order; the codec writes the keys in the
// deterministic order of their encodings (shorter texts first).
using Extensions = std::map<std::string, cspwire::ByteString>;

bool ValidMethod(std::string_view method);

struct Message {
  uint64_t Version = 0;
  std::string Kind;
  cspwire::ByteString ID;
  std::string Method;
  cspwire::ByteString Body;
  std::string Code;
  relaycontrol::Extensions Extensions;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &Message::Version),
      cspwire::Field(2, "Kind", &Message::Kind),
      cspwire::Field(3, "ID", &Message::ID),
      cspwire::Field(4, "Method", &Message::Method),
      cspwire::Field(5, "Body", &Message::Body),
      cspwire::Field(6, "Code", &Message::Code),
      cspwire::Field(7, "Extensions", &Message::Extensions),
  };

  base::Status validate() const;
};

base::Result<base::Bytes> Encode(const Message& message);
// The exact decoding of an encoded message that passes validate.
base::Result<Message> Decode(base::ByteSpan encoded);
base::Result<std::array<uint8_t, kIDSize>> NewRequestID(base::RandomSource& random = base::SystemRandom());

}  // namespace relaycontrol

template <>
struct cspwire::Codec<relaycontrol::Extensions> {
  template <typename S>
  static void Encode(Encoder<S>& e, const relaycontrol::Extensions& v) {
    e.Head(Major::kMap, v.size());
    // Text keys sort by their encodings: by length first, then bytewise.
    std::vector<const relaycontrol::Extensions::value_type*> order;
    for (const auto& entry : v) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      return a->first.size() < b->first.size();
    });
    for (const auto* entry : order) {
      e.Text(entry->first);
      Codec<ByteString>::Encode(e, entry->second);
    }
  }
  static base::Status Decode(Decoder& d, relaycontrol::Extensions& v, const char* field);
  static bool IsEmpty(const relaycontrol::Extensions& v) { return v.empty(); }
};

#endif  // COMPANION_E2EE_INTERNAL_RELAYCONTROL_MESSAGE_H_
