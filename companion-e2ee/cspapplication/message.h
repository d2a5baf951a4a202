#ifndef COMPANION_E2EE_CSPAPPLICATION_MESSAGE_H_
#define COMPANION_E2EE_CSPAPPLICATION_MESSAGE_H_

// The envelope of every Link application message: one request or response per secure frame,
// correlated by its request identifier, its payload opaque to this layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace cspapplication {

using Kind = uint64_t;
using Method = uint64_t;

inline constexpr Kind kRequest = 1;
inline constexpr Kind kResponse = 2;

inline constexpr Method kDiscovery = 1;
inline constexpr Method kCatalog = 2;
inline constexpr Method kCall = 3;
inline constexpr Method kMediaPermit = 4;
inline constexpr Method kMediaSignal = 5;

inline constexpr size_t kMaxPayload = 60000;
inline constexpr size_t kMaxEncodedMessage = 60163;
inline constexpr size_t kMaxRequestID = 128;

inline const base::Error& ErrEnvelopeRejected =
    base::Sentinel("Link application envelope rejected");
inline const base::Error& ErrMessageRejected = base::Sentinel("Link application message rejected");
inline const base::Error& ErrRequestRejected = base::Sentinel("Link application request rejected");
inline const base::Error& ErrErrorResponseRejected =
    base::Sentinel("Link application error response rejected");
inline const base::Error& ErrResponseRejected =
    base::Sentinel("Link application response rejected");

struct Message {
  cspapplication::Kind Kind = 0;
  std::string RequestID;
  cspapplication::Method Method = 0;
  base::Bytes Payload;
  std::string ErrorCode;
  std::string ErrorMessage;

  bool operator==(const Message&) const = default;
};

base::Result<base::Bytes> Encode(const Message& message);
base::Result<Message> Decode(base::ByteSpan bytes);

// The fixed text of an application error code; empty for a code outside the table.
std::string_view ApplicationErrorText(std::string_view code);

// Shared with the client, which applies the same rules to what it sends and receives.
base::Status validateMessage(const Message& message);
bool validRequestID(std::string_view id);
// The request-identifier alphabet over `text`, with a length of `min` to `max` bytes.
bool validIdentifierText(std::string_view text, size_t min, size_t max);

}  // namespace cspapplication

#endif  // COMPANION_E2EE_CSPAPPLICATION_MESSAGE_H_
