#include "stream-tools/cmd/control/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace control {
namespace {

constexpr uint32_t kBackground = 0x182130FF;
constexpr uint32_t kBaseLine = 0x64738BFF;
constexpr uint32_t kBar = 0x4EC6D8FF;
constexpr uint32_t kOverflowBar = 0xF3AE5BFF;

TEST(HistogramTest, SamplesLandInTheirBins) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> samples = {0, 1.99, 2, 38, 39.99, 40, 1000, -0.5, nan, inf};
  auto bins = binsForSamples(samples, 2);
  ASSERT_EQ(bins.size(), 20u);
  std::vector<uint64_t> expected(20, 0);
  expected[0] = 2;
  expected[1] = 1;
  expected[19] = 4;
  EXPECT_EQ(bins, expected);
  EXPECT_EQ(binsForSamples(samples, 0), std::vector<uint64_t>(20, 0));
  EXPECT_EQ(binsForSamples(samples, -1), std::vector<uint64_t>(20, 0));
}

TEST(HistogramTest, RendersBackgroundBaseLineAndBars) {
  std::vector<uint64_t> bins(20, 0);
  bins[0] = 1;
  bins[19] = 1000;
  auto image = renderHistogram(60, 64, bins);
  ASSERT_EQ(image.width, 60);
  EXPECT_EQ(image.At(0, 0), kBackground);
  EXPECT_EQ(image.At(30, 60), kBaseLine);
  // Bin 0 spans columns 2..1 (left 2, right 1) and is 2 pixels high: rows 58..60.
  EXPECT_EQ(image.At(1, 58), kBar);
  EXPECT_EQ(image.At(2, 58), kBar);
  EXPECT_EQ(image.At(2, 57), kBackground);
  // The overflow bin is full height, from row 4 down to the base line.
  EXPECT_EQ(image.At(58, 4), kOverflowBar);  // columns 58..59
  EXPECT_EQ(image.At(59, 60), kOverflowBar);
  EXPECT_EQ(image.At(57, 4), kBackground);
  EXPECT_EQ(image.At(56, 3), kBackground);

  auto narrow = renderHistogram(59, 64, bins);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 59; ++x) {
      ASSERT_EQ(narrow.At(x, y), y == 60 ? kBaseLine : kBackground) << x << "," << y;
    }
  }
  auto flat = renderHistogram(360, 7, bins);
  EXPECT_EQ(flat.At(2, 2), kBackground) << "no bars below 8 pixels of height";
  auto empty = renderHistogram(0, 64, bins);
  EXPECT_EQ(empty.width, 1);
  EXPECT_EQ(empty.At(0, 0), 0u);
  auto none = renderHistogram(360, 64, std::vector<uint64_t>(20, 0));
  EXPECT_EQ(none.At(5, 30), kBackground);
}

TEST(HistogramTest, StateRendersWhatWasSet) {
  histogramState state;
  EXPECT_TRUE(state.bins().empty());
  std::vector<uint64_t> bins(20, 0);
  bins[10] = UINT64_MAX;
  state.set(bins);
  EXPECT_EQ(state.bins(), bins);
  auto image = state.render(400, 64);
  EXPECT_EQ(image.At(205, 4), kBar) << "a count near 2^64 still scales to full height";
}

TEST(HistogramTest, Texts) {
  EXPECT_EQ(MillisecondAxis(2), "2-ms-Bins: 0      10      20      30      >38 ms");
  EXPECT_EQ(MillisecondAxis(10), "10-ms-Bins: 0      50      100      150      >190 ms");
  EXPECT_EQ(DecodeAxis("0,5 ms", 0.5),
            "0,5 ms-Bins: 0      2.50      5.00      7.50      >9.50 ms");
  EXPECT_EQ(formatVideoRate(0.5), "500.0 kbit/s");
  EXPECT_EQ(formatVideoRate(1), "1.00 Mbit/s");
  EXPECT_EQ(formatVideoRate(12.346), "12.35 Mbit/s");

  message r;
  r.probeRttAgeMs = 2500;
  EXPECT_EQ(networkProbeLabel(r), "Netzwerk-RTT: keine neue Antwort seit 2.5 s");
  r.probeRttAgeMs = 0;
  EXPECT_EQ(networkProbeLabel(r), "Netzwerk-RTT: warte auf Antworten");
  r.probeRttSamples = 12;
  r.probeRttLatestMs = 20.4;
  r.probeRttP95Ms = 31.5;
  r.probeRttMaxMs = 40;
  EXPECT_EQ(networkProbeLabel(r), "Netzwerk-RTT (3 s, n=12): zuletzt 20 · p95 32 · max 40 ms");
}

TEST(HistogramTest, ReadinessFollowsTheRun) {
  labDisplayReadiness readiness;
  auto record = [](std::string type) {
    message m;
    m.type = std::move(type);
    return m;
  };
  message stats = record("stats");
  stats.frames = 5;
  EXPECT_FALSE(readiness.observe(stats)) << "no image data before negotiation";
  EXPECT_EQ(readiness.text(), "");
  EXPECT_TRUE(readiness.observe(record("connected")));
  EXPECT_EQ(readiness.text(), "Gegenstelle ausgehandelt · wartet auf erste Bilddaten");
  message route = record("ice-route");
  route.name = "relay";
  EXPECT_TRUE(readiness.observe(route));
  stats.frames = 0;
  EXPECT_FALSE(readiness.observe(stats));
  stats.frames = 1;
  EXPECT_TRUE(readiness.observe(stats));
  EXPECT_EQ(readiness.text(),
            "Gegenstelle ausgehandelt · relay · Bilddaten empfangen; Anzeige noch nicht bestätigt");
  message enqueue = record("native-enqueue");
  enqueue.nativeFps = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(readiness.observe(enqueue));
  enqueue.nativeFps = 30;
  EXPECT_TRUE(readiness.observe(enqueue));
  EXPECT_EQ(readiness.text(),
            "Gegenstelle ausgehandelt · relay · Bilddaten an native Anzeige übergeben");
  EXPECT_TRUE(readiness.observe(record("stopped")));
  EXPECT_EQ(readiness.text(), "");
  EXPECT_FALSE(readiness.observe(record("error")));
}

}  // namespace
}  // namespace control
