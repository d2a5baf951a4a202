/*
 * Scripts the answers of the session media's three counterparts and logs the calls made on them. A
 * test sets results through the receiver's setters, lets the session media drive the overrides,
 * then compares the copies that the getters return. Each fake guards its log with its own mutex,
 * so driving and inspecting may happen on different threads. In the receiver, starting and
 * stopping "video" also moves the generation that decides which telemetry counts as current.
 */
#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_FAKE_SESSION_MEDIA_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_FAKE_SESSION_MEDIA_H_

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cmd/tw-link/media/session_media.h"

// A media receiver, a control window and an explorer window that keep what the session media
// asked of them and answer as scripted.
namespace twlink {

// Stream states are keyed by kind: a successful Start enters one, Report overwrites it and Stop
// erases it. The generation follows "video" alone and is 0 while no video has been started or
// after it was stopped.
class FakeMediaReceiver final : public linkMediaReceiver {
 public:
  // What the Companion reports for a started stream until Report says otherwise.
  static constexpr std::string_view kRunning = "running";

  // The next Start calls fail with these errors, one each, in order.
  void FailStarts(std::vector<base::Error> errors) {
    std::lock_guard lock(mu_);
    // Replaces whatever failures an earlier call left unused; the lists are not joined.
    start_failures_.assign(errors.begin(), errors.end());
  }
  void Report(std::string kind, std::string state) {
    std::lock_guard lock(mu_);
    // Touches the state text only: reporting a failed "video" leaves its generation current until
    // Stop.
    states_[kind] = std::move(state);
  }
  void SetRecommendation(base::Result<std::string> node) {
    std::lock_guard lock(mu_);
    node_ = std::move(node);
  }
  void SetControl(base::Status result) {
    std::lock_guard lock(mu_);
    control_ = std::move(result);
  }
  void SetRenderWindow(base::Status result) {
    std::lock_guard lock(mu_);
    render_ = std::move(result);
  }
  void SetSnapshot(std::vector<cspmediaworker::VideoTelemetry> records) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(records);
  }
  // Every request given to Start, with its buffer.
  std::vector<std::pair<cspapplication::MediaSignalRequest, int64_t>> Starts() {
    // Failed attempts are in this list too, since Start records before it decides.
    std::lock_guard lock(mu_);
    return starts_;
  }
  // "stop KIND", "render", "control VALUE" and "recommend", in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    // Only the logs are emptied; stream states, generations and scripted answers carry over to the
    // next step of a test.
    calls_.clear();
    starts_.clear();
  }
  uint64_t Generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Public so that a test can reach the very queues that the accessors below hand to the session
  // media.
  const std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> telemetry =
      std::make_shared<worker::Queue<cspmediaworker::VideoTelemetry>>(64);
  const std::shared_ptr<worker::Queue<cspmediaworker::ReceiverLifecycle>> lifecycle =
      std::make_shared<worker::Queue<cspmediaworker::ReceiverLifecycle>>(16);

  base::Status ShowRenderWindow(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("render");
    return render_;
  }
  base::Status Start(const base::Context&, const cspapplication::MediaSignalRequest& request,
                     int64_t buffer_ms) override {
    std::lock_guard lock(mu_);
    starts_.emplace_back(request, buffer_ms);
    // A scripted failure returns before the state and generation change, so a stream that was
    // already running stays as it was.
    if (!start_failures_.empty()) {
      base::Error err = start_failures_.front();
      start_failures_.pop_front();
      return base::Fail(std::move(err));
    }
    states_[request.Kind] = std::string(kRunning);
    // Numbers are not reused: the first video start gives 1, Stop sets 0, the next start gives 2,
    // so telemetry from run 1 cannot pass as current. A restart without a Stop takes a new number
    // as well.
    if (request.Kind == "video") generation_ = ++generations_;
    return base::Ok();
  }
  base::Result<std::string> Status(const base::Context&, std::string_view kind) override {
    std::lock_guard lock(mu_);
    auto found = states_.find(std::string(kind));
    // A kind that was never started, or was stopped, has no entry and reads as "stopped" instead
    // of an error.
    return found == states_.end() ? std::string("stopped") : found->second;
  }
  void Stop(std::string_view kind) override {
    std::lock_guard lock(mu_);
    // Logged even when nothing of that kind runs; erasing a missing entry does nothing.
    calls_.push_back("stop " + std::string(kind));
    states_.erase(std::string(kind));
    if (kind == "video") generation_ = 0;
  }
  base::Status VideoControl(const base::Context&, std::string_view value) override {
    std::lock_guard lock(mu_);
    calls_.push_back("control " + std::string(value));
    return control_;
  }
  base::Result<std::string> RecommendNode(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("recommend");
    return node_;
  }
  base::Result<std::string> FileAPIConfig(const base::Context&) override {
    return std::string("/tmp/tw-file-api-1/connection.json");
  }
  uint64_t CurrentVideoGeneration() override {
    std::lock_guard lock(mu_);
    return generation_;
  }
  std::vector<cspmediaworker::VideoTelemetry> VideoTelemetrySnapshot() override {
    std::lock_guard lock(mu_);
    // Handed out as scripted, without filtering by generation.
    return snapshot_;
  }
  bool IsCurrentVideoTelemetry(const cspmediaworker::VideoTelemetry& record) override {
    std::lock_guard lock(mu_);
    // Without the test for 0, a record whose Generation is 0 would match while no video runs.
    return generation_ != 0 && record.Generation == generation_;
  }
  std::shared_ptr<worker::Queue<cspmediaworker::ReceiverLifecycle>> Lifecycle() override {
    return lifecycle;
  }
  std::shared_ptr<worker::Queue<cspmediaworker::VideoTelemetry>> VideoTelemetry() override {
    return telemetry;
  }

 private:
  std::mutex mu_;
  std::deque<base::Error> start_failures_;
  std::map<std::string, std::string> states_;
  base::Result<std::string> node_ = std::string("node-1.eu");
  // A default Status is success, so control and render calls succeed until a test sets an error.
  base::Status control_;
  base::Status render_;
  std::vector<cspmediaworker::VideoTelemetry> snapshot_;
  std::vector<std::pair<cspapplication::MediaSignalRequest, int64_t>> starts_;
  std::vector<std::string> calls_;
  uint64_t generation_ = 0;
  // Last number given out; unlike generation_, Stop does not reset it.
  uint64_t generations_ = 0;
};

