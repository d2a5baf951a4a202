#include "companion-e2ee/cmd/tw-link/media/session_media.h"

#include <utility>

#include "base/encoding.h"
#include "base/jsonrecord/tree.h"
#include "companion-e2ee/csplinkruntime/product_media.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kCommandBound{40};
constexpr std::chrono::seconds kReportBound{1};
constexpr std::chrono::milliseconds kTelemetryBound{500};
constexpr int64_t kFilesBuffer = 40;
constexpr std::string_view kVideoKind = "video";
constexpr std::string_view kFilesKind = "files";

// A payload member that the action does not use must be absent; an empty object or a null
// counts as absent too.
bool unset(const jsonrecord::Raw& raw) {
  return raw.text.empty() || raw.text == "null" || raw.text == "{}";
}
bool noSettings(const mediaCommandPayload& p) {
  return p.codec.empty() && p.capture.empty() && p.fps == 0 && p.bitrate_mbps == 0 &&
         p.buffer_ms == 0;
}

class receiverAdapter final : public linkMediaReceiver {
 public:
  explicit receiverAdapter(std::shared_ptr<cspmediaworker::Receiver> r) : r_(std::move(r)) {}
  base::Status ShowRenderWindow(const base::Context& ctx) override {
    return r_->ShowRenderWindow(ctx);
  }
  base::Status Start(const base::Context& ctx, const cspapplication::MediaSignalRequest& request,
                     int64_t buffer_ms) override {
    return r_->Start(ctx, request, buffer_ms);
  }
  base::Result<std::string> Status(const base::Context& ctx, std::string_view kind) override {
    return r_->Status(ctx, kind);
  }
  void Stop(std::string_view kind) override { r_->Stop(kind); }
  base::Status VideoControl(const base::Context& ctx, std::string_view value) override {
    return r_->VideoControl(ctx, value);
  }
  base::Result<std::string> RecommendNode(const base::Context& ctx) override {
    return r_->RecommendNode(ctx);
  }
  base::Result<std::string> FileAPIConfig(const base::Context& ctx) override {
    return r_->FileAPIConfig(ctx);
  }
  uint64_t CurrentVideoGeneration() override { return r_->CurrentVideoGeneration(); }
  std::vector<cspmediaworker::VideoTelemetry> VideoTelemetrySnapshot() override {
    return r_->VideoTelemetrySnapshot();
  }
  bool IsCurrentVideoTelemetry(const cspmediaworker::VideoTelemetry& record) override {
    return r_->IsCurrentVideoTelemetry(record);
  }
  std::shared_ptr<worker::Queue<cspmediaworker::ReceiverLifecycle>> Lifecycle() override {
    return r_->Lifecycle();
  }
  std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> VideoTelemetry() override {
    return r_->VideoTelemetry();
  }

 private:
  const std::shared_ptr<cspmediaworker::Receiver> r_;
};

}  // namespace

std::shared_ptr<linkMediaReceiver> receiverMedia(std::shared_ptr<cspmediaworker::Receiver> r) {
  return std::make_shared<receiverAdapter>(std::move(r));
}

void coalesceProductTelemetry(
    const base::Context& ctx, continuous::Clock& clock,
    worker::Queue<cspmediaworker::VideoTelemetry>& queue, std::chrono::nanoseconds period,
    const std::function<void(const cspmediaworker::VideoTelemetry&)>& deliver) {
  std::map<std::string, cspmediaworker::VideoTelemetry> pending;
  auto keep = [&](cspmediaworker::VideoTelemetry record) {
    if (record.Type.empty()) return;
    auto found = pending.find(record.Type);
    if (found != pending.end()) {
      found->second = std::move(record);
    } else if (pending.size() < kTelemetryTypesPending) {
      std::string type = record.Type;
      pending.emplace(std::move(type), std::move(record));
    }
  };
  while (!ctx.Done()) {
    auto [tick, stop] = continuous::WithTimeout(clock, ctx, period);
    bool closed = false;
    while (true) {
      std::optional<cspmediaworker::VideoTelemetry> record = queue.Receive(tick);
      if (!record) {
        closed = !tick.Done();
        break;
      }
      keep(std::move(*record));
    }
    stop();
    if (closed || ctx.Done()) return;
    // What came before the tick belongs to it, however late this task saw it.
    while (std::optional<cspmediaworker::VideoTelemetry> record = queue.TryReceive()) {
      keep(std::move(*record));
    }
    for (auto it = pending.begin(); it != pending.end(); it = pending.erase(it)) {
      if (ctx.Done()) return;
      deliver(it->second);
    }
  }
}

