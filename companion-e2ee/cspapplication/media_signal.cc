/*
 * Reads media negotiation payloads and checks them in two stages: a strict JSON read fills the
 * record, then the action or state decides which other members must be present and which must be
 * absent. ValidateMediaSignalResponse reads the answer the same way and then holds it against the
 * request. It does not check the request itself, so the caller passes one that was already
 * accepted.
 */
#include "companion-e2ee/cspapplication/media_signal.h"

#include "base/encoding.h"
#include "companion-e2ee/cspapplication/payload.h"

namespace cspapplication {
namespace {

// A stream identifier is 32 hex digits, which decode to 16 bytes; a failed decode ends the test
// before the size is read.
bool validMediaID(const std::string& stream_id, const std::string& kind) {
  if (stream_id.size() != 32) return false;
  auto decoded = base::HexDecode(stream_id);
  return decoded && decoded->size() == 16 && (kind == "video" || kind == "files");
}

bool validNode(const std::string& node) {
  if (node.empty() || node.size() > 64) return false;
  for (size_t i = 0; i < node.size(); ++i) {
    const char c = node[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Separators are allowed after the first byte only: "eu-1.a" passes, while "-eu" and "EU"
    // fail.
    if (!plain && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

bool validSDP(const std::string& sdp) { return !sdp.empty() && sdp.size() <= 32768; }
bool validCodec(const std::string& codec) { return codec == "vp8" || codec == "vp9"; }

bool validStart(const MediaSignalRequest& r) {
  // Node and ICE mode come together or not at all: with just one of them set, the empty other one
  // fails its check.
  if (!r.MediaNode.empty() || !r.ICE.empty()) {
    if (!validNode(r.MediaNode) || (r.ICE != "auto-udp" && r.ICE != "relay-udp")) return false;
  }
  // An explicit false is fine for any kind; only true needs "video".
  if (r.Interactive.value_or(false) && r.Kind != "video") return false;
  const bool capture = r.Capture == "native-sck" || r.Capture == "native-wgc" ||
                       r.Capture == "native-dxgi" || r.Capture == "native-pipewire";
  // FPS and BitrateMbps are tested for presence before they are read, so a start without either is
  // refused.
  return validSDP(r.SDP) && validCodec(r.Codec) && r.FPS && *r.FPS >= 1 && *r.FPS <= 120 &&
         r.BitrateMbps && *r.BitrateMbps >= 2 && *r.BitrateMbps <= 80 && capture;
}

}  // namespace

base::Result<MediaSignalRequest> ParseMediaSignalRequest(base::ByteSpan payload) {
  MediaSignalRequest request;
  bool valid = internal::decodeStrictPayload(payload, request).has_value() &&
               validMediaID(request.StreamID, request.Kind);
  if (valid && (request.Action == "stop" || request.Action == "status")) {
    // These tests on optionals ask for absence, not for zero: a stop that sends "interactive":
    // false is refused.
    valid = !request.Interactive && request.SDP.empty() && request.Codec.empty() &&
            request.Capture.empty() && !request.FPS && !request.BitrateMbps &&
            request.MediaNode.empty() && request.ICE.empty();
  } else if (valid) {
    valid = request.Action == "start" && validStart(request);
  }
  if (!valid) return base::Fail(ErrMediaSignaling);
  return request;
}

base::Result<MediaSignalResponse> ParseMediaSignalResponse(base::ByteSpan payload) {
  MediaSignalResponse response;
  bool valid = internal::decodeStrictPayload(payload, response).has_value() &&
               validMediaID(response.StreamID, response.Kind);
  if (valid && response.State == "answer") {
    valid = validSDP(response.SDP) && validCodec(response.Codec);
  } else if (valid) {
    // Without an answer there is nothing negotiated to report, so a description, a codec or a true
    // hardware flag makes the response invalid.
    valid = (response.State == "failed" || response.State == "stopped" ||
             response.State == "starting" || response.State == "connected") &&
            response.SDP.empty() && response.Codec.empty() && !response.Hardware;
  }
  if (!valid) return base::Fail(ErrMediaSignaling);
  return response;
}

base::Status ValidateMediaSignalResponse(base::ByteSpan payload,
                                         const MediaSignalRequest& request) {
  auto response = ParseMediaSignalResponse(payload);
  if (!response || response->StreamID != request.StreamID || response->Kind != request.Kind) {
    return base::Fail(ErrMediaSignaling);
  }
  // Stays false for an action outside the three below, so such a request matches no response.
  bool fits = false;
  if (request.Action == "start") {
    // The codec must be the one asked for: an answer with "vp9" to a start with "vp8" is refused,
    // as is any state other than "answer".
    fits = response->State == "answer" && response->Codec == request.Codec;
  } else if (request.Action == "stop") {
    fits = response->State == "stopped";
  } else if (request.Action == "status") {
    // The parser has already limited the states, so this leaves failed, stopped, starting and
    // connected.
    fits = response->State != "answer";
  }
  if (!fits) return base::Fail(ErrMediaSignaling);
  return base::Ok();
}

}  // namespace cspapplication
