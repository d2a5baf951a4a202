#include "TWStreamNative/NativeView/cursor_position.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "TWStreamNative/NativeView/video_surface.h"
#include "base/fd_wait.h"

namespace NativeView {

namespace {

// The numbers of the channel come as JSON numbers of any kind; a fraction is cut towards zero
// and a value outside the integer's range breaks the rule.
std::optional<uint64_t> AsUnsigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> AsSigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> AsFraction(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
  return d;
}

}  // namespace

std::optional<RemoteCursorPosition> ParseCursorPositionLine(std::string_view line) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto member = [&doc](const char* name) -> const nlohmann::json* {
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
  };
  const nlohmann::json* type = member("type");
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "cursor-position") {
    return std::nullopt;
  }
  RemoteCursorPosition p;
  const nlohmann::json* v = member("seq");
  std::optional<uint64_t> seq = v ? AsUnsigned(*v) : std::nullopt;
  if (!seq || *seq == 0) return std::nullopt;
  p.seq = *seq;
  v = member("sentNs");
  std::optional<int64_t> sent = v ? AsSigned(*v) : std::nullopt;
  if (!sent || *sent < 1) return std::nullopt;
  p.sentNs = *sent;
  v = member("x");
  std::optional<double> x = v ? AsFraction(*v) : std::nullopt;
  if (!x) return std::nullopt;
  p.x = *x;
  v = member("y");
  std::optional<double> y = v ? AsFraction(*v) : std::nullopt;
  if (!y) return std::nullopt;
  p.y = *y;
  v = member("visible");
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  p.visible = v->get<bool>();
  return p;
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
  context_.output.emitLine(nlohmann::json{{"type", "cursor-applied"},
                                          {"seq", position->seq},
                                          {"sentNs", position->sentNs},
                                          {"appliedNs", appliedNs}});
}

}  // namespace NativeView
