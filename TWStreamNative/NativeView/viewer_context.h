#ifndef TWSTREAMNATIVE_NATIVEVIEW_VIEWER_CONTEXT_H_
#define TWSTREAMNATIVE_NATIVEVIEW_VIEWER_CONTEXT_H_

#include "TWStreamNative/NativeView/line_writer.h"
#include "TWStreamNative/nativeplatform/presentation_clock.h"
#include "TWStreamNative/nativeplatform/run_loop.h"
#include "base/io.h"

namespace NativeView {

// The process-wide services the viewer's objects share: the main queue, the clock, standard
// output for the receiver and standard error for diagnostics. Tests give their own.
struct ViewerContext {
  nativeplatform::RunLoop& mainQueue;
  nativeplatform::PresentationClock& clock;
  LineWriter& output;
  base::Writer& diagnostics;
};

// Writes one diagnostic line with a single call.
void WriteDiagnostic(const ViewerContext& context, std::string line);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_VIEWER_CONTEXT_H_
