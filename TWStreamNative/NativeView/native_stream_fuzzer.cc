// Feeds arbitrary bytes to the native stream reader as the viewer's standard input, with a host
// that accepts every frame and every control action.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TWStreamNative/NativeView/native_stream_reader.h"

namespace {

class AcceptingHost : public NativeView::NativeStreamHost, public NativeView::FrameHandler {
 public:
  FrameHandler* setUpStream(const NativeView::NativeStreamConfiguration&) override { return this; }
  bool ownedWindow() override { return true; }
  void postControl(NativeView::ControlRecord) override {}
  void requestTermination() override {}
  base::Status handleFrame(base::ByteSpan frame, int64_t frameNumber) override {
    if (!frame.empty() && frame[0] == 0xEE) return base::Fail("refused");
    (void)frameNumber;
    return base::Ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::SpanReader input(base::ByteSpan(data, size));
  AcceptingHost host;
  base::StringWriter diagnostics;
  NativeView::readStream(input, host, diagnostics);
  return 0;
}
