// The decoders of media access and relay control: TURN permit requests, permits and session
// requests, the media session reply, the media transport description and control messages. The
// first byte picks the decoder.
#include <cstddef>
#include <cstdint>

#include "companion-e2ee/cspregistryv2/client/media_credentials.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internal/relaycontrol/message.h"
#include "companion-e2ee/internal/turnaccess/session_permit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::ByteSpan input(data + 1, size - 1);
  // 2026-01-01T00:00:00Z, so that time-bounded records can pass.
  const continuous::WallTime now{std::chrono::seconds(1767225600)};
  switch (data[0] % 6) {
    case 0:
      (void)turnaccess::DecodePermitRequest(input, now);
      break;
    case 1: {
      turnaccess::PermitRequest q;
      q.Domain = std::string(turnaccess::kPermitRequestDomain);
      (void)turnaccess::VerifyPermitResponse(input, now, q);
      break;
    }
    case 2: {
      turnaccess::Bytes32 binding;
      binding.fill(1);
      (void)turnaccess::VerifySessionRequest(input, "tw-registry-test", now, binding);
      break;
    }
    case 3:
      if (auto reply = cspregistryv2::decodeMediaSessionReply(input)) {
        turnaccess::Grant grant;
        (void)reply->Credential.ValidateFor(now, grant);
      }
      break;
    case 4: {
      cspregistryv2::MediaTransportDescription d;
      if (input.size() <= 8192 && cspwire::UnmarshalExact(input, d)) (void)d.ValidateAt(now);
      break;
    }
    case 5:
      if (auto m = relaycontrol::Decode(input)) (void)relaycontrol::Encode(*m);
      break;
  }
  return 0;
}
