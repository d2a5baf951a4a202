/*
 * Turns screenshots into picture files and reads text from such files with the tesseract program.
 * WritePng crops and enlarges into one packed RGB buffer before encoding it; Ocr and OcrWords both
 * run the same command and differ in the output format they ask for.
 */
#include "testing/nativestream/screen_png.h"

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace nativestream {

bool WritePng(const Screenshot& shot, const std::string& path, int scale,
              std::optional<Crop> crop) {
  // Without a crop the whole screenshot is taken.
  const Crop c = crop.value_or(Crop{0, 0, shot.width, shot.height});
  const int w = c.w * scale, h = c.h * scale;
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Integer division repeats each source pixel: with c.x = 10 and scale 3, columns 0 to 2 read
      // x = 10 and columns 3 to 5 read x = 11. Clamping makes a crop that reaches past the picture
      // repeat its edge pixels.
      const auto px = shot.At(std::clamp(c.x + x / scale, 0, shot.width - 1),
                              std::clamp(c.y + y / scale, 0, shot.height - 1));
      unsigned char* out = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      out[0] = static_cast<unsigned char>(px.r);
      out[1] = static_cast<unsigned char>(px.g);
      out[2] = static_cast<unsigned char>(px.b);
    }
  }
  if (path.ends_with(".ppm")) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    // The stream's state covers a failed open as well as a failed write.
    return static_cast<bool>(out);
  }
  // Unfiltered rows: the encoder's filter search is slow under the sanitizers.
  stbi_write_force_png_filter = 0;
  stbi_write_png_compression_level = 1;
  return stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3) != 0;
}

namespace {

// Tesseract's German model on the picture, sparse text; `format` names an output configuration.
std::string Tesseract(const std::string& png, const std::string& format) {
  // Stays empty when the command cannot be run or prints nothing, so callers see no text rather
  // than an error.
  std::string out;
  const std::string command = "OMP_THREAD_LIMIT=1 tesseract '" + png + "' stdout -l deu --psm 11 " +
                              format + " 2>/dev/null";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

}  // namespace

std::string Ocr(const std::string& png) { return Tesseract(png, ""); }

std::vector<OcrWord> OcrWords(const std::string& png) {
  // Columns: level page block paragraph line word left top width height confidence text; only
  // word rows (level 5) carry text.
  std::vector<OcrWord> words;
  std::istringstream rows(Tesseract(png, "tsv"));
  std::string row;
  while (std::getline(rows, row)) {
    std::vector<std::string> cells;
    std::istringstream split(row);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    // The heading row fails the level test. Splitting yields no cell after a final tab, so a row
    // with empty text may have just 11 cells; the size must be checked before cells[11] is read.
    if (cells.size() < 12 || cells[0] != "5" || cells[11].empty()) continue;
    OcrWord word{.text = cells[11]};
    try {
      word.x = std::stoi(cells[6]);
      word.y = std::stoi(cells[7]);
      word.w = std::stoi(cells[8]);
      word.h = std::stoi(cells[9]);
    } catch (const std::exception&) {
      // A box that is not numeric drops its word and leaves the others.
      continue;
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace nativestream