linkSessionMedia::linkSessionMedia(sessionMediaParts parts)
    : ctx_(std::move(parts.ctx)),
      cancel_(std::move(parts.cancel)),
      receiver_(std::move(parts.receiver)),
      release_(std::move(parts.release)),
      open_files_(std::move(parts.openFiles)),
      clock_(parts.clock ? std::move(parts.clock) : continuous::SystemClock()),
      random_(parts.random ? parts.random : &base::SystemRandom()),
      diagnostics_(std::move(parts.diagnostics)) {}

linkSessionMedia::~linkSessionMedia() { close(); }

mediaControlHooks linkSessionMedia::controlHooks() {
  std::weak_ptr<linkSessionMedia> self = weak_from_this();
  // The queries run only inside operations that hold mu_, so they read without taking it.
  return mediaControlHooks{
      .command = [self](std::string_view line) -> base::Status {
        std::shared_ptr<linkSessionMedia> media = self.lock();
        if (!media) return base::Fail(cspapplication::ErrMediaSignaling);
        return media->windowCommand(line);
      },
      .interactive = [this] { return interactive_; },
      .preferences = [this] { return preferencesLocked(); },
  };
}

void linkSessionMedia::attachWindow(std::shared_ptr<mediaWindow> window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

void linkSessionMedia::startTasks(const base::Context& session) {
  (void)runner_.Start([this](const base::Context&) { logLifecycle(ctx_); });
  if (std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> queue =
          receiver_->VideoTelemetry()) {
    (void)runner_.Start([this, queue](const base::Context&) {
      coalesceProductTelemetry(
          ctx_, *clock_, *queue, kTelemetryPeriod,
          [this](const cspmediaworker::VideoTelemetry& record) { updateTelemetry(record); });
    });
  }
  (void)runner_.Start([this, session](const base::Context&) {
    auto [either, stop] = base::Context::WithCancel(ctx_);
    base::Subscription ended = session.OnDone(stop);
    either.Wait();
    ended.Reset();
    stop();
    if (!ctx_.Done()) close();
  });
}

void linkSessionMedia::logLifecycle(const base::Context& ctx) {
  std::shared_ptr<worker::Queue<cspmediaworker::ReceiverLifecycle>> queue = receiver_->Lifecycle();
  if (!queue) return;
  while (std::optional<cspmediaworker::ReceiverLifecycle> record = queue->Receive(ctx)) {
    Event(diagnostics_.get(), "media.lifecycle",
          {{"operation", record->Kind}, {"state", "observed"}, {"error_code", record->Reason}});
  }
}

std::string linkSessionMedia::icePolicyLocked() const {
  return ice_policy_.empty() ? std::string(kIceAutoUDP) : ice_policy_;
}

mediaPreferences linkSessionMedia::preferencesLocked() const {
  return mediaPreferences{.AudioVolume = audio_volume_.value_or(kMaxAudioVolume),
                          .Clipboard = clipboard_,
                          .VideoGeneration = receiver_->CurrentVideoGeneration(),
                          .ICEPolicy = icePolicyLocked()};
}

base::Result<std::string> linkSessionMedia::streamIDLocked() {
  base::Bytes id(16);
  if (!random_->Fill(id)) return base::Fail(cspapplication::ErrMediaSignaling);
  return base::HexEncode(id);
}

base::Result<linkSessionMedia::transport> linkSessionMedia::prepareTransport(
    const base::Context& ctx, std::string_view policy, std::string_view node) {
  if (ctx.Done() || ctx_.Done() || !validIcePolicy(policy))
    return base::Fail(cspapplication::ErrMediaSignaling);
  if (policy == kIceDirect) return transport{};
  if (!node.empty()) {
    if (!csplinkruntime::validMediaNodeID(node))
      return base::Fail(cspapplication::ErrMediaSignaling);
    return transport{.node = std::string(node), .ice = std::string(policy)};
  }
  base::Result<std::string> recommended = receiver_->RecommendNode(ctx);
  if (!recommended) {
    if (base::Is(recommended.error(), cspmediaworker::ErrNoAuthenticatedMediaNode) &&
        policy == kIceAutoUDP) {
      return transport{};
    }
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  if (!csplinkruntime::validMediaNodeID(*recommended))
    return base::Fail(cspapplication::ErrMediaSignaling);
  return transport{.node = *recommended, .ice = std::string(policy)};
}

void linkSessionMedia::reportTransportState(std::string_view text) {
  if (!openLocked() || !window_) return;
  auto [ctx, cancel] = continuous::WithTimeout(*clock_, ctx_, kReportBound);
  (void)window_->UpdateState(ctx, settings_.effective(), text);
  cancel();
}

base::Status linkSessionMedia::startVideoAttempt(const base::Context& ctx,
                                                 const mediaSettings& settings,
                                                 const transport& route, bool interactive) {
  base::Result<std::string> id = streamIDLocked();
  if (!id) return base::Fail(id.error());
  cspapplication::MediaSignalRequest request{.Action = "start",
                                             .StreamID = std::move(*id),
                                             .Kind = std::string(kVideoKind),
                                             .Interactive = interactive,
                                             .Codec = settings.Codec,
                                             .Capture = settings.Capture,
                                             .FPS = settings.FPS,
                                             .BitrateMbps = settings.Bitrate,
                                             .MediaNode = route.node,
                                             .ICE = route.ice};
  return receiver_->Start(ctx, request, settings.Buffer);
}

base::Status linkSessionMedia::startVideo(const base::Context& ctx) {
  const mediaSettings settings = settings_.effective();
  base::Result<transport> route = prepareTransport(ctx, icePolicyLocked(), media_node_);
  if (!route) return base::Fail(route.error());
  for (bool interactive : {true, false}) {
    base::Status started = startVideoAttempt(ctx, settings, *route, interactive);
    if (started) {
      media_node_ = route->node;
      interactive_ = interactive;
      if (!interactive) clipboard_ = false;
      return applyStoredControls(ctx);
    }
    // A Companion that refuses input may still show its picture.
    if (!interactive || !base::Is(started.error(), cspapplication::ErrMediaSignaling) ||
        ctx.Done() || ctx_.Done()) {
      return started;
    }
  }
  return base::Fail(cspapplication::ErrMediaSignaling);
}

base::Status linkSessionMedia::applyStoredControls(const base::Context& ctx) {
  std::vector<std::string> controls;
  if (audio_volume_)
    controls.push_back(R"({"audioVolume":)" + std::to_string(*audio_volume_) + "}");
  if (clipboard_) controls.emplace_back(R"({"clipboard":true})");
  for (const std::string& control : controls) {
    if (!receiver_->VideoControl(ctx, control)) {
      receiver_->Stop(kVideoKind);
      return base::Fail(cspapplication::ErrMediaSignaling);
    }
  }
  return base::Ok();
}

base::Status linkSessionMedia::show(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!openLocked() || ctx.Done()) return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<std::string> state = receiver_->Status(ctx, kVideoKind);
  if (!state) return base::Fail(cspapplication::ErrMediaSignaling);
  if (*state == "stopped") {
    TW_RETURN_IF_ERROR(startVideo(ctx));
    state = "started";
  }
  TW_RETURN_IF_ERROR(receiver_->ShowRenderWindow(ctx));
  if (!window_) return base::Ok();
  TW_RETURN_IF_ERROR(
      window_->Show(ctx, settings_.effective(),
                    std::string(mediaModeLabel(interactive_, clipboard_)) + " · " + *state));
  // A reopened control window gets the latest value of each type at once.
  for (const cspmediaworker::VideoTelemetry& record : receiver_->VideoTelemetrySnapshot()) {
    updateTelemetryLocked(record);
  }
  return base::Ok();
}

base::Status linkSessionMedia::showFiles(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!openLocked() || ctx.Done()) return base::Fail(cspapplication::ErrMediaSignaling);
  if (!files_) {
    base::Result<std::shared_ptr<fileMediaWindow>> opened =
        open_files_ ? open_files_(ctx_) : base::Fail(cspapplication::ErrMediaSignaling);
    if (!opened || !*opened) return base::Fail(cspapplication::ErrMediaSignaling);
    files_ = std::move(*opened);
  }
  base::Result<std::string> state = receiver_->Status(ctx, kFilesKind);
  if (!state) return base::Fail(cspapplication::ErrMediaSignaling);
  if (*state == "failed") {
    receiver_->Stop(kFilesKind);
    state = "stopped";
  }
  if (*state == "stopped") {
    base::Result<std::string> id = streamIDLocked();
    if (!id) return base::Fail(id.error());
    base::Result<transport> route = prepareTransport(ctx, icePolicyLocked(), media_node_);
    if (!route) return base::Fail(route.error());
    cspapplication::MediaSignalRequest request{.Action = "start",
                                               .StreamID = std::move(*id),
                                               .Kind = std::string(kFilesKind),
                                               .Codec = std::string(kDefaultMediaSettings.Codec),
                                               .Capture = kDefaultMediaSettings.Capture,
                                               .FPS = kDefaultMediaSettings.FPS,
                                               .BitrateMbps = 8,
                                               .MediaNode = route->node,
                                               .ICE = route->ice};
    if (!receiver_->Start(ctx, request, kFilesBuffer))
      return base::Fail(cspapplication::ErrMediaSignaling);
  }
  return files_->Show(ctx);
}

