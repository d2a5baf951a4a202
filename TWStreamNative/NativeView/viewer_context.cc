/*
 * The line is taken by value, so the newline joins this copy and both go out in one Write.
 */
#include "TWStreamNative/NativeView/viewer_context.h"

namespace NativeView {

void WriteDiagnostic(const ViewerContext& context, std::string line) {
  line.push_back('\n');
  context.diagnostics.Write(base::AsBytes(line));
}

}  // namespace NativeView
