#include "tw_file_explorer/owner_pipe.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "tw_file_explorer/utf8.h"

namespace tw_file_explorer {

bool isShowLine(std::string_view line) {
  if (!validUtf8(line)) return false;
  // Duplicate names must count as two members, which the parsed object would hide.
  int topMembers = 0;
  auto count = [&topMembers](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) ++topMembers;
    return true;
  };
  nlohmann::json parsed = nlohmann::json::parse(line, count, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object() || topMembers != 1) return false;
  auto it = parsed.find("type");
  return it != parsed.end() && it->is_string() && it->get_ref<const std::string&>() == "show";
}

ExplorerOwnerPipe::ExplorerOwnerPipe(std::function<void()> onEnd,
                                     std::function<void(std::string_view)> write,
                                     std::function<void(ShowDone)> onShow)
    : onEnd_(std::move(onEnd)), write_(std::move(write)), onShow_(std::move(onShow)) {}

ExplorerOwnerPipe::~ExplorerOwnerPipe() {
  *alive_ = false;
  if (subscription_) subscription_();
}

base::Status ExplorerOwnerPipe::start(OwnerInput& input) {
  if (started_ || ended_) return base::Fail(ErrOwnerPipeStarted);
  started_ = true;
  std::weak_ptr<bool> alive = alive_;
  subscription_ = input.subscribe(
      [this, alive](std::string_view chunk) {
        if (alive.lock() && *alive.lock()) receive(chunk);
      },
      [this, alive] {
        if (alive.lock() && *alive.lock()) _end();
      });
  return base::Ok();
}

void ExplorerOwnerPipe::ready() {
  if (readySent_ || ended_) return;
  readySent_ = true;
  write_("{\"type\":\"ready\"}\n");
}

void ExplorerOwnerPipe::close() {
  ended_ = true;
  buffer_.clear();
  if (subscription_) std::exchange(subscription_, nullptr)();
}

void ExplorerOwnerPipe::receive(std::string_view chunk) {
  for (char byte : chunk) {
    if (ended_) return;
    if (byte == '\n') {
      const bool show = isShowLine(buffer_);
      buffer_.clear();
      if (!show) {
        _end();
        return;
      }
      if (++pendingShows_ > kMaxPendingShows) {
        _end();
        return;
      }
      ++queuedShows_;
      runShows();
      continue;
    }
    buffer_.push_back(byte);
    if (buffer_.size() > kMaxOwnerLine) {
      _end();
      return;
    }
  }
}

void ExplorerOwnerPipe::runShows() {
  while (!showRunning_ && queuedShows_ > 0) {
    --queuedShows_;
    if (ended_) {
      --pendingShows_;
      continue;
    }
    showRunning_ = true;
    std::weak_ptr<bool> alive = alive_;
    // The runner may answer at once, inside this call, or later on the UI task.
    onShow_([this, alive](base::Status status) {
      auto held = alive.lock();
      if (!held || !*held) return;
      --pendingShows_;
      showRunning_ = false;
      if (!status) _end();
      runShows();
    });
  }
}

void ExplorerOwnerPipe::_end() {
  if (ended_) return;
  ended_ = true;
  buffer_.clear();
  if (subscription_) std::exchange(subscription_, nullptr)();
  onEnd_();
}

}  // namespace tw_file_explorer