void linkSessionMedia::stopVideo() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  receiver_->Stop(kVideoKind);
  reportTransportState(kVideoStopped);
}

void linkSessionMedia::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (window_) window_->Close();
  if (files_) files_->Close();
  if (release_) std::exchange(release_, nullptr)();
  if (cancel_) cancel_();
}

base::Result<std::string> linkSessionMedia::videoState(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!openLocked()) return std::string("stopped");
  return receiver_->Status(ctx, kVideoKind);
}

void linkSessionMedia::updateTelemetry(const cspmediaworker::VideoTelemetry& record) {
  std::lock_guard lock(mu_);
  updateTelemetryLocked(record);
}

void linkSessionMedia::updateTelemetryLocked(const cspmediaworker::VideoTelemetry& record) {
  if (closed_ || !window_ || !receiver_->IsCurrentVideoTelemetry(record)) return;
  base::Result<jsonrecord::Tree> message = jsonrecord::ParseStrictTree(record.Message);
  if (!message || !message->is_object()) return;
  (*message)["videoGeneration"] = record.Generation;
  auto [ctx, cancel] = continuous::WithTimeout(*clock_, ctx_, kTelemetryBound);
  (void)window_->UpdateTelemetry(ctx, jsonrecord::Encode(*message));
  cancel();
}

