#ifndef TWSTREAMNATIVE_NATIVEVIEW_CURSOR_POSITION_H_
#define TWSTREAMNATIVE_NATIVEVIEW_CURSOR_POSITION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TWStreamNative/NativeView/viewer_context.h"
#include "base/context.h"

namespace NativeView {

class VideoSurface;

// One position of the remote pointer, as fractions of the remote picture (origin top left).
struct RemoteCursorPosition {
  uint64_t seq = 0;
  int64_t sentNs = 0;
  double x = 0;
  double y = 0;
  bool visible = false;
  bool operator==(const RemoteCursorPosition&) const = default;
};

// One line of the position side channel; nothing for a line that breaks any rule.
std::optional<RemoteCursorPosition> ParseCursorPositionLine(std::string_view line);

// The channel's framing: complete lines out of arbitrarily split reads, with the pending bytes
// bounded so that a sender that never ends a line cannot make the viewer grow.
class CursorPositionLineBuffer {
 public:
  static constexpr size_t kReadSize = 4096;
  static constexpr size_t kLimit = 8192;

  // The complete lines that the bytes finish, without their line feeds.
  std::vector<std::string> append(std::string_view bytes);

 private:
  std::string pending_;
};

// Reads the side channel to its end, its first read error or the end of `ctx`, handing every
// valid position to `offer`, and closes the descriptor. Blocks; runs on a thread of its own.
void readCursorPositions(int fd, const std::function<void(const RemoteCursorPosition&)>& offer,
                         const base::Context& ctx = base::Context());

// Hands positions from the reader to the main queue: a burst collapses into one presentation of
// the newest position, and at most one presentation is ever queued.
class CursorPositionPresenter : public std::enable_shared_from_this<CursorPositionPresenter> {
 public:
  CursorPositionPresenter(const ViewerContext& context, VideoSurface* surface)
      : context_(context), surface_(surface) {}

  // Any thread.
  void offer(const RemoteCursorPosition& position);
  // Main queue; only the work item that offer queues calls it.
  void present();
  // Main queue: the surface is gone; presentations apply and report nothing from now on.
  void detachSurface() { surface_ = nullptr; }

 private:
  const ViewerContext& context_;
  VideoSurface* surface_;

  std::mutex lock_;
  std::optional<RemoteCursorPosition> pending_;
  bool scheduled_ = false;

  double lastReportUptime_ = 0;  // main queue
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_CURSOR_POSITION_H_
