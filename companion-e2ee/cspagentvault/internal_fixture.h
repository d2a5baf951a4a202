#ifndef COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIXTURE_H_
#define COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIXTURE_H_

// Steps that the agent vault's test fixtures share; not for the tests themselves.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/result.h"

namespace cspagentvault::testing::detail {

// The value of a fixture step that cannot fail unless the fixture itself is broken; aborts with
// `what` otherwise, since no test could run on.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "agent vault fixture: %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

inline std::chrono::system_clock::time_point SystemAtMS(uint64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace cspagentvault::testing::detail

#endif  // COMPANION_E2EE_CSPAGENTVAULT_INTERNAL_FIXTURE_H_
