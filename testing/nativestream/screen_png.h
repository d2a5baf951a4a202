#ifndef TESTING_NATIVESTREAM_SCREEN_PNG_H_
#define TESTING_NATIVESTREAM_SCREEN_PNG_H_

#include <optional>
#include <string>
#include <vector>

#include "testing/nativestream/xvfb_server.h"

namespace nativestream {

struct Crop {
  int x = 0, y = 0, w = 0, h = 0;
};

// Writes an RGB screenshot as PNG (as PPM for a path ending ".ppm"), scaled by `scale` (nearest
// neighbour, which OCR reads better than a window's small type).
bool WritePng(const Screenshot& shot, const std::string& path, int scale = 1,
              std::optional<Crop> crop = std::nullopt);

// What tesseract reads in the picture at `png` with its German model.
std::string Ocr(const std::string& png);

// A word tesseract found, with its box in the picture's pixels.
struct OcrWord {
  std::string text;
  int x = 0, y = 0, w = 0, h = 0;
};
// The words tesseract reads in the picture at `png`, from its TSV output, in reading order.
std::vector<OcrWord> OcrWords(const std::string& png);

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_SCREEN_PNG_H_
