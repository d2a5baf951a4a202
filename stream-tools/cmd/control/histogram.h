#ifndef STREAM_TOOLS_CMD_CONTROL_HISTOGRAM_H_
#define STREAM_TOOLS_CMD_CONTROL_HISTOGRAM_H_

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "stream-tools/cmd/control/message.h"

namespace control {

inline constexpr size_t kBins = 20;

// Counts of samples per bin of `width` ms; the last bin takes everything from 19 widths up.
// Negative, infinite and not-a-number samples are skipped; a width of 0 or less counts nothing.
std::vector<uint64_t> binsForSamples(std::span<const double> samples, double width);

// An RGBA raster, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  // The pixel at (x, y) as 0xRRGGBBAA.
  uint32_t At(int x, int y) const;
};

Image renderHistogram(int width, int height, std::span<const uint64_t> bins);

// The bins one chart shows. The main thread writes them and drawing reads them; a draw copies
// them under the read lock and renders without it.
class histogramState {
 public:
  void set(std::span<const uint64_t> bins);
  std::vector<uint64_t> bins() const;
  Image render(int width, int height) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<uint64_t> bins_;
};

// Axis texts under the charts: capture and latency by width, decode by its option text.
std::string MillisecondAxis(double width);
std::string DecodeAxis(const std::string& option, double width);

std::string networkProbeLabel(const message& record);
std::string formatVideoRate(double mbps);

// The lab status line composed from a receiver run's progress.
class labDisplayReadiness {
 public:
  // Reports whether the record changed any member.
  bool observe(const message& record);
  std::string text() const;

 private:
  bool negotiated_ = false;
  bool imageData_ = false;
  bool native_ = false;
  std::string route_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_HISTOGRAM_H_
