#ifndef TW_FILE_EXPLORER_EXPLORER_ICONS_H_
#define TW_FILE_EXPLORER_EXPLORER_ICONS_H_

#include <imgui.h>

#include "tw_file_explorer/pane_model.h"

namespace tw_file_explorer {

// The views' icons, drawn from simple shapes; their look carries no meaning.
enum class Icon {
  folder,
  image,
  pdf,
  text,
  file,
  link,
  drive,
  computer,
  networkHub,
  location,
  search,
  refresh,
  up,
  upload,
  download,
  lock,
  pencil,
  eject,
  share,
  key,
  close,
  transfer,
  arrowRight,
  arrowLeft,
  info,
  warning,
  trash,
  openInNew
};

Icon iconFor(FileIcon icon);

// Draws the icon in a square of `size` at the cursor and moves on as an item would.
void drawIcon(Icon icon, float size, ImU32 color);
// Draws it into a given square.
void drawIconAt(ImDrawList* list, Icon icon, ImVec2 min, float size, ImU32 color);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_ICONS_H_
