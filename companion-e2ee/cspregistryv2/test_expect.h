#ifndef COMPANION_E2EE_CSPREGISTRYV2_TEST_EXPECT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_TEST_EXPECT_H_

#include <gtest/gtest.h>

#include "base/error.h"

namespace cspregistryv2::testing {

// That `result` succeeded (`want` null) or failed with an error that is or wraps `*want`.
template <typename R>
void ExpectError(const R& result, const base::Error* want) {
  if (want == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), *want)) << result.error().Message();
}

template <typename R>
void ExpectError(const R& result, const base::Error& want) {
  ExpectError(result, &want);
}

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_TEST_EXPECT_H_
