#include "companion-e2ee/cspmediaworker/received_stream.h"
#include "companion-e2ee/cspmediaworker/receiver.h"
#include "companion-e2ee/cspmediaworker/telemetry.h"

namespace cspmediaworker {

bool Receiver::recordVideoTelemetry(const std::shared_ptr<receivedStream>& stream,
                                    std::string_view line) {
  eventLine event;
  if (!readEventLine(line, event)) event.type.clear();
  const bool telemetry_line = event.type == "telemetry";
  const std::string record = telemetry_line ? event.payload.text : std::string(line);
  eventLine inner;
  if (!readEventLine(record, inner)) inner.type.clear();
  auto index = videoTelemetryTypeIndex(inner.type);
  if (!index) return telemetry_line;
  // A "connected" line stays for the negotiation to see.
  const bool handled = telemetry_line || inner.type != "connected";
  auto sanitised = sanitizeVideoTelemetry(record);
  if (!sanitised) return handled;
  std::lock_guard lock(mu_);
  if (stream->kind != "video" || !openLocked() || !currentLocked(stream)) return handled;
  stream->telemetry[*index] = *sanitised;
  telemetry_->PushDroppingOldest({inner.type, stream->generation, std::move(*sanitised)});
  return handled;
}

std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> Receiver::VideoTelemetry() {
  return telemetry_;
}

std::vector<cspmediaworker::VideoTelemetry> Receiver::VideoTelemetrySnapshot() {
  std::vector<cspmediaworker::VideoTelemetry> snapshot;
  std::lock_guard lock(mu_);
  auto video = streams_.find("video");
  if (!openLocked() || video == streams_.end()) return snapshot;
  for (size_t i = 0; i < kVideoTelemetryTypes.size(); ++i) {
    if (!video->second->telemetry[i]) continue;
    snapshot.push_back({std::string(kVideoTelemetryTypes[i]), video->second->generation,
                        *video->second->telemetry[i]});
  }
  return snapshot;
}

bool Receiver::IsCurrentVideoTelemetry(const cspmediaworker::VideoTelemetry& record) {
  std::lock_guard lock(mu_);
  auto video = streams_.find("video");
  return openLocked() && video != streams_.end() && video->second->generation == record.Generation;
}

}  // namespace cspmediaworker
