#include "companion-e2ee/cspmediaworker/receiver.h"

#include <algorithm>
#include <filesystem>

#include "base/jsonrecord/tree.h"
#include "companion-e2ee/cspmediaworker/participant.h"
#include "companion-e2ee/cspmediaworker/received_stream.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspmediaworker {
namespace {

using cspapplication::ErrMediaSignaling;
using cspapplication::MediaSignalRequest;
using cspapplication::MediaSignalResponse;
using std::chrono::seconds;

constexpr size_t kQueueCapacity = 32;
constexpr int64_t kMaxBufferMs = 200;
constexpr std::chrono::nanoseconds kNegotiationBound = seconds(30);
constexpr std::chrono::nanoseconds kRemoteStopBound = seconds(2);
constexpr std::chrono::nanoseconds kRecommendBound = seconds(10);
constexpr size_t kMaxControl = 1024;
constexpr size_t kMaxConnectionFile = 4096;
constexpr std::string_view kShowWindow = R"({"type":"control","payload":{"windowVisible":true}})";
constexpr std::string_view kFileAPIPrefix = "tw-file-api-";

constexpr std::string_view kReasons[] = {
    "owner_ended",
    "requested_stop",
    "negotiation_failed",
    "unexpected_control",
    "stale_worker_event",
    "worker_exit",
    "worker_pipe_ended",
    "worker_pipe_read_failed",
    "worker_control_overflow",
    "worker_command_cancelled",
    kRenewalApplied,
    kRenewalAcquisitionRetry,
    kRenewalAnchorRejected,
    kRenewalMessageFailed,
    kRenewalPipeFailed,
    kRenewalGuardRejected,
};

bool KnownReason(std::string_view reason) {
  return std::find(std::begin(kReasons), std::end(kReasons), reason) != std::end(kReasons);
}

std::unexpected<base::Error> Rejected() { return base::Fail(ErrMediaSignaling); }

struct startPayload {
  std::string kind;
  std::string codec;
  std::string capture;
  int64_t fps = 0;
  int64_t vbrMaxMbps = 0;
  int64_t bufferMs = 0;
  std::optional<bool> interactive;
  std::optional<bool> fileAPI;
  jsonrecord::Raw ice;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("kind", &startPayload::kind),
      jsonrecord::Member("codec", &startPayload::codec),
      jsonrecord::Member("capture", &startPayload::capture),
      jsonrecord::Member("fps", &startPayload::fps),
      jsonrecord::Member("vbrMaxMbps", &startPayload::vbrMaxMbps),
      jsonrecord::Member("bufferMs", &startPayload::bufferMs),
      jsonrecord::Member("interactive", &startPayload::interactive, jsonrecord::kOmitEmpty),
      jsonrecord::Member("fileAPI", &startPayload::fileAPI, jsonrecord::kOmitEmpty),
      jsonrecord::Member("ice", &startPayload::ice, jsonrecord::kOmitEmpty),
  };
  ~startPayload() { base::Wipe(ice.text); }
};

// A command line: its type and the payload of that type.
template <typename Payload>
struct commandLine {
  std::string type;
  Payload payload;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &commandLine::type),
      jsonrecord::Member("payload", &commandLine::payload),
  };
};

// A command of one type with a payload, written through a tree that is wiped afterwards, since
// payloads carry session descriptions and credentials.
template <typename Payload>
std::string Command(std::string_view type, const Payload& payload) {
  jsonrecord::Tree tree = jsonrecord::ToTree(commandLine<Payload>{std::string(type), payload});
  std::string encoded = jsonrecord::Encode(tree);
  jsonrecord::WipeTree(tree);
  return encoded;
}

base::ByteSpan Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool Fits(const MediaSignalResponse& response, const MediaSignalRequest& request) {
  const std::string encoded = jsonrecord::Write(response);
  return cspapplication::ValidateMediaSignalResponse(Bytes(encoded), request).has_value();
}

bool UsableConnectionFile(const std::string& path) {
  const std::filesystem::path file(path);
  if (path.find('\0') != std::string::npos || !file.is_absolute() ||
      file.filename() != "connection.json") {
    return false;
  }
  const std::string folder = file.parent_path().filename().string();
  if (folder.size() < 12 || !folder.starts_with(kFileAPIPrefix)) return false;
  // Only whether it reads counts; the secure bytes wipe themselves.
  return ownerfile::Read(path, kMaxConnectionFile).has_value();
}

}  // namespace

