#ifndef TWSTREAMNATIVE_NATIVEVIEW_FAKE_VIEWER_CONTEXT_H_
#define TWSTREAMNATIVE_NATIVEVIEW_FAKE_VIEWER_CONTEXT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TWStreamNative/NativeView/video_surface.h"
#include "TWStreamNative/NativeView/viewer_context.h"
#include "TWStreamNative/nativeplatform/fake_display_layer.h"
#include "TWStreamNative/nativeplatform/fake_presentation_clock.h"
#include "TWStreamNative/nativeplatform/fake_surface_host.h"

namespace NativeView {

// The viewer's services for a test: a stepped clock, a main queue that the test drains itself,
// captured standard output and error, and a surface over a fake display layer in a fake window.
struct FakeViewerContext {
  explicit FakeViewerContext(EnvironmentLookup env = [](const char*) {
    return std::optional<std::string>();
  }) : surface(layer, env) {
    surface.attach(host, context);
  }

  nativeplatform::FakePresentationClock clock;
  nativeplatform::RunLoop mainQueue;
  base::StringWriter out;
  base::StringWriter err;
  LineWriter output{out};
  ViewerContext context{mainQueue, clock, output, err};
  nativeplatform::FakeDisplayLayer layer;
  nativeplatform::FakeSurfaceHost host;
  VideoSurface surface;

  // The standard-output lines written so far, JSON lines parsed (others as strings).
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    const std::string& text = out.Text();
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
      start = end + 1;
    }
    return lines;
  }
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_FAKE_VIEWER_CONTEXT_H_
