#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_SURFACE_HOST_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_SURFACE_HOST_H_

#include <unistd.h>

#include <string>

#include "TWStreamNative/nativeplatform/surface_host.h"

namespace nativeplatform {

// A window that tests steer by hand: focused, visible and alone on screen unless told otherwise.
// The pointer is kept in surface coordinates; the global display space puts the surface's top
// left at `origin`.
class FakeSurfaceHost : public SurfaceHost {
 public:
  bool WindowVisible() override { return visible; }
  bool WindowIsKey() override { return key; }
  bool ApplicationActive() override { return active; }
  std::optional<int64_t> FrontmostProcessId() override { return frontmostPid; }
  Size Bounds() override { return bounds; }
  std::optional<Point> PointerInSurface() override { return pointer; }
  std::optional<Point> PixelPosition() override {
    if (!pointer || !pixelReadable) return std::nullopt;
    return Point{origin.x + pointer->x, origin.y + bounds.height - pointer->y};
  }
  bool MoveWithoutEvent(Point pixel) override {
    if (!movable) return false;
    moves.push_back(pixel);
    pointer = Point{pixel.x - origin.x, origin.y + bounds.height - pixel.y};
    return true;
  }
  std::optional<std::vector<StackedWindow>> WindowStack() override {
    if (!stackReadable) return std::nullopt;
    std::vector<StackedWindow> list = above;
    list.push_back({kNumber, 0, Rect{origin.x, origin.y, bounds.width, bounds.height}});
    return list;
  }
  uint64_t WindowNumber() override { return kNumber; }
  double SafeTopInset() override { return safeTop; }
  double BackingScale() override { return backing; }
  void SetArrowCursor() override {
    ++arrowCursors;
    cursor = "arrow";
  }
  void SetImageCursor(uint64_t generation, int width, int height, std::span<const uint8_t>,
                      int hotX, int hotY) override {
    cursor = "image";
    imageCursor = {generation, width, height, hotX, hotY};
  }
  void HideCursor() override { ++hides; }
  void UnhideCursor() override { ++unhides; }
  // Hidden once more often than shown again.
  bool cursorHidden() const { return hides > unhides; }
  void SetNeedsDisplay() override { ++redraws; }
  bool GrabKeyboard() override {
    grabbed = grabAllowed;
    return grabAllowed;
  }
  void UngrabKeyboard() override { grabbed = false; }

  static constexpr uint64_t kNumber = 77;
  bool visible = true;
  bool key = true;
  bool active = true;
  std::optional<int64_t> frontmostPid = ::getpid();
  Size bounds{960, 600};
  Point origin{160, 100};
  std::optional<Point> pointer;
  bool pixelReadable = true;
  bool movable = true;
  // Where MoveWithoutEvent put the pointer, in order.
  std::vector<Point> moves;
  bool stackReadable = true;
  // Windows in front of the surface's own.
  std::vector<StackedWindow> above;
  double safeTop = 0;
  double backing = 1;
  bool grabAllowed = true;
  bool grabbed = false;
  int arrowCursors = 0;
  // The cursor last set: "arrow", "image" or none yet.
  std::string cursor;
  struct ImageCursor {
    uint64_t generation;
    int width, height, hotX, hotY;
    bool operator==(const ImageCursor&) const = default;
  };
  std::optional<ImageCursor> imageCursor;
  int hides = 0;
  int unhides = 0;
  int redraws = 0;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_SURFACE_HOST_H_