base::Result<std::shared_ptr<Receiver>> Receiver::NewReceiver(
    const base::Context& ctx, Signal signal, Guard guard, Recommend recommend,
    const worker::Spec& spec, std::shared_ptr<continuous::Clock> clock) {
  if (!ctx.CanEnd() || ctx.Done() || !signal || !guard || clock == nullptr) return Rejected();
  std::shared_ptr<Receiver> receiver(
      new Receiver(ctx, std::move(signal), std::move(guard), std::move(recommend), clock));
  auto owner = worker::NewOwner(ctx, clock);
  if (!owner.has_value()) return Rejected();
  receiver->owner_ = *owner;
  receiver->spec_ = spec;
  receiver->spec_.EventTypes = {"offer", "connected", "file-api", "telemetry"};
  receiver->spec_.DropTelemetry = true;
  return receiver;
}

Receiver::Receiver(const base::Context& ctx, Signal signal, Guard guard, Recommend recommend,
                   std::shared_ptr<continuous::Clock> clock)
    : ctx_(ctx),
      signal_(std::move(signal)),
      guard_(std::move(guard)),
      source_(cspapplication::MediaParticipantSourceFromContext(ctx).first),
      recommend_(std::move(recommend)),
      clock_(std::move(clock)),
      telemetry_(std::make_shared<worker::Queue<cspmediaworker::VideoTelemetry>>(kQueueCapacity)),
      lifecycle_(std::make_shared<worker::Queue<ReceiverLifecycle>>(kQueueCapacity)) {
  std::tie(recommend_ctx_, end_recommendation_) = base::Context::WithCancel(ctx_);
}

Receiver::~Receiver() {
  Close();
  (void)runner_.Stop(base::JobRunner::kStopBound);
}

bool Receiver::currentLocked(const std::shared_ptr<receivedStream>& stream) const {
  auto found = streams_.find(stream->kind);
  return found != streams_.end() && found->second == stream;
}

void Receiver::recordLifecycleLocked(const receivedStream& stream, std::string_view reason) {
  if (!lifecycle_ || (stream.kind != "video" && stream.kind != "files") || !KnownReason(reason)) {
    return;
  }
  lifecycle_->PushDroppingOldest({stream.kind, stream.generation, std::string(reason)});
}

void Receiver::discardLocked(const std::shared_ptr<receivedStream>& stream,
                             std::string_view reason) {
  if (!currentLocked(stream)) return;
  recordLifecycleLocked(*stream, reason);
  stream->cancel();
  owner_->Stop(stream->kind);
  if (!ctx_.Done()) {
    auto [bounded, cancel] = continuous::WithTimeout(*clock_, ctx_, kRemoteStopBound);
    MediaSignalRequest stop;
    stop.Action = "stop";
    stop.StreamID = stream->id;
    stop.Kind = stream->kind;
    (void)signal_(bounded, stop);
    cancel();
  }
  streams_.erase(stream->kind);
}

void Receiver::discard(const std::shared_ptr<receivedStream>& stream, std::string_view reason) {
  std::lock_guard lock(mu_);
  discardLocked(stream, reason);
}

base::Status Receiver::Start(const base::Context& ctx, const MediaSignalRequest& request,
                             int64_t buffer_ms) {
  if (ctx.Done() || buffer_ms < 0 || buffer_ms > kMaxBufferMs || request.Action != "start" ||
      !request.SDP.empty() || !parsesAsStart(request) || !guard_().has_value()) {
    return Rejected();
  }
  auto stream = std::make_shared<receivedStream>();
  {
    std::lock_guard lock(mu_);
    if (!openLocked() || streams_.contains(request.Kind)) return Rejected();
    stream->id = request.StreamID;
    stream->kind = request.Kind;
    std::tie(stream->ctx, stream->cancel) = base::Context::WithCancel(ctx_);
    stream->fileAPI = request.Kind == "files" && file_api_;
    streams_.emplace(request.Kind, stream);
  }
  auto failed = [&] {
    discard(stream, "negotiation_failed");
    return Rejected();
  };
  auto [negotiation, end_negotiation] =
      continuous::WithTimeout(*clock_, stream->ctx, kNegotiationBound);
  base::Subscription caller_gone = ctx.OnDone(end_negotiation);

  auto acquired = acquireParticipant(negotiation, *clock_, source_, request);
  if (!acquired.has_value()) return failed();
  std::shared_ptr<worker::EventQueue> events;
  {
    std::lock_guard lock(mu_);
    if (!openLocked() || stream->ctx.Done() || !currentLocked(stream) || !guard_().has_value() ||
        !owner_->Start(negotiation, request.Kind, spec_).has_value()) {
      discardLocked(stream, "negotiation_failed");
      if (acquired->participant) acquired->participant->WipeCredentials();
      return Rejected();
    }
    auto status = owner_->Status(request.Kind);
    stream->generation = status ? status->Generation : 0;
    events = owner_->Events(request.Kind);
  }
  startPayload payload;
  payload.kind = request.Kind;
  payload.codec = request.Codec;
  payload.capture = request.Capture;
  payload.fps = request.FPS.value_or(0);
  payload.vbrMaxMbps = request.BitrateMbps.value_or(0);
  payload.bufferMs = buffer_ms;
  if (stream->fileAPI) {
    payload.fileAPI = true;
  } else {
    payload.interactive = request.Interactive.value_or(false);
  }
  if (acquired->participant) payload.ice.text = acquired->participant->JSON();
  std::string start = Command("start", payload);
  base::Status sent = command(negotiation, stream, std::move(start));
  if (!sent.has_value() || events == nullptr) {
    if (acquired->participant) acquired->participant->WipeCredentials();
    return failed();
  }
  if (acquired->participant) {
    renewal task;
    task.ctx = stream->ctx;
    task.clock = clock_;
    task.source = source_;
    task.owner = owner_;
    task.kind = stream->kind;
    task.generation = stream->generation;
    task.delay = acquired->delay;
    task.previous = acquired->participant->Time;
    task.guard = guard_;
    task.request = request;
    task.end = [this, stream](std::string_view reason) { discard(stream, reason); };
    task.record = [this, stream](std::string_view reason) {
      std::lock_guard lock(mu_);
      if (currentLocked(stream)) recordLifecycleLocked(*stream, reason);
    };
    acquired->participant->WipeCredentials();
    if (!runner_.Start(stream->ctx, [task](const base::Context&) { renewParticipants(task); })
             .has_value()) {
      return failed();
    }
  }
  if (!negotiate(ctx, negotiation, stream, request, events).has_value()) return failed();
  return base::Ok();
}

