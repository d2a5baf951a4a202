#ifndef STREAM_TOOLS_INTERNAL_WRITEFS_TEST_SUPPORT_H_
#define STREAM_TOOLS_INTERNAL_WRITEFS_TEST_SUPPORT_H_

// What the tests of the writable share layer share.
#include <string>
#include <utility>

#include "stream-tools/internal/writefs/conditions.h"

namespace writefs {

// A write that must create its destination.
inline const Conditions kCreate{.CreateOnly = true};

// A write that replaces the file that still carries `version`.
inline Conditions Replacing(std::string version) {
  return Conditions{.Version = std::move(version)};
}

}  // namespace writefs

#endif  // STREAM_TOOLS_INTERNAL_WRITEFS_TEST_SUPPORT_H_
