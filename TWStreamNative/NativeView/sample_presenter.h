#ifndef TWSTREAMNATIVE_NATIVEVIEW_SAMPLE_PRESENTER_H_
#define TWSTREAMNATIVE_NATIVEVIEW_SAMPLE_PRESENTER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TWStreamNative/NativeView/video_surface.h"
#include "TWStreamNative/NativeView/viewer_context.h"
#include "TWStreamNative/nativeplatform/picture.h"

namespace NativeView {

// Brings pictures from the decoding threads into the surface's display layer on the main queue
// with the least delay: one picture waits at most, a newer one replaces it (the older counts as
// dropped), and at most one drain is queued. Every 10 seconds of presentation it reports how
// evenly pictures reached the layer.
class SamplePresenter : public std::enable_shared_from_this<SamplePresenter> {
 public:
  static std::shared_ptr<SamplePresenter> Create(VideoSurface& surface, std::string label,
                                                 const ViewerContext& context);
  SamplePresenter(const SamplePresenter&) = delete;
  SamplePresenter& operator=(const SamplePresenter&) = delete;

  // Any thread; never waits for the main queue.
  void submit(nativeplatform::SampleBuffer sample);
  // Main queue only; queued by submit.
  void drain();

  int64_t droppedTotal();
  int64_t enqueuedTotal() const { return enqueued_; }

 private:
  SamplePresenter(VideoSurface& surface, std::string label, const ViewerContext& context);
  void report(uint64_t now);

  VideoSurface& surface_;
  const std::string label_;
  ViewerContext context_;

  std::mutex lock_;
  std::optional<nativeplatform::SampleBuffer> pending_;
  uint64_t pendingAtNs_ = 0;
  bool scheduled_ = false;
  int64_t dropped_ = 0;
  int64_t windowDropped_ = 0;

  // Touched by drain alone, on the main queue.
  int64_t enqueued_ = 0;
  uint64_t lastEnqueueNs_ = 0;
  std::vector<double> enqueueGapsMs_;
  double maxMainQueueMs_ = 0;
  uint64_t windowStartNs_ = 0;
  int64_t windowEnqueued_ = 0;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_SAMPLE_PRESENTER_H_
