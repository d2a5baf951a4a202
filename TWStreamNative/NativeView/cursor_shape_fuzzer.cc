// Feeds arbitrary bytes to the control-record parser as a cursor-shape body and builds the
// cursor from any shape it yields, PNG decoding included, at both backing scales.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "TWStreamNative/NativeView/control_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NativeView::ControlRecord record = NativeView::ParseControlRecord(base::ByteSpan(data, size),
                                                                    true);
  const auto* shape = std::get_if<NativeView::CursorShapeAction>(&record);
  if (shape == nullptr || !shape->shape) return 0;
  for (double backing : {1.0, 2.0}) {
    auto cursor = shape->shape->cursor(2560, {0, 0, 1280, 800}, backing);
    if (cursor && (cursor->image.size.width > 256 || cursor->image.size.height > 256)) {
      std::abort();
    }
  }
  return 0;
}
