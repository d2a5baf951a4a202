#include "stream-tools/cmd/control/histogram.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "stream-tools/cmd/control/format.h"

namespace control {
namespace {

constexpr uint32_t kBackground = 0x182130FF;
constexpr uint32_t kBaseLine = 0x64738BFF;
constexpr uint32_t kBar = 0x4EC6D8FF;
constexpr uint32_t kOverflowBar = 0xF3AE5BFF;

void Fill(Image& image, int x0, int y0, int x1, int y1, uint32_t color) {
  for (int y = std::max(y0, 0); y <= std::min(y1, image.height - 1); ++y) {
    for (int x = std::max(x0, 0); x <= std::min(x1, image.width - 1); ++x) {
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
      p[0] = color >> 24;
      p[1] = (color >> 16) & 0xFF;
      p[2] = (color >> 8) & 0xFF;
      p[3] = color & 0xFF;
    }
  }
}

}  // namespace

std::vector<uint64_t> binsForSamples(std::span<const double> samples, double width) {
  std::vector<uint64_t> bins(kBins, 0);
  if (!(width > 0)) return bins;
  for (double s : samples) {
    if (!std::isfinite(s) || s < 0) continue;
    double index = std::floor(s / width);
    bins[index >= kBins - 1 ? kBins - 1 : static_cast<size_t>(index)]++;
  }
  return bins;
}

uint32_t Image::At(int x, int y) const {
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

Image renderHistogram(int w, int h, std::span<const uint64_t> bins) {
  if (w < 1 || h < 1) return Image{1, 1, std::vector<uint8_t>(4, 0)};
  Image image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  Fill(image, 0, 0, w - 1, h - 1, kBackground);
  Fill(image, 0, h - 4, w - 1, h - 4, kBaseLine);
  const int64_t n = static_cast<int64_t>(bins.size());
  if (n == 0 || w < 3 * n || h < 8) return image;
  uint64_t m = *std::max_element(bins.begin(), bins.end());
  if (m == 0) return image;
  for (int64_t i = 0; i < n; ++i) {
    uint64_t c = bins[i];
    if (c == 0) continue;
    int left = static_cast<int>(w * i / n) + 2;
    int right = static_cast<int>(w * (i + 1) / n) - 2;
    // Scaled in 128 bits, so that huge counts neither overflow nor round.
    auto scaled = static_cast<int>(static_cast<unsigned __int128>(h - 8) * c / m);
    int height = std::max(scaled, 2);
    int top = h - height - 4;
    Fill(image, std::min(left, right), std::min(top, h - 4), std::max(left, right),
         std::max(top, h - 4), i == n - 1 ? kOverflowBar : kBar);
  }
  return image;
}

void histogramState::set(std::span<const uint64_t> bins) {
  std::unique_lock lock(mu_);
  bins_.assign(bins.begin(), bins.end());
}

std::vector<uint64_t> histogramState::bins() const {
  std::shared_lock lock(mu_);
  return bins_;
}

Image histogramState::render(int width, int height) const {
  return renderHistogram(width, height, bins());
}

std::string MillisecondAxis(double w) {
  return Format("%.0f-ms-Bins: 0      %.0f      %.0f      %.0f      >%.0f ms", w, 5 * w, 10 * w,
                15 * w, 19 * w);
}

std::string DecodeAxis(const std::string& option, double w) {
  return Format("%s-Bins: 0      %.2f      %.2f      %.2f      >%.2f ms", option.c_str(), 5 * w,
                10 * w, 15 * w, 19 * w);
}

std::string networkProbeLabel(const message& r) {
  if (r.probeRttSamples != 0) {
    return Format("Netzwerk-RTT (3 s, n=%lld): zuletzt %.0f · p95 %.0f · max %.0f ms",
                  static_cast<long long>(r.probeRttSamples), r.probeRttLatestMs, r.probeRttP95Ms,
                  r.probeRttMaxMs);
  }
  if (r.probeRttAgeMs > 0) {
    return Format("Netzwerk-RTT: keine neue Antwort seit %.1f s", r.probeRttAgeMs / 1000);
  }
  return "Netzwerk-RTT: warte auf Antworten";
}

std::string formatVideoRate(double mbps) {
  if (mbps < 1) return Format("%.1f kbit/s", mbps * 1000);
  return Format("%.2f Mbit/s", mbps);
}

bool labDisplayReadiness::observe(const message& r) {
  labDisplayReadiness before = *this;
  if (r.type == "error" || r.type == "stopped" || r.type == "connecting") {
    *this = labDisplayReadiness();
  } else if (r.type == "connected") {
    negotiated_ = true;
  } else if (r.type == "ice-route") {
    route_ = r.name;
  } else if (r.type == "stats" && r.frames > 0 && negotiated_) {
    imageData_ = true;
  } else if (r.type == "native-enqueue" && r.nativeFps > 0 && std::isfinite(r.nativeFps) &&
             negotiated_) {
    imageData_ = true;
    native_ = true;
  }
  return before.negotiated_ != negotiated_ || before.imageData_ != imageData_ ||
         before.native_ != native_ || before.route_ != route_;
}

std::string labDisplayReadiness::text() const {
  if (!negotiated_) return "";
  std::string text = "Gegenstelle ausgehandelt";
  if (!route_.empty()) text += " · " + route_;
  if (native_) {
    text += " · Bilddaten an native Anzeige übergeben";
  } else if (imageData_) {
    text += " · Bilddaten empfangen; Anzeige noch nicht bestätigt";
  } else {
    text += " · wartet auf erste Bilddaten";
  }
  return text;
}

}  // namespace control