std::optional<std::string_view> linkSessionMedia::restartOutcome(const base::Context& ctx,
                                                                 std::string_view failed) {
  if (!startVideo(ctx)) return failed;
  if (!receiver_->ShowRenderWindow(ctx)) return kRenderWindowFailed;
  return std::nullopt;
}

base::Status linkSessionMedia::windowCommand(std::string_view line) {
  base::Result<mediaCommandPayload> payload = decodeMediaCommandLine(line);
  if (!payload) return base::Fail(payload.error());
  std::lock_guard lock(mu_);
  if (!openLocked()) return base::Fail(cspapplication::ErrMediaSignaling);
  auto [ctx, cancel] = continuous::WithTimeout(*clock_, ctx_, kCommandBound);
  base::Status done = base::Fail(cspapplication::ErrMediaSignaling);
  if (payload->action == "settings") {
    done = settingsCommand(ctx, *payload);
  } else if (payload->action == "transport") {
    done = transportCommand(ctx, *payload);
  } else if (payload->action == "control") {
    done = controlCommand(ctx, *payload);
  }
  cancel();
  return done;
}

base::Status linkSessionMedia::settingsCommand(const base::Context& ctx,
                                               const mediaCommandPayload& p) {
  const mediaSettings next{.Codec = p.codec,
                           .Capture = p.capture,
                           .FPS = p.fps,
                           .Bitrate = p.bitrate_mbps,
                           .Buffer = p.buffer_ms};
  if (!next.valid() || !p.ice_policy.empty() || !unset(p.control))
    return base::Fail(cspapplication::ErrMediaSignaling);
  if (next == settings_.effective()) return base::Ok();
  receiver_->Stop(kVideoKind);
  settings_ = next;
  if (std::optional<std::string_view> report = restartOutcome(ctx, kVideoSettingsNotReady)) {
    reportTransportState(*report);
    return base::Ok();
  }
  if (!window_) return base::Ok();
  return window_->Show(ctx, settings_,
                       std::string(mediaModeLabel(interactive_, clipboard_)) + " · started");
}

