#include "TWStreamNative/NativeView/cursor_position.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "TWStreamNative/NativeView/output_lines.h"
#include "TWStreamNative/NativeView/video_surface.h"
#include "base/fd_wait.h"
#include "base/jsonrecord/record.h"

namespace NativeView {

namespace {

// One line of the position channel. Its sender writes every number as whatever kind of JSON
// number it holds, so an integer's fraction is cut towards zero; a value outside the integer's
// range, or a member of the wrong type, breaks the rule.
struct CursorPositionRecord {
  std::string type;
  uint64_t seq = 0;
  int64_t sent_ns = 0;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<bool> visible;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &CursorPositionRecord::type),
      jsonrecord::Member("seq", &CursorPositionRecord::seq),
      jsonrecord::Member("sentNs", &CursorPositionRecord::sent_ns),
      jsonrecord::Member("x", &CursorPositionRecord::x),
      jsonrecord::Member("y", &CursorPositionRecord::y),
      jsonrecord::Member("visible", &CursorPositionRecord::visible),
  };
};

bool PictureFraction(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v >= 0 && *v <= 1;
}

}  // namespace

std::optional<RemoteCursorPosition> ParseCursorPositionLine(std::string_view line) {
  CursorPositionRecord record;
  if (!jsonrecord::Read(line, record, jsonrecord::Policy::kAnyNumber)) return std::nullopt;
  if (record.type != "cursor-position" || record.seq == 0 || record.sent_ns < 1 ||
      !PictureFraction(record.x) || !PictureFraction(record.y) || !record.visible) {
    return std::nullopt;
  }
  return RemoteCursorPosition{.seq = record.seq,
                              .sentNs = record.sent_ns,
                              .x = *record.x,
                              .y = *record.y,
                              .visible = *record.visible};
}

std::vector<std::string> CursorPositionLineBuffer::append(std::string_view bytes) {
  std::vector<std::string> lines;
  pending_.append(bytes);
  if (pending_.size() > kLimit) {
    // Complete lines of this read go too: what follows a cut line cannot be trusted to be a
    // line start, and the bound must hold whatever the sender does.
    pending_.clear();
    return lines;
  }
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.emplace_back(pending_, start, end - start);
  }
  pending_.erase(0, start);
  return lines;
}

void readCursorPositions(int fd, const std::function<void(const RemoteCursorPosition&)>& offer,
                         const base::Context& ctx) {
  CursorPositionLineBuffer buffer;
  char chunk[CursorPositionLineBuffer::kReadSize];
  for (;;) {
    if (ctx.CanEnd() && !base::WaitReadable(ctx, fd)) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (const std::string& line : buffer.append(std::string_view(chunk, size_t(n)))) {
      if (std::optional<RemoteCursorPosition> p = ParseCursorPositionLine(line)) offer(*p);
    }
  }
  ::close(fd);
}

void CursorPositionPresenter::offer(const RemoteCursorPosition& position) {
  std::unique_lock guard(lock_);
  pending_ = position;
  if (scheduled_) return;
  scheduled_ = true;
  guard.unlock();
  std::weak_ptr<CursorPositionPresenter> weak = weak_from_this();
  context_.mainQueue.Post([weak] {
    if (auto self = weak.lock()) self->present();
  });
}

void CursorPositionPresenter::present() {
  std::optional<RemoteCursorPosition> position;
  {
    std::lock_guard guard(lock_);
    position.swap(pending_);
    scheduled_ = false;
  }
  if (!position || surface_ == nullptr) return;
  VideoSurface& surface = *surface_;
  if (!surface.remotePosition || position->seq > surface.remotePosition->seq) {
    surface.remotePosition = *position;
    if (position->visible) {
      surface.remoteControlsPointer = true;
      surface.followRemotePointer();
    }
    surface.updateRemoteOverlay();
    surface.refreshHoverCursor();
  }
  double now = context_.clock.UptimeSeconds();
  if (lastReportUptime_ != 0 && now < lastReportUptime_ + 0.2) return;
  lastReportUptime_ = now;
  auto sinceEpoch = context_.clock.WallTime().time_since_epoch();
  int64_t appliedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
  context_.output.emitLine(CursorAppliedLine{
      .applied_ns = appliedNs, .sent_ns = position->sentNs, .seq = position->seq});
}

}  // namespace NativeView
