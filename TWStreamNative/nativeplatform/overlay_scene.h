#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_OVERLAY_SCENE_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_OVERLAY_SCENE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TWStreamNative/nativeplatform/geometry.h"

namespace nativeplatform {

// What the window draws above the video: the drawn remote cursor, and over it the full-screen
// toolbar's panel and buttons. Frames are in window points with the origin at the content's top
// left, y down.
struct OverlayScene {
  // The cursor image cut off at `clip`. `rgba` (straight alpha, rows from the top) belongs to
  // the scene's maker and lives while the scene is drawn; one generation, one image.
  struct Cursor {
    Rect clip;
    Rect frame;
    uint64_t generation = 0;
    int width = 0;
    int height = 0;
    const std::vector<uint8_t>* rgba = nullptr;
  };
  std::optional<Cursor> cursor;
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
