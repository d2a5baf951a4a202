#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_OVERLAY_SCENE_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_OVERLAY_SCENE_H_

#include <string>
#include <vector>

#include "TWStreamNative/nativeplatform/geometry.h"

namespace nativeplatform {

// What the window draws above the video: the full-screen toolbar's panel and buttons. Frames are
// in window points with the origin at the content's top left, y down.
struct OverlayScene {
  struct Item {
    enum class Kind { kPanel, kButton, kRevealButton };
    Kind kind = Kind::kPanel;
    Rect frame;
    std::string title;
  };
  std::vector<Item> items;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_OVERLAY_SCENE_H_
