/*
 * Cuts a stream of input chunks into newline-ended lines and asks for one window raise per valid
 * line, one raise at a time. receive() gathers bytes in buffer_ and counts a good line in
 * pendingShows_ and queuedShows_; runShows() hands the next raise to the runner once the previous
 * one is answered. A bad or overlong line, one open raise too many, a failed raise and the end of
 * the input all lead to _end(), which acts only once.
 */
#include "tw_file_explorer/owner_pipe.h"

#include <memory>

#include "base/jsonrecord/record.h"
#include "tw_file_explorer/utf8.h"

namespace tw_file_explorer {
namespace {

// One line of the owner pipe, either way: "show" from the owner, "ready" to it.
struct OwnerMessage {
  std::string type;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("type", &OwnerMessage::type)};
};

}  // namespace

bool isShowLine(std::string_view line) {
  if (!validUtf8(line)) return false;
  // Read strictly: a second member, a repeated "type" or a name in another case is no show line.
  OwnerMessage message;
  return jsonrecord::ReadStrict(line, message) && message.type == "show";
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
  // The callbacks hold only a weak reference, so a chunk or an end delivered after destruction
  // finds the flag gone and does not touch this.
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
  write_(jsonrecord::Write(OwnerMessage{"ready"}) + "\n");
}

void ExplorerOwnerPipe::close() {
  ended_ = true;
  buffer_.clear();
  // subscription_ is emptied before the cancel runs, so neither the destructor nor a second
  // close() cancels again.
  if (subscription_) std::exchange(subscription_, nullptr)();
}

void ExplorerOwnerPipe::receive(std::string_view chunk) {
  for (char byte : chunk) {
    // A raise may fail inside runShows() and end the pipe in the middle of a chunk; the bytes left
    // are then dropped.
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
    // After the end, waiting raises are only taken off the counts; the runner is not asked.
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
