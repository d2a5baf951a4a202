#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_TEST_SUPPORT_H_

// Values that the tests of the trust records share: the test Registry's audience and clock (those
// of the sample records) and a day.

#include <cstdint>
#include <string>

#include "companion-e2ee/cspregistryv2/test_records.h"

namespace cspregistrytrust::testing {

inline const std::string kAudience(cspregistryv2::testing::kAudience);
using cspregistryv2::testing::kNowMS;
inline constexpr uint64_t kDayMS = 86400000;

}  // namespace cspregistrytrust::testing

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_TEST_SUPPORT_H_
