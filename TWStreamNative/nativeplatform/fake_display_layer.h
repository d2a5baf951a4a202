#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_DISPLAY_LAYER_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_DISPLAY_LAYER_H_

#include <vector>

#include "TWStreamNative/nativeplatform/display_layer.h"

namespace nativeplatform {

// A display layer that keeps what it was given, for tests of whatever feeds it.
class FakeDisplayLayer : public DisplayLayer {
 public:
  Status RendererStatus() override { return status; }
  void Flush() override {
    ++flushes;
    if (status == Status::kFailed) status = Status::kUnknown;
  }
  bool ReadyForMoreMediaData() override { return ready; }
  void Enqueue(const SampleBuffer& sample) override {
    enqueued.push_back(sample);
    status = Status::kRendering;
  }

  Status status = Status::kUnknown;
  bool ready = true;
  int flushes = 0;
  std::vector<SampleBuffer> enqueued;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_FAKE_DISPLAY_LAYER_H_
