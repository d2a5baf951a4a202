/*
 * Draws icons from ImGui lines, circles and triangles placed on a 16-unit grid, so that one
 * description serves every size. drawIcon takes the layout cursor's position, has drawIconAt paint
 * there and then reserves the square. drawIconAt itself only adds to a draw list and leaves the
 * layout alone, so a caller can paint an icon over an item it has already placed.
 */
#include "tw_file_explorer/explorer_icons.h"

namespace tw_file_explorer {

Icon iconFor(FileIcon icon) {
  switch (icon) {
    case FileIcon::folder:
      return Icon::folder;
    case FileIcon::image:
      return Icon::image;
    case FileIcon::pdf:
      return Icon::pdf;
    case FileIcon::text:
      return Icon::text;
    case FileIcon::file:
      return Icon::file;
  }
  // Reached only by a value outside the enumerators. With no default label above, the compiler can
  // still warn about an enumerator that has no case.
  return Icon::file;
}

void drawIconAt(ImDrawList* d, Icon icon, ImVec2 p, float s, ImU32 c) {
  const float t = s / 16.0f;  // one unit of a 16-unit grid
  // Maps grid units to screen pixels: with p = (100, 50) and s = 32, t is 2 and P(8, 8) is (116,
  // 66).
  auto P = [&](float x, float y) { return ImVec2(p.x + x * t, p.y + y * t); };
  // Strokes scale with the icon: 1.4 pixels at size 16, about 1.9 at size 22.
  const float w = 1.4f * t;
  switch (icon) {
    case Icon::folder:
      // The tab reaches one unit into the body, so its rounded lower corners leave no gap.
      d->AddRectFilled(P(1, 3), P(7, 6), c, 1.5f * t);
      d->AddRectFilled(P(1, 5), P(15, 14), c, 1.5f * t);
      break;
    case Icon::image:
    case Icon::pdf:
    case Icon::text:
    case Icon::file:
      // The four file kinds share this page outline; the plain file gets no mark inside it.
      d->AddRect(P(3, 1), P(13, 15), c, 1.5f * t, 0, w);
      if (icon == Icon::text) {
        for (float y : {5.0f, 8.0f, 11.0f}) d->AddLine(P(5, y), P(11, y), c, w);
      } else if (icon == Icon::image) {
        d->AddTriangleFilled(P(4, 13), P(8, 7), P(12, 13), c);
      } else if (icon == Icon::pdf) {
        d->AddRectFilled(P(5, 9), P(11, 12), c);
      }
      break;
    case Icon::link:
      d->AddCircle(P(5.5f, 8), 3.2f * t, c, 12, w);
      d->AddCircle(P(10.5f, 8), 3.2f * t, c, 12, w);
      break;
    case Icon::drive:
      d->AddRect(P(1, 5), P(15, 11), c, 1.5f * t, 0, w);
      d->AddCircleFilled(P(12, 8), 1.1f * t, c);
      break;
    case Icon::computer:
      d->AddRect(P(1, 2), P(15, 11), c, 1.0f * t, 0, w);
      d->AddLine(P(8, 11), P(8, 14), c, w);
      d->AddLine(P(4, 14), P(12, 14), c, w);
      break;
    case Icon::networkHub:
      d->AddCircleFilled(P(8, 8), 2.2f * t, c);
      // Naming std::pair in the first element gives the list its type; the other braces convert to
      // it.
      for (auto [x, y] : {std::pair{2.5f, 2.5f}, {13.5f, 2.5f}, {2.5f, 13.5f}, {13.5f, 13.5f}}) {
        d->AddLine(P(8, 8), P(x, y), c, w);
        d->AddCircleFilled(P(x, y), 1.6f * t, c);
      }
      break;
    case Icon::location:
      d->AddCircle(P(8, 6), 4.0f * t, c, 16, w);
      d->AddTriangleFilled(P(4.5f, 8), P(11.5f, 8), P(8, 15), c);
      break;
    case Icon::search:
      d->AddCircle(P(7, 7), 4.5f * t, c, 16, w);
      d->AddLine(P(10.5f, 10.5f), P(14.5f, 14.5f), c, 2 * w);
      break;
    case Icon::refresh:
      // Angles run clockwise because y points down. The arc goes from about 34° to 321° and leaves
      // its gap on the right, where the arrowhead sits at the end point near (12.3, 4.5).
      d->PathArcTo(P(8, 8), 5.5f * t, 0.6f, 5.6f, 16);
      d->PathStroke(c, 0, w);
      d->AddTriangleFilled(P(12, 3), P(15, 7), P(11, 7.5f), c);
      break;
    case Icon::up:
    case Icon::upload:
      d->AddTriangleFilled(P(8, 2), P(13, 8), P(3, 8), c);
      d->AddRectFilled(P(6.5f, 8), P(9.5f, 13), c);
      if (icon == Icon::upload) d->AddLine(P(2, 15), P(14, 15), c, w);
      break;
    case Icon::download:
      d->AddTriangleFilled(P(3, 8), P(13, 8), P(8, 13), c);
      d->AddRectFilled(P(6.5f, 2), P(9.5f, 8), c);
      d->AddLine(P(2, 15), P(14, 15), c, w);
      break;
    case Icon::lock:
      d->AddRectFilled(P(3, 7), P(13, 15), c, 1.5f * t);
      // From π to 2π is the upper half on screen, so the shackle rises from the body's top edge at
      // y = 7 to 3.5.
      d->PathArcTo(P(8, 7), 3.5f * t, 3.14159f, 6.28318f, 12);
      d->PathStroke(c, 0, w);
      break;
    case Icon::pencil:
      d->AddLine(P(3, 13), P(13, 3), c, 3 * t);
      d->AddTriangleFilled(P(1.5f, 14.5f), P(2.5f, 11.5f), P(4.5f, 13.5f), c);
      break;
    case Icon::eject:
      d->AddTriangleFilled(P(8, 3), P(14, 10), P(2, 10), c);
      d->AddRectFilled(P(2, 12), P(14, 14), c);
      break;
    case Icon::share:
      d->AddRectFilled(P(1, 5), P(15, 14), c, 1.5f * t);
      // A fixed colour, because a dot in c would vanish on the body just filled with c.
      d->AddCircleFilled(P(8, 9.5f), 2.0f * t, IM_COL32(255, 255, 255, 200));
      break;
    case Icon::key:
      d->AddCircle(P(5, 8), 3.2f * t, c, 12, w);
      d->AddLine(P(8, 8), P(15, 8), c, w);
      d->AddLine(P(13, 8), P(13, 11), c, w);
      break;
    case Icon::close:
      d->AddLine(P(3, 3), P(13, 13), c, w * 1.3f);
      d->AddLine(P(13, 3), P(3, 13), c, w * 1.3f);
      break;
    case Icon::transfer:
      d->AddLine(P(2, 5), P(14, 5), c, w);
      d->AddTriangleFilled(P(14, 2), P(14, 8), P(16, 5), c);
      d->AddLine(P(2, 11), P(14, 11), c, w);
      d->AddTriangleFilled(P(2, 8), P(2, 14), P(0, 11), c);
      break;
    case Icon::arrowRight:
      d->AddRectFilled(P(1, 6), P(9, 10), c);
      d->AddTriangleFilled(P(9, 2), P(15, 8), P(9, 14), c);
      break;
    case Icon::arrowLeft:
      d->AddRectFilled(P(7, 6), P(15, 10), c);
      d->AddTriangleFilled(P(7, 2), P(7, 14), P(1, 8), c);
      break;
    case Icon::info:
      d->AddCircle(P(8, 8), 6.5f * t, c, 16, w);
      d->AddRectFilled(P(7.2f, 7), P(8.8f, 12), c);
      d->AddCircleFilled(P(8, 4.8f), 1.0f * t, c);
      break;
    case Icon::warning:
      d->AddTriangle(P(8, 1.5f), P(15, 14.5f), P(1, 14.5f), c, w);
      d->AddRectFilled(P(7.2f, 6), P(8.8f, 10.5f), c);
      d->AddCircleFilled(P(8, 12.5f), 1.0f * t, c);
      break;
    case Icon::trash:
      d->AddRect(P(4, 5), P(12, 15), c, 1.0f * t, 0, w);
      d->AddLine(P(2, 4), P(14, 4), c, w);
      d->AddLine(P(6, 2), P(10, 2), c, w);
      break;
    case Icon::openInNew:
      d->AddRect(P(2, 4), P(12, 14), c, 1.0f * t, 0, w);
      d->AddLine(P(7, 9), P(14, 2), c, w);
      d->AddTriangleFilled(P(9, 2), P(14, 2), P(14, 7), c);
      break;
  }
}

void drawIcon(Icon icon, float size, ImU32 color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  drawIconAt(ImGui::GetWindowDrawList(), icon, at, size, color);
  // Drawing does not move the cursor; this reserves the square so that SameLine and the following
  // items see an item of that size.
  ImGui::Dummy(ImVec2(size, size));
}

}  // namespace tw_file_explorer
