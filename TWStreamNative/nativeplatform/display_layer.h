#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_DISPLAY_LAYER_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_DISPLAY_LAYER_H_

#include "TWStreamNative/nativeplatform/picture.h"

namespace nativeplatform {

// The layer that shows the video: every enqueued picture replaces the one on screen at once,
// fitted into the layer with its aspect ratio kept, on black. Used on the main thread only.
class DisplayLayer {
 public:
  enum class Status { kUnknown, kRendering, kFailed };

  virtual ~DisplayLayer() = default;
  virtual Status RendererStatus() = 0;
  // Drops whatever the renderer holds and clears a failed state.
  virtual void Flush() = 0;
  virtual bool ReadyForMoreMediaData() = 0;
  virtual void Enqueue(const SampleBuffer& sample) = 0;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_DISPLAY_LAYER_H_
