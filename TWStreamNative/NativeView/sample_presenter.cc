/*
 * Passes the newest picture from the submitting threads to the display layer through a slot that
 * holds one. submit fills the slot and posts a drain unless one is queued; drain empties it, notes
 * the timing, enqueues the picture and, once the window is long enough, calls report. The slot,
 * the scheduling flag and the drop counts are shared under lock_, while the timing figures stay on
 * the main queue and need no lock.
 */
#include "TWStreamNative/NativeView/sample_presenter.h"

#include <algorithm>
#include <cstdio>

#include "TWStreamNative/NativeView/output_lines.h"

namespace NativeView {
namespace {

constexpr uint64_t kReportWindowNs = 10'000'000'000;

}  // namespace

std::shared_ptr<SamplePresenter> SamplePresenter::Create(VideoSurface& surface, std::string label,
                                                         const ViewerContext& context) {
  // The constructor is private, so make_shared can't reach it. The object must be owned by a
  // shared_ptr for weak_from_this in submit to work.
  return std::shared_ptr<SamplePresenter>(new SamplePresenter(surface, std::move(label), context));
}

SamplePresenter::SamplePresenter(VideoSurface& surface, std::string label,
                                 const ViewerContext& context)
    : surface_(surface), label_(std::move(label)), context_(context) {}

void SamplePresenter::submit(nativeplatform::SampleBuffer sample) {
  std::unique_lock lock(lock_);
  if (pending_) {
    ++dropped_;
    ++windowDropped_;
  }
  pending_ = std::move(sample);
  pendingAtNs_ = context_.clock.UptimeNanoseconds();
  // The queued drain reads the slot when it runs, so it will find this newer picture.
  if (scheduled_) return;
  scheduled_ = true;
  // Unlocked before posting, so the queue is never entered with lock_ held; drain takes the same
  // non-recursive mutex.
  lock.unlock();
  std::weak_ptr<SamplePresenter> weak = weak_from_this();
  context_.mainQueue.Post([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void SamplePresenter::drain() {
  std::optional<nativeplatform::SampleBuffer> sample;
  uint64_t pendingAt = 0;
  {
    // The slot is emptied and the flag cleared in one hold of the lock. A submit that comes later
    // sees false and posts its own drain, so no picture is left waiting without one.
    std::lock_guard lock(lock_);
    sample.swap(pending_);
    pendingAt = pendingAtNs_;
    scheduled_ = false;
  }
  if (!sample) return;

  uint64_t now = context_.clock.UptimeNanoseconds();
  if (windowStartNs_ == 0) windowStartNs_ = now;
  // min keeps the unsigned subtraction from wrapping to a huge value; a later pendingAt gives 0.
  double waitMs = static_cast<double>(now - std::min(now, pendingAt)) / 1e6;
  maxMainQueueMs_ = std::max(maxMainQueueMs_, waitMs);
  if (lastEnqueueNs_ != 0) {
    enqueueGapsMs_.push_back(static_cast<double>(now - std::min(now, lastEnqueueNs_)) / 1e6);
  }
  lastEnqueueNs_ = now;

  nativeplatform::DisplayLayer& layer = surface_.videoLayer;
  if (layer.RendererStatus() == nativeplatform::DisplayLayer::Status::kFailed) layer.Flush();
  if (!layer.ReadyForMoreMediaData()) {
    std::lock_guard lock(lock_);
    ++dropped_;
    ++windowDropped_;
    return;
  }
  layer.Enqueue(*sample);
  ++enqueued_;
  ++windowEnqueued_;
  // Reached only after a successful enqueue, so a layer that isn't ready stretches the window
  // beyond 10 seconds.
  if (now - windowStartNs_ >= kReportWindowNs) report(now);
}

void SamplePresenter::report(uint64_t now) {
  std::vector<double> gaps = enqueueGapsMs_;
  std::sort(gaps.begin(), gaps.end());
  double p95 = 0;
  double maxGap = 0;
  if (!gaps.empty()) {
    // The index is cut to a whole number: 21 gaps give 20 * 0.95 = 19, the second largest, while 2
    // gaps give 0.95, so index 0 and the smaller one.
    p95 = gaps[static_cast<size_t>(static_cast<double>(gaps.size() - 1) * 0.95)];
    maxGap = gaps.back();
  }
  int64_t windowDropped = 0;
  int64_t droppedTotal = 0;
  {
    // Read and zeroed in one hold of the lock, so a drop counted by a concurrent submit falls into
    // this window or the next and is not lost.
    std::lock_guard lock(lock_);
    windowDropped = windowDropped_;
    droppedTotal = dropped_;
    windowDropped_ = 0;
  }
  double fps = static_cast<double>(windowEnqueued_) /
               (static_cast<double>(now - windowStartNs_) / 1'000'000'000.0);

  context_.output.emitLine(NativeEnqueueLine{.dropped_total = droppedTotal,
                                             .dropped_window = windowDropped,
                                             .fps = fps,
                                             .gap_max_ms = maxGap,
                                             .gap_p95_ms = p95});
  char summary[256];
  std::snprintf(summary, sizeof summary,
                "native %s enqueue: %lld total, %.1f fps, gap p95 %.1f ms, max %.1f ms, main queue "
                "max %.1f ms, stale frames dropped %lld (%lld total)",
                label_.c_str(), static_cast<long long>(enqueued_), fps, p95, maxGap,
                maxMainQueueMs_, static_cast<long long>(windowDropped),
                static_cast<long long>(droppedTotal));
  WriteDiagnostic(context_, summary);

  // lastEnqueueNs_ is kept, so the first gap of the next window reaches back across the boundary.
  enqueueGapsMs_.clear();
  maxMainQueueMs_ = 0;
  windowStartNs_ = now;
  windowEnqueued_ = 0;
}

int64_t SamplePresenter::droppedTotal() {
  std::lock_guard lock(lock_);
  return dropped_;
}

}  // namespace NativeView
