#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_TEST_SUPPORT_H_

// What the connection information tests share.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo::testing {

// The tests' present: the day the test deployments are issued for.
inline constexpr uint64_t kNow = trust::kDefaultNowMS;
// Nanoseconds in a millisecond, for continuous readings.
inline constexpr int64_t kMsNs = 1000000;

inline std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace cspconnectioninfo::testing

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_TEST_SUPPORT_H_