base::Status linkSessionMedia::transportCommand(const base::Context& ctx,
                                                const mediaCommandPayload& p) {
  if (!noSettings(p) || !unset(p.control) || !validIcePolicy(p.ice_policy)) {
    return base::Fail(cspapplication::ErrMediaSignaling);
  }
  std::string node;
  if (p.ice_policy == icePolicyLocked()) {
    base::Result<std::string> state = receiver_->Status(ctx, kVideoKind);
    if (!state || (*state != "stopped" && *state != "failed")) {
      reportTransportState(std::string(mediaModeLabel(interactive_, clipboard_)) +
                           std::string(kTransportUnchanged));
      return base::Ok();
    }
    node = media_node_;
  }
  base::Result<transport> route = prepareTransport(ctx, p.ice_policy, node);
  if (!route) {
    reportTransportState(kTransportNotReady);
    return base::Ok();
  }
  receiver_->Stop(kVideoKind);
  ice_policy_ = p.ice_policy;
  media_node_ = route->node;
  if (std::optional<std::string_view> report = restartOutcome(ctx, kVideoTransportNotReady)) {
    reportTransportState(*report);
  } else {
    reportTransportState(std::string(mediaModeLabel(interactive_, clipboard_)) +
                         std::string(kTransportTaken));
  }
  return base::Ok();
}

base::Status linkSessionMedia::controlCommand(const base::Context& ctx,
                                              const mediaCommandPayload& p) {
  if (!noSettings(p) || !p.ice_policy.empty()) return base::Fail(cspapplication::ErrMediaSignaling);
  base::Result<mediaControlRecord> control = checkMediaControl(p.control.text, interactive_);
  if (!control) return base::Fail(control.error());
  TW_RETURN_IF_ERROR(receiver_->VideoControl(ctx, p.control.text));
  if (control->bufferMs) {
    mediaSettings settings = settings_.effective();
    settings.Buffer = *control->bufferMs;
    settings_ = settings;
  }
  if (control->audioVolume) audio_volume_ = *control->audioVolume;
  if (control->clipboard) clipboard_ = *control->clipboard;
  return base::Ok();
}

}  // namespace twlink
