#ifndef TESTING_SCALE_SCALE_H_
#define TESTING_SCALE_SCALE_H_

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace scale {

// The one setting for the length of long randomised tests (kill loops, many-thread writers, large
// streams). Each test names the count it runs in CI; TW_TEST_SCALE multiplies it for longer runs
// (for example 10 nightly). Every iteration keeps its full checks; only their number changes.
inline int Factor() {
  const char* text = std::getenv("TW_TEST_SCALE");
  if (text == nullptr) return 1;
  const std::string_view view(text);
  int value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value < 1) return 1;
  return value;
}

// The count a long test runs: `ci_count` times the factor.
inline int Count(int ci_count) { return std::max(1, ci_count * Factor()); }

// A bound that takes long to reach (a folder of 100,000 entries, a payload of 512 MiB) is shown
// in CI at a lowered limit injected for the test, with the same checks on both sides of it; the
// nightly-style run (TW_TEST_SCALE=20 or more) shows it at its real value.
inline constexpr int kNightly = 20;
inline bool RealBounds() { return Factor() >= kNightly; }

}  // namespace scale

#endif  // TESTING_SCALE_SCALE_H_
