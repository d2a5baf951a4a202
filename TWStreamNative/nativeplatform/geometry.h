#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_GEOMETRY_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_GEOMETRY_H_

#include <algorithm>

namespace nativeplatform {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

// The largest rectangle of the image's aspect ratio inside the bounds, centred: how the display
// layer shows a picture, with bars on two sides. An image without size gives an empty rectangle.
inline Rect AspectFitRect(double imageWidth, double imageHeight, const Rect& bounds) {
  if (imageWidth <= 0 || imageHeight <= 0 || bounds.empty()) return Rect{};
  double scale = std::min(bounds.width / imageWidth, bounds.height / imageHeight);
  double w = imageWidth * scale, h = imageHeight * scale;
  return Rect{bounds.x + (bounds.width - w) / 2, bounds.y + (bounds.height - h) / 2, w, h};
}

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_GEOMETRY_H_
