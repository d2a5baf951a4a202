/*
 * Pins down which flag wins, what counts as a flag, and the exact status, output and diagnostics
 * of the modes that run without a window. The mode table drives RunSelfCheck against in-memory
 * writers, so a changed byte in a message fails here.
 */
#include "TWStreamNative/NativeView/viewer_entry.h"

#include <gtest/gtest.h>

#include <vector>

namespace NativeView {
namespace {

// Taking a vector lets the tests pass braced lists, which would not convert to the span parameter
// directly.
std::optional<SelfCheckMode> Select(std::vector<std::string> args) { return SelectSelfCheck(args); }

TEST(ViewerEntryTest, FirstFlagInTableOrderDecides) {
  // The arguments stand in the opposite order to the table, so a search that followed argument
  // order would fail.
  EXPECT_EQ(Select({"TWStreamNative", "--test-shortcut-policy", "--lab-capabilities"}),
            SelfCheckMode::kLabCapabilities);
  EXPECT_EQ(Select({"x", "--test-owned-window-lifecycle", "--lab-pointer-probe-selfcheck"}),
            SelfCheckMode::kLabPointerProbe);
  // The program name is looked at too.
  EXPECT_EQ(Select({"--test-fullscreen-policy"}), SelfCheckMode::kFullscreenPolicy);
}

TEST(ViewerEntryTest, OnlyWholeArgumentsCount) {
  EXPECT_EQ(Select({"TWStreamNative"}), std::nullopt);
  // Near misses: a value suffix, a single dash, other letter case and a leading space. Each
  // differs from the flag as a whole string.
  EXPECT_EQ(Select({"TWStreamNative", "--lab-capabilities=1", "-lab-capabilities",
                    "--LAB-CAPABILITIES", " --lab-capabilities"}),
            std::nullopt);
}

// kFullscreenWindow is not among the cases. kOwnedWindowLifecycle is run with no variables set,
// and there it must give status 3 and write nothing to either stream.
TEST(ViewerEntryTest, LabModesAnswerWithoutAWindow) {
  struct Case {
    SelfCheckMode mode;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {SelfCheckMode::kLabCapabilities, 0,
       "{\"contract\":\"tw-native-silent-test-v1\",\"audio_output_muted\":false,"
       "\"native_audio_pipeline\":true}\n",
       ""},
      {SelfCheckMode::kLabPointerProbe, 2, "",
       "Pointer probe selfcheck requires a development-only diagnostic build\n"},
      {SelfCheckMode::kLabAudioEngine, 2, "",
       "Silent selfcheck requires a development-only muted build\n"},
      {SelfCheckMode::kShortcutPolicy, 0,
       "Shortcut policy: foreground PID, missing/stale focus, local controls, Command-C "
       "ownership and focus-loss reset passed (headless)\n",
       ""},
      {SelfCheckMode::kFullscreenPolicy, 0,
       "Fullscreen policy: delayed reveal, grace/hide, drag/focus gates and unchanged image "
       "mapping passed\n",
       ""},
      {SelfCheckMode::kOwnedWindowLifecycle, 3, "", ""},
      {SelfCheckMode::kCursorGeometry, 0,
       "Cursor geometry: pixel-exact/legacy size, hotspot, 1x/2x raster and image fitting passed "
       "(no window, pointer or clipboard change)\n",
       ""},
  };
  for (const auto& c : cases) {
    // Fresh writers for each case keep one mode's text out of the next comparison.
    base::StringWriter out, err;
    LineWriter output(out);
    EXPECT_EQ(RunSelfCheck(c.mode, output, err, [](const char*) { return std::nullopt; }),
              c.status);
    EXPECT_EQ(out.Text(), c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

}  // namespace
}  // namespace NativeView
