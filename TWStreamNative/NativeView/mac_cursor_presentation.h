#ifndef TWSTREAMNATIVE_NATIVEVIEW_MAC_CURSOR_PRESENTATION_H_
#define TWSTREAMNATIVE_NATIVEVIEW_MAC_CURSOR_PRESENTATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TWStreamNative/nativeplatform/geometry.h"
#include "TWStreamNative/nativeplatform/surface_host.h"
#include "base/bytes.h"

namespace NativeView {

// Straight-alpha RGBA pixels, rows from the top.
struct CursorBitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const CursorBitmap&) const = default;
};

// An image of `size` points whose only representation is `bitmap`.
struct CursorImage {
  nativeplatform::Size size;
  CursorBitmap bitmap;
};

// A built cursor: its image and its hot spot in the image's points from the top left.
struct RemoteCursor {
  CursorImage image;
  nativeplatform::Point hot;
};

// Cursor images larger than this are refused before they are decoded.
inline constexpr int kMaxCursorPngSide = 1024;

// Decodes a PNG; nothing for anything else, or for one that declares more than
// kMaxCursorPngSide pixels on a side.
std::optional<CursorBitmap> DecodeCursorPng(base::ByteSpan png);
// Encodes as an 8-bit RGBA PNG; nothing when it cannot.
std::optional<base::Bytes> EncodeCursorPng(const CursorBitmap& bitmap);

// The viewer's own I-beam, standing in for the system's: its image, of one point per pixel,
// and its hot spot.
const CursorImage& IBeamCursorImage();
nativeplatform::Point IBeamHotSpot();

// The last remote cursor shape the stream sent, from which the local cursor is built.
struct MacCursorPresentation {
  base::Bytes png;  // empty: no shape image yet
  int64_t hotX = 0;
  int64_t hotY = 0;
  std::string kind;
  int64_t inkHeight = 0;
  double sourceScale = 1.0;
  bool pixelExact = false;

  bool operator==(const MacCursorPresentation&) const = default;

  // The cursor for a remote picture `imageWidth` pixels wide shown in `imageRect`, at the
  // window's backing scale; nothing when the shape cannot be made into one.
  std::optional<RemoteCursor> cursor(int64_t imageWidth, const nativeplatform::Rect& imageRect,
                                     double backingScale) const;
  // The image scaled to `at` points at `backing` device pixels per point.
  static std::optional<CursorImage> rasterize(const CursorBitmap& image, nativeplatform::Size at,
                                              double backing);
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_MAC_CURSOR_PRESENTATION_H_