base::Status Receiver::command(const base::Context& ctx,
                               const std::shared_ptr<receivedStream>& stream, std::string command) {
  base::Status sent = owner_->CommandGeneration(ctx, stream->kind, stream->generation, command);
  base::Wipe(command);
  return sent;
}

base::Status Receiver::negotiate(const base::Context& caller, const base::Context& negotiation,
                                 const std::shared_ptr<receivedStream>& stream,
                                 const MediaSignalRequest& request,
                                 const std::shared_ptr<worker::EventQueue>& events) {
  bool answered = false;
  for (;;) {
    auto event = events->Receive(negotiation);
    if (!event || event->Generation != stream->generation) return Rejected();
    eventLine line;
    if (!readEventLine(event->Payload, line)) return Rejected();
    if (line.type == "telemetry" || line.type == "connected") {
      if (recordVideoTelemetry(stream, event->Payload) && line.type == "telemetry") continue;
    }
    if (line.type == "offer" && !answered) {
      offerPayload offer;
      if (!jsonrecord::Read(line.payload.text, offer, jsonrecord::Policy::kKnownNames) ||
          offer.codec != request.Codec || offer.capture != request.Capture ||
          offer.fps != request.FPS.value_or(-1) ||
          offer.vbrMaxMbps != request.BitrateMbps.value_or(-1)) {
        return Rejected();
      }
      MediaSignalRequest offered = request;
      offered.SDP = offer.sdp;
      if (!parsesAsStart(offered)) return Rejected();
      auto response = signal_(negotiation, offered);
      if (!response.has_value() || !Fits(*response, offered)) return Rejected();
      answerPayload answer{response->SDP, response->Codec, response->Hardware};
      TW_RETURN_IF_ERROR(command(negotiation, stream, Command("answer", answer)));
      answered = true;
    } else if (line.type == "file-api") {
      if (!acceptFileAPI(stream, line.payload.text)) return Rejected();
    } else if (line.type == "connected") {
      if (!answered || caller.Done() || stream->ctx.Done()) return Rejected();
      return runner_.Start(stream->ctx,
                           [this, stream, events](const base::Context&) { watch(stream, events); });
    } else {
      return Rejected();
    }
  }
}

void Receiver::watch(const std::shared_ptr<receivedStream>& stream,
                     const std::shared_ptr<worker::EventQueue>& events) {
  for (;;) {
    auto event = events->Receive(stream->ctx);
    if (stream->ctx.Done()) return discard(stream, "owner_ended");
    if (!event) break;
    if (event->Generation == stream->generation) {
      if (recordVideoTelemetry(stream, event->Payload)) continue;
      eventLine line;
      if (readEventLine(event->Payload, line) && line.type == "file-api" &&
          acceptFileAPI(stream, line.payload.text)) {
        continue;
      }
      return discard(stream, "unexpected_control");
    }
    return discard(stream, "stale_worker_event");
  }
  auto status = owner_->Status(stream->kind);
  if (status && status->Generation == stream->generation && KnownReason(status->EndReason)) {
    return discard(stream, status->EndReason);
  }
  discard(stream, "worker_pipe_ended");
}

