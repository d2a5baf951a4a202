#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_WINDOW_LIST_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_WINDOW_LIST_H_

#include <optional>
#include <string>
#include <vector>

namespace nativeplatform {

// One on-screen window as the window server lists it. Bounds are in the window server's
// coordinates (origin at the top left of the main screen, y down); a member the server could not
// give is missing.
struct WindowListEntry {
  std::optional<std::string> name;
  std::optional<std::string> ownerName;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
};

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_WINDOW_LIST_H_
