#include "TWStreamNative/NativeView/mac_cursor_presentation.h"

#include <png.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NativeView {

namespace {

// Whole numbers that arithmetic left a hair above themselves still count as whole, so that an
// exact size is not rounded up by a device pixel.
double CeilWhole(double v) { return std::ceil(v - 1e-9); }

struct ReadState {
  base::ByteSpan data;
  size_t at = 0;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (state->data.size() - state->at < length) png_error(png, "truncated");
  std::memcpy(out, state->data.data() + state->at, length);
  state->at += length;
}

void WriteBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<base::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

}  // namespace

std::optional<CursorBitmap> DecodeCursorPng(base::ByteSpan data) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  ReadState state{data};
  CursorBitmap bitmap;
  std::vector<png_bytep> rows;
  // libpng reports errors by jumping back here; nothing with a destructor is made below.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  // The image comes from the stream: its declared size is refused before any pixel memory.
  png_set_user_limits(png, kMaxCursorPngSide, kMaxCursorPngSide);
  png_set_chunk_malloc_max(png, 1 << 20);
  png_set_read_fn(png, &state, ReadBytes);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  bitmap.width = static_cast<int>(png_get_image_width(png, info));
  bitmap.height = static_cast<int>(png_get_image_height(png, info));
  if (png_get_rowbytes(png, info) != static_cast<size_t>(bitmap.width) * 4) {
    png_error(png, "unexpected row layout");
  }
  bitmap.rgba.resize(static_cast<size_t>(bitmap.width) * bitmap.height * 4);
  rows.resize(static_cast<size_t>(bitmap.height));
  for (int y = 0; y < bitmap.height; ++y) {
    rows[static_cast<size_t>(y)] = bitmap.rgba.data() + static_cast<size_t>(y) * bitmap.width * 4;
  }
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return bitmap;
}

std::optional<base::Bytes> EncodeCursorPng(const CursorBitmap& bitmap) {
  if (bitmap.width < 1 || bitmap.height < 1 ||
      bitmap.rgba.size() != static_cast<size_t>(bitmap.width) * bitmap.height * 4) {
    return std::nullopt;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  base::Bytes out;
  std::vector<png_const_bytep> rows(static_cast<size_t>(bitmap.height));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, WriteBytes, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(bitmap.width),
               static_cast<png_uint_32>(bitmap.height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < bitmap.height; ++y) {
    rows[static_cast<size_t>(y)] = bitmap.rgba.data() + static_cast<size_t>(y) * bitmap.width * 4;
  }
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

const CursorImage& IBeamCursorImage() {
  // 9 × 18: a clear row above and below, serifs on the first and last ink rows.
  static const CursorImage image = [] {
    CursorImage i;
    i.size = {9, 18};
    i.bitmap.width = 9;
    i.bitmap.height = 18;
    i.bitmap.rgba.assign(9 * 18 * 4, 0);
    auto ink = [&](int x, int y) {
      uint8_t* p = &i.bitmap.rgba[static_cast<size_t>(y * 9 + x) * 4];
      p[3] = 0xFF;  // black
    };
    for (int y = 1; y <= 16; ++y) ink(4, y);
    for (int x : {2, 3, 5, 6}) {
      ink(x, 1);
      ink(x, 16);
    }
    return i;
  }();
  return image;
}

nativeplatform::Point IBeamHotSpot() { return {4, 9}; }

std::optional<RemoteCursor> MacCursorPresentation::cursor(int64_t imageWidth,
                                                          const nativeplatform::Rect& imageRect,
                                                          double backingScale) const {
  if (png.empty()) return std::nullopt;
  std::optional<CursorBitmap> decoded = DecodeCursorPng(png);
  if (!decoded) return std::nullopt;
  if (imageWidth < 1 || imageRect.empty()) return std::nullopt;
  double scale = sourceScale * (imageRect.width / static_cast<double>(imageWidth));
  if (!pixelExact) scale *= 0.85;

  const CursorBitmap* source = &*decoded;
  double w = 0, h = 0, hx = 0, hy = 0;
  if (kind == "ibeam" && inkHeight >= 1) {
    const CursorImage& beam = IBeamCursorImage();
    const CursorBitmap& bits = beam.bitmap;
    if (bits.height < 1) return std::nullopt;
    int top = bits.height, bottom = 0;
    for (int y = 0; y < bits.height; ++y) {
      for (int x = 0; x < bits.width; ++x) {
        uint8_t alpha = bits.rgba[static_cast<size_t>(y * bits.width + x) * 4 + 3];
        if (alpha / 255.0 > 0.05) {
          top = std::min(top, y);
          bottom = std::max(bottom, y + 1);
        }
      }
    }
    double inkPoints = beam.size.height * (bottom - top) / bits.height;
    if (inkPoints <= 0) return std::nullopt;
    double f = scale * static_cast<double>(inkHeight) / inkPoints;
    source = &bits;
    w = f * beam.size.width;
    h = f * beam.size.height;
    hx = f * IBeamHotSpot().x;
    hy = f * IBeamHotSpot().y;
  } else {
    w = scale * decoded->width;
    h = scale * decoded->height;
    hx = scale * static_cast<double>(hotX);
    hy = scale * static_cast<double>(hotY);
  }
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  double b = std::max(backingScale, 1.0);
  double W = std::max(CeilWhole(b * w), 1.0) / b;
  double H = std::max(CeilWhole(b * h), 1.0) / b;
  if (W > 256 || H > 256) return std::nullopt;
  std::optional<CursorImage> raster = rasterize(*source, {W, H}, b);
  if (!raster) return std::nullopt;
  return RemoteCursor{std::move(*raster), {hx * W / w, hy * H / h}};
}

std::optional<CursorImage> MacCursorPresentation::rasterize(const CursorBitmap& image,
                                                            nativeplatform::Size at,
                                                            double backing) {
  if (image.width < 1 || image.height < 1 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  double pwd = std::max(CeilWhole(at.width * backing), 1.0);
  double phd = std::max(CeilWhole(at.height * backing), 1.0);
  if (!(pwd <= 4096) || !(phd <= 4096)) return std::nullopt;
  CursorImage out;
  out.size = at;
  out.bitmap.width = static_cast<int>(pwd);
  out.bitmap.height = static_cast<int>(phd);
  out.bitmap.rgba.resize(static_cast<size_t>(out.bitmap.width) * out.bitmap.height * 4);
  if (!stbir_resize_uint8_generic(image.rgba.data(), image.width, image.height, 0,
                                  out.bitmap.rgba.data(), out.bitmap.width, out.bitmap.height, 0,
                                  4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT,
                                  STBIR_COLORSPACE_LINEAR, nullptr)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace NativeView