void Receiver::Stop(std::string_view kind) {
  std::lock_guard lock(mu_);
  auto found = streams_.find(kind);
  if (found == streams_.end()) return;
  discardLocked(found->second, openLocked() ? "requested_stop" : "owner_ended");
}

base::Result<std::string> Receiver::Status(const base::Context& ctx, std::string_view kind) {
  std::shared_ptr<receivedStream> stream;
  {
    std::lock_guard lock(mu_);
    if (ctx.Done() || !openLocked()) return Rejected();
    auto found = streams_.find(kind);
    if (found == streams_.end()) return std::string("stopped");
    stream = found->second;
  }
  MediaSignalRequest status;
  status.Action = "status";
  status.Kind = stream->kind;
  status.StreamID = stream->id;
  auto response = signal_(ctx, status);
  if (!response.has_value() || !Fits(*response, status)) return Rejected();
  std::lock_guard lock(mu_);
  if (!openLocked() || !currentLocked(stream)) return Rejected();
  return response->State;
}

base::Status Receiver::ShowRenderWindow(const base::Context& ctx) {
  return controlVideo(ctx, std::string(kShowWindow));
}

base::Status Receiver::VideoControl(const base::Context& ctx, std::string_view value) {
  if (value.empty() || value.size() > kMaxControl) return Rejected();
  auto payload = jsonrecord::ReadRaw(value, jsonrecord::Policy::kStrict);
  if (!payload.has_value()) return Rejected();
  return controlVideo(ctx, R"({"type":"control","payload":)" + payload->text + "}");
}

base::Status Receiver::controlVideo(const base::Context& ctx, std::string line) {
  std::shared_ptr<receivedStream> stream;
  {
    std::lock_guard lock(mu_);
    auto found = streams_.find("video");
    if (!openLocked() || found == streams_.end() || found->second->generation == 0) {
      return Rejected();
    }
    stream = found->second;
  }
  if (!command(ctx, stream, std::move(line)).has_value()) return Rejected();
  return base::Ok();
}

base::Status Receiver::EnableFileAPI() {
  std::lock_guard lock(mu_);
  if (!openLocked() || !streams_.empty()) return Rejected();
  file_api_ = true;
  return base::Ok();
}

bool Receiver::acceptFileAPI(const std::shared_ptr<receivedStream>& stream,
                             std::string_view payload) {
  if (stream->kind != "files" || !stream->fileAPI) return false;
  fileAPIPayload file;
  if (!jsonrecord::Read(payload, file, jsonrecord::Policy::kKnownNames).has_value() ||
      !UsableConnectionFile(file.path)) {
    return false;
  }
  std::lock_guard lock(mu_);
  if (!openLocked() || !currentLocked(stream) || !stream->fileConfig.empty()) return false;
  stream->fileConfig = file.path;
  return true;
}

base::Result<std::string> Receiver::FileAPIConfig(const base::Context& ctx) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto found = streams_.find("files");
    if (!openLocked() || ctx.Done() || found == streams_.end() || !found->second->fileAPI ||
        found->second->fileConfig.empty()) {
      return Rejected();
    }
    path = found->second->fileConfig;
  }
  if (!UsableConnectionFile(path)) return Rejected();
  return path;
}

base::Result<std::string> Receiver::RecommendNode(const base::Context& ctx) {
  auto usable = [&] {
    std::lock_guard lock(mu_);
    return !ctx.Done() && guard_().has_value() && openLocked();
  };
  if (!recommend_ || !usable()) return Rejected();
  auto [bounded, cancel] = continuous::WithTimeout(*clock_, ctx, kRecommendBound);
  base::Subscription closing = recommend_ctx_.OnDone(cancel);
  auto node = recommend_(bounded);
  const bool live = !bounded.Done();
  cancel();
  if (!live || !usable()) return Rejected();
  if (!node.has_value()) {
    if (base::Is(node.error(), ErrNoAuthenticatedMediaNode)) {
      return base::Fail(ErrNoAuthenticatedMediaNode);
    }
    return Rejected();
  }
  if (!validMediaNode(*node)) return Rejected();
  return *node;
}

std::shared_ptr<worker::Queue<ReceiverLifecycle>> Receiver::Lifecycle() {
  std::lock_guard lock(mu_);
  return lifecycle_;
}

uint64_t Receiver::CurrentVideoGeneration() {
  std::lock_guard lock(mu_);
  auto found = streams_.find("video");
  if (!openLocked() || found == streams_.end()) return 0;
  return found->second->generation;
}

void Receiver::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    end_recommendation_();
    telemetry_->Close();
  }
  Stop("video");
  Stop("files");
  owner_->Close();
  std::lock_guard lock(mu_);
  lifecycle_->Close();
  lifecycle_ = nullptr;
}

}  // namespace cspmediaworker
