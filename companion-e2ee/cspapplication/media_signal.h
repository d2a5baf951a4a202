/*
 * Two flat JSON records and the functions that read them from payload bytes. A record that comes
 * back from a parser already meets the rules of its action or state; whether a response belongs to
 * a given request is a separate check. Optional members keep absence apart from zero or false,
 * which the rules for each action depend on.
 */
#ifndef COMPANION_E2EE_CSPAPPLICATION_MEDIA_SIGNAL_H_
#define COMPANION_E2EE_CSPAPPLICATION_MEDIA_SIGNAL_H_

// The negotiation of a media stream with the Companion: start, stop and status requests and the
// Companion's answers, and whether an answer fits the request it answers. Every failure is the
// one ErrMediaSignaling, so that callers never learn which rule a peer broke.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace cspapplication {

inline const base::Error& ErrMediaSignaling = base::Sentinel("media signaling rejected");

// One record serves all three actions. A stop or status carries the first three members alone; a
// start adds the rest, with Interactive and the MediaNode and ICE pair left to choice.
struct MediaSignalRequest {
  std::string Action;
  std::string StreamID;
  std::string Kind;
  std::optional<bool> Interactive;
  std::string SDP;
  std::string Codec;
  std::string Capture;
  // Set in every accepted start, from 1 to 120, and empty in an accepted stop or status, so test
  // it before reading unless the action is known.
  std::optional<int64_t> FPS;
  std::optional<int64_t> BitrateMbps;
  // Either both this and ICE are set or both are empty.
  std::string MediaNode;
  std::string ICE;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &MediaSignalRequest::Action),
      jsonrecord::Member("stream_id", &MediaSignalRequest::StreamID),
      jsonrecord::Member("kind", &MediaSignalRequest::Kind),
      jsonrecord::Member("interactive", &MediaSignalRequest::Interactive, jsonrecord::kOmitEmpty),
      jsonrecord::Member("sdp", &MediaSignalRequest::SDP, jsonrecord::kOmitEmpty),
      jsonrecord::Member("codec", &MediaSignalRequest::Codec, jsonrecord::kOmitEmpty),
      jsonrecord::Member("capture", &MediaSignalRequest::Capture, jsonrecord::kOmitEmpty),
      jsonrecord::Member("fps", &MediaSignalRequest::FPS, jsonrecord::kOmitEmpty),
      jsonrecord::Member("bitrate_mbps", &MediaSignalRequest::BitrateMbps, jsonrecord::kOmitEmpty),
      jsonrecord::Member("media_node", &MediaSignalRequest::MediaNode, jsonrecord::kOmitEmpty),
      jsonrecord::Member("ice", &MediaSignalRequest::ICE, jsonrecord::kOmitEmpty),
  };
};

// SDP and Codec are filled exactly when State is "answer".
struct MediaSignalResponse {
  std::string StreamID;
  std::string Kind;
  std::string State;
  std::string SDP;
  std::string Codec;
  // Not optional, so an absent member and false look alike; true is accepted with an answer only.
  bool Hardware = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stream_id", &MediaSignalResponse::StreamID),
      jsonrecord::Member("kind", &MediaSignalResponse::Kind),
      jsonrecord::Member("state", &MediaSignalResponse::State),
      jsonrecord::Member("sdp", &MediaSignalResponse::SDP, jsonrecord::kOmitEmpty),
      jsonrecord::Member("codec", &MediaSignalResponse::Codec, jsonrecord::kOmitEmpty),
      jsonrecord::Member("hardware", &MediaSignalResponse::Hardware, jsonrecord::kOmitEmpty),
  };
};

base::Result<MediaSignalRequest> ParseMediaSignalRequest(base::ByteSpan payload);
base::Result<MediaSignalResponse> ParseMediaSignalResponse(base::ByteSpan payload);
// Parses the response itself, so no earlier ParseMediaSignalResponse is needed, but it returns
// only a status: a caller who wants the members parses as well.
base::Status ValidateMediaSignalResponse(base::ByteSpan response,
                                         const MediaSignalRequest& request);

}  // namespace cspapplication

#endif  // COMPANION_E2EE_CSPAPPLICATION_MEDIA_SIGNAL_H_