// The control window: "show NAME", "state NAME", "telemetry VALUE" and "close", in order, with
// the settings of the last show.
class FakeMediaWindow final : public mediaWindow {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Default, empty settings until the first Show; ClearCalls does not reset them.
  mediaSettings Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  void Close() override { record("close"); }
  base::Status Show(const base::Context&, const mediaSettings& settings,
                    std::string_view name) override {
    // One lock covers both the call and its settings. record() cannot be used here, as it would
    // lock the same non-recursive mutex again.
    std::lock_guard lock(mu_);
    calls_.push_back("show " + std::string(name));
    shown_ = settings;
    return base::Ok();
  }
  base::Status UpdateState(const base::Context&, const mediaSettings&,
                           std::string_view name) override {
    // The settings passed along are dropped, so Shown() keeps those of the last Show.
    record("state " + std::string(name));
    return base::Ok();
  }
  base::Status UpdateTelemetry(const base::Context&, std::string_view value) override {
    record("telemetry " + std::string(value));
    return base::Ok();
  }

 private:
  // Takes the lock itself; call it without holding mu_.
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  mediaSettings shown_;
};

// The explorer window: "show" and "close", in order.
class FakeFileMediaWindow final : public fileMediaWindow {
 public:
  // Returns a copy, which a test can walk through while Show and Close go on adding entries.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("close");
  }
  base::Status Show(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("show");
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_FAKE_SESSION_MEDIA_H_
