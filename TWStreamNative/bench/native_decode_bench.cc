// Decoding and presenting 1080p AV1 through the viewer's stream path, against dav1d alone on the
// same temporal units with the same settings, in one run. Counter "ratio": ours over dav1d's
// frame rate (goal: at least 0.9).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "TWStreamNative/NativeView/native_decoder.h"
#include "TWStreamNative/NativeView/native_stream_reader.h"
#include "TWStreamNative/nativeplatform/dav1d_settings.h"
#include "TWStreamNative/nativeplatform/display_layer.h"
#include "testing/nativestream/av1_clip.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/stream_builder.h"
#include "testing/nativestream/test_pattern.h"

namespace {

using Clock = std::chrono::steady_clock;

// Encodes the clip on the first call and keeps it for the life of the process, so later calls cost
// nothing. Without a clip there is nothing to measure, and the process exits with 1.
const nativestream::Av1Clip& Clip() {
  static const nativestream::Av1Clip* clip = [] {
    nativestream::TempDir dir;
    const int w = 1920, h = 1080, n = 90;
    std::vector<base::Bytes> frames;
    auto colors = nativestream::TestQuadrants();
    // The rotation accumulates, because colors is carried from frame to frame: frames 0 to 14
    // leave it alone, 15 to 29 turn it by one place each, 30 to 44 by two, and so on.
    for (int i = 0; i < n; ++i) {
      // Moving content, so that inter frames carry work.
      std::rotate(colors.begin(), colors.begin() + (i / 15) % 4, colors.end());
      base::Bytes frame =
          nativestream::I420Quadrants(w, h, colors, nativeplatform::ColorMatrix::kBT709);
      // Draws one-pixel vertical lines, 64 apart, into the luma plane only. They move 8 pixels a
      // frame and are back at the start after 8 frames; the values stay within 16 to 235.
      for (int y = 0; y < h; ++y) {
        for (int x = (i * 8) % 64; x < w; x += 64)
          frame[y * w + x] = static_cast<uint8_t>(16 + (x + y + i) % 220);
      }
      frames.push_back(std::move(frame));
    }
    auto encoded = nativestream::EncodeAv1(frames, w, h, dir.path());
    if (!encoded) {
      std::fprintf(stderr, "cannot make the clip: %s\n", encoded.error().Message().c_str());
      std::exit(1);
    }
    return new nativestream::Av1Clip(std::move(*encoded));
  }();
  return *clip;
}

// The reference figure: the same send and drain loop as the viewer's session, but with each
// picture dropped at once. The clock starts after dav1d_open and is read before dav1d_close, so
// neither is counted.
double DecodeWithDav1dAlone(const nativestream::Av1Clip& clip) {
  Dav1dSettings settings;
  nativeplatform::ApplyViewerDav1dSettings(settings);
  Dav1dContext* context = nullptr;
  dav1d_open(&context, &settings);
  auto start = Clock::now();
  int pictures = 0;
  for (const auto& unit : clip.temporalUnits) {
    Dav1dData data{};
    uint8_t* bytes = dav1d_data_create(&data, unit.size());
    std::memcpy(bytes, unit.data(), unit.size());
    // EAGAIN means that dav1d wants pictures taken out before it accepts more; the data is kept
    // and sent again after the drain. Any other error leaves the loop, and what remains of the
    // unit is released below.
    while (data.sz > 0) {
      int sent = dav1d_send_data(context, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
      Dav1dPicture picture{};
      while (dav1d_get_picture(context, &picture) == 0) {
        ++pictures;
        dav1d_picture_unref(&picture);
      }
    }
    if (data.sz > 0) dav1d_data_unref(&data);
    Dav1dPicture picture{};
    while (dav1d_get_picture(context, &picture) == 0) {
      ++pictures;
      dav1d_picture_unref(&picture);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  dav1d_close(&context);
  return pictures / seconds;
}

// Takes pictures as a screen would, keeping only the newest, so decoded pictures go back to
// the decoder's pool as they do in the viewer.
class CountingLayer : public nativeplatform::DisplayLayer {
 public:
  Status RendererStatus() override { return Status::kRendering; }
  void Flush() override {}
  bool ReadyForMoreMediaData() override { return true; }
  void Enqueue(const nativeplatform::SampleBuffer& sample) override {
    shown_ = sample;
    ++count;
  }
  // A plain integer is enough: DecodeAndPresent reads it only after joining the thread that runs
  // the main queue.
  int64_t count = 0;

 private:
  nativeplatform::SampleBuffer shown_;
};

// The reader, decoder and presenter as the viewer runs them; the main queue runs on its own
// thread and drains into a display layer that only counts.
class BenchHost : public NativeView::NativeStreamHost {
 public:
  explicit BenchHost(const NativeView::ViewerContext& context, NativeView::VideoSurface& surface)
      : context_(context), surface_(surface) {}
  // The host keeps the decoder and hands out a bare pointer, which is valid until the host goes or
  // a second call replaces the decoder. A null result reports that none could be made.
  NativeView::FrameHandler* setUpStream(const NativeView::NativeStreamConfiguration& c) override {
    auto made = NativeView::NativeDecoder::Create(c.width, c.height, c.extra, surface_, context_,
                                                  nativeplatform::CreateDav1dSession);
    if (!made) return nullptr;
    decoder_ = std::move(*made);
    return decoder_.get();
  }
  bool ownedWindow() override { return false; }
  void postControl(NativeView::ControlRecord) override {}
  void requestTermination() override {}
  int64_t decoded() const { return decoder_ ? decoder_->decoded() : 0; }

 private:
  NativeView::ViewerContext context_;
  NativeView::VideoSurface& surface_;
  std::unique_ptr<NativeView::NativeDecoder> decoder_;
};

// Runs the whole stream through the viewer's path once and returns decoded frames per second;
// pictures that reached the layer are counted separately in shown. Since the host is first used by
// readStream, setting up the decoder falls within the measured time.
double DecodeAndPresent(const base::Bytes& stream, int64_t* shown) {
  nativeplatform::RunLoop mainQueue;
  base::StringWriter out, err;
  NativeView::LineWriter output(out);
  NativeView::ViewerContext context{mainQueue, nativeplatform::SystemPresentationClock(), output, err};
  CountingLayer layer;
  NativeView::VideoSurface surface(layer, [](const char*) { return std::optional<std::string>(); });
  std::thread main([&] {
    mainQueue.BindToCurrentThread();
    mainQueue.Run();
  });
  BenchHost host(context, surface);
  base::SpanReader input(stream);
  auto start = Clock::now();
  NativeView::readStream(input, host, err);
  // Taken before the main queue is waited for, so presenting work still queued at this point is
  // not counted.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The order matters: wait for a task on the main queue, then quit, then join. The layer and
  // surface are locals that the queue's thread may use, so it must have ended before they are read
  // or destroyed.
  mainQueue.PostAndWait([] {});
  mainQueue.Quit();
  main.join();
  *shown = layer.count;
  return host.decoded() / seconds;
}

// The stream is built once, outside the loop, and replayed in each iteration. Both decoders run in
// every iteration, so the time that the benchmark itself reports is the sum of the two.
void BM_NativeDecodePresent1080pAV1(benchmark::State& state) {
  const auto& clip = Clip();
  nativestream::StreamBuilder builder;
  builder.Av1Header(static_cast<uint16_t>(clip.width), static_cast<uint16_t>(clip.height),
                    clip.av1c);
  for (const auto& unit : clip.temporalUnits) builder.Frame(unit);
  builder.End();
  double ours = 0, reference = 0;
  int64_t shown = 0;
  for (auto _ : state) {
    reference += DecodeWithDav1dAlone(clip);
    ours += DecodeAndPresent(builder.bytes(), &shown);
  }
  // The frame rates are means over the iterations. The ratio needs no division by n, as it
  // cancels: sums of 450 and 500 give 0.9 either way.
  double n = static_cast<double>(state.iterations());
  state.counters["viewer_fps"] = ours / n;
  state.counters["dav1d_fps"] = reference / n;
  state.counters["ratio"] = ours / reference;
  state.counters["shown_last_run"] = static_cast<double>(shown);
}
BENCHMARK(BM_NativeDecodePresent1080pAV1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
