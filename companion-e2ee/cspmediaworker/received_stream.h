#ifndef COMPANION_E2EE_CSPMEDIAWORKER_RECEIVED_STREAM_H_
#define COMPANION_E2EE_CSPMEDIAWORKER_RECEIVED_STREAM_H_

// The receiver's record of one stream, shared by its files; guarded by the receiver's lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "companion-e2ee/cspmediaworker/receiver.h"
#include "companion-e2ee/cspmediaworker/telemetry.h"

namespace cspmediaworker {

struct Receiver::receivedStream {
  std::string id;
  std::string kind;
  uint64_t generation = 0;  // 0 until the worker is ready
  base::Context ctx;
  base::CancelFunc cancel;
  bool fileAPI = false;
  std::string fileConfig;
  // The latest sanitised record of each type, by its place in the type list.
  std::array<std::optional<std::string>, kVideoTelemetryTypes.size()> telemetry;
};

// The line of a worker as far as the receiver reads it: its type and its payload as JSON text.
struct eventLine {
  std::string type;
  jsonrecord::Raw payload;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &eventLine::type),
      jsonrecord::Member("payload", &eventLine::payload),
  };
};

// The payloads of the stream receiver's events and of the answer it is given.
struct offerPayload {
  std::string sdp;
  std::string codec;
  std::string capture;
  int64_t fps = 0;
  int64_t vbrMaxMbps = 0;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("sdp", &offerPayload::sdp),
      jsonrecord::Member("codec", &offerPayload::codec),
      jsonrecord::Member("capture", &offerPayload::capture),
      jsonrecord::Member("fps", &offerPayload::fps),
      jsonrecord::Member("vbrMaxMbps", &offerPayload::vbrMaxMbps),
  };
};

struct answerPayload {
  std::string sdp;
  std::string codec;
  bool hardware = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("sdp", &answerPayload::sdp),
      jsonrecord::Member("codec", &answerPayload::codec),
      jsonrecord::Member("hardware", &answerPayload::hardware),
  };
};

struct fileAPIPayload {
  std::string path;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("path", &fileAPIPayload::path)};
};

inline bool readEventLine(std::string_view line, eventLine& out) {
  return jsonrecord::Read(line, out, jsonrecord::Policy::kKnownNames).has_value() &&
         !out.type.empty();
}

}  // namespace cspmediaworker

#endif  // COMPANION_E2EE_CSPMEDIAWORKER_RECEIVED_STREAM_H_
